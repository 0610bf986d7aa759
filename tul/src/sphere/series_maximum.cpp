#include "series_maximum.hpp"

#include <array>
#include <cmath>
#include <optional>

#include "tul/numbers.hpp"
#include "unit_directions.hpp"

namespace tul::sphere_detail {
namespace {

// Refinement: step cap and stop length (radians), and the step budget.
constexpr double kMaxStep = 0.2;
constexpr double kSettled = 1e-4;
constexpr int kMaxSteps = 50;

// A climb that does not end at a maximum goes on from the ring's highest
// point at most this many times; each restart starts higher than the end
// before it, and a maximum is usually reached at the first.
constexpr int kMaxRestarts = 8;

// Carrying an end on to the maximum takes at most this many Newton steps:
// from within the ring, where the quadratic model holds, they converge in
// two or three.
constexpr int kPolishSteps = 8;

// Below this sine of the polar angle the series' phi derivatives are not
// resolved (near the pole they are limits, not divided by sin t), so the
// curvature does not vouch for a point there.
constexpr double kCurvatureSine = 1e-3;

// The unit gradient on the tangent plane (0 where the gradient is), and the
// series' slope and curvature along it.
struct GradientLine {
  double u_theta, u_phi, slope, curvature;
};
GradientLine gradient_line(const ShSeriesDerivatives& f) {
  const double g_norm = std::sqrt(f.d_theta * f.d_theta + f.d_phi * f.d_phi);
  const double u_theta = g_norm != 0.0 ? f.d_theta / g_norm : 0.0;
  const double u_phi = g_norm != 0.0 ? f.d_phi / g_norm : 0.0;
  const double curvature =
      u_theta * u_theta * f.d_theta_theta + 2.0 * u_theta * u_phi * f.d_theta_phi + u_phi * u_phi * f.d_phi_phi;
  const double slope = f.d_theta * u_theta + f.d_phi * u_phi;
  return {u_theta, u_phi, slope, curvature};
}

// Minus the Hessian of the series at the climb's last point, in the
// orthonormal frame (e_theta, e_phi); the gradient terms are the sphere's
// own curvature of the coordinates.
struct Hessian {
  double a, b, d;
};
Hessian tangent_hessian(const ShSeriesDerivatives& f, double sin_theta, double cos_theta) {
  const double cot = cos_theta / sin_theta;
  return {-f.d_theta_theta, -(f.d_theta_phi - cot * f.d_phi), -(f.d_phi_phi + cot * f.d_theta)};
}
Hessian tangent_hessian(const Climb& c) { return tangent_hessian(c.last, c.last_sin, c.last_cos); }

// The eigenvalues of A = -Hessian, largest and lowest.
struct Spectrum {
  double largest, lowest;
};
Spectrum spectrum(const Hessian& h) {
  const double half_trace = 0.5 * (h.a + h.d);
  const double spread = std::sqrt(0.25 * (h.a - h.d) * (h.a - h.d) + h.b * h.b);
  return {half_trace + spread, half_trace - spread};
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
  if (!(c.last_sin >= kCurvatureSine)) return false;
  const ShSeriesDerivatives& f = c.last;
  const Hessian h = tangent_hessian(c);
  const double a = h.a, b = h.b, d = h.d;
  const double det = a * d - b * b;
  if (!(a > 0.0 && det > 0.0)) return false;
  const double largest = spectrum(h).largest;
  const double smallest = det / largest;
  // The model's maximum from the last point: A⁻¹ g.
  const double e_theta = (d * f.d_theta - b * f.d_phi) / det;
  const double e_phi = (a * f.d_phi - b * f.d_theta) / det;
  // The end lies the last step along the unit gradient from the last point.
  const GradientLine line = gradient_line(f);
  const double u_theta = line.u_theta, u_phi = line.u_phi;
  const double o_theta = e_theta - c.last_step * u_theta, o_phi = e_phi - c.last_step * u_phi;
  const double offset = std::sqrt(o_theta * o_theta + o_phi * o_phi);
  const bool vouched = offset <= 0.25 * kRingRadius * smallest / largest;
  return vouched;
}

std::array<float, 3> narrowed(const std::array<double, 3>& d) {
  return {static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2])};
}

// The series at a point of a climb, with the sines and cosines of the
// point's polar angle and azimuth, which give the climb its frame.
struct SeriesPoint {
  ShSeriesDerivatives f;
  double st = 0.0, ct = 0.0, sp = 0.0, cp = 0.0;
};

// As `refine_peak` evaluates: from the angles, in either convention.
struct ExactSeries {
  std::span<const float> coefficients;
  const ShBasisSpec& spec;
  SeriesPoint at(const std::array<double, 3>& d) const {
    const double theta = std::atan2(std::sqrt(d[0] * d[0] + d[1] * d[1]), d[2]);
    const double phi = std::atan2(d[1], d[0]);
    if (spec.kind == ShBasisKind::Tournier07) {
      PointTrigonometry trig;
      SeriesPoint p{tournier07_value_derivatives(coefficients, spec.lmax, theta, phi, &trig)};
      p.st = trig.sin_theta;
      p.ct = trig.cos_theta;
      p.sp = trig.sin_phi;
      p.cp = trig.cos_phi;
      return p;
    }
    SeriesPoint p{sh_value_and_gradient(spec, coefficients, theta, phi)};
    p.st = std::sin(theta);
    p.ct = std::cos(theta);
    p.sp = std::sin(phi);
    p.cp = std::cos(phi);
    return p;
  }
  double value(const std::array<double, 3>& d) const { return series_value(d, coefficients, spec); }
};

Climb climb_on(const std::array<float, 3>& direction, const ExactSeries& series) {
  std::array<double, 3> d = {direction[0], direction[1], direction[2]};
  normalise(d);

  Climb out;
  for (int step = 0; step < kMaxSteps; ++step) {
    const SeriesPoint point = series.at(d);
    const ShSeriesDerivatives& f = point.f;
    const auto [u_theta, u_phi, slope, curvature] = gradient_line(f);
    const double newton = curvature == 0.0 ? kMaxStep : -slope / curvature;
    // A NaN Newton length fails the comparison and takes the cap.
    const double s = std::fabs(newton) < kMaxStep ? std::fabs(newton) : kMaxStep;

    const double st = point.st, ct = point.ct, sp = point.sp, cp = point.cp;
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
      out.last_sin = st;
      out.last_cos = ct;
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
  out.value = static_cast<float>(series.value(back));
  out.reached = back;
  out.settled = false;
  out.end = d;
  return out;
}

// An end that the ring judged a maximum, carried on to the maximum itself.
// The climb's steps run along the gradient, so where the series is nearly
// flat along one axis they settle a little aside of a maximum, lower than
// it by a share of its value too small for the ring to see on most
// bearings (0.136 degrees away and 2.2e-6 of its value below it on a
// rotated lmax-8 ODF). Newton steps on the tangent plane, with the whole
// Hessian, go straight to the maximum of the quadratic model; each is taken
// only while the series is concave there, the step stays within the ring
// and the series rises, and they stop at a step shorter than `kPolished`.
// A step beyond the ring is not taken: along a ridge flat to a few parts in
// 1e8 of its value, the ring rises toward the maximum only on an arc
// narrower than its samples' spacing, and the end stays short of the
// maximum (0.29 to 0.94 degrees on girdles of lmax 2 to 10). Such an end
// records where the model puts the maximum, so that a climb that reached
// it is known for the same maximum.
Climb carried_to_maximum(const std::array<double, 3>& end, std::span<const float> coefficients,
                         const ShBasisSpec& spec) {
  const ExactSeries series{coefficients, spec};
  std::array<double, 3> d = end;
  SeriesPoint point = series.at(d);
  double step = 0.0;
  std::optional<std::array<float, 3>> leads_to;
  for (int k = 0; k < kPolishSteps; ++k) {
    if (!(point.st >= kCurvatureSine)) break;
    const ShSeriesDerivatives& f = point.f;
    const Hessian h = tangent_hessian(f, point.st, point.ct);
    const double det = h.a * h.d - h.b * h.b;
    if (!(h.a > 0.0 && det > 0.0)) break;
    const double v_theta = (h.d * f.d_theta - h.b * f.d_phi) / det;
    const double v_phi = (h.a * f.d_phi - h.b * f.d_theta) / det;
    const double s = std::sqrt(v_theta * v_theta + v_phi * v_phi);
    const std::array<double, 3> e_theta = {point.ct * point.cp, point.ct * point.sp, -point.st};
    const std::array<double, 3> e_phi = {-point.sp, point.cp, 0.0};
    if (!(s <= kRingRadius)) {
      if (s > kRingRadius) {
        const double share = kRingRadius / s;
        std::array<double, 3> toward = d, beyond = d;
        for (std::size_t c = 0; c < 3; ++c) {
          toward[c] += share * (v_theta * e_theta[c] + v_phi * e_phi[c]);
          beyond[c] += v_theta * e_theta[c] + v_phi * e_phi[c];
        }
        normalise(toward);
        normalise(beyond);
        if (series.at(toward).f.value > f.value) leads_to = narrowed(beyond);
      }
      break;
    }
    std::array<double, 3> next = d;
    for (std::size_t c = 0; c < 3; ++c) next[c] += v_theta * e_theta[c] + v_phi * e_phi[c];
    normalise(next);
    const SeriesPoint there = series.at(next);
    if (!(there.f.value >= f.value)) break;
    d = next;
    point = there;
    step = s;
    if (s < kPolished) break;
  }
  Climb out;
  out.direction = narrowed(d);
  out.value = static_cast<float>(point.f.value);
  out.reached = d;
  out.settled = true;
  out.end = d;
  out.last = point.f;
  out.last_sin = point.st;
  out.last_cos = point.ct;
  out.last_step = step;
  out.leads_to = leads_to;
  return out;
}

}  // namespace

Climb climb(const std::array<float, 3>& direction, std::span<const float> coefficients, const ShBasisSpec& spec) {
  return climb_on(direction, ExactSeries{coefficients, spec});
}

std::optional<Climb> climb_to_maximum(const std::array<float, 3>& direction, std::span<const float> coefficients,
                                      const ShBasisSpec& spec) {
  Climb c = climb(direction, coefficients, spec);
  for (int restart = 0;; ++restart) {
    if (curvature_vouches(c)) return c;
    const RingProbe probe = probe_ring(c.end, coefficients, spec);
    if (probe.below) return carried_to_maximum(c.end, coefficients, spec);
    if (!probe.highest_above || restart == kMaxRestarts) return std::nullopt;
    c = climb(narrowed(*probe.highest_above), coefficients, spec);
  }
}

}  // namespace tul::sphere_detail
