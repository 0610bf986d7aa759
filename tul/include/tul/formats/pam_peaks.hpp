#pragma once
// From a container's variable fixel runs to the fixed peak slots of a PAM5
// file: the sphere the file carries, the slot buffers, and the mapping of
// every world-space fixel direction onto the voxel axes and onto a signed
// sphere vertex. Nothing here touches HDF5.
//
// Slot layout: every grid voxel has P slots; slot t of the voxel at grid
// position m (mask byte order, z fastest) is s = m * P + t. Directions take
// three values per slot (3s .. 3s+2), every other buffer one.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tul/container.hpp"
#include "tul/result.hpp"

namespace tul {

// Whether a one-column per-fixel array of this name is written as a slot
// dataset under its own name: all but "amplitude" (the peak values) and
// "pam_peak_index" (the stored vertex indices).
bool is_slot_dataset_name(std::string_view dpf_name);

// The sphere written as "sphere_vertices": the container's own vertices when
// it has them; otherwise the 321-vertex upper half of the built-in
// "dsistudio_odf8" sphere when SPHERE_ID is exactly that name; otherwise the
// built-in 362-vertex hemisphere.
std::vector<Float3> pam_sphere_vertices(const TulContainer& container);

// Column-normalised rotation part of a voxel-to-RAS+ matrix, row-major:
// M[r][c] = A[r][c] / |column c of A| in double, rounded to float. A column
// of zero (or NaN) length stays zero.
using PamRotation = std::array<float, 9>;
PamRotation pam_axes_rotation(const std::array<double, 16>& voxel_to_rasmm);

// M^T v in float32 (a world direction on the voxel axes), renormalised;
// a result no longer than 2^-23 becomes (0, 0, 0).
Float3 rotate_and_normalize_direction(const Float3& direction, const PamRotation& rotation);

// The vertex with the largest |dot product| with `direction` (the lower
// index on ties; NaN products never win). Writes sign * vertex into slot
// `slot` of `dirs`, the sign being -1 for a negative dot product. When no
// vertex can be chosen (an empty sphere, or a NaN direction) nothing is
// written and the result is kNoPamVertex, which reads as -1 once stored.
inline constexpr std::uint32_t kNoPamVertex = 0xFFFFFFFFu;
std::uint32_t snap_to_sphere_vertex(const Float3& direction, std::span<const Float3> sphere, std::uint64_t slot,
                                    std::span<float> dirs);

// Vertex indices stored with the fixels ("pam_peak_index"), honoured only
// when the container carries its own sphere equal to `sphere`.
class StoredPeakIndices {
 public:
  StoredPeakIndices() = default;
  explicit StoredPeakIndices(std::vector<std::uint32_t> values) : values_(std::move(values)) {}
  // The stored index of fixel k, if any.
  std::optional<std::uint32_t> at(std::uint64_t k) const {
    if (k >= values_.size()) return std::nullopt;
    return values_[static_cast<std::size_t>(k)];
  }

 private:
  std::vector<std::uint32_t> values_;
};

StoredPeakIndices pam_peak_index_values(const TulContainer& container, std::span<const Float3> sphere);

// The slot buffers of one file, each X*Y*Z*P long (dirs three times that).
struct PamPeakSlots {
  std::vector<float> dirs;               // empty slot: 0, 0, 0
  std::vector<float> values;             // "amplitude" per fixel; empty slot: 0
  std::vector<std::int32_t> indices;     // sphere vertex; empty slot: -1
  std::optional<std::vector<float>> qa;  // when "qa" reads as scalars; empty slot: 0
  std::map<std::string, std::vector<float>> others;  // other one-column per-fixel arrays; empty slot: 0
};

// Fills the slots of the N masked voxels whose grid positions are
// `mask_positions` (ascending). Fails when "amplitude" cannot be read as
// scalars, or when another one-column per-fixel array cannot be converted.
Result<PamPeakSlots> fill_pam_peak_slots(const TulContainer& container, std::span<const std::uint64_t> mask_positions,
                                         std::uint32_t slots_per_voxel, std::span<const Float3> sphere);

}  // namespace tul
