/*
 * Builds the filter operator tree from a search's JSON and evaluates it into row bitmaps.
 * parse_filter_value looks up each "op" name in a static registry, loads the operator from its
 * JSON object, and recurses through a logic operator's "conds", refusing logic operators nested at
 * kMaxFilterDepth or deeper. Evaluation hands a bitmap down each "and"/"or" level: every operator
 * computes its own rows from the FieldBitmapGroupSet, and combine merges them with the input
 * according to the parent's name. get_json_doc writes each valid operator back in the shape
 * load_json_doc reads.
 */
#include "index/detail/scalar/filter/filter_ops.h"

#include <cctype>
#include <limits>

#include "common/log.h"

namespace vectordb {
namespace {

// Parent names compared by combine and the operators; with no input, combine returns the own
// bitmap whatever the name.
constexpr const char* kAnd = "and";
constexpr const char* kOr = "or";
// Marks an open end: a range bound at plus or minus this value is left out when
// RangeOp::get_json_doc writes the bounds back.
constexpr double kDoubleMax = std::numeric_limits<double>::max();

// The combination rule shared by every operator: at the root the own bitmap is
// the result; under "or" it is united into the input; under "and" it narrows
// the input, or the result is null when there is none; under anything else the
// result is null.
template <typename Own>
BitmapPtr combine(BitmapPtr input, const std::string& parent_name, Own own) {
  if (!input) return own();
  if (parent_name == kOr) {
    // A null own bitmap leaves the united input unchanged, so under "or" a child with no rows
    // never shrinks the result.
    if (BitmapPtr mine = own()) input->Union(*mine);
    return input;
  }
  if (parent_name == kAnd) {
    BitmapPtr mine = own();
    // A null own bitmap under "and" makes the whole result null rather than returning the
    // untouched input.
    if (!mine) return nullptr;
    input->Intersect(*mine);
    return input;
  }
  return nullptr;
}

// Reads "field" as a string or an array of strings: 0, -1 (no member) or -2.
int read_fields(const rapidjson::Value& value, std::vector<std::string>& fields) {
  if (!value.IsObject()) return -1;
  const auto it = value.FindMember("field");
  if (it == value.MemberEnd()) return -1;
  const rapidjson::Value& field = it->value;
  if (field.IsString()) {
    fields = {std::string(field.GetString(), field.GetStringLength())};
    return 0;
  }
  if (!field.IsArray()) return -2;
  // Array items that are not strings are skipped; e.g. ["a", 3, "b"] gives {a, b}, and an array
  // holding no string gives -2.
  for (const auto& item : field.GetArray()) {
    if (item.IsString()) fields.emplace_back(item.GetString(), item.GetStringLength());
  }
  return fields.empty() ? -2 : 0;
}

// The same six characters that std::isspace accepts in the C locale, but without depending on the
// current locale.
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Declared ahead because LogicOpBase::parse_conds_ops recurses into it for each child.
FilterOpPtr parse_filter_value(const rapidjson::Value& doc, int nesting);

}  // namespace

// ---------------------------------------------------------------------------
// Logic operators

void LogicOpBase::add_cond(FilterOpPtr cond) {
  // Null conditions are dropped, so conds_ never holds a null child and evaluation can dereference
  // each one.
  if (cond) conds_.push_back(std::move(cond));
}

// Each child is parsed one level deeper, and the first bad element stops the parse: -1 no "conds",
// -2 not an array or empty, -3 an element that is not an object, -4 a child that failed.
int LogicOpBase::parse_conds_ops(const rapidjson::Value& value) {
  const std::string name = op_name();
  if (!value.IsObject() || !value.HasMember("conds")) {
    engine_log().warn("LogicOpBase '{}' parse_conds_ops failed: missing required field 'conds'", name);
    return -1;
  }
  const rapidjson::Value& conds = value["conds"];
  if (!conds.IsArray()) {
    engine_log().warn("LogicOpBase '{}' parse_conds_ops failed: field 'conds' must be array, got type {}",
                      name, json_type_number(conds));
    return -2;
  }
  if (conds.Empty()) {
    engine_log().warn("LogicOpBase '{}' parse_conds_ops: empty 'conds' array", name);
    return -2;
  }
  for (rapidjson::SizeType i = 0; i < conds.Size(); ++i) {
    const rapidjson::Value& element = conds[i];
    if (!element.IsObject()) {
      engine_log().warn("LogicOpBase '{}' parse_conds_ops failed: conds[{}] must be object, got type {}",
                        name, i, json_type_number(element));
      return -3;
    }
    FilterOpPtr child = parse_filter_value(element, nesting_ + 1);
    if (!child) {
      engine_log().warn("LogicOpBase '{}' parse_conds_ops failed: conds[{}] parse failed", name, i);
      return -4;
    }
    // Once any child reports empty conds the flag stays set for this operator.
    empty_conds_ = empty_conds_ || child->is_empty_conds();
    conds_.push_back(std::move(child));
  }
  return 0;
}

int AndOp::load_json_doc(const rapidjson::Value& value) {
  const int rc = parse_conds_ops(value);
  if (rc != 0) return rc;
  // Only a literal true turns the option on; a missing member, false or any other type leaves it
  // off.
  const auto it = value.FindMember("ignore_empty_condition");
  if (it != value.MemberEnd() && it->value.IsTrue()) ignore_empty_condition_ = true;
  // valid_ is set only after every child parsed, and get_json_doc refuses to write an operator
  // without it.
  valid_ = true;
  return 0;
}

int OrOp::load_json_doc(const rapidjson::Value& value) {
  const int rc = parse_conds_ops(value);
  if (rc != 0) return rc;
  valid_ = true;
  return 0;
}

BitmapPtr LogicOpBase::calc_self_bitmap(const FieldBitmapGroupSetPtr& set) const {
  const std::string name = op_name();
  if (ignore_empty_condition_) {
    // Only the children that can be evaluated take part.
    BitmapPtr acc;
    for (const FilterOpPtr& child : conds_) {
      BitmapPtr mine = child->calc_bitmap(set, nullptr, kAnd);
      if (!mine) continue;
      if (!acc) {
        acc = std::move(mine);
      } else {
        acc->Intersect(*mine);
      }
    }
    return acc;
  }
  BitmapPtr acc;
  for (const FilterOpPtr& child : conds_) {
    // Children are folded left to right, each receiving the accumulator with this operator's name
    // as parent; the first child sees a null input and returns its own rows.
    acc = child->calc_bitmap(set, acc, name);
    // Under "and" a null accumulator can never gain rows back, so the remaining children are not
    // evaluated.
    if (!acc && name == kAnd) return nullptr;
  }
  return acc;
}

BitmapPtr LogicOpBase::calc_bitmap(const FieldBitmapGroupSetPtr& set, BitmapPtr input,
                                   const std::string& parent_name) const {
  // The whole subtree is evaluated first, then merged into the input by the parent's rule.
  return combine(std::move(input), parent_name, [&] { return calc_self_bitmap(set); });
}

bool LogicOpBase::need_materialized_index() const {
  // True as soon as one direct child reports the need, which it does when any of its own
  // descendants do.
  for (const FilterOpPtr& child : conds_) {
    if (child->need_materialized_index()) return true;
  }
  return false;
}

JsonDocPtr LogicOpBase::get_json_doc() const {
  const std::string name = op_name();
  if (!valid_) {
    engine_log().warn("LogicOpBase '{}' get_json_doc failed: operator is not valid", name);
    return nullptr;
  }
  JsonDocPtr doc = new_json_doc();
  auto& alloc = doc->GetAllocator();
  rapidjson::Value conds(rapidjson::kArrayType);
  for (const FilterOpPtr& child : conds_) {
    JsonDocPtr written = child->get_json_doc();
    // One child that cannot be written fails the whole document, so a partial tree is never
    // returned.
    if (!written) return nullptr;
    conds.PushBack(rapidjson::Value(*written, alloc), alloc);
  }
  doc->AddMember("conds", conds, alloc);
  if (ignore_empty_condition_) doc->AddMember("ignore_empty_condition", true, alloc);
  return doc;
}

// ---------------------------------------------------------------------------
// Field operators

int FieldOpBase::parse_conds_ops(const rapidjson::Value& value) {
  // Codes: -1 or -2 from read_fields, -3 when "conds" is missing.
  const int rc = read_fields(value, fields_);
  if (rc != 0) return rc;
  const auto it = value.FindMember("conds");
  if (it == value.MemberEnd()) return -3;
  const rapidjson::Value& conds = it->value;
  // A "conds" that is not an array, or is empty, still loads: empty_conds_ is set and no values
  // are kept.
  if (!conds.IsArray() || conds.Empty()) {
    empty_conds_ = true;
    return 0;
  }
  // Values must be all numbers or all strings: a string after a number gives -6, a number after a
  // string gives -5, and any other type (a float, an object) gives -7.
  enum class Kind { kNone, kNumber, kString } previous = Kind::kNone;
  for (const auto& item : conds.GetArray()) {
    if (item.IsInt64() || item.IsBool()) {
      if (previous == Kind::kString) return -5;
      const int64_t n = item.IsBool() ? (item.GetBool() ? 1 : 0) : item.GetInt64();
      int_conds_.push_back(n);
      // Numbers are kept twice, the string form feeding the value lookups; e.g. [3, true] gives
      // int_conds_ {3, 1} and str_conds_ {"3", "1"}.
      str_conds_.push_back(std::to_string(n));
      previous = Kind::kNumber;
    } else if (item.IsString()) {
      if (previous == Kind::kNumber) return -6;
      str_conds_.emplace_back(item.GetString(), item.GetStringLength());
      previous = Kind::kString;
    } else {
      return -7;
    }
  }
  return 0;
}

JsonDocPtr FieldOpBase::get_json_doc() const {
  if (!valid_) return nullptr;
  JsonDocPtr doc = new_json_doc();
  auto& alloc = doc->GetAllocator();
  add_json_fields(*doc, fields_);
  rapidjson::Value conds(rapidjson::kArrayType);
  // int_conds_ takes precedence when present, so numbers are written back as numbers rather than
  // as their string copies.
  if (!int_conds_.empty()) {
    for (int64_t n : int_conds_) conds.PushBack(rapidjson::Value(n), alloc);
  } else {
    for (const std::string& s : str_conds_) {
      conds.PushBack(rapidjson::Value(s.c_str(), static_cast<rapidjson::SizeType>(s.size()), alloc), alloc);
    }
  }
  doc->AddMember("conds", conds, alloc);
  return doc;
}

// Returns the depth from "para": 0 to 50 for "-d=N", -1 when there is none or it is negative, -2
// on an unreadable value.
int32_t parse_dir_semantic_para(const rapidjson::Value& op) {
  if (!op.IsObject()) return -1;
  const auto it = op.FindMember("para");
  if (it == op.MemberEnd()) return -1;
  const rapidjson::Value& para = it->value;
  std::string text;
  if (para.IsString()) {
    text.assign(para.GetString(), para.GetStringLength());
  } else if (para.IsArray()) {
    // Only the first element is used; an empty array or one starting with a non-string leaves the
    // text empty and yields -1.
    if (!para.Empty() && para[0].IsString()) {
      text.assign(para[0].GetString(), para[0].GetStringLength());
      if (para.Size() > 1) {
        engine_log().warn(
            "parse_dir_semantic_para: 'para' array has multiple values, only the first one is used.");
      }
    }
  } else {
    engine_log().error("parse_dir_semantic_para: 'para' must be a string or array of strings.");
    return -2;
  }
  // Every blank is dropped before matching, so " - d = 7 " reads as "-d=7".
  std::string compact;
  for (char c : text) {
    if (!is_blank(c)) compact.push_back(c);
  }
  if (compact.rfind("-d=", 0) == 0) {
    // An optional sign, then digits; whatever follows is ignored.
    size_t i = 3;
    bool negative = false;
    if (i < compact.size() && (compact[i] == '+' || compact[i] == '-')) {
      negative = compact[i] == '-';
      ++i;
    }
    int64_t n = 0;
    size_t digits = 0;
    bool overflow = false;
    // The cap one above INT32_MAX lets "-d=-2147483648" reach INT32_MIN after negation, while a
    // longer run of digits stops early as overflow.
    for (; i < compact.size() && std::isdigit(static_cast<unsigned char>(compact[i])); ++i, ++digits) {
      n = n * 10 + (compact[i] - '0');
      if (n > int64_t{std::numeric_limits<int32_t>::max()} + 1) overflow = true;
      if (overflow) break;
    }
    if (negative) n = -n;
    if (digits == 0 || overflow || n > std::numeric_limits<int32_t>::max() ||
        n < std::numeric_limits<int32_t>::min()) {
      engine_log().error("parse_dir_semantic_para: depth_ stoi failed from para string: {}", compact);
      return -2;
    }
    // A negative depth is treated like no depth; e.g. "-d=-5" gives -1.
    if (n < 0) return -1;
    // Depths are capped at 50; e.g. "-d=120x" reads 120, ignores the trailing "x", and returns 50.
    return n > 50 ? 50 : static_cast<int32_t>(n);
  }
  // Other text is ignored with a warning and yields -1, like a missing "para".
  if (!compact.empty()) {
    engine_log().warn("parse_dir_semantic_para: invalid 'para' content: [{}]. It will be ignored.", compact);
  }
  return -1;
}

int ValueListOpBase::load_json_doc(const rapidjson::Value& value) {
  const int rc = parse_conds_ops(value);
  if (rc != 0) return rc;
  depth_ = parse_dir_semantic_para(value);
  // Only -2 fails the load; -1 means no depth and the operator stays usable.
  if (depth_ == -2) return -1;
  valid_ = true;
  return 0;
}

BitmapPtr MustOp::calc_self_bitmap(const FieldBitmapGroupSetPtr& set) const {
  // Only the first field is used; a path field matches with depth_, any other field by the exact
  // values in str_conds_.
  if (fields_.empty() || !set) return nullptr;
  const std::string& field = fields_.front();
  if (set->is_path_field(field)) return set->make_path_field_copy(field, str_conds_, depth_);
  return set->make_field_copy(field, str_conds_);
}

BitmapPtr MustOp::calc_bitmap(const FieldBitmapGroupSetPtr& set, BitmapPtr input,
                              const std::string& parent_name) const {
  // With no values the result is null whatever the input or parent.
  if (str_conds_.empty()) return nullptr;
  return combine(std::move(input), parent_name, [&] { return calc_self_bitmap(set); });
}

// The exclusion bitmap itself is only built at the root or under "or", where a standalone set of
// rows is needed.
BitmapPtr MustNotOp::calc_self_bitmap(const FieldBitmapGroupSetPtr& set) const {
  if (!set) return nullptr;
  const std::string field = fields_.empty() ? std::string() : fields_.front();
  if (set->is_path_field(field)) return set->make_path_field_exclude_copy(field, str_conds_, depth_);
  return set->make_field_exclude_copy(field, str_conds_);
}

BitmapPtr MustNotOp::calc_bitmap(const FieldBitmapGroupSetPtr& set, BitmapPtr input,
                                 const std::string& parent_name) const {
  if (!input) return calc_self_bitmap(set);
  if (parent_name == kOr) {
    if (BitmapPtr mine = calc_self_bitmap(set)) input->Union(*mine);
    return input;
  }
  // Any parent other than "and" or "or" gives null, as in combine.
  if (parent_name != kAnd) return nullptr;
  // Under "and" the listed values' rows leave the input directly: the
  // complement of all rows is never built.
  if (!set || fields_.empty() || str_conds_.empty()) return input;
  const std::string& field = fields_.front();
  // A single value's stored bitmap is excluded directly; several are first united by
  // make_field_copy so the input is narrowed by one Exclude.
  if (str_conds_.size() == 1) {
    input->Exclude(set->get_bitmap(field, str_conds_.front()));
    return input;
  }
  BitmapPtr listed = set->make_field_copy(field, str_conds_);
  if (listed) input->Exclude(*listed);
  return input;
}

// ---------------------------------------------------------------------------
// Ranges

void RangeOp::set_greater_than(double value, bool inclusive) {
  // Setting one bound leaves the other as it was and marks the range valid.
  lower_ = value;
  lower_inclusive_ = inclusive;
  valid_ = true;
}

void RangeOp::set_less_than(double value, bool inclusive) {
  upper_ = value;
  upper_inclusive_ = inclusive;
  valid_ = true;
}

// Checked in order: exactly two center coordinates (-1), exactly two fields already loaded (-2), a
// positive radius (-3); a NaN radius also gives -3, since !(NaN > 0).
int RangeOp::set_center_radius(const std::vector<double>& center, double radius) {
  if (center.size() != 2) return -1;
  if (fields_.size() != 2) return -2;
  if (!(radius > 0)) return -3;
  center_ = center;
  radius_ = radius;
  valid_ = true;
  return 0;
}

int RangeOp::set_center_radius(const std::vector<float>& center, float radius) {
  return set_center_radius(std::vector<double>(center.begin(), center.end()), static_cast<double>(radius));
}

int RangeOp::load_json_doc(const rapidjson::Value& value) {
  // Cleared first so that any early return leaves the operator unusable.
  valid_ = false;
  const int rc = read_fields(value, fields_);
  if (rc != 0) return rc;
  const auto center_it = value.FindMember("center");
  if (center_it != value.MemberEnd()) {
    const rapidjson::Value& center = center_it->value;
    // A center that is present must be a non-empty array of numbers, or the load fails.
    if (!center.IsArray() || center.Empty()) return -3;
    center_.clear();
    for (const auto& item : center.GetArray()) {
      double c = 0;
      if (get_json_double_value(item, c) != 0) return -1;
      center_.push_back(c);
    }
  }
  const auto radius_it = value.FindMember("radius");
  if (radius_it != value.MemberEnd()) {
    if (get_json_double_value(radius_it->value, radius_) != 0) return -1;
    if (radius_ < 0) return 0;  // loads, but stays invalid
  }
  // Two fields mean a circle query: it needs exactly two center coordinates and a non-negative
  // radius, and no bound keys are read.
  if (fields_.size() == 2) {
    if (center_.size() != 2 || radius_ < 0) return -5;
    valid_ = true;
    return 0;
  }
  if (fields_.size() != 1) return -5;

  // A single field means a 1-D range that starts fully open and exclusive at both ends.
  lower_ = -kDoubleMax;
  upper_ = kDoubleMax;
  lower_inclusive_ = false;
  upper_inclusive_ = false;
  bool bounded = false;
  // One center coordinate gives a closed interval; e.g. center [10] with radius 2 gives [8, 12],
  // and bounds read next override either end.
  if (center_.size() == 1) {
    lower_ = center_[0] - radius_;
    upper_ = center_[0] + radius_;
    lower_inclusive_ = upper_inclusive_ = true;
    bounded = true;
  }
  auto read_bound = [&](const char* inclusive_key, const char* exclusive_key, double& bound,
                        bool& inclusive) {
    // The inclusive key is tried first, so when both "gte" and "gt" are present "gte" wins and
    // "gt" is ignored.
    for (const char* key : {inclusive_key, exclusive_key}) {
      const auto it = value.FindMember(key);
      if (it == value.MemberEnd()) continue;
      if (get_json_double_value(it->value, bound) != 0) return -1;
      // A pointer comparison, which holds because key is always one of the two pointers passed in.
      inclusive = key == inclusive_key;
      bounded = true;
      return 0;
    }
    return 0;
  };
  if (read_bound("gte", "gt", lower_, lower_inclusive_) != 0) return -1;
  if (read_bound("lte", "lt", upper_, upper_inclusive_) != 0) return -1;
  // Neither a center nor any bound gives -4, so a range with no limits is never loaded.
  if (!bounded) return -4;
  valid_ = true;
  return 0;
}

BitmapPtr RangeOp::calc_self_bitmap(const FieldBitmapGroupSetPtr& set) const {
  if (!set || fields_.empty()) return nullptr;
  // A circle needs two fields and two center coordinates; anything else uses the first field's 1-D
  // bounds, inverted when range_out_ is set.
  if (fields_.size() == 2 && center_.size() == 2) {
    return set->make_range2d_copy(fields_, center_, radius_);
  }
  return set->make_range_copy(range_out_, fields_.front(), upper_, upper_inclusive_, lower_,
                              lower_inclusive_);
}

BitmapPtr RangeOp::calc_bitmap(const FieldBitmapGroupSetPtr& set, BitmapPtr input,
                               const std::string& parent_name) const {
  if (!valid_) return nullptr;
  return combine(std::move(input), parent_name, [&] { return calc_self_bitmap(set); });
}

JsonDocPtr RangeOp::get_json_doc() const {
  if (!valid_) return nullptr;
  JsonDocPtr doc = new_json_doc();
  auto& alloc = doc->GetAllocator();
  add_json_fields(*doc, fields_);
  // Each bound is written under the key matching its inclusivity; open ends are left out.
  if (lower_ > -kDoubleMax) doc->AddMember(rapidjson::StringRef(lower_inclusive_ ? "gte" : "gt"), lower_, alloc);
  if (upper_ < kDoubleMax) doc->AddMember(rapidjson::StringRef(upper_inclusive_ ? "lte" : "lt"), upper_, alloc);
  // For a 1-D range from center [10] and radius 2, both "gte"/"lte" 8/12 and center/radius are
  // written; on reload the bounds override the center's, giving the same interval. Center
  // coordinates are written rounded to float precision.
  if (radius_ > 0 || center_.size() >= 2) {
    rapidjson::Value center(rapidjson::kArrayType);
    for (double c : center_) center.PushBack(static_cast<double>(static_cast<float>(c)), alloc);
    doc->AddMember("center", center, alloc);
    doc->AddMember("radius", radius_, alloc);
  }
  return doc;
}

// ---------------------------------------------------------------------------
// Labels

int LabelInOp::load_json_doc(const rapidjson::Value& value) {
  // Codes: -3 no "labels", -4 not an array or empty, -8 an element that is not an integer.
  if (!value.IsObject() || !value.HasMember("labels")) return -3;
  const rapidjson::Value& labels = value["labels"];
  if (!labels.IsArray() || labels.Empty()) return -4;
  labels_.clear();
  for (const auto& item : labels.GetArray()) {
    if (item.IsUint64()) {
      labels_.push_back(item.GetUint64());
    } else if (item.IsInt64()) {
      // e.g. -1 is stored as 18446744073709551615.
      labels_.push_back(static_cast<uint64_t>(item.GetInt64()));  // two's complement
    } else {
      return -8;
    }
  }
  valid_ = true;
  return 0;
}

BitmapPtr LabelInOp::calc_self_bitmap(const FieldBitmapGroupSetPtr& set) const {
  // Null when there are no labels, no set, or no conversion function installed in the set.
  if (labels_.empty() || !set || !set->convert_label_u64_to_offset) return nullptr;
  std::vector<uint32_t> offsets;
  // Exceptions from the converter are caught and logged, so a failing lookup yields null instead
  // of leaving the evaluation.
  try {
    if (!set->convert_label_u64_to_offset(labels_, offsets)) return nullptr;
  } catch (const std::exception& e) {
    engine_log().error("LabelInOp: convert_label_u64_to_offset exception: {}", e.what());
    return nullptr;
  } catch (...) {
    engine_log().error("LabelInOp: convert_label_u64_to_offset unknown exception");
    return nullptr;
  }
  // Labels that map to no offsets give null, not an empty bitmap.
  if (offsets.empty()) return nullptr;
  auto out = std::make_shared<Bitmap>();
  out->SetMany(offsets);
  return out;
}

BitmapPtr LabelInOp::calc_bitmap(const FieldBitmapGroupSetPtr& set, BitmapPtr input,
                                 const std::string& parent_name) const {
  if (labels_.empty()) return nullptr;
  return combine(std::move(input), parent_name, [&] { return calc_self_bitmap(set); });
}

JsonDocPtr LabelInOp::get_json_doc() const {
  if (!valid_) return nullptr;
  JsonDocPtr doc = new_json_doc();
  auto& alloc = doc->GetAllocator();
  rapidjson::Value labels(rapidjson::kArrayType);
  for (uint64_t l : labels_) labels.PushBack(rapidjson::Value(l), alloc);
  doc->AddMember("labels", labels, alloc);
  return doc;
}

// ---------------------------------------------------------------------------
// Text matchers

struct TextMatchKind {
  const char* name;
  const char* member;  // the member that holds the text
  BitmapPtr (FieldBitmapGroupSet::*select)(const std::string& field, const std::string& text);
};

namespace {

// e.g. "contains" reads its text from "substring" and "regex" from "pattern".
const TextMatchKind kPrefixMatch{"prefix", "prefix", &FieldBitmapGroupSet::make_field_prefix_copy};
const TextMatchKind kContainsMatch{"contains", "substring", &FieldBitmapGroupSet::make_field_contains_copy};
const TextMatchKind kRegexMatch{"regex", "pattern", &FieldBitmapGroupSet::make_field_regex_copy};

}  // namespace

std::string TextMatchOp::op_name() const { return kind_->name; }

void TextMatchOp::set_text(const std::string& text) {
  pattern_ = text;
  valid_ = true;
}

// Codes: -1 no "field", -2 a field that is not a single string (arrays are refused here), -3 no
// text member, -4 a text member that is not a string.
int TextMatchOp::load_json_doc(const rapidjson::Value& value) {
  if (!value.IsObject() || !value.HasMember("field")) return -1;
  const rapidjson::Value& field = value["field"];
  if (!field.IsString()) return -2;
  fields_ = {std::string(field.GetString(), field.GetStringLength())};
  const auto it = value.FindMember(kind_->member);
  if (it == value.MemberEnd()) return -3;
  if (!it->value.IsString()) return -4;
  // An empty text is still marked valid; calc_bitmap then yields null.
  set_text(std::string(it->value.GetString(), it->value.GetStringLength()));
  return 0;
}

BitmapPtr TextMatchOp::calc_bitmap(const FieldBitmapGroupSetPtr& set, BitmapPtr input,
                                   const std::string& parent_name) const {
  if (pattern_.empty()) return nullptr;
  return combine(std::move(input), parent_name, [&] { return calc_self_bitmap(set); });
}

JsonDocPtr TextMatchOp::get_json_doc() const {
  JsonDocPtr doc = FieldOpBase::get_json_doc();
  // The text goes back under the member it is read from, so that the written
  // form loads again.
  if (doc) add_json_string(*doc, kind_->member, pattern_);
  return doc;
}

BitmapPtr TextMatchOp::calc_self_bitmap(const FieldBitmapGroupSetPtr& set) const {
  // Calls the kind's member function on the set; null without a set or a field.
  return set && !fields_.empty() ? ((*set).*(kind_->select))(fields_.front(), pattern_) : nullptr;
}

// ---------------------------------------------------------------------------
// Registry and parsing

const std::unordered_map<std::string, FilterOpFactory>& get_filter_op_registry() {
  // Built once on first call; "range" and "geo_range" build the same operator, and "range_out"
  // differs only by the inverted flag.
  static const std::unordered_map<std::string, FilterOpFactory> kRegistry = {
      {"and", [] { return std::make_shared<AndOp>(); }},
      {"or", [] { return std::make_shared<OrOp>(); }},
      {"must", [] { return std::make_shared<MustOp>(); }},
      {"must_not", [] { return std::make_shared<MustNotOp>(); }},
      {"range", [] { return std::make_shared<RangeOp>(false); }},
      {"geo_range", [] { return std::make_shared<RangeOp>(false); }},
      {"range_out", [] { return std::make_shared<RangeOp>(true); }},
      {"label_in", [] { return std::make_shared<LabelInOp>(); }},
      {"prefix", [] { return std::make_shared<TextMatchOp>(kPrefixMatch); }},
      {"contains", [] { return std::make_shared<TextMatchOp>(kContainsMatch); }},
      {"regex", [] { return std::make_shared<TextMatchOp>(kRegexMatch); }},
  };
  return kRegistry;
}

FilterOpPtr make_filter_op_by_opname(const std::string& name) {
  const auto& registry = get_filter_op_registry();
  const auto it = registry.find(name);
  if (it == registry.end()) {
    engine_log().warn(
        "Unsupported filter op '{}'. Supported ops: and, or, must, must_not, range, geo_range, "
        "range_out, label_in, prefix, contains, regex",
        name);
    return nullptr;
  }
  // Each call builds a fresh operator, so parsed trees never share nodes.
  return it->second();
}

int parse_and_precheck_op_parts(const rapidjson::Document& doc, bool& has_filter, bool& has_sorter) {
  has_filter = false;
  has_sorter = false;
  // Codes: -1 on a parse error or a non-object document; otherwise 0 with the chosen parts.
  if (doc.HasParseError() || !doc.IsObject()) return -1;
  // A "filter" member means a filter, plus a sorter if one is present; only "sorter" means a
  // sorter alone; neither means the whole document is read as a bare filter.
  if (doc.HasMember("filter")) {
    has_filter = true;
    has_sorter = doc.HasMember("sorter");
  } else if (doc.HasMember("sorter")) {
    has_sorter = true;
  } else {
    has_filter = true;
  }
  return 0;
}

FilterOpPtr parse_filter_json_doc_outter(const rapidjson::Value& doc) {
  // Accepts either {"filter": {...}} or the filter object itself.
  if (doc.IsObject()) {
    const auto it = doc.FindMember("filter");
    if (it != doc.MemberEnd()) return parse_filter_json_doc(it->value);
  }
  return parse_filter_json_doc(doc);
}

FilterOpPtr parse_filter_json_doc(const rapidjson::Value& doc) { return parse_filter_value(doc, 0); }

namespace {

FilterOpPtr parse_filter_value(const rapidjson::Value& doc, int nesting) {
  if (!doc.IsObject()) {
    engine_log().warn("parse_filter_json_doc failed: expected JSON object, got type {}",
                      json_type_number(doc));
    return nullptr;
  }
  const auto op_it = doc.FindMember("op");
  // A missing "op" returns null without a log line.
  if (op_it == doc.MemberEnd()) return nullptr;
  if (!op_it->value.IsString()) {
    engine_log().warn("parse_filter_json_doc failed: field 'op' must be string, got type {}",
                      json_type_number(op_it->value));
    return nullptr;
  }
  const std::string name(op_it->value.GetString(), op_it->value.GetStringLength());
  FilterOpPtr op = make_filter_op_by_opname(name);
  if (!op) return nullptr;
  // Only logic operators are limited by depth, since only they nest; a leaf is accepted at any
  // level.
  if (auto* logic = dynamic_cast<LogicOpBase*>(op.get())) {
    if (nesting >= kMaxFilterDepth) {
      engine_log().warn("parse_filter_json_doc failed: filter nested deeper than {} levels",
                        kMaxFilterDepth);
      return nullptr;
    }
    logic->set_nesting(nesting);
  }
  const int rc = op->load_json_doc(doc);
  if (rc != 0) {
    engine_log().error("parse_filter_json_doc: op '{}' load_json_doc failed with error code {}", name, rc);
    return nullptr;
  }
  // Both a nonzero load code and a load that left the operator invalid reject it; e.g. a range
  // with a negative radius loads with 0 but is refused here.
  if (!op->is_valid()) {
    engine_log().error("parse_filter_json_doc: op '{}' validation failed after loading", name);
    return nullptr;
  }
  return op;
}

}  // namespace

}  // namespace vectordb
