// The search pipeline as it was before the lexical index: every indexed
// document read from its file and analysed on every search. Kept only as the
// reference the indexed pipeline is compared with.
#pragma once

#include "search/retrieval.h"

namespace halvex::testing {

Result<retrieval::SearchOutcome> reference_search(const Store& store, const contract::SearchRequest& request,
                                                  const retrieval::TaskContext& task);

}  // namespace halvex::testing
