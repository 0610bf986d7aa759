#pragma once
// Pairing of diffusion-weighted volumes by their q-space encodings, chosen
// from the gradient table alone, before any image data is read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "inputs/gradient_table.hpp"

namespace orvane {

// (volume, partner); the relation is not symmetric.
struct VolumePair {
  std::uint64_t volume = 0;
  std::uint64_t partner = 0;
  bool operator==(const VolumePair&) const = default;
};

// The volumes with b > threshold, in index order (a NaN b-value never is).
std::vector<std::size_t> dwi_volume_indices(std::span<const double> bvals, double threshold);

// Each DWI volume with the other DWI volume closest to it in q-space, a
// direction and its opposite counting as the same encoding. Among equal
// distances the first in volume order wins; a NaN distance never wins over
// the current best.
std::vector<VolumePair> neighbor_pairs(const GradientTable& table, double threshold);

// Walks the DWI volumes and yields, for each one that has a candidate, the
// other DWI volume closest to the circle of encodings of the same q-radius
// perpendicular to it. Volumes (anti)parallel to every other have none and
// are skipped.
class ContrastPairWalk {
 public:
  ContrastPairWalk(const GradientTable& table, double threshold);
  std::optional<VolumePair> next_contrast_pair();

 private:
  std::vector<Vec3> q_;
  std::vector<std::size_t> dwi_;
  std::size_t at_ = 0;
};

std::vector<VolumePair> contrast_pairs(const GradientTable& table, double threshold);

}  // namespace orvane
