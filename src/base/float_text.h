// Shortest round-trip float text in the layouts Rust programs write:
// serde_json's ("1.0", "0.1", "1e21", "1.8446744073709552e19", "-0.0",
// "1e-7"), and the standard library's Display and Debug.
#pragma once

#include <string>

namespace halvex::base {

// Shortest text that reads back to the same f64, laid out as serde_json
// writes it: plain with at least one fractional digit for 1e-5 <= |v| < 1e16,
// otherwise d.ddde<exp> with no "+". Non-finite values give "NaN", "inf" and
// "-inf" (JSON writers write null instead and never call this with them).
std::string format_f64(double v);
// Shortest text that reads back to the same f32 (so 0.1f is "0.1"); plain for
// 1e-6 <= |v| < 1e13.
std::string format_f32(float v);
// Appending forms for hot writers.
void append_f64(std::string& out, double v);
void append_f32(std::string& out, float v);

// Rust's `{}` of a float: shortest digits, never an exponent, no ".0" on whole
// numbers ("1", "1000000000000000000000", "0.0000001", "-0").
std::string display_f64(double v);
std::string display_f32(float v);
// Rust's `{:?}` of a float: plain with ".0" on whole numbers for
// 1e-4 <= |v| < 1e16 and zero, otherwise d.ddde<exp> ("1e16", "1e-5").
std::string debug_f64(double v);
std::string debug_f32(float v);

}  // namespace halvex::base
