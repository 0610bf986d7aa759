/*
 * Holds the review's element-wise loops and its own exponential. Each public entry point checks
 * solve_lane_width() and runs one shared inline loop body, compiled once for AVX-512, once for
 * AVX2 and once plainly, so every width runs the same arithmetic. review_exp alone has no wide
 * copies.
 */
#include "dti/review_kernels.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include "core/lanes.hpp"
#include "dti/lane_sums.hpp"

namespace orvane {

namespace {

// 1.5 · 2^52: added to a value below 2^51 in magnitude, it rounds it to an
// integer held in the low bits of the sum.
constexpr double kRounder = 6755399441055744.0;
// log2(e), that is 1/ln 2: x·kLog2E is x measured in powers of two.
constexpr double kLog2E = 1.4426950408889634;
// ln 2 in two parts: the first has trailing zero bits, so k · kLn2High is
// exact for the k met here.
constexpr double kLn2High = 6.93147180369123816490e-01;
constexpr double kLn2Low = 1.90821492927058770002e-10;

[[gnu::always_inline]] inline double exp_of(double x) {
  // The clamps keep 2^k a normal double: k runs from round(−708/ln 2) = −1021 to round(709/ln 2) =
  // 1023, so the biased exponent lies in [2, 2046]. A NaN fails both comparisons and passes
  // through.
  x = x < -708.0 ? -708.0 : x;
  x = x > 709.0 ? 709.0 : x;
  // Adding kRounder rounds x/ln 2 to the nearest integer. For x = 1: 1.4427… becomes 1, so k = 1
  // and r = 1 − ln 2 ≈ 0.3069.
  const double shifted = x * kLog2E + kRounder;
  const double k = shifted - kRounder;  // round(x / ln 2)
  // Subtracting k·ln 2 in two parts keeps r accurate where x is large: k·kLn2High has no rounding
  // error.
  const double r = (x - k * kLn2High) - k * kLn2Low;  // |r| ≤ ln 2 / 2
  // e^r by its Taylor series to r^12 / 12! (the remainder is below 1e-16).
  double p = 1.0 / 479001600.0;
  p = p * r + 1.0 / 39916800.0;
  p = p * r + 1.0 / 3628800.0;
  p = p * r + 1.0 / 362880.0;
  p = p * r + 1.0 / 40320.0;
  p = p * r + 1.0 / 5040.0;
  p = p * r + 1.0 / 720.0;
  p = p * r + 1.0 / 120.0;
  p = p * r + 1.0 / 24.0;
  p = p * r + 1.0 / 6.0;
  p = p * r + 0.5;
  p = p * r + 1.0;
  p = p * r + 1.0;
  // 2^k from the integer in the low bits of `shifted`.
  const std::int64_t exponent = std::bit_cast<std::int64_t>(shifted) - std::bit_cast<std::int64_t>(kRounder);
  // k + 1023 is the biased exponent, and a zero mantissa makes this exactly 2^k. For k = 1: 1024
  // << 52 is 2.0.
  const double scale = std::bit_cast<double>(static_cast<std::uint64_t>(exponent + 1023) << 52);
  return p * scale;
}

[[gnu::always_inline]] inline void residuals_of(const double* eta, const double* signal, double* predicted,
                                                double* residual, double* magnitude, std::size_t n) {
  // eta[i] is read before predicted[i] is written, so eta and predicted may be one array.
  for (std::size_t i = 0; i < n; ++i) {
    const double p = exp_of(eta[i]);
    predicted[i] = p;
    residual[i] = signal[i] - p;
    magnitude[i] = std::abs(signal[i] - p);
  }
}

[[gnu::always_inline]] inline void terms_of(const double* residual, const double* w0, double sigma, double* terms,
                                            std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const double u = residual[i] / sigma;
    const double u2 = u * u;
    // The term is near w0·u² for small u and tends to w0 for large u, so no volume adds more than
    // its base weight.
    terms[i] = w0[i] * (u2 / (1.0 + u2));
  }
}

[[gnu::always_inline]] inline void sums_of(const double* rows, const double* z, std::size_t n, double* out) {
  double sums[8] = {};
  for (std::size_t i = 0; i < n; ++i) {
    // Eight separate accumulators, each added in row order, give the same sums whatever the lane
    // count the compiler vectorizes over.
    for (std::size_t j = 0; j < 8; ++j) sums[j] += rows[i * 8 + j] * z[i];
  }
  for (std::size_t j = 0; j < 8; ++j) out[j] = sums[j];
}

#if ORVANE_WIDE_LANES
// The same body compiled for the AVX2 target, so the compiler may run these loops in wider lanes.
__attribute__((target("avx2"))) void sums_wide(const double* rows, const double* z, std::size_t n, double* out) {
  sums_of(rows, z, n, out);
}
__attribute__((target("avx512f"))) void sums_widest(const double* rows, const double* z, std::size_t n, double* out) {
  sums_of(rows, z, n, out);
}
__attribute__((target("avx2"))) void terms_wide(const double* residual, const double* w0, double sigma, double* terms,
                                                std::size_t n) {
  terms_of(residual, w0, sigma, terms, n);
}
__attribute__((target("avx512f"))) void terms_widest(const double* residual, const double* w0, double sigma,
                                                     double* terms, std::size_t n) {
  terms_of(residual, w0, sigma, terms, n);
}
__attribute__((target("avx2"))) void residuals_wide(const double* eta, const double* signal, double* predicted,
                                                    double* residual, double* magnitude, std::size_t n) {
  residuals_of(eta, signal, predicted, residual, magnitude, n);
}
__attribute__((target("avx512f"))) void residuals_widest(const double* eta, const double* signal, double* predicted,
                                                         double* residual, double* magnitude, std::size_t n) {
  residuals_of(eta, signal, predicted, residual, magnitude, n);
}
#endif

}  // namespace

double review_exp(double x) { return exp_of(x); }

void signal_residuals(const double* eta, const double* signal, double* predicted, double* residual,
                      double* magnitude, std::size_t n) {
#if ORVANE_WIDE_LANES
  // A width other than 8 or 4 falls through to the plain loop.
  const std::size_t width = solve_lane_width();
  if (width == 8) return residuals_widest(eta, signal, predicted, residual, magnitude, n);
  if (width == 4) return residuals_wide(eta, signal, predicted, residual, magnitude, n);
#endif
  residuals_of(eta, signal, predicted, residual, magnitude, n);
}

void row_sums(const double* rows, const double* z, std::size_t n, double* out) {
#if ORVANE_WIDE_LANES
  const std::size_t width = solve_lane_width();
  if (width == 8) return sums_widest(rows, z, n, out);
  if (width == 4) return sums_wide(rows, z, n, out);
#endif
  sums_of(rows, z, n, out);
}

void geman_mcclure_terms(const double* residual, const double* w0, double sigma, double* terms, std::size_t n) {
#if ORVANE_WIDE_LANES
  const std::size_t width = solve_lane_width();
  if (width == 8) return terms_widest(residual, w0, sigma, terms, n);
  if (width == 4) return terms_wide(residual, w0, sigma, terms, n);
#endif
  terms_of(residual, w0, sigma, terms, n);
}

}  // namespace orvane
