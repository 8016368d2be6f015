#include "index/detail/dsl_query.h"

#include <rapidjson/document.h>

#include "index/detail/scalar/filter/dsl_ops.h"

namespace vectordb {

int parse_dsl_query(const std::string& dsl, SearchContext& context) {
  context = SearchContext{};
  if (dsl.empty()) return 0;
  rapidjson::Document doc;
  doc.Parse(dsl.c_str(), dsl.size());
  if (doc.HasParseError() || !doc.IsObject()) return -1;
  // An empty object names no operator at all: the search runs unfiltered.
  if (doc.ObjectEmpty()) return 0;
  FilterOpPtr filter;
  SorterOpPtr sorter;
  const int rc = parse_dsl_ops(doc, filter, sorter);
  if (rc == -1) return -1;
  // A part that is present but yields no operator fails the search.
  if (rc != 0) return -2;
  context.filter_op = std::move(filter);
  context.sorter_op = std::move(sorter);
  return 0;
}

BitmapPtr calc_filter_bitmap(const SearchContext& context, const FieldBitmapGroupSetPtr& fields) {
  return context.filter_op->calc_bitmap(fields, nullptr, context.filter_op->op_name());
}

bool sorter_is_count(const SearchContext& context) {
  return context.sorter_op && context.sorter_op->op_name() == "count";
}

RecallResultPtr calc_sorter_result(const SearchContext& context, const FieldBitmapGroupSetPtr& fields,
                                   const BitmapPtr& filter) {
  return context.sorter_op->calc_topk_result(fields, filter);
}

}  // namespace vectordb
