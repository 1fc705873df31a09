// Result<T>: a value or an Error. Functions with nothing to return give an
// Error (empty on success).
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "base/error.h"

namespace korvex {

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {  // NOLINT(google-explicit-constructor)
    assert(std::get<1>(v_) && "Result built from an empty Error");
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error, or an empty Error when there is a value.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace korvex

// Propagation helpers for the common "return on error" pattern.
#define KORVEX_CONCAT_INNER(a, b) a##b
#define KORVEX_CONCAT(a, b) KORVEX_CONCAT_INNER(a, b)
#define KORVEX_TRY(expr)                          \
  do {                                            \
    if (::korvex::Error korvex_err_ = (expr)) {   \
      return korvex_err_;                         \
    }                                             \
  } while (false)
#define KORVEX_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                 \
  if (!tmp.ok()) return tmp.error();                 \
  lhs = std::move(tmp).value()
#define KORVEX_ASSIGN_OR_RETURN(lhs, expr) \
  KORVEX_ASSIGN_OR_RETURN_IMPL(KORVEX_CONCAT(korvex_res_, __LINE__), lhs, expr)
