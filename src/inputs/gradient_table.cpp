#include "inputs/gradient_table.hpp"

#include <algorithm>
#include <cmath>

#include "core/format.hpp"

namespace orvane {

namespace {

constexpr double kGyromagneticRatio = 267515320.0;  // rad s⁻¹ T⁻¹

// Pulse timing for the strongest b-value at gradient strength g, assuming
// Δ = 3δ. The operation order is fixed so the estimate is reproducible.
void estimate_timing(const std::vector<double>& bvals, double g, double& big_delta, double& small_delta) {
  double b_max = 0.0;
  for (double b : bvals) {
    if (!std::isnan(b)) b_max = std::max(b_max, b);
  }
  if (b_max <= 0.0) {
    big_delta = 0.003;
    small_delta = 0.001;
    return;
  }
  const double x = b_max / kGyromagneticRatio / kGyromagneticRatio / g / g * 0.5 * 1000000.0;
  const double c = std::pow(x, 0.3333333333333333);
  const double small_ms = c * 1000.0;
  big_delta = (3.0 * small_ms) * 0.001;
  small_delta = small_ms * 0.001;
}

}  // namespace

CoreResult<GradientTable> new_gradient_table(std::vector<double> bvals, std::vector<Vec3> bvecs,
                                             std::optional<double> big_delta,
                                             std::optional<double> small_delta,
                                             std::optional<double> gmax) {
  if (bvals.size() != bvecs.size()) {
    return unexpected(CoreError::dimension(format_message("bvals ({}) and bvecs ({}) must have the same length",
                                                          {std::to_string(bvals.size()), std::to_string(bvecs.size())})));
  }
  GradientTable table;
  if (big_delta && small_delta) {
    table.big_delta = *big_delta;
    table.small_delta = *small_delta;
    table.timing_estimated = false;
  } else {
    estimate_timing(bvals, gmax.value_or(kDefaultGradientStrength), table.big_delta, table.small_delta);
    table.timing_estimated = true;
  }
  table.bvals = std::move(bvals);
  table.bvecs = std::move(bvecs);
  table.b0_threshold = 50.0;
  return table;
}

GradientTableOutcome gradient_table_from_arrays(const StridedView<double, 1>& bvals,
                                                const StridedView<double, 2>& bvecs, double b0_threshold,
                                                std::optional<double> big_delta,
                                                std::optional<double> small_delta) {
  std::vector<double> values(bvals.shape(0));
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = bvals(i);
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

std::optional<std::string> settle_model_gradients(GradientTable& table) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    const double b = table.bvals[i];
    if (!std::isfinite(b)) {
      return format_message("b-value of volume {} is not finite ({}); every volume needs a finite b-value",
                            {std::to_string(i), format_number(b)});
    }
    Vec3& g = table.bvecs[i];
    if (std::isfinite(g[0]) && std::isfinite(g[1]) && std::isfinite(g[2])) continue;
    if (table.is_b0(i)) {
      g = {0.0, 0.0, 0.0};
      continue;
    }
    return format_message(
        "gradient direction of volume {} is not finite ([{}, {}, {}]) on a diffusion-weighted volume (b={})",
        {std::to_string(i), format_number(g[0]), format_number(g[1]), format_number(g[2]), format_number(b)});
  }
  return std::nullopt;
}

std::vector<Shell> group_shells(const GradientTable& table, double tolerance) {
  Shell b0;
  std::vector<Shell> shells;
  for (std::size_t i = 0; i < table.bvals.size(); ++i) {
    const double b = table.bvals[i];
    if (b <= table.b0_threshold) {
      b0.indices.push_back(i);
      continue;
    }
    auto match = std::find_if(shells.begin(), shells.end(),
                              [&](const Shell& s) { return std::abs(s.mean - b) <= tolerance; });
    if (match != shells.end()) {
      const double n = static_cast<double>(match->indices.size());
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

}  // namespace orvane
