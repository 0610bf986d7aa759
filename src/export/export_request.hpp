#pragma once
// Checks of an export request that need no work: what the chosen output
// format requires of the options, the names that become file names, and the
// affine. Both exports make them before anything is computed or written, so
// that a request that can only fail does so at once.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_error.hpp"
#include "export/output_format.hpp"
#include "tul/nifti_canon.hpp"

namespace orvane {

// The voxel-to-world affine must be finite in its first three rows, and its
// 3 x 3 part must not be singular: a zero or dependent column would give
// voxel sizes of 0 and an orientation made up for the missing axis. No
// column may be longer than the largest float32, in which the outputs hold
// the voxel sizes.
CoreResult<Ok> check_export_affine(const tul::Affine& affine);

// What a SHORE export asks of its output format.
struct ShoreExportRequestFacts {
  OutputFormat format = OutputFormat::TulArchive;
  bool peaks = true;
  bool anisotropic_power = true;
  bool microstructure = true;
  std::string_view field_name = "coefficients";
  // The SH array's columns, which its file name in the container formats
  // carries; absent where the SH order is one the export refuses.
  std::optional<std::uint64_t> sh_columns;
  std::span<const std::string> dpv_names;
  // Whether the caller's mask selects any voxel; absent without a mask.
  std::optional<bool> mask_selects_voxels;
};

// The fixel directory needs fixels (peaks on, a mask with voxels); PAM5 needs
// the peaks; the formats that read the SH array by its fixed name need
// `field_name` "coefficients"; the container directory and archive store each
// array in a file named after it, so `field_name` must be a plain file name
// there, short enough that "sh/NAME.COLUMNS.float32" holds its last
// component in 255 bytes. The `dpvs` names must be plain file names in every format (PAM5
// would read "a/b" as a path out of its group), and none may be a name the
// export writes itself in that format: one of `reserved_dpv_names`, or in a
// DSI Studio file a record the fibre-file writer names itself ("fa0",
// "index0", "odf0", "z0", "dimension", "mask" …), though such a map would
// not be written there. In PAM5 neither may one be a dataset a PAM5 reader
// takes for its own ("odf", "B": `tul::pam5_reader_dataset_names`), and in
// every format a name holds at most 247 bytes of UTF-8, for the container
// formats make it a file name.
CoreResult<Ok> check_shore_export_request(const ShoreExportRequestFacts& facts);

// The names a caller's per-voxel map may not take in a SHORE export with
// these facts, because the export writes its own array of that name in the
// format: the per-voxel maps it computes, where the format carries them, and
// the datasets the PAM5 writer names itself.
std::vector<std::string> reserved_dpv_names(const ShoreExportRequestFacts& facts);

// The SS3T export's one format need: a fixel directory needs a mask with
// voxels.
CoreResult<Ok> check_ss3t_export_request(OutputFormat format, bool mask_selects_voxels);

// Peaks are found on SH series of degree at most `tul::kLargestPeakDegree`:
// a request whose peaks would be found on a higher `degree` is refused, as
// "{argument} must be an integer ≤ 20 where peaks are extracted, got
// {degree}: …; {remedy}" (`argument` names the argument that sets the
// degree).
CoreResult<Ok> check_peak_degree(std::string_view argument, std::uint64_t degree, std::string_view remedy);

// The last guard before a fixel directory is written: MRtrix cannot read a
// directory whose directions image has no row.
CoreResult<Ok> check_fixel_count(OutputFormat format, std::uint64_t fixels);

}  // namespace orvane
