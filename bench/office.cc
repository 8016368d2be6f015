// Throughput of the document converters on large synthetic documents, and the
// time to refuse hostile archives. Every scan must stay linear: a document of
// many small elements is the case a careless rescan makes quadratic.
#include <benchmark/benchmark.h>

#include <string>

#include "convert/office.h"
#include "convert/zip_archive.h"
#include "support/office_zip.h"

namespace {

using halvex::office::to_markdown;

// One count sizes most inputs: the DOCX, ODT, RTF and CSV builders write 100000 elements, and the
// XLSX builder writes 10000 rows of 10 cells, which is also 100000 cells.
constexpr int kElements = 100000;

// Each paragraph names a style from Heading0 to Heading8 (i % 9) and carries an escaped ampersand.
// A table is added when i % 1000 == 0, that is at i = 0, 1000, …, 99000, so there are 100 tables
// among the 100000 paragraphs.
std::string docx_bytes() {
  std::string body;
  for (int i = 0; i < kElements; ++i) {
    body += "<w:p w:rsidR=\"00A1\"><w:pPr><w:pStyle w:val=\"Heading" + std::to_string(i % 9) +
            "\"/></w:pPr><w:r><w:t>Paragraph " + std::to_string(i) + " &amp; more</w:t></w:r></w:p>";
    if (i % 1000 == 0) body += "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>a</w:t></w:r></w:p></w:tc></w:tr></w:tbl>";
  }
  return office_test::make_zip({{"word/document.xml", "<w:document><w:body>" + body + "</w:body></w:document>"}});
}

// Every tenth element is a level-2 heading, so the document holds 10000 headings and 90000 plain
// paragraphs.
std::string odt_bytes() {
  std::string body;
  for (int i = 0; i < kElements; ++i) {
    body += i % 10 == 0 ? "<text:h text:outline-level=\"2\">Head " + std::to_string(i) + "</text:h>"
                        : "<text:p text:style-name=\"P1\">Text " + std::to_string(i) + "</text:p>";
  }
  return office_test::make_zip({{"content.xml", "<office:text>" + body + "</office:text>"}});
}

// The 1000 shared strings are indexed 0 to 999. Odd columns point at (r + c) % 1000, which always
// lands in that range; even columns hold the number r * c.
std::string xlsx_bytes() {
  std::string rows, shared = "<sst>";
  for (int i = 0; i < 1000; ++i) shared += "<si><t>s" + std::to_string(i) + "</t></si>";
  shared += "</sst>";
  for (int r = 0; r < kElements / 10; ++r) {
    rows += "<row r=\"" + std::to_string(r + 1) + "\">";
    for (int c = 0; c < 10; ++c) {
      rows += c % 2 ? "<c r=\"A1\" t=\"s\"><v>" + std::to_string((r + c) % 1000) + "</v></c>"
                    : "<c r=\"A1\"><v>" + std::to_string(r * c) + "</v></c>";
    }
    rows += "</row>";
  }
  return office_test::make_zip({{"xl/sharedStrings.xml", shared},
                                {"xl/worksheets/sheet1.xml", "<worksheet><sheetData>" + rows + "</sheetData></worksheet>"}});
}

// Each of the 2000 slides is its own archive entry, from slide1.xml to slide2000.xml, so this
// measures many small entries rather than one large one.
std::string pptx_bytes() {
  office_test::Entries slides;
  for (int i = 1; i <= 2000; ++i) {
    slides.emplace_back("ppt/slides/slide" + std::to_string(i) + ".xml",
                        "<p:sld><a:p><a:r><a:t>Title " + std::to_string(i) + "</a:t></a:r></a:p><a:p><a:r><a:t>point</a:t>"
                        "</a:r></a:p></p:sld>");
  }
  return office_test::make_zip(slides);
}

std::string rtf_bytes() {
  std::string s = "{\\rtf1\\ansi{\\fonttbl{\\f0 Times;}}{\\*\\generator x;}";
  for (int i = 0; i < kElements; ++i) s += "\\pard\\plain caf\\u233? line " + std::to_string(i) + "\\par\n";
  return s + "}";
}

// The third field is quoted and holds a comma and a pipe, so a split on bare commas would misread
// every row.
std::string csv_bytes() {
  std::string s = "name,size,note\n";
  for (int i = 0; i < kElements; ++i) s += "row" + std::to_string(i) + "," + std::to_string(i) + ",\"a, b|c\"\n";
  return s;
}

// Bytes per second count the inflated entries, not the archive.
uint64_t inflated_size(const std::string& bytes) {
  auto a = halvex::zip::Archive::open(bytes);
  // RTF and CSV inputs are not archives, so their raw size is what counts.
  if (!a.ok()) return bytes.size();
  uint64_t total = 0;
  for (const auto& n : a->names()) total += a->read(n).value().size();
  return total;
}

void convert(benchmark::State& state, const char* name, const std::string& bytes) {
  // The size is computed once, outside the timed loop, so inflating entries to measure it never
  // counts in the timing.
  const uint64_t size = inflated_size(bytes);
  for (auto _ : state) {
    auto r = to_markdown(name, bytes);
    if (!r.ok()) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  // For example, 50 iterations over 12 MB of inflated XML report 600 MB processed.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

// The function-local statics build each input on the first run only, and later repetitions of the
// benchmark reuse it.
void BM_Docx(benchmark::State& s) { static const std::string b = docx_bytes(); convert(s, "a.docx", b); }
void BM_Odt(benchmark::State& s) { static const std::string b = odt_bytes(); convert(s, "a.odt", b); }
void BM_Xlsx(benchmark::State& s) { static const std::string b = xlsx_bytes(); convert(s, "a.xlsx", b); }
void BM_Pptx(benchmark::State& s) { static const std::string b = pptx_bytes(); convert(s, "a.pptx", b); }
void BM_Rtf(benchmark::State& s) { static const std::string b = rtf_bytes(); convert(s, "a.rtf", b); }
void BM_Csv(benchmark::State& s) { static const std::string b = csv_bytes(); convert(s, "a.csv", b); }

// Hostile archives: each must fail, and fast.
void refuse(benchmark::State& state, const std::string& bytes) {
  for (auto _ : state) {
    auto r = to_markdown("a.docx", bytes);
    if (r.ok()) state.SkipWithError("converted a hostile archive");
    benchmark::DoNotOptimize(r);
  }
}
// The bomb is shared as a static because the honest-size and lying-size benchmarks both start from
// the same entry.
const office_test::RawEntry& gigabyte_bomb() {
  static const office_test::RawEntry e = office_test::zero_bomb("word/document.xml", 1ull << 30, 1u << 30);
  return e;
}
void BM_RefuseBomb(benchmark::State& s) {
  static const std::string b = office_test::assemble({gigabyte_bomb()});
  refuse(s, b);
}
void BM_RefuseBombLyingSize(benchmark::State& s) {
  static const std::string b = [] {
    office_test::RawEntry e = gigabyte_bomb();
    e.size = (64u << 20) - 1;  // just under the limit: inflates 64 MiB before the lie shows
    return office_test::assemble({e});
  }();
  refuse(s, b);
}
// Slides of 60 MiB of zeros each, honest headers: two are inflated before
// the third passes the per-document limit.
void BM_RefuseManySlides(benchmark::State& s) {
  static const std::string b = [] {
    const uint32_t n = 60u << 20;
    office_test::RawEntry e = office_test::zero_bomb("", n, n);
    // The CRC is taken over the real zeros, so each entry is well formed and only the per-document
    // size limit can refuse the archive.
    e.crc = office_test::crc32(std::string(n, '\0'));
    std::vector<office_test::RawEntry> slides;
    for (int i = 1; i <= 5; ++i) {
      e.name = "ppt/slides/slide" + std::to_string(i) + ".xml";
      slides.push_back(e);
    }
    return office_test::assemble(slides);
  }();
  // The loop is written out here because refuse() always names the input a.docx, while slides are
  // read only from a.pptx.
  for (auto _ : s) {
    auto r = to_markdown("a.pptx", b);
    if (r.ok()) s.SkipWithError("converted a hostile archive");
    benchmark::DoNotOptimize(r);
  }
}
// Cutting the archive at half drops its end, which is where a zip keeps its central directory.
void BM_RefuseTruncated(benchmark::State& s) {
  static const std::string b = [] {
    std::string z = docx_bytes();
    return z.substr(0, z.size() / 2);
  }();
  refuse(s, b);
}

// Every benchmark reports its time in milliseconds.
BENCHMARK(BM_Docx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Odt)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Xlsx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Pptx)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Rtf)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Csv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefuseBomb)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefuseBombLyingSize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefuseManySlides)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefuseTruncated)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
