/*
 * Splits one DSL document into its filter and sorter operators, parsing only the parts the
 * precheck finds, and leaves both outputs empty on every failure so a caller never receives half a
 * result.
 */
#include "index/detail/scalar/filter/dsl_ops.h"

namespace vectordb {

int parse_dsl_ops(const rapidjson::Document& doc, FilterOpPtr& filter, SorterOpPtr& sorter) {
  filter.reset();
  sorter.reset();
  bool has_filter = false, has_sorter = false;
  if (parse_and_precheck_op_parts(doc, has_filter, has_sorter) != 0) return -1;
  if (has_filter) {
    filter = parse_filter_json_doc_outter(doc);
    if (!filter) return -2;
  }
  if (has_sorter) {
    sorter = parse_sorter_json_doc_outter(doc);
    if (!sorter) {
      filter.reset();
      return -2;
    }
  }
  return 0;
}

}  // namespace vectordb
