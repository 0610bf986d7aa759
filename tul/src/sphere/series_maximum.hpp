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
  double last_theta = 0.0;
  double last_step = 0.0;
};

// Newton steps along the gradient on the tangent plane, at most 0.2 rad
// each, until a step is shorter than 1e-4 rad, at most 50 steps.
Climb climb(const std::array<float, 3>& direction, std::span<const float> coefficients, const ShBasisSpec& spec);

// The climb from `direction`, carried on until it ends at a maximum of the
// series: a settled climb whose end is a maximum is returned as it is; any
// other goes on from the highest point of a small ring around its end. None
// when no point of that ring lies above the end (the series is flat there)
// or the restarts run out.
std::optional<Climb> climb_to_maximum(const std::array<float, 3>& direction, std::span<const float> coefficients,
                                      const ShBasisSpec& spec);

// True when every point of a ring of `radius` radians around unit `d`, at
// `points` even bearings, lies below the series' value at `d`.
bool below_on_ring(const std::array<double, 3>& d, std::span<const float> coefficients, const ShBasisSpec& spec,
                   double radius, int points);

}  // namespace tul::sphere_detail
