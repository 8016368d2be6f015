/*
 * Gives each memory kind its display name and derives content-addressed memory ids from it: the
 * name, scope, subject and content are joined with NUL separators and hashed, so equal inputs
 * always give the same id.
 */
#include "contract/memory.h"

#include "base/hash.h"

namespace halvex::contract {

std::string_view display_name(MemoryKind kind) {
  switch (kind) {
    case MemoryKind::Preference: return "Preference";
    case MemoryKind::ProjectConvention: return "ProjectConvention";
    case MemoryKind::SemanticFact: return "SemanticFact";
    case MemoryKind::EpisodicLesson: return "EpisodicLesson";
    case MemoryKind::ProceduralHint: return "ProceduralHint";
  }
  return "";
}

std::string memory_id(MemoryKind kind, std::string_view scope, std::string_view subject,
                      std::string_view content) {
  std::string text(display_name(kind));
  text += '\0';
  text += scope;
  text += '\0';
  text += subject;
  text += '\0';
  text += content;
  return "mem-" + base::sha256_hex(text);
}

// Content needs no check: with NUL-free parts before it, the first three NULs fix every boundary.
bool memory_id_parts_have_nul(std::string_view scope, std::string_view subject) {
  return scope.find('\0') != std::string_view::npos || subject.find('\0') != std::string_view::npos;
}

}  // namespace halvex::contract
