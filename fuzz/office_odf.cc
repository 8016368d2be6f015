// OpenDocument text, presentations and spreadsheets, and EPUB books, all
// read from one archive per input.
#include <cstdint>

#include "convert/office.h"
#include "office_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using halvex::office::to_markdown;
  static const std::vector<std::vector<std::string>> names = {
      {"content.xml", "OEBPS/ch2.xhtml"},
      {"OEBPS/ch10.html"},
      {"nav.xhtml", "OEBPS/ch1.xhtml"},
  };
  std::string bytes = office_fuzz::archive(data, size, names);
  office_fuzz::check(to_markdown("a.odt", bytes));
  office_fuzz::check(to_markdown("a.odp", bytes));
  office_fuzz::check(to_markdown("a.ods", bytes));
  office_fuzz::check(to_markdown("a.epub", bytes));
  return 0;
}
