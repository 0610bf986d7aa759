#pragma once
// Slices of single volumes whose intensity departs from the two adjacent
// slices of the same volume, after in-plane Gaussian smoothing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/array.hpp"
#include "core/core_error.hpp"
#include "qc/dwi_views.hpp"

namespace orvane {

struct OutlierSliceOptions {
  std::uint64_t axis = 2;         // the slice axis: 0, 1 or 2
  std::uint64_t min_voxels = 100; // least number of listed voxels for a slice to be tested
  double smoothing_sigma = 2.0;   // in voxels, >= 0
  double threshold = 2.5;         // a ratio above it flags the slice
};

struct SlicePair {
  std::uint64_t volume = 0;
  std::uint64_t slice = 0;
  bool operator==(const SlicePair&) const = default;
};

struct OutlierSliceResult {
  std::vector<SlicePair> flagged;  // volume ascending, then slice ascending
  NdArray<bool, 2> flags;          // (n_volumes, n_slices)
  NdArray<double, 2> ratio;        // (n_volumes, n_slices), NaN where none was computed
  OutlierSliceOptions options;
};

// The largest smoothing sigma accepted: its kernel has 2·4096 + 1 weights,
// far wider than any slice, and a wider one would only cost memory and time.
inline constexpr double kMaxSmoothingSigma = 1024.0;
// The refusals of the options, each "{}" the value (the largest sigma, then
// the value, in the last).
inline constexpr std::string_view kSliceAxisRefusal = "slice axis must be 0, 1 or 2, got {}";
inline constexpr std::string_view kNegativeSigmaRefusal = "smoothing sigma must be \u2265 0, got {}";
inline constexpr std::string_view kWideSigmaRefusal = "smoothing sigma must be \u2264 {}, got {}";

// A normalised Gaussian of radius R = ⌊4σ + 0.5⌋; the single weight 1 when
// σ is 0 or below 0.125. σ must have been checked (0 <= σ <= the maximum).
std::vector<double> gaussian_kernel(double sigma);

// Reflection of index d into [0, n) about the edges (-1 -> 0, n -> n - 1),
// folding back and forth for offsets beyond the axis.
std::size_t mirror_index(std::ptrdiff_t d, std::size_t n);

// The listed voxels of each slice as in-plane indices (row-major over the two
// other axes in ascending order), and which slices can be tested.
struct SliceLayout {
  std::size_t axis = 2;
  std::array<std::size_t, 2> plane_axes{0, 1};
  std::array<std::size_t, 2> plane_shape{0, 0};
  std::size_t n_slices = 0;
  std::vector<std::size_t> bucket_start;  // n_slices + 1 entries into `positions`
  std::vector<std::size_t> positions;     // in list order within each slice
  std::vector<std::uint8_t> eligible;     // 1 <= s <= n_slices - 2 and enough voxels
  std::vector<std::uint8_t> tested;       // eligible and holding a voxel
  // Per slice, the plane rows (first in-plane axis) whose smoothed values a
  // tested slice reads: rows of the buckets of tested slices s - 1, s, s + 1.
  std::vector<std::uint8_t> rows_read;    // n_slices × plane_shape[0]

  std::span<const std::size_t> bucket(std::size_t s) const {
    return {positions.data() + bucket_start[s], bucket_start[s + 1] - bucket_start[s]};
  }
  std::size_t plane_size() const { return plane_shape[0] * plane_shape[1]; }
  // Whether slice s is read at all (it or a neighbour is tested).
  bool read(std::size_t s) const {
    return tested[s] || (s > 0 && tested[s - 1]) || (s + 1 < n_slices && tested[s + 1]);
  }
  std::span<const std::uint8_t> rows_read_of(std::size_t s) const {
    return {rows_read.data() + s * plane_shape[0], plane_shape[0]};
  }
};

SliceLayout slice_layout(const DataView& data, const std::optional<MaskView>& mask, std::size_t axis,
                         std::uint64_t min_voxels);

// The n_slices ratios of one volume (NaN where the slice is not tested).
std::vector<double> slice_outlier_ratios(const DataView& data, std::size_t volume, const SliceLayout& layout,
                                         std::span<const double> kernel);

// The checks detect_outlier_slices makes before any work, in its order: the
// mask grid, the axis, then the smoothing sigma (not below 0, not NaN, and
// not beyond kMaxSmoothingSigma).
CoreResult<Ok> check_outlier_slice_inputs(const DataView& data, const std::optional<MaskView>& mask,
                                          const OutlierSliceOptions& options);

CoreResult<OutlierSliceResult> detect_outlier_slices(const DataView& data, const std::optional<MaskView>& mask,
                                                     const OutlierSliceOptions& options);

}  // namespace orvane
