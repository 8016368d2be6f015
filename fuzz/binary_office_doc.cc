// Untrusted bytes through the compound-file reader and the legacy doc
// conversion: any input must give a text or an error text, never a crash, an
// over-read or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "convert/binary_office.h"
#include "convert/compound_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)halvex::binary_office::to_markdown("input.doc", bytes);
  auto cfb = halvex::binary_office::Cfb::open_full(bytes);
  if (cfb.ok()) {
    for (const auto& e : cfb->entries()) (void)cfb->stream(e.name);
  }
  return 0;
}
