#pragma once
// Spherical-harmonic basis conventions: their names, the resolved
// description of a basis and the coefficient counts of each layout.
//
// Layouts: the symmetric basis holds the even degrees 0, 2, ..., L and has
// (L+1)(L+2)/2 coefficients; the full basis (descoteaux07 only) holds every
// degree 0, 1, ..., L and has (L+1)^2.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tul/result.hpp"

namespace tul {

enum class ShBasisKind { Tournier07, Descoteaux07 };

// "tournier07" or "descoteaux07".
std::string_view sh_basis_kind_name(ShBasisKind kind);

// A resolved basis. `full_basis` and `legacy` only mean something for
// descoteaux07; a tournier07 basis holds false in both.
struct ShBasisSpec {
  ShBasisKind kind = ShBasisKind::Tournier07;
  bool full_basis = false;
  bool legacy = false;
  std::uint64_t lmax = 0;

  friend bool operator==(const ShBasisSpec&, const ShBasisSpec&) = default;
};

// A basis name reduced to its canonical basis and sign variant.
struct ParsedShBasis {
  ShBasisKind kind = ShBasisKind::Tournier07;
  bool legacy = false;

  std::string_view canonical_name() const { return sh_basis_kind_name(kind); }
  friend bool operator==(const ParsedShBasis&, const ParsedShBasis&) = default;
};

// Accepts, ignoring ASCII case: "dipy" and "descoteaux07" (descoteaux07),
// "descoteaux07_legacy" (descoteaux07 with the legacy sign), "mrtrix",
// "mrtrix3" and "tournier07" (tournier07). Anything else is a Format error
// that shows the lower-cased name.
Result<ParsedShBasis> parse_dipy_basis(std::string_view name);

// Parses the name and attaches the degree; a full tournier07 basis is refused.
Result<ShBasisSpec> sh_basis_spec(std::string_view name, std::uint64_t lmax, bool full_basis);

// The coefficient count of degree `lmax`: (lmax+1)^2 with the full basis,
// else (lmax+1)(lmax+2)/2. Absent when it does not fit 64 bits.
std::optional<std::uint64_t> sh_coefficient_count(std::uint64_t lmax, bool full_basis);
// The largest degree whose symmetric count (lmax+1)(lmax+2)/2 fits 64 bits:
// a degree above it names no coefficient count a size can hold.
inline constexpr std::uint64_t kLargestSymmetricShOrder = 6074000998;

// The same count as exact decimal text for every degree, also where it
// exceeds 64 bits (for messages).
std::string sh_coefficient_count_text(std::uint64_t lmax, bool full_basis);

// The even degree 2*floor((sqrt(8n+1) - 3) / 4) (computed in double
// precision, saturating) that a symmetric count n points at; n itself is
// feasible exactly when the count of that degree equals n. Shared by the
// count rules of both conventions.
std::uint64_t symmetric_degree_for_count(std::uint64_t n);

// The degree implied by a descoteaux07 coefficient count. A count of 0 gives
// degree 0 without a test; a count that no degree has is a Format error.
Result<std::uint64_t> descoteaux_order_from_count(std::uint64_t n, bool full_basis);

}  // namespace tul
