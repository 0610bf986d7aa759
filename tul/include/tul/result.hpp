#pragma once
// A value or a TulError: the way every operation of the container library
// reports a failure that its input can cause.
#include <utility>
#include <variant>

#include "tul/internal_failure.hpp"
#include "tul/tul_error.hpp"

namespace tul {

// Success without a value.
struct Ok {};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(TulError error) : v_(std::in_place_index<1>, std::move(error)) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    require(has_value(), "result holds an error where a value was expected");
    return std::get<0>(v_);
  }
  T&& value() && {
    require(has_value(), "result holds an error where a value was expected");
    return std::get<0>(std::move(v_));
  }
  const T& value() const& {
    require(has_value(), "result holds an error where a value was expected");
    return std::get<0>(v_);
  }
  const TulError& error() const& {
    require(!has_value(), "result holds a value where an error was expected");
    return std::get<1>(v_);
  }
  TulError&& error() && {
    require(!has_value(), "result holds a value where an error was expected");
    return std::get<1>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

 private:
  std::variant<T, TulError> v_;
};

}  // namespace tul
