#pragma once
// Sizes that follow from arguments: every product and sum is checked before
// anything is allocated, so a request that cannot be expressed is refused
// with a message instead of wrapping around or reaching an allocator.
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>

namespace orvane {

// A size computed step by step from arguments. Once a step overflows the
// result stays overflowed, so a chain of products and sums is checked once
// at its end:
//   const CheckedSize bytes = (CheckedSize(p) * p * 2 + CheckedSize(n) * p) * sizeof(double);
//   if (!bytes.addressable()) ...
class CheckedSize {
 public:
  constexpr CheckedSize(std::size_t value) : value_(value) {}  // NOLINT: sizes convert implicitly
  static constexpr CheckedSize overflowed() { return CheckedSize(0, true); }

  // False once a step did not fit a size.
  constexpr bool fits() const { return !overflowed_; }
  // True when the value also fits one allocation (at most PTRDIFF_MAX bytes).
  bool addressable() const;
  // The value; only meaningful when `fits()`.
  constexpr std::size_t value() const { return value_; }

  friend CheckedSize operator*(CheckedSize a, CheckedSize b);
  friend CheckedSize operator+(CheckedSize a, CheckedSize b);

 private:
  constexpr CheckedSize(std::size_t value, bool overflowed) : value_(value), overflowed_(overflowed) {}
  std::size_t value_ = 0;
  bool overflowed_ = false;
};

// A size request that is sound but cannot be met: an allocation failure
// that carries its cause. The module frame reports it as Python's MemoryError
// with this text.
class AllocationRefused : public std::bad_alloc {
 public:
  explicit AllocationRefused(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Reserves `bytes` and releases them at once, so that a computation whose
// largest buffers cannot be had fails before its work starts rather than
// part-way through. Throws AllocationRefused(message) when the reservation
// fails. Nothing is touched, so a request that can be had costs only the
// reservation.
void ensure_allocatable(std::size_t bytes, const std::string& message);

// "12.6 GB", "512 bytes": a byte count for messages.
std::string byte_count_text(std::size_t bytes);

}  // namespace orvane
