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
// by the lanes, or (PerLane) a lane-major vector like `w`.
template <class V, int M, bool PerLane>
[[gnu::always_inline]] inline void lane_dots(const double* const* columns, std::size_t n, const double* w,
                                             const double* c, double* out) {
  constexpr std::size_t L = sizeof(V) / sizeof(double);
  V even[M], odd[M];
  for (int m = 0; m < M; ++m) even[m] = odd[m] = V{};
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    V u0, u1;
    weighted<V, PerLane>(u0, w, c, i);
    weighted<V, PerLane>(u1, w, c, i + 1);
    for (int m = 0; m < M; ++m) {
      even[m] = even[m] + columns[m][i] * u0;
      odd[m] = odd[m] + columns[m][i + 1] * u1;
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
}

template <class V>
[[gnu::always_inline]] inline void lane_sums(const DesignMatrix& design, const double* y, const double* w,
                                             double* lower, double* rhs) {
  constexpr std::size_t L = sizeof(V) / sizeof(double);
  const std::size_t n = design.rows();
  const double* columns[kTensorColumns];
  for (std::size_t j = 0; j < kTensorColumns; ++j) columns[j] = design.column(j);
  lane_dots<V, 7, false>(columns + 0, n, w, columns[0], lower);
  lane_dots<V, 6, false>(columns + 1, n, w, columns[1], lower + 7 * L);
  lane_dots<V, 5, false>(columns + 2, n, w, columns[2], lower + 13 * L);
  lane_dots<V, 4, false>(columns + 3, n, w, columns[3], lower + 18 * L);
  lane_dots<V, 3, false>(columns + 4, n, w, columns[4], lower + 22 * L);
  lane_dots<V, 2, false>(columns + 5, n, w, columns[5], lower + 25 * L);
  lane_dots<V, 1, false>(columns + 6, n, w, columns[6], lower + 27 * L);
  lane_dots<V, 7, true>(columns, n, w, y, rhs);
}

void lane_sums_narrow(const DesignMatrix& design, const double* y, const double* w, double* lower, double* rhs) {
  lane_sums<Double2>(design, y, w, lower, rhs);
}

#if ORVANE_WIDE_LANES

__attribute__((target("avx2"))) void lane_sums_wide(const DesignMatrix& design, const double* y, const double* w,
                                                    double* lower, double* rhs) {
  lane_sums<Double4>(design, y, w, lower, rhs);
}

__attribute__((target("avx512f"))) void lane_sums_widest(const DesignMatrix& design, const double* y,
                                                         const double* w, double* lower, double* rhs) {
  lane_sums<Double8>(design, y, w, lower, rhs);
}

#endif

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
  require(lanes == 2 || (lanes <= solve_lane_width() && (lanes == 4 || lanes == 8)),
          "normal sums: lane count not supported here");
#if ORVANE_WIDE_LANES
  if (lanes == 8) return lane_sums_widest(design, y, w, lower, rhs);
  if (lanes == 4) return lane_sums_wide(design, y, w, lower, rhs);
#endif
  lane_sums_narrow(design, y, w, lower, rhs);
}

}  // namespace orvane
