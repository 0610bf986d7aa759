/*
 * Builds and applies the tournier07 symmetric SH basis. Tournier07RowEvaluator makes one
 * direction's basis row at a time, using ladder factors computed once and one scratch Legendre
 * column. Rows are assembled into a direction-by-coefficient matrix, serially or with TBB for
 * large inputs. ShAmplitudeMatrix keeps that matrix plus a coefficient-major copy, which
 * apply_sh_matrix sums over a block of directions at once, then optionally sets non-positive
 * amplitudes to 0. A coefficient count is mapped back to lmax and rejected unless it has the
 * symmetric form; the container helpers use this to turn each stored coefficient row into
 * amplitudes on half of the builtin odf8 vertices.
 */
#include "tul/mrtrix_sh.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "sh/sh_checks.hpp"
#include "sh/tournier07_factors.hpp"
#include "tul/container_access.hpp"
#include "tul/descoteaux_sh.hpp"
#include "tul/formats/dsistudio_odf8.hpp"
#include "tul/little_endian.hpp"
#include "tul/message.hpp"
#include "tul/sh_basis.hpp"

namespace tul {
namespace {

using namespace tournier07_detail;

// Directions whose amplitudes are summed side by side.
constexpr std::size_t kApplyBlock = 32;

// Rows at least this many are built in parallel.
constexpr std::size_t kParallelRows = 1024;
// Number of direction rows handed to each TBB task.
constexpr std::size_t kRowGrain = 256;

// P(l, m)(x) for l = 0..lmax into p[0..lmax]; entries below m are 0.
void legendre_column_into(std::uint64_t lmax, std::uint64_t m, double x, double* p) {
  // Filling first means the early returns below leave a column of zeros, and entries below degree
  // m stay 0.
  std::fill(p, p + lmax + 1, 0.0);
  if (m > lmax) return;
  // At or beyond the poles every order above 0 vanishes, because its start carries a factor (1 -
  // x^2)^m.
  if (m != 0 && x * x >= 1.0) return;
  OrderStart start;
  // D(a, 2m) = (1 - x^2)^m (2m-1)!!/(2m)!!, built up from D(a, 0) = 1.
  const double a = 1.0 - x * x;
  for (std::uint64_t k = 1; k <= m; ++k) start.advance(k, a);
  // Order 0 starts directly from Y00. Other orders start from the value accumulated over k = 1..m.
  legendre_column_from(p, m, lmax, x, m == 0 ? kY00 : start.start(m), start.scale / 2,
                       std::sqrt(2.0 * static_cast<double>(m) + 3.0),
                       [&](std::uint64_t l) { return ladder_factor(l, m); });
}

}  // namespace

std::size_t tournier07_coefficient_count(std::uint64_t lmax) {
  const std::optional<std::uint64_t> n = sh_coefficient_count(lmax, false);
  if (!n) fail(kShIndexGuard);
  return checked_size(*n);
}

std::vector<double> normalized_legendre_column(std::uint64_t lmax, std::uint64_t m, double x) {
  std::vector<double> p(checked_size(checked_add(lmax, 1)), 0.0);
  legendre_column_into(lmax, m, x, p.data());
  return p;
}

Tournier07RowEvaluator::Tournier07RowEvaluator(std::uint64_t lmax)
    : lmax_(lmax), n_coefficients_(tournier07_coefficient_count(lmax)) {
  const std::size_t side = checked_size(checked_add(lmax, 1));
  // ladder_ is row-major with side lmax + 1. It holds ladder_factor(l, m) only for l >= m + 2, the
  // degrees where the recurrence uses it; other entries stay 0.
  ladder_.assign(checked_size(checked_mul(side, side)), 0.0);
  for (std::uint64_t m = 0; m <= lmax; ++m)
    for (std::uint64_t l = m + 2; l <= lmax; ++l) ladder_[l * side + m] = ladder_factor(l, m);
  // column_ is scratch that row() overwrites, so one evaluator must not be shared between threads.
  column_.assign(side, 0.0);
}

// Fills column_[m..lmax] with P(l, m)(x) from its first value `start`,
// which is 2^half_scale times P(m, m)(x).
void Tournier07RowEvaluator::legendre_column(std::uint64_t m, double x, double start, int half_scale) {
  const std::size_t side = static_cast<std::size_t>(lmax_) + 1;
  legendre_column_from(column_.data(), m, lmax_, x, start, half_scale, std::sqrt(2.0 * static_cast<double>(m) + 3.0),
                       [&](std::uint64_t l) { return ladder_[l * side + m]; });
}

void Tournier07RowEvaluator::row(const Direction& direction, std::span<float> out) {
  require(out.size() == n_coefficients_, "basis row length does not match the coefficient count");
  std::fill(out.begin(), out.end(), 0.0f);
  const double x = direction[0];
  const double y = direction[1];
  const double z = direction[2];
  // z is used directly as cos(theta), so directions are expected to have unit length. On the z
  // axis rho is 0, and phi is taken as 0.
  const double rho = std::hypot(x, y);
  const double cos_phi = rho > 0.0 ? x / rho : 1.0;
  const double sin_phi = rho > 0.0 ? y / rho : 0.0;

  legendre_column(0, z, kY00, 0);
  // Order 0 fills only the even degrees, at each degree's centre index.
  for (std::uint64_t l = 0; l <= lmax_; l += 2) out[degree_centre(l)] = static_cast<float>(column_[l]);

  // Off the poles every order starts from sqrt((2m+1) D(1-z^2, 2m)) Y00,
  // D built up one order at a time; on or beyond them the columns are 0.
  const bool zero_columns = z * z >= 1.0;
  const double a = 1.0 - z * z;
  OrderStart start;
  double c = 1.0;  // cos(m phi)
  double s = 0.0;  // sin(m phi)
  for (std::uint64_t m = 1; m <= lmax_; ++m) {
    // Angle addition turns (cos m phi, sin m phi) into the values for m + 1 without a trig call
    // per order; at m = 1 this gives cos_phi and sin_phi.
    const double c_next = cos_phi * c - sin_phi * s;
    s = c * sin_phi + s * cos_phi;
    c = c_next;
    const std::uint64_t l0 = first_even_degree(m);
    if (zero_columns) {
      if (l0 > lmax_) continue;
      // Clears whatever the previous order left, so pole rows get zeros for this order.
      std::fill(column_.begin() + static_cast<std::ptrdiff_t>(m), column_.end(), 0.0);
    } else {
      // start is advanced before the skip on l0 so that it stays in step with m for later orders.
      start.advance(m, a);
      if (l0 > lmax_) continue;
      legendre_column(m, z, start.start(m), start.scale / 2);
    }
    const float cf = static_cast<float>(c);
    const float sf = static_cast<float>(s);
    for (std::uint64_t l = l0; l <= lmax_; l += 2) {
      const float amp = static_cast<float>(column_[l] * kSqrt2);
      const std::size_t centre = degree_centre(l);
      // Positive m takes the cosine and negative m the sine, both scaled by sqrt2. This is the
      // reverse of descoteaux_sh's pairing.
      out[centre + m] = cf * amp;
      out[centre - m] = amp * sf;
    }
  }
}

void tournier07_basis_matrix_into(std::span<const Direction> directions, std::uint64_t lmax,
                                  std::span<float> out) {
  const std::size_t n_coef = tournier07_coefficient_count(lmax);
  require(out.size() == checked_size(checked_mul(directions.size(), n_coef)),
          "basis matrix storage does not match directions x coefficients");
  const auto fill_rows = [&](std::size_t begin, std::size_t end) {
    // Each range builds its own evaluator, because row() writes the evaluator's scratch column.
    Tournier07RowEvaluator evaluator(lmax);
    for (std::size_t d = begin; d < end; ++d) evaluator.row(directions[d], out.subspan(d * n_coef, n_coef));
  };
  // Inputs below kParallelRows are filled on the calling thread.
  if (directions.size() < kParallelRows) {
    fill_rows(0, directions.size());
    return;
  }
  // Rows are independent: any split gives the same matrix.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, directions.size(), kRowGrain),
                    [&](const tbb::blocked_range<std::size_t>& r) { fill_rows(r.begin(), r.end()); });
}

ShMatrix tournier07_basis_matrix(std::span<const Direction> directions, std::uint64_t lmax) {
  const std::size_t n_coef = tournier07_coefficient_count(lmax);
  // Checks that directions x coefficients does not overflow before the matrix is allocated.
  checked_mul(directions.size(), n_coef);
  ShMatrix matrix(static_cast<Eigen::Index>(directions.size()), static_cast<Eigen::Index>(n_coef));
  tournier07_basis_matrix_into(directions, lmax, std::span<float>(matrix.data(), static_cast<std::size_t>(matrix.size())));
  return matrix;
}

ShAmplitudeMatrix::ShAmplitudeMatrix(ShMatrix basis, bool clamp_negative)
    : basis_(std::move(basis)), clamp_negative_(clamp_negative) {
  const std::size_t rows = static_cast<std::size_t>(basis_.rows());
  const std::size_t cols = static_cast<std::size_t>(basis_.cols());
  // The coefficient-major copy puts entry (d, k) at k * rows + d, so one coefficient's values for
  // all directions are contiguous. With 3 rows and 2 columns, basis entry (1, 0) lands at index 1.
  by_coefficient_.resize(checked_size(checked_mul(rows, cols)));
  for (std::size_t d = 0; d < rows; ++d)
    for (std::size_t k = 0; k < cols; ++k) by_coefficient_[k * rows + d] = basis_.data()[d * cols + k];
}

ShAmplitudeMatrix sh_amplitude_matrix(std::span<const Direction> directions, std::uint64_t lmax) {
  // Matrices built here always set non-positive amplitudes to 0.
  return ShAmplitudeMatrix(tournier07_basis_matrix(directions, lmax), true);
}

void apply_sh_matrix(const ShAmplitudeMatrix& matrix, std::span<const float> coefficients, std::span<float> out) {
  require(coefficients.size() == matrix.n_coefficients(), "coefficient length does not match the SH matrix");
  require(out.size() == matrix.n_directions(), "output length does not match the SH matrix");
  const std::size_t n_coef = coefficients.size();
  const std::size_t n_dir = out.size();
  const float* by_coef = matrix.by_coefficient().data();
  const float* c = coefficients.data();
  // Each amplitude is still the float32 sum over k in increasing order,
  // starting from 0; a block of directions only keeps kApplyBlock such sums
  // side by side, so that they run in vector registers.
  std::size_t d = 0;
  // Handles full blocks of kApplyBlock directions first. The loop below sums the remaining
  // directions one by one, in the same order over k.
  for (; d + kApplyBlock <= n_dir; d += kApplyBlock) {
    float acc[kApplyBlock] = {};
    for (std::size_t k = 0; k < n_coef; ++k) {
      const float ck = c[k];
      const float* b = by_coef + k * n_dir + d;
      for (std::size_t j = 0; j < kApplyBlock; ++j) acc[j] += b[j] * ck;
    }
    std::copy(acc, acc + kApplyBlock, out.begin() + static_cast<std::ptrdiff_t>(d));
  }
  for (; d < n_dir; ++d) {
    float s = 0.0f;
    for (std::size_t k = 0; k < n_coef; ++k) s += by_coef[k * n_dir + d] * c[k];
    out[d] = s;
  }
  if (matrix.clamp_negative()) {
    // `!(v > 0)` also catches -0 and NaN.
    for (float& v : out)
      if (!(v > 0.0f)) v = 0.0f;
  }
}

Result<std::uint64_t> mrtrix_order_from_count(std::uint64_t n) {
  // A count of 0 is accepted and gives degree 0.
  if (n == 0) return std::uint64_t{0};
  // The degree estimated from n is confirmed by recomputing its exact count. n = 15 gives
  // sqrt(121) = 11 and 2 * floor(2) = 4, whose count is 15, so it is accepted; n = 16 also
  // estimates 4, but 15 != 16, so it is rejected.
  const std::uint64_t lmax = symmetric_degree_for_count(n);
  const std::optional<std::uint64_t> count = sh_coefficient_count(lmax, false);
  if (!count || *count != n) {
    return TulError::format(
        format_message("coefficient count {} is not a feasible MRtrix SH cardinality", {decimal(n)}));
  }
  return lmax;
}

Result<ShAmplitudeMatrix> mrtrix_basis_from_count(std::span<const Direction> directions,
                                                  std::uint64_t n_coefficients) {
  Result<std::uint64_t> lmax = mrtrix_order_from_count(n_coefficients);
  if (!lmax) return std::move(lmax).error();
  return sh_amplitude_matrix(directions, *lmax);
}

Result<std::vector<float>> sh_to_amplitudes_mrtrix(std::span<const float> coefficients, std::uint64_t n_rows,
                                                   std::span<const Direction> directions, std::uint64_t n) {
  Result<ShAmplitudeMatrix> matrix = mrtrix_basis_from_count(directions, n);
  if (!matrix) return std::move(matrix).error();
  const std::size_t rows = checked_size(n_rows);
  const std::size_t width = checked_size(n);
  const std::size_t n_dir = directions.size();
  // Coefficients are rows x n, row-major; the output is rows x directions, row-major.
  require(coefficients.size() >= checked_mul(rows, width), "coefficient slice shorter than rows x count");
  std::vector<float> out(checked_size(checked_mul(rows, n_dir)), 0.0f);
  for (std::size_t r = 0; r < rows; ++r) {
    apply_sh_matrix(*matrix, coefficients.subspan(r * width, width), std::span<float>(out).subspan(r * n_dir, n_dir));
  }
  return out;
}

namespace {

// The amplitudes of every row of the container's "coefficients" on the
// hemisphere, handed row by row to `take(row index, amplitudes)`; false when
// the container has no such array.
template <class Take>
Result<bool> for_each_hemisphere_row(const TulContainer& container, std::size_t& rows, Take&& take) {
  const Result<F32View> view = sh_coefficients_view(container);
  // A container without a coefficient array reports false rather than an error.
  if (!view) return false;
  require(view->ncols != 0, "SH coefficient array has no columns");
  const std::span<const SphereVertex> vertices = builtin_odf8_vertices();
  // The first half of the vertex list serves as the hemisphere.
  const std::span<const Direction> hemisphere = vertices.first(vertices.size() / 2);
  Result<ShAmplitudeMatrix> matrix = mrtrix_basis_from_count(hemisphere, view->ncols);
  if (!matrix) return std::move(matrix).error();
  // Row by row through one scratch row: the view's bytes are little-endian
  // float32 without alignment guarantees.
  rows = checked_size(view->nrows());
  // Checks that rows x hemisphere does not overflow before the callbacks size their output from
  // it.
  checked_mul(rows, hemisphere.size());
  std::vector<float> row(checked_size(view->ncols));
  std::vector<float> amplitudes(hemisphere.size());
  for (std::size_t r = 0; r < rows; ++r) {
    view_row(*view, r).copy_to(row);
    apply_sh_matrix(*matrix, row, amplitudes);
    take(r, std::span<const float>(amplitudes));
  }
  return true;
}

}  // namespace

Result<std::optional<std::vector<float>>> sh_amplitudes_on_hemisphere(const TulContainer& container) {
  using Outcome = std::optional<std::vector<float>>;
  std::vector<float> out;
  std::size_t rows = 0;
  Result<bool> found = for_each_hemisphere_row(container, rows, [&](std::size_t r, std::span<const float> a) {
    // rows is set before the first callback, so the output can be sized on row 0. With no rows the
    // output stays empty.
    if (r == 0) out.resize(rows * a.size());
    std::copy(a.begin(), a.end(), out.begin() + static_cast<std::ptrdiff_t>(r * a.size()));
  });
  if (!found) return std::move(found).error();
  if (!*found) return Outcome{};
  return Outcome{std::move(out)};
}

Result<std::optional<std::vector<std::uint8_t>>> sh_amplitude_bytes_on_hemisphere(const TulContainer& container) {
  using Outcome = std::optional<std::vector<std::uint8_t>>;
  std::vector<std::uint8_t> out;
  std::size_t rows = 0;
  Result<bool> found = for_each_hemisphere_row(container, rows, [&](std::size_t r, std::span<const float> a) {
    if (r == 0) out.resize(rows * a.size() * sizeof(float));
    // Stores each row as little-endian float32, 4 bytes per amplitude, at its row offset.
    store_le_block(a.data(), a.size(), out.data() + r * a.size() * sizeof(float));
  });
  if (!found) return std::move(found).error();
  if (!*found) return Outcome{};
  return Outcome{std::move(out)};
}

ShSeriesDerivatives sh_value_and_gradient(const ShBasisSpec& spec, std::span<const float> coefficients, double theta,
                                          double phi) {
  // Every kind other than Descoteaux07 goes to tournier07, which ignores full_basis and legacy.
  if (spec.kind == ShBasisKind::Descoteaux07) {
    return descoteaux_value_derivatives(coefficients, spec.lmax, spec.full_basis, spec.legacy, theta, phi);
  }
  return tournier07_value_derivatives(coefficients, spec.lmax, theta, phi);
}

}  // namespace tul
