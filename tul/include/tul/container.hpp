#pragma once
// The in-memory orientation container: a voxel grid with its brain mask, the
// fixels of every masked voxel (compressed: one run of directions per masked
// voxel), named arrays with one row per masked voxel or per fixel, and a
// header. A container is made only by `finish_stream` (stream.hpp), which
// validates it; afterwards it is only read, apart from the working copies
// that exports make and adjust.
//
// Grid order: voxel (x, y, z) of a grid (X, Y, Z) is mask byte (x*Y + y)*Z + z,
// so z varies fastest. Masked voxel i is the i-th voxel with a non-zero mask
// byte in that order; it owns fixels offsets[i] .. offsets[i+1]-1 and row i of
// every per-voxel array. All stored numbers are little-endian.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tul/result.hpp"
#include "tul/tul_dtype.hpp"

namespace tul {

// A direction (x, y, z) and a sphere triangle (three vertex indices).
using Float3 = std::array<float, 3>;
using Face = std::array<std::uint32_t, 3>;

// One named array: raw little-endian elements, row-major, `ncols` per row.
struct StoredArray {
  std::vector<std::uint8_t> bytes;
  std::uint64_t ncols = 0;
  TulDtype dtype = TulDtype::Float32;

  // Whole rows held: floor(bytes / (ncols * element size)); 0 when that row
  // size is 0. Surplus bytes beyond the last whole row are not counted.
  std::uint64_t rows() const;
};

// Bytes in one row, absent when ncols * element size does not fit 64 bits.
std::optional<std::uint64_t> row_byte_size(std::uint64_t ncols, TulDtype dtype);
// Whole rows in `byte_length` bytes; a row size beyond 64 bits gives 0 rows,
// since no byte length reaches it.
std::uint64_t whole_rows(std::uint64_t byte_length, std::uint64_t ncols, TulDtype dtype);

// Array maps, keyed by exact (case-sensitive) name. Consumers must not rely on
// the iteration order; the code that needs a fixed order sorts the names.
using ArrayMap = std::map<std::string, StoredArray, std::less<>>;
// Free header keys with JSON values; setting a key again replaces its value.
using ExtraHeader = std::map<std::string, nlohmann::json, std::less<>>;

// Which dense form of the orientation data is the primary one.
enum class DenseRepresentation : std::uint8_t { Sh = 0, Odf = 1 };
// "sh" or "odf".
std::string_view dense_representation_name(DenseRepresentation representation);

// A float32 array stored as integer codes q standing for intercept + slope * q.
struct ArrayQuantization {
  float slope = 0.0f;
  float intercept = 0.0f;
  std::string stored_dtype;  // a TulDtype name
};

// Settings read by the PAM5 export; each is left out of the header when absent.
struct PamMetadata {
  std::optional<double> total_weight;
  std::optional<double> ang_thr;
  std::optional<std::string> basis_assumed;
};

// The header. Members mirror the header keys (VOXEL_TO_RASMM, DIMENSIONS,
// NB_VOXELS, NB_PEAKS, NB_SPHERE_VERTICES, NB_SPHERE_FACES, SH_ORDER,
// SH_BASIS, SH_FULL_BASIS, SH_LEGACY, CANONICAL_DENSE_REPRESENTATION,
// SPHERE_ID, ODF_SAMPLE_DOMAIN, ARRAY_QUANTIZATION, PAM_METADATA), in the
// order the header file lists them, followed by the free keys.
struct TulHeader {
  std::array<double, 16> voxel_to_rasmm{};  // 4x4, row-major: voxel (i, j, k, 1) -> RAS+ mm
  std::array<std::uint64_t, 3> dimensions{};
  std::uint64_t nb_voxels = 0;  // masked voxels = offsets - 1
  std::uint64_t nb_peaks = 0;   // fixels = direction rows
  std::optional<std::uint64_t> nb_sphere_vertices;
  std::optional<std::uint64_t> nb_sphere_faces;
  std::optional<std::uint64_t> sh_order;
  std::optional<std::string> sh_basis;
  std::optional<bool> sh_full_basis;
  std::optional<bool> sh_legacy;
  std::optional<DenseRepresentation> canonical_dense_representation;
  std::optional<std::string> sphere_id;
  std::optional<std::string> odf_sample_domain;
  std::map<std::string, ArrayQuantization, std::less<>> array_quantization;  // key "{map}/{array}"
  std::optional<PamMetadata> pam_metadata;
  ExtraHeader extra;  // keys beginning with "_TUL_" carry the writers' own settings
};

class TulStreamWriter;
class TulContainer;
Result<TulContainer> finish_stream(TulStreamWriter writer);

// A finished container. It owns all of its bytes; copying it copies them all.
class TulContainer {
 public:
  TulContainer(const TulContainer&) = default;
  TulContainer(TulContainer&&) noexcept = default;
  TulContainer& operator=(const TulContainer&) = default;
  TulContainer& operator=(TulContainer&&) noexcept = default;

  TulHeader header;
  std::vector<std::uint8_t> mask;        // one byte per grid voxel, non-zero inside
  std::vector<std::uint8_t> offsets;     // nb_voxels + 1 uint32: 0 first, nb_peaks last
  std::vector<std::uint8_t> directions;  // nb_peaks rows of three float32 (x, y, z)
  std::optional<std::vector<std::uint8_t>> vertices;  // rows of three float32: an explicit ODF sphere
  std::optional<std::vector<std::uint8_t>> faces;     // rows of three uint32 vertex indices
  ArrayMap odf;     // sampled ODF amplitudes, one row per masked voxel ("amplitudes")
  ArrayMap sh;      // SH coefficients, one row per masked voxel ("coefficients")
  ArrayMap dpv;     // data per voxel, one row per masked voxel
  ArrayMap dpf;     // data per fixel, one row per fixel
  ArrayMap groups;  // named group arrays (nothing fills them)
  std::map<std::string, ArrayMap, std::less<>> dpg;  // data per group (nothing fills it)

 private:
  TulContainer() = default;
  friend Result<TulContainer> finish_stream(TulStreamWriter writer);
};

}  // namespace tul
