#include "dti/selection.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/internal_failure.hpp"
#include "core/lanes.hpp"

namespace orvane {

namespace {

// Ranks from the hint up to which a walk from it beats a general selection.
constexpr std::size_t kWalkRanks = 8;

double select(std::span<double> values, std::size_t k) {
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
  return values[k];
}

// The ranks of the hint, then a walk from it to the answer one distinct
// value at a time, each step two passes over the list several values at a
// time (every step's value is an element of the list, found by comparisons
// only, so the width does not matter). Returns false, with `answer` unset,
// when the answer lies more than kWalkRanks values away from the hint.
template <class V>
[[gnu::always_inline]] inline bool walk_from_hint(const double* values, std::size_t n, std::size_t k, double hint,
                                                  std::size_t& below, std::size_t& above, double& answer) {
  constexpr std::size_t L = sizeof(V) / sizeof(double);
  using Mask = decltype(V{} < V{});
  const std::size_t whole = n - n % L;
  V h;
  lanes::splat(h, hint);
  Mask less{}, more{};
  for (std::size_t i = 0; i < whole; i += L) {
    V x;
    lanes::load(x, values + i);
    less = less - (x < h);
    more = more - (x > h);
  }
  below = 0;
  std::size_t greater = 0;
  for (std::size_t l = 0; l < L; ++l) {
    below += static_cast<std::size_t>(less[l]);
    greater += static_cast<std::size_t>(more[l]);
  }
  for (std::size_t i = whole; i < n; ++i) {
    below += static_cast<std::size_t>(values[i] < hint);
    greater += static_cast<std::size_t>(values[i] > hint);
  }
  above = n - greater;
  if (k >= below && k < above) {
    answer = hint;
    return true;
  }
  // Ranks still to pass, counted from the hint outwards.
  const bool down = k < below;
  std::size_t remaining = down ? below - 1 - k : k - above;
  if (remaining >= kWalkRanks) return false;
  const double none = down ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  V far;
  lanes::splat(far, none);
  double current = hint;
  for (;;) {
    // The nearest value beyond `current` (one exists: `remaining` counts
    // values beyond it), then how many times it occurs.
    V c, best = far;
    lanes::splat(c, current);
    for (std::size_t i = 0; i < whole; i += L) {
      V x;
      lanes::load(x, values + i);
      if (down) {
        const V candidate = x < c ? x : far;
        best = candidate > best ? candidate : best;
      } else {
        const V candidate = x > c ? x : far;
        best = candidate < best ? candidate : best;
      }
    }
    double next = none;
    for (std::size_t l = 0; l < L; ++l) {
      if (down ? best[l] > next : best[l] < next) next = best[l];
    }
    for (std::size_t i = whole; i < n; ++i) {
      const double x = values[i];
      if (down ? (x < current && x > next) : (x > current && x < next)) next = x;
    }
    V m;
    lanes::splat(m, next);
    Mask same{};
    for (std::size_t i = 0; i < whole; i += L) {
      V x;
      lanes::load(x, values + i);
      same = same - (x == m);
    }
    std::size_t count = 0;
    for (std::size_t l = 0; l < L; ++l) count += static_cast<std::size_t>(same[l]);
    for (std::size_t i = whole; i < n; ++i) count += static_cast<std::size_t>(values[i] == next);
    if (remaining < count) {
      answer = next;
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
