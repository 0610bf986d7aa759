/*
 * Gives read access to a TulContainer's arrays by name and to its per-voxel fixel layout. Named
 * lookups in the sh, odf, dpf and dpv maps turn a missing name into InvalidArgument and otherwise
 * pass the array to the typed-view conversions. The fixel helpers read the little-endian offsets
 * buffer directly: voxel i owns the fixels from offset i up to offset i + 1. They treat malformed
 * offsets as broken invariants through require, not as returned errors.
 */
#include "tul/container_access.hpp"

#include <algorithm>

#include "tul/message.hpp"

namespace tul {
namespace {

// The pointer refers into the map and stays valid only while that entry lives; it is null when the
// name is absent.
const StoredArray* find_array(const ArrayMap& map, std::string_view name) {
  auto it = map.find(name);
  return it == map.end() ? nullptr : &it->second;
}

// Offset i of the container, read from its little-endian bytes.
std::uint32_t offset_at(const TulContainer& container, std::uint64_t i) {
  require(container.offsets.size() % 4 == 0, "offsets are not whole 32-bit values");
  require(i < container.offsets.size() / 4, "offset index beyond the offsets");
  return load_le<std::uint32_t>(container.offsets.data() + 4 * i);
}

// Fixels of masked voxel i (offsets i and i + 1 must exist). Offsets never decrease in a container that a
// builder made; a decrease would give a wrapped count, so it is refused.
std::uint32_t fixel_count(const TulContainer& container, std::uint64_t i) {
  const std::uint32_t begin = offset_at(container, i);
  const std::uint32_t end = offset_at(container, i + 1);
  require(end >= begin, "fixel offsets decrease");
  return end - begin;
}

}  // namespace

Result<F32View> sh_coefficients_view(const TulContainer& container) {
  constexpr std::string_view name = "coefficients";
  const StoredArray* array = find_array(container.sh, name);
  if (!array) return TulError::invalid_argument(format_message("no SH array named '{}'", {name}));
  return make_f32_view(*array);
}

Result<F32View> odf_amplitudes_view(const TulContainer& container) {
  constexpr std::string_view name = "amplitudes";
  const StoredArray* array = find_array(container.odf, name);
  if (!array) return TulError::invalid_argument(format_message("no ODF array named '{}'", {name}));
  return make_f32_view(*array);
}

Result<std::vector<float>> scalar_dpf_values(const TulContainer& container, std::string_view name) {
  const StoredArray* array = find_array(container.dpf, name);
  if (!array) return TulError::invalid_argument(format_message("no DPF named '{}'", {name}));
  return scalar_array_values(*array, kDpfKind, name);
}

Result<std::vector<float>> scalar_dpv_values(const TulContainer& container, std::string_view name) {
  const StoredArray* array = find_array(container.dpv, name);
  if (!array) return TulError::invalid_argument(format_message("no DPV named '{}'", {name}));
  return scalar_array_values(*array, kDpvKind, name);
}

ScalarOutcomes collect_scalar_dpfs(const TulContainer& container, std::span<const std::string> names) {
  ScalarOutcomes outcomes;
  for (const std::string& name : names) {
    // A name listed twice is looked up once, and its first outcome, value or error, is kept.
    if (outcomes.find(name) == outcomes.end()) outcomes.emplace(name, scalar_dpf_values(container, name));
  }
  return outcomes;
}

std::optional<std::uint32_t> max_peaks_per_voxel(const TulContainer& container, std::uint64_t first,
                                                 std::uint64_t end) {
  // An empty or reversed range has no maximum, so it gives nullopt rather than 0.
  if (first >= end) return std::nullopt;
  // Only `end` is checked here; fixel_count reads offset `end` as well, which exists when the
  // offsets hold nb_voxels + 1 values. E.g. offsets [0,2,2,5] give counts 2, 0, 3 and a maximum of
  // 3 over voxels 0..3.
  require(end <= container.header.nb_voxels, "voxel range beyond the masked voxels");
  std::uint32_t largest = 0;
  for (std::uint64_t i = first; i < end; ++i) largest = std::max(largest, fixel_count(container, i));
  return largest;
}

std::vector<std::uint32_t> fixel_offsets(const TulContainer& container) {
  require(container.offsets.size() % 4 == 0, "offsets are not whole 32-bit values");
  std::vector<std::uint32_t> out(container.offsets.size() / 4);
  load_le_block(container.offsets.data(), out.size(), out.data());
  // Well-formed offsets have one value per masked voxel plus a closing one and start at 0; e.g. 3
  // voxels need 4 offsets.
  require(out.size() == container.header.nb_voxels + 1 && out.front() == 0, "offsets do not match the masked voxels");
  // Each offset must be at least its predecessor, so every per-voxel count end - begin is
  // non-negative.
  for (std::size_t i = 1; i < out.size(); ++i) require(out[i - 1] <= out[i], "fixel offsets decrease");
  return out;
}

std::uint32_t peaks_in_voxel(const TulContainer& container, std::uint64_t i) {
  return fixel_count(container, i);
}

Float3Rows directions_rows(const TulContainer& container) {
  // Each direction row is three float32, 12 bytes; a partial row is a broken invariant.
  require(container.directions.size() % 12 == 0, "directions are not whole rows of three float32");
  return Float3Rows(std::span<const std::uint8_t>(container.directions));
}

std::vector<std::string_view> dpf_names(const TulContainer& container) {
  std::vector<std::string_view> names;
  names.reserve(container.dpf.size());
  // The views borrow the map's keys, so they stay valid only while the container's dpf keys live
  // unchanged. They come in the map's iteration order.
  for (const auto& entry : container.dpf) names.emplace_back(entry.first);
  return names;
}

}  // namespace tul
