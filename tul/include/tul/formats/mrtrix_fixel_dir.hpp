#pragma once
// A container's fixels as an MRtrix fixel directory:
//   index.{mif,nii}       (X, Y, Z, 2) uint32: per voxel the fixel count and
//                         the index of its first fixel
//   directions.{mif,nii}  (N, 3, 1) float32: one direction per fixel
//   <stem>.{mif,nii}      (rows, columns, 1) float32 per per-fixel array; the
//                         array "amplitude" is stored as "peak_amp"
//   <name>.{mif,nii}      (X, Y, Z[, columns]) float32 per per-voxel array,
//                         zero outside the mask
// Every file carries the container's voxel-to-world matrix. NIfTI files are
// single-file NIfTI-2 with the first two axes reversed like every NIfTI image
// of the MRtrix exports; nothing is compressed.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tul/container.hpp"
#include "tul/directory_verdict.hpp"
#include "tul/result.hpp"

namespace tul {

struct MrtrixFixelDirOptions {
  // NIfTI-2 ".nii" files when set, ".mif" files otherwise.
  bool nifti = false;
  // One file per array of the "dpf" map.
  bool write_dpf_files = true;
  // One file per array of the "dpv" map.
  bool write_dpv_files = false;
};

// Writes the directory (created with its parents; an existing one is used
// and same-named files are replaced). Array names become file names: a name
// that is not a plain file name, or whose file would replace another file of
// the directory, is refused before anything is created. On a later failure
// the files already written stay; the caller owns the clean-up.
Result<Ok> write_mrtrix_fixel_dir(const TulContainer& container, const std::filesystem::path& directory,
                                  const MrtrixFixelDirOptions& options);

// The file stem of a per-fixel array: its name, but "peak_amp" for
// "amplitude".
std::string_view fixel_file_stem(std::string_view dpf_name);

// Whether `directory` holds nothing but one output of
// `write_mrtrix_fixel_dir` without per-voxel files, its per-fixel arrays
// (one column each) among `dpf_names`: plain files of one kind (".nii" or
// ".mif") named exactly as the writer names them, the index and directions
// images among them (nothing mounted there), and every image with a header
// such as the writer makes (the index (X, Y, Z, 2) uint32, the directions
// (N, 3, 1) float32, each per-fixel image (N, 1, 1) float32 with the same N)
// and the size that header gives. When it does (an empty directory counts,
// as nothing of it could be lost), the verdict gives every entry judged;
// otherwise why not, naming the first entry in byte order that does not
// belong, for a message.
DirectoryVerdict judge_mrtrix_fixel_dir(const std::filesystem::path& directory,
                                        std::span<const std::string> dpf_names);

}  // namespace tul
