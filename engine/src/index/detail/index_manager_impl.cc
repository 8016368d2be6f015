/*
 * Runs one collection's index: a flat vector index that maps labels to row offsets, plus an
 * optional scalar field index whose field set calls back into the flat index through the lambdas
 * installed by connect_field_set_. Searches parse the DSL before locking, then hold rw_mutex_
 * shared while the scalar index turns the filter into a bitmap over offsets, which a sorter or the
 * vector recall then uses. Writes hold rw_mutex_ exclusively, and when a record changed they drop
 * the filter layout and cached filter tokens and advance the update timestamp. Filter tokens let a
 * later search reuse a bitmap that evaluate_filter computed. Every path takes filter_cache_mutex_
 * while already holding rw_mutex_.
 */
#include "index/detail/index_manager_impl.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "common/log.h"
#include "index/detail/fields_dict.h"

namespace vectordb {
namespace {

namespace fs = std::filesystem;

// Appends one path component with the platform separator; used for the meta file and the two index
// subdirectories under a saved directory.
std::string join(const std::string& dir, const char* name) { return (fs::path(dir) / name).string(); }

// Stands in for a missing vector so that the flat index's dimension check
// refuses it.
const float kNoVector = 0.0f;

}  // namespace

// An existing path wins: a config string that also names something on disk is loaded as a saved
// index and is never parsed as JSON. Any status error falls through to JSON parsing, and only a
// JSON parse error gives null here.
std::shared_ptr<IndexManagerImpl> IndexManagerImpl::create(const std::string& config) {
  std::error_code ec;
  const fs::file_status status = fs::status(config, ec);
  if (!ec && fs::exists(status)) return std::make_shared<IndexManagerImpl>(config);
  rapidjson::Document doc;
  doc.Parse(config.c_str(), config.size());
  if (doc.HasParseError()) return nullptr;
  return std::make_shared<IndexManagerImpl>(doc);
}

IndexManagerImpl::IndexManagerImpl(const rapidjson::Document& config) : manager_meta_(std::make_shared<ManagerMeta>()) {
  if (manager_meta_->init_from_json(config) != 0) {
    engine_log().error("IndexManagerImpl::init_from_json manager_meta_ init_from_json failed");
    throw std::runtime_error("IndexManagerImpl::init_from_json manager_meta_ init_from_json failed");
  }
  // The flat index is built from the meta's flat section. Without a ScalarIndex section,
  // scalar_index_ stays null, so calculate_filter_bitmap returns null and handle_sorter_query
  // fails, except for a plain count.
  vector_index_ = std::make_shared<BruteForceIndex>(manager_meta_->vector_index_meta);
  if (manager_meta_->scalar_index_meta) {
    scalar_index_ = std::make_shared<ScalarIndex>(manager_meta_->scalar_index_meta, "");
    connect_field_set_();
  } else {
    engine_log().warn("IndexManagerImpl::init_from_json manager_meta_ scalar_index_meta is null");
  }
}

// Expects the layout dump() writes: kMetaFile, kVectorIndexDir and kScalarIndexDir under
// saved_directory. The meta loads first because it supplies the metas both indexes are built from.
IndexManagerImpl::IndexManagerImpl(const std::string& saved_directory)
    : manager_meta_(std::make_shared<ManagerMeta>()) {
  const int ret = manager_meta_->init_from_file(join(saved_directory, kMetaFile));
  if (ret != 0) {
    engine_log().error("IndexManagerImpl::load meta file failed, ret={}", ret);
    throw std::runtime_error("IndexManagerImpl::load meta file failed, ret=" + std::to_string(ret));
  }
  vector_index_ = std::make_shared<BruteForceIndex>(manager_meta_->vector_index_meta);
  const int loaded = vector_index_->load(join(saved_directory, kVectorIndexDir));
  if (loaded != 0) {
    engine_log().error("IndexManagerImpl::load index failed, ret={}", loaded);
    throw std::runtime_error("IndexManagerImpl::load  index failed, ret=" + std::to_string(loaded));
  }
  if (manager_meta_->scalar_index_meta) {
    scalar_index_ =
        std::make_shared<ScalarIndex>(manager_meta_->scalar_index_meta, join(saved_directory, kScalarIndexDir));
    connect_field_set_();
  }
}

// Resolution is microseconds: a reading of 2,500 µs becomes 2,500,000 ns. An injected clock
// replaces this entirely.
uint64_t IndexManagerImpl::now_ns() const {
  if (clock_) return clock_();
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<uint64_t>(us.count()) * 1000;
}

// Both lambdas capture this and read vector_index_ at call time, so they must not run after this
// manager is gone. This runs again whenever scalar_index_ is replaced, because each new index has
// its own field set.
void IndexManagerImpl::connect_field_set_() {
  const FieldBitmapGroupSetPtr& set = scalar_index_->field_group_set();
  set->live_rows = [this] { return vector_index_->live_offsets(); };
  set->convert_label_u64_to_offset = [this](const std::vector<uint64_t>& labels,
                                            std::vector<uint32_t>& offsets) -> bool {
    try {
      offsets.clear();
      offsets.reserve(labels.size());
      // Labels with no offset are dropped, so offsets can be shorter than labels: labels {7, 99,
      // 8} with 99 unknown give two offsets.
      for (uint64_t label : labels) {
        if (!vector_index_) {
          engine_log().error("label_offset_converter vector_index_ is null");
          return false;
        }
        const int64_t offset = vector_index_->get_offset_by_label(label);
        if (offset >= 0) offsets.push_back(static_cast<uint32_t>(offset));
      }
      return true;
    } catch (const std::exception& e) {
      engine_log().error("label_offset_converter exception: {}", e.what());
    } catch (...) {
      engine_log().error("label_offset_converter unknown exception");
    }
    return false;
  };
}

BitmapPtr IndexManagerImpl::calculate_filter_bitmap(const SearchContext& context) {
  if (!scalar_index_) return nullptr;
  return calc_filter_bitmap(context, scalar_index_->field_group_set());
}

int IndexManagerImpl::handle_sorter_query(const SearchContext& context, const BitmapPtr& filter,
                                          SearchResult& result) {
  // A count sorter with no filter is answered from the flat index's record count without touching
  // the scalar index. For example, 5 records give extra_json {"__total_count__":5} and no labels.
  if (sorter_is_count(context) && !context.filter_op) {
    result.extra_json = "{\"__total_count__\":" + std::to_string(vector_index_->get_data_num()) + "}";
    return 0;
  }
  if (!scalar_index_) return -1;
  RecallResultPtr recall = calc_sorter_result(context, scalar_index_->field_group_set(), filter);
  // No recall result still succeeds and leaves result untouched.
  if (!recall) return 0;
  // The sorter works in offsets, so each one is mapped back to its label before the labels and
  // scores are handed over.
  for (uint32_t offset : recall->offsets) recall->labels.push_back(vector_index_->get_label_by_offset(offset));
  result.labels = std::move(recall->labels);
  result.scores = std::move(recall->scores);
  if (recall->dsl_op_extra_json) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    recall->dsl_op_extra_json->Accept(writer);
    result.extra_json.assign(buffer.GetString(), buffer.GetSize());
  }
  return 0;
}

int IndexManagerImpl::perform_vector_recall(const SearchRequest& request, const BitmapPtr& filter,
                                            SearchResult& result) {
  // The request only borrows pointers into request's buffers and filter, so both must stay alive
  // through recall(). Empty sparse arrays are passed as null, and so is a missing filter bitmap.
  VectorRecallRequest recall;
  recall.query = request.vector.data();
  recall.query_size = request.vector.size();
  recall.topk = request.topk;
  recall.filter = filter.get();
  recall.sparse_raw_terms = request.sparse_raw_terms.empty() ? nullptr : &request.sparse_raw_terms;
  recall.sparse_values = request.sparse_values.empty() ? nullptr : &request.sparse_values;
  VectorRecallResult answer;
  const int ret = vector_index_->recall(recall, answer);
  if (ret != 0) {
    engine_log().error("IndexManagerImpl::search vector recall failed, ret={}", ret);
    return ret;
  }
  result.labels = std::move(answer.labels);
  result.scores = std::move(answer.scores);
  return 0;
}

int IndexManagerImpl::parse_and_filter(const std::string& dsl, const char* operation, const char* failure,
                                       std::shared_lock<std::shared_mutex>& lock, SearchContext& context,
                                       BitmapPtr& filter) {
  // Parsing runs outside the lock, so an expensive or bad DSL does not hold up writers. Only a -1
  // logs here; any other nonzero status also returns -1.
  const int parsed = parse_dsl_query(dsl, context);
  if (parsed == -1) engine_log().error("IndexManagerImpl::{} [{}] {}", operation, dsl, failure);
  if (parsed != 0) return -1;  // the parser wrote its own lines
  // The shared lock is moved into the caller's object, so it stays held after this returns, for as
  // long as the caller uses the bitmap and the indexes.
  lock = std::shared_lock(rw_mutex_);
  if (!context.filter_op) return 0;
  filter = calculate_filter_bitmap(context);
  // With a filter present, a null bitmap means the scalar index could not compute one, which
  // includes having no scalar index.
  return filter ? 0 : -1;
}

int IndexManagerImpl::search(const SearchRequest& request, SearchResult& result) {
  SearchContext context;
  std::shared_lock<std::shared_mutex> lock;
  BitmapPtr filter;
  // A sorter query wins over vector recall; a plain filter with no query vector returns 0 and
  // leaves result untouched.
  if (parse_and_filter(request.dsl, "search", "scalar index search fail", lock, context, filter) != 0) return -1;
  if (context.sorter_op) return handle_sorter_query(context, filter, result);
  if (request.vector.empty()) return 0;
  return perform_vector_recall(request, filter, result);
}

// Dropping the layout also drops its dense position map, so filter evaluation counts no matches
// until set_filter_layout runs again.
void IndexManagerImpl::clear_filter_layout() {
  filter_layout_offsets_.clear();
  filter_layout_positions_.clear();
  filter_layout_min_offset_ = 0;
  filter_layout_dense_ = false;
}

// Runs under the exclusive lock, because layout offsets and the bitmaps behind tokens describe the
// records before the change.
void IndexManagerImpl::mark_changed() {
  clear_filter_layout();
  clear_filter_token_cache_();
  manager_meta_->update_timestamp = now_ns();
}

void IndexManagerImpl::reserve(uint64_t rows) {
  std::unique_lock lock(rw_mutex_);
  vector_index_->reserve(rows);
}

// Parsing happens before the lock. Supplied dicts are used only when there is one per request;
// otherwise every fields_str is parsed here. Parse statuses are ignored, and an empty text leaves
// an empty dict.
int IndexManagerImpl::add_data(const std::vector<AddDataRequest>& requests, const std::vector<FieldsDict>* fields) {
  std::vector<FieldsDict> parsed, old(requests.size());
  const bool parse = fields == nullptr || fields->size() < requests.size();
  if (parse) parsed.resize(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    if (parse && !requests[i].fields_str.empty()) parsed[i].parse_from_json(requests[i].fields_str);
    if (!requests[i].old_fields_str.empty()) old[i].parse_from_json(requests[i].old_fields_str);
  }
  const std::vector<FieldsDict>& fresh = parse ? parsed : *fields;
  std::unique_lock lock(rw_mutex_);
  bool changed = false;
  for (size_t i = 0; i < requests.size(); ++i) {
    const AddDataRequest& r = requests[i];
    // The sparse view points into the request's own vectors, so nothing is copied here.
    const FloatValSparseDatapointLowLevel sparse{&r.sparse_values, &r.sparse_raw_terms};
    vector_index_->stream_add_data(r.label, r.vector.empty() ? &kNoVector : r.vector.data(), r.vector.size(),
                                   &sparse);
    // The offset is looked up after the add, so a newly added label already has one. A label still
    // without an offset is logged and gets no scalar fields.
    const int64_t offset = vector_index_->get_offset_by_label(r.label);
    if (offset < 0) {
      engine_log().warn("IndexManagerImpl::add_data label={} not found", r.label);
      continue;
    }
    changed = true;
    // Offsets are narrowed to int32 for the scalar index. old[i] is empty when the request carried
    // no old_fields_str.
    if (scalar_index_) scalar_index_->add_row_data(static_cast<int32_t>(offset), fresh[i], old[i]);
  }
  // Layout, tokens and timestamp change only if at least one label got an offset; the method
  // returns 0 either way.
  if (changed) mark_changed();
  return 0;
}

int IndexManagerImpl::delete_data(const std::vector<DeleteDataRequest>& requests) {
  std::vector<FieldsDict> old(requests.size());
  for (size_t i = 0; i < requests.size(); ++i)
    if (!requests[i].old_fields_str.empty()) old[i].parse_from_json(requests[i].old_fields_str);
  std::unique_lock lock(rw_mutex_);
  bool changed = false;
  for (size_t i = 0; i < requests.size(); ++i) {
    // Unknown labels are skipped without a log line. Scalar rows are removed using the offset
    // found before the flat index deletes the label.
    const int64_t offset = vector_index_->get_offset_by_label(requests[i].label);
    if (offset < 0) continue;
    if (scalar_index_) scalar_index_->delete_row_data(static_cast<int32_t>(offset), old[i]);
    vector_index_->stream_delete_data(requests[i].label);
    changed = true;
  }
  if (changed) mark_changed();
  return 0;
}

// ---- saved index writing, filter layout and filter tokens ----

uint64_t IndexManagerImpl::cache_filter_bitmap_(const BitmapPtr& bitmap) {
  // This mutex is separate because callers hold rw_mutex_ only shared, so several of them may
  // insert at once. Token 0 means "no token" to callers, so a wrapped counter skips it. The FIFO
  // evicts the oldest entry: with 32 slots, issuing the 33rd token erases the first.
  std::lock_guard guard(filter_cache_mutex_);
  uint64_t token = next_filter_token_++;
  if (token == 0) {
    token = 1;
    next_filter_token_ = 2;
  }
  filter_token_cache_[token] = bitmap;
  filter_token_fifo_.push_back(token);
  while (filter_token_fifo_.size() > kFilterTokenCacheSize) {
    filter_token_cache_.erase(filter_token_fifo_.front());
    filter_token_fifo_.pop_front();
  }
  return token;
}

// next_filter_token_ is not reset, so a token issued before a change is not handed out again for a
// different bitmap until the counter wraps.
void IndexManagerImpl::clear_filter_token_cache_() {
  std::lock_guard guard(filter_cache_mutex_);
  filter_token_cache_.clear();
  filter_token_fifo_.clear();
}

int IndexManagerImpl::search_with_filter_token(const SearchRequest& request, uint64_t filter_token,
                                               SearchResult& result, bool& hit) {
  // hit tells the caller whether the token was found. Token 0, an empty query vector, or a token
  // that was evicted or cleared by a write or rebuild all return 0 with hit false and result
  // untouched.
  hit = false;
  if (filter_token == 0 || request.vector.empty()) return 0;
  std::shared_lock lock(rw_mutex_);
  BitmapPtr cached;
  {
    std::lock_guard guard(filter_cache_mutex_);
    auto it = filter_token_cache_.find(filter_token);
    if (it != filter_token_cache_.end()) cached = it->second;
  }
  if (!cached) return 0;
  hit = true;
  return perform_vector_recall(request, cached, result);
}

// Position i in labels maps to an offset in filter_layout_offsets_, or to
// kMissingFilterLayoutOffset for an unknown label. The inverse map, from offset minus lo to
// position, is built only when the offsets are compact and unique.
int IndexManagerImpl::set_filter_layout(const std::vector<uint64_t>& labels) {
  std::unique_lock lock(rw_mutex_);
  clear_filter_layout();
  uint64_t found = 0;
  uint32_t lo = kMissingFilterLayoutOffset, hi = 0;
  filter_layout_offsets_.reserve(labels.size());
  for (uint64_t label : labels) {
    const int64_t offset = vector_index_->get_offset_by_label(label);
    if (offset < 0) {
      filter_layout_offsets_.push_back(kMissingFilterLayoutOffset);
      continue;
    }
    const auto o = static_cast<uint32_t>(offset);
    filter_layout_offsets_.push_back(o);
    lo = std::min(lo, o);
    hi = std::max(hi, o);
    ++found;
  }
  if (found == 0) return 0;
  // The span is computed in 64 bits so that hi - lo + 1 cannot wrap. Offsets 10, 12, 11 give lo
  // 10, hi 12 and span 3, which is at most 4·3, so positions becomes [0, 2, 1]. Offsets 0 and 100
  // give span 101, above 8, so no dense map is built.
  const uint64_t span = uint64_t{hi} - lo + 1;
  if (span > 4 * found) return 0;
  filter_layout_positions_.assign(span, -1);
  for (size_t pos = 0; pos < filter_layout_offsets_.size(); ++pos) {
    const uint32_t o = filter_layout_offsets_[pos];
    if (o == kMissingFilterLayoutOffset) continue;
    int32_t& slot = filter_layout_positions_[o - lo];
    // Two positions on one offset (a label listed twice) leave the layout non-dense but keep the
    // offsets, and the method still returns 0.
    if (slot != -1) {
      filter_layout_positions_.clear();
      return 0;
    }
    slot = static_cast<int32_t>(pos);
  }
  filter_layout_min_offset_ = lo;
  filter_layout_dense_ = true;
  return 0;
}

uint64_t IndexManagerImpl::set_layout_matches(const BitmapPtr& filter, std::vector<uint32_t>& bits) const {
  uint64_t n = 0;
  // Bits are one per layout position, 32 per word: 70 positions need 3 words, and position 33 is
  // bit 1 of word 1. Each position counts separately, even when two share an offset.
  bits.assign((filter_layout_offsets_.size() + 31) / 32, 0);
  for (size_t pos = 0; pos < filter_layout_offsets_.size(); ++pos) {
    const uint32_t o = filter_layout_offsets_[pos];
    if (o == kMissingFilterLayoutOffset || (filter && !filter->Isset(o))) continue;
    bits[pos / 32] |= uint32_t{1} << (pos % 32);
    ++n;
  }
  return n;
}

int IndexManagerImpl::evaluate_filter(const std::string& dsl, uint64_t max_cacheable_count, FilterResult& result) {
  SearchContext context;
  std::shared_lock<std::shared_mutex> lock;
  BitmapPtr filter;
  if (parse_and_filter(dsl, "evaluate_filter", "parse failed", lock, context, filter) != 0) return -1;
  // match_bits is always filled here. A token is issued only for a real bitmap with 1 to
  // max_cacheable_count matches, so a maximum of 0 or a query without a filter never caches.
  result.filter_token = 0;
  result.match_count = set_layout_matches(filter, result.match_bits);
  if (filter && result.match_count >= 1 && result.match_count <= max_cacheable_count)
    result.filter_token = cache_filter_bitmap_(filter);
  return 0;
}

int IndexManagerImpl::evaluate_filter_for_routing(const std::string& dsl, uint64_t routing_limit,
                                                  FilterResult& result) {
  // A limit of 0 goes through evaluate_filter with nothing cacheable, giving full bits and no
  // token.
  if (routing_limit == 0) return evaluate_filter(dsl, 0, result);
  SearchContext context;
  std::shared_lock<std::shared_mutex> lock;
  BitmapPtr filter;
  if (parse_and_filter(dsl, "evaluate_filter_for_routing", "parse failed", lock, context, filter) != 0) return -1;
  result.match_count = 0;
  result.filter_token = 0;
  result.match_bits.clear();
  // On the dense path, when the filter has at most routing_limit members, the code walks those
  // members instead of the whole layout and counts the ones that land on a layout position;
  // match_bits stays empty. The count cannot exceed the filter size, so any match earns a token.
  if (filter_layout_dense_ && filter && filter->get_count() <= routing_limit) {
    std::vector<uint32_t> members;
    filter->get_set_list(members);
    for (uint32_t o : members) {
      if (o < filter_layout_min_offset_) continue;
      const uint64_t idx = o - filter_layout_min_offset_;
      if (idx >= filter_layout_positions_.size() || filter_layout_positions_[idx] == -1) continue;
      ++result.match_count;
    }
    if (result.match_count != 0) result.filter_token = cache_filter_bitmap_(filter);
    return 0;
  }
  std::vector<uint32_t> bits;
  result.match_count = set_layout_matches(filter, bits);
  // Bits are returned only when both the layout size and the match count exceed the limit. With
  // limit 100 and 1000 labels, 150 matches give bits and no token, while 50 matches give a token
  // and no bits.
  if (filter_layout_offsets_.size() > routing_limit && result.match_count > routing_limit)
    result.match_bits = std::move(bits);
  if (filter && result.match_count >= 1 && result.match_count <= routing_limit)
    result.filter_token = cache_filter_bitmap_(filter);
  return 0;
}

int IndexManagerImpl::rebuild_scalar_index(const std::string& scalar_meta_json,
                                           const std::vector<AddDataRequest>& requests) {
  // Everything that can be rejected (metadata that is not a JSON array, any request without
  // parseable fields) throws before the lock, so the current index stays in use.
  rapidjson::Document doc;
  doc.Parse(scalar_meta_json.c_str(), scalar_meta_json.size());
  auto meta = std::make_shared<ScalarIndexMeta>();
  if (doc.HasParseError() || !doc.IsArray() || meta->init_from_json(doc) != 0)
    throw std::invalid_argument("Invalid scalar index metadata");
  std::vector<FieldsDict> dicts(requests.size());
  for (size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].fields_str.empty() || dicts[i].parse_from_json(requests[i].fields_str) != 0)
      throw std::runtime_error("Failed to parse scalar fields for label=" + std::to_string(requests[i].label));
  }
  // The new index is filled under the exclusive lock and swapped in only afterwards, so a failing
  // row throws with the old scalar index and meta untouched.
  auto rebuilt = std::make_shared<ScalarIndex>(meta, "");
  std::unique_lock lock(rw_mutex_);
  const FieldsDict none;
  for (size_t i = 0; i < requests.size(); ++i) {
    const int64_t offset = vector_index_->get_offset_by_label(requests[i].label);
    if (offset < 0) {
      engine_log().warn("IndexManagerImpl::rebuild_scalar_index label={} not found", requests[i].label);
      continue;
    }
    if (rebuilt->add_row_data(static_cast<int32_t>(offset), dicts[i], none) != 0)
      throw std::runtime_error("Failed to rebuild scalar fields for label=" + std::to_string(requests[i].label));
  }
  scalar_index_ = std::move(rebuilt);
  manager_meta_->scalar_index_meta = std::move(meta);
  // The new index's field set needs the offset callbacks as well.
  connect_field_set_();
  clear_filter_layout();
  clear_filter_token_cache_();
  // The timestamp is forced strictly higher even if the clock has not moved: an old value of 5000
  // and a clock reading of 5000 give 5001.
  manager_meta_->update_timestamp = std::max(now_ns(), manager_meta_->update_timestamp + 1);
  return 0;
}

int64_t IndexManagerImpl::dump(const std::string& directory) {
  // A shared lock lets searches continue while writes wait. The scalar directory is created even
  // when there is no scalar index.
  std::shared_lock lock(rw_mutex_);
  auto make_dir = [](const std::string& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) {
      engine_log().error("IndexManagerImpl::dump create_directories failed, path={}, ec={}", path, ec.message());
      throw std::runtime_error("IndexManagerImpl::dump create_directories failed, path=" + path);
    }
  };
  const std::string scalar_dir = join(directory, kScalarIndexDir);
  make_dir(scalar_dir);
  if (scalar_index_ && scalar_index_->dump(scalar_dir) != 0)
    throw std::runtime_error("IndexManagerImpl::dump scalar index write failed, path=" + scalar_dir);
  const std::string vector_dir = join(directory, kVectorIndexDir);
  make_dir(vector_dir);
  vector_index_->dump(vector_dir);
  // Written last: it carries the counts the flat index just wrote into its meta.
  const std::string meta_path = join(directory, kMetaFile);
  if (manager_meta_->save_to_file(meta_path) != 0)
    throw std::runtime_error("IndexManagerImpl::dump meta file write failed, path=" + meta_path);
  // The returned timestamp is the one just saved in the meta file.
  return static_cast<int64_t>(manager_meta_->update_timestamp);
}

int IndexManagerImpl::get_state(StateResult& result) {
  result.update_timestamp = manager_meta_->update_timestamp;
  return 0;
}

}  // namespace vectordb
