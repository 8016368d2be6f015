/*
 * Exercises conversion of legacy binary office files to Markdown through to_markdown, which picks
 * a reader by exact file extension. Inputs are built byte by byte: the testing helpers write
 * compound files from named streams. Local builders make WordDocument streams with or without a
 * piece table, slide-deck text records, BIFF5 and BIFF8 workbook streams, and BIFF12 parts zipped
 * as an xlsb package. Cfb::open and Cfb::open_full are also driven directly with damaged headers,
 * looping chains and odd directory names. Fake WorkbookReader implementations test
 * render_workbook's table layout and limits, and stored fixture files close the suite.
 */
#include "convert/binary_office.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <tuple>
#include <sstream>

#include "base/text.h"
#include "convert/compound_file.h"
#include "convert/compound_file_writer.h"
#include "convert/workbook.h"
#include "support/office_zip.h"

namespace halvex::binary_office {
namespace {

using testing::CfbSpec;
using testing::CfbStreamSpec;
using testing::put_u16;
using testing::put_u32;
using testing::utf16le;
using testing::utf16le_ascii;
using testing::cfb_of;
using testing::cfb_spec;
using testing::write_cfb;

// Deterministic filler that varies with position and seed, so a stream read from a wrong sector or
// offset compares unequal. The i / 251 term keeps the bytes from repeating every 256 positions.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + i / 251) & 0xFF);
  return s;
}

// Renders a result as one string for EXPECT_EQ. error_of shows an unexpected success, and value_of
// an unexpected error, in angle brackets.
std::string error_of(const Result<std::string>& r) { return r.ok() ? "<ok: " + r.value() + ">" : r.error(); }
std::string value_of(const Result<std::string>& r) { return r.ok() ? r.value() : "<error: " + r.error() + ">"; }

std::string read_fixture(const std::string& name) {
  // Reads a fixture in binary mode from under HALVEX_SOURCE_DIR, which the build must define.
  std::ifstream in(std::string(HALVEX_SOURCE_DIR) + "/tests/convert/fixtures/binary_office/" + name, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// ---------------------------------------------------------------- container

TEST(LegacyCfb, ShortOrUnsignedDataIsNotACompoundFile) {
  // Four inputs must give the same signature error under all three extensions. They are empty
  // input, 511 or 512 zero bytes, and a real container cut to 511 bytes. So both the signature and
  // a full 512-byte header are required.
  const std::string not_cfb = "非 CFB（magic D0CF11E0 不符）";
  std::string signed511 = cfb_of({{"WordDocument", "x"}}).substr(0, 511);
  for (const std::string& bytes : {std::string(), std::string(511, '\0'), std::string(512, '\0'), signed511}) {
    EXPECT_EQ(error_of(to_markdown("a.doc", bytes)), not_cfb) << bytes.size();
    EXPECT_EQ(error_of(to_markdown("a.ppt", bytes)), not_cfb) << bytes.size();
    EXPECT_EQ(error_of(to_markdown("a.xls", bytes)), not_cfb) << bytes.size();
  }
}

TEST(LegacyCfb, StreamsRoundTripAcrossTheMiniStreamCutoff) {
  // Shifts 9 and 12 give 512- and 4096-byte sectors. Streams of 4095 and 4096 bytes sit on either
  // side of the mini-stream cutoff, so both storage paths must read back intact. An empty stream
  // and a multi-sector stream must as well.
  for (uint16_t shift : {9, 12}) {
    CfbSpec spec = cfb_spec({{"Small", pattern(4095, 1)},
                             {"Exact", pattern(4096, 2)},
                             {"Empty", ""},
                             {"Large", pattern(3 * 4096 + 5, 3)},
                             {"Tiny", pattern(1, 4)}},
                            shift);
    std::string bytes = write_cfb(spec);
    auto cfb = Cfb::open(bytes);
    ASSERT_TRUE(cfb.ok()) << cfb.error();
    for (const auto& s : spec.streams) {
      auto got = cfb->stream(s.name);
      ASSERT_TRUE(got.ok()) << got.error();
      EXPECT_EQ(*got, s.data) << s.name << " shift " << shift;
    }
    // Stream lookup is case-sensitive: "small" does not find "Small".
    EXPECT_EQ(error_of(cfb->stream("small")), "CFB 流不存在: small");
  }
}

TEST(LegacyCfb, LoopingFatStopsAfterTheSectorBudget) {
  const std::string data = pattern(8 * 512, 7);
  // The stream states a size of 2^40 bytes, far beyond the file, so only the sector budget can end
  // the read.
  CfbSpec spec = cfb_spec({{"Loop", data, uint64_t{1} << 40}});
  spec.patch_fat = [](std::vector<uint32_t>& fat, const testing::CfbLayout& l) {
    // The FAT entry of the eighth sector points back at the first, turning the chain into a loop.
    fat[l.stream_starts[0] + 7] = l.stream_starts[0];
  };
  std::string bytes = write_cfb(spec);
  auto cfb = Cfb::open(bytes);
  ASSERT_TRUE(cfb.ok());
  auto got = cfb->stream("Loop");
  ASSERT_TRUE(got.ok());
  // The budget is the file's 512-byte sector count (size >> 9) plus 3. The expected text repeats
  // the data until exactly that many sectors are filled.
  const size_t sectors = (bytes.size() >> 9) + 3;
  std::string expected;
  while (expected.size() < sectors * 512) expected += data;
  expected.resize(sectors * 512);
  EXPECT_EQ(*got, expected);

  // A directory chain that loops onto itself ends as well.
  CfbSpec dir_loop = cfb_spec({{"S", "abc"}});
  std::string d = write_cfb(dir_loop);
  // Reads the directory's first sector from the header field at 0x30, then makes that sector's FAT
  // entry point at itself.
  uint32_t dir_start = static_cast<unsigned char>(d[0x30]);
  dir_loop.patch_fat = [&](std::vector<uint32_t>& fat, const testing::CfbLayout&) { fat[dir_start] = dir_start; };
  auto looped = Cfb::open(write_cfb(dir_loop));
  ASSERT_TRUE(looped.ok());
  // The stream is still found, because the first directory sector is read before the loop ends the
  // chain.
  EXPECT_EQ(value_of(looped->stream("S")), "abc");
}

TEST(LegacyCfb, DamagedHeadersAndRecordsStayInBounds) {
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    std::string expected_error;  // empty: opens
  };
  // Each case damages one header field of a valid container. Cases with an error text must fail
  // open_full with exactly that text. The rest must open and read their stream. to_markdown runs
  // on every case only to show it stays within the bytes.
  const std::string base = cfb_of({{"WordDocument", pattern(300, 8)}});
  const std::vector<Case> cases = {
      {"sector shift 63", [](std::string& b) { put_u16(b, 0x1E, 63); }, "无根目录项"},
      {"sector shift 0", [](std::string& b) { put_u16(b, 0x1E, 0); }, "无根目录项"},
      {"sector shift 0xFFFF", [](std::string& b) { put_u16(b, 0x1E, 0xFFFF); }, "无根目录项"},
      {"mini shift 63", [](std::string& b) { put_u16(b, 0x20, 63); }, ""},
      {"FAT slot beyond the data", [](std::string& b) { put_u32(b, 0x4C, 0xFFFFFFEF); }, ""},
      {"huge FAT count", [](std::string& b) { put_u32(b, 0x2C, 0xFFFFFFFF); }, ""},
      {"every FAT slot names sector 0",
       [](std::string& b) {
         // All 109 header FAT slots name sector 0.
         put_u32(b, 0x2C, 109);
         for (int i = 0; i < 109; ++i) put_u32(b, 0x4C + 4 * i, 0);
       },
       ""},
      {"directory beyond the data", [](std::string& b) { put_u32(b, 0x30, 0x00FFFFFF); }, "无根目录项"},
      {"DIFAT chain into itself", [](std::string& b) { put_u32(b, 0x44, 0); }, ""},
  };
  for (const auto& c : cases) {
    std::string bytes = base;
    c.damage(bytes);
    auto cfb = Cfb::open_full(bytes);
    if (c.expected_error.empty()) {
      ASSERT_TRUE(cfb.ok()) << c.what << ": " << cfb.error();
      (void)cfb->stream("WordDocument");
    } else {
      EXPECT_EQ(cfb.ok() ? std::string("<ok>") : cfb.error(), c.expected_error) << c.what;
    }
    (void)to_markdown("x.doc", bytes);
  }
}

TEST(LegacyCfb, DirectoryNamesAreClampedAndDecodedLossily) {
  CfbSpec spec = cfb_spec({{"Long", "L"}, {"Odd", "O"}, {"Unnamed", "U"}, {"Surrogate", "S"}});
  // patch_dir edits raw directory record i, where index 0 is the root entry.
  spec.patch_dir = [](size_t i, std::string& r) {
    if (i == 1) {  // a stated name length far past the 64-byte field
      std::string name = utf16le_ascii(std::string(40, 'n'));
      r.replace(0, 64, name.substr(0, 64));
      put_u16(r, 0x40, 0xFFFF);
    }
    if (i == 2) put_u16(r, 0x40, 6);  // "Od" + an odd byte: 3 bytes of name
    // A stated length of one byte holds no whole character, and the expected names show this entry
    // is not listed at all.
    if (i == 3) put_u16(r, 0x40, 1);
    if (i == 4) {
      // A lone high surrogate between a and z decodes to U+FFFD, whose UTF-8 bytes are EF BF BD.
      r.replace(0, 6, utf16le(u"a\xD800z"));
      put_u16(r, 0x40, 8);
    }
  };
  auto cfb = Cfb::open(write_cfb(spec));
  ASSERT_TRUE(cfb.ok());
  std::vector<std::string> names;
  for (const auto& e : cfb->entries()) names.push_back(e.name);
  // The overlong name is clamped to 31 characters, which is the 64-byte field less a two-byte
  // terminator.
  EXPECT_EQ(names, (std::vector<std::string>{"Root Entry", std::string(31, 'n'), "Od", "a\xEF\xBF\xBDz"}));
  EXPECT_EQ(value_of(cfb->stream(std::string(31, 'n'))), "L");
}

TEST(LegacyCfb, FullDifatReachesFatSectorsOutsideTheHeader) {
  CfbSpec spec = cfb_spec({{"Workbook", pattern(5000, 9)}});
  // fat_in_difat puts FAT sectors beyond the header's slots, so they are reachable only through
  // the DIFAT chain.
  spec.fat_in_difat = true;
  std::string bytes = write_cfb(spec);
  // Without the FAT the chain ends after its first sector.
  auto header_only = Cfb::open(bytes);
  ASSERT_TRUE(header_only.ok()) << header_only.error();
  // Cfb::open reads only the header's FAT slots, so the 5000-byte stream yields just its first
  // 512-byte sector. open_full follows the DIFAT and reads all of it.
  EXPECT_EQ(value_of(header_only->stream("Workbook")), spec.streams[0].data.substr(0, 512));
  auto full = Cfb::open_full(bytes);
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(value_of(full->stream("Workbook")), spec.streams[0].data);
}

// ---------------------------------------------------------------- doc

// A WordDocument stream: FIB flags at 0x0A, the text range at 0x18/0x1C, the
// text itself at 0x200.
std::string word_stream(const std::string& text, bool utf16, uint8_t flags = 0, size_t min_size = 0x200) {
  // The stream is at least 0x200 bytes plus the text, and the text sits at 0x200. The end offset
  // at 0x1C carries 0x40000000 for UTF-16 text. With 8-bit "x" the range is 0x200 to 0x201.
  std::string s(std::max<size_t>(min_size, 0x200 + text.size()), '\0');
  s.replace(0x200, text.size(), text);
  s[0x0A] = static_cast<char>(flags);
  put_u32(s, 0x18, 0x200 | 0x80000000u);  // the top two bits are not part of the offset
  put_u32(s, 0x1C, static_cast<uint32_t>(0x200 + text.size()) | (utf16 ? 0x40000000u : 0));
  return s;
}

std::string doc_file(const std::string& word) { return cfb_of({{"WordDocument", word}}); }

TEST(LegacyDoc, Conversions) {
  struct Case {
    const char* what;
    std::string file;
    std::string expected;  // output, or the error text
    bool ok;
  };
  // A range that ends where it starts, and one that ends a byte past the stream, are both refused
  // with the complex-document message rather than read.
  std::string empty_range = word_stream("x", false);
  put_u32(empty_range, 0x1C, 0x200);
  std::string past_end = word_stream("x", false);
  put_u32(past_end, 0x1C, static_cast<uint32_t>(past_end.size() + 1));
  const std::vector<Case> cases = {
      {"paragraphs", doc_file(word_stream("Title\rBody text\r\r", false)), "Title\n\nBody text\n\n", true},
      {"latin-1", doc_file(word_stream("Caf\xE9\r  na\xEFve \r\x01 ctl", false)),
       "Caf\xC3\xA9\n\nna\xC3\xAFve\n\n\x01 ctl\n\n", true},
      {"utf-16", doc_file(word_stream(utf16le(u"\u4E2D\u6587\r\xD83D\xDE00 ok\r"), true)),
       "\xE4\xB8\xAD\xE6\x96\x87\n\n?? ok\n\n", true},
      {"4096-byte stream", doc_file(word_stream("Big\r", false, 0, 4096)), "Big\n\n", true},
      {"4095-byte stream", doc_file(word_stream("Mini\r", false, 0, 4095)), "Mini\n\n", true},
      {"too short", doc_file(std::string(255, 'a')), "WordDocument 流过短", false},
      {"complex", doc_file(word_stream("T\r", false, 0x04)), "复杂/快速保存文档暂不支持（P2b 深化项）——fail-soft", false},
      {"empty range", doc_file(empty_range), "复杂/快速保存文档暂不支持（P2b 深化项）——fail-soft", false},
      {"range past the stream", doc_file(past_end), "复杂/快速保存文档暂不支持（P2b 深化项）——fail-soft", false},
      {"blank text", doc_file(word_stream(" \r\t\r", false)), "doc 窗口为空", false},
      {"no stream", cfb_of({{"Other", "x"}}), "CFB 流不存在: WordDocument", false},
  };
  for (const auto& c : cases) {
    auto r = to_markdown("notes.doc", c.file);
    if (c.ok) {
      EXPECT_EQ(value_of(r), c.expected) << c.what;
    } else {
      EXPECT_EQ(error_of(r), c.expected) << c.what;
    }
  }
}

// A Word 97 document with a piece table: the WordDocument stream and its
// table stream. The FIB's old byte range names a decoy, so a conversion that
// ignores the pieces shows.
struct WordPieces {
  // A 0x800-byte WordDocument stream with a decoy at 0x700, named by the FIB range at 0x18 and
  // 0x1C. Any output that shows the decoy reveals that the piece table was ignored.
  std::string word = std::string(0x800, '\0');
  std::string clx;
  bool one_table = true;
  uint32_t clx_extra = 0;  // added to the CLX length the FIB states

  WordPieces() {
    word.replace(0x700, 5, "decoy");
    put_u32(word, 0x18, 0x700);
    put_u32(word, 0x1C, 0x705);
  }
  // Places `bytes` at `off` of the WordDocument stream.
  void put(size_t off, const std::string& bytes) {
    // Grows the stream with zero bytes when the new bytes would run past its end.
    if (word.size() < off + bytes.size()) word.resize(off + bytes.size(), '\0');
    word.replace(off, bytes.size(), bytes);
  }
  // A piece table of (cp, fc) per piece plus the final cp.
  static std::string pcdt(const std::vector<std::pair<uint32_t, uint32_t>>& pieces, uint32_t last_cp) {
    // n+1 four-byte character positions, then n eight-byte piece descriptors whose file offset
    // starts at byte 2 of each. With two pieces that is 12 + 16 = 28 bytes.
    std::string plc(4 * (pieces.size() + 1) + 8 * pieces.size(), '\0');
    for (size_t i = 0; i < pieces.size(); ++i) {
      put_u32(plc, 4 * i, pieces[i].first);
      put_u32(plc, 4 * (pieces.size() + 1) + 8 * i + 2, pieces[i].second);
    }
    put_u32(plc, 4 * pieces.size(), last_cp);
    // Prefixed by the 0x02 marker and the table's 32-bit length, five bytes in all.
    std::string out(5, '\0');
    out[0] = 0x02;
    put_u32(out, 1, static_cast<uint32_t>(plc.size()));
    return out + plc;
  }
  std::string file() const {
    std::string w = word;
    // The CLX starts 0x40 bytes into the table stream. The FIB states that offset at 0x1A2 and the
    // CLX length at 0x1A6.
    std::string table = std::string(0x40, 'T') + clx;
    // 0x0200 in the flags at 0x0A selects 1Table and 0 selects 0Table. The real CLX goes into the
    // selected stream and the decoy table into the other.
    put_u16(w, 0x0A, one_table ? 0x0200 : 0);
    put_u32(w, 0x1A2, 0x40);
    put_u32(w, 0x1A6, static_cast<uint32_t>(clx.size()) + clx_extra);
    // The other table stream holds a piece table that points at the decoy.
    std::string other = std::string(0x40, 'T') + pcdt({{0, 0x700}}, 2);
    return cfb_of({{"WordDocument", w}, {one_table ? "1Table" : "0Table", table}, {one_table ? "0Table" : "1Table", other}});
  }
};

// Marks an 8-bit piece, whose fc then holds twice the byte offset: text at 0x900 is written as
// (0x900 * 2) | kCompressed.
constexpr uint32_t kCompressed = 0x40000000;

TEST(LegacyDoc, PieceTableDecodesEachPieceByItsOwnEncoding) {
  // One 8-bit piece (Windows-1252: 0x93/0x94 are curly quotes) and one UTF-16
  // piece with a surrogate pair, behind a property run that is skipped.
  const std::string bytes8 = "Caf\xE9 \x93quoted\x94\r";
  const std::string bytes16 = utf16le(u"\u4E2D\u6587 \xD83D\xDE00\r\xD800x\rEnd\r");
  // n8 counts 8-bit bytes and n16 counts UTF-16 code units. So the second piece starts at cp n8
  // and the text ends at n8 + n16.
  const uint32_t n8 = static_cast<uint32_t>(bytes8.size()), n16 = static_cast<uint32_t>(bytes16.size() / 2);
  const std::string expected =
      "Caf\xC3\xA9 \xE2\x80\x9Cquoted\xE2\x80\x9D\n\n\xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80\n\n\xEF\xBF\xBDx\n\nEnd\n\n";
  for (bool one_table : {true, false}) {
    WordPieces d;
    d.one_table = one_table;
    d.put(0x900, bytes8);
    d.put(0xA00, bytes16);
    // A property run must be skipped before the piece table. It is marker 0x01, a 16-bit length of
    // 3, then three filler bytes.
    std::string prc = "\x01\x03";
    prc += '\0';
    prc += "abc";
    d.clx = prc + WordPieces::pcdt({{0, (0x900 * 2) | kCompressed}, {n8, 0xA00}}, n8 + n16);
    EXPECT_EQ(value_of(to_markdown("w.doc", d.file())), expected) << one_table;
  }
  // The pieces' order, not their place in the stream, is the text's order.
  WordPieces d;
  d.put(0x900, "second\r");
  d.put(0xA00, utf16le(u"first\r"));
  // The first piece is six UTF-16 characters at 0xA00. The second is 8-bit at 0x900 and runs from
  // cp 6 to 13.
  d.clx = WordPieces::pcdt({{0, 0xA00}, {6, (0x900 * 2) | kCompressed}}, 13);
  EXPECT_EQ(value_of(to_markdown("w.doc", d.file())), "first\n\nsecond\n\n");
}

TEST(LegacyDoc, DamagedPieceTablesAreRefusedAndMissingOnesFallBack) {
  // A damaged table must be refused with kDocPieceTableMessage instead of falling back. A table
  // that is simply absent falls back to the FIB's range and yields the decoy.
  const std::string damaged(kDocPieceTableMessage);
  struct Case {
    const char* what;
    std::function<void(WordPieces&)> make;
    std::string expected;  // the error text, or the fallback's output
  };
  // A valid one-piece table: "ok\r", three 8-bit characters at 0x900.
  const auto good = [](WordPieces& d) {
    d.put(0x900, "ok\r");
    d.clx = WordPieces::pcdt({{0, (0x900 * 2) | kCompressed}}, 3);
  };
  const std::vector<Case> cases = {
      {"CLX past the table stream", [&](WordPieces& d) { good(d); d.clx_extra = 1; }, damaged},
      {"CLX cut inside the piece table", [&](WordPieces& d) { good(d); d.clx.resize(d.clx.size() - 1); }, damaged},
      {"piece table length past the CLX",
       [&](WordPieces& d) { good(d); put_u32(d.clx, 1, 0xFFFFFFF0u); }, damaged},
      {"piece table of no whole pieces", [&](WordPieces& d) { good(d); d.clx += "xxxx"; put_u32(d.clx, 1, 18); },
       damaged},
      {"zero pieces", [](WordPieces& d) { d.clx = WordPieces::pcdt({}, 0); }, damaged},
      {"8-bit piece past the stream", [](WordPieces& d) { d.clx = WordPieces::pcdt({{0, (0x7FF * 2) | kCompressed}}, 2); },
       damaged},
      {"UTF-16 piece past the stream", [](WordPieces& d) { d.clx = WordPieces::pcdt({{0, 0x7FF}}, 1); }, damaged},
      {"fc far beyond the stream", [](WordPieces& d) { d.clx = WordPieces::pcdt({{0, 0x3FFFFFFF}}, 1); }, damaged},
      {"character count beyond the stream", [](WordPieces& d) { d.clx = WordPieces::pcdt({{0, 0}}, 0xFFFFFFFF); },
       damaged},
      {"positions going backwards", [](WordPieces& d) { d.clx = WordPieces::pcdt({{0, 0}, {4, 0}}, 2); }, damaged},
      {"pieces repeating one run past the stream's size",
       [](WordPieces& d) {
         // Each piece fits the stream on its own. But three pieces of 0x300 UTF-16 characters
         // total 0x1200 bytes against a 0x800-byte stream, so their sum must be checked too.
         std::vector<std::pair<uint32_t, uint32_t>> pieces;
         for (uint32_t i = 0; i < 3; ++i) pieces.push_back({i * 0x300, 0});
         d.clx = WordPieces::pcdt(pieces, 3 * 0x300);
       },
       damaged},
      {"unknown CLX entry", [&](WordPieces& d) { good(d); d.clx = "\x07" + d.clx; }, damaged},
      {"property run past the CLX", [&](WordPieces& d) { good(d); d.clx = std::string("\x01\xFF\x00", 3) + d.clx; },
       damaged},
      {"property run of negative length",
       [&](WordPieces& d) { good(d); d.clx = std::string("\x01\x00\x80", 3) + d.clx; }, damaged},
      {"property runs only", [](WordPieces& d) { d.clx = std::string("\x01\x00\x00", 3); }, damaged},
      {"no CLX: the FIB's range", [](WordPieces& d) { d.clx.clear(); }, "decoy\n\n"},
  };
  for (const auto& c : cases) {
    WordPieces d;
    c.make(d);
    auto r = to_markdown("w.doc", d.file());
    EXPECT_EQ(r.ok() ? value_of(r) : error_of(r), c.expected) << c.what;
  }
  // No table stream, or a FIB too short to name a CLX: the FIB's range.
  WordPieces d;
  good(d);
  std::string w = d.word;
  // With no table stream in the file at all, the stated CLX is ignored.
  put_u32(w, 0x1A2, 0);
  put_u32(w, 0x1A6, 8);
  EXPECT_EQ(value_of(to_markdown("w.doc", cfb_of({{"WordDocument", w}}))), "decoy\n\n");
  // This FIB is 0x1A9 bytes long, which ends before the four-byte CLX length at 0x1A6 is complete.
  // That length is not used, and the text comes from the range at 0x180.
  std::string short_fib(0x1A9, '\xFF');
  short_fib.replace(0, 0x1A2, 0x1A2, '\0');
  short_fib.replace(0x180, 6, "short\r");
  put_u32(short_fib, 0x18, 0x180);
  put_u32(short_fib, 0x1C, 0x186);
  EXPECT_EQ(value_of(to_markdown("w.doc", cfb_of({{"WordDocument", short_fib}, {"0Table", std::string(64, '\x02')}}))),
            "short\n\n");
}

// ---------------------------------------------------------------- ppt

std::string ppt_record(uint16_t type, const std::string& body, uint16_t ver_instance = 0) {
  // An eight-byte header of version/instance, type and body length, all little-endian, followed by
  // the body.
  std::string r(8, '\0');
  put_u16(r, 0, ver_instance);
  put_u16(r, 2, type);
  put_u32(r, 4, static_cast<uint32_t>(body.size()));
  return r + body;
}
std::string ppt_file(const std::string& doc) { return cfb_of({{"PowerPoint Document", doc}}); }

TEST(LegacyPpt, Conversions) {
  struct Case {
    const char* what;
    std::string stream;
    std::string expected;
    bool ok;
  };
  const std::string no_text = "ppt 无可抽取文本（fail-soft 上报）";
  // The second record's length is patched to 0xFFFFFFFF. Adding it to the position must not wrap
  // around, so the scan stops after the first slide.
  std::string huge_len = ppt_record(4008, "Seen\r");
  huge_len += ppt_record(4008, "");
  put_u32(huge_len, huge_len.size() - 4, 0xFFFFFFFF);
  huge_len += std::string(8, 'x');
  // Top-level records 4008 (8-bit) and 4000 (UTF-16) each make a slide, with their lines as
  // bullets. Container records such as 1000 are not entered, and a type-0 record ends the scan. A
  // body cut short is dropped.
  const std::vector<Case> cases = {
      {"bytes record", ppt_record(4008, "Hello\rWorld"), "# Slide 1\n\n- Hello\n- World\n\n", true},
      {"two slides",
       ppt_record(1000, std::string(20, 'c')) + ppt_record(4000, utf16le(u"\u00DCber\r \r")) +
           ppt_record(4008, "Caf\xE9"),
       "# Slide 1\n\n- \xC3\x9C" "ber\n\n# Slide 2\n\n- Caf\xC3\xA9\n\n", true},
      {"empty slide between", ppt_record(4008, "A") + ppt_record(4008, " ") + ppt_record(4008, "B"),
       "# Slide 1\n\n- A\n\n# Slide 2\n\n\n# Slide 3\n\n- B\n\n", true},
      {"nested in a container", ppt_record(1000, ppt_record(4008, "Hidden") + ppt_record(4000, utf16le(u"No"))),
       no_text, false},
      {"zero record ends the scan", ppt_record(0, "") + ppt_record(4008, "After"), no_text, false},
      {"body past the end", ppt_record(4008, "Cut").substr(0, 10), no_text, false},
      {"32-bit length does not wrap", huge_len, "# Slide 1\n\n- Seen\n\n", true},
      {"blank text still makes a slide", ppt_record(4008, " \r "), "# Slide 1\n\n\n", true},
      {"empty stream", "", no_text, false},
  };
  for (const auto& c : cases) {
    auto r = to_markdown("deck.ppt", ppt_file(c.stream));
    if (c.ok) {
      EXPECT_EQ(value_of(r), c.expected) << c.what;
    } else {
      EXPECT_EQ(error_of(r), c.expected) << c.what;
    }
  }
  EXPECT_EQ(error_of(to_markdown("deck.ppt", cfb_of({{"Other", "x"}}))),
            "CFB 流不存在: PowerPoint Document");
}

TEST(LegacyDispatch, ExtensionsAreExact) {
  // Each name fails with its own extension echoed back. Matching is case-sensitive and uses the
  // text after the last dot, so a.DOC and a.doc.txt are both refused.
  for (const char* name : {"a.DOC", "a.pptx", "docs", "a.doc.txt", "a.", "a.xlsB"}) {
    std::string n = name;
    size_t dot = n.rfind('.');
    std::string ext = dot == std::string::npos ? n : n.substr(dot + 1);
    EXPECT_EQ(error_of(to_markdown(name, "")), "not a legacy extension: " + ext) << name;
  }
  // A name without a dot is its own extension.
  EXPECT_EQ(error_of(to_markdown("doc", "")), "非 CFB（magic D0CF11E0 不符）");
}

// ---------------------------------------------------------------- spreadsheets

// A reader over dense rows of texts ("" is an empty cell), placed with their
// top-left cell at (row0, col0).
class FakeReader : public WorkbookReader {
 public:
  struct Sheet {
    std::string name;
    std::vector<std::vector<std::string>> rows;
    uint32_t row0 = 0, col0 = 0;
    bool fails = false;
  };
  // names_ and texts_ are members of WorkbookReader. Each Cell refers to its text by index into
  // texts_, which grows with every read.
  explicit FakeReader(std::vector<Sheet> sheets) : sheets_(std::move(sheets)) {
    for (const auto& s : sheets_) names_.push_back(s.name);
  }
  Result<std::vector<Cell>> read_sheet(std::string_view name) override {
    for (const auto& s : sheets_) {
      if (s.name != name) continue;
      // A failing sheet returns its error, and render_workbook must pass it on with no partial
      // text.
      if (s.fails) return err("cannot read " + s.name);
      std::vector<Cell> cells;
      for (size_t r = 0; r < s.rows.size(); ++r) {
        for (size_t c = 0; c < s.rows[r].size(); ++c) {
          // Empty strings stand for absent cells and get no Cell.
          if (s.rows[r][c].empty()) continue;
          texts_.push_back(s.rows[r][c]);
          Cell cell;
          cell.row = s.row0 + static_cast<uint32_t>(r);
          cell.col = s.col0 + static_cast<uint32_t>(c);
          cell.text = static_cast<uint32_t>(texts_.size() - 1);
          cells.push_back(cell);
        }
      }
      return cells;
    }
    return err("no sheet " + std::string(name));
  }

 private:
  std::vector<Sheet> sheets_;
};

TEST(LegacySheetRender, Tables) {
  using S = FakeReader::Sheet;
  struct Case {
    const char* what;
    std::vector<S> sheets;
    std::string expected;  // output, or the error text
    bool ok;
  };
  // Rows of blank cells are left out, and when the first row is blank no header separator is
  // written. The table covers the bounding box of used cells, so the (5, 3) placement adds no
  // leading empty rows or columns.
  const std::vector<Case> cases = {
      {"header, blank row, data", {S{"S", {{"Name", "Qty"}, {"", ""}, {"a", "1"}}}},
       "# S\n\n| Name | Qty |\n|---|---|\n| a | 1 |\n\n", true},
      {"pipes are escaped", {S{"P", {{"a|b", "||"}}}}, "# P\n\n| a\\|b | \\|\\| |\n|---|---|\n\n", true},
      {"a sheet without cells", {S{"Empty", {}}}, "# Empty\n\n\n", true},
      {"empty and filled sheets", {S{"E", {}}, S{"F", {{"x"}}}}, "# E\n\n\n# F\n\n| x |\n|---|\n\n", true},
      {"blank first row: no separator", {S{"B", {{" ", "\t"}, {"x", ""}, {"", "y"}}}},
       "# B\n\n| x |  |\n|  | y |\n\n", true},
      {"the range is the bounding box", {S{"O", {{"", "top"}, {"left", "", ""}, {"", "", "z"}}, 5, 3}},
       "# O\n\n|  | top |  |\n|---|---|---|\n| left |  |  |\n|  |  | z |\n\n", true},
      {"no sheets", {}, "xls 无数据", false},
      {"one sheet fails: no partial text", {S{"A", {{"x"}}}, S{"B", {}, 0, 0, true}}, "cannot read B", false},
  };
  for (const auto& c : cases) {
    FakeReader reader(c.sheets);
    auto r = render_workbook(reader);
    if (c.ok) {
      EXPECT_EQ(value_of(r), c.expected) << c.what;
    } else {
      EXPECT_EQ(error_of(r), c.expected) << c.what;
    }
  }
}

// Cells placed anywhere, for ranges too large to spell out as rows.
class SparseReader : public WorkbookReader {
 public:
  // Takes one sheet's cells and texts exactly as given, so cells can sit at any coordinates.
  SparseReader(std::string name, std::vector<Cell> cells, std::vector<std::string> texts) : cells_(std::move(cells)) {
    names_.push_back(std::move(name));
    texts_ = std::move(texts);
  }
  Result<std::vector<Cell>> read_sheet(std::string_view) override { return cells_; }

 private:
  std::vector<Cell> cells_;
};

Cell text_cell(uint32_t row, uint32_t col, uint32_t text) {
  Cell c;
  c.row = row;
  c.col = col;
  c.text = text;
  return c;
}

TEST(LegacySheetRender, LimitsAndRepeatedCells) {
  // Cells at the two far corners span 1048576 × 16384 = 17179869184 cells, far over the
  // 16777216-cell limit.
  SparseReader huge("Huge", {text_cell(0, 0, 0), text_cell(1048575, 16383, 0)}, {"x"});
  EXPECT_EQ(error_of(render_workbook(huge)),
            "sheet Huge: used range of 1048576 rows by 16384 columns exceeds 16777216 cells");

  // Rows 0 to 0xFFFFFFFF count as 4294967296, so the range size is computed without 32-bit
  // wraparound.
  SparseReader far("Far", {text_cell(0, 0, 0), text_cell(0xFFFFFFFF, 0xFFFFFFFF, 0)}, {"x"});
  EXPECT_EQ(error_of(render_workbook(far)),
            "sheet Far: used range of 4294967296 rows by 4294967296 columns exceeds 16777216 cells");

  // One long text in many cells: the rendering stops at the byte limit.
  std::vector<Cell> many;
  // 100 cells of one 1000-byte text render to about 100000 bytes, past a max_bytes of 50000. Once
  // max_sheet_cells is 99, the cell count fails first.
  for (uint32_t r = 0; r < 100; ++r) many.push_back(text_cell(r, 0, 0));
  SparseReader wide("W", many, {std::string(1000, 'w')});
  RenderLimits small;
  small.max_bytes = 50'000;
  EXPECT_EQ(error_of(render_workbook(wide, small)), "rendered workbook exceeds 50000 bytes");
  small.max_sheet_cells = 99;
  EXPECT_EQ(error_of(render_workbook(wide, small)), "sheet W: more than 99 cells");

  // A later cell at the same place replaces the earlier one.
  SparseReader twice("T", {text_cell(0, 0, 0), text_cell(0, 0, 1)}, {"first", "second"});
  EXPECT_EQ(value_of(render_workbook(twice)), "# T\n\n| second |\n|---|\n\n");
}

TEST(LegacySheetRender, ValueTexts) {
  // Numbers use the shortest text that reads back exactly, with no exponent for 1e-7 or 1e21, and
  // negative zero keeps its sign.
  const std::vector<std::pair<double, std::string>> numbers = {
      {3, "3"}, {2.5, "2.5"}, {-7, "-7"}, {0.1 + 0.2, "0.30000000000000004"}, {1e-7, "0.0000001"},
      {1e21, "1000000000000000000000"}, {-0.0, "-0"}, {1.0 / 3, "0.3333333333333333"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"}, {-std::numeric_limits<double>::infinity(), "-inf"}};
  for (const auto& [v, text] : numbers) EXPECT_EQ(number_text(v), text);
  // Known error codes map to their texts, and any other code, such as 0x99, gives #ERR!.
  const std::vector<std::pair<uint8_t, std::string>> errors = {
      {0x00, "#NULL!"}, {0x07, "#DIV/0!"}, {0x0F, "#VALUE!"}, {0x17, "#REF!"}, {0x1D, "#NAME?"},
      {0x24, "#NUM!"}, {0x2A, "#N/A"}, {0x2B, "#GETTING_DATA"}, {0x99, "#ERR!"}};
  for (const auto& [code, text] : errors) EXPECT_EQ(error_text(code), text);
}

// ---------------------------------------------------------------- BIFF8

std::string biff(uint16_t type, const std::string& body) {
  // A 16-bit type and a 16-bit body length, followed by the body.
  std::string r(4, '\0');
  put_u16(r, 0, type);
  put_u16(r, 2, static_cast<uint16_t>(body.size()));
  return r + body;
}
std::string le16(uint16_t v) {
  std::string s(2, '\0');
  put_u16(s, 0, v);
  return s;
}
std::string le32(uint32_t v) {
  std::string s(4, '\0');
  put_u32(s, 0, v);
  return s;
}
// Writes a double's bits as two little-endian 32-bit halves, low half first.
std::string f64le(double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, 8);
  return le32(static_cast<uint32_t>(bits)) + le32(static_cast<uint32_t>(bits >> 32));
}
std::string bof(uint16_t version, uint16_t kind) { return biff(0x0809, le16(version) + le16(kind) + std::string(12, '\0')); }
// Row, column and format index 15, the common head of a cell record.
std::string cell_head(uint16_t row, uint16_t col) { return le16(row) + le16(col) + le16(15); }
// XLUnicodeString: a 16-bit count, option byte, characters.
std::string xl_string(const std::string& latin1) { return le16(static_cast<uint16_t>(latin1.size())) + '\0' + latin1; }
// An integer RK value is shifted left by 2 with bit 1 set, so rk_int(1) is 6.
std::string rk_int(int32_t v) { return le32(static_cast<uint32_t>(v << 2) | 2); }

// A workbook's globals followed by its sheets; BOUNDSHEET offsets are filled
// in once the globals' length is known.
std::string biff_workbook(uint16_t version, const std::vector<std::tuple<std::string, uint8_t, std::string>>& sheets,
                          const std::string& extra_globals) {
  // Builds the globals: a BOF, and one 0x0085 record per sheet holding its stream offset, kind and
  // name. The extra records and an EOF follow. BIFF8 adds one byte before the name.
  auto globals = [&](const std::vector<uint32_t>& offsets) {
    std::string g = bof(version, 0x0005);
    for (size_t i = 0; i < sheets.size(); ++i) {
      const auto& [name, kind, body] = sheets[i];
      std::string b = le32(offsets[i]) + '\0' + static_cast<char>(kind) + static_cast<char>(name.size());
      if (version == 0x0600) b += '\0';
      g += biff(0x0085, b + name);
    }
    return g + extra_globals + biff(0x000A, "");
  };
  std::vector<uint32_t> offsets(sheets.size(), 0);
  // The first pass, with zero offsets, only measures the globals, because their size does not
  // depend on the offset values. Each sheet then starts where the previous one ended.
  uint32_t pos = static_cast<uint32_t>(globals(offsets).size());
  for (size_t i = 0; i < sheets.size(); ++i) {
    offsets[i] = pos;
    pos += static_cast<uint32_t>(std::get<2>(sheets[i]).size());
  }
  std::string out = globals(offsets);
  for (const auto& s : sheets) out += std::get<2>(s);
  return out;
}

TEST(LegacyXls, Biff8WorkbookRendersEveryCellKind) {
  // Shared strings: "Name" split by a CONTINUE record that switches to
  // UTF-16, "数量" in UTF-16, and a rich string with runs and an extension.
  std::string sst = le32(4) + le32(3) + le16(4) + '\0' + "Na";
  // The CONTINUE opens with option byte 0x01, so the rest of Name is read as UTF-16. A UTF-16
  // string follows, then a rich string with option 0x0C, one formatting run and four extension
  // bytes, both skipped.
  std::string cont = std::string("\x01") + utf16le(u"me") + le16(2) + '\x01' + utf16le(u"\u6570\u91CF") + le16(4) +
                     '\x0C' + le16(1) + le32(4) + "Rich" + le32(0) + "EXT!";
  std::string globals = biff(0x00FC, sst) + biff(0x003C, cont);
  std::string data = bof(0x0600, 0x0010);
  data += biff(0x00FD, cell_head(0, 0) + le32(0));
  data += biff(0x00FD, cell_head(0, 1) + le32(1));
  data += biff(0x0201, cell_head(1, 0));  // BLANK: formatting only
  data += biff(0x0204, cell_head(2, 0) + xl_string("a|b"));
  data += biff(0x027E, cell_head(2, 1) + rk_int(1));
  data += biff(0x00FD, cell_head(3, 0) + le32(2));
  data += biff(0x0203, cell_head(3, 1) + f64le(2.5));
  data += biff(0x00FD, cell_head(3, 2) + le32(99));  // no such shared string: dropped
  // A multi-RK record covers row 4, columns 0 to 2, with its last field naming column 2. The three
  // values render as 3.14, 1.5 and -2.
  data += biff(0x00BD, le16(4) + le16(0) + le16(15) + le32((314u << 2) | 3) + le16(15) + le32(0x3FF80000) + le16(15) +
                           rk_int(-2) + le16(2));
  // Boolean/error cells: value 1 with flag 0 renders TRUE, and value 7 with flag 1 renders
  // #DIV/0!.
  data += biff(0x0205, cell_head(5, 0) + '\x01' + '\x00');
  data += biff(0x0205, cell_head(5, 1) + '\x07' + '\x01');
  // Formula results: the first is a plain number. The second ends FF FF with first byte 0 and
  // takes its string from the later STRING record. The third, with first byte 1, is a boolean
  // FALSE.
  data += biff(0x0006, cell_head(6, 0) + f64le(42.25) + std::string(6, '\0'));
  data += biff(0x0006, cell_head(6, 1) + std::string("\0\0\0\0\0\0\xFF\xFF", 8) + std::string(6, '\0'));
  data += biff(0x04BC, std::string(8, '\0'));  // SHRFMLA between a formula and its STRING
  data += biff(0x0207, xl_string("done"));
  data += biff(0x0006, cell_head(6, 2) + std::string("\x01\0\0\0\0\0\xFF\xFF", 8) + std::string(6, '\0'));
  data += bof(0x0600, 0x0020) + biff(0x0203, cell_head(40, 9) + f64le(1)) + biff(0x000A, "");  // an embedded chart
  data += biff(0x000A, "");
  data += biff(0x0203, cell_head(50, 0) + f64le(9));  // after the sheet's EOF
  std::string empty = bof(0x0600, 0x0010) + biff(0x000A, "");
  // Module1 has kind 6 and does not appear in the output, while Empty is a worksheet with no
  // cells.
  std::string stream =
      biff_workbook(0x0600, {{"Data", 0, data}, {"Module1", 6, empty}, {"Empty", 0, empty}}, globals);
  auto r = to_markdown("book.xls", cfb_of({{"Workbook", stream}}));
  EXPECT_EQ(value_of(r),
            "# Data\n\n"
            "| Name | \xE6\x95\xB0\xE9\x87\x8F |  |\n"
            "|---|---|---|\n"
            "| a\\|b | 1 |  |\n"
            "| Rich | 2.5 |  |\n"
            "| 3.14 | 1.5 | -2 |\n"
            "| TRUE | #DIV/0! |  |\n"
            "| 42.25 | done | FALSE |\n"
            "\n"
            "# Empty\n\n\n");
}

TEST(LegacyXls, OlderAndUnreadableWorkbooks) {
  // BIFF5 strings carry a 16-bit count and no option byte, and the 8-bit sheet name and cell text
  // are converted to UTF-8.
  std::string biff5_sheet = bof(0x0500, 0x0010) + biff(0x0204, cell_head(0, 0) + le16(4) + "Caf\xE9") + biff(0x000A, "");
  std::string biff5 = biff_workbook(0x0500, {{"Blatt\xE4", 0, biff5_sheet}}, "");
  struct Case {
    const char* what;
    std::string file;
    std::string expected;
    bool ok;
  };
  // Record 0x002F in the globals marks an encrypted workbook. A sheet offset past the stream is
  // reported by the sheet's name rather than read.
  const std::vector<Case> cases = {
      {"BIFF5 in a Book stream", cfb_of({{"Book", biff5}}), "# Blatt\xC3\xA4\n\n| Caf\xC3\xA9 |\n|---|\n\n", true},
      {"no workbook stream", cfb_of({{"Other", "x"}}), "xls: no Workbook or Book stream in the file", false},
      {"encrypted", cfb_of({{"Workbook", biff_workbook(0x0600, {}, biff(0x002F, std::string(6, '\0')))}}),
       "xls: encrypted workbooks are not supported", false},
      {"BIFF4", cfb_of({{"Workbook", bof(0x0400, 0x0005)}}), "xls: unsupported BIFF version 0x0400", false},
      {"no BOF", cfb_of({{"Workbook", biff(0x000A, "")}}), "xls: the Workbook stream does not start with a BOF record",
       false},
      {"sheet offset past the stream",
       cfb_of({{"Workbook", bof(0x0600, 0x0005) + biff(0x0085, le32(0xFFFFFFF0) + std::string("\0\0\x01\0S", 5)) +
                                biff(0x000A, "")}}),
       "xls: sheet S has no BOF record at its offset", false},
      {"no sheets", cfb_of({{"Workbook", biff_workbook(0x0600, {}, "")}}), "xls 无数据", false},
  };
  for (const auto& c : cases) {
    auto r = to_markdown("old.xls", c.file);
    if (c.ok) {
      EXPECT_EQ(value_of(r), c.expected) << c.what;
    } else {
      EXPECT_EQ(error_of(r), c.expected) << c.what;
    }
  }
}

// ---------------------------------------------------------------- xlsb

// A BIFF12 record: type and size as 7-bit groups with continuation bits.
std::string b12(uint32_t type, const std::string& body) {
  // Each varint puts 7 bits per byte, low group first, and sets 0x80 while more bytes follow. Type
  // 1000 and size 300 each take two bytes.
  std::string r;
  auto varint = [&r](uint32_t v) {
    do {
      unsigned char b = v & 0x7F;
      v >>= 7;
      if (v) b |= 0x80;
      r += static_cast<char>(b);
    } while (v);
  };
  varint(type);
  varint(static_cast<uint32_t>(body.size()));
  return r + body;
}
// A 32-bit character count followed by UTF-16LE characters.
std::string wide(const std::u16string& s) { return le32(static_cast<uint32_t>(s.size())) + utf16le(s); }
// A cell head: the column, then a 32-bit style of 0.
std::string b12_cell(uint32_t col) { return le32(col) + le32(0); }

std::string xlsb_file() {
  // Three sheet entries (record 156), each with a relationship id and a name, between begin and
  // end records. The output follows this order, not the order of the rels.
  std::string workbook = b12(131, "") + b12(156, le32(0) + le32(1) + wide(u"rId1") + wide(u"Data")) +
                         b12(156, le32(0) + le32(2) + wide(u"rId2") + wide(u"Chart")) +
                         b12(156, le32(0) + le32(3) + wide(u"rId3") + wide(u"Blank")) + b12(132, "");
  // The rels mix both quote styles, relative and absolute targets, and chartsheet and
  // sharedStrings relationships, so the reader must resolve each form.
  std::string rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId3\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet\" Target=\"/xl/worksheets/sheet2.bin\"/>"
      "<Relationship Id='rId1' Type='http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet' Target='worksheets/sheet1.bin'/>"
      "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/chartsheet\" Target=\"chartsheets/sheet1.bin\"/>"
      "<Relationship Id=\"rId4\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings\" Target=\"sharedStrings.bin\"/>"
      "</Relationships>";
  // Two shared strings, the second flagged rich with a trailing run count of 0.
  std::string sst = b12(159, le32(2) + le32(2)) + b12(19, std::string(1, '\0') + wide(u"Name")) +
                    b12(19, std::string(1, '\x01') + wide(u"\u6570\u91CF") + le32(0)) + b12(160, "");
  std::string sheet1 = b12(129, "") + b12(148, std::string(16, '\0')) + b12(145, "");
  // Record 0 starts a row. The shared-string cell with index 7 names no string and renders empty.
  sheet1 += b12(0, le32(0) + std::string(9, '\0'));
  sheet1 += b12(7, b12_cell(0) + le32(0)) + b12(7, b12_cell(1) + le32(1)) + b12(7, b12_cell(2) + le32(7));
  sheet1 += b12(0, le32(1)) + b12(1, b12_cell(0));  // a blank cell: formatting only
  sheet1 += b12(0, le32(2)) + b12(6, b12_cell(0) + wide(u"a|b")) + b12(2, b12_cell(1) + rk_int(1));
  sheet1 += b12(0, le32(3)) + b12(5, b12_cell(0) + f64le(2.5)) + b12(4, b12_cell(1) + '\x01') +
            b12(3, b12_cell(2) + '\x2A');
  sheet1 += b12(0, le32(4)) + b12(8, b12_cell(0) + wide(u"done") + std::string(10, '\0')) +
            b12(9, b12_cell(1) + f64le(-0.5) + std::string(10, '\0')) +
            b12(10, b12_cell(2) + '\0' + std::string(10, '\0')) + b12(1, b12_cell(3));
  sheet1 += b12(0, le32(5)) + b12(11, b12_cell(0) + '\x07' + std::string(6, '\0')) +
            b12(62, b12_cell(1) + '\0' + wide(u"rich"));
  sheet1 += b12(1000, std::string(300, 'z'));  // an unknown record with a two-byte type and size
  sheet1 += b12(146, "") + b12(130, "");
  std::string sheet2 = b12(129, "") + b12(130, "");
  // The chart part holds what looks like a cell, yet the Chart sheet renders empty.
  std::string chart = b12(0, le32(0)) + b12(6, b12_cell(0) + wide(u"not a cell"));
  return office_test::make_zip({{"[Content_Types].xml", "<Types/>"},
                                {"xl/workbook.bin", workbook},
                                {"xl/_rels/workbook.bin.rels", rels},
                                {"xl/sharedStrings.bin", sst},
                                {"xl/worksheets/sheet1.bin", sheet1},
                                {"xl/worksheets/sheet2.bin", sheet2},
                                {"xl/chartsheets/sheet1.bin", chart}});
}

TEST(LegacyXlsb, WorkbookRendersEveryCellKind) {
  EXPECT_EQ(value_of(to_markdown("report.xlsb", xlsb_file())),
            "# Data\n\n"
            "| Name | \xE6\x95\xB0\xE9\x87\x8F |  |\n"
            "|---|---|---|\n"
            "| a\\|b | 1 |  |\n"
            "| 2.5 | TRUE | #N/A |\n"
            "| done | -0.5 | FALSE |\n"
            "| #DIV/0! | rich |  |\n"
            "\n"
            "# Chart\n\n\n"
            "# Blank\n\n\n");
  // Only the exact ".xlsb" ending picks this reader.
  EXPECT_EQ(error_of(to_markdown("report.xls", xlsb_file())), "非 CFB（magic D0CF11E0 不符）");
}

TEST(LegacyXlsb, MissingParts) {
  // A missing workbook part or rels part is reported by its path inside the archive.
  EXPECT_EQ(error_of(to_markdown("a.xlsb", office_test::make_zip({{"xl/other.bin", "x"}}))),
            "xlsb: xl/workbook.bin: specified file not found in archive");
  EXPECT_EQ(error_of(to_markdown("a.xlsb", office_test::make_zip({{"xl/workbook.bin", ""}}))),
            "xlsb: xl/_rels/workbook.bin.rels: specified file not found in archive");
  // A sheet whose part is missing fails the whole workbook.
  std::string workbook = b12(156, le32(0) + le32(1) + wide(u"rId1") + wide(u"S"));
  // The relative target resolves under xl/, as the path in the error shows.
  std::string rels = "<Relationship Id=\"rId1\" Type=\"x/worksheet\" Target=\"worksheets/gone.bin\"/>";
  EXPECT_EQ(error_of(to_markdown("a.xlsb", office_test::make_zip({{"xl/workbook.bin", workbook},
                                                                  {"xl/_rels/workbook.bin.rels", rels}}))),
            "xlsb: xl/worksheets/gone.bin: specified file not found in archive");
  // Bytes that merely start like a zip archive are refused by the zip reader.
  auto not_zip = to_markdown("a.xlsb", "PK not really");
  ASSERT_FALSE(not_zip.ok());
  EXPECT_TRUE(not_zip.error().starts_with("invalid Zip archive: ")) << not_zip.error();
}

// ---------------------------------------------------------------- files made by an office suite

TEST(LegacyFixtures, OfficeSuiteFiles) {
  // stock.xls was saved from stock.csv.
  EXPECT_EQ(value_of(to_markdown("stock.xls", read_fixture("stock.xls"))),
            "# stock\n\n"
            "| Name | Qty | Note |\n"
            "|---|---|---|\n"
            "| apple | 3 | red\\|green |\n"
            "| pear | 2.5 |  |\n"
            "| plum | -7 | ripe |\n"
            "\n");
  // memo.doc was saved from memo.txt: one UTF-16 piece holding its lines.
  std::string memo;
  // Each newline in memo.txt becomes a blank-line break, which is how the converter writes
  // paragraph ends.
  for (char c : read_fixture("memo.txt")) memo += c == '\n' ? std::string("\n\n") : std::string(1, c);
  EXPECT_EQ(value_of(to_markdown("memo.doc", read_fixture("memo.doc"))), memo);
  // deck.ppt was saved from deck.fodp: its text records lie inside
  // container records, which are not entered.
  EXPECT_EQ(error_of(to_markdown("deck.ppt", read_fixture("deck.ppt"))), "ppt 无可抽取文本（fail-soft 上报）");
}

}  // namespace
}  // namespace halvex::binary_office
