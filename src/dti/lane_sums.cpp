#include "dti/lane_sums.hpp"

#include <cstring>

#include "core/internal_failure.hpp"
#include "core/lanes.hpp"

namespace orvane {

namespace {

using namespace lanes;

// w_i·c_i of every lane.
template <class V, bool PerLane>
[[gnu::always_inline]] inline void weighted(V& u, const double* w, const double* c, std::size_t i) {
  constexpr std::size_t L = sizeof(V) / sizeof(double);
  load(u, w + i * L);
  if constexpr (PerLane) {
    V values;
    load(values, c + i * L);
    u = u * values;
  } else {
    u = u * c[i];
  }
}

// out[m] = Σ_i columns[m][i]·(w_i·c_i) for M columns, each lane a voxel:
// the same two partial sums (even and odd volumes), added at the end, then
// the odd last volume, as the one-voxel solve. `c` is a design column shared
// by the lanes, or (PerLane) a lane-major vector like `w`. A second group
// (out2, M2 columns against c2, shared) may ride along in the same pass:
// the sums are independent, and more of them in flight keep the vector
// units busy where a short group alone would wait on its additions.
template <class V, int M, bool PerLane, int M2 = 0>
[[gnu::always_inline]] inline void lane_dots(const double* const* columns, std::size_t n, const double* w,
                                             const double* c, double* out, const double* const* columns2 = nullptr,
                                             const double* c2 = nullptr, double* out2 = nullptr) {
  constexpr std::size_t L = sizeof(V) / sizeof(double);
  constexpr int K = M + M2;
  V even[K], odd[K];
  for (int m = 0; m < K; ++m) even[m] = odd[m] = V{};
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    V u0, u1;
    weighted<V, PerLane>(u0, w, c, i);
    weighted<V, PerLane>(u1, w, c, i + 1);
    for (int m = 0; m < M; ++m) {
      even[m] = even[m] + columns[m][i] * u0;
      odd[m] = odd[m] + columns[m][i + 1] * u1;
    }
    if constexpr (M2 > 0) {
      V v0, v1;
      weighted<V, false>(v0, w, c2, i);
      weighted<V, false>(v1, w, c2, i + 1);
      for (int m = 0; m < M2; ++m) {
        even[M + m] = even[M + m] + columns2[m][i] * v0;
        odd[M + m] = odd[M + m] + columns2[m][i + 1] * v1;
      }
    }
  }
  for (int m = 0; m < M; ++m) {
    V sum = even[m] + odd[m];
    if (i < n) {
      V u;
      weighted<V, PerLane>(u, w, c, i);
      sum = sum + columns[m][i] * u;
    }
    store(out + static_cast<std::size_t>(m) * L, sum);
  }
  for (int m = 0; m < M2; ++m) {
    V sum = even[M + m] + odd[M + m];
    if (i < n) {
      V v;
      weighted<V, false>(v, w, c2, i);
      sum = sum + columns2[m][i] * v;
    }
    store(out2 + static_cast<std::size_t>(m) * L, sum);
  }
}

// The robust weights and weights of a reweighting, volume i of every lane
// (lane_robust_weights, one volume): (σ²/(r² + σ²))² and that times the
// base weight, in the chosen lanes; the others keep theirs.
struct Reweighting {
  const double* residual;
  const double* base;
  const double* sigma2;
  std::uint32_t update;
  double* robust;
  double* weight;
};

template <class V, class Mask>
[[gnu::always_inline]] inline void reweight_volume(const Reweighting& rw, const V& s2, const Mask& chosen,
                                                   std::size_t i) {
  constexpr std::size_t L = sizeof(V) / sizeof(double);
  V r, w0, h_old, w_old;
  load(r, rw.residual + i * L);
  load(w0, rw.base + i * L);
  load(h_old, rw.robust + i * L);
  load(w_old, rw.weight + i * L);
  const V ratio = s2 / (r * r + s2);
  const V h = ratio * ratio;
  const V weight = h * w0;
  store(rw.robust + i * L, chosen ? h : h_old);
  store(rw.weight + i * L, chosen ? weight : w_old);
}

// The first pass of lane_sums (column 0 of the lower triangle) forming each
// volume's weights just before it uses them: the same sums, and the
// divisions of the weights overlap the products and additions.
template <class V>
[[gnu::always_inline]] inline void first_column_reweighting(const double* const* columns, std::size_t n,
                                                            const Reweighting& rw, double* out) {
  constexpr std::size_t L = sizeof(V) / sizeof(double);
  constexpr int M = 7;
  const double* w = rw.weight;
  using Mask = decltype(V{} < V{});
  V s2;
  load(s2, rw.sigma2);
  Mask chosen{};
  for (std::size_t l = 0; l < L; ++l) chosen[l] = ((rw.update >> l) & 1u) != 0 ? -1 : 0;
  V even[M], odd[M];
  for (int m = 0; m < M; ++m) even[m] = odd[m] = V{};
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    reweight_volume(rw, s2, chosen, i);
    reweight_volume(rw, s2, chosen, i + 1);
    V u0, u1;
    weighted<V, false>(u0, w, columns[0], i);
    weighted<V, false>(u1, w, columns[0], i + 1);
    for (int m = 0; m < M; ++m) {
      even[m] = even[m] + columns[m][i] * u0;
      odd[m] = odd[m] + columns[m][i + 1] * u1;
    }
  }
  if (i < n) reweight_volume(rw, s2, chosen, i);
  for (int m = 0; m < M; ++m) {
    V sum = even[m] + odd[m];
    if (i < n) {
      V u;
      weighted<V, false>(u, w, columns[0], i);
      sum = sum + columns[m][i] * u;
    }
    store(out + static_cast<std::size_t>(m) * L, sum);
  }
}

// With `rw`, the weights of its chosen lanes are formed on the way (see
// first_column_reweighting).
template <class V>
[[gnu::always_inline]] inline void lane_sums(const DesignMatrix& design, const double* y, const double* w,
                                             double* lower, double* rhs, const Reweighting* rw) {
  constexpr std::size_t L = sizeof(V) / sizeof(double);
  const std::size_t n = design.rows();
  const double* columns[kTensorColumns];
  for (std::size_t j = 0; j < kTensorColumns; ++j) columns[j] = design.column(j);
  // Column k of the lower triangle (7 − k sums) paired with column 6 − k.
  if (rw != nullptr) {
    first_column_reweighting<V>(columns, n, *rw, lower);
  } else {
    lane_dots<V, 7, false>(columns + 0, n, w, columns[0], lower);
  }
  lane_dots<V, 6, false, 1>(columns + 1, n, w, columns[1], lower + 7 * L, columns + 6, columns[6], lower + 27 * L);
  lane_dots<V, 5, false, 2>(columns + 2, n, w, columns[2], lower + 13 * L, columns + 5, columns[5], lower + 25 * L);
  lane_dots<V, 4, false, 3>(columns + 3, n, w, columns[3], lower + 18 * L, columns + 4, columns[4], lower + 22 * L);
  lane_dots<V, 7, true>(columns, n, w, y, rhs);
}

void lane_sums_narrow(const DesignMatrix& design, const double* y, const double* w, double* lower, double* rhs,
                      const Reweighting* rw) {
  lane_sums<Double2>(design, y, w, lower, rhs, rw);
}

#if ORVANE_WIDE_LANES

__attribute__((target("avx2"))) void lane_sums_wide(const DesignMatrix& design, const double* y, const double* w,
                                                    double* lower, double* rhs, const Reweighting* rw) {
  lane_sums<Double4>(design, y, w, lower, rhs, rw);
}

__attribute__((target("avx512f"))) void lane_sums_widest(const DesignMatrix& design, const double* y, const double* w,
                                                         double* lower, double* rhs, const Reweighting* rw) {
  lane_sums<Double8>(design, y, w, lower, rhs, rw);
}

#endif

void lane_sums_dispatch(std::size_t lanes, const DesignMatrix& design, const double* y, const double* w, double* lower,
                        double* rhs, const Reweighting* rw) {
  require(lanes == 2 || (lanes <= solve_lane_width() && (lanes == 4 || lanes == 8)),
          "normal sums: lane count not supported here");
#if ORVANE_WIDE_LANES
  if (lanes == 8) return lane_sums_widest(design, y, w, lower, rhs, rw);
  if (lanes == 4) return lane_sums_wide(design, y, w, lower, rhs, rw);
#endif
  lane_sums_narrow(design, y, w, lower, rhs, rw);
}

}  // namespace

std::size_t solve_lane_width() {
#if ORVANE_WIDE_LANES
  static const std::size_t width = __builtin_cpu_supports("avx512f") ? 8 : __builtin_cpu_supports("avx2") ? 4 : 2;
  return width;
#else
  return 2;
#endif
}

void weighted_normal_sums_lanes(std::size_t lanes, const DesignMatrix& design, const double* y, const double* w,
                                double* lower, double* rhs) {
  lane_sums_dispatch(lanes, design, y, w, lower, rhs, nullptr);
}

void reweighted_normal_sums_lanes(std::size_t lanes, const DesignMatrix& design, const double* y,
                                  const double* residual, const double* base, const double* sigma2,
                                  std::uint32_t update, double* robust, double* w, double* lower, double* rhs) {
  const Reweighting rw{residual, base, sigma2, update, robust, w};
  lane_sums_dispatch(lanes, design, y, w, lower, rhs, &rw);
}

}  // namespace orvane
