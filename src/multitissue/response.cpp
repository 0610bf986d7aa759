#include "multitissue/response.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "core/format.hpp"
#include "core/internal_failure.hpp"

namespace orvane {

namespace {

// ---- writing ---------------------------------------------------------------

// One digit, a point, 15 digits, 'e' and the bare decimal exponent:
// 1234.5 -> "1.234500000000000e3", -0.0 -> "-0.000000000000000e0".
void append_value(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
    return;
  }
  char buffer[40];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific, 15);
  require(ec == std::errc(), "response value formatting failed");
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  const std::size_t e = text.find('e');
  require(e != std::string_view::npos, "response value formatting gave no exponent");
  out.append(text.substr(0, e + 1));
  std::string_view exponent = text.substr(e + 1);
  if (exponent.front() == '-') {
    out += '-';
    exponent.remove_prefix(1);
  } else if (exponent.front() == '+') {
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out.append(exponent);
}

// ---- parsing ---------------------------------------------------------------

// Byte length of the Unicode White_Space character that starts at `pos`, or
// 0 when there is none (the text is read as UTF-8; stray bytes are no space).
std::size_t white_space_length(std::string_view s, std::size_t pos) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char b0 = byte(pos);
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  const std::size_t left = s.size() - pos;
  if (b0 == 0xC2 && left >= 2) {
    const unsigned char b1 = byte(pos + 1);
    return (b1 == 0x85 || b1 == 0xA0) ? 2 : 0;
  }
  if (left < 3) return 0;
  const unsigned char b1 = byte(pos + 1), b2 = byte(pos + 2);
  if (b0 == 0xE1) return (b1 == 0x9A && b2 == 0x80) ? 3 : 0;  // U+1680
  if (b0 == 0xE2 && b1 == 0x80) {
    // U+2000..U+200A, U+2028, U+2029, U+202F
    return ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) ? 3 : 0;
  }
  if (b0 == 0xE2 && b1 == 0x81) return b2 == 0x9F ? 3 : 0;  // U+205F
  if (b0 == 0xE3) return (b1 == 0x80 && b2 == 0x80) ? 3 : 0;  // U+3000
  return 0;
}

// The fields of a line, split at runs of white space.
void split_fields(std::string_view line, std::vector<std::string_view>& fields) {
  fields.clear();
  std::size_t pos = 0;
  while (pos < line.size()) {
    if (const std::size_t ws = white_space_length(line, pos)) {
      pos += ws;
      continue;
    }
    const std::size_t start = pos;
    while (pos < line.size() && white_space_length(line, pos) == 0) ++pos;
    fields.push_back(line.substr(start, pos - start));
  }
}

bool equals_ignoring_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The words that read as an infinity, without their sign.
bool infinity_word(std::string_view body) {
  return equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity");
}

// A field as the reader takes it: a number, or a decimal that no double
// holds.
struct FieldValue {
  double value = 0.0;
  bool beyond_float64 = false;
};

// Reads a decimal number (optional sign; digits with at most one point and
// at least one digit; optional exponent with at least one digit) or one of
// inf, infinity and nan in any letter case. The value is correctly rounded.
// A decimal whose nearest double is an infinity, or a decimal with a
// non-zero digit whose nearest double is a zero, lies beyond the doubles:
// either would read as a number the text did not say. A subnormal nearest
// double is the value.
std::optional<FieldValue> parse_number(std::string_view field) {
  bool negative = false;
  std::string_view body = field;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (infinity_word(body)) {
    const double inf = std::numeric_limits<double>::infinity();
    return FieldValue{negative ? -inf : inf};
  }
  if (equals_ignoring_case(body, "nan")) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    return FieldValue{negative ? -nan : nan};
  }

  // Grammar check, noting where the first non-zero digit sits relative to
  // the point (to tell overflow from underflow below).
  std::size_t i = 0, digits = 0;
  bool seen_point = false, seen_nonzero = false;
  long long integer_digits = 0;  // integer digits from the first non-zero one
  long long leading_fraction_zeros = 0;
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (is_digit(c)) {
      ++digits;
      if (!seen_point) {
        if (seen_nonzero || c != '0') {
          seen_nonzero = true;
          ++integer_digits;
        }
      } else if (!seen_nonzero) {
        if (c == '0') {
          ++leading_fraction_zeros;
        } else {
          seen_nonzero = true;
        }
      }
    } else if (c == '.' && !seen_point) {
      seen_point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return std::nullopt;
  long long exponent = 0;
  if (i < body.size()) {
    if (body[i] != 'e' && body[i] != 'E') return std::nullopt;
    ++i;
    bool exponent_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) {
      exponent_negative = body[i] == '-';
      ++i;
    }
    if (i == body.size()) return std::nullopt;
    for (; i < body.size(); ++i) {
      if (!is_digit(body[i])) return std::nullopt;
      exponent = std::min<long long>(exponent * 10 + (body[i] - '0'), 1'000'000'000);
    }
    if (exponent_negative) exponent = -exponent;
  }

  double value = 0.0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
  if (ec == std::errc::result_out_of_range) {
    // The decimal exponent of the leading digit tells which way it fell out.
    const long long magnitude = integer_digits > 0 ? integer_digits - 1 + exponent
                                                   : exponent - leading_fraction_zeros - 1;
    value = magnitude >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else {
    require(ec == std::errc() && end == body.data() + body.size(), "response number conversion failed");
  }
  // Infinity here comes from digits, never from the words above.
  const bool beyond = std::isinf(value) || (value == 0.0 && seen_nonzero);
  return FieldValue{negative ? -value : value, beyond};
}

}  // namespace

std::string ResponseFileError::display() const {
  struct Visitor {
    const std::string& source;
    std::string operator()(const Empty&) const { return format_message("response file {} is empty", {source}); }
    std::string operator()(const RaggedRow& e) const {
      return format_message("response file {}: row {} has {} columns, expected {}",
                            {source, std::to_string(e.row), std::to_string(e.columns), std::to_string(e.expected)});
    }
    std::string operator()(const NotANumber& e) const {
      return format_message("response file {}: row {} column {} is not a number ({})",
                            {source, std::to_string(e.row), std::to_string(e.column), e.token});
    }
    std::string operator()(const BeyondFloat64& e) const {
      return format_message("response file {}: row {} column {} lies beyond the float64 range ({})",
                            {source, std::to_string(e.row), std::to_string(e.column), e.token});
    }
    std::string operator()(const NotIsotropic& e) const {
      return format_message(
          "response file {}: expected isotropic tissue (lmax=0, 1 column per row), got {} columns",
          {source, std::to_string(e.columns)});
    }
    std::string operator()(const AnisotropicB0Row& e) const {
      return format_message(
          "response file {}: anisotropic WM response on the b=0 row (coefficient {} at index {} should be 0)",
          {source, format_message_number(e.value), std::to_string(e.index)});
    }
    std::string operator()(const NotFinite& e) const {
      return format_message(
          "response file {}: coefficient {} at row {}, index {} is not a finite number (a response must hold "
          "finite coefficients only)",
          {source, format_message_number(e.value), std::to_string(e.row), std::to_string(e.index)});
    }
  };
  return std::visit(Visitor{source}, detail);
}

std::string write_response_text(const ResponseFunction& response) {
  std::string text = format_message("# orvane Dhollander-2016 response (lmax={}, {} shells)\n",
                                    {std::to_string(response.lmax), std::to_string(response.coeffs.size())});
  for (const auto& row : response.coeffs) {
    for (std::size_t k = 0; k < row.size(); ++k) {
      if (k > 0) text += ' ';
      append_value(text, row[k]);
    }
    text += '\n';
  }
  return text;
}

Result<ResponseFunction, ResponseFileError> parse_response_text(std::string_view text, std::string_view source) {
  const auto failure = [&](ResponseFileError::Detail detail) {
    return unexpected(ResponseFileError{std::string(source), std::move(detail)});
  };

  ResponseFunction response;
  std::vector<std::string_view> fields;
  std::uint64_t line_number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t feed = text.find('\n', pos);
    std::string_view line;
    if (feed == std::string_view::npos) {
      line = text.substr(pos);  // a final line without a line feed
      pos = text.size();
    } else {
      line = text.substr(pos, feed - pos);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // part of a CR LF line end
      pos = feed + 1;
    }
    ++line_number;

    line = line.substr(0, line.find('#'));
    split_fields(line, fields);
    if (fields.empty()) continue;
    std::vector<double> row;
    row.reserve(fields.size());
    for (std::size_t f = 0; f < fields.size(); ++f) {
      const auto number = parse_number(fields[f]);
      if (!number) return failure(ResponseFileError::NotANumber{line_number, f + 1, std::string(fields[f])});
      // Only the words inf and infinity read as an infinity, and only a
      // decimal of zeros as a zero.
      if (number->beyond_float64) {
        return failure(ResponseFileError::BeyondFloat64{line_number, f + 1, std::string(fields[f])});
      }
      row.push_back(number->value);
    }
    response.coeffs.push_back(std::move(row));
  }

  if (response.coeffs.empty()) return failure(ResponseFileError::Empty{});
  const std::size_t width = response.coeffs.front().size();
  for (std::size_t r = 0; r < response.coeffs.size(); ++r) {
    if (response.coeffs[r].size() != width) {
      return failure(ResponseFileError::RaggedRow{r + 1, response.coeffs[r].size(), width});
    }
  }
  response.lmax = 2 * (static_cast<std::uint64_t>(width) - 1);
  return response;
}

CoreError response_error_to_module_error(ResponseFileError error) { return CoreError::other(error.display()); }

ResponseFunction response_rows_from_array(const StridedView<double, 2>& coeffs, std::uint64_t lmax) {
  ResponseFunction response;
  response.lmax = lmax;
  response.coeffs.resize(coeffs.shape(0));
  for (std::size_t r = 0; r < coeffs.shape(0); ++r) {
    auto& row = response.coeffs[r];
    row.resize(coeffs.shape(1));
    for (std::size_t k = 0; k < row.size(); ++k) row[k] = coeffs(r, k);
  }
  return response;
}

std::pair<NdArray<double, 2>, std::uint64_t> response_rows_to_array(const ResponseFunction& response) {
  std::size_t width = 0;
  for (const auto& row : response.coeffs) width = std::max(width, row.size());
  const std::size_t rows = response.coeffs.size();
  NdArray<double, 2> array({rows, rows == 0 ? 0 : width});  // zero-filled: short rows read 0.0
  for (std::size_t r = 0; r < rows; ++r) {
    const auto& row = response.coeffs[r];
    std::copy(row.begin(), row.end(), array.data() + r * width);
  }
  return {std::move(array), response.lmax};
}

}  // namespace orvane
