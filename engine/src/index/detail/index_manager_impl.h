// The only IndexManager: one flat vector index, one scalar field index (when
// the configuration names scalar fields), the filter layout and a small cache
// of filter bitmaps, under one reader-writer lock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <rapidjson/document.h>

#include "index/detail/dsl_query.h"
#include "index/detail/fields_dict.h"
#include "index/detail/meta/manager_meta.h"
#include "index/detail/scalar/scalar_index.h"
#include "index/detail/vector/common/bruteforce.h"
#include "index/index_manager.h"

namespace vectordb {

class IndexManagerImpl : public IndexManager {
 public:
  // The filter-token cache keeps this many bitmaps.
  static constexpr size_t kFilterTokenCacheSize = 32;
  // Nanoseconds since the Unix epoch.
  using Clock = std::function<uint64_t()>;

  // Loads a saved index when `config` names something on disk; otherwise
  // builds empty indexes from the configuration document. Null when the text
  // is neither; construction errors are std::runtime_error.
  static std::shared_ptr<IndexManagerImpl> create(const std::string& config);

  // Builders behind create().
  explicit IndexManagerImpl(const rapidjson::Document& config);
  explicit IndexManagerImpl(const std::string& saved_directory);

  int search(const SearchRequest& request, SearchResult& result) override;
  int search_with_filter_token(const SearchRequest& request, uint64_t filter_token, SearchResult& result,
                               bool& hit) override;
  int set_filter_layout(const std::vector<uint64_t>& labels) override;
  int evaluate_filter(const std::string& dsl, uint64_t max_cacheable_count, FilterResult& result) override;
  int evaluate_filter_for_routing(const std::string& dsl, uint64_t routing_limit, FilterResult& result) override;
  int add_data(const std::vector<AddDataRequest>& requests) override { return add_data(requests, nullptr); }
  // `fields`, when given, holds each request's fields_str already parsed.
  int add_data(const std::vector<AddDataRequest>& requests, const std::vector<FieldsDict>* fields);
  // Room for `rows` records in the vector index (a hint; see BruteforceSearch).
  void reserve(uint64_t rows);
  // Readies the vector index's memory for `rows` records; may run on another
  // thread during add_data (see BruteforceSearch::prefault).
  void prefault(uint64_t rows) { vector_index_->prefault(rows); }
  int delete_data(const std::vector<DeleteDataRequest>& requests) override;
  int rebuild_scalar_index(const std::string& scalar_meta_json, const std::vector<AddDataRequest>& requests) override;
  int64_t dump(const std::string& directory) override;
  int get_state(StateResult& result) override;

  // Test seam: the clock behind the update timestamp (microseconds × 1000).
  void set_clock(Clock clock) { clock_ = std::move(clock); }

  const ManagerMetaPtr& meta() const { return manager_meta_; }
  const std::shared_ptr<BruteForceIndex>& vector_index() const { return vector_index_; }
  const ScalarIndexPtr& scalar_index() const { return scalar_index_; }
  const std::vector<uint32_t>& filter_layout_offsets() const { return filter_layout_offsets_; }
  const std::vector<int32_t>& filter_layout_positions() const { return filter_layout_positions_; }
  uint32_t filter_layout_min_offset() const { return filter_layout_min_offset_; }
  bool filter_layout_dense() const { return filter_layout_dense_; }

 private:
  BitmapPtr calculate_filter_bitmap(const SearchContext& context);
  // Parses `dsl` before any lock (a text that is not a JSON object gets the
  // error line "IndexManagerImpl::<operation> [<dsl>] <failure>"), then takes
  // `lock` shared and computes the context's filter bitmap, null without a
  // filter. -1 when the text does not parse or the filter yields no bitmap.
  int parse_and_filter(const std::string& dsl, const char* operation, const char* failure,
                       std::shared_lock<std::shared_mutex>& lock, SearchContext& context, BitmapPtr& filter);
  // Sets in `bits` the filter-layout positions whose offsets `filter` holds
  // (every position with an offset when it is null); the number set.
  uint64_t set_layout_matches(const BitmapPtr& filter, std::vector<uint32_t>& bits) const;
  int handle_sorter_query(const SearchContext& context, const BitmapPtr& filter, SearchResult& result);
  int perform_vector_recall(const SearchRequest& request, const BitmapPtr& filter, SearchResult& result);
  // Lets the scalar index's field set ask the flat index for offsets.
  void connect_field_set_();
  void clear_filter_layout();
  uint64_t cache_filter_bitmap_(const BitmapPtr& bitmap);
  void clear_filter_token_cache_();
  // After a change of records: layout and tokens are stale.
  void mark_changed();
  uint64_t now_ns() const;

  mutable std::shared_mutex rw_mutex_;
  ManagerMetaPtr manager_meta_;
  ScalarIndexPtr scalar_index_;
  std::shared_ptr<BruteForceIndex> vector_index_;
  std::vector<uint32_t> filter_layout_offsets_;
  std::vector<int32_t> filter_layout_positions_;
  uint32_t filter_layout_min_offset_ = 0;
  bool filter_layout_dense_ = false;
  std::mutex filter_cache_mutex_;
  uint64_t next_filter_token_ = 1;
  std::deque<uint64_t> filter_token_fifo_;
  std::unordered_map<uint64_t, BitmapPtr> filter_token_cache_;
  Clock clock_;
};

}  // namespace vectordb
