#pragma once
// Running a fixel QC mode by its tag, and the threshold elasticity of a
// mode's headline value.
#include <optional>

#include "tul/container.hpp"
#include "tul/fixel_qc.hpp"
#include "tul/result.hpp"

namespace tul {

// What a run keeps of a mode's result.
struct FixelQcRunResult {
  std::optional<float> threshold;  // the threshold the mode resolved
  // The headline value: supported_fraction (Classification), coherence
  // (Continuity) or mean_cluster_length (Clusters).
  std::optional<double> value;
};

// Runs `mode` (Clusters for any value other than Classification and
// Continuity) with the options' threshold rule replaced by `rule`.
Result<FixelQcRunResult> run_fixel_qc_mode(const TulContainer& container, const FixelQcOptions& options,
                                           FixelQcMode mode, QcThreshold rule);

// The slope of log(headline value) against log(threshold): the mode is rerun
// with the strict Override rule at 0.8 and 1.25 times the threshold resolved
// by the options' own rule. Absent when that threshold is absent or not
// greater than 0, or when either rerun's value is absent or not greater than 0.
Result<std::optional<double>> threshold_elasticity(const TulContainer& container, const FixelQcOptions& options,
                                                   FixelQcMode mode);

// ln(high / low) / ln(1.25 / 0.8) when both values are present and greater
// than 0; absent otherwise.
std::optional<double> elasticity_from_values(std::optional<double> low, std::optional<double> high);

}  // namespace tul
