// The object the C interface holds: builds the index manager from a
// configuration text (a saved index path or a configuration document) and
// forwards searches, additions and deletions to it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "index/index_manager.h"

namespace vectordb {
class IndexManagerImpl;
struct FieldsDict;
}

namespace vectordb {

class IndexEngine {
 public:
  // Construction errors propagate. A text that names nothing on disk and is
  // not JSON leaves the engine without a manager.
  explicit IndexEngine(const std::string& config);

  SearchResult search(const SearchRequest& request);
  int add_data(const std::vector<AddDataRequest>& requests);
  // `fields` holds each request's fields_str already parsed.
  int add_data(const std::vector<AddDataRequest>& requests, const std::vector<FieldsDict>& fields);
  // Room for about `rows` records, so that adding them moves nothing (a hint).
  void reserve(uint64_t rows);
  // Readies memory for the first `rows` records; may run on another thread
  // while records are added.
  void prefault(uint64_t rows);
  int delete_data(const std::vector<DeleteDataRequest>& requests);

  // Null when nothing was built.
  const std::shared_ptr<IndexManagerImpl>& manager() const { return manager_; }
  // Records in the vector index (0 without a manager).
  uint64_t count() const;
  // Floats per dense vector (0 without a manager).
  uint64_t dimension() const;
  // Whether sparse vectors are kept beside the dense ones.
  bool sparse_enabled() const;

 private:
  std::shared_ptr<IndexManagerImpl> manager_;
};

}  // namespace vectordb
