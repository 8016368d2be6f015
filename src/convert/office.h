// Converters from office documents (Office Open XML, OpenDocument, EPUB, RTF,
// CSV) to plain Markdown. Pure functions of their arguments: bytes in,
// Markdown or a one-line error text out.
//
// None of them parses XML. Elements are found by literal searches for their
// opening and closing texts, so the texts searched for are part of the
// output: "<w:t" also finds "<w:tbl>", "<text:p" also finds
// "<text:page-number". Keep the scans literal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace halvex::office {

inline constexpr std::string_view kNotOfficeExtension = "not a Tier A office extension: {}";
inline constexpr std::string_view kZipError = "zip: {}";
inline constexpr std::string_view kZipEntryError = "zip entry {}: {}";
inline constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kTableUnclosed = "tbl 未闭合";
inline constexpr std::string_view kParagraphUnclosed = "p 未闭合";

// Converts `bytes` by the extension of `name` (the text after its last ".",
// compared exactly).
Result<std::string> to_markdown(std::string_view name, std::string_view bytes);
bool is_office(std::string_view name);
bool is_legacy(std::string_view name);

// Archive access. Every call opens the archive anew.
Result<std::vector<std::string>> zip_names(std::string_view bytes);
Result<std::string> read_zip_entry(std::string_view bytes, std::string_view entry);

// Scanning helpers shared by the converters.
std::string xml_unescape(std::string_view text);
std::vector<std::string> extract_tag_texts(std::string_view xml, std::string_view tag);
std::vector<std::string_view> segments(std::string_view xml, std::string_view open,
                                       std::string_view close);
uint32_t sheet_no(std::string_view entry);
uint32_t slide_no(std::string_view entry);

Result<std::string> docx_to_md(std::string_view bytes);
std::string table_to_md(std::string_view table);
Result<std::string> xlsx_to_md(std::string_view bytes);
Result<std::string> pptx_to_md(std::string_view bytes);
Result<std::string> odf_text_to_md(std::string_view bytes, bool presentation);
Result<std::string> ods_to_md(std::string_view bytes);
Result<std::string> epub_to_md(std::string_view bytes);
std::string rtf_to_md(std::string_view bytes);
std::string csv_to_md(std::string_view bytes);

}  // namespace halvex::office
