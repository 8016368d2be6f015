// The filter language: a tree of operator objects such as
// {"op": "and", "conds": [...]} parsed into operators and evaluated once
// against the scalar field index into a bitmap of admissible rows.
//
// An operator's result may be null ("cannot be evaluated": a missing field, an
// empty condition list, a failed child), which differs from an empty bitmap
// ("no row qualifies"). Every operator combines its own bitmap with the bitmap
// its parent has accumulated so far: under "or" it unites into it, under "and"
// it narrows it (or answers null when it has none), at the root it is the
// result.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "index/detail/scalar/bitmap_holder/bitmap_field_group.h"
#include "index/detail/scalar/filter/op_base.h"

namespace vectordb {

// Logic operators nest at most this deep; a deeper tree fails to load.
inline constexpr int kMaxFilterDepth = 64;

class FilterOpBase : public OpBase {
 public:
  // Combines this operator's own bitmap with `input` under `parent_name`.
  virtual BitmapPtr calc_bitmap(const FieldBitmapGroupSetPtr& set, BitmapPtr input,
                                const std::string& parent_name) const = 0;
  virtual bool need_materialized_index() const { return true; }
};

using FilterOpPtr = std::shared_ptr<FilterOpBase>;

class LogicOpBase : public FilterOpBase {
 public:
  bool is_leaf_op() const override { return false; }
  JsonDocPtr get_json_doc() const override;
  BitmapPtr calc_bitmap(const FieldBitmapGroupSetPtr& set, BitmapPtr input,
                        const std::string& parent_name) const override;
  bool need_materialized_index() const override;

  virtual void add_cond(FilterOpPtr cond);
  virtual bool is_noop() const { return false; }
  virtual int parse_conds_ops(const rapidjson::Value& value);
  virtual BitmapPtr calc_self_bitmap(const FieldBitmapGroupSetPtr& set) const;

  const std::vector<FilterOpPtr>& conds() const { return conds_; }
  // How deep this operator sits in the tree being parsed (the root is 0).
  void set_nesting(int nesting) { nesting_ = nesting; }

 protected:
  std::vector<FilterOpPtr> conds_;
  bool ignore_empty_condition_ = false;
  int nesting_ = 0;
};

class AndOp : public LogicOpBase {
 public:
  std::string op_name() const override { return "and"; }
  int load_json_doc(const rapidjson::Value& value) override;
};

class OrOp : public LogicOpBase {
 public:
  std::string op_name() const override { return "or"; }
  int load_json_doc(const rapidjson::Value& value) override;
};

// Field operators: one or two field names and their condition values.
class FieldOpBase : public FilterOpBase {
 public:
  bool is_leaf_op() const override { return true; }
  JsonDocPtr get_json_doc() const override;

  virtual int parse_conds_ops(const rapidjson::Value& value);
  virtual void set_field(const std::string& field) { fields_ = {field}; }
  virtual void set_fields(const std::vector<std::string>& fields) { fields_ = fields; }
  virtual void set_conds(const std::vector<int64_t>& conds) { int_conds_ = conds; }
  virtual void set_conds(const std::vector<std::string>& conds) { str_conds_ = conds; }

  const std::vector<std::string>& fields() const { return fields_; }
  const std::vector<int64_t>& int_conds() const { return int_conds_; }
  const std::vector<std::string>& str_conds() const { return str_conds_; }

 protected:
  std::vector<std::string> fields_;
  std::vector<int64_t> int_conds_;
  std::vector<std::string> str_conds_;
};

// "must" and "must_not": a field, its values and, for a path field, how many
// levels below a listed path a row may lie ("para", -1: any).
class ValueListOpBase : public FieldOpBase {
 public:
  int load_json_doc(const rapidjson::Value& value) override;
  virtual BitmapPtr calc_self_bitmap(const FieldBitmapGroupSetPtr& set) const = 0;
  int32_t depth() const { return depth_; }

 protected:
  int32_t depth_ = -1;
};

class MustOp : public ValueListOpBase {
 public:
  std::string op_name() const override { return "must"; }
  BitmapPtr calc_bitmap(const FieldBitmapGroupSetPtr& set, BitmapPtr input,
                        const std::string& parent_name) const override;
  BitmapPtr calc_self_bitmap(const FieldBitmapGroupSetPtr& set) const override;
};

class MustNotOp : public ValueListOpBase {
 public:
  std::string op_name() const override { return "must_not"; }
  BitmapPtr calc_bitmap(const FieldBitmapGroupSetPtr& set, BitmapPtr input,
                        const std::string& parent_name) const override;
  BitmapPtr calc_self_bitmap(const FieldBitmapGroupSetPtr& set) const override;
};

class RangeOp : public FieldOpBase {
 public:
  explicit RangeOp(bool range_out = false) : range_out_(range_out) {}
  std::string op_name() const override { return range_out_ ? "range_out" : "range"; }
  JsonDocPtr get_json_doc() const override;
  int load_json_doc(const rapidjson::Value& value) override;
  BitmapPtr calc_bitmap(const FieldBitmapGroupSetPtr& set, BitmapPtr input,
                        const std::string& parent_name) const override;

  virtual void set_greater_than(double value, bool inclusive);
  virtual void set_less_than(double value, bool inclusive);
  virtual int set_center_radius(const std::vector<double>& center, double radius);
  virtual int set_center_radius(const std::vector<float>& center, float radius);
  virtual BitmapPtr calc_self_bitmap(const FieldBitmapGroupSetPtr& set) const;

  double lower() const { return lower_; }
  double upper() const { return upper_; }
  bool lower_inclusive() const { return lower_inclusive_; }
  bool upper_inclusive() const { return upper_inclusive_; }

 private:
  double lower_ = -3.4028234663852886e38;
  double upper_ = 3.4028234663852886e38;
  bool lower_inclusive_ = false;
  bool upper_inclusive_ = false;
  bool range_out_;
  double radius_ = 0;
  std::vector<double> center_;
};

class LabelInOp : public FilterOpBase {
 public:
  std::string op_name() const override { return "label_in"; }
  bool is_leaf_op() const override { return true; }
  JsonDocPtr get_json_doc() const override;
  int load_json_doc(const rapidjson::Value& value) override;
  BitmapPtr calc_bitmap(const FieldBitmapGroupSetPtr& set, BitmapPtr input,
                        const std::string& parent_name) const override;
  bool need_materialized_index() const override { return false; }
  virtual BitmapPtr calc_self_bitmap(const FieldBitmapGroupSetPtr& set) const;
  const std::vector<uint64_t>& labels() const { return labels_; }

 private:
  std::vector<uint64_t> labels_;
};

// What tells "prefix", "contains" and "regex" apart (filter_ops.cc).
struct TextMatchKind;

// "prefix", "contains" and "regex": one field and one text, which the field's
// values begin with, hold or match.
class TextMatchOp : public FieldOpBase {
 public:
  explicit TextMatchOp(const TextMatchKind& kind) : kind_(&kind) {}
  std::string op_name() const override;
  JsonDocPtr get_json_doc() const override;
  int load_json_doc(const rapidjson::Value& value) override;
  BitmapPtr calc_bitmap(const FieldBitmapGroupSetPtr& set, BitmapPtr input,
                        const std::string& parent_name) const override;
  virtual BitmapPtr calc_self_bitmap(const FieldBitmapGroupSetPtr& set) const;
  // Sets the text; the operator is then valid.
  virtual void set_text(const std::string& text);
  const std::string& pattern() const { return pattern_; }

 private:
  const TextMatchKind* kind_;
  std::string pattern_;
};

using FilterOpFactory = std::function<FilterOpPtr()>;
const std::unordered_map<std::string, FilterOpFactory>& get_filter_op_registry();

// A new unloaded operator, or null (logged) for a name not in the registry.
FilterOpPtr make_filter_op_by_opname(const std::string& name);

// 0 with the flags set, or -1 (both false) for a document with a parse error
// or that is not an object.
int parse_and_precheck_op_parts(const rapidjson::Document& doc, bool& has_filter,
                                bool& has_sorter);
// The "filter" member of the DSL document, or the document itself.
FilterOpPtr parse_filter_json_doc_outter(const rapidjson::Value& doc);
// One operator object: a loaded, valid operator, or null (logged).
FilterOpPtr parse_filter_json_doc(const rapidjson::Value& doc);

// The depth of a "para" member ("-d=N", at most 50; -1 for no limit), or -2
// (logged) when it cannot be read.
int32_t parse_dir_semantic_para(const rapidjson::Value& op);

}  // namespace vectordb
