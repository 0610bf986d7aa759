// Fixel runs to PAM5 peak slots: sphere choice, rotation onto the voxel
// axes, snapping to signed sphere vertices and the slot buffers.
#include "tul/formats/pam_peaks.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "formats/pam_sizes.hpp"
#include "formats/pam_sphere362.hpp"
#include "tul/container_access.hpp"
#include "tul/formats/dsistudio_odf8.hpp"
#include "tul/little_endian.hpp"
#include "tul/message.hpp"
#include "tul/sh_basis_evaluator.hpp"

namespace tul {
namespace {

constexpr std::string_view kAmplitudeName = "amplitude";
constexpr std::string_view kQaName = "qa";
constexpr std::string_view kPeakIndexName = "pam_peak_index";
// Stored indices are trusted only for a sphere matching the file's to this.
constexpr float kSphereMatchTolerance = 1e-5f;
// Rotated directions no longer than one float32 epsilon carry no direction.
constexpr float kShortestDirection = 1.1920929e-7f;

std::vector<Float3> explicit_sphere(const std::vector<std::uint8_t>& bytes) {
  const Float3Rows rows(bytes);
  std::vector<Float3> out(rows.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = rows[i];
  return out;
}

bool same_sphere(const std::vector<Float3>& a, std::span<const Float3> b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      if (!(std::fabs(a[i][c] - b[i][c]) <= kSphereMatchTolerance)) return false;
    }
  }
  return true;
}

// Element `k` of a per-fixel value list; a list shorter than the fixels is
// a container that bypassed validation.
float fixel_value(const std::vector<float>& values, std::uint64_t k) {
  require(k < values.size(), "per-fixel array shorter than the fixel count");
  return values[static_cast<std::size_t>(k)];
}

}  // namespace

bool is_slot_dataset_name(std::string_view dpf_name) {
  return dpf_name != kAmplitudeName && dpf_name != kPeakIndexName;
}

std::vector<Float3> pam_sphere_vertices(const TulContainer& container) {
  if (container.vertices) return explicit_sphere(*container.vertices);
  if (container.header.sphere_id && *container.header.sphere_id == kOdf8SphereId) {
    const std::span<const SphereVertex> half = builtin_odf8_vertices().first(kOdf8HemisphereVertexCount);
    return std::vector<Float3>(half.begin(), half.end());
  }
  const auto table = pam_sphere362();
  return std::vector<Float3>(table.begin(), table.end());
}

PamRotation pam_axes_rotation(const std::array<double, 16>& voxel_to_rasmm) {
  // Same normalisation as the SH change of basis: each column over its
  // length in double, rounded to float, zero-length columns left at zero.
  const Rotation3 r = voxel_rotation(voxel_to_rasmm);
  PamRotation out{};
  for (std::size_t i = 0; i < 9; ++i) out[i] = static_cast<float>(r[i]);
  return out;
}

Float3 rotate_and_normalize_direction(const Float3& v, const PamRotation& m) {
  Float3 d{};
  for (std::size_t c = 0; c < 3; ++c) d[c] = (v[0] * m[c] + v[1] * m[3 + c]) + v[2] * m[6 + c];
  const float norm = std::sqrt((d[0] * d[0] + d[1] * d[1]) + d[2] * d[2]);
  if (norm <= kShortestDirection) return {0.0f, 0.0f, 0.0f};
  return {d[0] / norm, d[1] / norm, d[2] / norm};
}

std::uint32_t snap_to_sphere_vertex(const Float3& d, std::span<const Float3> sphere, std::uint64_t slot,
                                    std::span<float> dirs) {
  float best = -std::numeric_limits<float>::infinity();
  std::size_t chosen = sphere.size();
  float chosen_dot = 0.0f;
  for (std::size_t i = 0; i < sphere.size(); ++i) {
    const Float3& p = sphere[i];
    const float g = (p[0] * d[0] + p[1] * d[1]) + p[2] * d[2];
    if (std::fabs(g) > best) {
      best = std::fabs(g);
      chosen = i;
      chosen_dot = g;
    }
  }
  if (chosen == sphere.size()) return kNoPamVertex;
  require(slot < dirs.size() / 3, "peak slot beyond the direction buffer");
  const float sign = chosen_dot < 0.0f ? -1.0f : 1.0f;
  for (std::size_t c = 0; c < 3; ++c) dirs[3 * slot + c] = sign * sphere[chosen][c];
  return static_cast<std::uint32_t>(chosen);
}

StoredPeakIndices pam_peak_index_values(const TulContainer& container, std::span<const Float3> sphere) {
  const auto it = container.dpf.find(kPeakIndexName);
  if (it == container.dpf.end() || !container.vertices) return {};
  if (!same_sphere(explicit_sphere(*container.vertices), sphere)) return {};
  // Read as 32-bit values whatever the declared element type (int32 or
  // uint32 is what writers store here), one per fixel in storage order.
  const std::vector<std::uint8_t>& bytes = it->second.bytes;
  std::vector<std::uint32_t> values(bytes.size() / 4);
  load_le_block(bytes.data(), values.size(), values.data());
  return StoredPeakIndices(std::move(values));
}

Result<PamPeakSlots> fill_pam_peak_slots(const TulContainer& container, std::span<const std::uint64_t> mask_positions,
                                         std::uint32_t slots_per_voxel, std::span<const Float3> sphere) {
  const auto& dims = container.header.dimensions;
  const Result<std::size_t> slot_count = pam_element_count({dims[0], dims[1], dims[2], slots_per_voxel});
  if (!slot_count) return slot_count.error();
  const Result<std::size_t> dir_count = pam_element_count({dims[0], dims[1], dims[2], slots_per_voxel, 3});
  if (!dir_count) return dir_count.error();

  PamPeakSlots slots;
  slots.dirs.assign(*dir_count, 0.0f);
  slots.values.assign(*slot_count, 0.0f);
  slots.indices.assign(*slot_count, -1);

  const StoredPeakIndices stored = pam_peak_index_values(container, sphere);

  std::vector<std::string> other_names;
  for (const auto& [name, array] : container.dpf) {
    if (array.ncols != 1 || name == kQaName || !is_slot_dataset_name(name)) continue;
    other_names.push_back(name);
    slots.others.emplace(name, std::vector<float>(*slot_count, 0.0f));
  }

  // A "qa" that is missing or not a readable scalar field is simply left out.
  Result<std::vector<float>> qa_values = scalar_dpf_values(container, kQaName);
  if (qa_values) slots.qa.emplace(*slot_count, 0.0f);

  const ScalarOutcomes other_values = collect_scalar_dpfs(container, other_names);

  const Result<std::vector<float>> amplitudes = scalar_dpf_values(container, kAmplitudeName);
  if (!amplitudes) return amplitudes.error();

  const PamRotation rotation = pam_axes_rotation(container.header.voxel_to_rasmm);
  const Float3Rows directions = directions_rows(container);

  std::uint64_t k = 0;
  for (std::size_t j = 0; j < mask_positions.size(); ++j) {
    const std::uint32_t n = peaks_in_voxel(container, j);
    require(n <= slots_per_voxel, "voxel with more fixels than peak slots");
    for (std::uint32_t t = 0; t < n; ++t, ++k) {
      const std::uint64_t s = mask_positions[j] * slots_per_voxel + t;
      require(s < slots.values.size(), "peak slot beyond the grid");
      slots.values[s] = fixel_value(*amplitudes, k);
      const Float3 d = rotate_and_normalize_direction(directions[k], rotation);
      const std::optional<std::uint32_t> stored_index = stored.at(k);
      const std::uint32_t vertex = stored_index ? *stored_index : snap_to_sphere_vertex(d, sphere, s, slots.dirs);
      float* slot_dir = slots.dirs.data() + 3 * s;
      if (slot_dir[0] == 0.0f && slot_dir[1] == 0.0f && slot_dir[2] == 0.0f) std::memcpy(slot_dir, d.data(), 12);
      // The 32 bits go to the file unchanged; a uint32 above INT32_MAX reads as negative.
      slots.indices[s] = static_cast<std::int32_t>(vertex);
      if (slots.qa) (*slots.qa)[s] = fixel_value(*qa_values, k);
      for (const std::string& name : other_names) {
        const Result<std::vector<float>>& values = other_values.find(name)->second;
        if (!values) return TulError::format(format_message("missing sparse DPF data for '{}'", {name}));
        slots.others.find(name)->second[s] = fixel_value(*values, k);
      }
    }
  }
  return slots;
}

}  // namespace tul
