/*
 * Measures how a QC mode's headline number responds to its threshold. run_fixel_qc_mode runs
 * classification, continuity or clusters with only the threshold rule replaced, keeping the
 * resolved threshold and the headline value. threshold_elasticity runs once with the configured
 * rule, then again at 0.8 and 1.25 times the resolved threshold. elasticity_from_values turns the
 * two headline values into a log-log slope.
 */
#include "tul/fixel_qc_run.hpp"

#include <cmath>
#include <utility>

#include "tul/fixel_classification.hpp"
#include "tul/fixel_clusters.hpp"
#include "tul/fixel_continuity.hpp"

namespace tul {
namespace {

// ln 1.5625 = ln(1.25 / 0.8): the log-distance between the two reruns.
constexpr double kLogThresholdSpan = 0.44628710262841953;

// The pointer to member picks which optional field of the mode's result is the headline; errors
// pass through unchanged.
template <class ModeResult>
Result<FixelQcRunResult> keep_headline(Result<ModeResult> run, std::optional<double> ModeResult::*value) {
  if (!run) return std::move(run).error();
  return FixelQcRunResult{run->threshold, (*run).*value};
}

}  // namespace

Result<FixelQcRunResult> run_fixel_qc_mode(const TulContainer& container, const FixelQcOptions& options,
                                           FixelQcMode mode, QcThreshold rule) {
  FixelQcOptions rerun = options;
  rerun.threshold = rule;
  switch (mode) {
    case FixelQcMode::Classification:
      return keep_headline(fixel_coherence_classify(container, rerun), &FixelClassificationResult::supported_fraction);
    case FixelQcMode::Continuity:
      return keep_headline(dominant_fixel_continuity(container, rerun), &FixelCoherenceResult::coherence);
    default:
      return keep_headline(fixel_cluster_coherence(container, rerun), &FixelClusterResult::mean_cluster_length);
  }
}

std::optional<double> elasticity_from_values(std::optional<double> low, std::optional<double> high) {
  if (!low || !high || !(*low > 0.0) || !(*high > 0.0)) return std::nullopt;
  // Log change in value per log change in threshold: high = 1.5625 * low gives 1, and equal values
  // give 0. The negated tests also drop NaN values.
  return std::log(*high / *low) / kLogThresholdSpan;
}

Result<std::optional<double>> threshold_elasticity(const TulContainer& container, const FixelQcOptions& options,
                                                   FixelQcMode mode) {
  Result<FixelQcRunResult> base = run_fixel_qc_mode(container, options, mode, options.threshold);
  if (!base) return std::move(base).error();
  // Without a positive threshold there is nothing to scale, so the result is empty rather than an
  // error.
  if (!base->threshold || !(*base->threshold > 0.0f)) return std::optional<double>();
  const float t = *base->threshold;
  Result<FixelQcRunResult> low = run_fixel_qc_mode(container, options, mode, {QcThresholdKind::Override, 0.8f * t});
  if (!low) return std::move(low).error();
  Result<FixelQcRunResult> high = run_fixel_qc_mode(container, options, mode, {QcThresholdKind::Override, t * 1.25f});
  if (!high) return std::move(high).error();
  return elasticity_from_values(low->value, high->value);
}

}  // namespace tul
