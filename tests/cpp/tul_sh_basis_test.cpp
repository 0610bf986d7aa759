/*
 * Checks the plain error type's display strings and the helpers of spherical-harmonic basis names
 * and coefficient counts. Names are parsed into a kind and legacy flag, which sh_basis_spec
 * combines with a degree and full-basis flag. Coefficient counts come from a degree in closed
 * form, overflow shown as no value, and descoteaux_order_from_count inverts them, refusing counts
 * no degree has. symmetric_degree_for_count rounds a count down to an even degree instead of
 * refusing it.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "tul/sh_basis.hpp"

namespace tul {
namespace {

// The largest 64-bit value: as a degree its count overflows in both layouts, and as a count no
// degree reaches it.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Each kind's display is its fixed prefix, a colon and the message; the I/O kind takes its message
// from the error code's own text.
TEST(TulError, DisplayIsPrefixAndMessage) {
  EXPECT_EQ(TulError::format("x").display(), "format error: x");
  EXPECT_EQ(TulError::unsupported_dtype("x").display(), "unsupported dtype: x");
  EXPECT_EQ(TulError::invalid_argument("no DPF named 'afd'").display(), "invalid argument: no DPF named 'afd'");
  EXPECT_EQ(TulError::hdf5("x").display(), "HDF5 error: x");
  EXPECT_EQ(TulError::zip("x").display(), "ZIP error: x");
  EXPECT_EQ(TulError::json("x").display(), "JSON error: x");
  EXPECT_EQ(TulError::file_not_found("/a/b").display(), "file not found: /a/b");
  const TulError io = TulError::io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(io.kind(), TulError::Kind::Io);
  EXPECT_EQ(io.display(), "I/O error: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
}

// Case is ignored only in ASCII letters, and only the "_legacy" suffix sets the legacy flag; every
// spelling of a kind has one canonical name.
TEST(ParseDipyBasis, AcceptsAliasesIgnoringAsciiCase) {
  struct Case {
    const char* name;
    ShBasisKind kind;
    bool legacy;
  };
  for (const Case& c : {Case{"dipy", ShBasisKind::Descoteaux07, false}, Case{"DIPY", ShBasisKind::Descoteaux07, false},
                        Case{"descoteaux07", ShBasisKind::Descoteaux07, false},
                        Case{"Descoteaux07_Legacy", ShBasisKind::Descoteaux07, true},
                        Case{"mrtrix", ShBasisKind::Tournier07, false}, Case{"MRtrix3", ShBasisKind::Tournier07, false},
                        Case{"tournier07", ShBasisKind::Tournier07, false}}) {
    Result<ParsedShBasis> parsed = parse_dipy_basis(c.name);
    ASSERT_TRUE(parsed) << c.name;
    EXPECT_EQ(parsed->kind, c.kind) << c.name;
    EXPECT_EQ(parsed->legacy, c.legacy) << c.name;
  }
  EXPECT_EQ(parse_dipy_basis("MRtrix")->canonical_name(), "tournier07");
}

// Near misses, the empty name and a trailing space are all refused as format errors, and the
// message quotes the name lower-cased.
TEST(ParseDipyBasis, RefusesOtherNamesShowingThemLowerCased) {
  for (const char* name : {"Descoteaux", "tournier", "", "descoteaux07 "}) {
    Result<ParsedShBasis> parsed = parse_dipy_basis(name);
    ASSERT_FALSE(parsed) << name;
    std::string lower(name);
    // tolower takes an unsigned char value, since a negative char is outside its domain.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(parsed.error().kind(), TulError::Kind::Format);
    EXPECT_EQ(parsed.error().message(),
              "unknown SH basis '" + lower + "': expected 'tournier07' or 'descoteaux07[_legacy]'");
  }
}

// tournier07 has only the symmetric layout, so asking for its full basis is an error rather than a
// silent fallback.
TEST(ShBasisSpec, ResolvesNamesAndRefusesFullTournier) {
  Result<ShBasisSpec> full_tournier = sh_basis_spec("tournier07", 8, true);
  ASSERT_FALSE(full_tournier);
  EXPECT_EQ(full_tournier.error().display(),
            "format error: tournier07 is symmetric only; full_basis=true is not supported");
  EXPECT_EQ(*sh_basis_spec("descoteaux07_legacy", 8, false), (ShBasisSpec{ShBasisKind::Descoteaux07, false, true, 8}));
  EXPECT_EQ(*sh_basis_spec("dipy", 6, true), (ShBasisSpec{ShBasisKind::Descoteaux07, true, false, 6}));
  EXPECT_EQ(*sh_basis_spec("MRTRIX3", 4, false), (ShBasisSpec{ShBasisKind::Tournier07, false, false, 4}));
  EXPECT_FALSE(sh_basis_spec("sh", 4, false));
}

// Symmetric counts are (l + 1)(l + 2) / 2 for even l, e.g. 9 * 10 / 2 = 45 at l = 8; full counts
// are (l + 1)^2. At l = 2^32 - 1 the full count is 2^64, one past the range, so no value comes
// back.
TEST(ShCoefficientCount, ClosedFormsAndOverflow) {
  const std::uint64_t symmetric[] = {1, 6, 15, 28, 45, 66, 91};
  for (std::uint64_t l = 0; l <= 12; l += 2) EXPECT_EQ(sh_coefficient_count(l, false), symmetric[l / 2]);
  for (std::uint64_t l = 0; l <= 20; ++l) EXPECT_EQ(sh_coefficient_count(l, true), (l + 1) * (l + 1));
  EXPECT_EQ(sh_coefficient_count(4294967295u, true), std::nullopt);  // 2^64
  EXPECT_EQ(sh_coefficient_count(4294967294u, true), 18446744065119617025u);
  EXPECT_EQ(sh_coefficient_count(kMax, true), std::nullopt);
  EXPECT_EQ(sh_coefficient_count(kMax, false), std::nullopt);
  EXPECT_EQ(sh_coefficient_count(6074000998u, false), 18446744070963499500u);
  EXPECT_EQ(sh_coefficient_count(6074001000u, false), std::nullopt);
}

// Count 0 is accepted as degree 0 in both layouts, though degree 0 has one coefficient.
TEST(DescoteauxOrderFromCount, RoundTripsEveryFeasibleCount) {
  for (std::uint64_t l = 0; l <= 200; ++l) {
    EXPECT_EQ(*descoteaux_order_from_count(l * l + 2 * l + 1, true), l);
    if (l % 2 == 0) {
      EXPECT_EQ(*descoteaux_order_from_count((l + 1) * (l + 2) / 2, false), l);
    }
  }
  EXPECT_EQ(*descoteaux_order_from_count(0, false), 0u);
  EXPECT_EQ(*descoteaux_order_from_count(0, true), 0u);
  // The largest feasible counts that fit 64 bits.
  EXPECT_EQ(*descoteaux_order_from_count(18446744065119617025u, true), 4294967294u);
  EXPECT_EQ(*descoteaux_order_from_count(*sh_coefficient_count(6074000998u, false), false), 6074000998u);
}

// 46 lies between the symmetric counts 45 (l = 8) and 66 (l = 10); 80 lies between the full counts
// 64 and 81.
TEST(DescoteauxOrderFromCount, RefusesInfeasibleCounts) {
  Result<std::uint64_t> symmetric = descoteaux_order_from_count(46, false);
  ASSERT_FALSE(symmetric);
  EXPECT_EQ(symmetric.error().display(),
            "format error: coefficient count 46 is not a feasible descoteaux07 SH cardinality");
  Result<std::uint64_t> full = descoteaux_order_from_count(80, true);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().display(),
            "format error: coefficient count 80 is not a feasible full-basis descoteaux07 SH cardinality");
  // Every count that is not a feasible one is refused (odd degrees of the
  // symmetric layout included: 3 and 10 are the counts of degrees 1 and 3).
  std::uint64_t next_symmetric = 0, next_full = 0;
  // The degrees advance with n, so each n is accepted just when it equals the count of the first
  // degree whose count reaches it.
  for (std::uint64_t n = 1; n < 3000; ++n) {
    const bool symmetric_ok = descoteaux_order_from_count(n, false).has_value();
    const bool full_ok = descoteaux_order_from_count(n, true).has_value();
    while (*sh_coefficient_count(next_symmetric, false) < n) next_symmetric += 2;
    while (*sh_coefficient_count(next_full, true) < n) next_full += 1;
    EXPECT_EQ(symmetric_ok, *sh_coefficient_count(next_symmetric, false) == n) << n;
    EXPECT_EQ(full_ok, *sh_coefficient_count(next_full, true) == n) << n;
  }
  EXPECT_FALSE(descoteaux_order_from_count(kMax, true));
  EXPECT_FALSE(descoteaux_order_from_count(kMax, false));
}

// Degree 2 has 6 coefficients, so 5 stays at 0; 44 lies under 45 (l = 8) and falls back to 6,
// whose count is 28.
TEST(SymmetricDegreeForCount, PointsAtTheLargestDegreeNotAboveTheCount) {
  EXPECT_EQ(symmetric_degree_for_count(0), 0u);
  EXPECT_EQ(symmetric_degree_for_count(1), 0u);
  EXPECT_EQ(symmetric_degree_for_count(5), 0u);
  EXPECT_EQ(symmetric_degree_for_count(6), 2u);
  EXPECT_EQ(symmetric_degree_for_count(44), 6u);
  EXPECT_EQ(symmetric_degree_for_count(45), 8u);
}

}  // namespace
}  // namespace tul
