// Word-processing documents, spreadsheets and presentations, all read from
// one archive per input.
#include <cstdint>

#include "convert/office.h"
#include "office_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using halvex::office::to_markdown;
  // Piece i of the input becomes every name in row i, so one piece feeds the Word, spreadsheet and
  // slide parts at once; the rows also give numbered names (2 and 10), one with a sign and one
  // with no number.
  static const std::vector<std::vector<std::string>> names = {
      {"word/document.xml", "xl/sharedStrings.xml", "ppt/slides/slide1.xml"},
      {"xl/worksheets/sheet2.xml", "ppt/slides/slide10.xml"},
      {"xl/worksheets/sheet10.xml", "ppt/slides/slide+2.xml"},
      {"xl/worksheets/sheet.xml"},
  };
  // An empty input, or one with nothing to place, gives an empty archive, which every converter
  // still gets.
  std::string bytes = office_fuzz::archive(data, size, names);
  office_fuzz::check(to_markdown("a.docx", bytes));
  office_fuzz::check(to_markdown("a.xlsx", bytes));
  office_fuzz::check(to_markdown("a.pptx", bytes));
  return 0;
}
