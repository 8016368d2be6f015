// Legacy office documents to Markdown: Word (doc) and PowerPoint (ppt) files
// in compound-file containers, and binary spreadsheets (xls, xlsb). Each
// converter is a pure function of the bytes; anything it cannot handle is an
// error text, which the ingest records as a parse failure.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace halvex::binary_office {

inline constexpr std::string_view kNotLegacyPrefix = "not a legacy extension: ";
inline constexpr std::string_view kDocTooShortMessage = "WordDocument 流过短";
inline constexpr std::string_view kDocComplexMessage = "复杂/快速保存文档暂不支持（P2b 深化项）——fail-soft";
inline constexpr std::string_view kDocEmptyMessage = "doc 窗口为空";
inline constexpr std::string_view kDocPieceTableMessage = "doc: damaged piece table";
inline constexpr std::string_view kPptNoTextMessage = "ppt 无可抽取文本（fail-soft 上报）";

// Chooses the converter by the exact extension of `name`: "doc", "ppt",
// "xls" or "xlsb".
Result<std::string> to_markdown(std::string_view name, std::string_view bytes);
// The text of a Word document, one paragraph per block. The text is read
// through the piece table, which says where each run of characters lies and
// whether it is 8-bit or UTF-16; files without a table stream or piece table
// fall back to the byte range the FIB names.
Result<std::string> doc_to_md(std::string_view bytes);
// The top-level text records of a presentation, one slide each.
Result<std::string> ppt_to_md(std::string_view bytes);
// Every sheet of a workbook as a Markdown table ("xlsb" by name, else BIFF).
Result<std::string> xls_to_md(std::string_view name, std::string_view bytes);

}  // namespace halvex::binary_office
