/*
 * Forwards each engine call to the index manager that the constructor builds from the
 * configuration text. The queries (search, count, dimension, sparse_enabled) and the memory hints
 * (prefault, reserve) check for a missing manager first and then answer zero, false, an empty
 * result or nothing. search lets the manager fill the result and then sets the count from the
 * labels it holds.
 */
#include "index/index_engine.h"

#include "index/detail/index_manager_impl.h"

namespace vectordb {

IndexEngine::IndexEngine(const std::string& config) : manager_(IndexManagerImpl::create(config)) {}

SearchResult IndexEngine::search(const SearchRequest& request) {
  SearchResult result;
  if (manager_) manager_->search(request, result);
  // result_num is taken from the labels rather than from the manager, so it also comes to 0 when
  // there is no manager or nothing matched.
  result.result_num = static_cast<uint32_t>(result.labels.size());
  return result;
}

uint64_t IndexEngine::count() const { return manager_ ? manager_->vector_index()->get_data_num() : 0; }

uint64_t IndexEngine::dimension() const {
  // The dimension and the sparse flag come from the manager's saved meta, not from the records
  // held.
  return manager_ ? manager_->meta()->vector_index_meta->dimension : 0;
}

bool IndexEngine::sparse_enabled() const {
  return manager_ && manager_->meta()->vector_index_meta->enable_sparse;
}

int IndexEngine::add_data(const std::vector<AddDataRequest>& requests) { return manager_->add_data(requests); }

int IndexEngine::add_data(const std::vector<AddDataRequest>& requests, const std::vector<FieldsDict>& fields) {
  return manager_->add_data(requests, &fields);
}

void IndexEngine::prefault(uint64_t rows) {
  if (manager_) manager_->prefault(rows);
}

void IndexEngine::reserve(uint64_t rows) {
  if (manager_) manager_->reserve(rows);
}

int IndexEngine::delete_data(const std::vector<DeleteDataRequest>& requests) {
  return manager_->delete_data(requests);
}

}  // namespace vectordb
