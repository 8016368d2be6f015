#include "convert/binary_office.h"

#include <algorithm>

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
  // Complex (fast-saved) documents keep their text in pieces we do not read.
  if (static_cast<unsigned char>(word[0x0A]) & 0x04) return err(std::string(kDocComplexMessage));
  const uint32_t raw_end = le_u32(word, 0x1C);
  const uint32_t start = le_u32(word, 0x18) & kRangeMask;
  const uint32_t end = raw_end & kRangeMask;
  if (end <= start || end > word.size()) return err(std::string(kDocComplexMessage));
  std::string_view range = std::string_view(word).substr(start, end - start);
  std::string text = (raw_end & kUtf16Flag) ? units_to_text(range) : latin1_to_text(range);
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
