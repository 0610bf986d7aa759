#include "dti/design_matrix.hpp"

#include <cmath>

#include <Eigen/Cholesky>
#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#endif

#include "core/cholesky.hpp"
#include "core/internal_failure.hpp"

namespace orvane {

namespace {

using NormalMatrix = Eigen::Matrix<double, 7, 7>;

// out[m] = Σ_i columns[m][i]·(w_i·c_i) for M columns at once, in one pass
// over the volumes. Each sum runs over two interleaved partial sums (even
// and odd i) that are added at the end, then the odd last volume. The order
// is fixed, so the result has the same bits on every thread and on every
// machine; with SSE2 each pair of partial sums is one vector register.
template <int M>
void weighted_dots(const double* const* columns, const double* w, const double* c, std::size_t n, double* out) {
  std::size_t i = 0;
  double lanes[M][2];
#if defined(__SSE2__) || defined(_M_X64)
  __m128d acc[M];
  for (int m = 0; m < M; ++m) acc[m] = _mm_setzero_pd();
  for (; i + 2 <= n; i += 2) {
    const __m128d u = _mm_mul_pd(_mm_loadu_pd(w + i), _mm_loadu_pd(c + i));
    for (int m = 0; m < M; ++m) acc[m] = _mm_add_pd(acc[m], _mm_mul_pd(_mm_loadu_pd(columns[m] + i), u));
  }
  for (int m = 0; m < M; ++m) _mm_storeu_pd(lanes[m], acc[m]);
#else
  for (int m = 0; m < M; ++m) lanes[m][0] = lanes[m][1] = 0.0;
  for (; i + 2 <= n; i += 2) {
    const double u0 = w[i] * c[i], u1 = w[i + 1] * c[i + 1];
    for (int m = 0; m < M; ++m) {
      lanes[m][0] += columns[m][i] * u0;
      lanes[m][1] += columns[m][i + 1] * u1;
    }
  }
#endif
  for (int m = 0; m < M; ++m) {
    double sum = lanes[m][0] + lanes[m][1];
    if (i < n) sum += columns[m][i] * (w[i] * c[i]);
    out[m] = sum;
  }
}

void weighted_dots(int count, const double* const* columns, const double* w, const double* c, std::size_t n,
                   double* out) {
  switch (count) {
    case 1: return weighted_dots<1>(columns, w, c, n, out);
    case 2: return weighted_dots<2>(columns, w, c, n, out);
    case 3: return weighted_dots<3>(columns, w, c, n, out);
    case 4: return weighted_dots<4>(columns, w, c, n, out);
    case 5: return weighted_dots<5>(columns, w, c, n, out);
    case 6: return weighted_dots<6>(columns, w, c, n, out);
    case 7: return weighted_dots<7>(columns, w, c, n, out);
  }
  throw InternalFailure("weighted dots: unsupported column count");
}

}  // namespace

void DesignMatrix::resize(std::size_t rows) {
  require(rows <= SIZE_MAX / kTensorColumns, "design matrix size overflows");
  rows_ = rows;
  values_.resize(rows * kTensorColumns);
}

void fill_design_matrix(std::span<const double> bvals, std::span<const Vec3> bvecs, DesignMatrix& design) {
  require(bvals.size() == bvecs.size(), "design matrix: bvals and bvecs differ in length");
  const std::size_t n = bvals.size();
  design.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double b = bvals[i];
    const double gx = bvecs[i][0], gy = bvecs[i][1], gz = bvecs[i][2];
    design(i, 0) = 1.0;
    design(i, 1) = -(b * (gx * gx));
    design(i, 2) = -(b * (gy * gy));
    design(i, 3) = -(b * (gz * gz));
    design(i, 4) = -(2.0 * b * gx * gy);
    design(i, 5) = -(2.0 * b * gx * gz);
    design(i, 6) = -(2.0 * b * gy * gz);
  }
}

DesignMatrix dti_design_matrix(std::span<const double> bvals, std::span<const Vec3> bvecs) {
  DesignMatrix design;
  fill_design_matrix(bvals, bvecs, design);
  return design;
}

void weighted_normal_sums(const DesignMatrix& design, std::span<const double> y, std::span<const double> w,
                          double* lower, double* rhs) {
  const std::size_t n = design.rows();
  require(y.size() == n && w.size() == n, "weighted solve: values and weights must match the design rows");
  const double* columns[kTensorColumns];
  for (std::size_t j = 0; j < kTensorColumns; ++j) columns[j] = design.column(j);

  // Lower triangle of G = Aᵀ·(WA), column k of WA being w ∘ A_k.
  double* out = lower;
  for (int k = 0; k < 7; ++k) {
    weighted_dots(7 - k, columns + k, w.data(), columns[k], n, out);
    out += 7 - k;
  }
  // Right-hand side Aᵀ·(w ∘ y).
  weighted_dots(7, columns, w.data(), y.data(), n, rhs);
}

void weighted_normal_sums(const DesignMatrix& design, std::span<const double> y, std::span<const double> w,
                          std::span<const std::size_t> rows, double* lower, double* rhs) {
  const std::size_t n = design.rows();
  require(y.size() == n && w.size() == n, "weighted solve: values and weights must match the design rows");
  constexpr std::size_t kSums = kNormalSums + kTensorColumns;
  // The partial sums of weighted_dots: even and odd rows of the pairs, then
  // the odd last row. A sum of zeros started at +0 stays +0, and a sum is
  // never −0 (an exact cancellation gives +0), so the rows left out, whose
  // products are zeros, would change none of them.
  double lanes[2][kSums] = {};
  const std::size_t paired = n - n % 2;
  double last[kSums];
  bool has_last = false;
  for (const std::size_t i : rows) {
    require(i < n, "weighted solve: a row beyond the design");
    double a[kTensorColumns];
    for (std::size_t j = 0; j < kTensorColumns; ++j) a[j] = design(i, j);
    double* out = i < paired ? lanes[i % 2] : last;
    std::size_t s = 0;
    for (std::size_t k = 0; k < kTensorColumns; ++k) {
      const double u = w[i] * a[k];
      for (std::size_t m = k; m < kTensorColumns; ++m, ++s) out[s] = i < paired ? out[s] + a[m] * u : a[m] * u;
    }
    const double u = w[i] * y[i];
    for (std::size_t m = 0; m < kTensorColumns; ++m, ++s) out[s] = i < paired ? out[s] + a[m] * u : a[m] * u;
    has_last = has_last || i >= paired;
  }
  for (std::size_t s = 0; s < kSums; ++s) {
    double sum = lanes[0][s] + lanes[1][s];
    if (has_last) sum += last[s];
    (s < kNormalSums ? lower[s] : rhs[s - kNormalSums]) = sum;
  }
}

std::optional<TensorCoefficients> solve_weighted_normal_equations(const DesignMatrix& design,
                                                                  std::span<const double> y,
                                                                  std::span<const double> w) {
  double lower[kNormalSums];
  double rhs[kTensorColumns];
  weighted_normal_sums(design, y, w, lower, rhs);
  return solve_normal_sums(lower, rhs);
}

namespace {

// The Cholesky factor of the normal matrix from its sums, each diagonal
// entry nudged first, and its reciprocal pivots; false when the matrix is
// not positive definite.
bool factor_normal_sums(const double* lower, NormalMatrix& factor, double* inverse) {
  NormalMatrix& g = factor;
  g.setZero();
  for (int k = 0; k < 7; ++k) {
    for (int j = k; j < 7; ++j) g(j, k) = *lower++;
  }
  for (Eigen::Index d = 0; d < 7; ++d) {
    const double value = g(d, d);
    g(d, d) = (value == 0.0 || std::isnan(value)) ? 1e-12 : value + 1e-12 * std::abs(value);
  }
  // The in-place factorisation that Eigen::LLT runs, without the matrix
  // norm LLT also takes (for condition estimates, never used here): the
  // same operations on the same values, so the same factor.
  if (Eigen::internal::llt_inplace<double, Eigen::Lower>::blocked(factor) != -1) return false;
  if (!positive_pivots(factor)) return false;
  // The reciprocal pivots are taken first, off the substitutions' critical
  // path.
  for (int d = 0; d < 7; ++d) inverse[d] = 1.0 / factor(d, d);
  return true;
}

// L·z = rhs, then Lᵀ·β = z, each row summed in column order.
TensorCoefficients substitute(const NormalMatrix& factor, const double* inverse, const double* rhs_values) {
  const TensorCoefficients rhs = Eigen::Map<const TensorCoefficients>(rhs_values);
  TensorCoefficients z, beta;
  for (int r = 0; r < 7; ++r) {
    double sum = rhs(r);
    for (int c = 0; c < r; ++c) sum -= factor(r, c) * z(c);
    z(r) = sum * inverse[r];
  }
  for (int r = 6; r >= 0; --r) {
    double sum = z(r);
    for (int c = r + 1; c < 7; ++c) sum -= factor(c, r) * beta(c);
    beta(r) = sum * inverse[r];
  }
  return beta;
}

}  // namespace

std::optional<TensorCoefficients> solve_normal_sums(const double* lower, const double* rhs_values) {
  // The Cholesky factorisation reads only the lower half. Its column
  // updates take rows in pairs where the storage is 16-byte aligned, and a
  // pair's sums start from +0 where a lone row's start from its first
  // product (the sign of a zero sum may differ): the matrix is aligned so
  // that which rows pair up never depends on where the stack frame lies.
  alignas(16) NormalMatrix factor;
  double inverse[7];
  if (!factor_normal_sums(lower, factor, inverse)) return std::nullopt;
  return substitute(factor, inverse, rhs_values);
}

bool solve_normal_sums(const double* lower, const double* first_rhs, const double* second_rhs,
                       TensorCoefficients& first, TensorCoefficients& second) {
  alignas(16) NormalMatrix factor;  // aligned as above
  double inverse[7];
  if (!factor_normal_sums(lower, factor, inverse)) return false;
  first = substitute(factor, inverse, first_rhs);
  second = substitute(factor, inverse, second_rhs);
  return true;
}

namespace {

// Rows are independent, so the compiler may run several side by side in
// vector lanes; each row's sum keeps its column order.
[[gnu::always_inline]] inline void predict_rows(const double* const* a, const double* c, std::size_t n, double* out) {
  for (std::size_t i = 0; i < n; ++i) {
    double sum = a[0][i] * c[0];
    for (std::size_t j = 1; j < kTensorColumns; ++j) sum += a[j][i] * c[j];
    out[i] = sum;
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) void predict_rows_wide(const double* const* a, const double* c, std::size_t n,
                                                       double* out) {
  predict_rows(a, c, n, out);
}

__attribute__((target("avx512f"))) void predict_rows_widest(const double* const* a, const double* c, std::size_t n,
                                                            double* out) {
  predict_rows(a, c, n, out);
}

void predict_rows_dispatch(const double* const* a, const double* c, std::size_t n, double* out) {
  static const int width = __builtin_cpu_supports("avx512f") ? 8 : __builtin_cpu_supports("avx2") ? 4 : 2;
  if (width == 8) return predict_rows_widest(a, c, n, out);
  if (width == 4) return predict_rows_wide(a, c, n, out);
  predict_rows(a, c, n, out);
}
#else
void predict_rows_dispatch(const double* const* a, const double* c, std::size_t n, double* out) {
  predict_rows(a, c, n, out);
}
#endif

}  // namespace

void predict_log_signal(const DesignMatrix& design, const TensorCoefficients& beta, std::span<double> out) {
  const std::size_t n = design.rows();
  require(out.size() == n, "prediction: output must match the design rows");
  const double* a[kTensorColumns];
  double c[kTensorColumns];
  for (std::size_t j = 0; j < kTensorColumns; ++j) {
    a[j] = design.column(j);
    c[j] = beta(static_cast<Eigen::Index>(j));
  }
  predict_rows_dispatch(a, c, n, out.data());
}

}  // namespace orvane
