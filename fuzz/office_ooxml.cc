// Word-processing documents, spreadsheets and presentations.
#include <cstdint>

#include "core/office.h"
#include "office_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using halvex::office::to_markdown;
  static const std::vector<std::string> docx = {"word/document.xml", "word/other.xml"};
  static const std::vector<std::string> xlsx = {"xl/sharedStrings.xml", "xl/worksheets/sheet2.xml",
                                                "xl/worksheets/sheet10.xml", "xl/worksheets/sheet.xml"};
  static const std::vector<std::string> pptx = {"ppt/slides/slide1.xml", "ppt/slides/slide10.xml",
                                                "ppt/slides/slide+2.xml"};
  office_fuzz::check(to_markdown("a.docx", office_fuzz::archive(data, size, docx)));
  office_fuzz::check(to_markdown("a.xlsx", office_fuzz::archive(data, size, xlsx)));
  office_fuzz::check(to_markdown("a.pptx", office_fuzz::archive(data, size, pptx)));
  return 0;
}
