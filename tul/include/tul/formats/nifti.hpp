#pragma once
// NIfTI images of the MRtrix exports. The exports hold their values with the
// last axis fastest; NIfTI stores the first axis fastest. The float32 front
// ends also reverse the first two axes (each only when longer than one
// voxel) and move the affine with them, so every voxel keeps its world
// position.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tul/formats/image_affine.hpp"
#include "tul/formats/voxel_source.hpp"
#include "tul/result.hpp"

namespace tul {

// The little-endian float32 bytes of the image given by `source`, reversed
// along x and y (each only when longer than one voxel) and ordered first
// axis fastest, channel slowest: one pass, no other copy of the image.
std::vector<std::uint8_t> flipped_fortran_f32_bytes(std::span<const std::uint64_t> dims, std::size_t n_axes,
                                                    const VoxelSource& source);

// Single-file NIfTI-2 (".nii", or one gzip stream when the extension is
// "gz"): a 540-byte header with the affine as sform (code 1), four zero
// extension bytes, then `data` unchanged (little-endian, first axis fastest).
// `dims` holds `n_axes` (3 or 4) sizes.
Result<Ok> write_nifti2(const std::string& path, std::span<const std::uint64_t> dims, std::size_t n_axes,
                        const RowMajorAffine& affine, std::int16_t datatype, std::span<const std::uint8_t> data);

// Float32 values in the container's order (last axis fastest, exactly the
// product of the sizes): reversed along x and y, reordered first axis
// fastest and written by `write_nifti2` as datatype 16.
Result<Ok> write_nifti2_flipped_xy(const std::string& path, std::span<const std::uint64_t> dims, std::size_t n_axes,
                                   const RowMajorAffine& affine, std::span<const float> values);

// `write_nifti2_flipped_xy` of the image given by `source`.
Result<Ok> write_nifti2_flipped_xy(const std::string& path, std::span<const std::uint64_t> dims, std::size_t n_axes,
                                   const RowMajorAffine& affine, const VoxelSource& source);

// Reverses axis 0 and/or axis 1 of a (X, Y, Z[, C]) volume held last axis
// fastest; values past X*Y*Z*C come back zero.
void flip_volume_axes(std::vector<float>& values, std::span<const std::uint64_t> dims, std::size_t n_axes,
                      bool reverse_x, bool reverse_y);

// For each voxel index enumerated first axis fastest, its linear index in the
// last-axis-fastest order.
std::vector<std::uint64_t> fortran_order_indices(std::span<const std::uint64_t> dims, std::size_t n_axes);

// Float32 values held last axis fastest as little-endian bytes ordered
// first axis fastest (the order of `fortran_order_indices`).
std::vector<std::uint8_t> fortran_ordered_f32_bytes(std::span<const float> values, std::span<const std::uint64_t> dims,
                                                    std::size_t n_axes);

// The affine of the grid reversed along x (when X > 1) and y (when Y > 1).
RowMajorAffine affine_with_flipped_xy(const RowMajorAffine& affine, std::uint64_t x_size, std::uint64_t y_size);

// The NIfTI-1 form of an SH image (X, Y, Z, C): reversed along x and y like
// `write_nifti2_flipped_xy`, then written as a single-file NIfTI-1 image with
// the affine as qform (code 1); gzip-compressed when the name ends in ".gz".
Result<Ok> write_nifti1_sh_image(const std::string& path, const std::array<std::uint64_t, 4>& dims,
                                 const RowMajorAffine& affine, std::span<const float> values);

// `write_nifti1_sh_image` of the image given by `source`.
Result<Ok> write_nifti1_sh_image(const std::string& path, const std::array<std::uint64_t, 4>& dims,
                                 const RowMajorAffine& affine, const VoxelSource& source);

}  // namespace tul
