#pragma once
// A value or an error: the way every operation reports a failure that its
// input can cause. The container library's errors are `TulError`s; the
// processing core uses the same type with its own error.
#include <type_traits>
#include <utility>
#include <variant>

#include "tul/internal_failure.hpp"
#include "tul/tul_error.hpp"

namespace tul {

// Success without a value.
struct Ok {};

// An error spelled out, for results whose error type is not implied.
template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E = TulError>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(E error) : v_(std::in_place_index<1>, std::move(error)) {}
  template <class G>
  Result(Unexpected<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}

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
  E& error() & {
    require(!has_value(), "result holds a value where an error was expected");
    return std::get<1>(v_);
  }
  const E& error() const& {
    require(!has_value(), "result holds a value where an error was expected");
    return std::get<1>(v_);
  }
  E&& error() && {
    require(!has_value(), "result holds a value where an error was expected");
    return std::get<1>(std::move(v_));
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

 private:
  std::variant<T, E> v_;
};

}  // namespace tul
