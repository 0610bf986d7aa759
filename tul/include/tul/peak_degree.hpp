#pragma once
// The largest SH degree whose peaks the refined finder serves.
//
// Three costs grow with the degree L, and this is where they all still
// hold. The seeds read each vertex's gradient and Hessian from a table
// built per degree in every call, of the vertices times 5 (L + 1)(L + 2) / 2
// floats, whose building grows as L^4 (measured on one core: 0.15 s at
// degree 16, 0.4 s at 20, 1.5 s at 30, 4.5 s at 40): past 20 it soon
// outweighs the peaks of a small volume.
// The ceilings' margin for the table's single-precision sums, a part in 1e4
// of the bounds, covers (n + 1) 2^-24 for n coefficients up to n = 1676
// (degree 56); at degree 20 (n = 231) it is seven times that. And the
// evaluators take the constants of degrees up to 20 from tables they share,
// building them again for every series past it. The tournier07 series
// itself is evaluated correctly, but for rounding, at every degree.
#include <cstdint>

namespace tul {

inline constexpr std::uint64_t kLargestPeakDegree = 20;

}  // namespace tul
