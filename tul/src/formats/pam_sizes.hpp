#pragma once
// Element counts of PAM5 datasets, checked: a shape whose element count does
// not fit in memory sizes is refused with a format error instead of wrapping.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>

#include "tul/message.hpp"
#include "tul/result.hpp"

namespace tul {

inline Result<std::size_t> pam_element_count(std::initializer_list<std::uint64_t> shape) {
  std::uint64_t count = 1;
  std::string text;
  bool overflow = false;
  for (std::uint64_t extent : shape) {
    text += text.empty() ? "[" : ", ";
    text += decimal(extent);
    overflow = overflow || __builtin_mul_overflow(count, extent, &count);
  }
  text += "]";
  if (overflow || count > std::numeric_limits<std::size_t>::max() / 8) {
    return TulError::format(format_message("PAM5 dataset shape {} is too large", {text}));
  }
  return static_cast<std::size_t>(count);
}

}  // namespace tul
