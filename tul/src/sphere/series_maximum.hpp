#pragma once
// Climbs on an SH series to its maxima. The Newton climb of `refine_peak` is
// fast but can end where the series is not a maximum: it stalls at a point
// of zero slope (a saddle, a plateau) and it can run out of steps. A peak
// is written only where the series has a maximum, so each climb's end is
// judged, and a climb that did not end at one goes on from a higher point
// beside its end.
#include <array>
#include <optional>
#include <span>

#include "tul/mrtrix_sh.hpp"
#include "tul/ring_probe.hpp"
#include "tul/sh_basis.hpp"

namespace tul::sphere_detail {

// Where a climb ended. `direction` and `value` are what `refine_peak`
// returns; `reached` is the unit direction the steps settled at (in double
// precision), and `end` where they left off whether they settled or not.
// `last` holds the series' derivatives at the last point evaluated, which
// lies `last_step` radians before `reached`, at polar angle `last_theta`.
struct Climb {
  std::array<float, 3> direction{};
  float value = 0.0f;
  std::array<double, 3> reached{};
  bool settled = false;
  std::array<double, 3> end{};
  ShSeriesDerivatives last{};
  double last_sin = 0.0, last_cos = 0.0;
  double last_step = 0.0;
  // Set when the end is short of a maximum that the ring's samples missed:
  // the series' quadratic model at the end puts its maximum beyond the
  // ring, and the ring's point toward it lies higher than the end. Where
  // the model's maximum lies, which the climb carried on would reach.
  std::optional<std::array<float, 3>> leads_to;
};

// Newton steps along the gradient on the tangent plane, at most 0.2 rad
// each, until a step is shorter than 1e-4 rad, at most 50 steps.
Climb climb(const std::array<float, 3>& direction, std::span<const float> coefficients, const ShBasisSpec& spec);

// The climb from `direction`, carried on until it ends at a maximum of the
// series: a settled climb whose end the curvature proves a maximum is
// returned as it is; any other is judged on a ring around its end and goes
// on from the ring's highest point while some point of it lies higher. An
// end the ring judges a maximum is carried on to the maximum by Newton
// steps on the tangent plane (`kPolished`), as far as the ring reaches
// (beyond it, the end says where it `leads_to`). None when no point of that
// ring lies above the end (the series is flat there) or the restarts run
// out.
std::optional<Climb> climb_to_maximum(const std::array<float, 3>& direction, std::span<const float> coefficients,
                                      const ShBasisSpec& spec);

// An end the ring judged a maximum is carried on until a Newton step on the
// tangent plane is shorter than this (radians): the gradient there is below
// this times the Hessian's largest eigenvalue.
constexpr double kPolished = 1e-7;

}  // namespace tul::sphere_detail
