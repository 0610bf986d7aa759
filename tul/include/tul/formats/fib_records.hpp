#pragma once
// The records of a DSI Studio fibre file, built from a finished container:
// the grid, the sphere, the mask, per-rank peak records, an optional z0, the
// sampled ODFs in chunks and the per-voxel scalar maps, in the order the
// reader expects them. Two forms: sparse (".fz": per-voxel records hold the
// masked voxels only and the ODF chunks and scalar maps are quantised to
// bytes) and full (".fib.gz": the whole grid in float32).
//
// Output grids list their voxels with the first axis fastest: voxel
// (c0, c1, c2) of dims (n0, n1, n2) is c0 + n0 * (c1 + n1 * c2).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tul/container.hpp"
#include "tul/formats/mat_records.hpp"

namespace tul {

// Extra header keys that steer the builder.
inline constexpr std::string_view kDsiVoxelPolicyKey = "_TUL_DSISTUDIO_VOXEL_POLICY";
inline constexpr std::string_view kDsiWriteDirRecordsKey = "_TUL_DSISTUDIO_WRITE_DIR_RECORDS";
inline constexpr std::string_view kDsiZ0Key = "Z0";
// Either policy text reorients the grid so that voxel indices grow towards
// left, posterior and superior; anything else keeps the container's axes.
inline constexpr std::string_view kDsiReorientPolicy = "reorient_to_lps_fortran";
inline constexpr std::string_view kDsiFlipXyPolicy = "flip_xy_to_lps_fortran";

// The per-voxel arrays written as scalar maps (the only per-voxel arrays
// the records carry), under their own names, in record order.
inline constexpr std::array<std::string_view, 10> kFibScalarMapNames{"dti_fa", "gfa", "md",  "ad",  "rd",
                                                                     "iso",    "rdi", "ha",  "rd1", "rd2"};

// The records the builder names itself whatever the container holds: the
// grid, the sphere, the mask, and the z0 scale.
inline constexpr std::string_view kFibDimensionRecord = "dimension";
inline constexpr std::string_view kFibVoxelSizeRecord = "voxel_size";
inline constexpr std::string_view kFibTransRecord = "trans";
inline constexpr std::string_view kFibOdfVerticesRecord = "odf_vertices";
inline constexpr std::string_view kFibOdfFacesRecord = "odf_faces";
inline constexpr std::string_view kFibMaskRecord = "mask";
inline constexpr std::string_view kFibZ0Record = "z0";
inline constexpr std::array<std::string_view, 7> kFibFixedRecordNames{
    kFibDimensionRecord, kFibVoxelSizeRecord, kFibTransRecord,
    kFibOdfVerticesRecord, kFibOdfFacesRecord, kFibMaskRecord, kFibZ0Record};

// The stems of the numbered records ("{stem}{k}"): a peak rank's value,
// vertex index and direction, and a chunk of ODFs.
inline constexpr std::string_view kFibFaStem = "fa";
inline constexpr std::string_view kFibIndexStem = "index";
inline constexpr std::string_view kFibDirStem = "dir";
inline constexpr std::string_view kFibOdfStem = "odf";

// Whether the builder may name a record `name` itself for a container whose
// per-fixel arrays are `dpf_names`: a fixed record, or a numbered one of any
// count ("{stem}{k}", k in decimal as the builder writes it): a peak rank's
// "fa", "index" or "dir", a per-fixel array's own name (but "amplitude" and
// "pam_peak_index", which become no such record), or an ODF chunk's "odf";
// or the scale of a byte record of the sparse form: any of these, or a
// scalar map's name, followed by ".slope" or ".inter". A per-voxel array of
// such a name could not be told from the builder's own record.
bool is_fib_own_record_name(std::string_view name, std::span<const std::string> dpf_names);

// Masked voxels per ODF record.
inline constexpr std::uint64_t kFibOdfChunkVoxels = 20000;

// The output grid of one container.
struct FibGrid {
  std::array<std::uint8_t, 3> perm{0, 1, 2};  // container voxel axis that becomes output axis w
  std::array<bool, 3> flip{};                 // output axis w runs against its container axis
  std::array<std::uint64_t, 3> dims{};        // output sizes
  std::array<float, 3> voxel_size{};          // output voxel sizes, mm
  std::array<double, 16> trans{};             // row-major: output voxel index -> RAS+ mm
  std::vector<std::uint64_t> index_map;       // output linear index of every container voxel
};

// The output grid of a container: its own axes, or with `reorient` the LPS
// axes of its orientation code. A code that is not a permutation (a singular
// or non-finite affine) keeps the container's axes.
FibGrid fib_grid(const std::array<double, 16>& voxel_to_rasmm, const std::array<std::uint64_t, 3>& dims,
                 bool reorient);

// For every source voxel (x0, x1, x2) in container order (x2 fastest), its
// output index c0 + n'0 * (c1 + n'1 * c2), where cw is x[perm[w]], counted
// from the far end when flips[w] is set.
std::vector<std::uint64_t> reoriented_index_map(const std::array<std::uint64_t, 3>& source_dims,
                                                const std::array<std::uint64_t, 3>& output_dims,
                                                const std::array<std::uint8_t, 3>& perm,
                                                const std::array<bool, 3>& flips);

// The sphere vertex with the largest dot product with `direction`, the first
// of equal maxima; 0 when none wins (a NaN direction, no vertices).
std::uint64_t nearest_sphere_vertex(std::span<const Float3> vertices, const Float3& direction);

// The ordered records of the container. It reports nothing: inputs it cannot
// use are left out or read as zeros. A container whose parts disagree (the
// guarantees of `finish_stream`) is a broken invariant.
std::vector<MatRecord> build_fib_records(const TulContainer& container, bool sparse);

// The same records written one by one into `sink` as they are made, so that
// no more than one of them is held at a time; the first write failure is
// returned.
Result<Ok> write_fib_records(const TulContainer& container, bool sparse, ByteSink& sink);

}  // namespace tul
