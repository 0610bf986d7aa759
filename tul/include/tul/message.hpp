#pragma once
// Filling the library's message patterns.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace tul {

// Fills each "{}" of `pattern` with the next argument, in order; a count that
// does not match the placeholders is a broken invariant.
std::string format_message(std::string_view pattern, std::initializer_list<std::string_view> args);

// A text in double quotes, as messages show a caller's word: quotes,
// backslashes and control characters escaped (\t, \r, \n, \0, else
// \u{hex}), and bytes that are not well-formed UTF-8 as \xHH.
std::string quoted_text(std::string_view text);

// Integers in decimal; booleans as "true" or "false".
inline std::string decimal(std::uint64_t value) { return std::to_string(value); }
inline std::string_view bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace tul
