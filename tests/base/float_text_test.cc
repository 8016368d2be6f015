/*
 * Checks the text forms of floating-point values: format_f64 and format_f32 (the cases' json
 * column), the display forms and the debug forms. Each form is checked against hand-picked values
 * and against fixture rows read from the Rust oracle. The hand-picked cases show where each form
 * switches between plain digits and an exponent, and how an exact tie between two shortest digit
 * strings is rounded.
 */
#include "base/float_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <string>

#include "support/oracle_fixture.h"

namespace halvex::base {
namespace {

using halvex::testing::read_oracle_fixture;

// Each case carries three expected texts for one double; a null display means that form is not
// compared for the value.
TEST(FloatText, F64Layout) {
  const struct {
    double v;
    const char* json;
    const char* display;
    const char* debug;
  } cases[] = {
      {1.0, "1.0", "1", "1.0"},
      {-0.0, "-0.0", "-0", "-0.0"},
      {0.1, "0.1", "0.1", "0.1"},
      {1e21, "1e21", "1000000000000000000000", "1e21"},
      {1e16, "1e16", "10000000000000000", "1e16"},
      {1e15, "1000000000000000.0", "1000000000000000", "1000000000000000.0"},
      {18446744073709551615.0, "1.8446744073709552e19", "18446744073709552000", "1.8446744073709552e19"},
      {1e-7, "1e-7", "0.0000001", "1e-7"},
      {1e-5, "0.00001", "0.00001", "1e-5"},
      {0.0001, "0.0001", "0.0001", "0.0001"},
      {5e-324, "5e-324", nullptr, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308", nullptr, "1.7976931348623157e308"},
      {-123.456, "-123.456", "-123.456", "-123.456"},
      {0.10000000149011612, "0.10000000149011612", "0.10000000149011612", "0.10000000149011612"},
      // An exact tie between two shortest texts: serde_json takes the even
      // digit, the standard library the upper one.
      {1000000000000000.25, "1000000000000000.2", "1000000000000000.3", "1000000000000000.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(format_f64(c.v), c.json);
    // Only the two extremes, 5e-324 and the largest finite double, skip the display check.
    if (c.display) {
      EXPECT_EQ(display_f64(c.v), c.display);
    }
    EXPECT_EQ(debug_f64(c.v), c.debug);
  }
  // append_f64 adds to what the string already holds, so the leading "x" stays.
  std::string out = "x";
  append_f64(out, 2.5);
  EXPECT_EQ(out, "x2.5");
}

// The json and debug forms move to an exponent at different sizes: 1e13f gives "1e13" in one and
// "10000000000000.0" in the other.
TEST(FloatText, F32Layout) {
  const struct {
    float v;
    const char* json;
    const char* debug;
  } cases[] = {
      {0.1f, "0.1", "0.1"},
      {1.0f, "1.0", "1.0"},
      {16777216.0f, "16777216.0", "16777216.0"},
      {1e12f, "1000000000000.0", "1000000000000.0"},
      {1e13f, "1e13", "10000000000000.0"},
      {1e14f, "1e14", "100000000000000.0"},
      {1e-6f, "0.000001", "1e-6"},
      {1e-7f, "1e-7", "1e-7"},
      {-3.4028235e38f, "-3.4028235e38", "-3.4028235e38"},
      {1e-45f, "1e-45", "1e-45"},
      {4294967296.0f, "4294967300.0", "4294967300.0"},
      {3065919.25f, "3065919.2", "3065919.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(format_f32(c.v), c.json);
    EXPECT_EQ(debug_f32(c.v), c.debug);
  }
  // Widened to f64, 0.1f shows its full value.
  EXPECT_EQ(format_f64(static_cast<double>(0.1f)), "0.10000000149011612");
}

// Infinities and NaN print as words, keeping only the minus sign of negative infinity.
TEST(FloatText, NonFinite) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(format_f64(inf), "inf");
  EXPECT_EQ(format_f64(-inf), "-inf");
  EXPECT_EQ(format_f64(std::numeric_limits<double>::quiet_NaN()), "NaN");
  EXPECT_EQ(format_f32(-std::numeric_limits<float>::infinity()), "-inf");
  EXPECT_EQ(display_f32(std::numeric_limits<float>::quiet_NaN()), "NaN");
}

// Each fixture row has five fields: the type tag, the bit pattern in hex, then the format, display
// and debug texts.
TEST(FloatText, MatchesRustOracle) {
  for (const auto& row : read_oracle_fixture("base", "floats.txt")) {
    ASSERT_EQ(row.size(), 5u);
    SCOPED_TRACE(row[0] + " " + row[1]);
    if (row[0] == "f64") {
      // The value is rebuilt from its exact bits, so negative zero and subnormals reach the
      // formatter unchanged.
      const double v = std::bit_cast<double>(static_cast<uint64_t>(std::stoull(row[1], nullptr, 16)));
      EXPECT_EQ(format_f64(v), row[2]);
      // A "-" in the display column skips that check, but only on f64 rows.
      if (row[3] != "-") {
        EXPECT_EQ(display_f64(v), row[3]);
      }
      EXPECT_EQ(debug_f64(v), row[4]);
    } else {
      const float v = std::bit_cast<float>(static_cast<uint32_t>(std::stoul(row[1], nullptr, 16)));
      EXPECT_EQ(format_f32(v), row[2]);
      EXPECT_EQ(display_f32(v), row[3]);
      EXPECT_EQ(debug_f32(v), row[4]);
    }
  }
}

}  // namespace
}  // namespace halvex::base
