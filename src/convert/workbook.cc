/*
 * Renders a workbook reader's sheets as Markdown tables. render_workbook reads and normalizes
 * every sheet (sort, dedupe, used-range check) before rendering any of them, so a sheet that is
 * too large fails before any output is built. render_sheet then appends each sheet to one shared
 * string and checks the byte cap as that string grows. append_cell_text turns cells into text
 * through the reader's text table, number_text and error_text. xls_to_md chooses the BIFF12 or the
 * BIFF reader by the file name's ending.
 */
#include "convert/workbook.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/text.h"
#include "convert/binary_office.h"

namespace halvex::binary_office {
namespace {

struct Sheet {
  std::string_view name;
  std::vector<Cell> cells;  // sorted by (row, col), one per place
};

// A kText cell resolves through reader.text, which gives an empty view for an index past the
// texts, so a stray index renders as an empty cell.
void append_cell_text(std::string& out, const WorkbookReader& reader, const Cell& c) {
  switch (c.kind) {
    case CellKind::kText: out.append(reader.text(c.text)); break;
    case CellKind::kNumber: out.append(number_text(c.number)); break;
    case CellKind::kBool: out.append(c.code ? "TRUE" : "FALSE"); break;
    case CellKind::kError: out.append(error_text(c.code)); break;
  }
}

std::string rendered_too_large(size_t limit) {
  return "rendered workbook exceeds " + std::to_string(limit) + " bytes";
}

// Sorts and deduplicates the cells and checks the size of the used range.
Status normalize(Sheet& sheet, const RenderLimits& limits) {
  auto& cells = sheet.cells;
  // The raw count is checked before sorting, so the sort never runs on more cells than the limit.
  if (cells.size() > limits.max_sheet_cells) {
    return err(too_many_cells_message(sheet.name, limits.max_sheet_cells));
  }
  // The sort must be stable: cells at the same place keep the reader's order, which lets the
  // compaction below keep the last one read.
  std::stable_sort(cells.begin(), cells.end(), [](const Cell& a, const Cell& b) {
    return a.row != b.row ? a.row < b.row : a.col < b.col;
  });
  size_t w = 0;
  for (size_t r = 0; r < cells.size(); ++r) {
    if (w > 0 && cells[w - 1].row == cells[r].row && cells[w - 1].col == cells[r].col) {
      cells[w - 1] = cells[r];  // the later one wins
    } else {
      cells[w++] = cells[r];
    }
  }
  cells.resize(w);
  if (cells.empty()) return {};
  uint32_t min_col = cells.front().col, max_col = cells.front().col;
  for (const Cell& c : cells) {
    min_col = std::min(min_col, c.col);
    max_col = std::max(max_col, c.col);
  }
  // Because the cells are sorted by row first, the row span comes from the first and last cells,
  // while the column span needs the scan above. Example: cells at (0,0) and (4,2) give 5 rows by 3
  // columns, an area of 15. Both spans can reach 2^32, and their product can overflow 64 bits,
  // hence the checked multiply.
  uint64_t rows = uint64_t{cells.back().row} - cells.front().row + 1;
  uint64_t cols = uint64_t{max_col} - min_col + 1;
  uint64_t area;
  if (__builtin_mul_overflow(rows, cols, &area) || area > limits.max_sheet_cells) {
    return err("sheet " + std::string(sheet.name) + ": used range of " + std::to_string(rows) +
               " rows by " + std::to_string(cols) + " columns exceeds " +
               std::to_string(limits.max_sheet_cells) + " cells");
  }
  return {};
}

Status render_sheet(const Sheet& sheet, const WorkbookReader& reader, const RenderLimits& limits,
                    std::string& out) {
  out += "# ";
  out.append(sheet.name);
  out += "\n\n";
  const auto& cells = sheet.cells;
  if (!cells.empty()) {
    uint32_t min_col = cells.front().col, max_col = cells.front().col;
    for (const Cell& c : cells) {
      min_col = std::min(min_col, c.col);
      max_col = std::max(max_col, c.col);
    }
    const uint32_t first_row = cells.front().row;
    std::string text;
    for (size_t i = 0; i < cells.size();) {
      size_t end = i;
      while (end < cells.size() && cells[end].row == cells[i].row) ++end;
      // A row counts as blank only if every cell trims to empty. A blank row writes no line at
      // all, and neither does a row with no cells inside the range.
      bool blank = true;
      for (size_t k = i; k < end && blank; ++k) {
        text.clear();
        append_cell_text(text, reader, cells[k]);
        blank = base::trim(text).empty();
      }
      if (!blank) {
        out += "| ";
        size_t k = i;
        // The loop variable is 64-bit so the loop ends even when max_col is UINT32_MAX. A column
        // with no cell in this row gets an empty slot.
        for (uint64_t col = min_col; col <= max_col; ++col) {
          if (col > min_col) out += " | ";
          if (k < end && cells[k].col == col) {
            text.clear();
            append_cell_text(text, reader, cells[k++]);
            for (char ch : text) {
              // The backslash keeps a '|' in a value from splitting the column.
              if (ch == '|') out += '\\';
              out += ch;
            }
          }
          // The cap is checked after each cell, so the output can pass it by at most one cell's
          // text before rendering stops.
          if (out.size() > limits.max_bytes) return err(rendered_too_large(limits.max_bytes));
        }
        out += " |\n";
        // The separator follows only the range's first row. If that row is blank, the table has no
        // separator line.
        if (cells[i].row == first_row) {
          out += "|";
          for (uint64_t col = min_col; col <= max_col; ++col) {
            out += col > min_col ? "|---" : "---";
            if (out.size() > limits.max_bytes) return err(rendered_too_large(limits.max_bytes));
          }
          out += "|\n";
        }
      }
      i = end;
    }
  }
  out += "\n";
  if (out.size() > limits.max_bytes) return err(rendered_too_large(limits.max_bytes));
  return {};
}

}  // namespace

std::string number_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  // Fixed notation without precision is the shortest text that reads back
  // to the same value, with every digit written out.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Any code not listed here renders as "#ERR!".
std::string error_text(uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    case 0x2B: return "#GETTING_DATA";
    default: return "#ERR!";
  }
}

std::string too_many_cells_message(std::string_view sheet, uint64_t limit) {
  return "sheet " + std::string(sheet) + ": more than " + std::to_string(limit) + " cells";
}

Result<std::string> render_workbook(WorkbookReader& reader, const RenderLimits& limits) {
  const std::vector<std::string>& names = reader.sheet_names();
  std::vector<Sheet> sheets;
  sheets.reserve(names.size());
  for (const std::string& name : names) {
    HALVEX_TRY(std::vector<Cell> cells, reader.read_sheet(name));
    sheets.push_back(Sheet{name, std::move(cells)});
    HALVEX_TRY_VOID(normalize(sheets.back(), limits));
  }
  std::string out;
  for (const Sheet& s : sheets) HALVEX_TRY_VOID(render_sheet(s, reader, limits, out));
  // Every sheet writes a non-blank "# name" line, so this error comes only from a reader with no
  // sheets.
  if (base::trim(out).empty()) return err(std::string(kXlsNoDataMessage));
  return out;
}

Result<std::string> xls_to_md(std::string_view name, std::string_view bytes) {
  // The ".xlsb" suffix is compared exactly, case included. Any other name goes to the BIFF reader.
  const bool xlsb = name.ends_with(".xlsb");
  HALVEX_TRY(std::unique_ptr<WorkbookReader> reader,
             xlsb ? open_xlsb_workbook(bytes) : open_biff_workbook(bytes));
  return render_workbook(*reader);
}

}  // namespace halvex::binary_office
