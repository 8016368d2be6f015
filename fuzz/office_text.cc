// RTF and CSV files, and the tag-scanning helpers on arbitrary text.
#include <cstdint>
#include <string_view>

#include "convert/office.h"
#include "office_fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace office = halvex::office;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  office_fuzz::check(office::to_markdown("a.rtf", bytes));
  office_fuzz::check(office::to_markdown("a.csv", bytes));
  // The first piece is a tag, the rest the text it is searched in.
  size_t cut = bytes.find('\x01');
  if (cut != std::string_view::npos) {
    std::string_view tag = bytes.substr(0, cut), xml = bytes.substr(cut + 1);
    for (const auto& t : office::extract_tag_texts(xml, tag)) {
      if (t.size() > xml.size()) std::abort();
    }
    for (auto s : office::segments(xml, "<" + std::string(tag), "</" + std::string(tag) + ">")) {
      if (s.data() < xml.data() || s.data() + s.size() > xml.data() + xml.size()) std::abort();
    }
    if (office::xml_unescape(xml).size() > xml.size()) std::abort();
    (void)office::sheet_no(xml);
    (void)office::slide_no(xml);
  }
  return 0;
}
