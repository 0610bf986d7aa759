/*
 * Names SH bases and relates degrees to coefficient counts. Basis names are matched without regard
 * to ASCII case and mapped to a kind and a legacy flag. sh_basis_spec rejects the full basis for
 * tournier07. Counts are computed exactly in 128 bits: (lmax + 1)^2 for the full basis and (lmax +
 * 1)(lmax + 2) / 2 for the symmetric one. They are returned as optional integers or as decimal
 * text. The inverse functions estimate a degree from a count in floating point and accept it only
 * when its exact count matches.
 */
#include "tul/sh_basis.hpp"

#include <cmath>
#include <limits>
#include <string>

#include "tul/message.hpp"
#include "tul/text.hpp"

namespace tul {
namespace {

using u128 = unsigned __int128;

// A non-negative double as an unsigned integer; NaN and negative values give
// 0, values beyond the range give the largest integer.
std::uint64_t saturating_u64(double value) {
  // The negated comparison also sends NaN to 0.
  if (!(value > 0.0)) return 0;
  // 2^64 is the first double that does not fit.
  if (value >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// The exact count in 128 bits. The symmetric count halves its even factor
// first so that it always fits; the full count of the largest degree, 2^128,
// does not, so callers rule that degree out before asking.
u128 wide_count(std::uint64_t lmax, bool full_basis) {
  const u128 a = u128{lmax} + 1;
  const u128 b = u128{lmax} + 2;
  if (full_basis) return a * a;
  // Halving whichever of a and b is even keeps the product exact and within 128 bits. For lmax 4,
  // a = 5 and b / 2 = 3, giving 15.
  return a % 2 == 0 ? (a / 2) * b : a * (b / 2);
}

}  // namespace

std::string_view sh_basis_kind_name(ShBasisKind kind) {
  switch (kind) {
    case ShBasisKind::Tournier07:
      return "tournier07";
    case ShBasisKind::Descoteaux07:
      return "descoteaux07";
  }
  // Reached only for a value outside the enumerators.
  fail("unknown SH basis kind");
}

Result<ParsedShBasis> parse_dipy_basis(std::string_view name) {
  // The error message shows the lowered form of the name.
  const std::string lower = lower_ascii(name);
  if (lower == "dipy" || lower == "descoteaux07") return ParsedShBasis{ShBasisKind::Descoteaux07, false};
  if (lower == "descoteaux07_legacy") return ParsedShBasis{ShBasisKind::Descoteaux07, true};
  if (lower == "mrtrix" || lower == "mrtrix3" || lower == "tournier07") {
    return ParsedShBasis{ShBasisKind::Tournier07, false};
  }
  return TulError::format(
      format_message("unknown SH basis '{}': expected 'tournier07' or 'descoteaux07[_legacy]'", {lower}));
}

Result<ShBasisSpec> sh_basis_spec(std::string_view name, std::uint64_t lmax, bool full_basis) {
  Result<ParsedShBasis> parsed = parse_dipy_basis(name);
  if (!parsed) return std::move(parsed).error();
  if (parsed->kind == ShBasisKind::Tournier07) {
    if (full_basis) return TulError::format("tournier07 is symmetric only; full_basis=true is not supported");
    return ShBasisSpec{ShBasisKind::Tournier07, false, false, lmax};
  }
  return ShBasisSpec{ShBasisKind::Descoteaux07, full_basis, parsed->legacy, lmax};
}

std::optional<std::uint64_t> sh_coefficient_count(std::uint64_t lmax, bool full_basis) {
  // The full count for this degree is 2^128, which wide_count cannot hold.
  if (full_basis && lmax == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  const u128 count = wide_count(lmax, full_basis);
  // No value when the count exceeds the largest 64-bit integer.
  if (count > std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(count);
}

std::string sh_coefficient_count_text(std::uint64_t lmax, bool full_basis) {
  // (2^64)^2 is the one count that 128 bits cannot hold.
  if (full_basis && lmax == std::numeric_limits<std::uint64_t>::max()) return "340282366920938463463374607431768211456";
  u128 count = wide_count(lmax, full_basis);
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(count % 10)));
    count /= 10;
  } while (count != 0);
  return digits;
}

std::uint64_t symmetric_degree_for_count(std::uint64_t n) {
  // Inverts n = (l+1)(l+2)/2 as l = (sqrt(8n + 1) - 3) / 2, then halves, floors and doubles to get
  // an even degree. For n = 6: sqrt(49) = 7 and 2 * floor(1) = 2.
  const double root = std::sqrt(8.0 * static_cast<double>(n) + 1.0);
  return 2 * saturating_u64(std::floor((root - 3.0) * 0.25));
}

Result<std::uint64_t> descoteaux_order_from_count(std::uint64_t n, bool full_basis) {
  if (n == 0) return std::uint64_t{0};
  if (full_basis) {
    // round() rounds halves away from zero.
    const std::uint64_t c = saturating_u64(std::round(std::sqrt(static_cast<double>(n)) - 1.0));
    // The largest degree is excluded because its full count would overflow wide_count.
    if (c == std::numeric_limits<std::uint64_t>::max() || wide_count(c, true) != n) {
      return TulError::format(format_message(
          "coefficient count {} is not a feasible full-basis descoteaux07 SH cardinality", {decimal(n)}));
    }
    return c;
  }
  const std::uint64_t c = symmetric_degree_for_count(n);
  if (wide_count(c, false) != n) {
    return TulError::format(
        format_message("coefficient count {} is not a feasible descoteaux07 SH cardinality", {decimal(n)}));
  }
  return c;
}

}  // namespace tul
