#pragma once
// Neighbouring DWI correlation (NDC) and DWI contrast ratio: Pearson
// correlations between whole volumes of a borrowed series, over every voxel
// or over a mask.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "inputs/gradient_table.hpp"
#include "qc/dwi_views.hpp"
#include "qc/pairing.hpp"
#include "qc/volume_pairs.hpp"

namespace orvane {

// r of volumes a and b over the listed voxels: means first, then the sums of
// products of the deviations, all in double precision and in list order. No
// epsilon and no clamping: an empty list, a constant volume or a NaN value
// gives NaN.
double volume_correlation(const DataView& data, std::span<const Voxel> voxels, std::size_t a, std::size_t b);

// Absent when there is no pair (NDC) or no triple (contrast ratio and its
// denominator, the mean correlation of each volume with its contrast volume).
struct DwiPairMetrics {
  std::optional<double> ndc;
  std::optional<double> contrast_ratio;
  std::optional<double> contrast_mean;
};

CoreResult<std::optional<double>> compute_neighboring_dwi_correlation(const DataView& data, const GradientTable& table,
                                                                      const std::optional<MaskView>& mask,
                                                                      double threshold);
CoreResult<std::optional<double>> compute_dwi_contrast_ratio(const DataView& data, const GradientTable& table,
                                                             const std::optional<MaskView>& mask, double threshold);

// Both metrics over every voxel and, with a mask, over the mask's voxels, in
// one walk of the data; equal to the separate computations. Shapes must have
// been checked.
struct QcPairMetrics {
  DwiPairMetrics all;
  std::optional<DwiPairMetrics> masked;
};
QcPairMetrics compute_pair_metrics(const DataView& data, const GradientTable& table,
                                   const std::optional<MaskView>& mask, double threshold);

}  // namespace orvane
