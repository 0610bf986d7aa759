#include "tul/ring_probe.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <Eigen/Core>

#include "tul/mrtrix_sh.hpp"
#include "tul/numbers.hpp"
#include "unit_directions.hpp"

namespace tul::sphere_detail {
namespace {

// The ring's bearings and radius do not change from one probe to the next:
// their sines and cosines are taken once.
template <int N>
struct RingTrigonometry {
  RingTrigonometry() {
    for (int k = 0; k < N; ++k) {
      const double bearing = 2.0 * kPi * k / N;
      cos_bearing[k] = std::cos(bearing);
      sin_bearing[k] = std::sin(bearing);
    }
  }
  const double cos_radius = std::cos(kRingRadius), sin_radius = std::sin(kRingRadius);
  std::array<double, N> cos_bearing{}, sin_bearing{};
};

template <int N>
const RingTrigonometry<N>& ring_trigonometry() {
  static const RingTrigonometry<N> trigonometry;
  return trigonometry;
}

template <int N>
using RingPoints = std::array<std::array<double, 3>, N>;
template <int N>
using RingValues = std::array<double, N>;

// The ring's points around unit `d`, on a tangent basis from the
// coordinate axis least aligned with d.
template <int N>
RingPoints<N> ring_points(const std::array<double, 3>& d) {
  const auto [e1, e2] = tangent_basis(d);
  const RingTrigonometry<N>& trig = ring_trigonometry<N>();
  const double cr = trig.cos_radius, sr = trig.sin_radius;
  RingPoints<N> points;
  for (int k = 0; k < N; ++k) {
    const double cb = trig.cos_bearing[k], sb = trig.sin_bearing[k];
    for (std::size_t c = 0; c < 3; ++c) points[k][c] = cr * d[c] + sr * (cb * e1[c] + sb * e2[c]);
  }
  return points;
}

// The outcome from every point's value, in bearing order: the first of the
// highest points above the centre is kept.
template <int N>
RingProbe judge(double centre, const RingPoints<N>& points, const RingValues<N>& values) {
  RingProbe probe;
  double highest = centre;
  for (int k = 0; k < N; ++k) {
    const double value = values[k];
    if (!(value < centre)) probe.below = false;
    if (value > highest) {
      highest = value;
      probe.highest_above = points[k];
    }
  }
  return probe;
}

// Along the ring the series is a trigonometric polynomial of the bearing
// of degree lmax at most (a polynomial of degree lmax in the coordinates,
// which are of degree 1 in the bearing's cosine and sine). Its values at N
// equally spaced bearings, N >= 2 lmax + 2, give it whole: at any bearing
// b it is sum_j y_j K(b - b_j), where K(b) = (1 + 2 sum_{m < N/2} cos(m b)
// + cos(N b / 2)) / N is 1 at 0 and 0 at every other sample. The samples
// are every `stride`-th bearing; `weight[j][k]` is sample j's weight at
// bearing k.
template <int N>
struct RingKernel {
  explicit RingKernel(int stride_) : stride(stride_), samples(N / stride_) {
    const int half = samples / 2;
    std::array<double, N> at{};
    for (int k = 0; k < N; ++k) {
      const double b = 2.0 * kPi * k / N;
      double sum = 1.0 + std::cos(half * b);
      for (int m = 1; m < half; ++m) sum += 2.0 * std::cos(m * b);
      at[k] = sum / samples;
    }
    weight.resize(static_cast<std::size_t>(samples));
    for (int j = 0; j < samples; ++j) {
      for (int k = 0; k < N; ++k) weight[j][k] = at[(k - j * stride + N) % N];
    }
  }
  int stride, samples;
  std::vector<std::array<double, N>> weight;
};

// The kernel for a degree, or none where the degree needs every bearing.
// Each kernel is made on its first use. 24 samples cost what 18 do: the
// points are evaluated eight at a time.
template <int N>
const RingKernel<N>* ring_kernel(std::uint64_t lmax) {
  const auto fits = [&](int samples) { return 2 * lmax + 2 <= static_cast<std::uint64_t>(samples); };
  if constexpr (N == kRingPoints) {
    static const RingKernel<N> every_third(3), every_second(2);
    for (const RingKernel<N>* kernel : {&every_third, &every_second}) {
      if (fits(kernel->samples)) return kernel;
    }
  } else {
    static_assert(N == kFineRingPoints);
    if (fits(24)) {
      static const RingKernel<N> kernel(15);
      return &kernel;
    }
    if (fits(60)) {
      static const RingKernel<N> kernel(6);
      return &kernel;
    }
  }
  return nullptr;
}

// How far an interpolated value may lie from the point's own evaluation:
// this share of the sum of the magnitudes of the series' terms (which
// bounds the series and the rounding of each term), times 1 + lmax / a,
// where a bounds 1 - z^2 of the ring's points from below. Near a pole the
// evaluation's 1 - z^2 carries a rounding of z^2 that the powers of a
// (up to a^(lmax/2)) multiply; the interpolation, being smooth, does not
// follow it. Over a million probes of fitted, synthetic, rotated real and
// random ODFs of degrees 2 to 16, the two differed by at most 5.5e-16 of
// that bound: this leaves a factor of about 2,000.
constexpr double kInterpolationTolerance = 1e-12;

// The absolute rounding allowed, in the sine of a ring point's angle from
// the pole, for the terms of the bound below and the ring points' own
// rounding (each some units of 1e-16).
constexpr double kPoleMargin = 1e-14;

// The sum, over the series' terms, of the largest magnitude each can take:
// |c| sqrt((2l + 1) / 4 pi), with sqrt(2) for m != 0.
double term_magnitude_bound(std::span<const float> coefficients, std::uint64_t lmax) {
  double bound = 0.0;
  for (std::uint64_t l = 0; l <= lmax; l += 2) {
    const std::size_t centre = static_cast<std::size_t>(l * (l + 1) / 2);
    double zonal = std::fabs(static_cast<double>(coefficients[centre]));
    double others = 0.0;
    for (std::uint64_t m = 1; m <= l; ++m) {
      others += std::fabs(static_cast<double>(coefficients[centre + m]));
      others += std::fabs(static_cast<double>(coefficients[centre - m]));
    }
    bound += std::sqrt((2.0 * static_cast<double>(l) + 1.0) / (4.0 * kPi)) * (zonal + std::sqrt(2.0) * others);
  }
  return bound;
}

// Every bearing's interpolated value from the samples' values (the first
// `kernel.samples` of `samples`), eight bearings side by side, and the
// samples' own values where they lie.
template <int N>
void interpolate(const RingKernel<N>& kernel, const std::array<double, N>& samples, RingValues<N>& values) {
  using Bearings = Eigen::Array<double, 8, 1>;
  static_assert(N % Bearings::RowsAtCompileTime == 0);
  for (int first = 0; first < N; first += Bearings::RowsAtCompileTime) {
    Bearings sum = Bearings::Zero();
    for (int j = 0; j < kernel.samples; ++j) sum += samples[j] * Bearings::Map(kernel.weight[j].data() + first);
    Bearings::Map(values.data() + first) = sum;
  }
  for (int j = 0; j < kernel.samples; ++j) values[j * kernel.stride] = samples[j];
}

// The outcome decided from the samples and the interpolated values, each
// interpolated value within `tolerance` of the point's own: none when some
// value lies too close to the centre or to the highest value to tell.
template <int N>
std::optional<RingProbe> decided(double centre, const RingPoints<N>& points, const RingValues<N>& values,
                                 const RingKernel<N>& kernel, double tolerance) {
  std::array<double, N> slack;
  slack.fill(tolerance);
  for (int k = 0; k < N; k += kernel.stride) slack[k] = 0.0;
  bool below = true;
  int top = 0;
  for (int k = 0; k < N; ++k) {
    below &= values[k] + slack[k] < centre;
    if (values[k] > values[top]) top = k;
  }
  RingProbe probe;
  if (below) return probe;
  // Where a point lies above the centre, the highest must stand clear of
  // every other point, so that it is the first of the highest.
  const double top_low = values[top] - slack[top];
  if (!(top_low > centre)) return std::nullopt;
  for (int k = 0; k < N; ++k) {
    if (k != top && !(values[k] + slack[k] < top_low)) return std::nullopt;
  }
  probe.below = false;
  probe.highest_above = points[top];
  return probe;
}

template <int N>
RingProbe probe_at_every_point(const std::array<double, 3>& d, std::span<const float> coefficients,
                               const ShBasisSpec& spec) {
  // The values compare only with each other, so a tournier07 series is
  // evaluated at the unit vectors, without trigonometric functions, and the
  // ring's points side by side.
  const bool lanes = spec.kind == ShBasisKind::Tournier07;
  const double centre = lanes ? tournier07_value_at_unit(coefficients, spec.lmax, d)
                              : series_value(d, coefficients, spec);
  if (!std::isfinite(centre)) return RingProbe{false, std::nullopt};
  const RingPoints<N> points = ring_points<N>(d);
  RingValues<N> values;
  if (lanes) {
    tournier07_values_at_units(coefficients, spec.lmax, points, values);
  } else {
    for (int k = 0; k < N; ++k) values[k] = series_value(points[k], coefficients, spec);
  }
  return judge<N>(centre, points, values);
}

template <int N>
RingProbe probe(const std::array<double, 3>& d, std::span<const float> coefficients, const ShBasisSpec& spec) {
  const RingKernel<N>* kernel = spec.kind == ShBasisKind::Tournier07 ? ring_kernel<N>(spec.lmax) : nullptr;
  if (kernel == nullptr) return probe_at_every_point<N>(d, coefficients, spec);
  const double centre = tournier07_value_at_unit(coefficients, spec.lmax, d);
  if (!std::isfinite(centre)) return RingProbe{false, std::nullopt};
  const RingPoints<N> points = ring_points<N>(d);
  const int stride = kernel->stride, samples = kernel->samples;

  // The samples, evaluated as every point is.
  std::array<std::array<double, 3>, N> sample_points;
  std::array<double, N> sample_values;
  for (int j = 0; j < samples; ++j) sample_points[j] = points[j * stride];
  tournier07_values_at_units(coefficients, spec.lmax, std::span(sample_points).first(samples),
                             std::span(sample_values).first(samples));
  RingValues<N> values;
  interpolate<N>(*kernel, sample_values, values);
  // The ring's points lie at least the angle from the nearer pole less the
  // radius from it, so their 1 - z^2 is at least the square of that angle's
  // sine, rho cos(r) - |z| sin(r) (rho the centre's distance from the z
  // axis), less a margin for the rounding of the terms and of the points. A
  // ring that reaches a pole gets no tolerance, and nothing is decided.
  const RingTrigonometry<N>& trig = ring_trigonometry<N>();
  const double rho = std::sqrt(d[0] * d[0] + d[1] * d[1]);
  const double clear = rho * trig.cos_radius - std::fabs(d[2]) * trig.sin_radius - kPoleMargin;
  const double least_a = clear > 0.0 ? clear * clear : 0.0;
  const double reach = least_a > 0.0 ? 1.0 + static_cast<double>(spec.lmax) / least_a
                                     : std::numeric_limits<double>::infinity();
  const double tolerance = kInterpolationTolerance * term_magnitude_bound(coefficients, spec.lmax) * reach;
  if (const auto probe = decided<N>(centre, points, values, *kernel, tolerance)) return *probe;

  // Undecided: the points between the samples evaluated too.
  std::array<std::array<double, 3>, N> between_points;
  std::array<double, N> between_values;
  std::size_t count = 0;
  for (int k = 0; k < N; ++k) {
    if (k % stride != 0) between_points[count++] = points[k];
  }
  tournier07_values_at_units(coefficients, spec.lmax, std::span(between_points).first(count),
                             std::span(between_values).first(count));
  count = 0;
  for (int k = 0; k < N; ++k) {
    if (k % stride != 0) values[k] = between_values[count++];
  }
  return judge<N>(centre, points, values);
}

}  // namespace

RingProbe probe_ring_at_every_point(const std::array<double, 3>& d, std::span<const float> coefficients,
                                    const ShBasisSpec& spec) {
  return probe_at_every_point<kRingPoints>(d, coefficients, spec);
}

RingProbe probe_ring(const std::array<double, 3>& d, std::span<const float> coefficients, const ShBasisSpec& spec) {
  return probe<kRingPoints>(d, coefficients, spec);
}

RingProbe probe_fine_ring_at_every_point(const std::array<double, 3>& d, std::span<const float> coefficients,
                                         const ShBasisSpec& spec) {
  return probe_at_every_point<kFineRingPoints>(d, coefficients, spec);
}

RingProbe probe_fine_ring(const std::array<double, 3>& d, std::span<const float> coefficients,
                          const ShBasisSpec& spec) {
  return probe<kFineRingPoints>(d, coefficients, spec);
}

std::optional<std::array<double, kRingPoints>> interpolated_ring(std::uint64_t lmax,
                                                                const std::array<double, kRingPoints>& values) {
  const RingKernel<kRingPoints>* kernel = ring_kernel<kRingPoints>(lmax);
  if (kernel == nullptr) return std::nullopt;
  std::array<double, kRingPoints> samples{};
  for (int j = 0; j < kernel->samples; ++j) samples[j] = values[j * kernel->stride];
  RingValues<kRingPoints> out;
  interpolate<kRingPoints>(*kernel, samples, out);
  return out;
}

}  // namespace tul::sphere_detail
