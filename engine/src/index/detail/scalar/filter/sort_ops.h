// The sorter and counter language: one operator object in the DSL's "sorter"
// (or "counter") member. "sort" ranks the admissible rows by numeric fields
// and answers them with their values as scores; "count" counts rows per value
// of one or two fields, or in total, and answers the counts as extra JSON.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "index/detail/scalar/bitmap_holder/bitmap_field_group.h"
#include "index/detail/scalar/filter/op_base.h"
#include "index/detail/scalar/recall_result.h"

namespace vectordb {

class SorterOpBase : public OpBase {
 public:
  static constexpr const char* kOrderDescStr = "desc";
  static constexpr const char* kOrderAscStr = "asc";
  static constexpr const char* kTypeCenter1d = "center1d";

  virtual int32_t get_topk() const = 0;
  virtual void set_topk(int32_t topk) = 0;
  // The rows of `filter` (all rows when it is null).
  virtual RecallResultPtr calc_topk_result(const FieldBitmapGroupSetPtr& set,
                                           const BitmapPtr& filter) = 0;
  virtual RecallResultPtr calc_topk_result(const FieldBitmapGroupSetPtr& set,
                                           const OffsetSkipPredicate& skip) = 0;
  virtual RecallResultPtr calc_topk_result(const FieldBitmapGroupSetPtr& set,
                                           const BitmapPtr& filter,
                                           const OffsetSkipPredicate& skip) = 0;
};

using SorterOpPtr = std::shared_ptr<SorterOpBase>;

enum SorterOpType : int32_t { kSingle = 0, kMulti = 1, kCenter1d = 2 };

class SorterOp : public SorterOpBase {
 public:
  // A filter smaller than this many rows is ranked directly ...
  static constexpr uint32_t kSmallBitmapRows = 10000;
  // ... and so is one holding less than this share of all rows.
  static constexpr double kSmallBitmapShare = 0.005;
  // Values closer than this rank as equal on the direct path.
  static constexpr double kEqualEpsilon = 1e-9;

  std::string op_name() const override { return "sort"; }
  bool is_leaf_op() const override { return true; }
  JsonDocPtr get_json_doc() const override;
  int load_json_doc(const rapidjson::Value& value) override;
  int32_t get_topk() const override { return topk_; }
  void set_topk(int32_t topk) override { topk_ = topk; }
  RecallResultPtr calc_topk_result(const FieldBitmapGroupSetPtr& set, const BitmapPtr& filter) override;
  RecallResultPtr calc_topk_result(const FieldBitmapGroupSetPtr& set,
                                   const OffsetSkipPredicate& skip) override;
  RecallResultPtr calc_topk_result(const FieldBitmapGroupSetPtr& set, const BitmapPtr& filter,
                                   const OffsetSkipPredicate& skip) override;

  virtual void set_field(std::string field);
  virtual void set_fields(std::vector<std::string> fields);
  virtual void set_order_asc(bool ascending);
  virtual void set_order_ascs(std::vector<bool> ascendings);
  virtual void set_center1d(bool ascending, double center);
  virtual RecallResultPtr _calc_topk_result_with_small_bitmap(const FieldBitmapGroupSetPtr& set,
                                                              const BitmapPtr& filter,
                                                              const OffsetSkipPredicate& skip);

  SorterOpType sorter_op_type() const { return sorter_op_type_; }
  const std::vector<std::string>& fields() const { return fields_; }
  const std::vector<bool>& order_ascs() const { return order_ascs_; }
  double center() const { return center_; }

 private:
  // Whether `filter` is ranked directly rather than by walking the ranged
  // numeric index.
  bool is_small(const FieldBitmapGroupSetPtr& set, const BitmapPtr& filter) const;

  SorterOpType sorter_op_type_ = kSingle;
  std::vector<std::string> fields_;
  std::vector<bool> order_ascs_ = {false};
  double center_ = 0;
  int32_t topk_ = 0;
};

class CounterOp : public SorterOpBase {
 public:
  CounterOp() { valid_ = true; }
  std::string op_name() const override { return "count"; }
  bool is_leaf_op() const override { return true; }
  JsonDocPtr get_json_doc() const override;
  int load_json_doc(const rapidjson::Value& value) override;
  int32_t get_topk() const override { return 0; }
  void set_topk(int32_t) override {}
  RecallResultPtr calc_topk_result(const FieldBitmapGroupSetPtr& set, const BitmapPtr& filter) override;
  RecallResultPtr calc_topk_result(const FieldBitmapGroupSetPtr& set,
                                   const OffsetSkipPredicate& skip) override;
  RecallResultPtr calc_topk_result(const FieldBitmapGroupSetPtr& set, const BitmapPtr& filter,
                                   const OffsetSkipPredicate& skip) override;

  virtual void set_field(const std::string& field, int32_t gt);
  virtual void set_field(const std::vector<std::string>& fields, int32_t gt);
  virtual RecallResultPtr _calc_topk_result(const FieldBitmapGroupSetPtr& set, const BitmapPtr& filter);

  const std::vector<std::string>& fields() const { return fields_; }
  int32_t gt() const { return gt_; }
  int32_t max_entry() const { return max_entry_; }

 private:
  std::vector<std::string> fields_;
  int32_t gt_ = -1;
  int32_t max_entry_ = 10000;
};

using SorterOpFactory = std::function<SorterOpPtr()>;
const std::unordered_map<std::string, SorterOpFactory>& get_sorter_op_registry();

// A new unloaded operator, or null (logged) for a name not in the registry.
SorterOpPtr make_sorter_op_by_opname(const std::string& name);
// One sorter object: a loaded, valid operator, or null (logged).
SorterOpPtr parse_sorter_json_doc(const rapidjson::Value& doc);
// The DSL's "counter" member, else its "sorter" member, else the document.
SorterOpPtr parse_sorter_json_doc_outter(const rapidjson::Value& doc);

}  // namespace vectordb
