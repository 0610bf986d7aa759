#pragma once
// The ring a climb's end is judged on: a maximum of an SH series is a point
// every point of a small ring around which lies lower. Part of the peak
// finder; declared here so that the judge can be checked against its
// point-by-point reference.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "tul/sh_basis.hpp"

namespace tul::sphere_detail {

// The ring's radius (radians). Two climbs whose ends lie closer than this
// have ended at one maximum: the judge cannot tell two maxima so close
// apart, and the ends of climbs to one maximum lie well within it (a climb
// the curvature vouches for ends within a quarter of it from the maximum
// of the series' quadratic model, and one the ring judges is carried on to
// that maximum).
constexpr double kRingRadius = 0.005;

// The ring is probed at this many equally spaced bearings: at a nearly
// flat maximum the climb settles a little aside and the ring rises only
// along a narrow arc (16 bearings passed such ends as maxima on the
// acquisition matrix with artefacts).
constexpr int kRingPoints = 72;

// Whether every ring point lies below the series at the unit vector `d`
// (the centre), and the first of the ring's highest points where some lie
// above it.
struct RingProbe {
  bool below = true;
  std::optional<std::array<double, 3>> highest_above;
};

// The probe from every point's value.
RingProbe probe_ring_at_every_point(const std::array<double, 3>& d, std::span<const float> coefficients,
                                    const ShBasisSpec& spec);

// The same outcome, each field equal to the above's. A tournier07 series
// of a low degree is evaluated at a share of the bearings, and its values
// between them follow by interpolation; where those cannot decide the
// outcome, every point is evaluated.
RingProbe probe_ring(const std::array<double, 3>& d, std::span<const float> coefficients, const ShBasisSpec& spec);

// The ring of an end the finder lists as a maximum is judged at this many
// bearings, one degree apart: on a ridge that goes on rising past a step,
// the strict maximum on the step has a ring that rises only along an arc
// of bearings narrower than the climbs' spacing (2.2 degrees, on an SS3T
// fit with a dropout), and the climbs took it for a maximum.
constexpr int kFineRingPoints = 360;

// `probe_ring_at_every_point` and `probe_ring` at the fine ring's bearings.
RingProbe probe_fine_ring_at_every_point(const std::array<double, 3>& d, std::span<const float> coefficients,
                                         const ShBasisSpec& spec);
RingProbe probe_fine_ring(const std::array<double, 3>& d, std::span<const float> coefficients,
                          const ShBasisSpec& spec);

}  // namespace tul::sphere_detail

namespace tul::sphere_detail {

// The interpolation `probe_ring` takes for a tournier07 series of degree
// `lmax`: the values at every bearing (the judge's samples, every second or
// third bearing by the degree, keep their own) from those at the samples,
// read from `values`. Along the ring a series of degree lmax is a
// trigonometric polynomial of the bearing of degree lmax, which samples at
// 2 lmax + 2 bearings or more give exactly, but for rounding. None where the
// degree takes every bearing evaluated.
std::optional<std::array<double, kRingPoints>> interpolated_ring(std::uint64_t lmax,
                                                                const std::array<double, kRingPoints>& values);

}  // namespace tul::sphere_detail
