#pragma once
// A value or an error: the way every operation of the core reports failure.
#include <utility>
#include <variant>

#include "core/internal_failure.hpp"

namespace orvane {

template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
  return {std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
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
  const E& error() const {
    require(!has_value(), "result holds a value where an error was expected");
    return std::get<1>(v_);
  }
  E& error() {
    require(!has_value(), "result holds a value where an error was expected");
    return std::get<1>(v_);
  }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

 private:
  std::variant<T, E> v_;
};

// Success without a value.
struct Ok {};

}  // namespace orvane
