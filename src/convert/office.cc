/*
 * Converts office and text formats to Markdown, chosen by file extension. The zip-based formats
 * (docx, xlsx, pptx, OpenDocument and EPUB) open a zip::Archive and read named entries through
 * read_entry, which also rejects entries that are not valid UTF-8. Their XML is scanned with plain
 * substring searches rather than a parser: segments cuts spans from an open tag to its close tag,
 * and extract_tag_texts pulls an element's text with inner tags stripped and five entities
 * unescaped. Tables become pipe rows with literal pipes escaped in the cells. RTF and CSV are
 * decoded leniently from UTF-8 and read by hand-written scanners.
 */
#include "convert/office.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/text.h"
#include "convert/zip_archive.h"

namespace halvex::office {
namespace {

constexpr size_t npos = std::string_view::npos;

using base::append_utf8;
using base::trim;
using base::trim_end;

bool blank(std::string_view s) { return trim(s).empty(); }

// ---- small text tools --------------------------------------------------------

std::string fill(std::string_view templ, std::initializer_list<std::string_view> args) {
  // Puts each argument in place of the next "{}", left to right: fill("a {} b {}", {"x", "y"})
  // gives "a x b y".
  std::string out;
  size_t from = 0;
  for (std::string_view a : args) {
    size_t at = templ.find("{}", from);
    out.append(templ.substr(from, at - from));
    out.append(a);
    from = at + 2;
  }
  out.append(templ.substr(from));
  return out;
}

// The search resumes after each replacement, so inserted text is never rescanned and matches do
// not overlap.
std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t at = s.find(from, pos);
    if (at == npos) break;
    out.append(s.substr(pos, at - pos));
    out.append(to);
    pos = at + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

// Keeps a literal pipe from splitting a Markdown table cell.
std::string escape_pipes(std::string_view s) { return replace_all(s, "|", "\\|"); }

std::string concat(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += p;
  return out;
}

// Cells are joined as "| a | b |" plus a line feed; an empty vector gives "|  |".
void write_row(std::string& out, const std::vector<std::string>& cells) {
  out += "| ";
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out += " | ";
    out += cells[i];
  }
  out += " |\n";
}

// Three dashes per column: two cells give "|---|---|".
void write_separator(std::string& out, size_t cells) {
  out += "|";
  for (size_t i = 0; i < cells; ++i) {
    if (i) out += "|";
    out += "---";
  }
  out += "|\n";
}

// Trailing white space removed and one line feed added.
std::string finish(std::string_view out) {
  std::string s(trim_end(out));
  s += "\n";
  return s;
}

// Drops every tag and every "<" and ">" character, keeping the text between.
std::string strip_tags(std::string_view inner) {
  std::string out;
  bool in_tag = false;
  for (char c : inner) {
    if (c == '<') {
      in_tag = true;
    } else if (c == '>') {
      in_tag = false;
    } else if (!in_tag) {
      out.push_back(c);
    }
  }
  return out;
}

std::string_view extension(std::string_view name) {
  // Takes everything after the last dot, or the whole name when there is none: "a.tar.gz" gives
  // "gz" and "README" gives "README". Callers compare the result case-sensitively.
  size_t dot = name.rfind('.');
  return dot == npos ? name : name.substr(dot + 1);
}

// Strips the prefix and any ".xml" endings, then parses the rest: "xl/worksheets/sheet12.xml"
// gives 12. A rest that does not parse gives 0, which sorts ahead of every numbered entry.
uint32_t entry_no(std::string_view entry, std::string_view prefix) {
  while (!prefix.empty() && entry.starts_with(prefix)) entry.remove_prefix(prefix.size());
  while (entry.ends_with(".xml")) entry.remove_suffix(4);
  return static_cast<uint32_t>(base::parse_unsigned(entry, UINT32_MAX).value_or(0));
}

// The first occurrence of a needle at or after a position. Callers scan
// forward, so a remembered answer stays valid until the position passes it;
// this keeps a document of many small elements linear instead of rescanning
// the rest of the text for a needle that is far away or absent.
class Finder {
 public:
  Finder(std::string_view hay, std::string_view needle) : hay_(hay), needle_(needle) {}
  size_t find(size_t pos) {
    // A cached answer still holds when the new position is not earlier than the one it was found
    // from and not past the match. A cached npos stays valid for any later position.
    if (known_ && pos >= from_ && (at_ == npos || at_ >= pos)) return at_;
    at_ = hay_.find(needle_, pos);
    from_ = pos;
    known_ = true;
    return at_;
  }

 private:
  std::string_view hay_, needle_;
  size_t from_ = 0, at_ = npos;
  bool known_ = false;
};

// ---- archives ----------------------------------------------------------------

// One archive opened per conversion: entry reads share its directory and its
// budget of inflated bytes.
Result<zip::Archive> open_archive(std::string_view bytes) {
  auto a = zip::Archive::open(bytes);
  if (!a) return err(fill(kZipError, {a.error()}));
  return std::move(a).value();
}

// `cap_hit` tells a refused entry (over a size limit) from other failures.
Result<std::string> read_entry(zip::Archive& archive, std::string_view entry, bool* cap_hit = nullptr) {
  // Lookup failures name the entry; limit failures and other failures pass the archive's text
  // through unchanged.
  auto r = archive.read(entry);
  if (!r) {
    const zip::EntryError& e = r.error();
    if (cap_hit) *cap_hit = e.kind == zip::EntryError::kLimit;
    if (e.kind == zip::EntryError::kLookup) return err(fill(kZipEntryError, {entry, e.text}));
    return err(e.text);
  }
  // An entry that is not valid UTF-8 fails the whole conversion that reads it.
  if (!base::is_valid_utf8(*r)) return err(std::string(kInvalidUtf8));
  return std::move(r).value();
}

// Opens a fresh archive just for a single entry.
Result<std::string> read_only_entry(std::string_view bytes, std::string_view entry) {
  HALVEX_TRY(auto archive, open_archive(bytes));
  return read_entry(archive, entry);
}

// ---- OpenDocument tables -------------------------------------------------------

// Rows of an OpenDocument table; `cell_value` gives one cell's value before
// the pipes are escaped.
template <class CellValue>
void odf_table_rows(std::string& out, std::string_view table, CellValue cell_value) {
  // Rows whose cells are all blank are dropped. The separator follows row 0 only, so a table whose
  // first row is blank gets no separator at all.
  auto rows = segments(table, "<table:table-row", "</table:table-row>");
  for (size_t i = 0; i < rows.size(); ++i) {
    auto cells = segments(rows[i], "<table:table-cell", "</table:table-cell>");
    std::vector<std::string> values;
    values.reserve(cells.size());
    bool any = false;
    for (auto cell : cells) {
      values.push_back(escape_pipes(cell_value(cell)));
      if (!blank(values.back())) any = true;
    }
    if (!any) continue;
    write_row(out, values);
    if (i == 0) write_separator(out, values.size());
  }
}

}  // namespace

// ---- dispatch ------------------------------------------------------------------

Result<std::string> to_markdown(std::string_view name, std::string_view bytes) {
  // Extensions are matched exactly, so "DOCX" and the legacy formats fall through to the error.
  std::string_view ext = extension(name);
  if (ext == "docx") return docx_to_md(bytes);
  if (ext == "xlsx") return xlsx_to_md(bytes);
  if (ext == "pptx") return pptx_to_md(bytes);
  if (ext == "odt") return odf_text_to_md(bytes, false);
  if (ext == "odp") return odf_text_to_md(bytes, true);
  if (ext == "ods") return ods_to_md(bytes);
  if (ext == "epub") return epub_to_md(bytes);
  if (ext == "rtf") return rtf_to_md(bytes);
  if (ext == "csv") return csv_to_md(bytes);
  return err(fill(kNotOfficeExtension, {ext}));
}

bool is_office(std::string_view name) {
  std::string_view ext = extension(name);
  // These are the nine extensions to_markdown dispatches, so any name that passes here reaches a
  // converter.
  for (std::string_view e : {"docx", "pptx", "xlsx", "epub", "odt", "odp", "ods", "rtf", "csv"}) {
    if (ext == e) return true;
  }
  return false;
}

bool is_legacy(std::string_view name) {
  std::string_view ext = extension(name);
  // These four are handled by binary_office::to_markdown and never by this file's dispatch.
  for (std::string_view e : {"doc", "ppt", "xls", "xlsb"}) {
    if (ext == e) return true;
  }
  return false;
}

// ---- archive access ------------------------------------------------------------

Result<std::vector<std::string>> zip_names(std::string_view bytes) {
  HALVEX_TRY(auto archive, open_archive(bytes));
  return archive.names();
}

Result<std::string> read_zip_entry(std::string_view bytes, std::string_view entry) {
  return read_only_entry(bytes, entry);
}

// ---- scanning ------------------------------------------------------------------

std::string xml_unescape(std::string_view text) {
  // &amp; is replaced after &lt; and &gt;, so "&amp;lt;" becomes "&lt;" rather than "<".
  std::string s = replace_all(text, "&lt;", "<");
  s = replace_all(s, "&gt;", ">");
  s = replace_all(s, "&amp;", "&");
  s = replace_all(s, "&quot;", "\"");
  return replace_all(s, "&apos;", "'");
}

std::vector<std::string> extract_tag_texts(std::string_view xml, std::string_view tag) {
  // The open tag is searched as "<tag" without ">", so elements carrying attributes match too.
  std::string open(1, '<');
  open.append(tag);
  std::string close("</");
  close.append(tag).push_back('>');
  std::vector<std::string> out;
  size_t pos = 0;
  for (;;) {
    size_t start = xml.find(open, pos);
    if (start == npos) break;
    // The first ">" after the open ends the start tag, and the first matching close after it ends
    // the element; nesting is not counted.
    size_t gt = xml.find('>', start);
    if (gt == npos) break;
    // An element without its close tag ends the scan, and later elements are not returned.
    size_t end = xml.find(close, gt + 1);
    if (end == npos) break;
    out.push_back(xml_unescape(strip_tags(xml.substr(gt + 1, end - gt - 1))));
    pos = end + close.size();
  }
  return out;
}

std::vector<std::string_view> segments(std::string_view xml, std::string_view open,
                                       std::string_view close) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    // Each segment runs from an open match to the first close after it, both included. Scanning
    // resumes after the close, so segments never overlap.
    size_t start = xml.find(open, pos);
    if (start == npos) break;
    size_t end = xml.find(close, start);
    if (end == npos) break;
    end += close.size();
    out.push_back(xml.substr(start, end - start));
    pos = end;
  }
  return out;
}

uint32_t sheet_no(std::string_view entry) { return entry_no(entry, "xl/worksheets/sheet"); }
uint32_t slide_no(std::string_view entry) { return entry_no(entry, "ppt/slides/slide"); }

// ---- word-processing documents ---------------------------------------------------

Result<std::string> docx_to_md(std::string_view bytes) {
  HALVEX_TRY(std::string xml, read_only_entry(bytes, "word/document.xml"));
  std::string_view doc = xml;
  // Each needle has its own Finder, and each is asked with non-decreasing positions, which keeps
  // the whole scan linear.
  Finder p_plain(doc, "<w:p>"), p_attr(doc, "<w:p "), tbl(doc, "<w:tbl>"), tbl_end(doc, "</w:tbl>"),
      p_end(doc, "</w:p>"), self_end(doc, "/>");
  constexpr std::string_view kHeading = "w:pStyle w:val=\"Heading";
  std::string out;
  size_t pos = 0;
  for (;;) {
    // Both "<w:p>" and "<w:p " are searched so that "<w:pPr>" and other w:p-prefixed tags do not
    // count as paragraphs; the earlier match wins.
    size_t p = std::min(p_plain.find(pos), p_attr.find(pos));
    size_t t = tbl.find(pos);
    if (p == npos && t == npos) break;
    // A table that starts before the next paragraph is consumed whole, so the paragraphs in its
    // cells are not also written as body text.
    if (t != npos && (p == npos || t < p)) {
      size_t close = tbl_end.find(t);
      // An unclosed table fails the whole document.
      if (close == npos) return err(std::string(kTableUnclosed));
      size_t end = close + std::string_view("</w:tbl>").size();
      out += table_to_md(doc.substr(t, end - t));
      pos = end;
      continue;
    }
    // A paragraph ends at the first "</w:p>" after it, or else at the first "/>" after it.
    size_t end = p_end.find(p);
    if (end != npos) {
      end += std::string_view("</w:p>").size();
    } else {
      end = self_end.find(p);
      if (end == npos) return err(std::string(kParagraphUnclosed));
      end += 2;
    }
    std::string_view para = doc.substr(p, end - p);
    pos = end;
    std::string joined = concat(extract_tag_texts(para, "w:t"));
    if (blank(joined)) continue;
    // A style value "Heading" followed by a digit from 1 to 6 gives that many "#". "Heading7", or
    // no digit, gives a plain paragraph. Headings end with one line feed and paragraphs with two.
    size_t style = para.find(kHeading);
    size_t digit = style == npos ? npos : style + kHeading.size();
    if (digit < para.size() && para[digit] >= '1' && para[digit] <= '6') {
      out.append(static_cast<size_t>(para[digit] - '0'), '#');
      out += " ";
      out += joined;
      out += "\n";
    } else {
      out += joined;
      out += "\n\n";
    }
  }
  return finish(out);
}

// Rows without cells are skipped, but the separator is tied to index 0, so a first row without
// cells leaves the table without a separator.
std::string table_to_md(std::string_view table) {
  std::string out;
  auto rows = segments(table, "<w:tr", "</w:tr>");
  for (size_t i = 0; i < rows.size(); ++i) {
    auto cells = segments(rows[i], "<w:tc", "</w:tc>");
    if (cells.empty()) continue;
    std::vector<std::string> texts;
    texts.reserve(cells.size());
    for (auto cell : cells) texts.push_back(escape_pipes(concat(extract_tag_texts(cell, "w:t"))));
    write_row(out, texts);
    if (i == 0) write_separator(out, texts.size());
  }
  return out;
}

// ---- spreadsheets ----------------------------------------------------------------

Result<std::string> xlsx_to_md(std::string_view bytes) {
  // A failed open is not reported until the shared-string step is done; the check below returns
  // its error.
  auto opened = zip::Archive::open(bytes);
  std::vector<std::string> shared;
  if (opened) {
    bool cap_hit = false;
    auto text = read_entry(*opened, "xl/sharedStrings.xml", &cap_hit);
    if (text) {
      // Shared strings are numbered by their position among the "<si" elements. A cell marked
      // t="s" holds that number in its v element.
      shared = extract_tag_texts(*text, "si");
    } else if (cap_hit) {
      // A missing or unreadable table of shared strings is no error, but one
      // refused for its size is: going on would hide the refusal.
      return err(std::move(text).error());
    }
  }
  if (!opened) return err(fill(kZipError, {opened.error()}));
  zip::Archive& archive = *opened;
  std::vector<std::string> sheets;
  for (const auto& n : archive.names()) {
    if (n.starts_with("xl/worksheets/sheet") && n.ends_with(".xml")) sheets.push_back(n);
  }
  // Sheets are ordered by number, not by name, so sheet10 comes after sheet2. stable_sort keeps
  // entries with equal numbers in directory order.
  std::stable_sort(sheets.begin(), sheets.end(),
                   [](const std::string& a, const std::string& b) { return sheet_no(a) < sheet_no(b); });
  constexpr std::string_view kSharedType = "t=\"s\"";
  std::string out;
  for (const auto& name : sheets) {
    HALVEX_TRY(std::string xml, read_entry(archive, name));
    out += "# Sheet " + std::to_string(sheet_no(name)) + "\n\n";
    for (auto row : segments(xml, "<row ", "</row>")) {
      std::vector<std::string> values;
      bool any = false;
      for (auto cell : segments(row, "<c ", "</c>")) {
        auto vs = extract_tag_texts(cell, "v");
        // Only the first v of a cell is used; a cell without one gives an empty value.
        std::string v = vs.empty() ? std::string() : std::move(vs.front());
        if (cell.find(kSharedType) != npos) {
          auto idx = base::parse_unsigned(v);
          // An index that does not parse, or that is past the table, gives an empty cell rather
          // than an error.
          v = idx && *idx < shared.size() ? shared[*idx] : std::string();
        }
        values.push_back(escape_pipes(v));
        if (!blank(values.back())) any = true;
      }
      // Blank rows are dropped, and spreadsheets get no separator row.
      if (any) write_row(out, values);
    }
    out += "\n";
  }
  return out;
}

// ---- presentations -----------------------------------------------------------------

Result<std::string> pptx_to_md(std::string_view bytes) {
  HALVEX_TRY(auto archive, open_archive(bytes));
  std::vector<std::string> slides;
  for (const auto& n : archive.names()) {
    if (n.starts_with("ppt/slides/slide") && n.ends_with(".xml")) slides.push_back(n);
  }
  std::stable_sort(slides.begin(), slides.end(),
                   [](const std::string& a, const std::string& b) { return slide_no(a) < slide_no(b); });
  std::string out;
  for (const auto& name : slides) {
    HALVEX_TRY(std::string xml, read_entry(archive, name));
    auto texts = extract_tag_texts(xml, "a:t");
    if (texts.empty()) continue;
    // The first a:t run becomes the slide heading, even when blank. Later blank runs are skipped,
    // and the rest become bullets.
    out += "# Slide " + std::to_string(slide_no(name)) + ": " + texts.front() + "\n\n";
    for (size_t i = 1; i < texts.size(); ++i) {
      if (blank(texts[i])) continue;
      out += "- " + texts[i] + "\n";
    }
    out += "\n";
  }
  return out;
}

// ---- OpenDocument ----------------------------------------------------------------

Result<std::string> odf_text_to_md(std::string_view bytes, bool presentation) {
  HALVEX_TRY(std::string content_text, read_only_entry(bytes, "content.xml"));
  std::string_view content = content_text;
  std::string out;
  if (presentation) {
    // Slides are numbered by page position, and pages without text still count, so the printed
    // numbers can skip.
    auto pages = segments(content, "<draw:page", "</draw:page>");
    for (size_t n = 0; n < pages.size(); ++n) {
      std::vector<std::string> texts;
      for (auto& t : extract_tag_texts(pages[n], "text:p")) {
        if (!blank(t)) texts.push_back(std::move(t));
      }
      if (texts.empty()) continue;
      out += "# Slide " + std::to_string(n + 1) + "\n\n# " + texts.front() + "\n\n";
      for (size_t i = 1; i < texts.size(); ++i) out += "- " + texts[i] + "\n";
      out += "\n";
    }
    return finish(out);
  }

  constexpr std::string_view kHeadOpen = "<text:h", kHeadClose = "</text:h>";
  constexpr std::string_view kParaOpen = "<text:p", kParaClose = "</text:p>";
  constexpr std::string_view kLevel = "text:outline-level=\"";
  Finder h_open(content, kHeadOpen), h_close(content, kHeadClose), p_open(content, kParaOpen),
      p_close(content, kParaClose);
  size_t pos = 0;
  for (;;) {
    // A heading or a paragraph counts only when both its open and its close are found; the one
    // whose open comes first is taken.
    size_t hs = h_open.find(pos), he = hs == npos ? npos : h_close.find(hs);
    size_t ps = p_open.find(pos), pe = ps == npos ? npos : p_close.find(ps);
    bool heading_found = hs != npos && he != npos;
    bool para_found = ps != npos && pe != npos;
    if (!heading_found && !para_found) break;
    bool heading = heading_found && (!para_found || hs < ps);
    size_t start = heading ? hs : ps;
    size_t end = heading ? he + kHeadClose.size() : pe + kParaClose.size();
    std::string_view element = content.substr(start, end - start);
    pos = end;
    std::string joined = concat(extract_tag_texts(element, heading ? "text:h" : "text:p"));
    if (blank(joined)) continue;
    if (heading) {
      int level = 2;
      size_t at = element.find(kLevel);
      if (at != npos && at + kLevel.size() < element.size()) {
        char d = element[at + kLevel.size()];
        // Only the first digit is read. 0 maps to 1, 1 to 6 are kept and 7 to 9 are capped at 6,
        // so "12" gives 1. Without the attribute the level is 2.
        if (d >= '0' && d <= '9') level = d == '0' ? 1 : std::min(d - '0', 6);
      }
      out.append(static_cast<size_t>(level), '#');
      out += " " + joined + "\n";
    } else {
      out += joined + "\n\n";
    }
  }
  // Tables come from a separate scan over the whole content, appended after all the text.
  for (auto table : segments(content, "<table:table", "</table:table>")) {
    out += "\n";
    odf_table_rows(out, table, [](std::string_view cell) { return concat(extract_tag_texts(cell, "text:p")); });
  }
  return finish(out);
}

Result<std::string> ods_to_md(std::string_view bytes) {
  HALVEX_TRY(std::string content, read_only_entry(bytes, "content.xml"));
  constexpr std::string_view kValue = "office:value=\"";
  std::string out;
  // The trailing space keeps "<table:table-row" and other longer names from matching as tables.
  auto tables = segments(content, "<table:table ", "</table:table>");
  for (size_t n = 0; n < tables.size(); ++n) {
    out += "# Sheet " + std::to_string(n + 1) + "\n\n";
    odf_table_rows(out, tables[n], [&](std::string_view cell) {
      std::string joined = concat(extract_tag_texts(cell, "text:p"));
      // Displayed text wins. A cell without any falls back to its office:value attribute, such as
      // a number with no paragraph.
      if (!blank(joined)) return joined;
      size_t at = cell.find(kValue);
      if (at == npos) return std::string();
      size_t from = at + kValue.size();
      size_t quote = cell.find('"', from);
      return quote == npos ? std::string() : std::string(cell.substr(from, quote - from));
    });
    out += "\n";
  }
  return out;
}

// ---- EPUB ----------------------------------------------------------------------

Result<std::string> epub_to_md(std::string_view bytes) {
  HALVEX_TRY(auto archive, open_archive(bytes));
  std::vector<std::string> members;
  for (const auto& n : archive.names()) {
    // Any name containing "nav" anywhere, including its directory, is left out. The rest are read
    // in byte-wise name order.
    if ((n.ends_with(".xhtml") || n.ends_with(".html")) && n.find("nav") == npos) members.push_back(n);
  }
  std::sort(members.begin(), members.end());
  std::string out;
  for (const auto& name : members) {
    HALVEX_TRY(std::string xml, read_entry(archive, name));
    std::string title = concat(extract_tag_texts(xml, "title"));
    if (!blank(title)) out += "# " + title + "\n\n";
    for (auto seg : segments(xml, "<p", "</p>")) {
      // Each paragraph is stripped of its tags, unescaped and trimmed; empty ones are dropped.
      std::string text = xml_unescape(strip_tags(seg));
      std::string_view t = trim(text);
      if (!t.empty()) {
        out.append(t);
        out += "\n\n";
      }
    }
  }
  return finish(out);
}

// ---- RTF -----------------------------------------------------------------------

namespace {

bool ascii_letter(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Characters of the decoded text with one character of look-ahead.
class RtfReader {
 public:
  explicit RtfReader(std::string_view text) : text_(text) {}
  // A put-back character is returned before reading on; otherwise one UTF-8 character is decoded
  // at pos_.
  std::optional<char32_t> next() {
    if (ahead_) return std::exchange(ahead_, std::nullopt);
    if (pos_ >= text_.size()) return std::nullopt;
    return base::next_char(text_, pos_);
  }
  void put_back(char32_t c) { ahead_ = c; }
  // Returns the character `skip` places past the read position without consuming anything, and
  // without counting a put-back character.
  std::optional<char32_t> peek_text(size_t skip) const {
    size_t p = pos_;
    for (size_t i = 0; i <= skip; ++i) {
      if (p >= text_.size()) return std::nullopt;
      char32_t c = base::next_char(text_, p);
      if (i == skip) return c;
    }
    return std::nullopt;
  }
  std::optional<char32_t>& ahead() { return ahead_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
  std::optional<char32_t> ahead_;
};

// Accepts one sign and decimal digits only. The running value is stopped just past 2^31 so it
// cannot overflow, then range-checked: "-2147483648" passes and "2147483648" fails.
std::optional<int32_t> parse_i32(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
    if (v > int64_t{1} << 31) return std::nullopt;
  }
  if (neg) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(v);
}

void end_paragraph(std::string& out, std::string& cur) {
  std::string_view t = trim(cur);
  if (!t.empty()) {
    out.append(t);
    out += "\n\n";
  }
  cur.clear();
}

}  // namespace

std::string rtf_to_md(std::string_view bytes) {
  std::string text = base::from_utf8_lossy(bytes);
  RtfReader in(text);
  std::string out, cur;
  // skip counts brace depth inside an ignored group; 0 means text is kept.
  uint64_t skip = 0;
  while (auto got = in.next()) {
    char32_t c = *got;
    if (skip > 0) {
      if (c == '{') ++skip;
      if (c == '}') --skip;
      continue;
    }
    if (c == '\\') {
      auto d = in.next();
      if (!d) break;
      // Control symbols: escaped braces and backslashes are kept as text, \~ becomes a space and
      // any other symbol is dropped.
      if (!ascii_letter(*d)) {
        if (*d == '\\' || *d == '{' || *d == '}') append_utf8(cur, *d);
        if (*d == '~') cur += ' ';
        continue;
      }
      std::string name(1, static_cast<char>(*d)), param;
      auto e = in.next();
      while (e && ascii_letter(*e)) {
        name += static_cast<char>(*e);
        e = in.next();
      }
      // The parameter is read as a run of digits and minus signs; parse_i32 later rejects
      // malformed runs.
      while (e && ((*e >= '0' && *e <= '9') || *e == '-')) {
        param += static_cast<char>(*e);
        e = in.next();
      }
      // One space after a control word is its delimiter and is consumed. Any other character is
      // put back to be read as text.
      bool ended_by_space = e && *e == ' ';
      if (e && !ended_by_space) in.put_back(*e);
      if (name == "par") {
        end_paragraph(out, cur);
      } else if (name == "u") {
        auto n = parse_i32(param);
        if (!n) continue;
        int64_t code = *n >= 0 ? *n : int64_t{*n} + 65536;
        // Surrogate units and values past U+10FFFF become "?" so that invalid UTF-8 is never
        // written.
        bool scalar = code >= 0 && code <= 0x10FFFF && !(code >= 0xD800 && code <= 0xDFFF);
        if (scalar) {
          append_utf8(cur, static_cast<char32_t>(code));
        } else {
          cur += '?';
        }
        if (ended_by_space) {
          auto q = in.next();
          if (q && *q != '?') in.put_back(*q);
        } else if (in.ahead() == U'?') {
          in.ahead().reset();
        }
      }
      continue;
    }
    // A group opening "{\*" is skipped whole: the control word is consumed and skip counts braces
    // until the matching "}". Other braces are dropped.
    if (c == '{') {
      if (in.peek_text(0) == U'\\' && in.peek_text(1) == U'*') {
        in.next();
        in.next();
        while (true) {
          auto l = in.peek_text(0);
          if (!l || !ascii_letter(*l)) break;
          in.next();
        }
        skip = 1;
      }
      continue;
    }
    if (c == '}') continue;
    append_utf8(cur, c);
  }
  // Text after the last \par is flushed as a final paragraph.
  end_paragraph(out, cur);
  return finish(out);
}

// ---- CSV -----------------------------------------------------------------------

std::string csv_to_md(std::string_view bytes) {
  std::string text = base::from_utf8_lossy(bytes);
  std::string_view all = text;
  std::string out;
  size_t line_no = 0;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    std::string_view line;
    if (nl == npos) {
      line = all.substr(pos);
      pos = all.size();
    } else {
      line = all.substr(pos, nl - pos);
      // CRLF line endings lose their CR.
      if (line.ends_with('\r')) line.remove_suffix(1);
      pos = nl + 1;
    }
    // The count includes blank lines, so the separator is written only when the very first line is
    // not blank.
    size_t index = line_no++;
    if (blank(line)) continue;
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    // A quote toggles quoting and is not kept, and a comma inside quotes stays in the field.
    // Records are split at line feeds first, so a field cannot span lines.
    for (char c : line) {
      if (c == '"') {
        quoted = !quoted;
      } else if (c == ',' && !quoted) {
        fields.push_back(std::move(field));
        field.clear();
      } else {
        field.push_back(c);
      }
    }
    fields.push_back(std::move(field));
    for (auto& f : fields) f = escape_pipes(trim(f));
    write_row(out, fields);
    if (index == 0) write_separator(out, fields.size());
  }
  return out;
}

}  // namespace halvex::office
