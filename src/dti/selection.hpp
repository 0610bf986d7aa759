#pragma once
// Order statistics of small lists of numbers.
#include <cstddef>
#include <span>

namespace orvane {

// The k-th smallest (from 0) of `values`, none of which may be NaN.
// `hint`, a value expected close to the answer (such as the same statistic
// of a previous, similar list) only speeds the search up: the answer does
// not depend on it (when the answer equals the hint, the hint is returned);
// a NaN hint is ignored. Reorders `values`; `scratch`
// holds at least values.size() doubles.
double kth_smallest(std::span<double> values, std::size_t k, double hint, std::span<double> scratch);

}  // namespace orvane
