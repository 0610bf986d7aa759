#include "dti/selection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/internal_failure.hpp"
#include "core/lanes.hpp"
#include "dti/hint_split.hpp"

namespace orvane {

namespace {

// Ranks from the hint up to which a walk from it beats a general selection.
constexpr std::size_t kWalkRanks = 8;

double select(std::span<double> values, std::size_t k) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

// The ranks of the hint, then a walk from it to the answer one distinct
// value at a time, several values of the list at a time (every value met is
// an element of the list, found by comparisons only, so the width does not
// matter). The first pass counts the values below and above the hint and
// finds the nearest on either side; each further pass counts the current
// value's copies and finds the next. Returns false, with `answer` unset,
// when the answer lies kWalkRanks ranks or more beyond the hint's.
template <class V>
[[gnu::always_inline]] inline bool walk_from_hint(const double* values, std::size_t n, std::size_t k, double hint,
                                                  std::size_t& below, std::size_t& above, double& answer) {
  constexpr std::size_t L = sizeof(V) / sizeof(double);
  using Mask = decltype(V{} < V{});
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const std::size_t whole = n - n % L;
  V h, lowest, highest;
  lanes::splat(h, hint);
  lanes::splat(lowest, -kInf);
  lanes::splat(highest, kInf);
  HintSplit<V> split(h);
  for (std::size_t i = 0; i < whole; i += L) {
    V x;
    lanes::load(x, values + i);
    split.add(x);
  }
  below = 0;
  std::size_t greater = 0;
  double low = -kInf, high = kInf;
  for (std::size_t l = 0; l < L; ++l) {
    below += static_cast<std::size_t>(split.less[l]);
    greater += static_cast<std::size_t>(split.more[l]);
    if (split.nearest_below[l] > low) low = split.nearest_below[l];
    if (split.nearest_above[l] < high) high = split.nearest_above[l];
  }
  for (std::size_t i = whole; i < n; ++i) {
    const double x = values[i];
    below += static_cast<std::size_t>(x < hint);
    greater += static_cast<std::size_t>(x > hint);
    if (x < hint && x > low) low = x;
    if (x > hint && x < high) high = x;
  }
  above = n - greater;
  if (k >= below && k < above) {
    answer = hint;
    return true;
  }
  // Ranks still to pass beyond the current value, counted from the hint
  // outwards (the current value occurs at least once).
  const bool down = k < below;
  std::size_t remaining = down ? below - 1 - k : k - above;
  double current = down ? low : high;
  if (remaining >= kWalkRanks) return false;
  const V far = down ? lowest : highest;
  for (;;) {
    if (remaining == 0) {
      answer = current;
      return true;
    }
    // The copies of the current value, and the nearest value beyond it (one
    // exists while ranks remain past the copies).
    V c, nearest = far;
    lanes::splat(c, current);
    Mask same{};
    for (std::size_t i = 0; i < whole; i += L) {
      V x;
      lanes::load(x, values + i);
      same = same - (x == c);
      if (down) {
        const V candidate = x < c ? x : far;
        nearest = candidate > nearest ? candidate : nearest;
      } else {
        const V candidate = x > c ? x : far;
        nearest = candidate < nearest ? candidate : nearest;
      }
    }
    std::size_t count = 0;
    double next = far[0];
    for (std::size_t l = 0; l < L; ++l) {
      count += static_cast<std::size_t>(same[l]);
      if (down ? nearest[l] > next : nearest[l] < next) next = nearest[l];
    }
    for (std::size_t i = whole; i < n; ++i) {
      const double x = values[i];
      count += static_cast<std::size_t>(x == current);
      if (down ? (x < current && x > next) : (x > current && x < next)) next = x;
    }
    if (remaining < count) {
      answer = current;
      return true;
    }
    remaining -= count;
    current = next;
  }
}

bool walk_narrow(const double* values, std::size_t n, std::size_t k, double hint, std::size_t& below,
                 std::size_t& above, double& answer) {
  return walk_from_hint<lanes::Double2>(values, n, k, hint, below, above, answer);
}

#if ORVANE_WIDE_LANES
__attribute__((target("avx2"))) bool walk_wide(const double* values, std::size_t n, std::size_t k, double hint,
                                               std::size_t& below, std::size_t& above, double& answer) {
  return walk_from_hint<lanes::Double4>(values, n, k, hint, below, above, answer);
}

__attribute__((target("avx512f"))) bool walk_widest(const double* values, std::size_t n, std::size_t k,
                                                    double hint, std::size_t& below, std::size_t& above,
                                                    double& answer) {
  return walk_from_hint<lanes::Double8>(values, n, k, hint, below, above, answer);
}
#endif

bool walk(const double* values, std::size_t n, std::size_t k, double hint, std::size_t& below, std::size_t& above,
          double& answer) {
#if ORVANE_WIDE_LANES
  static const int width = __builtin_cpu_supports("avx512f") ? 8 : __builtin_cpu_supports("avx2") ? 4 : 2;
  if (width == 8) return walk_widest(values, n, k, hint, below, above, answer);
  if (width == 4) return walk_wide(values, n, k, hint, below, above, answer);
#endif
  return walk_narrow(values, n, k, hint, below, above, answer);
}

}  // namespace

double kth_smallest(std::span<double> values, std::size_t k, double hint, std::span<double> scratch) {
  const std::size_t n = values.size();
  require(k < n, "order statistic: rank beyond the list");
  require(scratch.size() >= n, "order statistic: scratch too small");
  if (std::isnan(hint)) return select(values, k);

  std::size_t below = 0, above = n;
  double answer = hint;
  if (walk(values.data(), n, k, hint, below, above, answer)) return answer;

  // Far from the hint: split around it, values below it at the front of the
  // scratch and values above it at the back, and select on one side.
  std::size_t front = 0, back = n;
  for (double x : values) {
    scratch[front] = x;
    scratch[back - 1] = x;
    front += static_cast<std::size_t>(x < hint);
    back -= static_cast<std::size_t>(x > hint);
  }
  if (k < below) return select(scratch.first(below), k);
  return select(scratch.subspan(above, n - above), k - above);
}

}  // namespace orvane
