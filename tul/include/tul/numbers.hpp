#pragma once
// The constants angles are converted with. Each is the value nearest to the
// exact one in its type, so a result computed with it keeps its bits.
#include <numbers>

namespace tul {

inline constexpr double kPi = std::numbers::pi;
// pi/180: degrees times this are radians.
inline constexpr double kRadiansPerDegree = std::numbers::pi / 180.0;
// pi/180 in single precision, for angles kept as floats.
inline constexpr float kRadiansPerDegreeF = static_cast<float>(kRadiansPerDegree);

static_assert(kPi == 3.141592653589793);
static_assert(kRadiansPerDegree == 0.017453292519943295);
static_assert(kRadiansPerDegreeF == 0.017453292f);

}  // namespace tul
