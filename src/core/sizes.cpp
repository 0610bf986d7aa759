/*
 * Implements the checked size arithmetic, the up-front allocation probe and the byte counts shown
 * in messages. An overflow carries forward: a step that takes an overflowed operand, or that
 * wraps, returns CheckedSize::overflowed(). The one exception is a factor of zero, which yields
 * zero.
 */
#include "core/sizes.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <string>

namespace orvane {

bool CheckedSize::addressable() const {
  return !overflowed_ && value_ <= static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());
}

CheckedSize operator*(CheckedSize a, CheckedSize b) {
  // A product with an empty factor holds nothing, whatever the other is.
  if ((a.fits() && a.value() == 0) || (b.fits() && b.value() == 0)) return CheckedSize(0);
  std::size_t out = 0;
  if (!a.fits() || !b.fits() || __builtin_mul_overflow(a.value(), b.value(), &out)) return CheckedSize::overflowed();
  return CheckedSize(out);
}

CheckedSize operator+(CheckedSize a, CheckedSize b) {
  std::size_t out = 0;
  if (!a.fits() || !b.fits() || __builtin_add_overflow(a.value(), b.value(), &out)) return CheckedSize::overflowed();
  return CheckedSize(out);
}

void ensure_allocatable(std::size_t bytes, const std::string& message) {
  // malloc(0) may return null, so an empty request asks for one byte instead of being refused.
  void* reserved = std::malloc(bytes == 0 ? 1 : bytes);
  if (!reserved) throw AllocationRefused(message);
  // The pointer escapes here, so the pair is not elided as unused.
  asm volatile("" : : "r"(reserved) : "memory");
  std::free(reserved);
}

std::string byte_count_text(std::size_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  // The 999.95 cut-off follows the %.1f rounding. 999,960 bytes is 999.96 kB, which would print as
  // "1000.0 kB"; the loop moves it on and it prints as "1.0 MB". Counts stop growing units at EB.
  while (value >= 999.95 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", value, kUnits[unit]);
  return text;
}

}  // namespace orvane
