/*
 * Builds the text of messages by substituting arguments into "{}" placeholders, renders numbers in
 * four styles, lists shapes in brackets, and quotes text with escapes. Every number formatter
 * spells NaN and infinities the same way before calling std::to_chars, so output never depends on
 * the locale. quoted_text steps through its input with utf8_sequence_at, so invalid bytes are
 * escaped one by one while valid characters are kept or escaped whole.
 */
#include "tul/message.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "tul/internal_failure.hpp"
#include "tul/text.hpp"

namespace tul {

// Arguments fill the placeholders in order, and any other brace is copied as it stands: "{} of {}"
// with {"3", "5"} gives "3 of 5", and "{{}" with {"x"} gives "{x". A count mismatch either way
// fails through require.
std::string format_message(std::string_view pattern, std::initializer_list<std::string_view> args) {
  std::string text;
  text.reserve(pattern.size() + 32);
  auto next = args.begin();
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}') {
      require(next != args.end(), "message pattern has more placeholders than arguments");
      text += *next++;
      // Skips the closing brace of the placeholder just filled.
      ++i;
    } else {
      text += pattern[i];
    }
  }
  require(next == args.end(), "message pattern has fewer placeholders than arguments");
  return text;
}

// Without a precision, to_chars writes the shortest fixed digits that read back as the same
// double: 0.1 gives "0.1", 3.0 gives "3", 1e20 gives twenty-one digits.
std::string format_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The largest doubles need 309 digits in fixed notation.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  require(ec == std::errc(), "number formatting failed");
  return std::string(buffer, end);
}

std::string format_fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[400];
  // Rounds to `decimals` places; a precision whose digits do not fit the buffer makes to_chars
  // fail, which require reports.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  require(ec == std::errc(), "number formatting failed");
  return std::string(buffer, end);
}

// Six significant digits: 1234567 gives "1.23457e+06" and 0.5 gives "0.5".
std::string format_message_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  // The general form at precision 6 is "%.6g" without the locale.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
  require(ec == std::errc(), "number formatting failed");
  return std::string(buffer, end);
}

// Magnitudes outside [1e-4, 1e16) that are not zero take the shortest scientific form with a
// compact exponent: "1e-05" becomes "1e-5" and "2.5e+20" becomes "2.5e20". All others take the
// fixed form and always show a decimal point, so 3 gives "3.0" and 0 gives "0.0".
std::string format_debug_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  const double magnitude = std::fabs(value);
  if (magnitude != 0.0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    require(ec == std::errc(), "number formatting failed");
    std::string text(buffer, end);
    const std::size_t e = text.find('e');
    std::string exponent = text.substr(e + 1);
    const bool negative = exponent.front() == '-';
    // Drops the exponent's sign; a minus is put back from `negative`.
    exponent.erase(0, exponent.find_first_not_of("+-"));
    // Strips leading zeros but keeps at least the last digit.
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    return text.substr(0, e) + "e" + (negative ? "-" : "") + exponent;
  }
  std::string text = format_number(value);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

// {2, 3} gives "[2, 3]"; an empty shape gives "[]".
std::string format_shape(std::span<const std::size_t> lengths) {
  std::string text = "[";
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(lengths[i]);
  }
  text += "]";
  return text;
}

std::string format_shape(std::initializer_list<std::size_t> lengths) {
  return format_shape(std::span<const std::size_t>(lengths.begin(), lengths.size()));
}

namespace {

// Characters that print nothing or attach to their neighbour, beyond the
// control characters: soft hyphen, combining marks, format and separator
// characters, variation selectors, the byte order mark and annotation marks.
bool invisible(char32_t c) {
  struct Range {
    char32_t first, last;
  };
  static constexpr std::array<Range, 15> kRanges{{
      {0x00AD, 0x00AD}, {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x061C, 0x061C},
      {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x2028, 0x202E}, {0x2060, 0x206F},
      {0x20D0, 0x20FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF}, {0xFFF9, 0xFFFB},
  }};
  for (const Range& r : kRanges) {
    if (c >= r.first && c <= r.last) return true;
  }
  return false;
}

// C0 controls, plus DEL and the C1 range 0x80-0x9F.
bool control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string quoted_text(std::string_view text, QuoteStyle style) {
  std::string out = "\"";
  char buffer[16];
  std::size_t pos = 0;
  while (pos < text.size()) {
    const Utf8Sequence sequence = utf8_sequence_at(text, pos);
    if (!sequence.valid) {
      const char* pattern = style == QuoteStyle::controls ? "\\x%02X" : "\\x%02x";
      std::snprintf(buffer, sizeof buffer, pattern, static_cast<unsigned char>(text[pos]));
      out += buffer;
      ++pos;
      continue;
    }
    const char32_t c = sequence.code_point;
    switch (c) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (control(c) || (style == QuoteStyle::invisible && invisible(c))) {
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
          out += buffer;
        } else {
          out.append(text.substr(pos, sequence.length));
        }
    }
    pos += sequence.length;
  }
  out += "\"";
  return out;
}

}  // namespace tul
