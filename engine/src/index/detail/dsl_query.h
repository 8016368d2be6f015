// The search DSL as the index manager drives it: the parsed filter and sorter
// parts of one call, and the three steps it takes with them.
#pragma once

#include <memory>
#include <string>

#include "index/detail/scalar/bitmap_holder/bitmap.h"
#include "index/detail/scalar/bitmap_holder/bitmap_field_group.h"
#include "index/detail/scalar/recall_result.h"

namespace vectordb {

class FilterOpBase;
class SorterOpBase;

struct SearchContext {
  std::shared_ptr<FilterOpBase> filter_op;
  std::shared_ptr<SorterOpBase> sorter_op;
};

// 0 with the context filled (possibly with neither part; an empty text or an
// empty object has neither), -1 when the text is not a JSON object, -2 when a
// part is present but yields no operator.
int parse_dsl_query(const std::string& dsl, SearchContext& context);
// The offsets the filter admits; null when it cannot be evaluated.
BitmapPtr calc_filter_bitmap(const SearchContext& context, const FieldBitmapGroupSetPtr& fields);
// Whether the sorter part is a "count".
bool sorter_is_count(const SearchContext& context);
// The sorter's or counter's answer over `filter` (all rows when null).
RecallResultPtr calc_sorter_result(const SearchContext& context, const FieldBitmapGroupSetPtr& fields,
                                   const BitmapPtr& filter);

}  // namespace vectordb
