/*
 * Lays a finite double out as JSON number text: std::to_chars supplies the shortest round-trip
 * digits in scientific form, those digits and the exponent are split apart, and the decimal
 * point's position picks plain or exponent layout.
 */
#include "common/double_text.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

namespace vectordb {

std::string double_text(double v) {
  // Shortest round-trip digits in scientific form: "d.ddde±x".
  char sci[64];
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  std::string text(sci, res.ptr);
  std::string out;
  size_t pos = 0;
  if (text[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  const size_t e = text.find('e');
  std::string digits;
  for (size_t i = pos; i < e; ++i)
    if (text[i] != '.') digits.push_back(text[i]);
  const int exp10 = std::atoi(text.c_str() + e + 1);
  if (digits == "0") return out + "0.0";

  const int length = static_cast<int>(digits.size());
  // For 0.30000001192092896 the text is "3.0000001192092896e-01": 17 digits and exp10 -1, so k is
  // -17 and kk is 0, which takes the "0." branch.
  const int k = exp10 - (length - 1);  // value = digits * 10^k
  const int kk = length + k;           // position of the decimal point
  if (k >= 0 && kk <= 21) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 21) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -6 && kk <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace vectordb
