// What a partition's runtime can do, as the capability report states it.
#pragma once

#include <string>

#include "contract/capabilities.h"
#include "storage/store.h"

namespace halvex::capability_report {

contract::FeatureCapability configured_feature(bool configured, std::string reason);
// The report for a Store; reads nothing from disk and calls no provider.
contract::Capabilities report(const Store& store);

}  // namespace halvex::capability_report
