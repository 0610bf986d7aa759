#pragma once
// Real spherical harmonics in the descoteaux07 convention (DIPY's), current
// and legacy sign variants, symmetric (even degrees) or full basis.
//
// Degrees l = 0, 2, ..., L (or 0, 1, ..., L for the full basis); within a
// degree m = -l..l; coefficients numbered consecutively, so (l, m) sits at
// l(l+1)/2 + m (symmetric) or l^2 + l + m (full). With Q the orthonormalised
// associated Legendre function without the Condon-Shortley sign and
// s(m) = (-1)^|m|:
//   m = 0:  Q(l,0)(cos t)
//   m > 0:  s(m) sqrt2 Q(l,m)(cos t) sin(m p)
//   m < 0:  sqrt2 Q(l,|m|)(cos t) cos(|m| p)        (current)
//           s(m) sqrt2 Q(l,|m|)(cos t) cos(|m| p)   (legacy)
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tul/mrtrix_sh.hpp"

namespace tul {

// (L+1)^2 with the full basis, else (L+1)(L+2)/2.
std::size_t descoteaux_coefficient_count(std::uint64_t lmax, bool full_basis);

// Q(l, m)(x) for 0 <= m <= l <= L at l*(L+1) + m; (L+1)^2 values.
std::vector<double> descoteaux_legendre_table(std::uint64_t lmax, double x);

// One basis row at polar angle theta and azimuth phi, as float32.
std::vector<float> descoteaux_basis_row(double theta, double phi, std::uint64_t lmax, bool full_basis, bool legacy);

// The descoteaux07 basis matrix at `directions`; unlike tournier07 the
// directions need not be unit length (theta comes from z/|v|).
ShMatrix sh2amp_cart(std::span<const Direction> directions, std::uint64_t lmax, bool full_basis, bool legacy);

// The series value at azimuth phi, with Q taken from `table`
// (descoteaux_legendre_table at cos theta), summed in double precision.
double descoteaux_sh_value(std::span<const float> coefficients, std::span<const double> table, double phi,
                           std::uint64_t lmax, bool full_basis, bool legacy);

// The series value and its derivatives by central differences (step 1e-4 in
// both angles). The phi derivatives here are plain partial derivatives, not
// divided by sin theta, and there is no pole rule.
ShSeriesDerivatives descoteaux_value_derivatives(std::span<const float> coefficients, std::uint64_t lmax,
                                                 bool full_basis, bool legacy, double theta, double phi);

}  // namespace tul
