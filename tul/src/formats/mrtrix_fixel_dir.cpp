/*
 * Writes a container as an MRtrix fixel directory: an index image of (fixel count, first fixel)
 * per voxel, a directions image with one row per fixel, and, by the options, one image per
 * per-fixel (dpf) and per-voxel (dpv) array, each as .mif or NIfTI-2. write_mrtrix_fixel_dir first
 * checks that every file name is plain and distinct, then creates the directory and writes the
 * index, directions, dpf and dpv files in that order, returning the first failure; files already
 * written stay. Per-voxel data follows the mask: the m-th masked voxel in grid order owns the m-th
 * fixel count and the m-th row of each per-voxel array.
 */
#include "tul/formats/mrtrix_fixel_dir.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "files/file_output.hpp"
#include "tul/container_access.hpp"
#include "tul/formats/mif.hpp"
#include "tul/formats/nifti.hpp"
#include "tul/little_endian.hpp"
#include "tul/message.hpp"
#include "tul/typed_view.hpp"

namespace tul {
namespace {

namespace fs = std::filesystem;

// NIfTI's datatype code for unsigned 32-bit integers, used for the index image.
constexpr std::int16_t kNiftiUint32 = 768;

// Grid size X*Y*Z of a validated container: its mask holds that many bytes.
std::uint64_t grid_voxels(const TulContainer& container) {
  const auto& d = container.header.dimensions;
  std::uint64_t voxels = 1;
  for (std::uint64_t size : d) require(!__builtin_mul_overflow(voxels, size, &voxels), "grid size overflows");
  // The later loops index the mask by grid position, so it must hold one byte per voxel.
  require(container.mask.size() == voxels, "mask length differs from the grid");
  return voxels;
}

std::string file_name(std::string_view stem, const MrtrixFixelDirOptions& options) {
  std::string name(stem);
  name += options.nifti ? ".nii" : ".mif";
  return name;
}

// Every name that becomes a file must be a plain file name, and no two files
// of the directory may share a name: a per-fixel array called "index", or
// both "amplitude" and "peak_amp", would otherwise overwrite another file.
Result<Ok> check_file_stems(const TulContainer& container, const MrtrixFixelDirOptions& options) {
  // The two fixed files are claimed first, so no array can take their names.
  std::set<std::string, std::less<>> stems{"index", "directions"};
  const auto claim = [&](std::string_view group, std::string_view name, std::string_view stem) -> Result<Ok> {
    // A name must pass the component-name check before its stem is claimed; a stem already in the
    // set fails with the file name it would have written.
    if (Result<Ok> plain = check_component_name("array", group, name); !plain) return plain;
    if (!stems.emplace(stem).second) {
      return TulError::invalid_argument(
          format_message("array name '{}' in '{}' would write '{}', which another file of the fixel directory "
                         "already uses",
                         {name, group, file_name(stem, options)}));
    }
    return Ok{};
  };
  if (options.write_dpf_files) {
    for (const auto& entry : container.dpf) {
      // Per-fixel stems go through fixel_file_stem, so 'amplitude' claims 'peak_amp'; per-voxel
      // arrays share the same set under their own names.
      if (Result<Ok> ok = claim("dpf", entry.first, fixel_file_stem(entry.first)); !ok) return ok;
    }
  }
  if (options.write_dpv_files) {
    for (const auto& entry : container.dpv) {
      if (Result<Ok> ok = claim("dpv", entry.first, entry.first); !ok) return ok;
    }
  }
  return Ok{};
}

// Per grid voxel (last axis fastest) the pair (fixel count, first fixel);
// unmasked voxels keep (0, 0).
std::vector<std::uint32_t> index_pairs(const TulContainer& container, std::uint64_t voxels) {
  // For example, a mask 1,0,1 with 2 and 3 fixels gives the pairs (2,0), (0,0), (3,2): each first
  // fixel is the sum of the counts before it.
  std::vector<std::uint32_t> pairs(2 * voxels, 0);
  std::uint64_t m = 0;
  std::uint32_t first = 0;
  for (std::uint64_t g = 0; g < voxels; ++g) {
    // m counts masked voxels only, which is the container's per-voxel numbering.
    if (container.mask[g] == 0) continue;
    const std::uint32_t count = peaks_in_voxel(container, m);
    pairs[2 * g] = count;
    pairs[2 * g + 1] = first;
    first += count;  // never beyond the last offset, so no wrap
    ++m;
  }
  return pairs;
}

// The index pairs as a NIfTI image: reversed along x and y like every NIfTI
// image of the exports (each pair moving with its voxel, its values kept),
// stored first axis fastest, so the count volume precedes the first-fixel
// volume.
std::vector<std::uint8_t> nifti_index_bytes(const std::vector<std::uint32_t>& pairs,
                                            const std::array<std::uint64_t, 4>& dims) {
  const std::uint64_t nx = dims[0], ny = dims[1], nz = dims[2];
  std::vector<std::uint8_t> bytes(4 * pairs.size());
  std::uint8_t* at = bytes.data();
  // The output runs x fastest, then y, then z, with the pair element c slowest; the source is read
  // in its own z-fastest, pair-interleaved order with x and y mirrored, so for nx = 4 output x = 0
  // reads sx = 3.
  for (std::uint64_t c = 0; c < 2; ++c) {
    for (std::uint64_t z = 0; z < nz; ++z) {
      for (std::uint64_t y = 0; y < ny; ++y) {
        const std::uint64_t sy = ny > 1 ? ny - 1 - y : y;
        for (std::uint64_t x = 0; x < nx; ++x) {
          const std::uint64_t sx = nx > 1 ? nx - 1 - x : x;
          store_le<std::uint32_t>(at, pairs[((sx * ny + sy) * nz + z) * 2 + c]);
          at += 4;
        }
      }
    }
  }
  return bytes;
}

Result<Ok> write_float_image(const fs::path& directory, std::string_view stem, std::span<const std::uint64_t> dims,
                             const TulContainer& container, std::span<const float> values,
                             const MrtrixFixelDirOptions& options) {
  // The same stem becomes .nii through write_nifti2_flipped_xy, which receives the unflipped
  // affine, or .mif with the affine and grid order as they are.
  const std::string path = (directory / file_name(stem, options)).string();
  const RowMajorAffine& affine = container.header.voxel_to_rasmm;
  if (options.nifti) return write_nifti2_flipped_xy(path, dims, dims.size(), affine, values);
  return write_mif_float32(path, dims, affine, values);
}

Result<Ok> write_index(const TulContainer& container, const fs::path& directory, std::uint64_t voxels,
                       const MrtrixFixelDirOptions& options) {
  const auto& d = container.header.dimensions;
  // The pair is a fourth axis of size 2; the MIF layout makes that axis fastest, so the
  // interleaved pairs are written unchanged.
  const std::array<std::uint64_t, 4> dims{d[0], d[1], d[2], 2};
  const std::vector<std::uint32_t> pairs = index_pairs(container, voxels);
  const std::string path = (directory / file_name("index", options)).string();
  const RowMajorAffine& affine = container.header.voxel_to_rasmm;
  if (options.nifti) {
    // The NIfTI bytes are reordered here, so the x and y flip is applied to the affine here as
    // well.
    return write_nifti2(path, dims, dims.size(), affine_with_flipped_xy(affine, d[0], d[1]), kNiftiUint32,
                        nifti_index_bytes(pairs, dims));
  }
  return write_mif(path, dims, affine, "UInt32LE", to_le_bytes<std::uint32_t>(pairs));
}

Result<Ok> write_directions(const TulContainer& container, const fs::path& directory,
                            const MrtrixFixelDirOptions& options) {
  const Float3Rows rows = directions_rows(container);
  std::vector<float> values;
  values.reserve(3 * rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Float3 v = rows[i];
    values.insert(values.end(), v.begin(), v.end());
  }
  // Fixels become rows of three coordinates: an N x 3 x 1 image with the coordinate varying
  // fastest.
  const std::array<std::uint64_t, 3> dims{rows.size(), 3, 1};
  return write_float_image(directory, "directions", dims, container, values, options);
}

// One per-fixel array as (rows, columns, 1); surplus bytes past the last
// whole row are not part of the image.
Result<Ok> write_dpf(const TulContainer& container, const fs::path& directory, std::string_view name,
                     const MrtrixFixelDirOptions& options) {
  const auto found = container.dpf.find(name);
  if (found == container.dpf.end()) {
    return TulError::invalid_argument(format_message("missing DPF array '{}'", {name}));
  }
  const StoredArray& array = found->second;
  Result<std::vector<float>> values = to_f32_vec(array);
  if (!values) return std::move(values).error();
  // The row count comes from the byte length, column count and element type, and the float span is
  // cut to rows times columns.
  const std::uint64_t rows = whole_rows(array.bytes.size(), array.ncols, array.dtype);
  const std::array<std::uint64_t, 3> dims{rows, array.ncols, 1};
  const std::span<const float> whole(values->data(), rows * array.ncols);
  return write_float_image(directory, fixel_file_stem(name), dims, container, whole, options);
}

// One per-voxel array placed at the masked voxels of a zero grid: a 3-D image
// for one column, else 4-D with the columns as channels.
Result<Ok> write_dpv(const TulContainer& container, const fs::path& directory, std::string_view name,
                     std::uint64_t voxels, const MrtrixFixelDirOptions& options) {
  const auto found = container.dpv.find(name);
  if (found == container.dpv.end()) {
    return TulError::invalid_argument(format_message("missing DPV array '{}'", {name}));
  }
  const StoredArray& array = found->second;
  Result<std::vector<float>> values = to_f32_vec(array);
  if (!values) return std::move(values).error();
  const std::uint64_t columns = array.ncols;
  std::uint64_t total = 0;
  // The grid holds every voxel's columns one after another, so masked voxel g takes its row at g *
  // columns.
  require(!__builtin_mul_overflow(voxels, columns, &total), "per-voxel image size overflows");
  std::vector<float> grid(total, 0.0f);
  std::uint64_t m = 0;
  for (std::uint64_t g = 0; g < voxels; ++g) {
    if (container.mask[g] == 0) continue;
    // More masked voxels than stored rows stop the export; rows beyond the masked voxels are left
    // out.
    require((m + 1) * columns <= values->size(), "more masked voxels than per-voxel rows");
    std::copy(values->begin() + m * columns, values->begin() + (m + 1) * columns, grid.begin() + g * columns);
    ++m;
  }
  const auto& d = container.header.dimensions;
  // One column gives a plain 3-D image; otherwise the columns form a fourth axis.
  if (columns == 1) {
    const std::array<std::uint64_t, 3> dims{d[0], d[1], d[2]};
    return write_float_image(directory, name, dims, container, grid, options);
  }
  const std::array<std::uint64_t, 4> dims{d[0], d[1], d[2], columns};
  return write_float_image(directory, name, dims, container, grid, options);
}

}  // namespace

std::string_view fixel_file_stem(std::string_view dpf_name) {
  // Only 'amplitude' is renamed; the name check and the dpf writer both use this mapping, so the
  // stem checked is the file written.
  return dpf_name == "amplitude" ? "peak_amp" : dpf_name;
}

Result<Ok> write_mrtrix_fixel_dir(const TulContainer& container, const fs::path& directory,
                                  const MrtrixFixelDirOptions& options) {
  // Names are checked before the directory is created, so a clash leaves nothing on disk.
  if (Result<Ok> names = check_file_stems(container, options); !names) return names;
  if (Result<Ok> made = create_directory_tree(directory); !made) return made;
  // This also requires the mask length to match the grid before any image is written.
  const std::uint64_t voxels = grid_voxels(container);
  if (Result<Ok> r = write_index(container, directory, voxels, options); !r) return r;
  if (Result<Ok> r = write_directions(container, directory, options); !r) return r;
  if (options.write_dpf_files) {
    for (const auto& entry : container.dpf) {
      if (Result<Ok> r = write_dpf(container, directory, entry.first, options); !r) return r;
    }
  }
  if (options.write_dpv_files) {
    for (const auto& entry : container.dpv) {
      if (Result<Ok> r = write_dpv(container, directory, entry.first, voxels, options); !r) return r;
    }
  }
  return Ok{};
}

}  // namespace tul
