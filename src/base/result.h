// Result<T, E>: a value or an error, the way every fallible call in halvex
// reports failure. No exceptions cross a module boundary.
#pragma once

#include <cassert>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace halvex {

// Wraps an error so that Result<std::string> can tell a value from an error.
template <class E>
struct Err {
  E error;
};
template <class E>
Err(E) -> Err<E>;
inline Err<std::string> err(std::string message) { return Err<std::string>{std::move(message)}; }

template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  template <class F, class = std::enable_if_t<std::is_convertible_v<F, E>>>
  Result(Err<F> e) : v_(std::in_place_index<1>, E(std::move(e.error))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Result of an operation with no value.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class F, class = std::enable_if_t<std::is_convertible_v<F, E>>>
  Result(Err<F> e) : failed_(true), error_(E(std::move(e.error))) {}  // NOLINT

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  E& error() & { assert(failed_); return error_; }
  const E& error() const& { assert(failed_); return error_; }
  E&& error() && { assert(failed_); return std::move(error_); }

 private:
  bool failed_ = false;
  E error_{};
};

using Status = Result<void, std::string>;

}  // namespace halvex

// Propagates an error: `HALVEX_TRY(auto x, f());` or `HALVEX_TRY_VOID(g());`.
#define HALVEX_CONCAT_INNER(a, b) a##b
#define HALVEX_CONCAT(a, b) HALVEX_CONCAT_INNER(a, b)
#define HALVEX_TRY(decl, expr) HALVEX_TRY_IMPL(HALVEX_CONCAT(halvex_try_, __LINE__), decl, expr)
#define HALVEX_TRY_IMPL(tmp, decl, expr)                 \
  auto tmp = (expr);                                     \
  if (!tmp.ok()) return ::halvex::Err{std::move(tmp).error()}; \
  decl = std::move(tmp).value()
#define HALVEX_TRY_VOID(expr)                                           \
  do {                                                                  \
    auto halvex_try_v = (expr);                                         \
    if (!halvex_try_v.ok()) return ::halvex::Err{std::move(halvex_try_v).error()}; \
  } while (0)
