#pragma once
// A container's SH coefficients as one dense 4-D MRtrix SH image (X, Y, Z, C):
// float32, the masked voxels' rows in place, zero outside the mask. The
// coefficients must already be in the tournier07 basis; nothing converts
// them here.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tul/container.hpp"
#include "tul/formats/image_affine.hpp"
#include "tul/formats/voxel_source.hpp"
#include "tul/result.hpp"

namespace tul {

struct MrtrixShExportOptions {
  // The array of the "sh" map to write.
  std::string array_name = "coefficients";
  // Compress even when the path's extension is not "gz".
  bool gzip = false;
  // The file form: 1 NIfTI-1, 2 NIfTI-2, anything else MIF.
  std::uint8_t container = 0;
};

// Writes the image at `path`, or at the name `with_required_extension` gives
// for the chosen form ("mif", "mif.gz", "nii" or "nii.gz"). Every check runs
// before anything is created on disk.
Result<Ok> write_mrtrix_sh_image(const TulContainer& container, const std::filesystem::path& path,
                                 const MrtrixShExportOptions& options);

// The same image for a caller that holds no container: its size (X, Y, Z,
// C), its voxel-to-RAS+ affine and where its voxel values come from. The
// options' array name is not used.
Result<Ok> write_mrtrix_sh_image(const std::array<std::uint64_t, 4>& dims, const RowMajorAffine& affine,
                                 const VoxelSource& source, const std::filesystem::path& path,
                                 const MrtrixShExportOptions& options);

// `path` unchanged when its file name ends with `suffix` (no leading dot;
// the bare ending counts, so "outnii" ends with "nii"); otherwise the path
// with the file name's last extension (from its last dot, unless that dot
// starts the name) replaced by "." and `suffix`. The path is kept byte for
// byte otherwise.
std::filesystem::path with_required_extension(const std::filesystem::path& path, std::string_view suffix);

}  // namespace tul
