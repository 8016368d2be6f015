// Number text for the engine's JSON: the shortest digits that read back to the
// same double, laid out as the engine's JSON writer lays numbers out ("0.0",
// "0.30000001192092896", "-3.4028234663852886e38", "1e-7").
#pragma once

#include <string>

namespace vectordb {

// `v` must be finite.
std::string double_text(double v);

}  // namespace vectordb
