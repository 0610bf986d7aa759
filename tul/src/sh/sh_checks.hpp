#pragma once
// Checked index arithmetic of the SH routines: sizes derived from a degree or
// a direction count that overflow end the call as an internal failure.
#include <cstddef>
#include <cstdint>
#include <limits>

#include "tul/internal_failure.hpp"

namespace tul {

inline constexpr const char* kShIndexGuard = "invalid spherical harmonic coefficient index";

inline std::uint64_t checked_add(std::uint64_t a, std::uint64_t b) {
  if (a > std::numeric_limits<std::uint64_t>::max() - b) fail(kShIndexGuard);
  return a + b;
}

inline std::uint64_t checked_mul(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) fail(kShIndexGuard);
  return a * b;
}

inline std::size_t checked_size(std::uint64_t n) {
  if (n > std::numeric_limits<std::size_t>::max()) fail(kShIndexGuard);
  return static_cast<std::size_t>(n);
}

}  // namespace tul
