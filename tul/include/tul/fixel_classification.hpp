#pragma once
// Neighbour-support classification: every fixel whose primary metric passes
// the threshold is a candidate; a candidate is supported when one of the 26
// neighbouring voxels lies along its axis, within the angle, and holds a
// candidate whose axis agrees with it within the same angle.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tul/container.hpp"
#include "tul/fixel_qc.hpp"
#include "tul/result.hpp"

namespace tul {

// Fixel classes, one byte per fixel.
inline constexpr std::uint8_t kFixelExcluded = 0;     // the metric fails the threshold
inline constexpr std::uint8_t kFixelUnsupported = 1;  // candidate without support
inline constexpr std::uint8_t kFixelSupported = 2;    // candidate with support

// One scalar per-fixel array summarised over the two kinds of candidates
// (finite values only).
struct DpfClassSummary {
  ValueSummary supported;
  ValueSummary unsupported;
};

struct FixelClassificationResult {
  std::optional<double> support_ratio;         // n_supported / n_unsupported; absent when n_unsupported is 0
  std::optional<double> supported_fraction;    // supported metric sum / candidate metric sum
  std::optional<double> unsupported_fraction;  // unsupported metric sum / candidate metric sum
  std::string metric;
  std::vector<std::string> skipped_dpfs;  // per-fixel arrays that are not one column, by name
  std::optional<float> threshold;
  std::uint64_t n_fixels = 0;
  std::uint64_t n_candidates = 0;
  std::uint64_t n_excluded = 0;
  std::uint64_t n_supported = 0;
  std::uint64_t n_unsupported = 0;
  // Every one-column per-fixel array other than "qc_class", by name.
  std::map<std::string, DpfClassSummary> dpf_summaries;
  std::vector<std::uint8_t> qc_class;  // the class of every fixel
};

// Runs the classification mode; the threshold is resolved over the primary
// metric of every fixel.
Result<FixelClassificationResult> fixel_coherence_classify(const TulContainer& container,
                                                           const FixelQcOptions& options);

// Promotes unsupported candidates (class 1) to supported (class 2) in place.
// `offsets` holds one entry per voxel row of `index` plus the end; the
// directions are used as stored, dot products in single precision with the
// signs ignored. The result does not depend on the order of the visits.
void classify_neighbour_support(std::span<const std::array<float, 3>> directions,
                                std::span<const std::uint32_t> offsets, const MaskVoxelIndex& index,
                                const FixelQcGeometry& geometry, float cos_a, std::span<std::uint8_t> classes);

}  // namespace tul
