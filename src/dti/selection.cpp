#include "dti/selection.hpp"

#include <algorithm>
#include <cmath>
#include <functional>

#include "core/internal_failure.hpp"

namespace orvane {

namespace {

// Ranks from the near end up to which a bounded insertion pass beats a
// general selection.
constexpr std::size_t kInsertionRanks = 8;

// The j-th element (from 0) of `values` in the order `before`, for j below
// kInsertionRanks: the j + 1 first elements in that order are kept sorted in
// a small buffer while the list is read once.
template <class Before>
double near_rank(std::span<const double> values, std::size_t j, Before before) {
  double kept[kInsertionRanks];
  std::size_t filled = 0;
  for (double x : values) {
    if (filled <= j) {
      std::size_t at = filled++;
      while (at > 0 && before(x, kept[at - 1])) {
        kept[at] = kept[at - 1];
        --at;
      }
      kept[at] = x;
    } else if (before(x, kept[j])) {
      std::size_t at = j;
      while (at > 0 && before(x, kept[at - 1])) {
        kept[at] = kept[at - 1];
        --at;
      }
      kept[at] = x;
    }
  }
  return kept[j];
}

double select(std::span<double> values, std::size_t k) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

}  // namespace

double kth_smallest(std::span<double> values, std::size_t k, double hint, std::span<double> scratch) {
  const std::size_t n = values.size();
  require(k < n, "order statistic: rank beyond the list");
  require(scratch.size() >= n, "order statistic: scratch too small");
  if (std::isnan(hint)) return select(values, k);

  // Split around the hint without branching on the data: values below it
  // gather at the front of the scratch and values above it at the back; the
  // gap [below, above) counts the values equal to it (its slots hold
  // leftovers of the split).
  std::size_t below = 0, above = n;
  for (double x : values) {
    scratch[below] = x;
    scratch[above - 1] = x;
    below += static_cast<std::size_t>(x < hint);
    above -= static_cast<std::size_t>(x > hint);
  }
  if (k >= below && k < above) return hint;
  if (k < below) {
    const std::span<double> lower = scratch.first(below);
    const std::size_t from_top = below - 1 - k;
    if (from_top < kInsertionRanks) return near_rank(lower, from_top, std::greater<double>());
    return select(lower, k);
  }
  const std::span<double> upper = scratch.subspan(above, n - above);
  const std::size_t from_bottom = k - above;
  if (from_bottom < kInsertionRanks) return near_rank(upper, from_bottom, std::less<double>());
  return select(upper, from_bottom);
}

}  // namespace orvane
