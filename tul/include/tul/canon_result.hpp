/*
 * Holds either a reoriented value (variant index 0) or a CanonError (index 1). value and error
 * check with require which side is held before std::get, so reading the wrong side fails at the
 * check.
 */
#pragma once
// The outcome of a reorientation: a value, or a refusal whose message the
// caller puts behind its own context.
#include <string>
#include <utility>
#include <variant>

#include "tul/invariant.hpp"

namespace tul {

struct CanonError {
  std::string message;
};

template <class T>
class [[nodiscard]] CanonResult {
 public:
  // The constructors are implicit, so a function can return a T or a CanonError directly;
  // in_place_index keeps the two sides apart even when T could be built from a CanonError.
  CanonResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  CanonResult(CanonError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    require(has_value(), "reorientation result holds an error where a value was expected");
    return std::get<0>(v_);
  }
  const T& value() const& {
    require(has_value(), "reorientation result holds an error where a value was expected");
    return std::get<0>(v_);
  }
  T&& value() && {
    require(has_value(), "reorientation result holds an error where a value was expected");
    return std::get<0>(std::move(v_));
  }
  const CanonError& error() const {
    require(!has_value(), "reorientation result holds a value where an error was expected");
    return std::get<1>(v_);
  }

 private:
  std::variant<T, CanonError> v_;
};

}  // namespace tul
