#include "tul/formats/mrtrix_sh_image.hpp"

#include <array>
#include <string>
#include <vector>

#include "tul/formats/byte_sink.hpp"
#include "tul/formats/mif.hpp"
#include "tul/formats/nifti.hpp"
#include "tul/message.hpp"
#include "tul/typed_view.hpp"

namespace tul {
namespace {

constexpr std::string_view kRequiredBasis = "tournier07";
constexpr std::uint8_t kNifti1 = 1;
constexpr std::uint8_t kNifti2 = 2;

// The masked voxels' rows placed into a zero grid of X*Y*Z voxels, `columns`
// values each, in grid order (last axis fastest, channel fastest of all).
Result<std::vector<float>> dense_sh_grid(const TulContainer& container, std::span<const float> rows,
                                         std::uint64_t columns) {
  const auto& dims = container.header.dimensions;
  std::uint64_t voxels = 1;
  std::uint64_t values = 0;
  bool overflow = false;
  for (std::uint64_t d : dims) overflow = overflow || __builtin_mul_overflow(voxels, d, &voxels);
  overflow = overflow || __builtin_mul_overflow(voxels, columns, &values);
  if (overflow) {
    return TulError::format(format_message("SH image of [{}, {}, {}, {}] values does not fit in memory",
                                           {decimal(dims[0]), decimal(dims[1]), decimal(dims[2]), decimal(columns)}));
  }
  require(container.mask.size() == voxels, "mask length differs from the grid");
  std::vector<float> grid(values, 0.0f);
  std::uint64_t m = 0;
  for (std::uint64_t g = 0; g < voxels; ++g) {
    if (container.mask[g] == 0) continue;
    require((m + 1) * columns <= rows.size(), "more masked voxels than SH rows");
    std::copy(rows.begin() + m * columns, rows.begin() + (m + 1) * columns, grid.begin() + g * columns);
    ++m;
  }
  return grid;
}

}  // namespace

std::filesystem::path with_required_extension(const std::filesystem::path& path, std::string_view suffix) {
  const std::string& text = path.native();
  const std::string name = path.filename().native();
  if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
    return path;
  }
  // The file name is the tail of the path's text; everything before it is
  // kept as it is.
  std::string stem = name;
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

  const std::uint64_t rows = whole_rows(array.bytes.size(), array.ncols, array.dtype);
  if (rows != header.nb_voxels) {
    return TulError::format(format_message("SH array '{}' has {} rows but dataset has {} voxels",
                                           {options.array_name, decimal(rows), decimal(header.nb_voxels)}));
  }

  Result<std::vector<float>> converted = to_f32_vec(array);
  if (!converted) return std::move(converted).error();
  const std::uint64_t columns = array.ncols;
  Result<std::vector<float>> grid = dense_sh_grid(container, *converted, columns);
  if (!grid) return std::move(grid).error();

  const bool gz = has_gz_extension(path.string()) || options.gzip;
  const std::array<std::uint64_t, 4> dims{header.dimensions[0], header.dimensions[1], header.dimensions[2], columns};
  const RowMajorAffine& affine = header.voxel_to_rasmm;
  if (options.container == kNifti2) {
    const std::string target = with_required_extension(path, gz ? "nii.gz" : "nii").string();
    return write_nifti2_flipped_xy(target, dims, dims.size(), affine, *grid);
  }
  if (options.container == kNifti1) {
    const std::string target = with_required_extension(path, gz ? "nii.gz" : "nii").string();
    return write_nifti1_sh_image(target, dims, affine, *grid);
  }
  const std::string target = with_required_extension(path, gz ? "mif.gz" : "mif").string();
  return write_mif_float32(target, dims, affine, *grid);
}

}  // namespace tul
