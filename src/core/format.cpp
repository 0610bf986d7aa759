/*
 * Renders doubles and shapes as message text. format_number gives the fewest fixed-notation digits
 * that read back as the same double, and format_fixed rounds to a set count of decimals.
 * format_debug_number switches to a trimmed scientific form outside [1e-4, 1e16) and otherwise
 * always shows a decimal point. All three turn NaN and the infinities into "NaN", "inf" and
 * "-inf", and a failed conversion ends the call through require.
 */
#include "core/format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/internal_failure.hpp"

namespace orvane {

std::string format_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The largest doubles need 309 digits in fixed notation.
  char buffer[400];
  // With no precision given, to_chars picks the fewest digits that round-trip, so 0.1 gives "0.1"
  // and 1e20 gives "100000000000000000000".
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  require(ec == std::errc(), "number formatting failed");
  return std::string(buffer, end);
}

std::string format_fixed(double value, int decimals) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  require(ec == std::errc(), "number formatting failed");
  return std::string(buffer, end);
}

std::string format_debug_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  const double magnitude = std::fabs(value);
  // Zero stays in fixed form, so 0.0 gives "0.0" and -0.0 gives "-0.0".
  if (magnitude != 0.0 && (magnitude < 1e-4 || magnitude >= 1e16)) {
    char buffer[64];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    require(ec == std::errc(), "number formatting failed");
    std::string text(buffer, end);
    const std::size_t e = text.find('e');
    std::string exponent = text.substr(e + 1);
    const bool negative = exponent.front() == '-';
    exponent.erase(0, exponent.find_first_not_of("+-"));
    // Leading zeros are dropped but one digit always stays, so 1.5e-05 becomes "1.5e-5" and 1e+16
    // becomes "1e16".
    exponent.erase(0, std::min(exponent.find_first_not_of('0'), exponent.size() - 1));
    return text.substr(0, e) + "e" + (negative ? "-" : "") + exponent;
  }
  std::string text = format_number(value);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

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

}  // namespace orvane
