/*
 * Indexes the scalar fields of rows by row offset. Each FieldBitmapGroup maps a field's value
 * strings to bitmaps of the offsets that hold them. Float and int groups also keep a RangedMap of
 * numbers, and path groups keep a DirIndex trie that points into the value bitmaps.
 * FieldBitmapGroupSet owns one group per field name and routes each field of a row to its group.
 * It also tracks the element size that deletions are checked against. Queries build new bitmaps
 * (exact values, prefix, substring, regex, range, circle, path subtree and complements) or ranked
 * results, and both levels write a binary stream that parsing reads back in the same order.
 */
#include "index/detail/scalar/bitmap_holder/bitmap_field_group.h"

#include <re2/re2.h>

#include <stdexcept>

#include "common/log.h"

namespace vectordb {
namespace {

// The smallest value record: an empty key and an empty image (4 + 4 bytes).
constexpr uint64_t kMinValueRecord = 8;

// Cuts `text` at every separator character, dropping empty tokens.
std::vector<std::string> split(const std::string& text, const std::string& separators) {
  std::vector<std::string> out;
  // With no separators the whole text is a single token, and it is dropped when empty.
  if (separators.empty()) {
    if (!text.empty()) out.push_back(text);
    return out;
  }
  std::string token;
  // For example, split("a;;b", ";") gives "a" and "b": consecutive separators never yield an empty
  // token.
  for (char c : text) {
    if (separators.find(c) != std::string::npos) {
      if (!token.empty()) out.push_back(std::move(token));
      token.clear();
    } else {
      token.push_back(c);
    }
  }
  if (!token.empty()) out.push_back(std::move(token));
  return out;
}

bool below_element_size(int32_t offset, uint64_t element_size) {
  // A negative offset fails before the cast, so it is never read as a large unsigned value. Offset
  // 5 against element size 5 also fails.
  return offset >= 0 && static_cast<uint64_t>(offset) < element_size;
}

// Whether a number's deletion may go on at `offset`; when not, an error line.
template <typename Value>
bool number_offset_known(const FieldBitmapGroup& group, int32_t offset, Value value) {
  // Checks the group's own element size, which grows only through this group's adds.
  if (below_element_size(offset, group.element_size())) return true;
  engine_log().error("FieldBitmapGroup::delete_field_data {} invalid offset {} for value {}, element_size {}",
                     group.field_name(), offset, value, group.element_size());
  return false;
}

}  // namespace

int32_t get_type_id(const std::string& type_name) {
  // string, bool and both list types share the enum kind. Any name not listed is logged and yields
  // kTypeUnknown.
  if (type_name == "string" || type_name == "bool" || type_name == "list<string>" ||
      type_name == "list<int64>") {
    return kTypeEnum;
  }
  if (type_name == "float32") return kTypeFloat;
  if (type_name == "int64") return kTypeInt;
  if (type_name == "path") return kTypePath;
  engine_log().error("bitmap_group_unknown {}", type_name);
  return kTypeUnknown;
}

// ---------------------------------------------------------------------------
// BitmapGroupBase

BitmapGroupBase::BitmapGroupBase(std::string group_set_name, std::string field_name,
                                 int32_t type_id)
    : group_set_name_(std::move(group_set_name)),
      field_name_(std::move(field_name)),
      bitmap_type_id_(type_id) {
  // Float and int groups get a ranged map up front, and path groups get a trie. Enum and unknown
  // groups get neither; later double adds or serialization create a map when one is needed.
  if (type_id == kTypeFloat || type_id == kTypeInt) rangedmap_ptr_ = std::make_shared<RangedMap>();
  if (type_id == kTypePath) dirindex_ptr_ = std::make_shared<DirIndex>();
}

bool BitmapGroupBase::is_valid() const {
  // A group counts as valid only when it has a name and either a value bitmap or a ranged map. A
  // path group with a trie but no values is not valid.
  if (value_bitmaps_.empty() && !rangedmap_ptr_) return false;
  return !field_name_.empty();
}

void BitmapGroupBase::clear() {
  // The trie points into the value bitmaps: drop it first.
  dirindex_ptr_.reset();
  value_bitmaps_.clear();
  rangedmap_ptr_.reset();
  _clear();
}

const Bitmap* BitmapGroupBase::get_bitmap(const std::string& value) const {
  auto it = value_bitmaps_.find(value);
  return it == value_bitmaps_.end() ? nullptr : it->second.get();
}

BitmapPtr BitmapGroupBase::get_editable_bitmap(const std::string& value) {
  // operator[] inserts a null slot for an unseen value, which is then filled. So even a lookup
  // made for a deletion leaves an empty bitmap under that key.
  BitmapPtr& slot = value_bitmaps_[value];
  if (!slot) slot = std::make_shared<Bitmap>();
  return slot;
}

BitmapPtr BitmapGroupBase::get_bitmap_copy(const std::string& value) const {
  const Bitmap* found = get_bitmap(value);
  if (found == nullptr) return nullptr;
  auto out = std::make_shared<Bitmap>();
  // The copy is independent, so the caller may change it without touching the group's index.
  out->copy(*found);
  return out;
}

namespace {

// The union of the matched bitmaps as a new bitmap; an empty pointer when
// nothing matched.
BitmapPtr union_of(std::vector<const Bitmap*>& matched) {
  // A null result means no bitmap matched. A single match is copied, so its form is kept. With
  // several matches, FastUnion shrinks and reorders the scratch vector.
  if (matched.empty()) return nullptr;
  auto out = std::make_shared<Bitmap>();
  if (matched.size() == 1) {
    out->copy(*matched.front());
  } else {
    out->FastUnion(matched);
  }
  return out;
}

}  // namespace

template <typename Match>
BitmapPtr BitmapGroupBase::union_of_matches(Match match) const {
  std::vector<const Bitmap*> matched;
  // Tests every key, so the cost is linear in the number of distinct values; null slots are
  // skipped.
  for (const auto& [key, bitmap] : value_bitmaps_) {
    if (bitmap && match(key)) matched.push_back(bitmap.get());
  }
  return union_of(matched);
}

BitmapPtr BitmapGroupBase::get_bitmap_by_prefix(const std::string& prefix) const {
  // Keys are ordered byte-wise, so the keys with a given prefix are one run
  // starting at the prefix itself.
  std::vector<const Bitmap*> matched;
  // For keys "a", "ab", "abc" and "ac" with prefix "ab", lower_bound lands on "ab", the loop takes
  // "ab" and "abc", and it stops at "ac". An empty prefix takes every key.
  for (auto it = value_bitmaps_.lower_bound(prefix);
       it != value_bitmaps_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
    if (it->second) matched.push_back(it->second.get());
  }
  return union_of(matched);
}

BitmapPtr BitmapGroupBase::get_bitmap_by_contains(const std::string& text) const {
  // An empty text matches every key, because find("") returns 0.
  return union_of_matches(
      [&](const std::string& key) { return key.find(text) != std::string::npos; });
}

BitmapPtr BitmapGroupBase::get_bitmap_by_regex(const std::string& pattern) const {
  // A linear-time engine: no backtracking, no recursion per character, so no
  // value or pattern can exhaust the stack. Its compile errors are ours.
  RE2::Options options;
  // Compile errors are reported through the engine log below rather than by RE2 itself.
  options.set_log_errors(false);
  RE2 re(pattern, options);
  if (!re.ok()) {
    engine_log().error("get_bitmap_by_regex failed with invalid regex pattern '{}': {}", pattern,
                       kRegexInvalid);
    return nullptr;
  }
  // PartialMatch accepts a match anywhere in the key, so a pattern must be anchored to match the
  // whole value.
  return union_of_matches([&](const std::string& key) { return RE2::PartialMatch(key, re); });
}

BitmapPtr BitmapGroupBase::get_bitmap_in_range(bool range_out, double upper, bool upper_inclusive,
                                               double lower, bool lower_inclusive) const {
  // Only groups with a ranged map can answer ranges: float and int groups, or groups that took a
  // double add. All others log the request and return null.
  if (!rangedmap_ptr_) {
    engine_log().error(
        "get_bitmap_in_range for {} failed, rangedmap_ptr_ is nullptr, lower {} upper {}",
        field_name_, lower, upper);
    return nullptr;
  }
  return rangedmap_ptr_->get_range_bitmap_with_slot_data(range_out, upper, upper_inclusive, lower,
                                                         lower_inclusive);
}

RecallResultPtr BitmapGroupBase::get_topk_result(int32_t k, bool order,
                                                 const OffsetSkipPredicate& skip) const {
  if (!rangedmap_ptr_) {
    engine_log().error("get_topk_result {} for {} failed, rangedmap_ptr_ is nullptr", k, field_name_);
    return nullptr;
  }
  return rangedmap_ptr_->get_topk_result_with_slot_data(k, order, skip);
}

RecallResultPtr BitmapGroupBase::get_topk_result_center1d(int32_t k, bool order, double center,
                                                          const OffsetSkipPredicate& skip) const {
  if (!rangedmap_ptr_) {
    engine_log().error("get_topk_result {} for {} failed, rangedmap_ptr_ is nullptr", k, field_name_);
    return nullptr;
  }
  return rangedmap_ptr_->get_topk_result_with_slot_data_center1d(k, order, center, skip);
}

RecallResultPtr BitmapGroupBase::get_topk_result_with_conditions(
    int32_t k, bool order, const OffsetSkipPredicate& skip,
    const std::vector<RangedMapCondition>& conditions) const {
  if (!rangedmap_ptr_) {
    engine_log().error("get_topk_result {} for {} failed, rangedmap_ptr_ is nullptr", k, field_name_);
    return nullptr;
  }
  return rangedmap_ptr_->get_topk_result_with_slot_data_with_conditions(k, order, skip, conditions);
}

void BitmapGroupBase::count_field_enums(ValueCounts& counts, ValueBitmaps& bitmaps,
                                        const BitmapPtr& filter) {
  // With a filter, each count covers the value's rows inside the filter, and a new intersected
  // copy is handed out. Without a filter, the group's own shared bitmap is handed out, so changing
  // it changes the index.
  for (const auto& [value, bitmap] : value_bitmaps_) {
    if (!bitmap) {
      // A null slot counts as 0 and is left out of the bitmaps.
      counts[value] = 0;
      continue;
    }
    if (filter) {
      auto within = std::make_shared<Bitmap>();
      within->copy(*bitmap);
      within->Intersect(*filter);
      counts[value] = within->get_count();
      // emplace keeps any entry already under that value in the output.
      bitmaps.emplace(value, within);
    } else {
      counts[value] = bitmap->get_count();
      bitmaps.emplace(value, bitmap);
    }
  }
  if (rangedmap_ptr_) {
    // A numeric group also stores a total under the field name: the filter's size, or else the
    // number of offsets that hold a number.
    counts[field_name_] = filter ? filter->get_count()
                                 : static_cast<uint32_t>(rangedmap_ptr_->offset_to_value().size());
  }
}

void BitmapGroupBase::count_field_enums(ValueCounts& counts, const ValueBitmaps& input) {
  // Counts pairs: for each value of the first field (key) and each value here, the rows in both go
  // under "key,value" when nonzero. For example, "red" with 3 rows, 2 of them also "small", gives
  // counts["red,small"] = 2.
  for (const auto& [key, outer] : input) {
    if (!outer) continue;
    for (const auto& [value, bitmap] : value_bitmaps_) {
      if (!bitmap) continue;
      Bitmap joint;
      joint.copy(*bitmap);
      joint.Intersect(*outer);
      const uint32_t n = joint.get_count();
      if (n > 0) counts[key + "," + value] = n;
    }
    // When this field is numeric, the first field value's own row count is also stored under its
    // bare key.
    if (rangedmap_ptr_) counts[key] = outer->get_count();
  }
}

// ---------------------------------------------------------------------------
// FieldBitmapGroup

FieldBitmapGroup::FieldBitmapGroup(std::string group_set_name, std::string field_name,
                                   int32_t type_id)
    : BitmapGroupBase(std::move(group_set_name), std::move(field_name), type_id) {}

// A ';' splits one value into several items, and empty items are dropped. A value without ';' is
// kept whole, even when empty. Path groups add a leading '/' to each non-empty item, so "a;/b;;c"
// becomes "/a", "/b" and "/c".
std::vector<std::string> FieldBitmapGroup::normalize(const std::string& value) const {
  std::vector<std::string> items;
  if (value.find(';') != std::string::npos) {
    items = split(value, ";");
  } else {
    items.push_back(value);
  }
  if (dirindex_ptr_) {
    for (std::string& item : items) {
      if (!item.empty() && item[0] != '/') item.insert(item.begin(), '/');
    }
  }
  return items;
}

void FieldBitmapGroup::raise_element_size(int32_t offset) {
  // The sum is widened to 64 bits so that INT32_MAX + 1 cannot overflow. A negative offset gives
  // next <= 0 and leaves the size unchanged, and offset 9 raises the size to at least 10.
  const int64_t next = int64_t{offset} + 1;
  if (next > 0 && static_cast<uint64_t>(next) > element_size_) element_size_ = static_cast<uint64_t>(next);
}

int FieldBitmapGroup::add_field_data(const std::string& value, int32_t offset) {
  auto add = [&](const std::string& item) {
    // One search finds the value or the place for it.
    auto it = value_bitmaps_.lower_bound(item);
    const bool known = it != value_bitmaps_.end() && it->first == item;
    // Inserts at the lower_bound position, so no second search is needed.
    if (!known) it = value_bitmaps_.emplace_hint(it, item, nullptr);
    BitmapPtr& bitmap = it->second;
    // The slot may be null, either because it was just inserted here or because a deletion created
    // it.
    if (!bitmap) bitmap = std::make_shared<Bitmap>();
    // The trie learns a key only on its first insertion and keeps a raw pointer to the bitmap.
    // That pointer stays valid while the slot holds it, which is why clear() drops the trie first.
    if (dirindex_ptr_ && !known) dirindex_ptr_->add_key(item, bitmap.get());
    bitmap->Set(static_cast<uint32_t>(offset));
  };
  // A non-path value without ';' is used as it stands, which gives the same item that normalize
  // would return without building a vector.
  if (!dirindex_ptr_ && value.find(';') == std::string::npos) {
    add(value);  // a single item as it stands
  } else {
    for (const std::string& item : normalize(value)) add(item);
  }
  raise_element_size(offset);
  return 0;
}

int FieldBitmapGroup::add_field_data(int64_t value, int32_t offset) {
  // Integers are indexed as decimal text, for example 42 becomes the key "42". Exact lookups must
  // use the same text.
  get_editable_bitmap(std::to_string(value))->Set(static_cast<uint32_t>(offset));
  raise_element_size(offset);
  return 0;
}

int FieldBitmapGroup::add_field_data(double value, int32_t offset) {
  // The map is created lazily, so a group of any kind can accept numbers.
  if (!rangedmap_ptr_) rangedmap_ptr_ = std::make_shared<RangedMap>();
  const int rc = rangedmap_ptr_->add_offset_and_score(static_cast<uint32_t>(offset), value);
  // When the map rejects the number, the element size is left unchanged.
  if (rc != 0) return rc;
  raise_element_size(offset);
  return 0;
}

int FieldBitmapGroup::add_field_data(float value, int32_t offset) {
  return add_field_data(static_cast<double>(value), offset);
}

int FieldBitmapGroup::delete_field_data(const std::string& value, int32_t offset) {
  // The text variant checks the offset silently, whereas the number variants log the rejection.
  if (!below_element_size(offset, element_size_)) return -1;
  for (const std::string& item : normalize(value)) {
    // Deleting a value never seen before leaves an empty bitmap under that key, and later counts
    // and serialization include it.
    get_editable_bitmap(item)->Unset(static_cast<uint32_t>(offset));
  }
  return 0;
}

int FieldBitmapGroup::delete_field_data(int64_t value, int32_t offset) {
  if (!number_offset_known(*this, offset, value)) return -1;
  get_editable_bitmap(std::to_string(value))->Unset(static_cast<uint32_t>(offset));
  return 0;
}

int FieldBitmapGroup::delete_field_data(double value, int32_t offset) {
  if (!number_offset_known(*this, offset, value)) return -1;
  if (!rangedmap_ptr_) rangedmap_ptr_ = std::make_shared<RangedMap>();
  // The number is removed by offset alone; the value appears only in the log.
  const int rc = rangedmap_ptr_->delete_offset(static_cast<uint32_t>(offset));
  if (rc != 0) {
    engine_log().warn("FieldBitmapGroup::delete_field_data {} delete_offset failed, ret={}",
                      field_name_, rc);
  }
  return rc;
}

int32_t FieldBitmapGroup::stored_type() const {
  // An explicit kind takes precedence. Otherwise the kind is inferred: a trie means path, values
  // add kTypeEnum and a ranged map adds kTypeFloat. A group with neither yields 0.
  if (bitmap_type_id_ != kTypeUnknown) return bitmap_type_id_;
  if (dirindex_ptr_) return kTypePath;
  int32_t implied = 0;
  if (!value_bitmaps_.empty()) implied += kTypeEnum;
  if (rangedmap_ptr_) implied += kTypeFloat;
  return implied;
}

int FieldBitmapGroup::serialize_to_stream(BinaryWriter& out) {
  const int32_t type = stored_type();
  // The three header fields are written before the kind check, so a rejected kind still leaves
  // them in the stream.
  out.put<int32_t>(type);
  out.put<uint32_t>(static_cast<uint32_t>(value_bitmaps_.size()));
  out.put<uint32_t>(static_cast<uint32_t>(element_size_));
  if (type < kTypeEnum || type > kTypePath) {
    engine_log().error("FieldBitmapGroup unknown bitmap_type_id {}", type);
    return -1;
  }
  // Every non-float kind writes a key and an image per value. A null slot is written as an empty
  // image, so the record count matches the value count written above.
  if (type != kTypeFloat) {
    std::string image;
    for (const auto& [key, bitmap] : value_bitmaps_) {
      if (bitmap) {
        // SerializeToString promotes each bitmap, so every value bitmap is compressed after
        // serialization.
        bitmap->SerializeToString(image);
      } else {
        Bitmap().SerializeToString(image);
      }
      out.put_str(key);
      out.put_str(image);
    }
  }
  if (type == kTypeFloat || type == kTypeInt) {
    // The map is created when missing, so a reader of an int or float kind always finds one after
    // the values.
    if (!rangedmap_ptr_) rangedmap_ptr_ = std::make_shared<RangedMap>();
    rangedmap_ptr_->SerializeToStream(out);
  }
  if (type == kTypePath) {
    if (!dirindex_ptr_) dirindex_ptr_ = std::make_shared<DirIndex>();
    dirindex_ptr_->serialize_to_stream(out);
  }
  return 0;
}

int FieldBitmapGroup::parse_from_stream(BinaryReader& in) {
  // Clearing first means nothing from before survives. After a failure, the bitmaps read so far
  // remain, but element_size_ is not taken from the stream.
  clear();
  int32_t type = 0;
  // A short stream returns -3, a kind out of range returns -1, and a negative count returns -2.
  if (!in.get(type)) return -3;
  bitmap_type_id_ = type;
  if (type < kTypeEnum || type > kTypePath) return -1;
  int32_t value_count = 0;
  uint32_t element_size = 0;
  if (!in.get(value_count) || !in.get(element_size)) return -3;
  if (value_count < 0) {
    engine_log().error("FieldBitmapGroup parse_from_stream bitmap_num invalid {} < 0", value_count);
    return -2;
  }
  try {
    if (type != kTypeFloat) {
      // Each record takes at least 8 bytes, so a count of 1000 needs 8000 bytes left. The product
      // is computed in 64 bits, and a count too large for the stream fails before any record is
      // read.
      if (!in.has(uint64_t(value_count) * kMinValueRecord)) return -3;
      std::string key, image;
      for (int32_t i = 0; i < value_count; ++i) {
        if (!in.get_str(key) || !in.get_str(image)) return -3;
        auto bitmap = std::make_shared<Bitmap>();
        // An unreadable image throws, which the catch below turns into -3. A repeated key replaces
        // the earlier bitmap.
        bitmap->ParseFromString(image, true);
        value_bitmaps_[key] = std::move(bitmap);
      }
    }
    if (type == kTypeFloat || type == kTypeInt) {
      auto map = std::make_shared<RangedMap>();
      // The map is installed only after it parses completely.
      if (map->ParseFromStream(in) != 0) return -3;
      rangedmap_ptr_ = std::move(map);
    }
    if (type == kTypePath) {
      auto dir = std::make_shared<DirIndex>();
      if (dir->parse_from_stream(in) != 0) return -3;
      // The trie is rebuilt over the bitmaps owned by value_bitmaps_, so its pointers refer to
      // this group's own bitmaps.
      for (const auto& [key, bitmap] : value_bitmaps_) dir->add_key(key, bitmap.get());
      dirindex_ptr_ = std::move(dir);
    }
  } catch (const std::exception&) {
    return -3;
  }
  // The element size is set only on success and only after everything else has been read.
  element_size_ = element_size;
  return 0;
}

// ---------------------------------------------------------------------------
// FieldBitmapGroupSet

FieldBitmapGroupSet::FieldBitmapGroupSet(std::string group_set_name)
    : group_set_name_(std::move(group_set_name)) {}

FieldBitmapGroupPtr FieldBitmapGroupSet::find_field_group(const std::string& field) const {
  auto it = field_groups_.find(field);
  return it == field_groups_.end() ? nullptr : it->second;
}

int FieldBitmapGroupSet::add_field_group(FieldBitmapGroupPtr group) {
  if (!group) {
    engine_log().error("FieldBitmapGroupSet::add_field_group invalid field_bitmap_group");
    return -1;
  }
  const std::string name = group->field_name();
  // A null group returns -1 and a name already present returns -2; neither changes the set.
  if (field_groups_.count(name) > 0) {
    engine_log().error("FieldBitmapGroupSet::add_field_group duplicated field {}", name);
    return -2;
  }
  field_groups_[name] = group;
  field_names_.insert(name);
  // Each name is filed by kind, and int fields are both range and enum fields. Any other kind is
  // filed by what the group holds.
  switch (group->bitmap_type_id()) {
    case kTypeFloat:
      range_field_names_.insert(name);
      break;
    case kTypeInt:
      range_field_names_.insert(name);
      enum_field_names_.insert(name);
      break;
    case kTypeEnum:
      enum_field_names_.insert(name);
      break;
    case kTypePath:
      path_field_names_.insert(name);
      break;
    default:
      if (group->dirindex()) {
        path_field_names_.insert(name);
      } else {
        if (group->rangedmap()) range_field_names_.insert(name);
        if (!group->value_bitmaps().empty()) enum_field_names_.insert(name);
      }
  }
  return 0;
}

void FieldBitmapGroupSet::raise_element_size(int32_t offset) {
  // Uses the same widening and negative-offset handling as the group's raise_element_size.
  const int64_t next = int64_t{offset} + 1;
  if (next > 0 && static_cast<uint64_t>(next) > element_size_) element_size_ = static_cast<uint64_t>(next);
}

namespace {

// What one of the set's walks over a row's values logs, and whether a group's
// failure ends it: the variants of add_field_data and delete_field_data
// differ only in this.
struct WalkRules {
  // Whether failures are written to the log at all.
  bool logged;
  // The log level used for failures; it has no effect when logged is false.
  spdlog::level::level_enum level;
  // Every constant below sets this flag to false, so a failure lets the walk go on; the text add
  // passes its own rules with it set to true.
  bool stop_on_failure;
};
constexpr WalkRules kSilent{false, spdlog::level::info, false};
constexpr WalkRules kWarnings{true, spdlog::level::warn, false};
constexpr WalkRules kErrors{true, spdlog::level::err, false};

// Hands every value whose field has a group to `apply`(group, value); the
// result is the code of the last group called (0 when none was).
template <typename Value, typename Apply>
int walk_row(const FieldBitmapGroupSet& set, const std::unordered_map<std::string, Value>& values,
             int32_t offset, const char* operation, const WalkRules& rules, Apply apply) {
  int rc = 0;
  // Values whose field has no group are ignored. Map order is unspecified, so an earlier failure
  // followed by a success returns 0.
  for (const auto& [field, value] : values) {
    FieldBitmapGroupPtr group = set.find_field_group(field);
    if (!group) continue;
    rc = apply(*group, value);
    if (rc == 0) continue;
    if (rules.logged) {
      engine_log().log(rules.level, "FieldBitmapGroupSet::{} offset {} field {} value {} failed, ret={}",
                       operation, offset, field, value, rc);
    }
    if (rules.stop_on_failure) break;
  }
  return rc;
}

template <typename Value>
int add_row(const FieldBitmapGroupSet& set, const std::unordered_map<std::string, Value>& values,
            int32_t offset, const WalkRules& rules) {
  return walk_row(set, values, offset, "add_field_data", rules,
                  [offset](FieldBitmapGroup& group, const Value& value) { return group.add_field_data(value, offset); });
}

// -1 (logged by the rules) for an offset at or past the set's element size.
template <typename Value>
int delete_row(const FieldBitmapGroupSet& set, const std::unordered_map<std::string, Value>& values,
               int32_t offset, const WalkRules& rules) {
  // This checks the set's element size, and the number groups then also check their own.
  if (!below_element_size(offset, set.element_size())) {
    if (rules.logged) {
      engine_log().log(rules.level, "FieldBitmapGroupSet::delete_field_data invalid offset {}, element_size {}",
                       offset, set.element_size());
    }
    return -1;
  }
  return walk_row(set, values, offset, "delete_field_data", rules, [offset](FieldBitmapGroup& group, const Value& value) {
    return group.delete_field_data(value, offset);
  });
}

}  // namespace

// A text value that fails ends the row; numbers go on.
int FieldBitmapGroupSet::add_field_data(const std::unordered_map<std::string, std::string>& values,
                                        int32_t offset) {
  // The element size grows even when a group failed, so a later delete at this offset passes the
  // set's check.
  const int rc = add_row(*this, values, offset, {true, spdlog::level::warn, true});
  raise_element_size(offset);
  return rc;
}

int FieldBitmapGroupSet::add_field_data(const std::unordered_map<std::string, int64_t>& values,
                                        int32_t offset) {
  const int rc = add_row(*this, values, offset, kSilent);
  raise_element_size(offset);
  return rc;
}

int FieldBitmapGroupSet::add_field_data(const std::unordered_map<std::string, double>& values,
                                        int32_t offset) {
  const int rc = add_row(*this, values, offset, kSilent);
  raise_element_size(offset);
  return rc;
}

int FieldBitmapGroupSet::add_field_data(const std::unordered_map<std::string, float>& values,
                                        int32_t offset) {
  const int rc = add_row(*this, values, offset, kWarnings);
  raise_element_size(offset);
  return rc;
}

int FieldBitmapGroupSet::delete_field_data(
    const std::unordered_map<std::string, std::string>& values, int32_t offset) {
  // Deletions never shrink the element size.
  return delete_row(*this, values, offset, kWarnings);
}

int FieldBitmapGroupSet::delete_field_data(const std::unordered_map<std::string, int64_t>& values,
                                           int32_t offset) {
  return delete_row(*this, values, offset, kSilent);
}

int FieldBitmapGroupSet::delete_field_data(const std::unordered_map<std::string, double>& values,
                                           int32_t offset) {
  return delete_row(*this, values, offset, kErrors);
}

const Bitmap* FieldBitmapGroupSet::get_bitmap(const std::string& field,
                                              const std::string& value) const {
  FieldBitmapGroupPtr group = find_field_group(field);
  return group ? group->get_bitmap(value) : nullptr;
}

BitmapPtr FieldBitmapGroupSet::make_field_copy(const std::string& field, const std::string& value) {
  FieldBitmapGroupPtr group = find_field_group(field);
  return group ? group->get_bitmap_copy(value) : nullptr;
}

BitmapPtr FieldBitmapGroupSet::make_field_copy(const std::string& field,
                                               const std::vector<std::string>& values) {
  if (values.empty()) return nullptr;
  // A single value returns null when it is absent. Several values return an empty bitmap when
  // nothing is found, and so does an unknown field.
  if (values.size() == 1) return make_field_copy(field, values.front());
  auto out = std::make_shared<Bitmap>();
  FieldBitmapGroupPtr group = find_field_group(field);
  if (!group) return out;
  std::vector<const Bitmap*> found;
  for (const std::string& value : values) {
    if (const Bitmap* b = group->get_bitmap(value)) found.push_back(b);
  }
  // When nothing was found, FastUnion leaves the new bitmap empty.
  out->FastUnion(found);
  return out;
}

BitmapPtr FieldBitmapGroupSet::make_full_temp() const {
  // When live_rows is set, its result is used as the full set of rows instead of the dense range.
  if (live_rows) return live_rows();
  auto out = std::make_shared<Bitmap>();
  // Offsets are 32-bit; an element size past that covers them all.
  const uint64_t end = std::min<uint64_t>(element_size_, 0xFFFFFFFFull);
  // An element size of 5 gives {0..4}, and 0 gives an empty bitmap.
  out->SetRange(0, static_cast<uint32_t>(end));
  return out;
}

BitmapPtr FieldBitmapGroupSet::make_field_exclude_copy(const std::string& field,
                                                       const std::vector<std::string>& values) {
  BitmapPtr out = make_full_temp();
  // With an unknown field or no values, every row is returned.
  if (values.empty() || !find_field_group(field)) return out;
  if (values.size() == 1) {
    // An absent value yields a null pointer, so nothing is excluded.
    out->Exclude(get_bitmap(field, values.front()));
    return out;
  }
  BitmapPtr matched = make_field_copy(field, values);
  if (matched && !matched->empty()) out->Exclude(*matched);
  return out;
}

BitmapPtr FieldBitmapGroupSet::make_path_field_copy(const std::string& field,
                                                    const std::vector<std::string>& paths,
                                                    int32_t depth) {
  FieldBitmapGroupPtr group = find_field_group(field);
  if (!group) return nullptr;
  // Depth -1 with the root or an empty path means the whole universe, which includes rows that
  // have no path.
  if (depth == -1) {
    for (const std::string& p : paths) {
      if (p.empty() || p == "/") return make_full_temp();
    }
  }
  // A group without a trie is not a path field, so it returns null.
  if (!group->dirindex()) return nullptr;
  std::vector<const Bitmap*> collected;
  // Collects every path's matching bitmaps into one list and ORs them together once.
  for (const std::string& p : paths) group->dirindex()->get_merged_bitmaps(p, depth, collected);
  auto out = std::make_shared<Bitmap>();
  out->FastUnion(collected);
  return out;
}

BitmapPtr FieldBitmapGroupSet::make_path_field_exclude_copy(const std::string& field,
                                                            const std::vector<std::string>& paths,
                                                            int32_t depth) {
  BitmapPtr out = make_full_temp();
  BitmapPtr matched = make_path_field_copy(field, paths, depth);
  // A null or empty match leaves the full set unchanged.
  if (matched && !matched->empty()) out->Exclude(*matched);
  return out;
}

BitmapPtr FieldBitmapGroupSet::make_field_prefix_copy(const std::string& field,
                                                      const std::string& prefix) {
  FieldBitmapGroupPtr group = find_field_group(field);
  if (!group) return nullptr;
  // Path keys are stored with a leading '/', so the prefix is adjusted the same way: "a/b" becomes
  // "/a/b".
  if (is_path_field(field) && !prefix.empty() && prefix[0] != '/') {
    return group->get_bitmap_by_prefix("/" + prefix);
  }
  return group->get_bitmap_by_prefix(prefix);
}

BitmapPtr FieldBitmapGroupSet::make_field_contains_copy(const std::string& field,
                                                        const std::string& text) {
  FieldBitmapGroupPtr group = find_field_group(field);
  return group ? group->get_bitmap_by_contains(text) : nullptr;
}

BitmapPtr FieldBitmapGroupSet::make_field_regex_copy(const std::string& field,
                                                     const std::string& pattern) {
  FieldBitmapGroupPtr group = find_field_group(field);
  return group ? group->get_bitmap_by_regex(pattern) : nullptr;
}

BitmapPtr FieldBitmapGroupSet::make_range_copy(bool range_out, const std::string& field,
                                               double upper, bool upper_inclusive, double lower,
                                               bool lower_inclusive) const {
  FieldBitmapGroupPtr group = find_field_group(field);
  if (!group) {
    engine_log().error("make_range_copy failed, cannot find {} in {}\n", field, field_groups_.size());
    return nullptr;
  }
  return group->get_bitmap_in_range(range_out, upper, upper_inclusive, lower, lower_inclusive);
}

BitmapPtr FieldBitmapGroupSet::make_range2d_copy(const std::vector<std::string>& fields,
                                                 const std::vector<double>& center,
                                                 double radius) const {
  // Takes exactly two fields and two coordinates, in x-then-y order, and both fields must have a
  // ranged map.
  if (fields.size() != 2 || center.size() != 2) return nullptr;
  FieldBitmapGroupPtr x = find_field_group(fields[0]);
  FieldBitmapGroupPtr y = find_field_group(fields[1]);
  if (!x || !y || !x->rangedmap() || !y->rangedmap()) return nullptr;
  RangedMap2D circle(x->rangedmap().get(), y->rangedmap().get());
  return circle.get_range2d_bitmap_with_slot_data(center[0], center[1], radius);
}

int FieldBitmapGroupSet::count_field_enums(const std::string& field, ValueCounts& counts,
                                           const BitmapPtr& filter) {
  FieldBitmapGroupPtr group = find_field_group(field);
  if (!group) return -1;
  ValueBitmaps scratch;
  group->count_field_enums(counts, scratch, filter);
  return 0;
}

int FieldBitmapGroupSet::count_field_enums(const std::vector<std::string>& fields,
                                           ValueCounts& counts, const BitmapPtr& filter) {
  // One field uses the single-field count. Zero or more than two fields return -2, a missing first
  // group returns -3 and a missing second group returns -4.
  if (fields.size() == 1) return count_field_enums(fields[0], counts, filter);
  if (fields.empty() || fields.size() > 2) return -2;
  FieldBitmapGroupPtr first = find_field_group(fields[0]);
  if (field_groups_.empty() || !first) return -3;
  FieldBitmapGroupPtr second = find_field_group(fields[1]);
  if (!second) return -4;
  ValueCounts first_counts;
  ValueBitmaps per_value;
  // The first field's own counts are discarded, and only its per-value bitmaps feed the pair
  // counts. With a filter, those bitmaps are filtered copies, so the pairs count only rows inside
  // the filter.
  first->count_field_enums(first_counts, per_value, filter);
  second->count_field_enums(counts, per_value);
  return 0;
}

RecallResultPtr FieldBitmapGroupSet::get_topk_result(const std::string& field, int32_t k,
                                                     bool order,
                                                     const OffsetSkipPredicate& skip) const {
  FieldBitmapGroupPtr group = find_field_group(field);
  return group ? group->get_topk_result(k, order, skip) : nullptr;
}

RecallResultPtr FieldBitmapGroupSet::get_topk_result_center1d(
    const std::string& field, int32_t k, bool order, double center,
    const OffsetSkipPredicate& skip) const {
  FieldBitmapGroupPtr group = find_field_group(field);
  return group ? group->get_topk_result_center1d(k, order, center, skip) : nullptr;
}

RecallResultPtr FieldBitmapGroupSet::get_topk_result_with_conditions(
    const std::vector<std::string>& fields, int32_t k, const std::vector<bool>& orders,
    const OffsetSkipPredicate& skip) const {
  // One order flag per field.
  if (fields.empty() || orders.size() < fields.size()) return nullptr;
  // The first field ranks the results. Every later field becomes a condition with its own order
  // flag and must have a ranged map.
  FieldBitmapGroupPtr ranked = find_field_group(fields[0]);
  if (!ranked) return nullptr;
  std::vector<RangedMapCondition> conditions;
  for (size_t i = 1; i < fields.size(); ++i) {
    FieldBitmapGroupPtr group = find_field_group(fields[i]);
    if (!group || !group->rangedmap()) return nullptr;
    conditions.emplace_back(group->rangedmap(), orders[i]);
  }
  return ranked->get_topk_result_with_conditions(k, orders[0], skip, conditions);
}

int FieldBitmapGroupSet::serialize_set_to_stream(BinaryWriter& out) {
  // Both sizes are cut to 32 bits and written as signed values.
  const auto group_count = static_cast<int32_t>(static_cast<uint32_t>(field_groups_.size()));
  const auto element_size = static_cast<int32_t>(static_cast<uint32_t>(element_size_));
  // Writes the version that parse_set_from_stream requires.
  out.put<int32_t>(1);
  out.put<int32_t>(group_count);
  out.put<int32_t>(element_size);
  // A set with no groups writes only the header; an element size that reads as zero or negative as
  // int32 skips the loop too.
  if (group_count <= 0 && element_size <= 0) return 0;
  for (const auto& [name, group] : field_groups_) {
    // A null or unnamed group ends the write with -1, after the earlier groups have already been
    // written.
    if (!group || name.empty()) {
      engine_log().error("FieldBitmapGroupSet::serialize_set_to_stream wrong data: [{}]", name);
      return -1;
    }
    // Each group is preceded by its name, which the parser reads before the group record.
    out.put_str(name);
    const int rc = group->serialize_to_stream(out);
    if (rc != 0) {
      engine_log().error("FieldBitmapGroupSet::serialize_to_stream failed: {}", rc);
      return rc;
    }
  }
  return 0;
}

int FieldBitmapGroupSet::parse_set_from_stream(BinaryReader& in) {
  int32_t version = 0;
  // Only version 1 is accepted.
  if (!in.get(version) || version != 1) {
    engine_log().error("FieldBitmapGroupSet group_set_version_1 {}", version);
    return -1;
  }
  int32_t group_count = 0;
  uint32_t element_size = 0;
  if (!in.get(group_count) || !in.get(element_size)) return -1;
  for (int32_t i = 0; i < group_count; ++i) {
    std::string name;
    // Stays -3 when the name cannot be read, so the placeholder group is never parsed or added.
    int rc = -3;
    auto group = std::make_shared<FieldBitmapGroup>(group_set_name_, "", kTypeUnknown);
    if (in.get_str(name)) {
      group = std::make_shared<FieldBitmapGroup>(group_set_name_, name, kTypeUnknown);
      rc = group->parse_from_stream(in);
    }
    if (rc != 0) {
      engine_log().error("FieldBitmapGroupSet field_name {} parse failed {}", name, rc);
      return rc;
    }
    // A repeated name in the stream fails with -2, and the groups already added stay in the set.
    rc = add_field_group(group);
    if (rc != 0) {
      engine_log().error("FieldBitmapGroupSet field_name {} add_field_group failed {}", name, rc);
      return rc;
    }
  }
  // The element size is set only after every group has been parsed and added.
  element_size_ = element_size;
  return 0;
}

}  // namespace vectordb
