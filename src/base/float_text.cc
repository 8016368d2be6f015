#include "base/float_text.h"

#include <charconv>
#include <cmath>

namespace halvex::base {
namespace {

// The shortest round-trip digits of a finite non-zero value: v = 0.d1d2…dn × 10^kk.
struct Shortest {
  bool negative;
  char digits[20];
  int n;
  int kk;
};

template <typename F>
Shortest shortest(F v) {
  // to_chars in scientific form gives exactly the shortest digits:
  // "-d.ddde-XX" or "de+XX".
  char buf[48];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  Shortest s{};
  const char* p = buf;
  if (*p == '-') {
    s.negative = true;
    ++p;
  }
  while (p < r.ptr && *p != 'e') {
    if (*p != '.') s.digits[s.n++] = *p;
    ++p;
  }
  ++p;  // 'e'
  int exp = 0;
  std::from_chars(*p == '+' ? p + 1 : p, r.ptr, exp);
  s.kk = exp + 1;
  return s;
}

// The standard library of Rust breaks an exact tie between two shortest
// candidates upwards, where to_chars (like serde_json) picks the even one:
// f32 3065919.25 is "3065919.3" there and "3065919.2" here. A tie means the
// exact value has exactly one more digit than the shortest text, a 5.
template <typename F>
void break_ties_up(Shortest& s, F v) {
  // Enough digits for the exact expansion of any value of the type.
  constexpr int kExact = sizeof(F) == 4 ? 120 : 770;
  char buf[kExact + 16];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, kExact);
  const char* p = buf + (buf[0] == '-');
  char exact[kExact + 2];
  int n = 0;
  while (p < r.ptr && *p != 'e') {
    if (*p != '.') exact[n++] = *p;
    ++p;
  }
  while (n > 0 && exact[n - 1] == '0') --n;
  if (n != s.n + 1 || exact[s.n] != '5') return;
  // Both neighbours are equally near; take the upper one of the exact prefix.
  int i = s.n - 1;
  for (int k = 0; k < s.n; ++k) s.digits[k] = exact[k];
  while (i >= 0 && s.digits[i] == '9') s.digits[i--] = '0';
  if (i >= 0) {
    ++s.digits[i];
  } else {
    s.digits[0] = '1';
    ++s.kk;
  }
  while (s.n > 1 && s.digits[s.n - 1] == '0') --s.n;
}

void append_zeros(std::string& out, int n) {
  if (n > 0) out.append(static_cast<size_t>(n), '0');
}

void append_exponential(std::string& out, const Shortest& s) {
  out += s.digits[0];
  if (s.n > 1) {
    out += '.';
    out.append(s.digits + 1, static_cast<size_t>(s.n - 1));
  }
  out += 'e';
  char buf[8];
  const auto r = std::to_chars(buf, buf + sizeof buf, s.kk - 1);
  out.append(buf, r.ptr);
}

// Plain decimal; `point_zero` adds ".0" to whole numbers.
void append_plain(std::string& out, const Shortest& s, bool point_zero) {
  if (s.kk <= 0) {
    out += "0.";
    append_zeros(out, -s.kk);
    out.append(s.digits, static_cast<size_t>(s.n));
  } else if (s.kk >= s.n) {
    out.append(s.digits, static_cast<size_t>(s.n));
    append_zeros(out, s.kk - s.n);
    if (point_zero) out += ".0";
  } else {
    out.append(s.digits, static_cast<size_t>(s.kk));
    out += '.';
    out.append(s.digits + s.kk, static_cast<size_t>(s.n - s.kk));
  }
}

// True when the value was fully written (zero or not finite).
template <typename F>
bool append_special(std::string& out, F v, const char* zero) {
  if (std::isnan(v)) {
    out += "NaN";
    return true;
  }
  if (std::signbit(v)) {
    if (std::isinf(v) || v == 0) out += '-';
  }
  if (std::isinf(v)) {
    out += "inf";
    return true;
  }
  if (v == 0) {
    out += zero;
    return true;
  }
  return false;
}

// serde_json's layout: plain when min_kk < kk <= max_kk.
template <typename F>
void append_json(std::string& out, F v, int min_kk, int max_kk) {
  if (append_special(out, v, "0.0")) return;
  const Shortest s = shortest(v);
  if (s.negative) out += '-';
  if (s.kk > min_kk && s.kk <= max_kk) {
    append_plain(out, s, true);
  } else {
    append_exponential(out, s);
  }
}

template <typename F>
std::string display(F v) {
  std::string out;
  if (append_special(out, v, "0")) return out;
  Shortest s = shortest(v);
  break_ties_up(s, v);
  if (s.negative) out += '-';
  append_plain(out, s, false);
  return out;
}

template <typename F>
std::string debug(F v) {
  std::string out;
  if (append_special(out, v, "0.0")) return out;
  Shortest s = shortest(v);
  break_ties_up(s, v);
  if (s.negative) out += '-';
  const F a = std::fabs(v);
  if (a < F(1e-4) || a >= F(1e16)) {
    append_exponential(out, s);
  } else {
    append_plain(out, s, true);
  }
  return out;
}

}  // namespace

void append_f64(std::string& out, double v) { append_json(out, v, -5, 16); }
void append_f32(std::string& out, float v) { append_json(out, v, -6, 13); }

std::string format_f64(double v) {
  std::string out;
  append_f64(out, v);
  return out;
}

std::string format_f32(float v) {
  std::string out;
  append_f32(out, v);
  return out;
}

std::string display_f64(double v) { return display(v); }
std::string display_f32(float v) { return display(v); }
std::string debug_f64(double v) { return debug(v); }
std::string debug_f32(float v) { return debug(v); }

}  // namespace halvex::base
