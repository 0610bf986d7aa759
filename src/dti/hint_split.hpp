#pragma once
// The counting pass of an order statistic searched from a hint: how many
// values lie below and above the hint, and the nearest value on either side,
// gathered a vector of values at a time (lanes stay apart: the caller
// either merges them or keeps one list per lane). Comparisons only, so the
// lanes' order of visits does not matter.
#include <limits>

#include "core/lanes.hpp"

namespace orvane {

template <class V>
struct HintSplit {
  using Mask = decltype(V{} < V{});

  V hint;
  V nearest_below;  // −∞ while no value lies below
  V nearest_above;  // +∞ while no value lies above
  Mask less{};      // counts, as the negated sum of the comparisons' all-ones
  Mask more{};

  explicit HintSplit(V h) : hint(h) {
    lanes::splat(nearest_below, -std::numeric_limits<double>::infinity());
    lanes::splat(nearest_above, std::numeric_limits<double>::infinity());
  }

  [[gnu::always_inline]] void add(V x) {
    V lowest, highest;
    lanes::splat(lowest, -std::numeric_limits<double>::infinity());
    lanes::splat(highest, std::numeric_limits<double>::infinity());
    const Mask is_less = x < hint, is_more = x > hint;
    less = less - is_less;
    more = more - is_more;
    const V low = is_less ? x : lowest, high = is_more ? x : highest;
    nearest_below = low > nearest_below ? low : nearest_below;
    nearest_above = high < nearest_above ? high : nearest_above;
  }
};

}  // namespace orvane
