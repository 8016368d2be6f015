// Interim: the filter and sorter languages are not wired in yet, so a DSL that
// names either part fails the search instead of running it unfiltered.
#include "index/detail/dsl_query.h"

#include <rapidjson/document.h>

namespace vectordb {

int parse_dsl_query(const std::string& dsl, SearchContext& context) {
  context = SearchContext{};
  if (dsl.empty()) return 0;
  rapidjson::Document doc;
  doc.Parse(dsl.c_str(), dsl.size());
  if (doc.HasParseError() || !doc.IsObject()) return -1;
  if (doc.HasMember("filter") || doc.HasMember("sorter") || doc.HasMember("op")) return -1;
  return 0;
}

BitmapPtr calc_filter_bitmap(const SearchContext&, const FieldBitmapGroupSetPtr&) { return nullptr; }

bool sorter_is_count(const SearchContext&) { return false; }

RecallResultPtr calc_sorter_result(const SearchContext&, const FieldBitmapGroupSetPtr&, const BitmapPtr&) {
  return nullptr;
}

}  // namespace vectordb
