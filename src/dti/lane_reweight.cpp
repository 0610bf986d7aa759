/*
 * Runs the per-voxel steps of iterative reweighting for several voxels at once, one voxel per
 * vector lane of 2, 4 or 8 doubles. Arrays are interleaved by lane: value i of lane l sits at i·L
 * + l, and coefficient j of lane l at j·L + l. Each step has one template body, compiled for the
 * baseline target and, on x86-64 builds, also for AVX2 and AVX-512. A public entry checks the lane
 * count and picks the copy. Per-lane choices travel as bit masks, bit l standing for lane l:
 * residuals report NaN lanes, weights update chosen lanes, and medians report resolved lanes.
 */
#include "dti/lane_reweight.hpp"

#include <cstring>
#include <limits>

#include "core/internal_failure.hpp"
#include "core/lanes.hpp"
#include "dti/hint_split.hpp"
#include "dti/lane_sums.hpp"

namespace orvane {

namespace {

using namespace lanes;

template <class V>
[[gnu::always_inline]] inline std::uint32_t lane_residuals(const DesignMatrix& design, const double* beta, const double* y,
                                                  double* residual, double* magnitude) {
  constexpr std::size_t L = sizeof(V) / sizeof(double);
  using Bits = decltype(V{} < V{});
  const std::size_t n = design.rows();
  const double* columns[kTensorColumns];
  V c[kTensorColumns];
  for (std::size_t j = 0; j < kTensorColumns; ++j) {
    columns[j] = design.column(j);
    load(c[j], beta + j * L);
  }
  Bits no_sign{};
  {
    const unsigned long long mask = 0x7fffffffffffffffULL;
    for (std::size_t l = 0; l < L; ++l) std::memcpy(&no_sign[l], &mask, sizeof mask);
  }
  Bits nan{};
  for (std::size_t i = 0; i < n; ++i) {
    // Each lane's prediction starts from column 0 and adds the columns in order, as
    // predict_log_signal does for one voxel, so a lane's residuals do not depend on the width.
    V sum = columns[0][i] * c[0];
    for (std::size_t j = 1; j < kTensorColumns; ++j) sum = sum + columns[j][i] * c[j];
    V values;
    load(values, y + i * L);
    const V r = values - sum;
    store(residual + i * L, r);
    // r != r holds only for NaN, so this gathers, per lane, whether any row's residual was NaN.
    nan = nan | (r != r);
    // |r| by clearing the sign bit, as std::abs does (NaN included).
    Bits bits;
    std::memcpy(&bits, &r, sizeof bits);
    bits = bits & no_sign;
    std::memcpy(magnitude + i * L, &bits, sizeof bits);
  }
  std::uint32_t mask = 0;
  for (std::size_t l = 0; l < L; ++l) {
    // A true lane of a vector comparison is all ones and so nonzero; bit l is set when lane l met
    // a NaN.
    if (nan[l] != 0) mask |= std::uint32_t{1} << l;
  }
  return mask;
}

// Computes the robust weight of each row as h = (σ²/(r² + σ²))² and weight = h·base, using lane
// l's own σ². For σ² = 1 and r = 1, h is 0.25, so the weight falls to a quarter of its base.
template <class V>
[[gnu::always_inline]] inline void lane_robust_weights(std::size_t n, const double* sigma2, std::uint32_t update,
                                                       const double* residual, const double* base, double* robust,
                                                       double* weight) {
  constexpr std::size_t L = sizeof(V) / sizeof(double);
  using Mask = decltype(V{} < V{});
  V s2;
  load(s2, sigma2);
  Mask chosen{};
  // Each bit of `update` becomes an all-ones lane. The selects below then write the new h and
  // weight into the chosen lanes and write the old values back into the rest.
  for (std::size_t l = 0; l < L; ++l) chosen[l] = ((update >> l) & 1u) != 0 ? -1 : 0;
  for (std::size_t i = 0; i < n; ++i) {
    V r, w0, h_old, w_old;
    load(r, residual + i * L);
    load(w0, base + i * L);
    load(h_old, robust + i * L);
    load(w_old, weight + i * L);
    const V ratio = s2 / (r * r + s2);
    const V h = ratio * ratio;
    const V w = h * w0;
    store(robust + i * L, chosen ? h : h_old);
    store(weight + i * L, chosen ? w : w_old);
  }
}

// The counting pass of the order statistic near a hint (kth_smallest), for
// every lane at once: the values below and above the lane's hint, and the
// nearest on either side. Resolves the lanes whose answer is the hint or
// one of those nearest values.
template <class V>
[[gnu::always_inline]] inline std::uint32_t lane_medians(std::size_t n, std::size_t k, const double* magnitude,
                                                         const double* hint, std::uint32_t pending,
                                                         double* answer) {
  constexpr std::size_t L = sizeof(V) / sizeof(double);
  V h;
  load(h, hint);
  HintSplit<V> split(h);
  for (std::size_t i = 0; i < n; ++i) {
    V x;
    load(x, magnitude + i * L);
    split.add(x);
  }
  std::uint32_t resolved = 0;
  for (std::size_t l = 0; l < L; ++l) {
    if (((pending >> l) & 1u) == 0) continue;
    // less counts the values below the hint. Since more counts the values above it, `above` is the
    // count of values not greater than the hint.
    const std::size_t below = static_cast<std::size_t>(split.less[l]), above = n - static_cast<std::size_t>(split.more[l]);
    // Take k as the 0-based rank among the sorted values. For values {1, 2, 3, 3, 7} with hint 3,
    // below is 2 and above is 4: a k of 2 or 3 gives the hint 3, a k of 1 gives the nearest value
    // below (2), and a k of 4 gives the nearest value above (7).
    if (k >= below && k < above) {
      answer[l] = hint[l];
    } else if (k + 1 == below) {
      answer[l] = split.nearest_below[l];
    } else if (k == above) {
      answer[l] = split.nearest_above[l];
    } else {
      // Any other k lies beyond the nearest value on its side, so the lane stays pending and its
      // answer is left untouched.
      continue;
    }
    resolved |= std::uint32_t{1} << l;
  }
  return resolved;
}

std::uint32_t residuals_narrow(const DesignMatrix& design, const double* beta, const double* y, double* residual,
                      double* magnitude) {
  return lane_residuals<Double2>(design, beta, y, residual, magnitude);
}

void robust_narrow(std::size_t n, const double* sigma2, std::uint32_t update, const double* residual,
                   const double* base, double* robust, double* weight) {
  lane_robust_weights<Double2>(n, sigma2, update, residual, base, robust, weight);
}

std::uint32_t medians_narrow(std::size_t n, std::size_t k, const double* magnitude, const double* hint,
                             std::uint32_t pending, double* answer) {
  return lane_medians<Double2>(n, k, magnitude, hint, pending, answer);
}

#if ORVANE_WIDE_LANES

__attribute__((target("avx2"))) std::uint32_t residuals_wide(const DesignMatrix& design, const double* beta, const double* y,
                                                    double* residual, double* magnitude) {
  return lane_residuals<Double4>(design, beta, y, residual, magnitude);
}

__attribute__((target("avx512f"))) std::uint32_t residuals_widest(const DesignMatrix& design, const double* beta,
                                                         const double* y, double* residual, double* magnitude) {
  return lane_residuals<Double8>(design, beta, y, residual, magnitude);
}

__attribute__((target("avx2"))) void robust_wide(std::size_t n, const double* sigma2, std::uint32_t update,
                                                 const double* residual, const double* base, double* robust,
                                                 double* weight) {
  lane_robust_weights<Double4>(n, sigma2, update, residual, base, robust, weight);
}

__attribute__((target("avx512f"))) void robust_widest(std::size_t n, const double* sigma2, std::uint32_t update,
                                                      const double* residual, const double* base, double* robust,
                                                      double* weight) {
  lane_robust_weights<Double8>(n, sigma2, update, residual, base, robust, weight);
}

__attribute__((target("avx2"))) std::uint32_t medians_wide(std::size_t n, std::size_t k, const double* magnitude,
                                                          const double* hint, std::uint32_t pending, double* answer) {
  return lane_medians<Double4>(n, k, magnitude, hint, pending, answer);
}

__attribute__((target("avx512f"))) std::uint32_t medians_widest(std::size_t n, std::size_t k,
                                                               const double* magnitude, const double* hint,
                                                               std::uint32_t pending, double* answer) {
  return lane_medians<Double8>(n, k, magnitude, hint, pending, answer);
}

#endif

// Two lanes are always accepted; 4 or 8 are accepted only when they are no more than
// solve_lane_width().
void require_lanes(std::size_t lanes) {
  require(lanes == 2 || (lanes <= solve_lane_width() && (lanes == 4 || lanes == 8)),
          "reweighting: lane count not supported here");
}

}  // namespace

std::uint32_t lane_residuals(std::size_t lanes, const DesignMatrix& design, const double* beta, const double* y,
                             double* residual, double* magnitude) {
  require_lanes(lanes);
#if ORVANE_WIDE_LANES
  // The lane count alone chooses the copy; the 8- and 4-lane copies use AVX-512 and AVX2
  // instructions.
  if (lanes == 8) return residuals_widest(design, beta, y, residual, magnitude);
  if (lanes == 4) return residuals_wide(design, beta, y, residual, magnitude);
#endif
  return residuals_narrow(design, beta, y, residual, magnitude);
}

void lane_robust_weights(std::size_t lanes, std::size_t n, const double* sigma2, std::uint32_t update,
                         const double* residual, const double* base, double* robust, double* weight) {
  require_lanes(lanes);
#if ORVANE_WIDE_LANES
  if (lanes == 8) return robust_widest(n, sigma2, update, residual, base, robust, weight);
  if (lanes == 4) return robust_wide(n, sigma2, update, residual, base, robust, weight);
#endif
  robust_narrow(n, sigma2, update, residual, base, robust, weight);
}

std::uint32_t lane_medians_near_hints(std::size_t lanes, std::size_t n, std::size_t k, const double* magnitude,
                                      const double* hint, std::uint32_t pending, double* answer) {
  require_lanes(lanes);
  // The rank must name an existing value, so an empty list (n = 0) is refused.
  require(k < n, "order statistic: rank beyond the list");
#if ORVANE_WIDE_LANES
  if (lanes == 8) return medians_widest(n, k, magnitude, hint, pending, answer);
  if (lanes == 4) return medians_wide(n, k, magnitude, hint, pending, answer);
#endif
  return medians_narrow(n, k, magnitude, hint, pending, answer);
}

}  // namespace orvane
