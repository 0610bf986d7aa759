/*
 * Writes NIfTI-2 images and supplies the voxel-ordering helpers that the NIfTI-1 writer shares. A
 * 540-byte header is built from the sizes, the affine and a datatype code, then written with four
 * zero extension bytes and the data through a sink chosen by the path's extension. The flipped
 * writers gather voxels from a VoxelSource indexed x slowest and z fastest, and lay them out x
 * fastest with x and y reversed. affine_with_flipped_xy moves the affine so that each stored voxel
 * keeps its world point. The helpers accept only three or four axes and stop on sizes whose
 * product overflows 64 bits.
 */
#include <algorithm>
#include <array>
#include <limits>
#include <vector>

#include "tul/formats/byte_sink.hpp"
#include "tul/formats/nifti.hpp"
#include "tul/little_endian.hpp"

namespace tul {
namespace {

constexpr std::size_t kNifti2HeaderSize = 540;
// 544 is the 540-byte header plus 4 extension bytes; the fixel directory check expects exactly
// this offset.
constexpr std::int64_t kNifti2DataOffset = 544;
// Deflate effort of compressed images: fast, since they are large.
constexpr int kImageGzipLevel = 1;

// Bits per element for the NIfTI datatype codes: 16 float32, 64 float64, 128 RGB24, 256 int8, 512
// uint16 and 768 uint32. Any other code is handed to fail.
std::int16_t bitpix_of(std::int16_t datatype) {
  switch (datatype) {
    case 16:
      return 32;
    case 64:
      return 64;
    case 128:
      return 24;
    case 256:
      return 8;
    case 512:
      return 16;
    case 768:
      return 32;
    default:
      fail("NIfTI datatype code without a known element size");
  }
}

void require_axes(std::span<const std::uint64_t> dims, std::size_t n_axes) {
  require(n_axes == 3 || n_axes == 4, "NIfTI images here have three or four axes");
  require(dims.size() >= n_axes, "fewer sizes than axes");
}

// Multiplies only the first n_axes sizes, so extra entries in dims are ignored. For {10, 20, 30,
// 45} with four axes the result is 270000.
std::uint64_t checked_product(std::span<const std::uint64_t> dims, std::size_t n_axes) {
  std::uint64_t total = 1;
  for (std::size_t i = 0; i < n_axes; ++i) {
    require(!__builtin_mul_overflow(total, dims[i], &total), "image size overflows 64 bits");
  }
  return total;
}

// Offsets follow the NIfTI-2 layout: dim at 16, pixdim at 104, vox_offset at 168, scl_slope at
// 176, sform_code at 348, srow rows at 400 and xyzt_units at 500. qform_code is left zero, so the
// srow rows state the affine.
std::array<std::uint8_t, kNifti2HeaderSize> nifti2_header(std::span<const std::uint64_t> dims, std::size_t n_axes,
                                                          const RowMajorAffine& affine, std::int16_t datatype) {
  std::array<std::uint8_t, kNifti2HeaderSize> h{};
  std::uint8_t* p = h.data();
  store_le<std::int32_t>(p + 0, static_cast<std::int32_t>(kNifti2HeaderSize));
  const std::array<std::uint8_t, 8> magic{0x6E, 0x2B, 0x32, 0x00, 0x0D, 0x0A, 0x1A, 0x0A};
  std::copy(magic.begin(), magic.end(), p + 4);
  store_le<std::int16_t>(p + 12, datatype);
  store_le<std::int16_t>(p + 14, bitpix_of(datatype));
  store_le<std::int64_t>(p + 16, static_cast<std::int64_t>(n_axes));
  for (std::size_t i = 1; i < 8; ++i) {
    // Axes past n_axes are given size 1.
    const std::uint64_t size = i <= n_axes ? dims[i - 1] : 1;
    require(size <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), "axis size beyond int64");
    store_le<std::int64_t>(p + 16 + 8 * i, static_cast<std::int64_t>(size));
  }
  // pixdim[0] is 0. pixdim[1] to pixdim[3] are the affine's column lengths, and pixdim[4] to
  // pixdim[7] are 1.
  store_le<double>(p + 104, 0.0);
  for (std::size_t j = 0; j < 3; ++j) store_le<double>(p + 112 + 8 * j, affine_column_norm(affine, j));
  for (std::size_t i = 4; i < 8; ++i) store_le<double>(p + 104 + 8 * i, 1.0);
  store_le<std::int64_t>(p + 168, kNifti2DataOffset);
  store_le<double>(p + 176, 1.0);  // scl_slope
  store_le<std::int32_t>(p + 348, 1);  // sform_code: scanner-anatomical
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 4; ++c) store_le<double>(p + 400 + 32 * r + 8 * c, affine_entry(affine, r, c));
  }
  store_le<std::int32_t>(p + 500, 2);  // xyzt_units: millimetres
  return h;
}

// Calls fn(linear index in last-axis-fastest order) for every voxel, the
// voxels enumerated first axis fastest.
template <class Fn>
void for_each_fortran_index(std::span<const std::uint64_t> dims, std::size_t n_axes, Fn&& fn) {
  // For dims {2, 3, 1} with three axes, fn receives 0, 3, 1, 4, 2, 5, which reads a C-ordered
  // array in Fortran order.
  const std::uint64_t d0 = dims[0], d1 = dims[1], d2 = dims[2];
  const std::uint64_t d3 = n_axes == 4 ? dims[3] : 1;
  for (std::uint64_t i3 = 0; i3 < d3; ++i3) {
    for (std::uint64_t i2 = 0; i2 < d2; ++i2) {
      for (std::uint64_t i1 = 0; i1 < d1; ++i1) {
        for (std::uint64_t i0 = 0; i0 < d0; ++i0) {
          fn(i3 + d3 * (i2 + d2 * (i1 + d1 * i0)));
        }
      }
    }
  }
}

}  // namespace

// The data bytes are written as given, after the header and four zero bytes that end at offset
// 544. The caller supplies them already in Fortran order and of the stated datatype. The first
// failed write, or else the result of finish, is returned.
Result<Ok> write_nifti2(const std::string& path, std::span<const std::uint64_t> dims, std::size_t n_axes,
                        const RowMajorAffine& affine, std::int16_t datatype, std::span<const std::uint8_t> data) {
  require_axes(dims, n_axes);
  const auto header = nifti2_header(dims, n_axes, affine, datatype);
  auto sink = open_sink_for_extension(path, kImageGzipLevel);
  if (!sink) return std::move(sink).error();
  ByteSink& out = **sink;
  const std::array<std::uint8_t, 4> no_extension{};
  for (std::span<const std::uint8_t> part : {std::span<const std::uint8_t>(header),
                                             std::span<const std::uint8_t>(no_extension), data}) {
    auto written = out.write(part);
    if (!written) return written;
  }
  return out.finish();
}

// Values are in C order, x slowest and channel fastest: index ((x * ny + y) * nz + z) * nc + c.
// Each destination (x, y) copies the whole z-and-channel run of its mirrored source column. With
// nx = 3 and reverse_x, destination x = 0 takes source x = 2.
void flip_volume_axes(std::vector<float>& values, std::span<const std::uint64_t> dims, std::size_t n_axes,
                      bool reverse_x, bool reverse_y) {
  require_axes(dims, n_axes);
  const std::uint64_t nx = dims[0], ny = dims[1], nz = dims[2];
  // A channel size that is absent or zero counts as one channel.
  const std::uint64_t nc = n_axes == 3 || dims[3] == 0 ? 1 : dims[3];
  // out keeps the input length. Entries past the volume end up zero, as does every entry when a
  // spatial axis has size zero.
  std::vector<float> out(values.size(), 0.0f);
  if (nx != 0 && ny != 0 && nz != 0) {
    std::uint64_t voxels = 1;
    for (std::uint64_t d : {nx, ny, nz, nc}) require(!__builtin_mul_overflow(voxels, d, &voxels), "volume size overflow");
    require(values.size() >= voxels, "fewer values than the volume holds");
    for (std::uint64_t x = 0; x < nx; ++x) {
      const std::uint64_t sx = reverse_x ? nx - 1 - x : x;
      for (std::uint64_t y = 0; y < ny; ++y) {
        const std::uint64_t sy = reverse_y ? ny - 1 - y : y;
        // A z row of C-value voxels is contiguous in both lists.
        const float* src = values.data() + (sx * ny + sy) * nz * nc;
        std::copy(src, src + nz * nc, out.data() + (x * ny + y) * nz * nc);
      }
    }
  }
  values = std::move(out);
}

// The same Fortran-order walk stored as a list, with capacity reserved to the checked size.
std::vector<std::uint64_t> fortran_order_indices(std::span<const std::uint64_t> dims, std::size_t n_axes) {
  require_axes(dims, n_axes);
  std::vector<std::uint64_t> out;
  out.reserve(checked_product(dims, n_axes));
  for_each_fortran_index(dims, n_axes, [&](std::uint64_t i) { out.push_back(i); });
  return out;
}

// Stores each value as four little-endian bytes in Fortran order; any values past the image size
// are not used.
std::vector<std::uint8_t> fortran_ordered_f32_bytes(std::span<const float> values, std::span<const std::uint64_t> dims,
                                                    std::size_t n_axes) {
  require_axes(dims, n_axes);
  const std::uint64_t total = checked_product(dims, n_axes);
  require(values.size() >= total, "fewer values than the image holds");
  std::uint64_t byte_count = 0;
  require(!__builtin_mul_overflow(total, std::uint64_t{4}, &byte_count), "image byte size overflow");
  std::vector<std::uint8_t> bytes(byte_count);
  std::uint8_t* at = bytes.data();
  for_each_fortran_index(dims, n_axes, [&](std::uint64_t i) {
    store_le<float>(at, values[i]);
    at += 4;
  });
  return bytes;
}

// For each axis longer than one voxel, the translation moves to the last voxel and the column is
// negated, so reversed index size-1-i lands where i did. With size 4, a 2 mm x column and
// translation 10, the result has translation 16 and column -2; voxel 0 then sits at 16, where
// voxel 3 was.
RowMajorAffine affine_with_flipped_xy(const RowMajorAffine& affine, std::uint64_t x_size, std::uint64_t y_size) {
  RowMajorAffine a = affine;
  for (std::size_t axis = 0; axis < 2; ++axis) {
    const std::uint64_t size = axis == 0 ? x_size : y_size;
    if (size <= 1) continue;
    for (std::size_t r = 0; r < 3; ++r) {
      a[r * 4 + 3] += a[r * 4 + axis] * static_cast<double>(size - 1);
      a[r * 4 + axis] = -a[r * 4 + axis];
    }
  }
  return a;
}

std::vector<std::uint8_t> flipped_fortran_f32_bytes(std::span<const std::uint64_t> dims, std::size_t n_axes,
                                                    const VoxelSource& source) {
  require_axes(dims, n_axes);
  const std::uint64_t total = checked_product(dims, n_axes);
  std::uint64_t byte_count = 0;
  require(!__builtin_mul_overflow(total, std::uint64_t{4}, &byte_count), "image byte size overflow");
  std::vector<std::uint8_t> bytes(byte_count);
  // An empty image returns here, before the source is ever called.
  if (total == 0) return bytes;
  const std::uint64_t nx = dims[0], ny = dims[1], nz = dims[2];
  const std::uint64_t nc = n_axes == 4 ? dims[3] : 1;
  // One output row (fixed z, y and channel) is X values: the rows of all
  // channels for one (z, y) are gathered in a tile, then copied out, so both
  // the voxels and the output are visited in whole runs. Reversing an axis
  // of one voxel changes nothing, so both axes are always walked backwards.
  std::vector<float> tile(nx * nc);
  std::vector<float> voxel(nc);
  const std::uint64_t plane = nx * ny;
  for (std::uint64_t z = 0; z < nz; ++z) {
    for (std::uint64_t y = 0; y < ny; ++y) {
      const std::uint64_t sy = ny - 1 - y;
      for (std::uint64_t x = 0; x < nx; ++x) {
        const std::uint64_t sx = nx - 1 - x;
        // The source is asked for the mirrored voxel by its grid index, x slowest and z fastest. A
        // voxel it reports as absent is stored as zero in every channel.
        const bool filled = source((sx * ny + sy) * nz + z, voxel);
        for (std::uint64_t c = 0; c < nc; ++c) tile[c * nx + x] = filled ? voxel[c] : 0.0f;
      }
      for (std::uint64_t c = 0; c < nc; ++c) {
        // Channel c's row for (z, y) starts at Fortran index (c * nz + z) * nx * ny + y * nx. With
        // nx = 4, ny = 3 and nz = 2, the row for c = 1, z = 0, y = 2 starts at value 32, which is
        // byte 128.
        store_le_block(tile.data() + c * nx, nx, bytes.data() + 4 * ((c * nz + z) * plane + y * nx));
      }
    }
  }
  return bytes;
}

Result<Ok> write_nifti2_flipped_xy(const std::string& path, std::span<const std::uint64_t> dims, std::size_t n_axes,
                                   const RowMajorAffine& affine, const VoxelSource& source) {
  require_axes(dims, n_axes);
  // Data and affine are flipped together so the image keeps its place in world space; datatype 16
  // is float32.
  const RowMajorAffine moved = dims[0] > 1 || dims[1] > 1 ? affine_with_flipped_xy(affine, dims[0], dims[1]) : affine;
  const std::vector<std::uint8_t> bytes = flipped_fortran_f32_bytes(dims, n_axes, source);
  return write_nifti2(path, dims, n_axes, moved, 16, bytes);
}

Result<Ok> write_nifti2_flipped_xy(const std::string& path, std::span<const std::uint64_t> dims, std::size_t n_axes,
                                   const RowMajorAffine& affine, std::span<const float> values) {
  require_axes(dims, n_axes);
  const std::uint64_t total = checked_product(dims, n_axes);
  // The span must hold exactly one value per voxel and channel.
  require(values.size() == total, "value count differs from the image size");
  return write_nifti2_flipped_xy(path, dims, n_axes, affine, dense_voxel_source(values, n_axes == 4 ? dims[3] : 1));
}

}  // namespace tul
