/*
 * Computes the listed-column product in three forms that share one template: a portable form on
 * 16-byte vectors, and, in x86-64 GCC or Clang builds, 256- and 512-bit forms compiled through
 * target attributes and picked at run time from a processor check that is made once. Each form
 * walks the rows in strips whose vector sums stay in local accumulators across every listed
 * column, then in single vectors, then row by row. Where the wide forms are not built, their
 * checks report false and calling them throws InternalFailure.
 */
#include "solver/gram_product.hpp"

#include <cstring>

#include "core/internal_failure.hpp"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
// __builtin_cpu_supports and the target attribute are GCC and Clang features, and the AVX
// instruction sets exist only on x86-64.
#define ORVANE_WIDE_GRAM 1
#else
#define ORVANE_WIDE_GRAM 0
#endif

namespace orvane {

namespace {

// Doubles handled as one value; each lane is computed exactly as a lone
// double would be (element-wise IEEE operations, never contracted).
using Double2 = double __attribute__((vector_size(16)));
#if ORVANE_WIDE_GRAM
using Double4 = double __attribute__((vector_size(32)));
using Double8 = double __attribute__((vector_size(64)));
#endif

// Computes Count·lanes consecutive rows from `row`: for each listed column, z[j] is copied into
// every lane and multiplied into Count vectors loaded from that column. The caller must ensure row
// + Count·lanes ≤ n. The memcpy loads and stores need no alignment.
template <class V, std::size_t Count>
[[gnu::always_inline]] inline void strip_with(const double* matrix, std::size_t n, std::size_t row, const double* z,
                                              std::span<const std::uint32_t> columns, double* out) {
  constexpr std::size_t lanes = sizeof(V) / sizeof(double);
  // Zeroed so that an empty column list writes +0 to every row.
  V acc[Count] = {};
  for (const std::uint32_t j : columns) {
    V w;
    for (std::size_t l = 0; l < lanes; ++l) w[l] = z[j];
    const double* column = matrix + static_cast<std::size_t>(j) * n + row;
    for (std::size_t t = 0; t < Count; ++t) {
      V x;
      std::memcpy(&x, column + t * lanes, sizeof x);
      acc[t] += x * w;
    }
  }
  // The accumulators are contiguous, so one copy stores every row of the strip.
  std::memcpy(out + row, acc, sizeof acc);
}

// Strips of `Accumulators` vectors of rows, whose sums stay in registers
// over all listed columns, then single vectors, then single rows.
template <class V, std::size_t Accumulators>
[[gnu::always_inline]] inline void gram_product_with(const double* matrix, std::size_t n, const double* z,
                                                     std::span<const std::uint32_t> columns, double* out) {
  constexpr std::size_t lanes = sizeof(V) / sizeof(double);
  // For example, Double4 with 6 accumulators over n = 30 gives strips of 24 rows (0–23), one
  // single vector (24–27) and scalar rows 28 and 29.
  constexpr std::size_t strip = Accumulators * lanes;
  std::size_t i = 0;
  for (; i + strip <= n; i += strip) strip_with<V, Accumulators>(matrix, n, i, z, columns, out);
  for (; i + lanes <= n; i += lanes) strip_with<V, 1>(matrix, n, i, z, columns, out);
  for (; i < n; ++i) {
    double acc = 0.0;
    // Starts at 0.0 and adds in list order, as each vector lane does, so rows in the tail match
    // rows inside a strip.
    for (const std::uint32_t j : columns) acc += matrix[static_cast<std::size_t>(j) * n + i] * z[j];
    out[i] = acc;
  }
}

}  // namespace

void gram_product_portable(const double* matrix, std::size_t n, const double* z,
                           std::span<const std::uint32_t> columns, double* out) {
  // 16-byte vectors need no target attribute, so this form runs on any processor.
  gram_product_with<Double2, 6>(matrix, n, z, columns, out);
}

#if ORVANE_WIDE_GRAM

// The target attribute lets the inlined template be compiled to 256-bit instructions in this
// function only.
__attribute__((target("avx2"))) void gram_product_wide(const double* matrix, std::size_t n, const double* z,
                                                       std::span<const std::uint32_t> columns, double* out) {
  gram_product_with<Double4, 6>(matrix, n, z, columns, out);
}

bool gram_product_wide_available() {
  // A function-local static, so the processor is queried once, and C++ initialises it once even
  // across threads.
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

// Nine vectors of eight rows: the 72 coefficients of radial order 6 in one
// strip.
__attribute__((target("avx512f"))) void gram_product_widest(const double* matrix, std::size_t n, const double* z,
                                                          std::span<const std::uint32_t> columns, double* out) {
  gram_product_with<Double8, 9>(matrix, n, z, columns, out);
}

bool gram_product_widest_available() {
  static const bool available = __builtin_cpu_supports("avx512f");
  return available;
}

#else

// Throws, so callers check availability first; gram_product does.
void gram_product_wide(const double*, std::size_t, const double*, std::span<const std::uint32_t>, double*) {
  throw InternalFailure("gram_product_wide: not built for this processor");
}

bool gram_product_wide_available() { return false; }

void gram_product_widest(const double*, std::size_t, const double*, std::span<const std::uint32_t>, double*) {
  throw InternalFailure("gram_product_widest: not built for this processor");
}

bool gram_product_widest_available() { return false; }

#endif

void gram_product(const double* matrix, std::size_t n, const double* z, std::span<const std::uint32_t> columns,
                  double* out) {
  // Tries the widest form first, then the 256-bit form, then the portable one.
  if (gram_product_widest_available()) {
    gram_product_widest(matrix, n, z, columns, out);
  } else if (gram_product_wide_available()) {
    gram_product_wide(matrix, n, z, columns, out);
  } else {
    gram_product_portable(matrix, n, z, columns, out);
  }
}

}  // namespace orvane
