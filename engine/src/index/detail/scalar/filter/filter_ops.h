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

class MustOp : public FieldOpBase {
 public:
  std::string op_name() const override { return "must"; }
  int load_json_doc(const rapidjson::Value& value) override;
  BitmapPtr calc_bitmap(const FieldBitmapGroupSetPtr& set, BitmapPtr input,
                        const std::string& parent_name) const override;
  virtual BitmapPtr calc_self_bitmap(const FieldBitmapGroupSetPtr& set) const;
  int32_t depth() const { return depth_; }

 private:
  int32_t depth_ = -1;
};

class MustNotOp : public FieldOpBase {
 public:
  std::string op_name() const override { return "must_not"; }
  int load_json_doc(const rapidjson::Value& value) override;
  BitmapPtr calc_bitmap(const FieldBitmapGroupSetPtr& set, BitmapPtr input,
                        const std::string& parent_name) const override;
  virtual BitmapPtr calc_self_bitmap(const FieldBitmapGroupSetPtr& set) const;
  int32_t depth() const { return depth_; }

 private:
  int32_t depth_ = -1;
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

// "prefix", "contains" and "regex": one field and one text.
class TextMatchOpBase : public FieldOpBase {
 public:
  JsonDocPtr get_json_doc() const override;
  int load_json_doc(const rapidjson::Value& value) override;
  BitmapPtr calc_bitmap(const FieldBitmapGroupSetPtr& set, BitmapPtr input,
                        const std::string& parent_name) const override;
  virtual BitmapPtr calc_self_bitmap(const FieldBitmapGroupSetPtr& set) const = 0;
  const std::string& pattern() const { return pattern_; }

 protected:
  void store_pattern(const std::string& pattern) {
    pattern_ = pattern;
    valid_ = true;
  }
  // The member that holds the text: "prefix", "substring" or "pattern".
  virtual const char* pattern_member() const = 0;

  std::string pattern_;
};

class PrefixOp : public TextMatchOpBase {
 public:
  std::string op_name() const override { return "prefix"; }
  virtual void set_prefix(const std::string& prefix) { store_pattern(prefix); }
  BitmapPtr calc_self_bitmap(const FieldBitmapGroupSetPtr& set) const override;

 protected:
  const char* pattern_member() const override { return "prefix"; }
};

class ContainsOp : public TextMatchOpBase {
 public:
  std::string op_name() const override { return "contains"; }
  virtual void set_substring(const std::string& substring) { store_pattern(substring); }
  BitmapPtr calc_self_bitmap(const FieldBitmapGroupSetPtr& set) const override;

 protected:
  const char* pattern_member() const override { return "substring"; }
};

class RegexOp : public TextMatchOpBase {
 public:
  std::string op_name() const override { return "regex"; }
  virtual void set_pattern(const std::string& pattern) { store_pattern(pattern); }
  BitmapPtr calc_self_bitmap(const FieldBitmapGroupSetPtr& set) const override;

 protected:
  const char* pattern_member() const override { return "pattern"; }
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
