/*
 * Evaluates a real spherical-harmonic series in the descoteaux07 convention, either symmetric
 * (even degrees only) or full. descoteaux_legendre_table builds a table of normalized associated
 * Legendre values Q(l, m) for one polar angle. walk_layout fixes the coefficient order: by degree,
 * with m running from -l to l. basis_value combines a table entry with sin or cos of m phi. Basis
 * rows, matrices, single values and finite-difference derivatives all go through this same walk,
 * so coefficients and basis rows always share one index order.
 */
#include "tul/descoteaux_sh.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include "sh/sh_checks.hpp"
#include "tul/sh_basis.hpp"

namespace tul {
namespace {

// Q(0, 0), the seed from which every other table entry grows through the recurrences in
// descoteaux_legendre_table.
constexpr double kY00 = 0.28209479177387814;
constexpr double kSqrt2 = 1.4142135623730951;

// (-1)^|m|.
inline double order_sign(std::int64_t m) { return (m % 2 == 0) ? 1.0 : -1.0; }

// Basis function (l, m) with Q(l, |m|) = q, from the definitions above.
inline double basis_value(std::int64_t m, double q, double phi, bool legacy) {
  // Order 0 is the table value alone. Positive orders take sin(m phi) times (-1)^m. Negative
  // orders take cos(|m| phi), and they carry that sign only in legacy mode: for m = -1, legacy
  // gives -sqrt2 q cos(phi) and the current form gives +sqrt2 q cos(phi).
  if (m == 0) return q;
  if (m > 0) return order_sign(m) * kSqrt2 * q * std::sin(static_cast<double>(m) * phi);
  const double cos_term = std::cos(static_cast<double>(-m) * phi);
  if (legacy) return order_sign(m) * kSqrt2 * q * cos_term;
  return kSqrt2 * q * cos_term;
}

// Calls visit(index, l, m) over the layout in coefficient order.
template <class F>
void walk_layout(std::uint64_t lmax, bool full_basis, F&& visit) {
  std::size_t index = 0;
  // A step of 2 skips odd degrees in the symmetric basis: for lmax 4 it visits l = 0, 2, 4, giving
  // 1 + 5 + 9 = 15 indices, against 25 for the full basis.
  const std::uint64_t step = full_basis ? 1 : 2;
  for (std::uint64_t l = 0; l <= lmax; l += step) {
    const std::int64_t li = static_cast<std::int64_t>(l);
    for (std::int64_t m = -li; m <= li; ++m) visit(index++, l, m);
  }
}

// The series value for one table and azimuth; the slice length is checked
// by the callers.
double series_value(const float* coefficients, const double* table, double phi, std::uint64_t lmax, bool full_basis,
                    bool legacy) {
  const std::size_t side = static_cast<std::size_t>(lmax) + 1;
  double sum = 0.0;
  walk_layout(lmax, full_basis, [&](std::size_t k, std::uint64_t l, std::int64_t m) {
    // The table is row-major with side lmax + 1 and is indexed by |m|, so both signs of an order
    // share one Q value.
    const double q = table[l * side + static_cast<std::uint64_t>(m < 0 ? -m : m)];
    sum += static_cast<double>(coefficients[k]) * basis_value(m, q, phi, legacy);
  });
  return sum;
}

}  // namespace

std::size_t descoteaux_coefficient_count(std::uint64_t lmax, bool full_basis) {
  const std::optional<std::uint64_t> n = sh_coefficient_count(lmax, full_basis);
  // Fails when the count does not fit in 64 bits.
  if (!n) fail(kShIndexGuard);
  return checked_size(*n);
}

std::vector<double> descoteaux_legendre_table(std::uint64_t lmax, double x) {
  // Checked arithmetic keeps lmax + 1 and side * side from wrapping before the allocation.
  const std::size_t side = checked_size(checked_add(lmax, 1));
  std::vector<double> q(checked_size(checked_mul(side, side)), 0.0);
  const auto at = [&](std::uint64_t l, std::uint64_t m) -> double& { return q[l * side + m]; };
  at(0, 0) = kY00;
  // sin(theta) is taken from x = cos(theta); the max keeps the root defined when |x| is at or past
  // 1.
  const double sin_t = std::sqrt(std::max(1.0 - x * x, 0.0));
  for (std::uint64_t i = 1; i <= lmax; ++i) {
    const double id = static_cast<double>(i);
    // Each diagonal Q(i, i) comes from Q(i-1, i-1), so the loop must run in increasing i. For
    // example, Q(1, 1) = sqrt(3/2) sin(theta) Y00.
    at(i, i) = std::sqrt((2.0 * id + 1.0) / (2.0 * id)) * sin_t * at(i - 1, i - 1);
  }
  // Needs the whole diagonal first. Each order gets Q(m+1, m) from Q(m, m), then a three-term
  // recurrence upward in l from the two previous degrees. With lmax 0 the loop does not run at
  // all.
  for (std::uint64_t m = 0; m + 1 <= lmax; ++m) {
    const double md = static_cast<double>(m);
    at(m + 1, m) = std::sqrt(2.0 * (md + 1.0) + 1.0) * x * at(m, m);
    for (std::uint64_t l = m + 2; l <= lmax; ++l) {
      const double ld = static_cast<double>(l);
      // For l >= m + 2, every factor in up and down is positive, so both square roots are defined.
      const double up = ((2.0 * ld - 1.0) * (2.0 * ld + 1.0)) / ((ld - md) * (ld + md));
      const double down = ((ld - md - 1.0) * (ld + md - 1.0) * (2.0 * ld + 1.0)) /
                          ((2.0 * ld - 3.0) * (ld - md) * (ld + md));
      at(l, m) = std::sqrt(up) * x * at(l - 1, m) - std::sqrt(down) * at(l - 2, m);
    }
  }
  return q;
}

std::vector<float> descoteaux_basis_row(double theta, double phi, std::uint64_t lmax, bool full_basis, bool legacy) {
  const std::vector<double> table = descoteaux_legendre_table(lmax, std::cos(theta));
  const std::size_t side = static_cast<std::size_t>(lmax) + 1;
  // The row length comes from the checked coefficient count, which matches the number of indices
  // walk_layout writes.
  std::vector<float> row(descoteaux_coefficient_count(lmax, full_basis));
  walk_layout(lmax, full_basis, [&](std::size_t k, std::uint64_t l, std::int64_t m) {
    const double q = table[l * side + static_cast<std::uint64_t>(m < 0 ? -m : m)];
    row[k] = static_cast<float>(basis_value(m, q, phi, legacy));
  });
  return row;
}

ShMatrix sh2amp_cart(std::span<const Direction> directions, std::uint64_t lmax, bool full_basis, bool legacy) {
  const std::size_t n_coef = descoteaux_coefficient_count(lmax, full_basis);
  ShMatrix matrix(static_cast<Eigen::Index>(directions.size()), static_cast<Eigen::Index>(n_coef));
  checked_mul(directions.size(), n_coef);
  for (std::size_t d = 0; d < directions.size(); ++d) {
    const double x = directions[d][0];
    const double y = directions[d][1];
    const double z = directions[d][2];
    const double norm = std::sqrt(x * x + y * y + z * z);
    // The 1e-30 floor keeps a zero vector from dividing by zero: it gets cos(theta) = 0 and
    // atan2(0, 0) = 0, that is theta pi/2 and phi 0. The clamp keeps acos inside its domain after
    // rounding.
    const double cos_t = std::clamp(z / std::max(norm, 1e-30), -1.0, 1.0);
    const std::vector<float> row = descoteaux_basis_row(std::acos(cos_t), std::atan2(y, x), lmax, full_basis, legacy);
    require(row.size() == n_coef, "sh2amp_cart shape consistent with input");
    // Writes n_coef contiguous floats from the start of row d, which requires row-major storage.
    std::copy(row.begin(), row.end(), matrix.row(static_cast<Eigen::Index>(d)).data());
  }
  return matrix;
}

double descoteaux_sh_value(std::span<const float> coefficients, std::span<const double> table, double phi,
                           std::uint64_t lmax, bool full_basis, bool legacy) {
  // The caller passes a table made by descoteaux_legendre_table for the polar angle it wants, so
  // many azimuths can reuse one table.
  require(coefficients.size() >= descoteaux_coefficient_count(lmax, full_basis),
          "coefficient slice too short for the SH degree");
  const std::uint64_t side = checked_add(lmax, 1);
  require(table.size() >= checked_mul(side, side), "Legendre table too short for the SH degree");
  return series_value(coefficients.data(), table.data(), phi, lmax, full_basis, legacy);
}

ShSeriesDerivatives descoteaux_value_derivatives(std::span<const float> coefficients, std::uint64_t lmax,
                                                 bool full_basis, bool legacy, double theta, double phi) {
  require(coefficients.size() >= descoteaux_coefficient_count(lmax, full_basis),
          "coefficient slice too short for the SH degree");
  // h is the step in radians for both angles. The divisors below are 2h, h^2 and 4h^2 written out,
  // so they must change together with h.
  constexpr double h = 1e-4;
  // Only three Legendre tables are needed, at theta + h, theta and theta - h, because each is
  // reused for three azimuths across the nine series evaluations.
  const std::vector<double> above = descoteaux_legendre_table(lmax, std::cos(theta + h));
  const std::vector<double> centre = descoteaux_legendre_table(lmax, std::cos(theta));
  const std::vector<double> below = descoteaux_legendre_table(lmax, std::cos(theta - h));
  const auto f = [&](const std::vector<double>& table, double azimuth) {
    return series_value(coefficients.data(), table.data(), azimuth, lmax, full_basis, legacy);
  };
  const double f00 = f(centre, phi);
  const double fp0 = f(above, phi);
  const double fm0 = f(below, phi);
  const double f0p = f(centre, phi + h);
  const double f0m = f(centre, phi - h);
  const double fpp = f(above, phi + h);
  const double fpm = f(above, phi - h);
  const double fmp = f(below, phi + h);
  const double fmm = f(below, phi - h);

  ShSeriesDerivatives r;
  r.value = f00;
  r.d_theta = (fp0 - fm0) / 2e-4;
  r.d_phi = (f0p - f0m) / 2e-4;
  r.d_theta_theta = (fm0 + fp0 - 2.0 * f00) / 1e-8;
  // The mixed derivative is the central difference over the four corners (theta ± h, phi ± h).
  r.d_theta_phi = (fpp - fpm - fmp + fmm) / 4e-8;
  r.d_phi_phi = (f0p - 2.0 * f00 + f0m) / 1e-8;
  return r;
}

}  // namespace tul
