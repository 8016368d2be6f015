// OpenDocument text, presentations and spreadsheets, and EPUB books.
#include <cstdint>

#include "core/office.h"
#include "office_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using halvex::office::to_markdown;
  static const std::vector<std::string> odf = {"content.xml", "styles.xml"};
  static const std::vector<std::string> epub = {"OEBPS/ch2.xhtml", "OEBPS/ch10.html", "nav.xhtml", "OEBPS/ch1.xhtml"};
  std::string odf_bytes = office_fuzz::archive(data, size, odf);
  office_fuzz::check(to_markdown("a.odt", odf_bytes));
  office_fuzz::check(to_markdown("a.odp", odf_bytes));
  office_fuzz::check(to_markdown("a.ods", odf_bytes));
  office_fuzz::check(to_markdown("a.epub", office_fuzz::archive(data, size, epub)));
  return 0;
}
