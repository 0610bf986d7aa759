#include "core/format.hpp"

#include <charconv>
#include <cmath>

#include "core/internal_failure.hpp"
#include "tul/message.hpp"

namespace orvane {

std::string format_number(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The largest doubles need 309 digits in fixed notation.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  require(ec == std::errc(), "number formatting failed");
  return std::string(buffer, end);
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

std::string format_message(std::string_view pattern, std::initializer_list<std::string_view> args) {
  return tul::format_message(pattern, args);
}

}  // namespace orvane
