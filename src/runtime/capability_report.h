// What a partition's runtime can do, as the capability report states it.
#pragma once

#include <string>

#include "base/result.h"
#include "contract/capabilities.h"
#include "storage/store.h"

namespace halvex::capability_report {

contract::FeatureCapability configured_feature(bool configured, std::string reason);
// The report for a Store; calls no provider, and reads from disk only what
// stands at the directories whose records the partition lists.
// `lexical_index` is the outcome of the lexical index's rebuild where the
// report's operation began: while the index cannot be rebuilt every search
// fails, so the readiness is failed and "sparse_search" is not ready, its
// reason the error those searches answer. So too while something other than
// a directory stands where records are listed: the readiness is failed, and
// the feature keeping them there (and "sparse_search" when searches list
// them) is not ready, its reason naming the path. While the vector engine
// is down (Store::vectors_down) "dense_search" is not ready, with the
// engine's error as its reason; the readiness stays, searches still rank
// lexically.
contract::Capabilities report(const Store& store, const Status& lexical_index);

}  // namespace halvex::capability_report
