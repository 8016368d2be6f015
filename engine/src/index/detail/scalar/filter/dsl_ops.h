// Divides a search's DSL into its filter and sorter operators.
#pragma once

#include <rapidjson/document.h>

#include "index/detail/scalar/filter/filter_ops.h"
#include "index/detail/scalar/filter/sort_ops.h"

namespace vectordb {

// 0 with each operator set when its part is present (neither for a DSL with
// no part), -1 when the document has a parse error or is not an object, -2
// when a part that is present yields no operator (after the parser's own log
// lines). A part that does not parse fails the search rather than letting it
// run unfiltered or unsorted.
int parse_dsl_ops(const rapidjson::Document& doc, FilterOpPtr& filter, SorterOpPtr& sorter);

}  // namespace vectordb
