#include "dti/lane_solve.hpp"

#include <cmath>

#include "core/internal_failure.hpp"
#include "core/lanes.hpp"
#include "dti/design_matrix.hpp"
#include "dti/lane_sums.hpp"

#if ORVANE_WIDE_LANES
#include <immintrin.h>
#endif

namespace orvane {

namespace {

using namespace lanes;

// The one-voxel factorisation takes, for column k, the pivot
// √(a(k,k) − Σ_{i<k} a(k,i)²), the sum in i order from the first square,
// and updates the column below the diagonal as a(r,k) −= Σ_{i<k}
// a(r,i)·a(k,i), each sum in i order, then divides it by the pivot. Built
// for the base instruction set, it takes the update's rows two at a time
// (one packet) wherever the column's storage is 16-byte aligned, and such
// a pair's sums start from +0 (0 + p0 + p1 + ...); the other rows' sums
// start from their first product (p0 + p1 + ...). The two differ only in
// the sign of a zero sum, and the one-voxel matrix is 16-byte aligned, so
// in column k, whose first entry below the diagonal lies 8k + 1 doubles
// into the matrix, the rows in pairs are j = 1 .. 2·⌊(rs − 1)/2⌋ of the rs
// below the diagonal (j counted from 0).
constexpr bool sum_from_zero(int k, int j) {
  const int below = 6 - k;
  return j >= 1 && j < 1 + ((below - 1) / 2) * 2;
}

#if ORVANE_WIDE_LANES
// Not forced inline: the kernel below is compiled once untargeted, and only
// its targeted copies may take these in.
[[gnu::always_inline]] inline void square_root(Double2& v) { v = _mm_sqrt_pd(v); }
__attribute__((target("avx2"))) inline void square_root(Double4& v) { v = _mm256_sqrt_pd(v); }
// (The masked form, all lanes set: the plain one reads an undefined vector
// that the compiler warns about.)
__attribute__((target("avx512f"))) inline void square_root(Double8& v) { v = _mm512_mask_sqrt_pd(v, 0xFF, v); }
#else
template <class V>
[[gnu::always_inline]] inline void square_root(V& v) {
  for (std::size_t l = 0; l < sizeof(V) / sizeof(double); ++l) v[l] = std::sqrt(v[l]);
}
#endif

template <class V>
[[gnu::always_inline]] inline std::uint32_t solve_lanes(const double* lower, const double* rhs, double* beta) {
  constexpr std::size_t L = sizeof(V) / sizeof(double);
  using Mask = decltype(V{} < V{});

  // The lower triangle, a[r][c] for r ≥ c, with each diagonal entry d
  // nudged to d + 1e-12·|d| (1e-12 when d is 0 or NaN).
  V a[7][7];
  for (int c = 0, s = 0; c < 7; ++c) {
    for (int r = c; r < 7; ++r, ++s) load(a[r][c], lower + static_cast<std::size_t>(s) * L);
  }
  V tiny;
  splat(tiny, 1e-12);
  for (int d = 0; d < 7; ++d) {
    const V value = a[d][d];
    const Mask zero_or_nan = (value == V{}) | (value != value);
    const V magnitude = value < V{} ? -value : value;
    a[d][d] = zero_or_nan ? tiny : value + tiny * magnitude;
  }

  // Cholesky, column by column. A pivot that is not a positive number (NaN
  // included) fails its lane; the lane runs on, its values never read.
  Mask solved = V{} == V{};
  for (int k = 0; k < 7; ++k) {
    V x = a[k][k];
    if (k > 0) {
      V norm = a[k][0] * a[k][0];
      for (int i = 1; i < k; ++i) norm = norm + a[k][i] * a[k][i];
      x = x - norm;
    }
    solved = solved & (x > V{});
    square_root(x);
    a[k][k] = x;
    if (k > 0) {
      for (int r = k + 1; r < 7; ++r) {
        V sum = a[r][0] * a[k][0];
        if (sum_from_zero(k, r - k - 1)) sum = V{} + sum;
        for (int i = 1; i < k; ++i) sum = sum + a[r][i] * a[k][i];
        a[r][k] = a[r][k] - sum;
      }
    }
    for (int r = k + 1; r < 7; ++r) a[r][k] = a[r][k] / x;
  }

  // L·z = rhs, then Lᵀ·β = z, each row summed in column order, with the
  // reciprocal pivots.
  V inverse[7], z[7], b[7];
  V one;
  splat(one, 1.0);
  for (int d = 0; d < 7; ++d) inverse[d] = one / a[d][d];
  for (int r = 0; r < 7; ++r) {
    V sum;
    load(sum, rhs + static_cast<std::size_t>(r) * L);
    for (int c = 0; c < r; ++c) sum = sum - a[r][c] * z[c];
    z[r] = sum * inverse[r];
  }
  for (int r = 6; r >= 0; --r) {
    V sum = z[r];
    for (int c = r + 1; c < 7; ++c) sum = sum - a[c][r] * b[c];
    b[r] = sum * inverse[r];
  }
  for (int j = 0; j < 7; ++j) store(beta + static_cast<std::size_t>(j) * L, b[j]);

  std::uint32_t mask = 0;
  for (std::size_t l = 0; l < L; ++l) {
    if (solved[l] != 0) mask |= std::uint32_t{1} << l;
  }
  return mask;
}

std::uint32_t solve_narrow(const double* lower, const double* rhs, double* beta) {
  return solve_lanes<Double2>(lower, rhs, beta);
}

#if ORVANE_WIDE_LANES

__attribute__((target("avx2"))) std::uint32_t solve_wide(const double* lower, const double* rhs, double* beta) {
  return solve_lanes<Double4>(lower, rhs, beta);
}

__attribute__((target("avx512f"))) std::uint32_t solve_widest(const double* lower, const double* rhs,
                                                              double* beta) {
  return solve_lanes<Double8>(lower, rhs, beta);
}

#endif

}  // namespace

std::uint32_t solve_normal_sums_lanes(std::size_t lanes, const double* lower, const double* rhs, double* beta) {
  require(lanes == 2 || (lanes <= solve_lane_width() && (lanes == 4 || lanes == 8)),
          "normal solve: lane count not supported here");
#if ORVANE_WIDE_LANES
  if (lanes == 8) return solve_widest(lower, rhs, beta);
  if (lanes == 4) return solve_wide(lower, rhs, beta);
#endif
  return solve_narrow(lower, rhs, beta);
}

}  // namespace orvane
