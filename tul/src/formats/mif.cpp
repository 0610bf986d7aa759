/*
 * Writes MRtrix .mif images: a text header giving the axes, voxel sizes, layout, normalised
 * transform and the byte offset of the data, followed by the raw little-endian voxel data in the
 * same output. mif_header settles the offset by rebuilding the header until it states its own
 * length. write_mif appends a prepared byte block. The float overloads either convert a whole span
 * or stream values voxel by voxel from a VoxelSource in pieces of about a megabyte. The sink is
 * finished only after every write has succeeded.
 */
#include "tul/formats/mif.hpp"

#include <charconv>
#include <cmath>
#include <algorithm>
#include <limits>
#include <vector>

#include "tul/formats/byte_sink.hpp"
#include "tul/little_endian.hpp"
#include "tul/message.hpp"

namespace tul {
namespace {

// The compression level passed to open_sink_for_extension for every image written here.
constexpr int kImageGzipLevel = 1;
// Bytes handed to the output at a time by the streamed writer.
constexpr std::size_t kStreamPiece = std::size_t{1} << 20;

// Voxel sizes are the norms of the first three affine columns, and any further axis gets 1.
std::string header_with_offset(std::span<const std::uint64_t> dims, const RowMajorAffine& affine,
                               const std::string& datatype, std::uint64_t offset) {
  const std::size_t n = dims.size();
  std::string h = "mrtrix image\ndim: ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) h += ',';
    h += decimal(dims[i]);
  }
  h += "\nvox: ";
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) h += ',';
    h += i < 3 ? format_number(affine_column_norm(affine, i)) : std::string("1");
  }
  h += "\nlayout: ";
  // Layout +{n-1-i} gives the last axis the smallest stride, so the last axis varies fastest, as
  // in the row-major grids; three axes give +2,+1,+0.
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) h += ',';
    h += '+';
    h += decimal(n - 1 - i);
  }
  h += "\ndatatype: " + datatype + "\n";
  const double eps = std::numeric_limits<double>::epsilon();
  for (std::size_t r = 0; r < 3; ++r) {
    h += "transform: ";
    for (std::size_t c = 0; c < 3; ++c) {
      // Each rotation column is divided by its norm, so only directions remain; the epsilon keeps
      // a zero column from dividing by zero.
      h += format_number(affine_entry(affine, r, c) / std::max(affine_column_norm(affine, c), eps));
      h += ", ";
    }
    h += format_number(affine_entry(affine, r, 3));
    h += '\n';
  }
  // The data starts this many bytes into the same output, right after the header.
  h += "file: . " + decimal(offset) + "\nEND\n";
  return h;
}

}  // namespace

std::string mif_header(std::span<const std::uint64_t> dims, const RowMajorAffine& affine,
                       const std::string& datatype) {
  // The offset's digits are part of the header: iterate until the stated
  // offset equals the length, which changes only with the digit count.
  std::uint64_t offset = 0;
  // For example, a 190-byte header stating 0 becomes 192 bytes once it states 190, and stating 192
  // keeps it at 192, which is returned; the loop ends because the length grows only with the
  // offset's digit count.
  for (;;) {
    std::string header = header_with_offset(dims, affine, datatype, offset);
    if (header.size() == offset) return header;
    offset = header.size();
  }
}

Result<Ok> write_mif(const std::string& path, std::span<const std::uint64_t> dims, const RowMajorAffine& affine,
                     const std::string& datatype, std::span<const std::uint8_t> data) {
  const std::string header = mif_header(dims, affine, datatype);
  auto sink = open_sink_for_extension(path, kImageGzipLevel);
  if (!sink) return std::move(sink).error();
  ByteSink& out = **sink;
  // Header and data go to one stream, so the data begins exactly at the stated offset.
  const std::vector<std::uint8_t> header_bytes(header.begin(), header.end());
  auto written = out.write(header_bytes);
  if (!written) return written;
  written = out.write(data);
  if (!written) return written;
  return out.finish();
}

Result<Ok> write_mif_float32(const std::string& path, std::span<const std::uint64_t> dims,
                             const RowMajorAffine& affine, std::span<const float> values) {
  const std::vector<std::uint8_t> bytes = to_le_bytes<float>(values);
  return write_mif(path, dims, affine, "Float32LE", bytes);
}

Result<Ok> write_mif_float32(const std::string& path, std::span<const std::uint64_t> dims,
                             const RowMajorAffine& affine, const VoxelSource& source) {
  require(!dims.empty(), "an image has at least one axis");
  std::uint64_t voxels = 1;
  // All axes but the last count voxels, and the last counts channels per voxel; a single axis is
  // taken as that many one-channel voxels, which is why the product skips the last axis.
  for (std::size_t i = 0; i + 1 < dims.size(); ++i) {
    require(!__builtin_mul_overflow(voxels, dims[i], &voxels), "image size overflows 64 bits");
  }
  const std::uint64_t channels = dims.size() == 1 ? 1 : dims.back();
  if (dims.size() == 1) voxels = dims[0];
  const std::string header = mif_header(dims, affine, "Float32LE");
  auto sink = open_sink_for_extension(path, kImageGzipLevel);
  if (!sink) return std::move(sink).error();
  ByteSink& out = **sink;
  auto written = out.write(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(header.data()),
                                                         header.size()));
  if (!written) return written;
  // The file order is the grid's own (last axis fastest): voxels are taken
  // in turn and handed on in pieces.
  const std::uint64_t voxel_bytes = 4 * channels;
  // Voxels per write: 3 channels make 12-byte voxels and 1048576 / 12 = 87381 voxels, about a
  // megabyte; zero channels write only the header.
  const std::uint64_t per_piece = voxel_bytes == 0 ? 0 : std::max<std::uint64_t>(1, kStreamPiece / voxel_bytes);
  std::vector<float> values(channels);
  std::vector<std::uint8_t> piece;
  if (voxel_bytes > 0) piece.reserve(per_piece * voxel_bytes);
  for (std::uint64_t v = 0; v < voxels && voxel_bytes > 0; ++v) {
    const std::size_t at = piece.size();
    piece.resize(at + voxel_bytes);
    if (source(v, values)) {
      store_le_block(values.data(), channels, piece.data() + at);
    } else {
      // A voxel the source does not fill is written as zeros; the piece ends at this voxel, so
      // only its fresh bytes are cleared.
      std::fill(piece.begin() + static_cast<std::ptrdiff_t>(at), piece.end(), std::uint8_t{0});
    }
    if (piece.size() >= per_piece * voxel_bytes) {
      written = out.write(piece);
      if (!written) return written;
      piece.clear();
    }
  }
  // The last, partial piece.
  if (!piece.empty()) {
    written = out.write(piece);
    if (!written) return written;
  }
  return out.finish();
}

}  // namespace tul
