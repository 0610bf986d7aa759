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
  double last_sin = 0.0, last_cos = 0.0;
  double last_step = 0.0;
  // The known maximum the climb came near, where it stopped; -1 if none.
  int joined = -1;
};

// Maxima already reached on the same series. A climb that comes within
// `cos_near` (an axial cosine) of one of them has reached that maximum's
// crown, from which the steps lead only to it: it stops there, joined to it.
struct KnownMaxima {
  std::span<const std::array<float, 3>> directions;
  double cos_near = 1.0;
  // The index of the first known maximum near unit `d`, or -1.
  int near(const std::array<double, 3>& d) const;
};

// Newton steps along the gradient on the tangent plane, at most 0.2 rad
// each, until a step is shorter than 1e-4 rad, at most 50 steps.
// With `known`, a climb stops where it comes near one of those maxima
// (`joined`), before any step from there.
Climb climb(const std::array<float, 3>& direction, std::span<const float> coefficients, const ShBasisSpec& spec,
            const KnownMaxima* known = nullptr);

// Whether `screening_climb` can stand in for `climb` on this basis.
bool screening_available(const ShBasisSpec& spec);

// A climb on a tournier07 series evaluated at the unit vector, with no
// trigonometric function, far cheaper than `climb`: Newton steps on the
// tangent plane where the series is concave (where `climb`, stepping along
// the gradient, zigzags along a ridge), `climb`'s step elsewhere, stopping
// at a step shorter than 1e-3 rad with the value of the quadratic model's
// maximum. Only for judging where a climb would end, never for a result.
Climb screening_climb(const std::array<float, 3>& direction, std::span<const float> coefficients,
                      const ShBasisSpec& spec, const KnownMaxima* known);

// `screening_climb`, carried on where it settled at a saddle: from the
// higher of the two points a short way along the series' most upward
// curvature, until it ends where the series is concave or joins a known
// maximum; otherwise the last climb as it ended.
Climb screening_climb_to_maximum(const std::array<float, 3>& direction, std::span<const float> coefficients,
                                 const ShBasisSpec& spec, const KnownMaxima* known);

// True when the climb settled where the series is concave (its Hessian
// negative definite, or negative with one flat direction): the maximum it
// has reached, or the ridge of equal maxima, lies within its last step.
bool concave_at_end(const Climb& c);

// The climb from `direction`, carried on until it ends at a maximum of the
// series: a settled climb whose end is a maximum is returned as it is; any
// other goes on from the highest point of a small ring around its end. None
// when no point of that ring lies above the end (the series is flat there)
// or the restarts run out. A climb joined to a known maximum is returned as
// it stopped, `joined` set.
std::optional<Climb> climb_to_maximum(const std::array<float, 3>& direction, std::span<const float> coefficients,
                                      const ShBasisSpec& spec, const KnownMaxima* known = nullptr);


}  // namespace tul::sphere_detail
