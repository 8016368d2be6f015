// Shortest round-trip float text laid out as Rust's Display/serde_json write
// it: "1.0", "0.1", "1e21", "1.8446744073709552e19", "-0.0", "1e-7".
#pragma once

#include <string>

namespace halvex::base {

// Shortest text that reads back to the same f64.
std::string format_f64(double v);
// Shortest text that reads back to the same f32 (so 0.1f is "0.1").
std::string format_f32(float v);
// Appending forms for hot writers.
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);

}  // namespace halvex::base
