/*
 * Provides the mask and voxel-map helpers of the selection stages: set operations on byte masks of
 * 0 or 1, masked order statistics, percentage-to-count conversion, top/bottom-n selection, and a
 * golden-section search for the threshold that best splits masked values into two groups. Each
 * mask operation checks that its inputs share one grid and writes into a fresh output in which
 * non-members stay unset. Order statistics all go through select_rank, which partially sorts under
 * a total order on doubles, so NaN cannot break nth_element. The gathering helpers skip non-finite
 * values, and select_n also skips zeros.
 */
#include "multitissue/dhollander_ops.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "core/format.hpp"
#include "core/internal_failure.hpp"

namespace orvane {

namespace {

// A key whose signed order is the IEEE total order of the doubles:
// -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
std::int64_t total_order_key(double value) {
  // For a negative double, bits >> 63 is all ones. Shifting that right once as unsigned covers
  // every bit but the sign, so the XOR reverses the order of negative magnitudes while positive
  // values pass unchanged.
  auto bits = std::bit_cast<std::int64_t>(value);
  bits ^= static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  return bits;
}

bool total_less(double a, double b) { return total_order_key(a) < total_order_key(b); }

void require_same_grid(const Shape<3>& a, const Shape<3>& b) {
  require(a == b, "selection masks and maps must share one grid");
}

std::string threshold_failure(std::size_t candidates) {
  return format_message(
      "dhollander selection: could not determine an optimal threshold — the signal decay metric is constant "
      "over the {} candidate voxels",
      {std::to_string(candidates)});
}

// The median of values already gathered; NaN for none. Reorders `values`.
double median_of(std::vector<double>& values) {
  const std::size_t m = values.size();
  if (m == 0) return std::numeric_limits<double>::quiet_NaN();
  // Example: [4, 1, 3, 2]: rank 2 gives 3, the largest of the first two positions is 2, and the
  // median is 2.5.
  if (m % 2 == 1) return select_rank(values, m / 2);
  const double upper = select_rank(values, m / 2);
  // After the selection every value before rank m/2 ranks at or below it, so
  // the largest of them has rank m/2 - 1.
  const double lower = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(m / 2),
                                         total_less);
  return (lower + upper) * 0.5;
}

// The members v with (keep_low ? v <= x : x <= v).
ByteMask select_by_bound(const VoxelMap& map, const ByteMask& mask, double x, bool keep_low) {
  ByteMask out(mask.shape());
  const auto m = mask.flat();
  const auto v = map.flat();
  auto o = out.flat();
  for (std::size_t i = 0; i < m.size(); ++i) {
    // Non-members stay unset, and a NaN value fails both comparisons, so it is never kept.
    if (m[i] != 1) continue;
    o[i] = (keep_low ? v[i] <= x : x <= v[i]) ? 1 : 0;
  }
  return out;
}

enum class Tail { Top, Bottom };

CoreResult<ByteMask> select_n(const VoxelMap& map, const ByteMask& mask, std::uint64_t n, Tail tail) {
  require_same_grid(map.shape(), mask.shape());
  std::vector<double> candidates = gather_masked_nonzero(map, mask);
  const std::size_t c = candidates.size();
  // An n of zero, or above the count of finite nonzero candidates, is reported as an error, not
  // clamped.
  if (n == 0 || n > c) {
    return unexpected(CoreError::other(format_message(
        tail == Tail::Top ? "dhollander selection: asked for the top {} of {} candidate voxels"
                          : "dhollander selection: asked for the bottom {} of {} candidate voxels",
        {std::to_string(n), std::to_string(c)})));
  }
  // Example: c = 10, n = 3: Top takes rank 7, the eighth smallest, and keeps everything at or
  // above it, while Bottom takes rank 2. Every member equal to the cut is kept, so ties can yield
  // more than n voxels.
  const std::size_t rank = tail == Tail::Top ? c - static_cast<std::size_t>(n) : static_cast<std::size_t>(n) - 1;
  const double x = select_rank(candidates, rank);
  return select_by_bound(map, mask, x, tail == Tail::Bottom);
}

// The search's objective: the negated population correlation between the
// values and the indicator of exceeding t.
struct ThresholdObjective {
  const std::vector<double>& values;
  double n;
  double mean;
  double sd;

  // k counts the values above t. The numerator is their covariance with the indicator, and the
  // denominator is the product of the two population standard deviations.
  double operator()(double t) const {
    double k = 0.0;
    double sum = 0.0;
    for (double v : values) {
      if (v > t) {
        k += 1.0;
        sum += v;
      }
    }
    return -(sum / n - mean * k / n) / (sd * std::sqrt((k - k * k / n) / n));
  }
};

}  // namespace

double select_rank(std::vector<double>& values, std::size_t k) {
  require(k < values.size(), "order statistic rank out of range");
  // nth_element moves the rank-k value to position k, with values ranking at or below it before
  // it. This reorders the caller's vector, and median_of depends on that.
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end(), total_less);
  return values[k];
}

ByteMask copy_mask(const ByteMask& mask) {
  ByteMask out(mask.shape(), ByteMask::Uninitialized{});
  // Uninitialized skips the fill because every byte is copied over; an empty mask skips memcpy.
  if (mask.size() > 0) std::memcpy(out.data(), mask.data(), mask.size());
  return out;
}

std::uint64_t count_mask_voxels(const ByteMask& mask) {
  std::uint64_t count = 0;
  // Summing bytes counts voxels only while masks hold 0 or 1.
  for (std::uint8_t b : mask.flat()) count += b;
  return count;
}

ByteMask mask_and_not(const ByteMask& a, const ByteMask& b) {
  require_same_grid(a.shape(), b.shape());
  ByteMask out(a.shape());
  const auto x = a.flat();
  const auto y = b.flat();
  auto o = out.flat();
  // 1 - y needs b to hold 0 or 1.
  for (std::size_t i = 0; i < x.size(); ++i) o[i] = x[i] == 0 ? 0 : static_cast<std::uint8_t>(1 - y[i]);
  return out;
}

ByteMask mask_or(const ByteMask& a, const ByteMask& b) {
  require_same_grid(a.shape(), b.shape());
  ByteMask out(a.shape());
  const auto x = a.flat();
  const auto y = b.flat();
  auto o = out.flat();
  // A nonzero byte of a becomes 1; otherwise the byte of b is copied.
  for (std::size_t i = 0; i < x.size(); ++i) o[i] = x[i] != 0 ? 1 : y[i];
  return out;
}

ByteMask mask_above(const ByteMask& mask, const VoxelMap& map, double x) {
  require_same_grid(map.shape(), mask.shape());
  ByteMask out(mask.shape());
  const auto m = mask.flat();
  const auto v = map.flat();
  auto o = out.flat();
  // The comparison is strict, so a NaN value is never above x.
  for (std::size_t i = 0; i < m.size(); ++i) o[i] = (m[i] == 1 && v[i] > x) ? 1 : 0;
  return out;
}

VoxelMap reflect_about(const ByteMask& mask, const VoxelMap& map, double x) {
  require_same_grid(map.shape(), mask.shape());
  VoxelMap out(mask.shape());
  const auto m = mask.flat();
  const auto v = map.flat();
  auto o = out.flat();
  for (std::size_t i = 0; i < m.size(); ++i) {
    // Members become x - v, so values below x turn into positive distances.
    if (m[i] == 1) o[i] = x - v[i];
  }
  return out;
}

VoxelMap distance_from(const ByteMask& mask, const VoxelMap& map, double x) {
  require_same_grid(map.shape(), mask.shape());
  VoxelMap out(mask.shape());
  const auto m = mask.flat();
  const auto v = map.flat();
  auto o = out.flat();
  for (std::size_t i = 0; i < m.size(); ++i) {
    // The + 1 keeps a member lying exactly at x nonzero, so gather_masked_nonzero in select_n
    // still counts it.
    if (m[i] == 1) o[i] = std::fabs(v[i] - x) + 1.0;
  }
  return out;
}

std::vector<double> gather_masked_finite(const VoxelMap& map, const ByteMask& mask) {
  require_same_grid(map.shape(), mask.shape());
  std::vector<double> values;
  const auto m = mask.flat();
  const auto v = map.flat();
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m[i] == 1 && std::isfinite(v[i])) values.push_back(v[i]);
  }
  return values;
}

std::vector<double> gather_masked_nonzero(const VoxelMap& map, const ByteMask& mask) {
  require_same_grid(map.shape(), mask.shape());
  std::vector<double> values;
  const auto m = mask.flat();
  const auto v = map.flat();
  for (std::size_t i = 0; i < m.size(); ++i) {
    // A member whose value is exactly 0 is dropped as well.
    if (m[i] == 1 && std::isfinite(v[i]) && v[i] != 0.0) values.push_back(v[i]);
  }
  return values;
}

double masked_median(const VoxelMap& map, const ByteMask& mask) {
  std::vector<double> values = gather_masked_finite(map, mask);
  return median_of(values);
}

double masked_mad(const ByteMask& mask, const VoxelMap& map, double centre) {
  require_same_grid(map.shape(), mask.shape());
  std::vector<double> deviations;
  const auto m = mask.flat();
  const auto v = map.flat();
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m[i] != 1) continue;
    const double d = std::fabs(v[i] - centre);
    if (std::isfinite(d)) deviations.push_back(d);
  }
  // NaN when no member has a finite deviation.
  return median_of(deviations);
}

double masked_min(const VoxelMap& map, const ByteMask& mask) {
  require_same_grid(map.shape(), mask.shape());
  // Stays +infinity when no member has a finite value.
  double smallest = std::numeric_limits<double>::infinity();
  const auto m = mask.flat();
  const auto v = map.flat();
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m[i] == 1 && std::isfinite(v[i]) && v[i] < smallest) smallest = v[i];
  }
  return smallest;
}

CoreResult<std::uint64_t> percent_to_count(std::uint64_t count, double percentage, std::string_view class_name) {
  // The default rounding mode rounds halves to even.
  const double wanted = std::nearbyint(static_cast<double>(count) * percentage / 100.0);
  std::uint64_t n = 0;
  // Results of 2^64 and above saturate. A negative or NaN result leaves n at 0, which fails below.
  if (wanted >= 18446744073709551616.0) {
    n = std::numeric_limits<std::uint64_t>::max();
  } else if (wanted > 0.0) {
    n = static_cast<std::uint64_t>(wanted);
  }
  if (n == 0) {
    return unexpected(CoreError::other(format_message(
        "dhollander selection: {}% of {} refined {} voxels rounds to zero — raise the percentage",
        {format_message_number(percentage), std::to_string(count), class_name})));
  }
  return n;
}

CoreResult<ByteMask> select_top_n(const VoxelMap& map, const ByteMask& mask, std::uint64_t n) {
  return select_n(map, mask, n, Tail::Top);
}

CoreResult<ByteMask> select_bottom_n(const VoxelMap& map, const ByteMask& mask, std::uint64_t n) {
  return select_n(map, mask, n, Tail::Bottom);
}

CoreResult<ByteMask> select_top_fa(const NdArray<float, 3>& fa, const ByteMask& mask, std::uint64_t n) {
  const Shape<3>& grid = mask.shape();
  require(fa.shape(0) >= grid[0] && fa.shape(1) >= grid[1] && fa.shape(2) >= grid[2],
          "the FA map must cover the selection grid");
  // FA is copied into a map on the mask's grid, indexed by (x, y, z), because the FA array may be
  // larger. Only members are filled.
  VoxelMap values(grid);
  for (std::size_t x = 0; x < grid[0]; ++x) {
    for (std::size_t y = 0; y < grid[1]; ++y) {
      for (std::size_t z = 0; z < grid[2]; ++z) {
        if (mask(x, y, z) == 1) values(x, y, z) = static_cast<double>(fa(x, y, z));
      }
    }
  }
  return select_top_n(values, mask, n);
}

CoreResult<ByteMask> optimal_threshold_mask(const VoxelMap& map, const ByteMask& mask, double shift,
                                            bool keep_below) {
  // Only finite member values enter, and every statistic after this loop is taken on values
  // shifted by shift.
  std::vector<double> values = gather_masked_finite(map, mask);
  const std::size_t count = values.size();
  const auto failure = [&] { return unexpected(CoreError::other(threshold_failure(count))); };
  if (count == 0) return failure();

  double lowest = std::numeric_limits<double>::infinity();
  double highest = -std::numeric_limits<double>::infinity();
  double sum = 0.0;
  double sum_squares = 0.0;
  for (double& v : values) {
    v -= shift;
    lowest = std::min(lowest, v);
    highest = std::max(highest, v);
    sum += v;
    sum_squares += v * v;
  }
  // A single value, or all values equal, leaves no threshold to find.
  if (lowest >= highest) return failure();
  const double n = static_cast<double>(count);
  const double mean = sum / n;
  // Population variance, from the running sums.
  const double variance = (sum_squares - sum * mean) / n;
  const double sd = std::sqrt(variance);
  if (!(variance > 0.0) || !std::isfinite(sd)) return failure();

  const ThresholdObjective f{values, n, mean, sd};
  constexpr double kGolden = 0.61803399;
  constexpr double kComplement = 0.38196601;
  // The bracket is trimmed by 0.1% of the range at each end and the search starts from the
  // midpoint. Example: values spanning 0 to 10 give a = 0.01, c = 9.99 and b = 5.
  double a = lowest + 0.001 * (highest - lowest);
  double c = highest - 0.001 * (highest - lowest);
  const double b = (highest + lowest) * 0.5;
  double x1 = 0.0;
  double x2 = 0.0;
  if (std::fabs(b - a) < std::fabs(c - b)) {
    x1 = b;
    x2 = b + kComplement * (c - b);
  } else {
    x1 = b - kComplement * (b - a);
    x2 = b;
  }
  double f1 = f(x1);
  double f2 = f(x2);
  // The search stops after 200 steps or once the bracket is narrower than 1% of |x1| + |x2|. That
  // tolerance is measured from zero, so the shift changes how finely the search runs.
  for (int step = 0; step < 200 && std::fabs(c - a) > 0.01 * (std::fabs(x1) + std::fabs(x2)); ++step) {
    if (f2 < f1) {
      a = x1;
      x1 = x2;
      x2 = kGolden * x1 + kComplement * c;
      f1 = f2;
      f2 = f(x2);
    } else {
      c = x2;
      x2 = x1;
      x1 = kGolden * x2 + kComplement * a;
      f2 = f1;
      f1 = f(x1);
    }
  }
  // Of the last two probes, the one with the lower objective is taken, which is the one with the
  // higher correlation.
  const double t = f1 < f2 ? x1 : x2;

  ByteMask out(mask.shape());
  const auto m = mask.flat();
  const auto v = map.flat();
  auto o = out.flat();
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (m[i] != 1) continue;
    const double shifted = v[i] - shift;
    // keep_below keeps shifted values strictly under t; otherwise it keeps those at or above t.
    o[i] = (keep_below ? shifted < t : shifted >= t) ? 1 : 0;
  }
  return out;
}

}  // namespace orvane
