// The spreadsheet side of the legacy converter: what a workbook reader hands
// over (sheet names, then each sheet's non-empty cells) and how a workbook is
// rendered as Markdown tables. The BIFF (xls) and BIFF12 (xlsb) readers live
// in xls_reader.cc and xlsb_reader.cc.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace halvex::binary_office {

inline constexpr std::string_view kXlsNoDataMessage = "xls 无数据";
// A sheet's used range (the bounding box of its non-empty cells) may hold at
// most this many cells, and a reader keeps at most this many cells per sheet:
// one cell at A1 and one at XFD1048576 must not become 1.7e10 table cells.
inline constexpr uint64_t kMaxSheetCells = uint64_t{1} << 24;
// The rendered text of a whole workbook is capped as well, since one long
// shared string can fill a great many cells.
inline constexpr size_t kMaxRenderedBytes = size_t{64} << 20;

enum class CellKind : uint8_t { kText, kNumber, kBool, kError };

// One non-empty cell, 0-based coordinates. Texts are held once by the reader
// and referred to by index, so a shared string used by many cells is not
// copied for each of them.
struct Cell {
  uint32_t row = 0;
  uint32_t col = 0;
  CellKind kind = CellKind::kText;
  uint8_t code = 0;     // kBool: 0 or 1; kError: the error code
  uint32_t text = 0;    // kText: index into the reader's texts
  double number = 0.0;  // kNumber
};

class WorkbookReader {
 public:
  virtual ~WorkbookReader() = default;
  // Sheet names in workbook order.
  const std::vector<std::string>& sheet_names() const { return names_; }
  // The non-empty cells of the first sheet of that name, in any order; a
  // later cell at the same place replaces an earlier one.
  virtual Result<std::vector<Cell>> read_sheet(std::string_view name) = 0;
  // The text a kText cell refers to; empty for an index beyond the texts.
  std::string_view text(uint32_t index) const {
    return index < texts_.size() ? std::string_view(texts_[index]) : std::string_view();
  }

 protected:
  uint32_t add_text(std::string t) {
    texts_.push_back(std::move(t));
    return static_cast<uint32_t>(texts_.size() - 1);
  }

  std::vector<std::string> names_;
  std::vector<std::string> texts_;  // a reader's shared strings first, then inline texts
};

struct RenderLimits {
  uint64_t max_sheet_cells = kMaxSheetCells;
  size_t max_bytes = kMaxRenderedBytes;
};

// Reads every sheet, then renders them one after another: "# name", a blank
// line, the non-blank rows of the used range as "| a | b |" lines with a
// separator after the range's first row when it is written, and a blank line.
Result<std::string> render_workbook(WorkbookReader& reader, const RenderLimits& limits = {});

// The textual forms of cell values: numbers in their shortest round-trip
// form without exponent ("3", "2.5", "0.0000001"), booleans as TRUE/FALSE,
// errors as the spreadsheet shows them ("#DIV/0!").
std::string number_text(double v);
std::string error_text(uint8_t code);
std::string too_many_cells_message(std::string_view sheet, uint64_t limit);

// A BIFF5/BIFF8 workbook: the "Workbook" or "Book" stream of a compound file.
Result<std::unique_ptr<WorkbookReader>> open_biff_workbook(std::string_view bytes);
// A BIFF12 binary workbook (a zip archive of .bin parts).
Result<std::unique_ptr<WorkbookReader>> open_xlsb_workbook(std::string_view bytes);

}  // namespace halvex::binary_office
