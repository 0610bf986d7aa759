/*
 * Exports one named spherical-harmonic array of a container as a 4-D float image in MIF, NIfTI-1
 * or NIfTI-2 form. The container overload checks the array name, the basis and the row count, then
 * wraps the masked rows in a VoxelSource that finds each grid voxel's row through grid_rows and
 * returns false outside the mask. The array overload picks the format and file extension and
 * passes that source to the matching writer, which pulls voxels from it while writing. The source
 * holds references to the container and to local vectors, so it is only valid during that call.
 */
#include "tul/formats/mrtrix_sh_image.hpp"

#include <array>
#include <string>
#include <vector>

#include "tul/formats/byte_sink.hpp"
#include "tul/formats/mif.hpp"
#include "tul/formats/nifti.hpp"
#include "tul/little_endian.hpp"
#include "tul/message.hpp"
#include "tul/typed_view.hpp"

namespace tul {
namespace {

constexpr std::string_view kRequiredBasis = "tournier07";
// Values of options.container; any value other than these two selects MIF.
constexpr std::uint8_t kNifti1 = 1;
constexpr std::uint8_t kNifti2 = 2;

// The number of grid voxels, refused when the image's value count does not
// fit in 64 bits.
Result<std::uint64_t> grid_voxels(const TulContainer& container, std::uint64_t columns) {
  const auto& dims = container.header.dimensions;
  std::uint64_t voxels = 1;
  std::uint64_t values = 0;
  bool overflow = false;
  // Every header dimension enters the voxel product, then the column count enters the value
  // product. A 100x100x60 grid with 45 columns gives 600000 voxels and 27000000 values.
  for (std::uint64_t d : dims) overflow = overflow || __builtin_mul_overflow(voxels, d, &voxels);
  overflow = overflow || __builtin_mul_overflow(voxels, columns, &values);
  if (overflow) {
    return TulError::format(format_message("SH image of [{}, {}, {}, {}] values does not fit in memory",
                                           {decimal(dims[0]), decimal(dims[1]), decimal(dims[2]), decimal(columns)}));
  }
  // grid_rows reads one mask entry per grid voxel, so the mask length must equal the voxel
  // product.
  require(container.mask.size() == voxels, "mask length differs from the grid");
  return voxels;
}

// For each grid voxel, its row among the masked voxels' rows, or kNoRow
// outside the mask.
constexpr std::uint64_t kNoRow = ~std::uint64_t{0};

// Masked voxels take rows in grid order, so a mask {0, 1, 1, 0} gives {kNoRow, 0, 1, kNoRow}. A
// mask with more set voxels than the array has rows is refused, because those rows would lie past
// the data.
std::vector<std::uint64_t> grid_rows(const TulContainer& container, std::uint64_t voxels, std::uint64_t rows) {
  std::vector<std::uint64_t> row_of(voxels, kNoRow);
  std::uint64_t m = 0;
  for (std::uint64_t g = 0; g < voxels; ++g) {
    if (container.mask[g] == 0) continue;
    require(m < rows, "more masked voxels than SH rows");
    row_of[g] = m++;
  }
  return row_of;
}

}  // namespace

// Returns the path unchanged when its file name already ends with the suffix; otherwise it drops
// the last extension and appends '.' and the suffix. For example "out/sh.mif" with "nii" gives
// "out/sh.nii", and "sh.nii" with "nii.gz" gives "sh.nii.gz".
std::filesystem::path with_required_extension(const std::filesystem::path& path, std::string_view suffix) {
  const std::string& text = path.native();
  const std::string name = path.filename().native();
  if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return path;
  }
  // The file name is the tail of the path's text; everything before it is
  // kept as it is.
  std::string stem = name;
  // A dot at the start of the name is not treated as an extension, so ".sh" keeps its whole text
  // and becomes ".sh.mif".
  if (const std::size_t dot = stem.rfind('.'); dot != std::string::npos && dot != 0) stem.resize(dot);
  std::string out = text.substr(0, text.size() - name.size());
  out += stem;
  out += '.';
  out += suffix;
  return std::filesystem::path(std::move(out));
}

Result<Ok> write_mrtrix_sh_image(const TulContainer& container, const std::filesystem::path& path,
                                 const MrtrixShExportOptions& options) {
  const TulHeader& header = container.header;
  const auto found = container.sh.find(options.array_name);
  if (found == container.sh.end()) {
    return TulError::invalid_argument(format_message("no SH array named '{}'", {options.array_name}));
  }
  const StoredArray& array = found->second;

  // Other bases (and the alias "mrtrix") would need a conversion this export
  // does not make.
  const std::string basis = header.sh_basis.value_or("");
  if (basis != kRequiredBasis) {
    return TulError::invalid_argument(
        format_message("MRtrix SH export requires SH_BASIS=tournier07, found '{}'", {basis}));
  }

  // Rows are derived from the byte size, column count and element type, and must match the
  // header's voxel count.
  const std::uint64_t rows = whole_rows(array.bytes.size(), array.ncols, array.dtype);
  if (rows != header.nb_voxels) {
    return TulError::format(format_message("SH array '{}' has {} rows but dataset has {} voxels",
                                           {options.array_name, decimal(rows), decimal(header.nb_voxels)}));
  }

  // Float32 rows are read in place; other types are converted once.
  const bool in_place = array.dtype == TulDtype::Float32;
  // Filled only when the array is not float32; the source below reads it by reference.
  std::vector<float> converted;
  if (!in_place) {
    Result<std::vector<float>> values = to_f32_vec(array);
    if (!values) return std::move(values).error();
    converted = std::move(values).value();
  }
  const std::uint64_t columns = array.ncols;
  Result<std::uint64_t> voxels = grid_voxels(container, columns);
  if (!voxels) return std::move(voxels).error();
  const std::vector<std::uint64_t> row_of = grid_rows(container, *voxels, rows);
  // Copies one row of `columns` values into out. In place, the row starts at byte row * columns *
  // 4 of the stored little-endian data. The NIfTI writers shown store zeros for voxels where this
  // returns false.
  const VoxelSource source = [&](std::uint64_t voxel, std::span<float> out) {
    const std::uint64_t row = row_of[voxel];
    if (row == kNoRow) return false;
    if (in_place) {
      load_le_block(array.bytes.data() + row * columns * sizeof(float), columns, out.data());
    } else {
      std::copy_n(converted.begin() + static_cast<std::ptrdiff_t>(row * columns), columns, out.begin());
    }
    return true;
  };

  // The fourth axis runs over the SH coefficients, one per column.
  const std::array<std::uint64_t, 4> dims{header.dimensions[0], header.dimensions[1], header.dimensions[2], columns};
  return write_mrtrix_sh_image(dims, header.voxel_to_rasmm, source, path, options);
}

Result<Ok> write_mrtrix_sh_image(const std::array<std::uint64_t, 4>& dims, const RowMajorAffine& affine,
                                 const VoxelSource& source, const std::filesystem::path& path,
                                 const MrtrixShExportOptions& options) {
  // A .gz ending or the gzip option selects compression; with_required_extension then keeps or
  // adds the matching ".gz" suffix.
  const bool gz = has_gz_extension(path.string()) || options.gzip;
  if (options.container == kNifti2) {
    const std::string target = with_required_extension(path, gz ? "nii.gz" : "nii").string();
    return write_nifti2_flipped_xy(target, dims, dims.size(), affine, source);
  }
  if (options.container == kNifti1) {
    const std::string target = with_required_extension(path, gz ? "nii.gz" : "nii").string();
    return write_nifti1_sh_image(target, dims, affine, source);
  }
  // Any other container value writes float32 MIF.
  const std::string target = with_required_extension(path, gz ? "mif.gz" : "mif").string();
  return write_mif_float32(target, dims, affine, source);
}

}  // namespace tul
