#pragma once
// An independent reference for the maxima of an SH series, for the tests of
// the peak finder's climbs: the series sampled densely, and each sample
// that is a maximum over its neighbours refined by Newton steps of the
// test's own (derivatives by finite differences on a gnomonic chart, which
// has no pole), every step rising; and the judge of a maximum on a ring of
// 360 bearings. Also, for the tests of the finder's selection: the maxima
// found by climbs from a dense set of starting points, settled by a search
// that uses no derivative, and the apodised lobes the tests build their
// series from.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "synthetic_odf.hpp"
#include "tul/mrtrix_sh.hpp"
#include "tul/numbers.hpp"
#include "tul/peak_finder.hpp"
#include "tul/sh_basis.hpp"

namespace tul::testing {

inline double dot3(const Axis& a, const Axis& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }

inline Axis unit(Axis a) {
  const double n = std::sqrt(dot3(a, a));
  for (double& c : a) c /= n;
  return a;
}

inline double axial_angle(const Axis& a, const Axis& b) { return std::acos(std::min(1.0, std::fabs(dot3(a, b)))); }

inline Axis axis_of(const std::array<float, 3>& v) { return unit({v[0], v[1], v[2]}); }

inline double series_at(const ShBasisSpec& spec, std::span<const float> c, const Axis& d) {
  return sh_value_and_gradient(spec, c, std::atan2(std::sqrt(d[0] * d[0] + d[1] * d[1]), d[2]),
                               std::atan2(d[1], d[0]))
      .value;
}

// A tangent frame at unit d.
inline std::pair<Axis, Axis> tangent_frame(const Axis& d) {
  const Axis from = std::fabs(d[2]) < 0.9 ? Axis{0.0, 0.0, 1.0} : Axis{1.0, 0.0, 0.0};
  const double along = dot3(from, d);
  const Axis u = unit({from[0] - along * d[0], from[1] - along * d[1], from[2] - along * d[2]});
  return {u, {d[1] * u[2] - d[2] * u[1], d[2] * u[0] - d[0] * u[2], d[0] * u[1] - d[1] * u[0]}};
}

inline Axis on_ring(const Axis& d, const std::pair<Axis, Axis>& frame, double radius, double bearing) {
  Axis p{};
  for (std::size_t i = 0; i < 3; ++i) {
    p[i] = std::cos(radius) * d[i] +
           std::sin(radius) * (std::cos(bearing) * frame.first[i] + std::sin(bearing) * frame.second[i]);
  }
  return unit(p);
}

// True when every point of a ring of `radius` around d, at 360 bearings,
// lies below d.
inline bool ring_below(const ShBasisSpec& spec, std::span<const float> c, const Axis& d, double radius) {
  const double centre = series_at(spec, c, d);
  const auto frame = tangent_frame(d);
  for (int b = 0; b < 360; ++b) {
    if (!(series_at(spec, c, on_ring(d, frame, radius, 2.0 * kPi * b / 360)) < centre)) return false;
  }
  return true;
}

struct Maximum {
  Axis direction;
  double value;
};

// The point (x, y) of the gnomonic chart at d.
inline Axis charted(const Axis& d, const std::pair<Axis, Axis>& frame, double x, double y) {
  return unit({d[0] + x * frame.first[0] + y * frame.second[0], d[1] + x * frame.first[1] + y * frame.second[1],
               d[2] + x * frame.first[2] + y * frame.second[2]});
}

// From d, Newton steps on the gnomonic chart at each point, with central
// differences of step 1e-4; where the Hessian is not negative definite, a
// step along the gradient. Each step is halved until it rises. The end and
// whether its Hessian there is negative definite; none when the steps come
// within 0.002 rad of one of `known` (they are on their way to it).
inline std::optional<std::pair<Axis, bool>> newton_refined(const ShBasisSpec& spec, std::span<const float> c, Axis d,
                                                           std::span<const Maximum> known = {}) {
  constexpr double h = 1e-4;
  bool concave = false;
  for (int step = 0; step < 200; ++step) {
    for (const Maximum& m : known) {
      if (axial_angle(m.direction, d) < 0.002) return std::nullopt;
    }
    const auto frame = tangent_frame(d);
    const auto f = [&](double x, double y) { return series_at(spec, c, charted(d, frame, x, y)); };
    const double f0 = f(0.0, 0.0);
    const double fx = (f(h, 0.0) - f(-h, 0.0)) / (2.0 * h), fy = (f(0.0, h) - f(0.0, -h)) / (2.0 * h);
    const double fxx = (f(h, 0.0) - 2.0 * f0 + f(-h, 0.0)) / (h * h);
    const double fyy = (f(0.0, h) - 2.0 * f0 + f(0.0, -h)) / (h * h);
    const double fxy = (f(h, h) - f(h, -h) - f(-h, h) + f(-h, -h)) / (4.0 * h * h);
    const double det = fxx * fyy - fxy * fxy;
    concave = fxx < 0.0 && det > 0.0;
    double x = 0.0, y = 0.0;
    if (concave) {
      x = -(fyy * fx - fxy * fy) / det;
      y = -(fxx * fy - fxy * fx) / det;
    } else {
      const double g = std::hypot(fx, fy);
      if (!(g > 0.0)) break;
      x = 0.01 * fx / g;
      y = 0.01 * fy / g;
    }
    const double length = std::hypot(x, y);
    if (length > 0.1) {
      x *= 0.1 / length;
      y *= 0.1 / length;
    }
    if (concave && length < 1e-11) break;
    bool rose = false;
    for (int k = 0; k < 60 && !rose; ++k, x *= 0.5, y *= 0.5) {
      if (f(x, y) > f0) {
        d = charted(d, frame, x, y);
        rose = true;
      }
    }
    if (!rose) break;
  }
  return std::pair<Axis, bool>{d, concave};
}

// Every maximum of the series with a positive value, largest first: the
// series on a grid of polar angle and azimuth (1.5 degrees apart); each grid
// point not below its two neighbours along one of the grid's four lines
// through it (so the points along a ridge too, where the neighbours beside
// the ridge can outweigh the rise along it) and at least `share` of the
// largest sample refined as above, kept when every point of the ring of
// 0.005 rad around it lies lower (a strict maximum whose ring rises, a
// step on a ridge, is no maximum a reader takes for one), and counted once
// per axis.
inline std::vector<Maximum> dense_maxima(const ShBasisSpec& spec, std::span<const float> c, double share = 0.3) {
  constexpr int kRows = 120, kColumns = 240;
  std::vector<std::array<double, 3>> points;
  points.reserve(kRows * kColumns);
  for (int i = 0; i < kRows; ++i) {
    const double t = (i + 0.5) * kPi / kRows;
    for (int j = 0; j < kColumns; ++j) {
      const double p = 2.0 * kPi * j / kColumns;
      points.push_back({std::sin(t) * std::cos(p), std::sin(t) * std::sin(p), std::cos(t)});
    }
  }
  std::vector<double> values(points.size());
  double largest = 0.0;
  for (std::size_t k = 0; k < points.size(); ++k) {
    values[k] = series_at(spec, c, points[k]);
    largest = std::max(largest, values[k]);
  }
  const auto at = [&](int i, int j) { return values[static_cast<std::size_t>(i * kColumns + (j + kColumns) % kColumns)]; };
  std::vector<Maximum> maxima;
  const int lines[4][2] = {{0, 1}, {1, 0}, {1, 1}, {1, -1}};
  for (int i = 0; i < kRows; ++i) {
    for (int j = 0; j < kColumns; ++j) {
      const double v = at(i, j);
      if (!(v > 0.0 && v >= share * largest)) continue;
      bool crest = false;
      for (const auto& line : lines) {
        const int i0 = i - line[0], i1 = i + line[0];
        const bool below0 = i0 < 0 || v >= at(i0, j - line[1]);
        const bool below1 = i1 >= kRows || v >= at(i1, j + line[1]);
        crest |= below0 && below1;
      }
      if (!crest) continue;
      const auto refined = newton_refined(spec, c, points[static_cast<std::size_t>(i * kColumns + j)], maxima);
      if (!refined) continue;
      const Axis d = refined->first;
      const double value = series_at(spec, c, d);
      if (!(value > 0.0)) continue;
      const bool known = std::any_of(maxima.begin(), maxima.end(),
                                     [&](const Maximum& m) { return axial_angle(m.direction, d) < 0.005; });
      if (known) continue;
      if (!ring_below(spec, c, d, 0.005)) continue;
      maxima.push_back({d, value});
    }
  }
  std::sort(maxima.begin(), maxima.end(), [](const Maximum& a, const Maximum& b) { return a.value > b.value; });
  return maxima;
}


// From d, uphill by probing rings of shrinking radius: a move to the ring's
// highest point while it lies higher, then half the radius.
inline Axis pattern_search(const ShBasisSpec& spec, std::span<const float> c, Axis d) {
  double value = series_at(spec, c, d);
  for (double radius = 0.01; radius > 1e-8; radius *= 0.5) {
    for (int move = 0; move < 100; ++move) {
      const auto frame = tangent_frame(d);
      Axis best = d;
      double best_value = value;
      for (int b = 0; b < 24; ++b) {
        const Axis p = on_ring(d, frame, radius, 2.0 * kPi * b / 24);
        const double v = series_at(spec, c, p);
        if (v > best_value) {
          best_value = v;
          best = p;
        }
      }
      if (best == d) break;
      d = best;
      value = best_value;
    }
  }
  return d;
}

// Every maximum of the series at least 0.3 of the largest (the rules look
// no lower): climbs from 1200 points spread over the sphere, their ends
// grouped, each group's end settled by the search above and kept when the
// ring of 0.005 rad around it lies below it.
inline std::vector<Maximum> series_maxima(const ShBasisSpec& spec, std::span<const float> c) {
  std::vector<Axis> ends;
  const int n = 1200;
  for (int i = 0; i < n; ++i) {
    const double z = 1.0 - 2.0 * (i + 0.5) / n, phi = kPi * (1.0 + std::sqrt(5.0)) * (i + 0.5);
    const double r = std::sqrt(1.0 - z * z);
    const std::array<float, 3> start = {static_cast<float>(r * std::cos(phi)), static_cast<float>(r * std::sin(phi)),
                                        static_cast<float>(z)};
    const Axis end = axis_of(refine_peak(start, c, spec).first);
    if (std::none_of(ends.begin(), ends.end(), [&](const Axis& e) { return axial_angle(e, end) < 0.02; })) {
      ends.push_back(end);
    }
  }
  double highest = 0.0;
  for (const Axis& e : ends) highest = std::max(highest, series_at(spec, c, e));
  std::vector<Maximum> maxima;
  for (const Axis& e : ends) {
    if (!(series_at(spec, c, e) >= 0.3 * highest)) continue;
    const Axis d = pattern_search(spec, c, e);
    if (!ring_below(spec, c, d, 0.005)) continue;
    const double value = series_at(spec, c, d);
    if (!(value > 0.0)) continue;
    if (std::none_of(maxima.begin(), maxima.end(), [&](const Maximum& m) { return axial_angle(m.direction, d) < 0.005; })) {
      maxima.push_back({d, value});
    }
  }
  std::sort(maxima.begin(), maxima.end(), [](const Maximum& a, const Maximum& b) { return a.value > b.value; });
  return maxima;
}

// Apodised spikes: broad lobes as a fitted ODF of degree lmax shows them.
// Each lobe's degree-l terms are tapered by exp(-l(l+1)/width); the width
// is lmax(lmax+1)/2 unless given.
inline std::vector<float> lobes(const std::vector<std::pair<double, Axis>>& terms, std::uint64_t lmax,
                                double width = 0.0) {
  std::vector<float> c(tournier07_coefficient_count(lmax), 0.0f);
  if (width == 0.0) width = 0.5 * static_cast<double>(lmax * (lmax + 1));
  for (const auto& [weight, axis] : terms) {
    const std::array<float, 3> u = {static_cast<float>(axis[0]), static_cast<float>(axis[1]),
                                    static_cast<float>(axis[2])};
    const ShMatrix row = tournier07_basis_matrix(std::span<const std::array<float, 3>>(&u, 1), lmax);
    std::size_t k = 0;
    for (std::uint64_t l = 0; l <= lmax; l += 2) {
      const double taper = std::exp(-static_cast<double>(l * (l + 1)) / width);
      for (std::uint64_t m = 0; m < 2 * l + 1; ++m, ++k) c[k] += static_cast<float>(weight * taper * row.data()[k]);
    }
  }
  return c;
}

// The rotation about unit axis u by `angle`, applied to a.
inline Axis rotated(const Axis& u, double angle, const Axis& a) {
  const double c = std::cos(angle), s = std::sin(angle), along = dot3(u, a);
  const Axis cross = {u[1] * a[2] - u[2] * a[1], u[2] * a[0] - u[0] * a[2], u[0] * a[1] - u[1] * a[0]};
  Axis out{};
  for (std::size_t i = 0; i < 3; ++i) out[i] = a[i] * c + cross[i] * s + u[i] * along * (1.0 - c);
  return out;
}

// The six axes of the icosahedron's vertices, each 63.4 degrees from the
// others.
inline std::array<Axis, 6> icosahedron_axes() {
  const double g = (1.0 + std::sqrt(5.0)) / 2.0;
  return {unit({0.0, 1.0, g}), unit({0.0, -1.0, g}), unit({1.0, g, 0.0}),
          unit({-1.0, g, 0.0}), unit({g, 0.0, 1.0}), unit({-g, 0.0, 1.0})};
}

// The peaks the finder writes must lie this close to the maxima.
constexpr double kTolerance = 0.05 * kPi / 180.0;

// The finder's rules applied to the maxima themselves: at least the
// relative threshold of the largest, ranked by value, each kept the
// separation from those kept before it, at most npeaks. None when a
// maximum lies within 1e-4 of the largest of the threshold, two values
// within 1e-5 of it of each other, or two axes within 0.1 degrees of the
// separation: the finder's single-precision values and directions cannot
// be told apart from the rule there (the case is skipped).
inline std::optional<std::vector<Maximum>> expected_peaks(const std::vector<Maximum>& maxima,
                                                          double relative_threshold, double separation_deg,
                                                          std::size_t npeaks) {
  if (maxima.empty()) return std::vector<Maximum>{};
  const double largest = maxima.front().value;
  const double separation = separation_deg * kPi / 180.0;
  std::vector<Maximum> out;
  for (std::size_t i = 0; i < maxima.size(); ++i) {
    const Maximum& m = maxima[i];
    const double share = m.value / largest;
    if (std::fabs(share - relative_threshold) < 1e-4) return std::nullopt;
    if (share < relative_threshold) continue;
    if (i > 0 && maxima[i - 1].value - m.value < 1e-5 * largest) return std::nullopt;
    bool apart = true;
    for (const Maximum& k : out) {
      const double angle = axial_angle(k.direction, m.direction);
      if (std::fabs(angle - separation) < 0.1 * kPi / 180.0) return std::nullopt;
      apart &= angle >= separation;
    }
    if (apart && out.size() < npeaks) out.push_back(m);
  }
  return out;
}

struct Outcome {
  std::size_t compared = 0;
};

// The symmetric tournier07 basis of degree lmax.
inline ShBasisSpec tournier(std::uint64_t lmax) { return {ShBasisKind::Tournier07, false, false, lmax}; }

// The series sampled at the hemisphere's vertices, as the exports sample it.
inline std::vector<float> sampled(std::span<const float> c, std::uint64_t lmax) {
  std::vector<float> odf(321);
  apply_sh_matrix(sh_amplitude_matrix(hemisphere(), lmax), c, odf);
  return odf;
}

// The finder's peaks of one ODF against the expected ones.
inline void compare(const PeakFinder& finder, std::span<const float> c, std::uint64_t lmax,
                    const std::vector<Maximum>& maxima, Outcome& outcome) {
  const ShBasisSpec spec = tournier(lmax);
  const PeakFinderParams& params = finder.params();
  const auto expected = expected_peaks(maxima, params.relative_threshold, params.min_separation_deg,
                                       static_cast<std::size_t>(std::max<std::uint64_t>(params.npeaks, 1)));
  if (!expected) return;
  const std::vector<Peak> peaks = find_refined_peaks(finder, sampled(c, lmax), c, spec);
  ASSERT_EQ(peaks.size(), expected->size());
  for (std::size_t k = 0; k < peaks.size(); ++k) {
    EXPECT_LT(axial_angle(axis_of(peaks[k].direction), (*expected)[k].direction), kTolerance) << "peak " << k;
    EXPECT_NEAR(peaks[k].value, (*expected)[k].value, 1e-5 * maxima.front().value) << "peak " << k;
  }
  ++outcome.compared;
}

}  // namespace tul::testing
