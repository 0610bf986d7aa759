#pragma once
// Orientation of a voxel grid and its reorientation onto the canonical RAS+
// grid, on which every container is stored: voxel axis 0 runs along world x
// (right), axis 1 along y (anterior), axis 2 along z (superior), each in the
// positive sense.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tul/result.hpp"

namespace tul {

// A 4×4 voxel-to-world matrix, row-major: it maps (i, j, k, 1) to world
// millimetres.
using Affine = std::array<std::array<double, 4>, 4>;

// Which world axis one voxel axis runs along, and in which sense.
struct AxisOrientation {
  static constexpr std::uint8_t kUnassigned = 255;

  std::uint8_t axis = kUnassigned;  // 0 = x, 1 = y, 2 = z
  std::int8_t sign = 1;             // +1 or -1

  friend bool operator==(const AxisOrientation&, const AxisOrientation&) = default;
};

// One pair per voxel axis 0, 1, 2.
using OrientationCode = std::array<AxisOrientation, 3>;

inline constexpr OrientationCode kIdentityOrientation{{{0, 1}, {1, 1}, {2, 1}}};

// The orientation of the affine's upper-left 3×3 block: each voxel axis is
// matched to the world axis it is closest to, strongest axes first. A
// singular block can give a code whose axes repeat; a block with values that
// are not finite gives the all-unassigned code. Neither is a permutation, and
// every reorientation refuses such a code.
OrientationCode affine_axis_orientation(const Affine& affine);

// True when the code sends the three voxel axes to three distinct world axes
// with signs ±1: the only codes a volume can be reoriented with.
bool is_axis_permutation(const OrientationCode& code);

// "((0, +1), (1, -1), (2, +1))".
std::string format_orientation(const OrientationCode& code);

// The refusal of a code that is not a permutation (an `InvalidArgument`
// error whose message the caller puts behind its own context); absent for a
// usable code.
std::optional<TulError> check_orientation(const OrientationCode& code);

// The shape after reorientation (3 or 4 sizes; a fourth size, the values per
// voxel, stays in place). The code must be a permutation.
std::vector<std::size_t> orient_shape(std::span<const std::size_t> shape, const OrientationCode& code);

// The 4×4 matrix mapping a canonical voxel index (homogeneous) to the input
// voxel index, for an input grid whose first three sizes are `shape`. The
// code must be a permutation.
Affine orientation_transform(const OrientationCode& code, std::span<const std::size_t> shape);

// The affine of the reoriented grid: affine · orientation_transform, or the
// affine itself for the identity code.
Affine reoriented_affine(const Affine& affine, const OrientationCode& code, std::span<const std::size_t> shape);

struct ReorientedVolume {
  std::vector<std::size_t> shape;
  Affine affine;
  std::vector<float> values;
};

// Moves the voxels of a C-order volume of 3 or 4 sizes onto the canonical
// grid; the values of one voxel (the fourth axis) keep their order. The new
// affine maps each canonical voxel to the world point of the input voxel it
// came from. A code that is not a permutation is refused before anything is
// read. `values` must hold exactly the product of `shape` values.
Result<ReorientedVolume> reorient_volume(const OrientationCode& code, std::span<const std::size_t> shape,
                                         const Affine& affine, std::span<const float> values);

// The voxel move behind every reorientation, on raw elements of any size:
// copies each voxel's `shape[3]` elements (1 for a 3-size shape) of
// `element_size` bytes from the strided source to their canonical place in the
// C-order destination, which must hold exactly the reoriented volume. Source
// strides are in bytes, one per size of `shape`. The code must be a
// permutation.
void reorder_voxels(const OrientationCode& code, std::span<const std::size_t> shape, std::size_t element_size,
                    const std::byte* source, std::span<const std::ptrdiff_t> source_strides,
                    std::span<std::byte> destination);

// The product of the sizes; a product that does not fit is a broken
// invariant (the volume it describes cannot exist).
std::size_t checked_element_count(std::span<const std::size_t> shape);

}  // namespace tul
