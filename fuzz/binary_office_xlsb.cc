// Untrusted bytes through the legacy xlsb conversion: any input must give a
// text or an error text, never a crash, an over-read or a hang.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "convert/binary_office.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)halvex::binary_office::to_markdown("input.xlsb", bytes);
  return 0;
}
