#include "series_maximum.hpp"

#include <cmath>

#include "tul/numbers.hpp"

namespace tul::sphere_detail {
namespace {

// Refinement: step cap and stop length (radians), and the step budget.
constexpr double kMaxStep = 0.2;
constexpr double kSettled = 1e-4;
constexpr int kMaxSteps = 50;

// A maximum is judged on a ring this far from it (radians): every point of
// the ring must lie below it. The ring is probed at this many bearings
// where the series' curvature cannot vouch for the point by itself.
constexpr double kRingRadius = 0.005;
constexpr int kRingPoints = 16;

// A climb that does not end at a maximum goes on from the ring's highest
// point at most this many times; each restart starts higher than the end
// before it, and a maximum is usually reached at the first.
constexpr int kMaxRestarts = 8;

// Below this sine of the polar angle the series' phi derivatives are not
// resolved (near the pole they are limits, not divided by sin t), so the
// curvature does not vouch for a point there.
constexpr double kCurvatureSine = 1e-3;

void normalise(std::array<double, 3>& v) {
  const double squared = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  if (squared > 0.0) {
    const double length = std::sqrt(squared);
    for (double& c : v) c /= length;
  }
}

double series_value(const std::array<double, 3>& d, std::span<const float> coefficients, const ShBasisSpec& spec) {
  const double theta = std::atan2(std::sqrt(d[0] * d[0] + d[1] * d[1]), d[2]);
  const double phi = std::atan2(d[1], d[0]);
  return sh_value_and_gradient(spec, coefficients, theta, phi).value;
}

// True when the curvature at the climb's last point proves a maximum of the
// series within reach of its end: the Hessian on the tangent plane is
// negative definite, and the maximum of its quadratic model lies so close
// to the end that every point of the judging ring is lower than the end.
// For a model f* - (x - x*)ᵀA(x - x*)/2, a ring of radius r around a point
// e from x* lies below it when r λmin(A) > 2 λmax(A) |e|; half of that is
// asked, for the terms beyond the second order.
bool curvature_vouches(const Climb& c) {
  if (!c.settled) return false;
  const double st = std::sin(c.last_theta);
  if (!(st >= kCurvatureSine)) return false;
  const double cot = std::cos(c.last_theta) / st;
  const ShSeriesDerivatives& f = c.last;
  // A = -Hessian in the orthonormal frame (e_theta, e_phi); the gradient
  // terms are the sphere's own curvature of the coordinates.
  const double a = -f.d_theta_theta;
  const double b = -(f.d_theta_phi - cot * f.d_phi);
  const double d = -(f.d_phi_phi + cot * f.d_theta);
  const double det = a * d - b * b;
  if (!(a > 0.0 && det > 0.0)) return false;
  const double half_trace = 0.5 * (a + d);
  const double spread = std::sqrt(0.25 * (a - d) * (a - d) + b * b);
  const double largest = half_trace + spread;
  const double smallest = det / largest;
  // The model's maximum from the last point: A⁻¹ g.
  const double e_theta = (d * f.d_theta - b * f.d_phi) / det;
  const double e_phi = (a * f.d_phi - b * f.d_theta) / det;
  const double offset = std::sqrt(e_theta * e_theta + e_phi * e_phi) + c.last_step;
  const bool vouched = offset <= 0.25 * kRingRadius * smallest / largest;
  return vouched;
}

// The centre's value and the highest point of the ring around unit `d`.
struct RingProbe {
  double centre = 0.0;
  bool below = true;  // every ring point lies below the centre
  std::optional<std::array<double, 3>> highest_above;
};

RingProbe probe_ring(const std::array<double, 3>& d, std::span<const float> coefficients, const ShBasisSpec& spec,
                     double radius, int points) {
  RingProbe probe;
  probe.centre = series_value(d, coefficients, spec);
  if (!std::isfinite(probe.centre)) {
    probe.below = false;
    return probe;
  }
  // A tangent basis from the coordinate axis least aligned with d.
  std::size_t axis = 0;
  for (std::size_t c = 1; c < 3; ++c) {
    if (std::fabs(d[c]) < std::fabs(d[axis])) axis = c;
  }
  std::array<double, 3> e1 = {0.0, 0.0, 0.0};
  e1[axis] = 1.0;
  const double along = d[axis];
  for (std::size_t c = 0; c < 3; ++c) e1[c] -= along * d[c];
  normalise(e1);
  const std::array<double, 3> e2 = {d[1] * e1[2] - d[2] * e1[1], d[2] * e1[0] - d[0] * e1[2],
                                    d[0] * e1[1] - d[1] * e1[0]};
  const double cr = std::cos(radius), sr = std::sin(radius);
  double highest = probe.centre;
  for (int k = 0; k < points; ++k) {
    const double bearing = 2.0 * kPi * k / points;
    const double cb = std::cos(bearing), sb = std::sin(bearing);
    std::array<double, 3> p{};
    for (std::size_t c = 0; c < 3; ++c) p[c] = cr * d[c] + sr * (cb * e1[c] + sb * e2[c]);
    const double value = series_value(p, coefficients, spec);
    if (!(value < probe.centre)) probe.below = false;
    if (value > highest) {
      highest = value;
      probe.highest_above = p;
    }
  }
  return probe;
}

std::array<float, 3> narrowed(const std::array<double, 3>& d) {
  return {static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2])};
}

}  // namespace

Climb climb(const std::array<float, 3>& direction, std::span<const float> coefficients, const ShBasisSpec& spec) {
  std::array<double, 3> d = {direction[0], direction[1], direction[2]};
  normalise(d);

  Climb out;
  for (int step = 0; step < kMaxSteps; ++step) {
    const double theta = std::atan2(std::sqrt(d[0] * d[0] + d[1] * d[1]), d[2]);
    const double phi = std::atan2(d[1], d[0]);
    const ShSeriesDerivatives f = sh_value_and_gradient(spec, coefficients, theta, phi);

    // Unit gradient on the tangent plane, and the curvature along it.
    const double g_norm = std::sqrt(f.d_theta * f.d_theta + f.d_phi * f.d_phi);
    const double u_theta = g_norm != 0.0 ? f.d_theta / g_norm : 0.0;
    const double u_phi = g_norm != 0.0 ? f.d_phi / g_norm : 0.0;
    const double curvature = u_theta * u_theta * f.d_theta_theta + 2.0 * u_theta * u_phi * f.d_theta_phi +
                             u_phi * u_phi * f.d_phi_phi;
    const double slope = f.d_theta * u_theta + f.d_phi * u_phi;
    const double newton = curvature == 0.0 ? kMaxStep : -slope / curvature;
    // A NaN Newton length fails the comparison and takes the cap.
    const double s = std::fabs(newton) < kMaxStep ? std::fabs(newton) : kMaxStep;

    const double st = std::sin(theta), ct = std::cos(theta);
    const double sp = std::sin(phi), cp = std::cos(phi);
    const std::array<double, 3> e_theta = {ct * cp, ct * sp, -st};
    const std::array<double, 3> e_phi = {-sp, cp, 0.0};
    for (std::size_t c = 0; c < 3; ++c) d[c] += s * (u_theta * e_theta[c] + u_phi * e_phi[c]);
    normalise(d);

    if (s < kSettled) {
      out.direction = narrowed(d);
      out.value = static_cast<float>(f.value);
      out.reached = d;
      out.settled = true;
      out.end = d;
      out.last = f;
      out.last_theta = theta;
      out.last_step = s;
      return out;
    }
  }

  // Did not settle: the starting direction, normalised in single precision.
  std::array<float, 3> start = direction;
  const float squared = start[0] * start[0] + start[1] * start[1] + start[2] * start[2];
  if (squared > 0.0f) {
    const float length = std::sqrt(squared);
    for (float& c : start) c /= length;
  }
  const std::array<double, 3> back = {start[0], start[1], start[2]};
  out.direction = start;
  out.value = static_cast<float>(series_value(back, coefficients, spec));
  out.reached = back;
  out.settled = false;
  out.end = d;
  return out;
}

std::optional<Climb> climb_to_maximum(const std::array<float, 3>& direction, std::span<const float> coefficients,
                                      const ShBasisSpec& spec) {
  Climb c = climb(direction, coefficients, spec);
  for (int restart = 0;; ++restart) {
    if (curvature_vouches(c)) return c;
    const RingProbe probe = probe_ring(c.end, coefficients, spec, kRingRadius, kRingPoints);
    if (probe.below) {
      if (c.settled) return c;
      // Steps that ran out where the series has its maximum after all.
      Climb at_end;
      at_end.direction = narrowed(c.end);
      at_end.value = static_cast<float>(probe.centre);
      at_end.reached = c.end;
      at_end.settled = true;
      at_end.end = c.end;
      return at_end;
    }
    if (!probe.highest_above || restart == kMaxRestarts) return std::nullopt;
    c = climb(narrowed(*probe.highest_above), coefficients, spec);
  }
}

bool below_on_ring(const std::array<double, 3>& d, std::span<const float> coefficients, const ShBasisSpec& spec,
                   double radius, int points) {
  return probe_ring(d, coefficients, spec, radius, points).below;
}

}  // namespace tul::sphere_detail
