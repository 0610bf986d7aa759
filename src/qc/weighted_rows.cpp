/*
 * Computes out[j] as a weighted sum over k of sources[k][j], adding in double precision and
 * storing the result as float. One templated kernel is built for two vector widths. It walks the
 * columns in strips held in eight vector accumulators, then finishes the leftover columns one at a
 * time. The dispatcher uses the 256-bit form when it is compiled in and the processor reports
 * AVX2, and the 128-bit form otherwise; it caches that check after the first call.
 */
#include "qc/weighted_rows.hpp"

#include <cstring>

#include "core/internal_failure.hpp"
#include "core/lanes.hpp"

namespace orvane {

namespace {

using namespace lanes;

// Eight vectors of sums stay in registers across the whole kernel.
constexpr std::size_t kAccumulators = 8;

template <class V>
[[gnu::always_inline]] inline void weighted_rows_with(std::span<const double> kernel, const double* const* sources,
                                                      std::size_t n, float* out) {
  // With 8-byte doubles, Double2 gives 2 lanes and a 16-column strip, and Double4 gives 4 lanes
  // and a 32-column strip. For n = 40 with Double4, one strip covers columns 0..31 and the scalar
  // tail handles 32..39.
  constexpr std::size_t lanes = sizeof(V) / sizeof(double);
  constexpr std::size_t strip = kAccumulators * lanes;
  std::size_t j = 0;
  for (; j + strip <= n; j += strip) {
    V acc[kAccumulators] = {};
    for (std::size_t k = 0; k < kernel.size(); ++k) {
      V w;
      // Each kernel weight is copied into every lane, so one multiply scales a whole vector of
      // columns.
      for (std::size_t l = 0; l < lanes; ++l) w[l] = kernel[k];
      const double* src = sources[k] + j;
      for (std::size_t t = 0; t < kAccumulators; ++t) {
        V x;
        // memcpy loads the lanes without needing the source pointer to be aligned for V.
        std::memcpy(&x, src + t * lanes, sizeof x);
        acc[t] += w * x;
      }
    }
    for (std::size_t t = 0; t < kAccumulators; ++t) {
      for (std::size_t l = 0; l < lanes; ++l) out[j + t * lanes + l] = static_cast<float>(acc[t][l]);
    }
  }
  for (; j < n; ++j) {
    double acc = 0.0;
    for (std::size_t k = 0; k < kernel.size(); ++k) acc += kernel[k] * sources[k][j];
    out[j] = static_cast<float>(acc);
  }
}

}  // namespace

void weighted_rows_portable(std::span<const double> kernel, const double* const* sources, std::size_t n, float* out) {
  weighted_rows_with<Double2>(kernel, sources, n, out);
}

#if ORVANE_WIDE_LANES

__attribute__((target("avx2"))) void weighted_rows_wide(std::span<const double> kernel,
                                                         const double* const* sources, std::size_t n, float* out) {
  weighted_rows_with<Double4>(kernel, sources, n, out);
}

bool weighted_rows_wide_available() {
  // A function-local static is initialised only once, on the first call, so the processor query
  // runs once.
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

#else

void weighted_rows_wide(std::span<const double>, const double* const*, std::size_t, float*) {
  throw InternalFailure("weighted_rows_wide: not built for this processor");
}

bool weighted_rows_wide_available() { return false; }

#endif

void weighted_rows(std::span<const double> kernel, const double* const* sources, std::size_t n, float* out) {
  if (weighted_rows_wide_available()) {
    weighted_rows_wide(kernel, sources, n, out);
  } else {
    weighted_rows_portable(kernel, sources, n, out);
  }
}

}  // namespace orvane
