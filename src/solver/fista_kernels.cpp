/*
 * The two kernels of one Gram-form lasso iteration. gram_product multiplies HᵀH by the non-zero
 * entries of z. lasso_step then forms the new iterate, the next extrapolated z, the two stopping
 * sums and the support list that the next gram_product reads, so the calls alternate. Each kernel
 * has a portable form on two-lane vectors and, when built with wide lanes, four- and eight-lane
 * forms. The dispatchers at the end pick among them by processor feature.
 */
#include "solver/fista_kernels.hpp"

#include <array>
#include <bit>
#include <cstring>

#include "core/internal_failure.hpp"
#include "core/lanes.hpp"

namespace orvane {

namespace {

using namespace lanes;

// Sums Count vectors of rows starting at `row` over the listed columns. Each row's sum starts from
// 0 and takes the columns in list order, the same order as the scalar tail loop below.
template <class V, std::size_t Count>
[[gnu::always_inline]] inline void strip_with(const double* matrix, std::size_t n, std::size_t row, const double* z,
                                              std::span<const std::uint32_t> columns, double* out) {
  constexpr std::size_t lanes = sizeof(V) / sizeof(double);
  V acc[Count];
  for (std::size_t t = 0; t < Count; ++t) splat(acc[t], 0.0);
  for (const std::uint32_t j : columns) {
    const double w = z[j];
    // The matrix is n × n with column j starting at j·n; the caller's loop bounds keep row +
    // Count·lanes ≤ n, so the strip stays inside the column.
    const double* column = matrix + static_cast<std::size_t>(j) * n + row;
    for (std::size_t t = 0; t < Count; ++t) {
      V x;
      // memcpy loads without requiring the column to be aligned to the vector size.
      std::memcpy(&x, column + t * lanes, sizeof x);
      acc[t] += x * w;  // w in every lane
    }
  }
  // Stores all Count·lanes row sums at once, in row order.
  std::memcpy(out + row, acc, sizeof acc);
}

// Strips of `Accumulators` vectors of rows, whose sums stay in registers
// over all listed columns, then single vectors, then single rows.
template <class V, std::size_t Accumulators>
[[gnu::always_inline]] inline void gram_product_with(const double* matrix, std::size_t n, const double* z,
                                                     std::span<const std::uint32_t> columns, double* out) {
  constexpr std::size_t lanes = sizeof(V) / sizeof(double);
  constexpr std::size_t strip = Accumulators * lanes;
  std::size_t i = 0;
  // For example, with Double2 and 6 accumulators a strip is 12 rows: n = 15 takes one strip (rows
  // 0–11), one single vector (rows 12–13), then row 14 alone.
  for (; i + strip <= n; i += strip) strip_with<V, Accumulators>(matrix, n, i, z, columns, out);
  for (; i + lanes <= n; i += lanes) strip_with<V, 1>(matrix, n, i, z, columns, out);
  for (; i < n; ++i) {
    double acc = 0.0;
    for (const std::uint32_t j : columns) acc += matrix[static_cast<std::size_t>(j) * n + i] * z[j];
    out[i] = acc;
  }
}

// Eight partial sums, as `8 / lanes` vectors.
constexpr std::size_t kPartials = 8;

// Eight list indices handled as one value.
using Index8 = std::uint32_t __attribute__((vector_size(32)));

// For each set of non-zero lanes of a block of eight (bit l for lane l),
// the lanes in increasing order, padded with 0.
constexpr std::array<std::array<std::uint32_t, 8>, 256> kLanesOf = [] {
  // For example, bits 0b00101101 (lanes 0, 2, 3, 5) gives {0, 2, 3, 5, 0, 0, 0, 0}.
  std::array<std::array<std::uint32_t, 8>, 256> table{};
  for (std::uint32_t bits = 0; bits < 256; ++bits) {
    std::uint32_t count = 0;
    for (std::uint32_t l = 0; l < 8; ++l) {
      if (bits & (1u << l)) table[bits][count++] = l;
    }
  }
  return table;
}();

// One element of the update, as a lone double.
[[gnu::always_inline]] inline double update_one(const LassoStep& k, double product, double correlation, double x,
                                                double& z, double& change, double& size) {
  // product holds HᵀH·z and correlation holds Hᵀy, so this is the step times the gradient of
  // (1/(2m))·‖Hz − y‖².
  const double g = (product - correlation) * k.scale * k.step;
  const double v = z - g;
  // Soft threshold; a NaN falls through both tests to 0.
  double next = v > k.theta ? v - k.theta : (v < -k.theta ? v + k.theta : 0.0);
  if (k.non_negative) next = next < 0.0 ? 0.0 : next;
  const double d = next - x;
  // The next extrapolated point, written back in place of z; d is the change from the previous
  // iterate x.
  z = next + k.momentum * d;
  change += d * d;
  size += next * next;
  return next;
}

template <class V>
[[gnu::always_inline]] inline LassoSums lasso_step_with(const LassoStep& k, std::size_t n, const double* product,
                                                       const double* correlation, const double* x, double* z,
                                                       double* next, std::uint32_t* support) {
  constexpr std::size_t lanes = sizeof(V) / sizeof(double);
  constexpr std::size_t groups = kPartials / lanes;
  static_assert(groups * lanes == kPartials);
  V scale, step, theta, minus_theta, momentum, zero;
  splat(scale, k.scale);
  splat(step, k.step);
  splat(theta, k.theta);
  splat(minus_theta, -k.theta);
  splat(momentum, k.momentum);
  splat(zero, 0.0);
  // Per-group running sums of the squared change and the squared new iterate, from zero.
  V change[groups] = {};
  V size[groups] = {};
  using Mask = decltype(zero != zero);
  // Comparison masks hold all ones in a true lane, so ANDing with these turns lane l of group q
  // into bit q·lanes + l (Double2, q = 1, l = 0 gives bit 2).
  Mask lane_bits[groups];
  for (std::size_t q = 0; q < groups; ++q) {
    for (std::size_t l = 0; l < lanes; ++l) lane_bits[q][l] = 1LL << (q * lanes + l);
  }
  std::size_t listed = 0;
  std::size_t j = 0;
  for (; j + kPartials <= n; j += kPartials) {
    // One bit per element of the block, set where the new z is non-zero.
    unsigned bits = 0;  // the non-zero entries of the new z in this block
    for (std::size_t q = 0; q < groups; ++q) {
      const std::size_t at = j + q * lanes;
      V p, c, xv, zv;
      std::memcpy(&p, product + at, sizeof p);
      std::memcpy(&c, correlation + at, sizeof c);
      std::memcpy(&xv, x + at, sizeof xv);
      std::memcpy(&zv, z + at, sizeof zv);
      const V g = (p - c) * scale * step;
      const V v = zv - g;
      const auto above = v > theta;
      const auto below = v < minus_theta;
      V shrunk = above ? v - theta : (below ? v + theta : zero);
      if (k.non_negative) shrunk = shrunk < zero ? zero : shrunk;
      const V d = shrunk - xv;
      const V znew = shrunk + momentum * d;
      std::memcpy(next + at, &shrunk, sizeof shrunk);
      std::memcpy(z + at, &znew, sizeof znew);
      change[q] += d * d;
      size[q] += shrunk * shrunk;
      // Lane l of group q stands for bit q·lanes + l (a NaN is non-zero).
      const auto picked = (znew != zero) & lane_bits[q];
      // Folds the lanes of the group into the block's eight bits.
      for (std::size_t l = 0; l < lanes; ++l) bits |= static_cast<unsigned>(picked[l]);
    }
    // Eight slots are written, the listed ones first; the list grows by
    // their count.
    Index8 indices;
    // The table gives the set lanes in increasing order; adding j turns them into column indices.
    // All eight slots are written, so support must have room for listed + 8 entries, which is why
    // iterate_gram sizes it n + 8.
    std::memcpy(&indices, kLanesOf[bits].data(), sizeof indices);
    indices += static_cast<std::uint32_t>(j);
    std::memcpy(support + listed, &indices, sizeof indices);
    // Only the set lanes count; the slots beyond them are overwritten by the next block or
    // ignored.
    listed += static_cast<std::size_t>(std::popcount(bits));
  }
  double change_partial[kPartials];
  double size_partial[kPartials];
  // Copying the vectors group by group puts lane l of group q at partial q·lanes + l, matching the
  // bit numbering above.
  std::memcpy(change_partial, change, sizeof change_partial);
  std::memcpy(size_partial, size, sizeof size_partial);
  // The tail starts at a multiple of 8, so element j lands in partial j mod 8, just as it would in
  // a vector lane.
  for (std::size_t l = 0; j < n; ++j, ++l) {
    next[j] = update_one(k, product[j], correlation[j], x[j], z[j], change_partial[l], size_partial[l]);
    // Writes the index unconditionally and advances only for a non-zero z (NaN included), keeping
    // the list in increasing order.
    support[listed] = static_cast<std::uint32_t>(j);
    listed += z[j] != 0.0 ? 1 : 0;
  }
  // A fixed pairwise tree, the same in every width.
  auto pairwise = [](const double* s) { return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7])); };
  return {pairwise(change_partial), pairwise(size_partial), listed};
}

}  // namespace

void gram_product_portable(const double* matrix, std::size_t n, const double* z,
                           std::span<const std::uint32_t> columns, double* out) {
  // Six two-lane accumulators: strips of 12 rows.
  gram_product_with<Double2, 6>(matrix, n, z, columns, out);
}

LassoSums lasso_step_portable(const LassoStep& step, std::size_t n, const double* product, const double* correlation,
                              const double* x, double* z, double* next, std::uint32_t* support) {
  return lasso_step_with<Double2>(step, n, product, correlation, x, z, next, support);
}

#if ORVANE_WIDE_LANES

// The target attribute lets this one function use four-lane vectors; it may be called only after
// gram_product_wide_available() is true.
__attribute__((target("avx2"))) LassoSums lasso_step_wide(const LassoStep& step, std::size_t n,
                                                          const double* product, const double* correlation,
                                                          const double* x, double* z, double* next, std::uint32_t* support) {
  return lasso_step_with<Double4>(step, n, product, correlation, x, z, next, support);
}

__attribute__((target("avx512f"))) LassoSums lasso_step_widest(const LassoStep& step, std::size_t n,
                                                               const double* product, const double* correlation,
                                                               const double* x, double* z, double* next, std::uint32_t* support) {
  return lasso_step_with<Double8>(step, n, product, correlation, x, z, next, support);
}

__attribute__((target("avx2"))) void gram_product_wide(const double* matrix, std::size_t n, const double* z,
                                                       std::span<const std::uint32_t> columns, double* out) {
  gram_product_with<Double4, 6>(matrix, n, z, columns, out);
}

bool gram_product_wide_available() {
  // Queried once and cached; the static initialisation runs only once even with concurrent
  // callers.
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

// Nine vectors of eight rows: the 72 coefficients of radial order 6 in one
// strip.
__attribute__((target("avx512f"))) void gram_product_widest(const double* matrix, std::size_t n, const double* z,
                                                          std::span<const std::uint32_t> columns, double* out) {
  // Nine eight-lane accumulators give strips of 72 rows.
  gram_product_with<Double8, 9>(matrix, n, z, columns, out);
}

bool gram_product_widest_available() {
  static const bool available = __builtin_cpu_supports("avx512f");
  return available;
}

#else

void gram_product_wide(const double*, std::size_t, const double*, std::span<const std::uint32_t>, double*) {
  // The availability checks return false in this build, so the dispatchers never reach these.
  throw InternalFailure("gram_product_wide: not built for this processor");
}

bool gram_product_wide_available() { return false; }

void gram_product_widest(const double*, std::size_t, const double*, std::span<const std::uint32_t>, double*) {
  throw InternalFailure("gram_product_widest: not built for this processor");
}

bool gram_product_widest_available() { return false; }

LassoSums lasso_step_wide(const LassoStep&, std::size_t, const double*, const double*, const double*, double*,
                          double*, std::uint32_t*) {
  throw InternalFailure("lasso_step_wide: not built for this processor");
}

LassoSums lasso_step_widest(const LassoStep&, std::size_t, const double*, const double*, const double*, double*,
                            double*, std::uint32_t*) {
  throw InternalFailure("lasso_step_widest: not built for this processor");
}

#endif

void gram_product(const double* matrix, std::size_t n, const double* z, std::span<const std::uint32_t> columns,
                  double* out) {
  // Widest first; each form needs its own processor feature.
  if (gram_product_widest_available()) {
    gram_product_widest(matrix, n, z, columns, out);
  } else if (gram_product_wide_available()) {
    gram_product_wide(matrix, n, z, columns, out);
  } else {
    gram_product_portable(matrix, n, z, columns, out);
  }
}

LassoSums lasso_step(const LassoStep& step, std::size_t n, const double* product, const double* correlation,
                     const double* x, double* z, double* next, std::uint32_t* support) {
  // The step kernels share the Gram product's availability checks: the widest form needs avx512f
  // and the wide form needs avx2.
  if (gram_product_widest_available()) return lasso_step_widest(step, n, product, correlation, x, z, next, support);
  if (gram_product_wide_available()) return lasso_step_wide(step, n, product, correlation, x, z, next, support);
  return lasso_step_portable(step, n, product, correlation, x, z, next, support);
}

}  // namespace orvane
