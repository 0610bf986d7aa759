#pragma once
// Numbers and shapes as messages show them.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "tul/message.hpp"

namespace orvane {

// Shortest decimal that reads back to the same double, never with an
// exponent and without a trailing ".0": 50.0 -> "50", 1e-7 -> "0.0000001";
// NaN -> "NaN", infinities -> "inf" / "-inf".
std::string format_number(double value);
// The debug form of a number: shortest round-trip digits with at least one
// digit after the point, in exponent form when the magnitude is non-zero and
// below 1e-4 or at least 1e16: 1000.0, -0.25, 1e-7; "NaN", "inf", "-inf".
std::string format_debug_number(double value);
// Fixed point with `decimals` digits after the point (none and no point for
// 0): 999.5 at 0 -> "1000"; "NaN", "inf", "-inf" for the special values.
std::string format_fixed(double value, int decimals);
// Single precision values are widened first (0.1f -> "0.10000000149011612").
inline std::string format_number(float value) { return format_number(static_cast<double>(value)); }

// A shape as "[96, 96, 60]".
std::string format_shape(std::span<const std::size_t> lengths);
std::string format_shape(std::initializer_list<std::size_t> lengths);

// Messages are filled the way the container library fills its own.
using tul::format_message;

}  // namespace orvane
