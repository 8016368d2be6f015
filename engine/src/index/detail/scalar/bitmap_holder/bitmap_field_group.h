// The scalar field index: one FieldBitmapGroup per field keeps, by the field's
// type, a bitmap of rows per distinct value, a ranged numeric index and a
// directory path index; FieldBitmapGroupSet holds the groups of one index and
// answers value, prefix, substring, pattern, path, range, circle, count and
// top-k queries with fresh bitmaps (an empty pointer: nothing to evaluate).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/binary_stream.h"
#include "index/detail/scalar/bitmap_holder/bitmap.h"
#include "index/detail/scalar/bitmap_holder/dir_index.h"
#include "index/detail/scalar/bitmap_holder/ranged_map.h"
#include "index/detail/scalar/recall_result.h"

namespace vectordb {

// Type ids of the field groups.
inline constexpr int32_t kTypeUnknown = 0;
inline constexpr int32_t kTypeEnum = 1;    // string, bool, list<string>, list<int64>
inline constexpr int32_t kTypeFloat = 2;   // float32
inline constexpr int32_t kTypeInt = 3;     // int64
inline constexpr int32_t kTypePath = 4;    // path

// The group type of a metadata type name; 0 (logged) for an unknown name.
int32_t get_type_id(const std::string& type_name);

// The text given for a pattern that cannot be compiled or run.
inline constexpr const char* kRegexInvalid = "pattern cannot be compiled";

using ValueCounts = std::map<std::string, uint32_t>;
using ValueBitmaps = std::map<std::string, BitmapPtr>;

class BitmapGroupBase {
 public:
  BitmapGroupBase(std::string group_set_name, std::string field_name, int32_t type_id);
  virtual ~BitmapGroupBase() = default;
  virtual bool is_valid() const;
  virtual void clear();
  virtual void _clear() {}

  // Non-owning; null when the value is absent.
  const Bitmap* get_bitmap(const std::string& value) const;
  // The value's bitmap, created empty when missing.
  BitmapPtr get_editable_bitmap(const std::string& value);
  BitmapPtr get_bitmap_copy(const std::string& value) const;
  BitmapPtr get_bitmap_by_prefix(const std::string& prefix) const;
  BitmapPtr get_bitmap_by_contains(const std::string& text) const;
  BitmapPtr get_bitmap_by_regex(const std::string& pattern) const;
  BitmapPtr get_bitmap_in_range(bool range_out, double upper, bool upper_inclusive, double lower,
                                bool lower_inclusive) const;

  RecallResultPtr get_topk_result(int32_t k, bool order, const OffsetSkipPredicate& skip) const;
  RecallResultPtr get_topk_result_center1d(int32_t k, bool order, double center,
                                           const OffsetSkipPredicate& skip) const;
  RecallResultPtr get_topk_result_with_conditions(
      int32_t k, bool order, const OffsetSkipPredicate& skip,
      const std::vector<RangedMapCondition>& conditions) const;

  // Counts every value (within `filter` when given) into `counts` and hands
  // the per-value bitmaps to `bitmaps`.
  void count_field_enums(ValueCounts& counts, ValueBitmaps& bitmaps, const BitmapPtr& filter);
  // Joint counts "k,v" of each input bitmap k with this group's values v.
  void count_field_enums(ValueCounts& counts, const ValueBitmaps& input);

  const std::string& field_name() const { return field_name_; }
  const std::string& group_set_name() const { return group_set_name_; }
  int32_t bitmap_type_id() const { return bitmap_type_id_; }
  const std::map<std::string, BitmapPtr>& value_bitmaps() const { return value_bitmaps_; }
  const RangedMapPtr& rangedmap() const { return rangedmap_ptr_; }
  const std::shared_ptr<DirIndex>& dirindex() const { return dirindex_ptr_; }

 protected:
  template <typename Match>
  BitmapPtr union_of_matches(Match match) const;

  std::string group_set_name_;
  std::string field_name_;
  std::map<std::string, BitmapPtr> value_bitmaps_;
  RangedMapPtr rangedmap_ptr_;
  std::shared_ptr<DirIndex> dirindex_ptr_;
  int32_t bitmap_type_id_;
};

class FieldBitmapGroup : public BitmapGroupBase {
 public:
  FieldBitmapGroup(std::string group_set_name, std::string field_name, int32_t type_id);
  void _clear() override { element_size_ = 0; }

  // Texts split on ";" (empty items dropped); a path item gets a leading "/".
  virtual int add_field_data(const std::string& value, int32_t offset);
  virtual int add_field_data(int64_t value, int32_t offset);
  virtual int add_field_data(double value, int32_t offset);
  virtual int add_field_data(float value, int32_t offset);
  virtual int delete_field_data(const std::string& value, int32_t offset);
  virtual int delete_field_data(int64_t value, int32_t offset);
  virtual int delete_field_data(double value, int32_t offset);

  virtual int serialize_to_stream(BinaryWriter& out);
  // 0; -1 for a type outside 1..4; -2 for a negative value count; -3 for a
  // record that is truncated or cannot be read.
  virtual int parse_from_stream(BinaryReader& in);

  uint64_t element_size() const { return element_size_; }

 private:
  std::vector<std::string> normalize(const std::string& value) const;
  void raise_element_size(int32_t offset);
  int32_t stored_type() const;

  uint64_t element_size_ = 0;
};

using FieldBitmapGroupPtr = std::shared_ptr<FieldBitmapGroup>;

class FieldBitmapGroupSet {
 public:
  // Turns row labels into row offsets (labels it does not know are skipped);
  // false on failure. Installed by the index manager, called by the label
  // filter.
  using LabelOffsetConverter =
      std::function<bool(const std::vector<uint64_t>& labels, std::vector<uint32_t>& offsets)>;

  explicit FieldBitmapGroupSet(std::string group_set_name);
  virtual ~FieldBitmapGroupSet() = default;

  FieldBitmapGroupPtr find_field_group(const std::string& field) const;
  virtual int add_field_group(FieldBitmapGroupPtr group);

  virtual int add_field_data(const std::unordered_map<std::string, std::string>& values,
                             int32_t offset);
  virtual int add_field_data(const std::unordered_map<std::string, int64_t>& values,
                             int32_t offset);
  virtual int add_field_data(const std::unordered_map<std::string, double>& values,
                             int32_t offset);
  virtual int add_field_data(const std::unordered_map<std::string, float>& values,
                             int32_t offset);
  virtual int delete_field_data(const std::unordered_map<std::string, std::string>& values,
                                int32_t offset);
  virtual int delete_field_data(const std::unordered_map<std::string, int64_t>& values,
                                int32_t offset);
  virtual int delete_field_data(const std::unordered_map<std::string, double>& values,
                                int32_t offset);

  const Bitmap* get_bitmap(const std::string& field, const std::string& value) const;
  virtual BitmapPtr make_field_copy(const std::string& field, const std::string& value);
  virtual BitmapPtr make_field_copy(const std::string& field,
                                    const std::vector<std::string>& values);
  virtual BitmapPtr make_path_field_copy(const std::string& field,
                                         const std::vector<std::string>& paths, int32_t depth);
  virtual BitmapPtr make_path_field_exclude_copy(const std::string& field,
                                                 const std::vector<std::string>& paths,
                                                 int32_t depth);
  virtual BitmapPtr make_field_exclude_copy(const std::string& field,
                                            const std::vector<std::string>& values);
  virtual BitmapPtr make_field_prefix_copy(const std::string& field, const std::string& prefix);
  virtual BitmapPtr make_field_contains_copy(const std::string& field, const std::string& text);
  virtual BitmapPtr make_field_regex_copy(const std::string& field, const std::string& pattern);
  // Every row: the live rows when `live_rows` is installed, otherwise every
  // offset from 0 to element_size - 1.
  BitmapPtr make_full_temp() const;
  BitmapPtr make_range_copy(bool range_out, const std::string& field, double upper,
                            bool upper_inclusive, double lower, bool lower_inclusive) const;
  BitmapPtr make_range2d_copy(const std::vector<std::string>& fields,
                              const std::vector<double>& center, double radius) const;

  // 0, or -1 for a field without a group.
  int count_field_enums(const std::string& field, ValueCounts& counts, const BitmapPtr& filter);
  // 0; -2 for no or more than two fields; -3 / -4 when the first / second
  // field has no group.
  int count_field_enums(const std::vector<std::string>& fields, ValueCounts& counts,
                        const BitmapPtr& filter);

  RecallResultPtr get_topk_result(const std::string& field, int32_t k, bool order,
                                  const OffsetSkipPredicate& skip) const;
  RecallResultPtr get_topk_result_center1d(const std::string& field, int32_t k, bool order,
                                           double center, const OffsetSkipPredicate& skip) const;
  RecallResultPtr get_topk_result_with_conditions(const std::vector<std::string>& fields,
                                                  int32_t k, const std::vector<bool>& orders,
                                                  const OffsetSkipPredicate& skip) const;

  int serialize_set_to_stream(BinaryWriter& out);
  virtual int parse_set_from_stream(BinaryReader& in);

  bool is_path_field(const std::string& field) const { return path_field_names_.count(field) > 0; }
  uint64_t element_size() const { return element_size_; }
  const std::string& group_set_name() const { return group_set_name_; }
  const std::set<std::string>& field_names() const { return field_names_; }
  const std::set<std::string>& range_field_names() const { return range_field_names_; }
  const std::set<std::string>& enum_field_names() const { return enum_field_names_; }
  const std::set<std::string>& path_field_names() const { return path_field_names_; }
  const std::map<std::string, FieldBitmapGroupPtr>& field_groups() const { return field_groups_; }

  LabelOffsetConverter convert_label_u64_to_offset;
  // The offsets of the rows that exist now, as a new bitmap. Installed by the
  // index manager, whose flat index knows them: a deleted row keeps its
  // offset below element_size, and a row without field values may lie above
  // it.
  std::function<BitmapPtr()> live_rows;

 private:
  void raise_element_size(int32_t offset);

  uint64_t element_size_ = 0;
  std::string group_set_name_;
  std::set<std::string> field_names_;
  std::set<std::string> range_field_names_;
  std::set<std::string> enum_field_names_;
  std::set<std::string> path_field_names_;
  std::map<std::string, FieldBitmapGroupPtr> field_groups_;
};

using FieldBitmapGroupSetPtr = std::shared_ptr<FieldBitmapGroupSet>;

}  // namespace vectordb
