/*
 * Builds message text: format_message puts its arguments, in order, in place of each "{}" in a
 * pattern, and quoted_text turns any bytes into a double-quoted literal whose control characters
 * and malformed UTF-8 show as escapes. A pattern whose placeholder count differs from its argument
 * count is a programming error, caught by require.
 */
#include "tul/message.hpp"

#include <cstdio>
#include <optional>

#include "tul/internal_failure.hpp"
#include "utf8_text.hpp"

namespace tul {

std::string format_message(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string text;
  text.reserve(pattern.size() + 32);
  auto next = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    // Only the exact pair "{}" is a placeholder, and the extra ++i skips its closing brace. A lone
    // brace is copied as it stands, so "shape {} of {}" with {"[2, 3]", "x"} gives "shape [2, 3]
    // of x".
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
      require(next != args.end(), "message pattern has more placeholders than arguments");
      text += *next++;
      ++i;
    } else {
      text += pattern[i];
    }
  }
  require(next == args.end(), "message pattern has fewer placeholders than arguments");
  return text;
}

// A text in double quotes with backslash escapes for quotes, backslashes,
// control characters (\t, \r, \n, \0, else \u{hex}) and, byte by byte, for
// bytes that are not well-formed UTF-8 (\xHH).
std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  char buffer[16];
  while (!text.empty()) {
    // Each round copies the longest well-formed prefix with character escapes. It then escapes the
    // single byte at the reported invalid offset and resumes after it. With no invalid byte, one
    // round finishes the text.
    const std::optional<std::size_t> bad = first_invalid_utf8(text);
    const std::string_view good = text.substr(0, bad.value_or(text.size()));
    for (std::size_t i = 0; i < good.size(); ++i) {
      const auto byte = static_cast<unsigned char>(good[i]);
      switch (byte) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        case '\n': out += "\\n"; continue;
        case '\0': out += "\\0"; continue;
        default: break;
      }
      if (byte < 0x20 || byte == 0x7f) {
        std::snprintf(buffer, sizeof buffer, "\\u{%x}", byte);
        out += buffer;
      } else if (byte == 0xc2 && i + 1 < good.size() && static_cast<unsigned char>(good[i + 1]) < 0xa0) {
        // C1 control characters U+0080 .. U+009F.
        std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned char>(good[i + 1]));
        out += buffer;
        ++i;
      } else {
        out += good[i];
      }
    }
    if (!bad) break;
    std::snprintf(buffer, sizeof buffer, "\\x%02X", static_cast<unsigned char>(text[*bad]));
    out += buffer;
    text.remove_prefix(*bad + 1);
  }
  out += "\"";
  return out;
}

}  // namespace tul
