#include "series_maximum.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "great_circle_jets.hpp"
#include "tul/numbers.hpp"
#include "tul/tournier07_solid.hpp"
#include "unit_directions.hpp"

namespace tul::sphere_detail {
namespace {

// Refinement: step cap (`kLongestStep`) and stop length (radians), and the
// step budget.
constexpr double kMaxStep = kLongestStep;
constexpr double kSettled = 1e-4;
constexpr int kMaxSteps = 50;

// A climb that does not end at a maximum goes on from the ring's highest
// point at most this many times; each restart starts higher than the end
// before it, and a maximum is usually reached at the first.
constexpr int kMaxRestarts = 8;

// Carrying an end the ring judged a maximum on to it takes at most this many
// Newton steps: from within the ring, where the quadratic model holds, they
// converge in two or three.
constexpr int kPolishSteps = 8;

// The ascent takes at most this many steps; each rises, and from within
// reach of a maximum Newton steps converge in a few. Along a ridge flat to
// parts in 1e7 whose crest curves, the trust steps took up to 212 (on a
// band of lmax 16 with its coefficients rounded to multiples of 2^-22);
// an ascent cut at 100 there left ends whose ring rose by 1e-9.
constexpr int kAscentSteps = 500;

// The ascent's trust radius is halved, while its step does not rise, down
// to this length (radians); where no step that long rises, the ascent takes
// its point for the highest near.
constexpr double kShortestStep = 1e-12;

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

// Minus the Hessian of the series on the tangent plane, [[a, b], [b, d]]
// in an orthonormal frame: the matrix A of the quadratic model
// f + g^T v - v^T A v / 2.
struct NegatedHessian {
  double a, b, d;
};

// At a climb's point, in the frame (e_theta, e_phi); the gradient terms are
// the sphere's own curvature of the coordinates.
NegatedHessian tangent_hessian(const ShSeriesDerivatives& f, double sin_theta, double cos_theta) {
  const double cot = cos_theta / sin_theta;
  return {-f.d_theta_theta, -(f.d_theta_phi - cot * f.d_phi), -(f.d_phi_phi + cot * f.d_theta)};
}
NegatedHessian tangent_hessian(const Climb& c) { return tangent_hessian(c.last, c.last_sin, c.last_cos); }

// The Newton step A^-1 g to the maximum of the quadratic model, where A is
// positive definite (the model has one); none elsewhere.
std::optional<std::array<double, 2>> newton_step(const NegatedHessian& h, double g1, double g2) {
  const double det = h.a * h.d - h.b * h.b;
  if (!(h.a > 0.0 && det > 0.0)) return std::nullopt;
  return std::array<double, 2>{(h.d * g1 - h.b * g2) / det, (h.a * g2 - h.b * g1) / det};
}

// The largest eigenvalue of the symmetric [[a, b], [b, d]].
double largest_eigenvalue(double a, double b, double d) {
  const double half_trace = 0.5 * (a + d);
  const double spread = std::sqrt(0.25 * (a - d) * (a - d) + b * b);
  return half_trace + spread;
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
  const NegatedHessian h = tangent_hessian(c);
  // The model's maximum from the last point.
  const auto to_maximum = newton_step(h, f.d_theta, f.d_phi);
  if (!to_maximum) return false;
  const double largest = largest_eigenvalue(h.a, h.b, h.d);
  const double smallest = (h.a * h.d - h.b * h.b) / largest;
  // The end lies the last step along the unit gradient from the last point.
  const GradientLine line = gradient_line(f);
  const double o_theta = (*to_maximum)[0] - c.last_step * line.u_theta;
  const double o_phi = (*to_maximum)[1] - c.last_step * line.u_phi;
  const double offset = std::sqrt(o_theta * o_theta + o_phi * o_phi);
  return offset <= 0.25 * kRingRadius * smallest / largest;
}

std::array<float, 3> narrowed(const std::array<double, 3>& d) {
  return {static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2])};
}

// The series at a point of a climb, with the sines and cosines of the
// point's polar angle and azimuth, which give the climb its frame.
struct SeriesPoint {
  ShSeriesDerivatives f;
  PointTrigonometry trig;
};

// The point reached from `d` by the tangent vector scale (v_theta e_theta
// + v_phi e_phi) of the frame at `at`, brought back to the sphere.
std::array<double, 3> stepped(const std::array<double, 3>& d, const PointTrigonometry& at, double v_theta,
                              double v_phi, double scale) {
  const double st = at.sin_theta, ct = at.cos_theta, sp = at.sin_phi, cp = at.cos_phi;
  const std::array<double, 3> e_theta = {ct * cp, ct * sp, -st};
  const std::array<double, 3> e_phi = {-sp, cp, 0.0};
  std::array<double, 3> next = d;
  for (std::size_t c = 0; c < 3; ++c) next[c] += scale * (v_theta * e_theta[c] + v_phi * e_phi[c]);
  normalise(next);
  return next;
}

// The record of a settled climb: its end, the value it reports, and the
// series at the last point evaluated with the step from there to the end.
Climb settled_climb(const std::array<double, 3>& end, double value, const SeriesPoint& last, double last_step) {
  Climb out;
  out.direction = narrowed(end);
  out.value = static_cast<float>(value);
  out.settled = true;
  out.end = end;
  out.last = last.f;
  out.last_sin = last.trig.sin_theta;
  out.last_cos = last.trig.cos_theta;
  out.last_step = last_step;
  return out;
}

// The series on the tangent plane of a unit point p, on the basis (e1, e2):
// its value, gradient and Hessian (the Hessian of the sphere: along a
// great circle through p, the second derivative by arc length).
struct TangentDerivatives {
  double value = 0.0, g1 = 0.0, g2 = 0.0, h11 = 0.0, h12 = 0.0, h22 = 0.0;
};

// Scratch on the stack for the usual degrees, so an ascent allocates
// nothing; from the heap past them.
template <typename T>
class Buffer {
 public:
  explicit Buffer(std::size_t n) : size_(n) {
    if (n > kStack) {
      heap_.resize(n);
      data_ = heap_.data();
    }
  }
  T& operator[](std::size_t k) { return data_[k]; }
  std::span<T> span() { return {data_, size_}; }

 private:
  static constexpr std::size_t kStack = 128;
  std::array<T, kStack> stack_{};
  std::vector<T> heap_;
  std::size_t size_;
  T* data_ = stack_.data();
};

// The series as the climbs take it: its value, its derivatives in a climb's
// frame, and its derivatives on a tangent plane, at unit vectors. A
// tournier07 series (of a degree its solid form reaches) is evaluated in
// that form, with no trigonometric function; any other from the point's
// polar angle and azimuth, its tangent-plane derivatives from its values
// along great circles.
class ClimbedSeries {
 public:
  ClimbedSeries(std::span<const float> coefficients, const ShBasisSpec& spec)
      : coefficients_(coefficients), spec_(spec) {
    if (spec.kind == ShBasisKind::Tournier07 && spec.lmax <= kSolidDegree) solid_.emplace(coefficients, spec.lmax);
    const std::uint64_t even = spec.lmax - (spec.lmax & 1u);
    circles_ = spec.full_basis ? GreatCircles{spec.lmax, 2.0 * kPi} : GreatCircles{even / 2, kPi};
  }

  double value(const std::array<double, 3>& d) const {
    if (solid_) return solid_->value(d);
    return series_value(d, coefficients_, spec_);
  }

  SeriesPoint at(const std::array<double, 3>& d) const {
    SeriesPoint p;
    if (solid_) {
      p.f = solid_->angular(d, p.trig);
      return p;
    }
    const double theta = std::atan2(std::sqrt(d[0] * d[0] + d[1] * d[1]), d[2]);
    const double phi = std::atan2(d[1], d[0]);
    if (spec_.kind == ShBasisKind::Tournier07) {
      p.f = tournier07_value_derivatives(coefficients_, spec_.lmax, theta, phi, &p.trig);
      return p;
    }
    p.f = sh_value_and_gradient(spec_, coefficients_, theta, phi);
    p.trig = {std::sin(theta), std::cos(theta), std::sin(phi), std::cos(phi)};
    return p;
  }

  TangentDerivatives on_tangent_plane(const std::array<double, 3>& p, const TangentBasis& basis) const {
    if (!solid_) return from_great_circles(p, basis);
    const CartesianDerivatives c = solid_->derivatives(p);
    const double radial = c.slope(p);
    TangentDerivatives out;
    out.value = c.value;
    out.g1 = c.slope(basis.e1);
    out.g2 = c.slope(basis.e2);
    out.h11 = c.curvature(basis.e1, basis.e1) - radial;
    out.h12 = c.curvature(basis.e1, basis.e2);
    out.h22 = c.curvature(basis.e2, basis.e2) - radial;
    return out;
  }

 private:
  TangentDerivatives from_great_circles(const std::array<double, 3>& p, const TangentBasis& basis) const;

  std::span<const float> coefficients_;
  const ShBasisSpec& spec_;
  std::optional<Tournier07Solid> solid_;
  // Along a great circle the series is a trigonometric polynomial of the
  // circles' degree, with their period.
  GreatCircles circles_;
};

// From the series' values along three great circles through p
// (`great_circle_jets.hpp`), the point itself taken once.
TangentDerivatives ClimbedSeries::from_great_circles(const std::array<double, 3>& p, const TangentBasis& basis) const {
  TangentDerivatives out;
  const std::size_t n = circles_.points();
  if (circles_.degree == 0) {
    out.value = value(p);
    return out;
  }
  const auto along = circle_directions(basis);
  // The points of the three circles after p, circle after circle.
  const std::size_t count = 3 * (n - 1) + 1;
  Buffer<double> values(count), cosines(n), sines(n);
  circle_harmonics(cosines.span(), sines.span());
  values[0] = value(p);
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t j = 1; j < n; ++j) {
      values[1 + c * (n - 1) + (j - 1)] = value(circle_point(circles_, p, along[c], j));
    }
  }
  out.value = values[0];
  const TangentJet jet = jet_from_circles(circles_, cosines.span(), sines.span(), [&](std::size_t c, std::size_t j) {
    return j == 0 ? values[0] : values[1 + c * (n - 1) + (j - 1)];
  });
  out.g1 = jet.g1;
  out.g2 = jet.g2;
  out.h11 = jet.h11;
  out.h12 = jet.h12;
  out.h22 = jet.h22;
  return out;
}

Climb climb_on(const std::array<float, 3>& direction, const ClimbedSeries& series) {
  std::array<double, 3> d = {direction[0], direction[1], direction[2]};
  normalise(d);

  SeriesPoint point = series.at(d);
  for (int step = 0; step < kMaxSteps; ++step) {
    const SeriesPoint from = point;
    const ShSeriesDerivatives& f = from.f;
    const auto [u_theta, u_phi, slope, curvature] = gradient_line(f);
    const double newton = curvature == 0.0 ? kMaxStep : -slope / curvature;
    // A NaN Newton length fails the comparison and takes the cap.
    double s = std::fabs(newton) < kMaxStep ? std::fabs(newton) : kMaxStep;
    // A step whose end lies lower is halved: the climb never falls (a step
    // of 0.2 rad can pass over the maximum to a lower point, and climbs
    // that took such steps cycled around a maximum without settling).
    while (!(s < kSettled)) {
      const std::array<double, 3> next = stepped(d, from.trig, u_theta, u_phi, s);
      const SeriesPoint there = series.at(next);
      if (!(there.f.value < f.value)) {
        d = next;
        point = there;
        break;
      }
      s *= 0.5;
    }
    if (s < kSettled) return settled_climb(stepped(d, from.trig, u_theta, u_phi, s), f.value, from, s);
  }

  // Did not settle: the starting direction, normalised in single precision.
  std::array<float, 3> start = direction;
  const float squared = start[0] * start[0] + start[1] * start[1] + start[2] * start[2];
  if (squared > 0.0f) {
    const float length = std::sqrt(squared);
    for (float& c : start) c /= length;
  }
  const std::array<double, 3> back = {start[0], start[1], start[2]};
  Climb out;
  out.direction = start;
  out.value = static_cast<float>(series.value(back));
  out.settled = false;
  out.end = d;
  return out;
}

// An end that the ring judged a maximum, carried on to the maximum itself
// by Newton steps on the tangent plane, in the climb's own frame: the
// climb's steps run along the gradient, so where the series is nearly flat
// along one axis they settle a little aside of a maximum (0.136 degrees
// away and 2.2e-6 of its value below it on a rotated lmax-8 ODF). Each step
// is taken only while the series is concave there, the step stays within
// the ring and the series rises; they stop at a step shorter than
// `kPolished`. None where they stop for another reason (a step beyond the
// ring along a flat ridge, a point by a pole, no rise): the ascent takes
// such an end on from where they stopped (`from`).
std::optional<Climb> carried_to_maximum(const std::array<double, 3>& end, const ClimbedSeries& series,
                                        std::array<double, 3>& from) {
  std::array<double, 3> d = end;
  SeriesPoint point = series.at(d);
  from = d;
  for (int k = 0; k < kPolishSteps; ++k) {
    if (!(point.trig.sin_theta >= kCurvatureSine)) return std::nullopt;
    const ShSeriesDerivatives& f = point.f;
    const auto v = newton_step(tangent_hessian(f, point.trig.sin_theta, point.trig.cos_theta), f.d_theta, f.d_phi);
    if (!v) return std::nullopt;
    const double s = std::sqrt((*v)[0] * (*v)[0] + (*v)[1] * (*v)[1]);
    if (!(s <= kRingRadius)) return std::nullopt;
    const std::array<double, 3> next = stepped(d, point.trig, (*v)[0], (*v)[1], 1.0);
    const SeriesPoint there = series.at(next);
    if (!(there.f.value >= f.value)) return std::nullopt;
    d = next;
    point = there;
    from = d;
    if (s < kPolished) return settled_climb(d, point.f.value, point, s);
  }
  return std::nullopt;
}

// The point `v` (on the tangent basis) away from p along the great circle.
std::array<double, 3> along_circle(const std::array<double, 3>& p, const TangentBasis& basis, double v1,
                                   double v2) {
  const double length = std::sqrt(v1 * v1 + v2 * v2);
  std::array<double, 3> q = p;
  if (!(length > 0.0)) return q;
  const double cs = std::cos(length), sn = std::sin(length) / length;
  for (std::size_t c = 0; c < 3; ++c) q[c] = cs * p[c] + sn * (v1 * basis.e1[c] + v2 * basis.e2[c]);
  normalise(q);
  return q;
}

// The step v of at most `radius` that maximises the quadratic model
// g^T v - v^T A v / 2: the Newton step A^-1 g where A is positive definite
// and that lies within the radius, else (A + mu I)^-1 g with the mu above
// -min(0, the least eigenvalue of A) that puts it on the radius. Unlike a
// step along the gradient, it follows the crest of a ridge that curves
// away from the tangent plane's lines (a step along the gradient there
// falls off the crest but for lengths of 1e-8 rad, and the ascent crawled).
// Where the gradient has no part along the least eigenvector the step is
// shorter than the radius.
std::array<double, 2> model_step(const NegatedHessian& a, double g1, double g2, double radius) {
  const double least = a.a + a.d - largest_eigenvalue(a.a, a.b, a.d);
  const auto solved = [&](double mu) {
    const double p = a.a + mu, r = a.d + mu, det = p * r - a.b * a.b;
    return std::array<double, 2>{(r * g1 - a.b * g2) / det, (p * g2 - a.b * g1) / det};
  };
  const auto length = [](const std::array<double, 2>& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1]); };
  if (least > 0.0) {
    const std::array<double, 2> newton = solved(0.0);
    if (length(newton) <= radius) return newton;
  }
  // |v(mu)| falls as mu rises; at mu = lower + |g| / radius it is within
  // the radius. Bisection to the smallest mu whose step lies within it.
  const double lower = least < 0.0 ? -least : 0.0;
  double low = lower, high = lower + std::sqrt(g1 * g1 + g2 * g2) / radius;
  for (int k = 0; k < 100 && low < high; ++k) {
    const double mid = 0.5 * (low + high);
    if (!(mid > low && mid < high)) break;
    const std::array<double, 2> v = solved(mid);
    if (std::isfinite(v[0]) && std::isfinite(v[1]) && length(v) <= radius) {
      high = mid;
    } else {
      low = mid;
    }
  }
  return solved(high);
}

// From p uphill until a maximum, every step rising: the step of the
// series' quadratic model (`model_step`) within a trust radius, at most
// `max_step` rad, which doubles after a step that reached it and rose, and is
// halved while a step does not rise. Where that finds no rise and the
// series curves upward, steps along the direction of positive curvature.
// Stops at a Newton step shorter than `kPolished`, or where no step of
// `kShortestStep` or longer rises. Returns the end and its value.
std::pair<std::array<double, 3>, double> ascend(const ClimbedSeries& series, std::array<double, 3> p,
                                                double max_step) {
  double fp = series.value(p);
  double radius = max_step;
  for (int step = 0; step < kAscentSteps; ++step) {
    const TangentBasis basis = tangent_basis(p);
    const TangentDerivatives at = series.on_tangent_plane(p, basis);
    const NegatedHessian a{-at.h11, -at.h12, -at.h22};
    if (const auto v = newton_step(a, at.g1, at.g2)) {
      const double v1 = (*v)[0], v2 = (*v)[1];
      if (std::sqrt(v1 * v1 + v2 * v2) < kPolished) {
        const std::array<double, 3> q = along_circle(p, basis, v1, v2);
        const double fq = series.value(q);
        if (fq >= fp) return {q, fq};
        return {p, fp};
      }
    }
    // Takes the step v where its end lies higher than p.
    bool rose = false;
    const auto attempt = [&](double v1, double v2) {
      const std::array<double, 3> q = along_circle(p, basis, v1, v2);
      const double fq = series.value(q);
      if (!(fq > fp)) return false;
      p = q;
      fp = fq;
      rose = true;
      return true;
    };
    for (; radius >= kShortestStep; radius *= 0.5) {
      const auto [v1, v2] = model_step(a, at.g1, at.g2, radius);
      const double length = std::sqrt(v1 * v1 + v2 * v2);
      if (!(length > 0.0) || !std::isfinite(length)) break;
      if (attempt(v1, v2)) {
        radius = length >= 0.5 * radius ? std::min(2.0 * radius, max_step) : std::max(length, kShortestStep);
        break;
      }
      radius = std::min(radius, length);
    }
    if (!rose) {
      // A saddle whose gradient has no part along its rising direction: the
      // eigenvector of the Hessian's positive eigenvalue, turned toward the
      // gradient, either way.
      const double mu = largest_eigenvalue(at.h11, at.h12, at.h22);
      if (mu > 0.0) {
        double w1 = at.h12, w2 = mu - at.h11;
        if (std::fabs(mu - at.h22) > std::fabs(w2)) {
          w1 = mu - at.h22;
          w2 = at.h12;
        }
        const double w = std::sqrt(w1 * w1 + w2 * w2);
        if (w > 0.0) {
          const double sign = w1 * at.g1 + w2 * at.g2 < 0.0 ? -1.0 : 1.0;
          for (double length = max_step; length >= kShortestStep && !rose; length *= 0.5) {
            const double s1 = sign * w1 / w * length, s2 = sign * w2 / w * length;
            if (!attempt(s1, s2)) attempt(-s1, -s2);
          }
          radius = max_step;
        }
      }
    }
    if (!rose) return {p, fp};
  }
  return {p, fp};
}
}  // namespace

bool ring_below_by_bounds(const Climb& c, double third_bound, double margin) {
  if (!c.settled || !(c.last_sin >= kCurvatureSine)) return false;
  const ShSeriesDerivatives& f = c.last;
  const NegatedHessian a = tangent_hessian(c);
  const double largest_a = largest_eigenvalue(a.a, a.b, a.d);
  const double lambda_max = -(a.a + a.d - largest_a), lambda_min = -largest_a;
  const double g = std::sqrt(f.d_theta * f.d_theta + f.d_phi * f.d_phi);
  const double s = std::atan(c.last_step) + 2e-7;
  const double r = kRingRadius;
  // Ring points lie r - s to r + s from p, and never nearer than p itself.
  const double low = std::max(r - s, 0.0), high = r + s;
  const double t = third_bound;
  const double ring = g * high + lambda_max * (lambda_max > 0.0 ? high * high : low * low) / 2.0 +
                      t * high * high * high / 6.0;
  const double centre = -g * s + std::min(lambda_min, 0.0) * s * s / 2.0 - t * s * s * s / 6.0;
  return ring + margin < centre;
}

namespace {

// The ascent from `from`, its end judged on the ring, going on from the
// ring's highest point while some point of it lies higher.
std::optional<Climb> ascended(const ClimbedSeries& series, std::array<double, 3> from,
                              std::span<const float> coefficients, const ShBasisSpec& spec, double max_step) {
  for (int restart = 0; restart <= kMaxRestarts; ++restart) {
    const auto [end, value] = ascend(series, from, max_step);
    const RingProbe probe = probe_ring(end, coefficients, spec);
    if (probe.below) return settled_climb(end, value, SeriesPoint{}, 0.0);
    if (!probe.highest_above) break;
    from = *probe.highest_above;
  }
  return std::nullopt;
}

}  // namespace

Climb climb(const std::array<float, 3>& direction, std::span<const float> coefficients, const ShBasisSpec& spec) {
  return climb_on(direction, ClimbedSeries(coefficients, spec));
}

std::optional<Climb> climb_to_maximum(const std::array<float, 3>& direction, std::span<const float> coefficients,
                                      const ShBasisSpec& spec) {
  const ClimbedSeries series(coefficients, spec);
  // The climb goes on from the highest point of the ring around its end
  // while that lies higher: from a saddle or a slope, a fresh climb is the
  // cheapest way up. What it leaves (an end the ring finds nothing higher
  // around, or a climb that keeps coming back) the ascent carries on.
  Climb c = climb_on(direction, series);
  std::array<double, 3> from = c.end;
  for (int restart = 0;; ++restart) {
    if (curvature_vouches(c)) return c;
    if (restart == kMaxRestarts) break;
    const RingProbe probe = probe_ring(c.end, coefficients, spec);
    if (probe.below) {
      // Most such ends lie within the ring of a concave maximum: Newton
      // steps in the climb's frame finish them.
      if (auto carried = carried_to_maximum(c.end, series, from)) return carried;
      break;
    }
    if (!probe.highest_above) break;
    c = climb_on(narrowed(*probe.highest_above), series);
    from = c.end;
  }
  return ascended(series, from, coefficients, spec, kMaxStep);
}

std::optional<Climb> ascend_to_maximum(const std::array<double, 3>& from, std::span<const float> coefficients,
                                       const ShBasisSpec& spec, double max_step) {
  return ascended(ClimbedSeries(coefficients, spec), from, coefficients, spec, max_step);
}

}  // namespace tul::sphere_detail
