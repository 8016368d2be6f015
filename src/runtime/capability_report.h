// What a partition's runtime can do, as the capability report states it.
#pragma once

#include <string>

#include "base/result.h"
#include "contract/capabilities.h"
#include "storage/store.h"

namespace halvex::capability_report {

contract::FeatureCapability configured_feature(bool configured, std::string reason);
// The report for a Store; reads nothing from disk and calls no provider.
// `lexical_index` is the outcome of the lexical index's rebuild where the
// report's operation began: while the index cannot be rebuilt every search
// fails, so the readiness is failed and "sparse_search" is not ready, its
// reason the error those searches answer.
contract::Capabilities report(const Store& store, const Status& lexical_index);

}  // namespace halvex::capability_report
