#pragma once
// Real spherical harmonics in the tournier07 convention (the one MRtrix
// uses): the system's one SH evaluator. Every SH coefficient volume the
// system computes is in this convention.
//
// Layout: even degrees l = 0, 2, ..., L only; the coefficient of (l, m),
// m = -l..l, sits at l(l+1)/2 + m, giving (L+1)(L+2)/2 coefficients.
//   m = 0:  P(l,0)(cos t)
//   m > 0:  sqrt2 * P(l,m)(cos t) * cos(m p)   at l(l+1)/2 + m
//   m < 0:  sqrt2 * P(l,|m|)(cos t) * sin(|m| p) at l(l+1)/2 - |m|
// with P the orthonormalised associated Legendre function carrying the
// Condon-Shortley sign. A direction is a float32 unit vector (x, y, z), never
// renormalised: cos t is z, and the azimuth enters through x/rho and y/rho.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "tul/container.hpp"
#include "tul/result.hpp"
#include "tul/sh_basis.hpp"

namespace tul {

using Direction = std::array<float, 3>;

// A basis matrix: one row per direction, one column per coefficient,
// row-major float32 (data() is the contiguous (direction, coefficient) buffer).
using ShMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Number of tournier07 coefficients of maximum degree `lmax`,
// (lmax+1)(lmax+2)/2; an odd lmax counts like the formula says.
std::size_t tournier07_coefficient_count(std::uint64_t lmax);

// P(l, m)(x) for l = 0..lmax (entries below m are 0): lmax+1 values.
std::vector<double> normalized_legendre_column(std::uint64_t lmax, std::uint64_t m, double x);

// Evaluates basis rows for one maximum degree without allocating per row:
// the degree-dependent recurrence factors are computed once, and the Legendre
// and azimuth scratch is kept. One evaluator per worker thread (rows share
// the scratch); the results equal `tournier07_basis_matrix` bit for bit.
class Tournier07RowEvaluator {
 public:
  explicit Tournier07RowEvaluator(std::uint64_t lmax);

  std::uint64_t lmax() const { return lmax_; }
  std::size_t n_coefficients() const { return n_coefficients_; }
  // Writes the basis row of `direction` into `row` (n_coefficients() values).
  void row(const Direction& direction, std::span<float> row);

 private:
  void legendre_column(std::uint64_t m, double x, double start, int half_scale);

  std::uint64_t lmax_;
  std::size_t n_coefficients_;
  // The recurrence's ladder factor of (l, m) at l*(lmax+1) + m.
  std::vector<double> ladder_;
  std::vector<double> column_;
};

// The tournier07 basis matrix at `directions`: directions.size() rows and
// tournier07_coefficient_count(lmax) columns. An odd lmax fills only the even
// degrees below it; the remaining lmax+1 columns stay 0.
ShMatrix tournier07_basis_matrix(std::span<const Direction> directions, std::uint64_t lmax);

// The same matrix written into caller-owned storage `out` (row-major,
// directions.size() * tournier07_coefficient_count(lmax) values).
void tournier07_basis_matrix_into(std::span<const Direction> directions, std::uint64_t lmax,
                                  std::span<float> out);

// A basis matrix with what is needed to apply it voxel after voxel. It is
// immutable once built, so its counts always equal the matrix's shape, and
// it keeps a coefficient-major copy of the matrix so that the per-voxel
// product runs over contiguous directions.
class ShAmplitudeMatrix {
 public:
  // `clamp_negative`: amplitudes that are not greater than 0 (negative, -0,
  // NaN) become +0. Every constructor of the SH routines sets it.
  ShAmplitudeMatrix(ShMatrix basis, bool clamp_negative);

  const ShMatrix& basis() const { return basis_; }
  std::uint64_t n_coefficients() const { return static_cast<std::uint64_t>(basis_.cols()); }
  std::uint64_t n_directions() const { return static_cast<std::uint64_t>(basis_.rows()); }
  bool clamp_negative() const { return clamp_negative_; }
  // basis(d, k) at k * n_directions() + d.
  std::span<const float> by_coefficient() const { return by_coefficient_; }

 private:
  ShMatrix basis_;
  std::vector<float> by_coefficient_;
  bool clamp_negative_;
};

// The tournier07 matrix of degree `lmax` at `directions`, clamping negatives.
ShAmplitudeMatrix sh_amplitude_matrix(std::span<const Direction> directions, std::uint64_t lmax);

// out[d] = sum_k basis(d, k) * coefficients[k], accumulated in float32 in
// increasing k, then clamped when the matrix says so. Allocates nothing;
// mismatched lengths are internal failures.
void apply_sh_matrix(const ShAmplitudeMatrix& matrix, std::span<const float> coefficients, std::span<float> out);

// The degree L of a tournier07 coefficient count n: the even L with
// (L+1)(L+2)/2 = n, or a Format error "coefficient count {n} is not a
// feasible MRtrix SH cardinality". A count of 0 gives 0 without a test.
Result<std::uint64_t> mrtrix_order_from_count(std::uint64_t n);

// The clamping amplitude matrix of the degree that `n_coefficients` implies.
Result<ShAmplitudeMatrix> mrtrix_basis_from_count(std::span<const Direction> directions, std::uint64_t n_coefficients);

// Amplitudes of `n_rows` coefficient rows of length n at `directions`:
// n_rows x directions.size() values, row-major, clamped at 0. The slice must
// hold n_rows * n values.
Result<std::vector<float>> sh_to_amplitudes_mrtrix(std::span<const float> coefficients, std::uint64_t n_rows,
                                                   std::span<const Direction> directions, std::uint64_t n);

// Amplitudes of the container's SH array "coefficients" on the first half
// (321 vertices) of the built-in sphere: rows x 321, row-major, clamped at 0.
// None when the container has no such array; an infeasible column count is
// the Format error of the count rule.
Result<std::optional<std::vector<float>>> sh_amplitudes_on_hemisphere(const TulContainer& container);

// The same amplitudes as the little-endian float32 bytes of a stored array,
// made row by row without a float copy of the whole.
Result<std::optional<std::vector<std::uint8_t>>> sh_amplitude_bytes_on_hemisphere(const TulContainer& container);

// One SH series and its angular derivatives at (theta, phi).
struct ShSeriesDerivatives {
  double value = 0.0;
  double d_theta = 0.0;        // df/dt
  double d_phi = 0.0;          // (1/sin t) df/dp
  double d_theta_theta = 0.0;  // d2f/dt2
  double d_theta_phi = 0.0;    // (1/sin t) d2f/dtdp
  double d_phi_phi = 0.0;      // (1/sin2 t) d2f/dp2
};

// The sines and cosines of a point's polar angle and azimuth.
struct PointTrigonometry {
  double sin_theta = 0.0, cos_theta = 0.0, sin_phi = 0.0, cos_phi = 0.0;
};

// Series of degree `lmax` in tournier07 coefficients (at least as many as
// even degrees up to lmax need) and its derivatives, in closed form. Near a
// pole (sin t < 1e-4) the three phi terms are not divided by sin t:
// d_phi holds the limit, the sum of B * dP/dt over cos t's sign, and the
// other two are 0.
// With `trigonometry`, also the sines and cosines it took of theta and phi,
// with the bits of std::sin and std::cos of them: a climb on a series past
// the solid form's degree (`tournier07_solid.hpp`) steps in the frame they
// give without taking them again.
ShSeriesDerivatives tournier07_value_derivatives(std::span<const float> coefficients, std::uint64_t lmax,
                                                 double theta, double phi, PointTrigonometry* trigonometry = nullptr);

// The series' value at the unit direction `d`, with no trigonometric
// function: the solid form of `tournier07_solid.hpp` (past its degree, the
// value above at d's angles). It differs from the value above in the last
// bits (near a pole, that one's 1 - cos^2 t rounds more).
double tournier07_value_at_unit(std::span<const float> coefficients, std::uint64_t lmax,
                                const std::array<double, 3>& d);

// Its value at each of `points` into `values` (as many), several points side
// by side in vector lanes: each value has the bits of the one above.
void tournier07_values_at_units(std::span<const float> coefficients, std::uint64_t lmax,
                                std::span<const std::array<double, 3>> points, std::span<double> values);

// The series of either convention: tournier07 in closed form (above),
// descoteaux07 by `descoteaux_value_derivatives`. spec.lmax is the degree.
ShSeriesDerivatives sh_value_and_gradient(const ShBasisSpec& spec, std::span<const float> coefficients, double theta,
                                          double phi);

}  // namespace tul
