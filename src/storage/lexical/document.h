// A document as the lexical index holds it and search sees it, and how the
// index reads a document's text from its file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "contract/search.h"

namespace halvex {

// One indexed document as search sees it.
struct IndexedDocument {
  int64_t row = 0;
  // Dense and stable while the document stays indexed: a search's tables
  // are indexed by it.
  uint32_t ordinal = 0;
  std::string uri;
  std::string lowered_uri;
  std::string id;      // "ctx-" + hex SHA-256 of URI, NUL, text
  std::string digest;  // hex SHA-256 of the text
  uint64_t bytes = 0;  // of the text
  uint32_t length = 0;  // tokens of the text
  contract::ContextDomain domain = contract::ContextDomain::Knowledge;  // from the URI
  // Whether the URI names a directory's generated overview or abstract.
  bool overview = false;
  bool abstract = false;
};

namespace lexical_store {

// The text of a document (read as lossy UTF-8), nullopt when it does not
// exist; any other failure is an error. Called from several threads at once.
using Reader = std::function<Result<std::optional<std::string>>(const std::string& uri)>;

}  // namespace lexical_store
}  // namespace halvex
