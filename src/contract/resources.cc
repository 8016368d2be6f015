#include "contract/resources.h"

namespace halvex::contract {

std::string_view display_text(ResourceSourceKind kind) {
  return kind == ResourceSourceKind::Directory ? "Directory" : "File";
}

}  // namespace halvex::contract
