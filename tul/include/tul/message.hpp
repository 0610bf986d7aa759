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

// Integers in decimal; booleans as "true" or "false".
inline std::string decimal(std::uint64_t value) { return std::to_string(value); }
inline std::string_view bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace tul
