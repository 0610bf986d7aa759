#include "tul/formats/dsistudio_odf8.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <string>

#include "formats/odf8_construction.hpp"
#include "tul/internal_failure.hpp"

namespace tul {
namespace {

// Both tables come from one construction, run once on first use; the
// initialisation of a function-local static is thread-safe, so concurrent
// first callers wait for it and then share the result.
const odf8::Tables& tables() {
  static const odf8::Tables built = odf8::construct_tables();
  return built;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Optional sign, digits with an optional fraction (at least one digit in
// all), optional exponent with its own sign and digits.
bool is_decimal(std::string_view token) {
  std::size_t i = 0;
  const std::size_t n = token.size();
  if (i < n && (token[i] == '+' || token[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < n && is_digit(token[i])) ++i, ++digits;
  if (i < n && token[i] == '.') {
    ++i;
    while (i < n && is_digit(token[i])) ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (token[i] == 'e' || token[i] == 'E')) {
    ++i;
    if (i < n && (token[i] == '+' || token[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    while (i < n && is_digit(token[i])) ++i, ++exponent_digits;
    if (exponent_digits == 0) return false;
  }
  return i == n;
}

std::optional<float> parse_float(std::string_view token) {
  if (!is_decimal(token)) return std::nullopt;
  std::string_view body = token;
  if (body.front() == '+') body.remove_prefix(1);
  float value = 0.0f;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Beyond the float range: rounded to nearest as strtof does (to an
    // infinity or a zero of the token's sign).
    const std::string copy(body);
    return std::strtof(copy.c_str(), nullptr);
  }
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return value;
}

std::optional<std::uint32_t> parse_index(std::string_view token) {
  if (!token.empty() && token.front() == '+') token.remove_prefix(1);
  if (token.empty() || !std::all_of(token.begin(), token.end(), is_digit)) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
  if (ec != std::errc() || end != token.data() + token.size()) return std::nullopt;
  return value;
}

// Runs `parse_token` over every token of every non-blank line and collects
// the lines as triples.
template <class T, class ParseToken>
std::vector<std::array<T, 3>> parse_triples(std::string_view text, ParseToken parse_token, const char* bad_token,
                                            const char* bad_columns) {
  std::vector<std::array<T, 3>> rows;
  while (!text.empty()) {
    const std::size_t feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    std::array<T, 3> row{};
    std::size_t count = 0;
    while (true) {
      while (!line.empty() && is_space(line.front())) line.remove_prefix(1);
      if (line.empty()) break;
      std::size_t end = 0;
      while (end < line.size() && !is_space(line[end])) ++end;
      const std::optional<T> value = parse_token(line.substr(0, end));
      require(value.has_value(), bad_token);
      if (count < 3) row[count] = *value;
      ++count;
      line.remove_prefix(end);
    }
    if (count == 0) continue;  // blank line
    require(count == 3, bad_columns);
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

std::span<const SphereVertex> builtin_odf8_vertices() { return tables().vertices; }

std::span<const SphereFace> builtin_odf8_faces() { return tables().faces; }

std::vector<SphereVertex> parse_odf8_vertices(std::string_view text) {
  std::vector<SphereVertex> rows =
      parse_triples<float>(text, parse_float, "bad odf8 vertex", "odf8 vertices must have 3 columns");
  // Stored coordinates turn half a turn about z on loading; the negation
  // flips the sign bit, zeros included.
  for (SphereVertex& v : rows) v = {-v[0], -v[1], v[2]};
  return rows;
}

std::vector<SphereFace> parse_odf8_faces(std::string_view text) {
  return parse_triples<std::uint32_t>(text, parse_index, "bad odf8 face", "odf8 faces must have 3 columns");
}

}  // namespace tul
