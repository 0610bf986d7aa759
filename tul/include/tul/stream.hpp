#pragma once
// The builder of a TulContainer, its validation and finishing.
//
// A builder creates the writer from the grid and then, in any order:
// - appends fixels directly to `directions` and `offsets`: for every masked
//   voxel in grid order, its fixel directions (zero or more), then the new
//   length of `directions` (so `offsets` ends with one entry per masked voxel
//   after its initial 0, the last equal to the fixel count);
// - adds arrays and sets header values with the functions below, later calls
//   replacing earlier entries of the same name or key;
// - sets the fields without an operation (sphere, SH_FULL_BASIS, SH_LEGACY,
//   SPHERE_ID, ODF_SAMPLE_DOMAIN, PAM_METADATA, the odf map) directly.
// `finish_stream` then validates and moves everything into the container.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tul/container.hpp"

namespace tul {

class TulStreamWriter {
 public:
  TulStreamWriter(TulStreamWriter&&) noexcept = default;
  TulStreamWriter& operator=(TulStreamWriter&&) noexcept = default;
  // One writer makes one container: it is moved into `finish_stream`.
  TulStreamWriter(const TulStreamWriter&) = delete;
  TulStreamWriter& operator=(const TulStreamWriter&) = delete;

  std::array<double, 16> voxel_to_rasmm{};
  std::array<std::uint64_t, 3> dimensions{};
  std::vector<std::uint8_t> mask;
  std::vector<std::uint32_t> offsets{0};
  std::vector<Float3> directions;
  std::optional<std::vector<Float3>> vertices;
  std::optional<std::vector<Face>> faces;
  std::optional<std::uint64_t> sh_order;
  std::optional<std::string> sh_basis;
  std::optional<bool> sh_full_basis;
  std::optional<bool> sh_legacy;
  std::optional<DenseRepresentation> canonical_dense_representation;
  std::optional<std::string> sphere_id;
  std::optional<std::string> odf_sample_domain;
  std::optional<PamMetadata> pam_metadata;
  ArrayMap odf;
  ArrayMap sh;
  ArrayMap dpv;
  ArrayMap dpf;
  ExtraHeader extra;

 private:
  TulStreamWriter() = default;
  friend TulStreamWriter new_stream_writer(const std::array<double, 16>&, const std::array<std::uint64_t, 3>&,
                                           std::vector<std::uint8_t>);
};

// A writer for the grid: `affine` is the row-major voxel-to-RAS+ matrix and
// `mask` holds one byte per voxel in grid order. A mask whose length is not
// X*Y*Z (or a grid whose size does not fit 64 bits) is the caller's broken
// invariant.
TulStreamWriter new_stream_writer(const std::array<double, 16>& affine, const std::array<std::uint64_t, 3>& dims,
                                  std::vector<std::uint8_t> mask);

// Insert (or replace) a named array. `add_sh_array` also makes sh the
// canonical dense representation when none is set yet.
void add_sh_array(TulStreamWriter& writer, std::string_view name, std::vector<std::uint8_t> bytes,
                  std::uint64_t ncols, TulDtype dtype);
void add_dpv_array(TulStreamWriter& writer, std::string_view name, std::vector<std::uint8_t> bytes,
                   std::uint64_t ncols, TulDtype dtype);
void add_dpf_array(TulStreamWriter& writer, std::string_view name, std::vector<std::uint8_t> bytes,
                   std::uint64_t ncols, TulDtype dtype);

// SH_ORDER and SH_BASIS; the canonical dense representation becomes sh,
// whatever it was.
void set_sh_basis(TulStreamWriter& writer, std::uint64_t order, std::string_view basis);

// Insert (or replace) a free header key.
void set_extra_header(TulStreamWriter& writer, std::string_view key, nlohmann::json value);

// The first disagreement between the parts of the writer, as a Format error.
// Checks, in order: offset rows against masked voxels; last offset against
// the direction count; an ODF sphere for ODF arrays; the rows of every odf,
// sh and dpv array against the masked voxels and of every dpf array against
// the fixels; with SH_ORDER set, the widths of the sh arrays.
Result<Ok> validate_stream(const TulStreamWriter& writer);

// Validates and moves everything into a new container; the writer is
// released either way. Array buffers move without copying.
Result<TulContainer> finish_stream(TulStreamWriter writer);

// One array's row count against the expected one; `kind` is the map's name.
Result<Ok> check_array_rows(std::string_view kind, std::string_view name, std::uint64_t byte_length,
                            std::uint64_t ncols, TulDtype dtype, std::uint64_t expected_rows);

// "SH array '{name}' has {ncols} columns, which is not a valid SH cardinality (full_basis={})".
TulError invalid_sh_cardinality_error(std::string_view name, std::uint64_t ncols, bool full_basis);

}  // namespace tul
