#include "convert/binary_office.h"

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "convert/compound_file.h"
#include "convert/le_bytes.h"
#include "convert/workbook.h"

namespace halvex::binary_office {
namespace {

constexpr std::string_view kWordStream = "WordDocument";
constexpr std::string_view kPptStream = "PowerPoint Document";
constexpr size_t kMinWordStream = 256;
constexpr uint32_t kRangeMask = 0x3FFFFFFF;
constexpr uint32_t kUtf16Flag = 0x40000000;
constexpr uint16_t kTextCharsRecord = 4000;  // UTF-16LE text
constexpr uint16_t kTextBytesRecord = 4008;  // 8-bit text

// The FIB of a Word document (offsets in the WordDocument stream).
constexpr size_t kFibFlags = 0x0A;
constexpr uint8_t kComplexFlag = 0x04;
constexpr uint16_t kWhichTableFlag = 0x0200;  // set: the tables live in "1Table"
constexpr size_t kFcClx = 0x1A2;
constexpr size_t kLcbClx = 0x1A6;
// The CLX: property runs (Prc) to skip, then the piece table (Pcdt).
constexpr uint8_t kClxtPrc = 0x01;
constexpr uint8_t kClxtPcdt = 0x02;
constexpr size_t kPcdSize = 8;
constexpr size_t kPcdFc = 2;
constexpr uint32_t kPieceFcMask = 0x3FFFFFFF;
constexpr uint32_t kPieceCompressed = 0x40000000;  // 8-bit text at fc / 2

// 0x80-0x9F of an 8-bit piece (Windows-1252); the five bytes that code page
// leaves undefined keep their own code point.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};


// Each UTF-16LE unit becomes the character of that code point; surrogate
// units are not paired and become "?".
std::string units_to_text(std::string_view bytes) {
  std::string out;
  for (size_t i = 0; i + 2 <= bytes.size(); i += 2) {
    char32_t u = le_u16(bytes, i);
    if (u >= 0xD800 && u <= 0xDFFF) u = '?';
    base::append_utf8(out, u);
  }
  return out;
}

// The characters of a Word document in the order of its piece table, as
// UTF-16LE bytes; nothing when the file has no table stream or no CLX (the
// caller then reads the FIB's byte range); an error when the CLX or a piece
// is damaged. Every piece must lie inside the WordDocument stream and the
// pieces together may not hold more bytes than the stream, so a hostile
// table can neither over-read nor multiply one run into a huge text.
Result<std::optional<std::string>> piece_table_utf16(const Cfb& cfb, std::string_view word) {
  using None = std::optional<std::string>;
  if (word.size() < kLcbClx + 4) return None{};
  const uint32_t fc_clx = le_u32(word, kFcClx);
  const uint32_t lcb_clx = le_u32(word, kLcbClx);
  if (lcb_clx == 0) return None{};
  const bool one_table = le_u16(word, kFibFlags) & kWhichTableFlag;
  auto table = cfb.stream(one_table ? "1Table" : "0Table");
  if (!table.ok()) return None{};
  const std::string_view t = table.value();
  const auto damaged = [] { return err(std::string(kDocPieceTableMessage)); };
  if (fc_clx > t.size() || lcb_clx > t.size() - fc_clx) return damaged();
  const std::string_view clx = t.substr(fc_clx, lcb_clx);

  size_t pos = 0;
  while (pos < clx.size() && static_cast<uint8_t>(clx[pos]) == kClxtPrc) {
    if (clx.size() - pos < 3) return damaged();
    const int16_t cb = static_cast<int16_t>(le_u16(clx, pos + 1));
    if (cb < 0 || static_cast<size_t>(cb) > clx.size() - pos - 3) return damaged();
    pos += 3 + static_cast<size_t>(cb);
  }
  if (pos >= clx.size() || static_cast<uint8_t>(clx[pos]) != kClxtPcdt || clx.size() - pos < 5) return damaged();
  const uint32_t lcb = le_u32(clx, pos + 1);
  if (lcb > clx.size() - pos - 5) return damaged();
  const std::string_view plc = clx.substr(pos + 5, lcb);
  // n + 1 character positions, then n piece descriptors.
  if (plc.size() < 4 || (plc.size() - 4) % (4 + kPcdSize) != 0) return damaged();
  const size_t n = (plc.size() - 4) / (4 + kPcdSize);
  if (n == 0) return damaged();

  uint64_t total_bytes = 0;
  std::string utf16;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t cp = le_u32(plc, 4 * i);
    const uint32_t next = le_u32(plc, 4 * (i + 1));
    if (next < cp) return damaged();
    const uint64_t chars = next - cp;
    const uint32_t fc = le_u32(plc, 4 * (n + 1) + kPcdSize * i + kPcdFc);
    const bool compressed = fc & kPieceCompressed;
    const uint64_t off = compressed ? (fc & kPieceFcMask) / 2 : (fc & kPieceFcMask);
    const uint64_t len = compressed ? chars : 2 * chars;
    if (off > word.size() || len > word.size() - off) return damaged();
    total_bytes += len;
    if (total_bytes > word.size()) return damaged();
    const std::string_view run = word.substr(off, len);
    if (compressed) {
      for (unsigned char b : run) {
        const char16_t c = b >= 0x80 && b <= 0x9F ? kCp1252High[b - 0x80] : char16_t{b};
        utf16 += static_cast<char>(c & 0xFF);
        utf16 += static_cast<char>(c >> 8);
      }
    } else {
      utf16.append(run);
    }
  }
  return std::optional<std::string>(std::move(utf16));
}

// Every byte becomes the character of that code point (ISO-8859-1).
std::string latin1_to_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (unsigned char b : bytes) base::append_utf8(out, b);
  return out;
}

// The trimmed, non-empty pieces of `text` between carriage returns.
std::vector<std::string_view> paragraphs(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t cr = text.find('\r', start);
    if (cr == std::string_view::npos) cr = text.size();
    std::string_view piece = base::trim(text.substr(start, cr - start));
    if (!piece.empty()) out.push_back(piece);
    start = cr + 1;
  }
  return out;
}

std::string_view extension(std::string_view name) {
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

}  // namespace

Result<std::string> to_markdown(std::string_view name, std::string_view bytes) {
  std::string_view ext = extension(name);
  if (ext == "ppt") return ppt_to_md(bytes);
  if (ext == "doc") return doc_to_md(bytes);
  if (ext == "xls" || ext == "xlsb") return xls_to_md(name, bytes);
  return err(std::string(kNotLegacyPrefix) + std::string(ext));
}

Result<std::string> doc_to_md(std::string_view bytes) {
  HALVEX_TRY(Cfb cfb, Cfb::open(bytes));
  HALVEX_TRY(std::string word, cfb.stream(kWordStream));
  if (word.size() < kMinWordStream) return err(std::string(kDocTooShortMessage));
  // Fast-saved documents keep their own message.
  if (static_cast<unsigned char>(word[kFibFlags]) & kComplexFlag) return err(std::string(kDocComplexMessage));
  HALVEX_TRY(std::optional<std::string> pieces, piece_table_utf16(cfb, word));
  std::string text;
  if (pieces) {
    text = utf16le_lossy(*pieces);
  } else {
    // No piece table: the FIB's byte range, 8-bit unless its end is flagged.
    const uint32_t raw_end = le_u32(word, 0x1C);
    const uint32_t start = le_u32(word, 0x18) & kRangeMask;
    const uint32_t end = raw_end & kRangeMask;
    if (end <= start || end > word.size()) return err(std::string(kDocComplexMessage));
    std::string_view range = std::string_view(word).substr(start, end - start);
    text = (raw_end & kUtf16Flag) ? units_to_text(range) : latin1_to_text(range);
  }
  if (base::trim(text).empty()) return err(std::string(kDocEmptyMessage));
  std::string out;
  for (std::string_view p : paragraphs(text)) {
    out.append(p);
    out.append("\n\n");
  }
  return out;
}

Result<std::string> ppt_to_md(std::string_view bytes) {
  HALVEX_TRY(Cfb cfb, Cfb::open(bytes));
  HALVEX_TRY(std::string doc, cfb.stream(kPptStream));
  std::vector<std::string> slides;
  // Only top-level records are visited; containers are stepped over whole.
  uint64_t off = 0;
  while (doc.size() - off >= 8) {
    const uint16_t type = le_u16(doc, off + 2);
    const uint64_t len = le_u32(doc, off + 4);
    const uint64_t body = off + 8;
    if (len > doc.size() - body) break;
    if (type == 0 && len == 0) break;
    std::string_view data = std::string_view(doc).substr(body, len);
    if (type == kTextCharsRecord) slides.push_back(units_to_text(data));
    if (type == kTextBytesRecord) slides.push_back(latin1_to_text(data));
    off = body + len;
  }
  std::string out;
  for (size_t i = 0; i < slides.size(); ++i) {
    out += "# Slide " + std::to_string(i + 1) + "\n\n";
    for (std::string_view p : paragraphs(slides[i])) {
      out += "- ";
      out.append(p);
      out += "\n";
    }
    out += "\n";
  }
  if (base::trim(out).empty()) return err(std::string(kPptNoTextMessage));
  return out;
}

}  // namespace halvex::binary_office
