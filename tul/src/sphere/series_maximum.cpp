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
// where the series' curvature cannot vouch for the point by itself: a
// nearly flat maximum, where the climb settles a little aside and the ring
// rises only along a narrow arc (16 bearings passed such ends as maxima on
// the acquisition matrix with artefacts).
constexpr double kRingRadius = 0.005;
constexpr int kRingPoints = 72;

// A climb that does not end at a maximum goes on from the ring's highest
// point at most this many times; each restart starts higher than the end
// before it, and a maximum is usually reached at the first.
constexpr int kMaxRestarts = 8;

// A screening climb stops at a Newton step this short (radians): the next
// would be shorter than its square, and the end's value is taken from the
// quadratic model.
constexpr double kScreeningSettled = 1e-3;

// An eigenvalue of the Hessian this small against its largest (in size)
// is a flat direction, not a way up.
constexpr double kFlatShare = 1e-3;

// How far a screening climb that settled where the series is not concave
// looks along the way up (radians).
constexpr double kEscapeStep = 0.05;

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
Hessian tangent_hessian(const Climb& c) {
  const double cot = c.last_cos / c.last_sin;
  const ShSeriesDerivatives& f = c.last;
  return {-f.d_theta_theta, -(f.d_theta_phi - cot * f.d_phi), -(f.d_phi_phi + cot * f.d_theta)};
}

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

// The centre's value and the highest point of the ring around unit `d`.
struct RingProbe {
  double centre = 0.0;
  bool below = true;  // every ring point lies below the centre
  std::optional<std::array<double, 3>> highest_above;
};

// The values compare only with each other, so a tournier07 series is
// evaluated at the unit vectors, without trigonometric functions.
RingProbe probe_ring(const std::array<double, 3>& d, std::span<const float> coefficients, const ShBasisSpec& spec,
                     double radius, int points) {
  const auto value_at = [&](const std::array<double, 3>& p) {
    return spec.kind == ShBasisKind::Tournier07 ? tournier07_derivatives_at_unit(coefficients, spec.lmax, p).value
                                                : series_value(p, coefficients, spec);
  };
  RingProbe probe;
  probe.centre = value_at(d);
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
    const double value = value_at(p);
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
    SeriesPoint p{sh_value_and_gradient(spec, coefficients, theta, phi)};
    p.st = std::sin(theta);
    p.ct = std::cos(theta);
    p.sp = std::sin(phi);
    p.cp = std::cos(phi);
    return p;
  }
  double value(const std::array<double, 3>& d) const { return series_value(d, coefficients, spec); }
};

// tournier07 at the unit vector itself, with no trigonometric function, at a
// fraction of the cost: for screening climbs and ring probes, whose values
// are only compared.
struct ScreeningSeries {
  std::span<const float> coefficients;
  std::uint64_t lmax;
  SeriesPoint at(const std::array<double, 3>& d) const {
    const double rho = std::sqrt(d[0] * d[0] + d[1] * d[1]);
    SeriesPoint p{tournier07_derivatives_at_unit(coefficients, lmax, d)};
    p.st = rho;
    p.ct = d[2];
    p.cp = rho > 0.0 ? d[0] / rho : 1.0;
    p.sp = rho > 0.0 ? d[1] / rho : 0.0;
    return p;
  }
  double value(const std::array<double, 3>& d) const { return at(d).f.value; }
};

// Whether a climb stops where it comes near a known maximum: the index of
// that maximum, or -1.
int joined_at(const KnownMaxima* known, const std::array<double, 3>& d) {
  return known != nullptr ? known->near(d) : -1;
}

Climb climb_on(const std::array<float, 3>& direction, const ExactSeries& series, const KnownMaxima* known) {
  std::array<double, 3> d = {direction[0], direction[1], direction[2]};
  normalise(d);

  Climb out;
  for (int step = 0; step < kMaxSteps; ++step) {
    out.joined = joined_at(known, d);
    if (out.joined >= 0) {
      out.end = d;
      return out;
    }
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

}  // namespace

Climb climb(const std::array<float, 3>& direction, std::span<const float> coefficients, const ShBasisSpec& spec,
            const KnownMaxima* known) {
  return climb_on(direction, ExactSeries{coefficients, spec}, known);
}

bool screening_available(const ShBasisSpec& spec) { return spec.kind == ShBasisKind::Tournier07; }

Climb screening_climb(const std::array<float, 3>& direction, std::span<const float> coefficients,
                      const ShBasisSpec& spec, const KnownMaxima* known) {
  const ScreeningSeries series{coefficients, spec.lmax};
  std::array<double, 3> d = {direction[0], direction[1], direction[2]};
  normalise(d);
  Climb out;
  out.end = d;
  for (int step = 0; step < kMaxSteps; ++step) {
    out.joined = joined_at(known, d);
    if (out.joined >= 0) {
      out.end = d;
      return out;
    }
    const SeriesPoint point = series.at(d);
    const ShSeriesDerivatives& f = point.f;
    Climb here;
    here.settled = true;
    here.last = f;
    here.last_sin = point.st;
    here.last_cos = point.ct;
    // Where the series is concave, a Newton step on the tangent plane goes
    // straight to its quadratic model's maximum, where the climb of
    // `refine_peak` zigzags along a ridge; elsewhere that climb's step.
    double v_theta = 0.0, v_phi = 0.0;
    bool newton = false;
    if (point.st >= kCurvatureSine) {
      const Hessian h = tangent_hessian(here);
      const double det = h.a * h.d - h.b * h.b;
      if (h.a > 0.0 && det > 0.0) {
        v_theta = (h.d * f.d_theta - h.b * f.d_phi) / det;
        v_phi = (h.a * f.d_phi - h.b * f.d_theta) / det;
        newton = std::isfinite(v_theta) && std::isfinite(v_phi);
      }
    }
    if (!newton) {
      const auto [u_theta, u_phi, slope, curvature] = gradient_line(f);
      // Not concave along the gradient: no Newton length, and no point in
      // stopping where the slope is merely small against the curvature.
      const double length = curvature < 0.0 ? -slope / curvature : kMaxStep;
      const double s = length < kMaxStep ? length : kMaxStep;
      v_theta = s * u_theta;
      v_phi = s * u_phi;
    }
    double s = std::sqrt(v_theta * v_theta + v_phi * v_phi);
    if (s > kMaxStep) {
      v_theta *= kMaxStep / s;
      v_phi *= kMaxStep / s;
      s = kMaxStep;
    }
    const std::array<double, 3> e_theta = {point.ct * point.cp, point.ct * point.sp, -point.st};
    const std::array<double, 3> e_phi = {-point.sp, point.cp, 0.0};
    for (std::size_t c = 0; c < 3; ++c) d[c] += v_theta * e_theta[c] + v_phi * e_phi[c];
    normalise(d);
    if (s < kScreeningSettled) {
      // The quadratic model's maximum: the value there, to the model's order.
      const double rise = newton ? 0.5 * (f.d_theta * v_theta + f.d_phi * v_phi) : 0.0;
      here.direction = narrowed(d);
      here.value = static_cast<float>(f.value + rise);
      here.reached = d;
      here.end = d;
      here.last_step = s;
      return here;
    }
  }
  out.settled = false;
  out.end = d;
  return out;
}

Climb screening_climb_to_maximum(const std::array<float, 3>& direction, std::span<const float> coefficients,
                                 const ShBasisSpec& spec, const KnownMaxima* known) {
  const ScreeningSeries series{coefficients, spec.lmax};
  Climb c = screening_climb(direction, coefficients, spec, known);
  for (int restart = 0; restart < kMaxRestarts; ++restart) {
    if (c.joined >= 0 || concave_at_end(c) || !c.settled || !(c.last_sin >= kCurvatureSine)) return c;
    // Settled where the series is not concave: the series rises along the
    // eigenvector of its Hessian's largest eigenvalue, one way or the other.
    const Hessian h = tangent_hessian(c);
    const double lowest = spectrum(h).lowest;  // of A, so the Hessian's largest
    double v_theta = h.b, v_phi = lowest - h.a;
    if (std::fabs(v_theta) + std::fabs(v_phi) == 0.0) v_theta = 1.0;
    const double length = std::sqrt(v_theta * v_theta + v_phi * v_phi);
    const std::array<double, 3>& d = c.end;
    const double rho = std::sqrt(d[0] * d[0] + d[1] * d[1]);
    const double cp = rho > 0.0 ? d[0] / rho : 1.0, sp = rho > 0.0 ? d[1] / rho : 0.0;
    const std::array<double, 3> e_theta = {d[2] * cp, d[2] * sp, -rho};
    const std::array<double, 3> e_phi = {-sp, cp, 0.0};
    double best = series.value(d);
    std::optional<std::array<double, 3>> higher;
    for (const double sign : {1.0, -1.0}) {
      std::array<double, 3> p{};
      for (std::size_t k = 0; k < 3; ++k)
        p[k] = d[k] + sign * kEscapeStep * (v_theta * e_theta[k] + v_phi * e_phi[k]) / length;
      normalise(p);
      const double value = series.value(p);
      if (value > best) {
        best = value;
        higher = p;
      }
    }
    if (!higher) return c;
    c = screening_climb(narrowed(*higher), coefficients, spec, known);
  }
  return c;
}

bool concave_at_end(const Climb& c) {
  if (!c.settled || !(c.last_sin >= kCurvatureSine)) return false;
  const Spectrum e = spectrum(tangent_hessian(c));
  // A flat direction (the ridge around an axially symmetric lobe, where
  // the series is constant along a circle) counts: no climb rises there.
  return e.largest > 0.0 && e.lowest >= -kFlatShare * e.largest;
}

int KnownMaxima::near(const std::array<double, 3>& d) const {
  for (std::size_t k = 0; k < directions.size(); ++k) {
    const auto& e = directions[k];
    if (std::fabs(d[0] * e[0] + d[1] * e[1] + d[2] * e[2]) > cos_near) return static_cast<int>(k);
  }
  return -1;
}

std::optional<Climb> climb_to_maximum(const std::array<float, 3>& direction, std::span<const float> coefficients,
                                      const ShBasisSpec& spec, const KnownMaxima* known) {
  Climb c = climb(direction, coefficients, spec, known);
  for (int restart = 0;; ++restart) {
    if (c.joined >= 0 || curvature_vouches(c)) return c;
    const RingProbe probe = probe_ring(c.end, coefficients, spec, kRingRadius, kRingPoints);
    if (probe.below) {
      if (c.settled) return c;
      // Steps that ran out where the series has its maximum after all.
      Climb at_end;
      at_end.direction = narrowed(c.end);
      at_end.value = static_cast<float>(series_value(c.end, coefficients, spec));
      at_end.reached = c.end;
      at_end.settled = true;
      at_end.end = c.end;
      return at_end;
    }
    if (!probe.highest_above || restart == kMaxRestarts) return std::nullopt;
    c = climb(narrowed(*probe.highest_above), coefficients, spec, known);
  }
}


}  // namespace tul::sphere_detail
