#pragma once
// What the three fixel QC modes share: the options and their threshold rule,
// the angle check, the resolution of the threshold, the primary per-fixel
// metric, the masked-voxel list with its grid lookup, the half neighbourhood,
// the grid geometry and the value summaries.
//
// The modes (fixel_continuity.hpp, fixel_classification.hpp,
// fixel_clusters.hpp) measure how well the fixels of a container continue
// into their neighbouring voxels. Every routine here only reads the container.
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tul/container.hpp"
#include "tul/result.hpp"

namespace tul {

// How the metric threshold is obtained.
enum class QcThresholdKind : std::uint32_t {
  Otsu = 0,      // Otsu's threshold of the mode's value population
  Zero = 1,      // 0.0
  Off = 2,       // no threshold: every value passes
  Override = 3,  // `value` itself; it must be finite
  Quantile = 4,  // the lower `value`-quantile of the population, `value` in [0, 1)
};

struct QcThreshold {
  QcThresholdKind kind = QcThresholdKind::Otsu;
  float value = 0.0f;  // the override or the quantile; unused by the other rules
};

// The fixel QC modes; `run_fixel_qc_mode` runs Clusters for any other value.
enum class FixelQcMode : std::uint32_t { Classification = 0, Continuity = 1, Clusters = 2 };

struct FixelQcOptions {
  // Per-fixel array used as the metric; absent: the first usable of
  // "amplitude", "afd" and "qa".
  std::optional<std::string> primary;
  QcThreshold threshold;
  // Alignment tolerance in degrees, finite and within [0, 90].
  float angle_degrees = 0.0f;
};

// The primary metric: one finite, non-negative value per fixel.
struct PrimaryMetric {
  std::string name;
  std::vector<float> values;
};

// The masked voxels of a container with a dense lookup from grid index to
// voxel row, so that a neighbour's row is found in constant time.
struct MaskVoxelIndex {
  static constexpr std::size_t kNoRow = std::numeric_limits<std::size_t>::max();

  // (x, y, z) of every non-zero mask byte, in grid order: entry k is voxel
  // row k of the container.
  std::vector<std::array<std::uint32_t, 3>> voxels;
  // One entry per grid voxel, in grid order: its row, or kNoRow outside the mask.
  std::vector<std::size_t> grid_rows;
  std::array<std::uint64_t, 3> dims{};
};

using GridStep = std::array<std::int32_t, 3>;

// The grid's voxel-to-world geometry.
struct FixelQcGeometry {
  std::array<std::array<double, 3>, 3> linear{};   // upper-left 3x3 of VOXEL_TO_RASMM, [row][column]
  std::array<std::array<double, 3>, 3> inverse{};  // its inverse (adjugate / determinant)
  // The unit world vector of every half-neighbourhood step, in their order.
  std::array<std::array<float, 3>, 13> half_steps{};
};

struct ValueSummary {
  std::uint64_t count = 0;
  std::optional<double> mean;   // absent when count is 0
  std::optional<float> median;  // absent when count is 0
};

// Refuses an angle that is not finite or lies outside [0, 90], and a
// quantile outside [0, 1), as invalid arguments ("{}" the value).
inline constexpr std::string_view kQcAngleRefusal = "angle_degrees must be finite and within [0, 90], found {}";
inline constexpr std::string_view kQcQuantileRefusal = "threshold quantile must be within [0, 1), found {}";
Result<Ok> check_qc_angle(float angle_degrees);

// The threshold of `rule` over a value population (the caller's list is not
// reordered); absent under Off, and under Quantile for an empty population.
Result<std::optional<float>> resolve_qc_threshold(std::span<const float> values, QcThreshold rule);

// The pass test shared by all modes: strict (m > t) under Otsu, Zero and
// Override, with t = 0 when no threshold was resolved; always under Off;
// m >= t under Quantile, and never when no quantile was resolved.
bool passes_qc_threshold(QcThresholdKind kind, std::optional<float> threshold, float metric);

// Otsu's threshold over a 256-bin histogram between the smallest and the
// largest value (NaN values are left out of both). Degenerate lists give the
// smallest value when it is greater than 0, else 0.
float otsu_threshold(std::span<const float> values);

// The requested per-fixel array, or the first usable of "amplitude", "afd"
// and "qa" (the errors of the unusable ones are listed in the message).
Result<PrimaryMetric> choose_primary_dpf(const TulContainer& container, const std::optional<std::string>& requested);

// The named per-fixel array as a primary metric; absent when no per-fixel
// array has that name.
Result<std::optional<PrimaryMetric>> validate_primary_dpf(const TulContainer& container, std::string_view name);

// The voxel rows of the mask; their count must match NB_VOXELS.
Result<MaskVoxelIndex> mask_voxel_list(const TulContainer& container);

// The 13 steps of the 26-neighbourhood that follow (0, 0, 0) in
// lexicographic order: each pair of opposite steps once.
const std::array<GridStep, 13>& half_neighbourhood_offsets();

// The geometry of VOXEL_TO_RASMM; a singular linear part is refused.
Result<FixelQcGeometry> fixel_qc_geometry(const TulContainer& container);

// Count, mean (sum / count, with the caller's sum) and median of a list,
// which is taken over and consumed by the selection.
ValueSummary summarize_values(std::vector<float> values, double sum);

}  // namespace tul
