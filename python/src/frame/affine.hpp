#pragma once
#include <array>

#include "core/array.hpp"

namespace orvane::py {

using Affine = std::array<std::array<double, 4>, 4>;

// A (4, 4) float64 argument read by index (any strides), row by row; any
// other shape is the ValueError "affine must be 4x4, got [r, c]".
Affine extract_affine(const StridedView<double, 2>& view);

}  // namespace orvane::py
