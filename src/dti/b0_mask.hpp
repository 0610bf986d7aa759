#pragma once
// The fallback brain mask: voxels whose mean b=0 signal exceeds 1 % of the
// largest mean b=0 signal.
#include <string>
#include <variant>

#include "core/array.hpp"

namespace orvane {

// The mask, or the message that the caller raises as a bare ValueError (a
// volume count that differs from the b-values, or no b=0 volume).
std::variant<NdArray<bool, 3>, std::string> b0_mask(const StridedView<float, 4>& data,
                                                    const StridedView<double, 1>& bvals, double b0_threshold);

}  // namespace orvane
