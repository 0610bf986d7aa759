#include "series_maximum.hpp"

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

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

// Carrying an end the ring judged a maximum on to it takes at most this many
// Newton steps: from within the ring, where the quadratic model holds, they
// converge in two or three.
constexpr int kPolishSteps = 8;

// The ascent takes at most this many steps; each rises, and from within
// reach of a maximum Newton steps converge in a few.
constexpr int kAscentSteps = 100;

// A step of the ascent that does not rise is halved down to this length
// (radians) before the ascent takes its start for the highest point near.
constexpr double kShortestStep = 1e-12;

// A step the ascent had to shorten (cap or halve) before it rose, and that
// rose by less than this share of the sum of the coefficients' magnitudes,
// ends the ascent: the series is flat there, and a crawl along such a
// valley (rises of 1e-11 a step for a hundred steps, in the low lobes of
// synthetic ODFs) finds nothing the ring can tell. A full Newton step is
// always taken, so an ascent that converges is never cut short (on girdles
// whose ridges are flat to 1e-5 of l0, the ends lie within 0.0003 degrees
// of their maxima with it).
constexpr double kFlatRise = 1e-10;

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
  const Hessian h = tangent_hessian(c);
  const double a = h.a, b = h.b, d = h.d;
  const double det = a * d - b * b;
  if (!(a > 0.0 && det > 0.0)) return false;
  const double largest = largest_eigenvalue(a, b, d);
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
  SeriesPoint point = series.at(d);
  for (int step = 0; step < kMaxSteps; ++step) {
    const ShSeriesDerivatives f = point.f;
    const auto [u_theta, u_phi, slope, curvature] = gradient_line(f);
    const double newton = curvature == 0.0 ? kMaxStep : -slope / curvature;
    // A NaN Newton length fails the comparison and takes the cap.
    double s = std::fabs(newton) < kMaxStep ? std::fabs(newton) : kMaxStep;

    const double st = point.st, ct = point.ct, sp = point.sp, cp = point.cp;
    const std::array<double, 3> e_theta = {ct * cp, ct * sp, -st};
    const std::array<double, 3> e_phi = {-sp, cp, 0.0};
    const auto moved = [&](double length) {
      std::array<double, 3> next = d;
      for (std::size_t c = 0; c < 3; ++c) next[c] += length * (u_theta * e_theta[c] + u_phi * e_phi[c]);
      normalise(next);
      return next;
    };
    // A step whose end lies lower is halved: the climb never falls (a step
    // of 0.2 rad can pass over the maximum to a lower point, and climbs
    // that took such steps cycled around a maximum without settling).
    while (!(s < kSettled)) {
      const std::array<double, 3> next = moved(s);
      const SeriesPoint there = series.at(next);
      if (!(there.f.value < f.value)) {
        d = next;
        point = there;
        break;
      }
      s *= 0.5;
    }

    if (s < kSettled) {
      d = moved(s);
      out.direction = narrowed(d);
      out.value = static_cast<float>(f.value);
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
std::optional<Climb> carried_to_maximum(const std::array<double, 3>& end, const ExactSeries& series,
                                        std::array<double, 3>& from) {
  std::array<double, 3> d = end;
  SeriesPoint point = series.at(d);
  from = d;
  for (int k = 0; k < kPolishSteps; ++k) {
    if (!(point.st >= kCurvatureSine)) return std::nullopt;
    const ShSeriesDerivatives& f = point.f;
    const Hessian h = tangent_hessian(f, point.st, point.ct);
    const double det = h.a * h.d - h.b * h.b;
    if (!(h.a > 0.0 && det > 0.0)) return std::nullopt;
    const double v_theta = (h.d * f.d_theta - h.b * f.d_phi) / det;
    const double v_phi = (h.a * f.d_phi - h.b * f.d_theta) / det;
    const double s = std::sqrt(v_theta * v_theta + v_phi * v_phi);
    if (!(s <= kRingRadius)) return std::nullopt;
    const std::array<double, 3> e_theta = {point.ct * point.cp, point.ct * point.sp, -point.st};
    const std::array<double, 3> e_phi = {-point.sp, point.cp, 0.0};
    std::array<double, 3> next = d;
    for (std::size_t c = 0; c < 3; ++c) next[c] += v_theta * e_theta[c] + v_phi * e_phi[c];
    normalise(next);
    const SeriesPoint there = series.at(next);
    if (!(there.f.value >= f.value)) return std::nullopt;
    d = next;
    point = there;
    from = d;
    if (s < kPolished) {
      Climb out;
      out.direction = narrowed(d);
      out.value = static_cast<float>(point.f.value);
      out.settled = true;
      out.end = d;
      out.last = point.f;
      out.last_sin = point.st;
      out.last_cos = point.ct;
      out.last_step = s;
      return out;
    }
  }
  return std::nullopt;
}

// The series on the tangent plane of a unit point p, on the basis (e1, e2):
// its value, gradient and Hessian (the Hessian of the sphere: along a
// great circle through p, the second derivative by arc length).
struct Local {
  double value = 0.0, g1 = 0.0, g2 = 0.0, h11 = 0.0, h12 = 0.0, h22 = 0.0;
};

// Values at unit vectors, and the derivatives along great circles. Along a
// great circle the series is a trigonometric polynomial of the arc length
// of degree lmax at most, and with only even degrees (the symmetric basis)
// one of period pi: a polynomial of degree lmax / 2 in twice the arc
// length. Its values at N = 2 D + 1 equally spaced points of the period (D
// its degree) give its Fourier coefficients, and so its derivatives at p,
// exactly but for rounding; no point of the sphere is singular. The
// derivatives along e1, e2 and their bisector give the Hessian's three
// entries.
class Chart {
 public:
  Chart(std::span<const float> coefficients, const ShBasisSpec& spec)
      : coefficients_(coefficients), spec_(spec), lanes_(spec.kind == ShBasisKind::Tournier07) {
    for (const float c : coefficients) magnitude_ += std::fabs(static_cast<double>(c));
    const std::uint64_t even = spec.lmax - (spec.lmax & 1u);
    degree_ = spec.full_basis ? spec.lmax : even / 2;
    period_ = spec.full_basis ? 2.0 * kPi : kPi;
  }

  // The sum of the coefficients' magnitudes.
  double magnitude() const { return magnitude_; }

  double value(const std::array<double, 3>& p) const {
    return lanes_ ? tournier07_value_at_unit(coefficients_, spec_.lmax, p) : series_value(p, coefficients_, spec_);
  }

  Local local(const std::array<double, 3>& p, const TangentBasis& basis) const {
    Local out;
    const std::size_t n = static_cast<std::size_t>(2 * degree_ + 1);
    if (degree_ == 0) {
      out.value = value(p);
      return out;
    }
    // The points of the three circles after p, circle after circle.
    std::array<double, 3> bisector = {basis.e1[0] + basis.e2[0], basis.e1[1] + basis.e2[1],
                                      basis.e1[2] + basis.e2[2]};
    normalise(bisector);
    const std::array<const std::array<double, 3>*, 3> along = {&basis.e1, &basis.e2, &bisector};
    const std::size_t count = 3 * (n - 1) + 1;
    Buffer<std::array<double, 3>> points(count);
    Buffer<double> values(count), cosines(n), sines(n);
    for (std::size_t k = 0; k < n; ++k) {
      const double angle = 2.0 * kPi * static_cast<double>(k) / static_cast<double>(n);
      cosines[k] = std::cos(angle);
      sines[k] = std::sin(angle);
    }
    points[0] = p;
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::size_t j = 1; j < n; ++j) {
        const double s = period_ * static_cast<double>(j) / static_cast<double>(n);
        const double cs = std::cos(s), sn = std::sin(s);
        std::array<double, 3>& q = points[1 + c * (n - 1) + (j - 1)];
        for (std::size_t i = 0; i < 3; ++i) q[i] = cs * p[i] + sn * (*along[c])[i];
      }
    }
    if (lanes_) {
      tournier07_values_at_units(coefficients_, spec_.lmax, points.span(), values.span());
    } else {
      for (std::size_t k = 0; k < count; ++k) values[k] = series_value(points[k], coefficients_, spec_);
    }
    out.value = values[0];
    // d/ds = (2 pi / period) d/dt on the circle's variable t.
    const double scale = 2.0 * kPi / period_;
    std::array<double, 3> first{}, second{};
    for (std::size_t c = 0; c < 3; ++c) {
      double slope = 0.0, curvature = 0.0;
      for (std::uint64_t m = 1; m <= degree_; ++m) {
        double a = values[0], b = 0.0;
        for (std::size_t j = 1; j < n; ++j) {
          const std::size_t k = static_cast<std::size_t>((m * j) % n);
          const double y = values[1 + c * (n - 1) + (j - 1)];
          a += y * cosines[k];
          b += y * sines[k];
        }
        const double md = static_cast<double>(m);
        slope += md * b;
        curvature -= md * md * a;
      }
      const double norm = 2.0 / static_cast<double>(n);
      first[c] = scale * norm * slope;
      second[c] = scale * scale * norm * curvature;
    }
    out.g1 = first[0];
    out.g2 = first[1];
    out.h11 = second[0];
    out.h22 = second[1];
    out.h12 = second[2] - 0.5 * (second[0] + second[1]);
    return out;
  }

 private:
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

  std::span<const float> coefficients_;
  const ShBasisSpec& spec_;
  bool lanes_;
  std::uint64_t degree_ = 0;
  double period_ = kPi;
  double magnitude_ = 0.0;
};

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

// From p uphill until a maximum, every step rising: where the series is
// concave, the Newton step (at most 0.2 rad); where it is not (a saddle, a
// ridge that curves up along it), a step along the gradient and one along
// the direction of positive curvature, the higher kept. A step that does not
// rise is halved. Stops at a Newton step shorter than `kPolished`, or where
// no step rises. Returns the end and its value.
std::pair<std::array<double, 3>, double> ascend(const Chart& chart, std::array<double, 3> p) {
  double fp = chart.value(p);
  for (int step = 0; step < kAscentSteps; ++step) {
    const TangentBasis basis = tangent_basis(p);
    const Local at = chart.local(p, basis);
    std::array<double, 3> best = p;
    double best_value = fp;
    bool rose = false, shortened = false;
    // The step v, at most `cap` long, halved until its end lies higher than
    // the best so far.
    const auto attempt = [&](double v1, double v2, double cap) {
      double length = std::sqrt(v1 * v1 + v2 * v2);
      if (!(length > 0.0) || !std::isfinite(length)) return;
      bool short_of = false;
      if (length > cap) {
        v1 *= cap / length;
        v2 *= cap / length;
        length = cap;
        short_of = true;
      }
      for (; length >= kShortestStep; length *= 0.5, v1 *= 0.5, v2 *= 0.5, short_of = true) {
        const std::array<double, 3> q = along_circle(p, basis, v1, v2);
        const double fq = chart.value(q);
        if (fq > best_value) {
          best = q;
          best_value = fq;
          rose = true;
          shortened = short_of;
          return;
        }
      }
    };
    // A = -Hessian.
    const double a = -at.h11, b = -at.h12, d = -at.h22;
    const double det = a * d - b * b;
    if (a > 0.0 && det > 0.0) {
      const double v1 = (d * at.g1 - b * at.g2) / det, v2 = (a * at.g2 - b * at.g1) / det;
      if (std::sqrt(v1 * v1 + v2 * v2) < kPolished) {
        const std::array<double, 3> q = along_circle(p, basis, v1, v2);
        const double fq = chart.value(q);
        if (fq >= fp) return {q, fq};
        return {p, fp};
      }
      attempt(v1, v2, kMaxStep);
    } else {
      const double g = std::sqrt(at.g1 * at.g1 + at.g2 * at.g2);
      if (g > 0.0) {
        const double u1 = at.g1 / g, u2 = at.g2 / g;
        const double curvature = u1 * u1 * at.h11 + 2.0 * u1 * u2 * at.h12 + u2 * u2 * at.h22;
        const double length = curvature < 0.0 ? g / -curvature : kMaxStep;
        attempt(u1 * length, u2 * length, kMaxStep);
      }
      // The eigenvector of the Hessian's positive eigenvalue, turned toward
      // the gradient.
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
          attempt(sign * w1 / w * kMaxStep, sign * w2 / w * kMaxStep, kMaxStep);
          if (!rose) attempt(-sign * w1 / w * kMaxStep, -sign * w2 / w * kMaxStep, kMaxStep);
        }
      }
    }
    if (!rose) return {p, fp};
    const bool flat = shortened && best_value - fp < kFlatRise * chart.magnitude();
    p = best;
    fp = best_value;
    if (flat) break;
  }
  return {p, fp};
}
}  // namespace

Climb climb(const std::array<float, 3>& direction, std::span<const float> coefficients, const ShBasisSpec& spec) {
  return climb_on(direction, ExactSeries{coefficients, spec});
}

std::optional<Climb> climb_to_maximum(const std::array<float, 3>& direction, std::span<const float> coefficients,
                                      const ShBasisSpec& spec) {
  // The climb goes on from the highest point of the ring around its end
  // while that lies higher: from a saddle or a slope, a fresh climb is the
  // cheapest way up. What it leaves (an end the ring finds nothing higher
  // around, or a climb that keeps coming back) the ascent carries on.
  Climb c = climb(direction, coefficients, spec);
  std::array<double, 3> from = c.end;
  for (int restart = 0;; ++restart) {
    if (curvature_vouches(c)) return c;
    if (restart == kMaxRestarts) break;
    const RingProbe probe = probe_ring(c.end, coefficients, spec);
    if (probe.below) {
      // Most such ends lie within the ring of a concave maximum: Newton
      // steps in the climb's frame finish them.
      if (auto carried = carried_to_maximum(c.end, ExactSeries{coefficients, spec}, from)) return carried;
      break;
    }
    if (!probe.highest_above) break;
    c = climb(narrowed(*probe.highest_above), coefficients, spec);
    from = c.end;
  }
  const Chart chart(coefficients, spec);
  for (int restart = 0; restart <= kMaxRestarts; ++restart) {
    const auto [end, value] = ascend(chart, from);
    const RingProbe probe = probe_ring(end, coefficients, spec);
    if (probe.below) {
      Climb out;
      out.direction = narrowed(end);
      out.value = static_cast<float>(value);
      out.settled = true;
      out.end = end;
      return out;
    }
    if (!probe.highest_above) break;
    from = *probe.highest_above;
  }
  return std::nullopt;
}

}  // namespace tul::sphere_detail
