#pragma once
// MRtrix images (".mif", or ".mif.gz" as one gzip stream): a text header
// followed in the same file by the raw element data. The writer stores
// exactly what it is given; the data are ordered last axis fastest, as the
// header's layout line declares.
#include <cstdint>
#include <span>
#include <string>

#include "tul/formats/image_affine.hpp"
#include "tul/formats/voxel_source.hpp"
#include "tul/result.hpp"

namespace tul {

// The complete header (through "END" and its line feed) whose "file: ."
// line states its own length as the data offset.
std::string mif_header(std::span<const std::uint64_t> dims, const RowMajorAffine& affine,
                       const std::string& datatype);

// Creates or truncates the file and writes header and data; gzip-compressed
// when the extension is exactly "gz".
Result<Ok> write_mif(const std::string& path, std::span<const std::uint64_t> dims, const RowMajorAffine& affine,
                     const std::string& datatype, std::span<const std::uint8_t> data);

// `write_mif` of float32 values as "Float32LE".
Result<Ok> write_mif_float32(const std::string& path, std::span<const std::uint64_t> dims,
                             const RowMajorAffine& affine, std::span<const float> values);

// `write_mif_float32` of the image given by `source` (the last of `dims` is
// the channel count), streamed to the file in pieces of a few voxels.
Result<Ok> write_mif_float32(const std::string& path, std::span<const std::uint64_t> dims,
                             const RowMajorAffine& affine, const VoxelSource& source);

}  // namespace tul
