#pragma once
// Filling message patterns, and numbers, shapes and texts as messages show
// them.
#include <cstdint>
#include <cstddef>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace tul {

// Fills each "{}" of `pattern` with the next argument, in order; a count that
// does not match the placeholders is a broken invariant.
std::string format_message(std::string_view pattern, std::initializer_list<std::string_view> args);

// Which characters a quoted text shows escaped, and how it spells a byte
// that is not well-formed UTF-8.
enum class QuoteStyle {
  // Control characters (C0, DEL, C1); an ill-formed byte as \xHH.
  controls,
  // Also the characters that print nothing or attach to their neighbour
  // (format and separator characters, the common combining-mark blocks);
  // an ill-formed byte as \xhh.
  invisible,
};

// A text in double quotes, as messages show a caller's word: quotes and
// backslashes escaped, \t, \r, \n and \0 by name, the other characters the
// style escapes as \u{hex}, and ill-formed bytes one by one.
std::string quoted_text(std::string_view text, QuoteStyle style = QuoteStyle::controls);

// Shortest decimal that reads back to the same double, never with an
// exponent and without a trailing ".0": 50.0 -> "50", 1e-7 -> "0.0000001",
// -0.0 -> "-0"; NaN -> "NaN", infinities -> "inf" / "-inf". MIF headers
// write their numbers in this form; messages use `format_message_number`.
std::string format_number(double value);
// A number as a message shows it: at most six significant digits, as C's
// and Python's "%g" write them, so a message stays short whatever the value
// (50.0 -> "50", 0.7 -> "0.7", -1e-300 -> "-1e-300", 1234567.0 ->
// "1.23457e+06", 1e-7 -> "1e-07"); "NaN", "inf", "-inf".
std::string format_message_number(double value);
inline std::string format_message_number(float value) {
  return format_message_number(static_cast<double>(value));
}
// The debug form of a number: shortest round-trip digits with at least one
// digit after the point, in exponent form when the magnitude is non-zero and
// below 1e-4 or at least 1e16: 1000.0, -0.25, 1e-7; "NaN", "inf", "-inf".
// Lists of values a caller may read back (the shells' mean b-values) keep
// this exact form; its length is bounded by the exponent form.
std::string format_debug_number(double value);
// Fixed point with `decimals` digits after the point (none and no point for
// 0): 999.5 at 0 -> "1000"; "NaN", "inf", "-inf" for the special values.
std::string format_fixed(double value, int decimals);
// Single precision values are widened first (0.1f -> "0.10000000149011612").
inline std::string format_number(float value) { return format_number(static_cast<double>(value)); }

// A shape as "[96, 96, 60]".
std::string format_shape(std::span<const std::size_t> lengths);
std::string format_shape(std::initializer_list<std::size_t> lengths);

// Integers in decimal; booleans as "true" or "false".
inline std::string decimal(std::uint64_t value) { return std::to_string(value); }
inline std::string_view bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace tul
