#pragma once
// Read-only accessors of a finished container: its dense arrays as float32
// views, its scalar per-voxel and per-fixel arrays, and its fixel layout.
// None of them changes the container; all may run from several threads.
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tul/container.hpp"
#include "tul/typed_view.hpp"

namespace tul {

// The SH array "coefficients" and the ODF array "amplitudes" as float32
// views; a missing array is an InvalidArgument error.
Result<F32View> sh_coefficients_view(const TulContainer& container);
Result<F32View> odf_amplitudes_view(const TulContainer& container);

// One float32 per fixel (or per masked voxel) of the named single-column
// array; a missing name is an InvalidArgument error.
Result<std::vector<float>> scalar_dpf_values(const TulContainer& container, std::string_view name);
Result<std::vector<float>> scalar_dpv_values(const TulContainer& container, std::string_view name);

// Each name's own outcome of scalar_dpf_values; one failure stops nothing.
using ScalarOutcomes = std::map<std::string, Result<std::vector<float>>, std::less<>>;
ScalarOutcomes collect_scalar_dpfs(const TulContainer& container, std::span<const std::string> names);

// The largest fixel count of masked voxels first .. end-1; absent for an
// empty range. `end` beyond NB_VOXELS is a broken invariant.
std::optional<std::uint32_t> max_peaks_per_voxel(const TulContainer& container, std::uint64_t first, std::uint64_t end);

// The fixel offsets as numbers: NB_VOXELS + 1 entries, 0 first, never
// decreasing. Offsets that break this are a broken invariant.
std::vector<std::uint32_t> fixel_offsets(const TulContainer& container);

// The fixel count of masked voxel i (i + 1 must be below the offset count).
std::uint32_t peaks_in_voxel(const TulContainer& container, std::uint64_t i);

// The fixel directions as borrowed rows of three float32, in fixel order.
class Float3Rows {
 public:
  explicit Float3Rows(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t size() const { return bytes_.size() / 12; }
  Float3 operator[](std::size_t i) const {
    require(i < size(), "direction row beyond the data");
    const std::uint8_t* p = bytes_.data() + 12 * i;
    return {load_le<float>(p), load_le<float>(p + 4), load_le<float>(p + 8)};
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// The `directions` bytes, which must be whole rows of 12 bytes.
Float3Rows directions_rows(const TulContainer& container);

// The names of all per-fixel arrays, borrowed, in the map's order; callers
// that need a fixed order sort them.
std::vector<std::string_view> dpf_names(const TulContainer& container);

}  // namespace tul
