#pragma once
// Climbs on an SH series to its maxima. The Newton climb of `refine_peak` is
// fast but can end where the series is not a maximum: it stalls at a point
// of zero slope (a saddle, a plateau) and it can run out of steps. A peak
// is written only where the series has a maximum, so each climb's end is
// judged, and a climb that did not end where its curvature proves a maximum
// goes on by an ascent that only rises, in a chart with no pole, to an end
// that the ring of samples around it judges a maximum. A tournier07 series
// is evaluated in its solid form (`tournier07_solid.hpp`), at the unit
// vectors themselves; a descoteaux07 one from the angles.
#include <array>
#include <optional>
#include <span>

#include "tul/mrtrix_sh.hpp"
#include "tul/ring_probe.hpp"
#include "tul/sh_basis.hpp"

namespace tul::sphere_detail {

// Where a climb ended. `direction` and `value` are what `refine_peak`
// returns; `end` is where the steps left off (in double precision), settled
// or not. `last` holds the series' derivatives at the last point evaluated,
// which lies `last_step` radians before `end` along the gradient, with the
// sine and cosine of its polar angle.
struct Climb {
  std::array<float, 3> direction{};
  float value = 0.0f;
  bool settled = false;
  std::array<double, 3> end{};
  ShSeriesDerivatives last{};
  double last_sin = 0.0, last_cos = 0.0;
  double last_step = 0.0;
};

// Newton steps along the gradient on the tangent plane, at most 0.2 rad
// each, until a step is shorter than 1e-4 rad, at most 50 steps. A step
// whose end lies lower than its start is halved until it does not (or is
// shorter than 1e-4 rad, which settles the climb): the climb never falls.
Climb climb(const std::array<float, 3>& direction, std::span<const float> coefficients, const ShBasisSpec& spec);

// The climb from `direction`, carried on until it ends at a maximum of the
// series: a settled climb whose end the curvature proves a maximum is
// returned as it is. Any other is judged on a ring around its end and
// climbs again from the ring's highest point while some point of it lies
// higher (at most 8 times); an end the ring judges a maximum is carried on
// by Newton steps in the climb's frame while they converge within the ring.
// What that leaves goes on by an ascent on the tangent plane of each point,
// with the series' gradient and Hessian taken along great circles through
// it (no pole is singular there): each step the maximiser of the series'
// quadratic model within a trust radius (the Newton step where the series
// is concave and that step lies within it), taken only where the series
// rises, the radius halved until it does; where no such step rises and the
// series curves upward, steps along that direction. The ascent stops at a
// Newton step shorter than `kPolished`, or where no step of 1e-12 rad or
// longer rises, or after 500 steps. Its end is judged on the ring, and the
// ascent goes on from the ring's highest point while some point of it lies
// higher. None when no point of that ring lies above the end and not every
// one below (the series is flat there) or the restarts run out.
std::optional<Climb> climb_to_maximum(const std::array<float, 3>& direction, std::span<const float> coefficients,
                                      const ShBasisSpec& spec);

// The longest step of a climb or an ascent (radians).
constexpr double kLongestStep = 0.2;

// The ascent of `climb_to_maximum` from `from`, with its judging and
// restarts, its steps at most `max_step` rad (`kLongestStep` there): the way
// on from a point whose ring rises.
std::optional<Climb> ascend_to_maximum(const std::array<double, 3>& from, std::span<const float> coefficients,
                                       const ShBasisSpec& spec, double max_step);

// The ascent stops at a Newton step shorter than this (radians): the
// gradient there is below this times the Hessian's largest eigenvalue.
constexpr double kPolished = 1e-7;

// Whether the ring of `kRingRadius` around the single-precision direction
// of a settled climb's end provably lies below the series there, from the
// series' derivatives at the climb's last point p (value f, gradient g,
// the Hessian's eigenvalues lambda_min <= lambda_max on the tangent plane)
// and a bound T on its third derivative along every great circle
// (`third_bound`). Along a great circle from p, at arc length t in any
// direction, f(p) + |g| t + lambda_max t^2 / 2 + T t^3 / 6 bounds the series
// above and f(p) - |g| t + min(lambda_min, 0) t^2 / 2 - T t^3 / 6 below
// (Taylor). The end lies atan(last step) from p along a great circle and
// its direction's rounding moves it by less than 2e-7 rad, so the written
// point q lies within s of p, and every ring point within max(r - s, 0) to
// r + s (r the ring's radius): the ring lies below q when the upper bound over
// [r - s, r + s] stays below the lower bound at s by `margin` (which
// covers the rounding of the evaluations that compare them). Where the
// curvature vouched for an end only by its quadratic model, terms beyond
// it can lift the ring along a narrow arc of bearings; where this fails,
// the end is judged on the fine ring.
bool ring_below_by_bounds(const Climb& c, double third_bound, double margin);

}  // namespace tul::sphere_detail
