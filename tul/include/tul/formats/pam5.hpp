#pragma once
// DIPY's PAM5 files (peaks and metrics in HDF5): a root attribute "version"
// = "0.0.1" and a group "pam" holding the sphere, the affine, fixed peak
// slots per voxel (pam_peaks.hpp), per-voxel scalars, SH coefficients in
// DIPY's descoteaux07 convention, an ODF sampled on the file's sphere when
// the container has one, and the scalars "total_weight" and "ang_thr".
// Every per-voxel dataset is X x Y x Z [x ...] in grid order (z fastest);
// voxels outside the mask hold the fill value.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tul/container.hpp"
#include "tul/result.hpp"

namespace tul {

struct Pam5Options {
  // true: "shm_coeff" in descoteaux07; false: descoteaux07_legacy.
  bool non_legacy_sh = false;
};

// Creates (or truncates) `path` and writes the container into it; the
// container is only read. A failure may leave a partly written file, which
// the caller removes; a file system that fails (full, or an I/O error) fails
// the write, and every HDF5 object of the file is released on every path.
// Safe to call from any thread: the HDF5 calls are serialised process-wide.
Result<Ok> write_pam5(const TulContainer& container, const std::filesystem::path& path, const Pam5Options& options);

// The datasets of group "pam" that `write_pam5` names itself for a container
// whose one-column per-fixel arrays are `dpf_names`, with SH coefficients in
// a known basis (`sh`) and an ODF on the file's sphere (`odf`): the fixed
// ones, the slot datasets, "shm_coeff" and "odf" as they apply. Every
// one-column per-voxel array is written beside them under its own name, so a
// per-voxel array of one of these names (or of a name below one, which
// would make it a group) cannot be written.
std::vector<std::string> pam5_own_dataset_names(std::span<const std::string> dpf_names, bool sh, bool odf);

// The datasets of group "pam" that a PAM5 reader takes for its own, whatever
// the writer wrote: DIPY's load_pam returns each of these as the attribute
// of that name ("sphere_vertices" as its sphere, "total_weight" and
// "ang_thr" as numbers), "odf" and the matrix "B" among them, although this
// writer writes no "B", and an "odf" only for a sampled ODF. A per-voxel map
// of one of these names would come back as something it is not.
std::vector<std::string> pam5_reader_dataset_names();

// How many HDF5 objects (files, groups, datasets, attributes, named
// datatypes) are open in the process; 0 whenever no write is running.
std::uint64_t open_hdf5_object_count();

// PAM_METADATA's value, else the free header key "_TUL_PAM_TOTAL_WEIGHT"
// (or "_TUL_PAM_ANG_THR") when it holds a JSON number; absent otherwise.
std::optional<double> resolve_pam_total_weight(const TulContainer& container);
std::optional<double> resolve_pam_ang_thr(const TulContainer& container);

}  // namespace tul
