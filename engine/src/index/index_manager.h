// The engine's whole in-memory index behind one interface, and the records
// exchanged with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vectordb {

// A saved index directory: the meta file and two subdirectories.
inline constexpr const char* kMetaFile = "manager_meta.json";
inline constexpr const char* kVectorIndexDir = "vector_index";
inline constexpr const char* kScalarIndexDir = "scalar_index";
// Filter-layout entry of a label the flat index does not hold.
inline constexpr uint32_t kMissingFilterLayoutOffset = 0xFFFFFFFF;

// One record to add or overwrite. `old_fields_str` names field values to take
// out of the scalar index first.
struct AddDataRequest {
  uint64_t label = 0;
  std::vector<float> vector;
  std::vector<std::string> sparse_raw_terms;
  std::vector<float> sparse_values;
  std::string fields_str;
  std::string old_fields_str;
};

struct DeleteDataRequest {
  uint64_t label = 0;
  std::string old_fields_str;
};

struct SearchRequest {
  std::vector<float> vector;
  std::vector<std::string> sparse_raw_terms;
  std::vector<float> sparse_values;
  uint32_t topk = 0;
  std::string dsl;
};

struct SearchResult {
  uint32_t result_num = 0;
  std::vector<uint64_t> labels;
  std::vector<float> scores;
  std::string extra_json;
};

// Bit i of match_bits (bit i % 32 of word i / 32) stands for layout position i.
struct FilterResult {
  uint64_t match_count = 0;
  std::vector<uint32_t> match_bits;
  uint64_t filter_token = 0;
};

struct StateResult {
  uint64_t update_timestamp = 0;
};

class IndexManager {
 public:
  virtual ~IndexManager() = default;
  virtual int search(const SearchRequest& request, SearchResult& result) = 0;
  virtual int search_with_filter_token(const SearchRequest& request, uint64_t filter_token, SearchResult& result,
                                       bool& hit) = 0;
  virtual int set_filter_layout(const std::vector<uint64_t>& labels) = 0;
  virtual int evaluate_filter(const std::string& dsl, uint64_t max_cacheable_count, FilterResult& result) = 0;
  virtual int evaluate_filter_for_routing(const std::string& dsl, uint64_t routing_limit, FilterResult& result) = 0;
  virtual int add_data(const std::vector<AddDataRequest>& requests) = 0;
  virtual int delete_data(const std::vector<DeleteDataRequest>& requests) = 0;
  virtual int rebuild_scalar_index(const std::string& scalar_meta_json, const std::vector<AddDataRequest>& requests) = 0;
  virtual int64_t dump(const std::string& directory) = 0;
  virtual int get_state(StateResult& result) = 0;
};

}  // namespace vectordb
