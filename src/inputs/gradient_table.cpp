/*
 * Builds the table of b-values and gradient vectors for a diffusion acquisition and brings it to
 * the form the models read. new_gradient_table and gradient_table_from_arrays fill the table;
 * unless both pulse timings are given, they estimate them from the strongest read b-value.
 * settle_gradients then rewrites each row through read_gradient_vector, refuses bad b-values with
 * b_value_refusal's message, and collects the volumes whose weighting falls to b=0 for
 * read_as_b0_warning. group_shells and shell_means_text work on the stored b-values, so they see
 * b·|g|² only after settling.
 */
#include "inputs/gradient_table.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>

#include "core/format.hpp"

namespace orvane {

namespace {

constexpr double kGyromagneticRatio = 267515320.0;  // rad s⁻¹ T⁻¹

// Squared lengths within this of 1 are unit lengths that rounding left a few
// ulps off; reading them as they stand keeps a unit table's values exact.
constexpr double kUnitLengthTolerance = 8.0 * std::numeric_limits<double>::epsilon();

// Pulse timing for the strongest b-value, as the vectors give it (b·|g|²), at
// gradient strength g, assuming Δ = 3δ. A volume whose read b-value is not
// finite is left out: the model tables refuse it, or read it as b=0 when its
// direction is on a b=0 row. The operation order is fixed so the estimate is
// reproducible.
void estimate_timing(const std::vector<double>& bvals, const std::vector<Vec3>& bvecs, double g,
                     double& big_delta, double& small_delta) {
  // Only the strongest weighting sets the timing; because b_max starts at 0, a table of only b=0
  // or non-finite rows falls to the defaults below.
  double b_max = 0.0;
  for (std::size_t i = 0; i < bvals.size(); ++i) {
    const double b = read_gradient_vector(bvals[i], bvecs[i]).bval;
    if (std::isfinite(b)) b_max = std::max(b_max, b);
  }
  // Defaults in seconds when nothing is diffusion-weighted: Δ of 3 ms and δ of 1 ms.
  if (b_max <= 0.0) {
    big_delta = 0.003;
    small_delta = 0.001;
    return;
  }
  // Worked example: b_max 1000 and g 0.08 give x ≈ 1.09e-6 and a cube root of about 0.0103, so δ ≈
  // 10.3 ms and Δ ≈ 30.9 ms.
  const double x = b_max / kGyromagneticRatio / kGyromagneticRatio / g / g * 0.5 * 1000000.0;
  const double c = std::pow(x, 0.3333333333333333);
  const double small_ms = c * 1000.0;
  big_delta = (3.0 * small_ms) * 0.001;
  small_delta = small_ms * 0.001;
}

// The one refusal of a b-value, whichever function is given it.
constexpr std::string_view kBValueRefusal = "b-value of volume {} must be a finite number \u2265 0, got {}";

}  // namespace

std::optional<std::string> b_value_refusal(std::size_t volume, double b) {
  // NaN fails isfinite, and -0.0 passes b >= 0, so only finite values of zero or more are
  // accepted.
  if (std::isfinite(b) && b >= 0.0) return std::nullopt;
  return format_message(kBValueRefusal, {std::to_string(volume), format_message_number(b)});
}

std::optional<std::string> b_values_refusal(const StridedView<double, 1>& bvals) {
  for (std::size_t i = 0; i < bvals.shape(0); ++i) {
    if (auto refusal = b_value_refusal(i, bvals(i))) return refusal;
  }
  return std::nullopt;
}

CoreResult<GradientTable> new_gradient_table(std::vector<double> bvals, std::vector<Vec3> bvecs,
                                             std::optional<double> big_delta,
                                             std::optional<double> small_delta,
                                             std::optional<double> gmax) {
  if (bvals.size() != bvecs.size()) {
    return unexpected(CoreError::dimension(format_message("bvals ({}) and bvecs ({}) must have the same length",
                                                          {std::to_string(bvals.size()), std::to_string(bvecs.size())})));
  }
  GradientTable table;
  // Timing is taken as given only when both values are present; one of them alone is ignored, and
  // both are estimated.
  if (big_delta && small_delta) {
    table.big_delta = *big_delta;
    table.small_delta = *small_delta;
    table.timing_estimated = false;
  } else {
    // Estimation reads the vectors through read_gradient_vector before any settling, so a scaled
    // vector already raises b_max here.
    estimate_timing(bvals, bvecs, gmax.value_or(kDefaultGradientStrength), table.big_delta, table.small_delta);
    table.timing_estimated = true;
  }
  table.bvals = std::move(bvals);
  table.bvecs = std::move(bvecs);
  // Fixed here; gradient_table_from_arrays overwrites it with its caller's threshold.
  table.b0_threshold = 50.0;
  return table;
}

GradientTableOutcome gradient_table_from_arrays(const StridedView<double, 1>& bvals,
                                                const StridedView<double, 2>& bvecs, double b0_threshold,
                                                std::optional<double> big_delta,
                                                std::optional<double> small_delta) {
  std::vector<double> values(bvals.shape(0));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = bvals(i);
  // This shape test runs before new_gradient_table's length test, so a bvecs that is neither (N,
  // 3) nor as long as bvals reports its shape.
  if (bvecs.shape(1) != 3) {
    return GradientTableMessage{"bvecs must have shape (N, 3), got " + format_shape(bvecs.shape())};
  }
  std::vector<Vec3> directions(bvecs.shape(0));
  for (std::size_t i = 0; i < directions.size(); ++i) {
    directions[i] = {bvecs(i, 0), bvecs(i, 1), bvecs(i, 2)};
  }
  auto table = new_gradient_table(std::move(values), std::move(directions), big_delta, small_delta,
                                  kDefaultGradientStrength);
  if (!table) return table.error();
  table->b0_threshold = b0_threshold;
  return std::move(table).value();
}

GradientReading read_gradient_vector(double b, const Vec3& g) {
  const double squared = (g[0] * g[0] + g[1] * g[1]) + g[2] * g[2];
  if (std::abs(squared - 1.0) <= kUnitLengthTolerance) return {b, g};
  // A NaN b-value stays NaN: it is no b-value, zero vector or not.
  if (squared == 0.0) return {std::isnan(b) ? b : 0.0, Vec3{0.0, 0.0, 0.0}};
  const double length = std::sqrt(squared);
  // Example: b 1000 with g (0, 0, 2) has squared length 4 and reads as b 4000 along (0, 0, 1); g
  // (0, 0, 0.5) reads as b 250.
  return {b * squared, Vec3{g[0] / length, g[1] / length, g[2] / length}};
}

std::optional<std::string> settle_gradients(GradientTable& table, std::vector<std::size_t>& read_as_b0) {
  // Cleared first, so the list holds only this call's volumes; when a row is refused, the rows
  // before it have already been rewritten and the list holds those found so far.
  read_as_b0.clear();
  for (std::size_t i = 0; i < table.size(); ++i) {
    const double b = table.bvals[i];
    if (auto refusal = b_value_refusal(i, b)) return refusal;
    Vec3& g = table.bvecs[i];
    if (!(std::isfinite(g[0]) && std::isfinite(g[1]) && std::isfinite(g[2]))) {
      // is_b0 tests the b-value as given, because row i has not been rewritten yet at this point.
      if (table.is_b0(i)) {
        g = {0.0, 0.0, 0.0};
      } else {
        return format_message(
            "gradient direction of volume {} is not finite ([{}, {}, {}]) on a diffusion-weighted volume (b={})",
            {std::to_string(i), format_message_number(g[0]), format_message_number(g[1]), format_message_number(g[2]),
             format_message_number(b)});
      }
    }
    const GradientReading reading = read_gradient_vector(b, g);
    if (!std::isfinite(reading.bval)) {
      return format_message(
          "b·|g|² of volume {} is not finite (b={}, gradient direction [{}, {}, {}]); every volume needs a finite "
          "b-value",
          {std::to_string(i), format_message_number(b), format_message_number(g[0]), format_message_number(g[1]),
           format_message_number(g[2])});
    }
    // Example with threshold 50: b 1000 with a zero vector reads as 0, and with a vector of length
    // 0.2 as 40; both were above the threshold as given, so both are listed.
    if (b > table.b0_threshold && !(reading.bval > table.b0_threshold)) read_as_b0.push_back(i);
    table.bvals[i] = reading.bval;
    g = reading.direction;
  }
  return std::nullopt;
}

std::optional<std::string> settle_model_gradients(GradientTable& table) {
  std::vector<std::size_t> read_as_b0;
  return settle_gradients(table, read_as_b0);
}

std::optional<std::string> read_as_b0_warning(std::span<const std::size_t> volumes, double b0_threshold) {
  if (volumes.empty()) return std::nullopt;
  std::string list;
  for (std::size_t v : volumes) list += (list.empty() ? "" : ", ") + std::to_string(v);
  return format_message(
      "volumes [{}] are read as b=0: their b-values are above the b=0 threshold ({}) but their gradient vectors "
      "are zero (or short), so b·|g|² is not",
      {list, format_message_number(b0_threshold)});
}

std::vector<Shell> group_shells(const GradientTable& table, double tolerance) {
  Shell b0;
  std::vector<Shell> shells;
  for (std::size_t i = 0; i < table.bvals.size(); ++i) {
    const double b = table.bvals[i];
    // The b=0 shell keeps its default mean of 0.0 whatever b-values it holds. A NaN b-value fails
    // this test and every match test, so each NaN starts its own shell.
    if (b <= table.b0_threshold) {
      b0.indices.push_back(i);
      continue;
    }
    auto match = std::find_if(shells.begin(), shells.end(),
                              [&](const Shell& s) { return std::abs(s.mean - b) <= tolerance; });
    if (match != shells.end()) {
      const double n = static_cast<double>(match->indices.size());
      // Example with tolerance 100: 1000 starts a shell; 1080 joins it and moves its mean to 1040;
      // 1150 is 110 away and starts a new shell, although it lies within 150 of the first value.
      match->mean = (b + match->mean * n) / (n + 1.0);
      match->indices.push_back(i);
    } else {
      shells.push_back(Shell{{i}, b});
    }
  }
  // Stable by mean: shells with equal means keep their creation order.
  // Shells whose mean is NaN go last, which keeps the ordering strict-weak.
  auto less = [](const Shell& x, const Shell& y) {
    if (std::isnan(x.mean) || std::isnan(y.mean)) return !std::isnan(x.mean) && std::isnan(y.mean);
    return x.mean < y.mean;
  };
  std::stable_sort(shells.begin(), shells.end(), less);

  std::vector<Shell> result;
  result.reserve(shells.size() + 1);
  if (!b0.indices.empty()) result.push_back(std::move(b0));
  for (auto& s : shells) result.push_back(std::move(s));
  return result;
}

std::string shell_means_text(std::span<const Shell> shells) {
  std::string text = "[";
  for (std::size_t i = 0; i < shells.size(); ++i) {
    if (i > 0) text += ", ";
    text += format_debug_number(shells[i].mean);
  }
  return text + "]";
}

}  // namespace orvane
