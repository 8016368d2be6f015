// The engine's durable key-value table of rows.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vectordb {

// One operation of an exec_op batch: op_type 0 puts `value` under `key`,
// 1 deletes `key`.
struct StorageOp {
  int32_t op_type = 0;
  std::string key;
  std::string value;
};

// Keys and values are arbitrary bytes; keys are ordered bytewise.
class KVStore {
 public:
  virtual ~KVStore() = default;
  virtual int exec_op(const std::vector<StorageOp>& ops) = 0;
  virtual std::vector<std::string> get_data(const std::vector<std::string>& keys) = 0;
  virtual int put_data(const std::vector<std::string>& keys, const std::vector<std::string>& values) = 0;
  virtual int delete_data(const std::vector<std::string>& keys) = 0;
  virtual int clear_data() = 0;
  // Entries with begin <= key < end, ascending.
  virtual std::vector<std::pair<std::string, std::string>> seek_range(const std::string& begin,
                                                                      const std::string& end) = 0;
  // One page of seek_range, bounded by entries and by key + value bytes.
  virtual std::vector<std::pair<std::string, std::string>> seek_range_page(const std::string& begin,
                                                                           const std::string& end,
                                                                           uint64_t limit, uint64_t byte_limit,
                                                                           bool skip_begin) = 0;
  // Hands the entries with begin <= key < end to `visit` in ascending order
  // until it answers false; the views live until `visit` returns. Throws
  // std::runtime_error on a read error. This one reads pages of `page`
  // entries through seek_range_page; a store may read in one pass instead.
  virtual void scan_range(const std::string& begin, const std::string& end, uint64_t page,
                          const std::function<bool(std::string_view key, std::string_view value)>& visit);
  // About how many bytes the entries with begin <= key < end take; 0 when
  // unknown. A sizing hint only.
  virtual uint64_t approximate_size(const std::string& /*begin*/, const std::string& /*end*/) { return 0; }
  // Why the last write that answered -1 failed, in the store's own words;
  // "" when it does not say.
  virtual std::string write_failure() const { return {}; }
  // The errno of the system call behind that failure (a full disk is
  // ENOSPC, EDQUOT or EFBIG), learnt where the call failed; 0 when none is
  // known.
  virtual int write_errno() const { return 0; }
};

}  // namespace vectordb
