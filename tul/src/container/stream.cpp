/*
 * Builds a TulContainer from a TulStreamWriter. The writer collects header fields, the mask, fixel
 * offsets, directions, an optional sphere and the named arrays of the odf, sh, dpv and dpf maps.
 * finish_stream checks these against each other and moves them into container form.
 * new_stream_writer comes first, as it fixes the affine, the dimensions and a mask whose length
 * matches them. Validation compares the offsets with the mask's non-zero count and the number of
 * directions, ties each map's row count to voxels or peaks, and checks SH widths against the
 * declared order; each failure returns a Format error.
 */
#include "tul/stream.hpp"

#include <algorithm>
#include <utility>

#include "tul/internal_failure.hpp"
#include "tul/little_endian.hpp"
#include "tul/message.hpp"
#include "tul/sh_basis.hpp"

namespace tul {
namespace {

void insert_array(ArrayMap& map, std::string_view name, std::vector<std::uint8_t> bytes, std::uint64_t ncols,
                  TulDtype dtype) {
  // A name that already exists has its earlier array replaced.
  map.insert_or_assign(std::string(name), StoredArray{std::move(bytes), ncols, dtype});
}

// Masked voxels: the number of non-zero mask bytes.
std::uint64_t count_masked(const std::vector<std::uint8_t>& mask) {
  return static_cast<std::uint64_t>(std::count_if(mask.begin(), mask.end(), [](std::uint8_t v) { return v != 0; }));
}

// One map's arrays against the row count they must have.
struct MapRows {
  std::string_view kind;
  const ArrayMap* map;
  std::uint64_t expected_rows;
};

Result<Ok> check_map_rows(std::string_view kind, const ArrayMap& map, std::uint64_t expected_rows) {
  for (const auto& [name, array] : map) {
    Result<Ok> checked = check_array_rows(kind, name, array.bytes.size(), array.ncols, array.dtype, expected_rows);
    if (!checked) return checked;
  }
  return Ok{};
}

Result<Ok> check_sh_widths(const TulStreamWriter& writer) {
  // Without an SH order there is nothing to measure widths against, so any widths pass.
  if (!writer.sh_order) return Ok{};
  const std::uint64_t order = *writer.sh_order;
  // An unset full_basis is taken as false when computing widths.
  const bool full = writer.sh_full_basis.value_or(false);
  const std::optional<std::uint64_t> width = sh_coefficient_count(order, full);
  for (const auto& [name, array] : writer.sh) {
    // A width beyond 64 bits is matched by no column count.
    if (name == "coefficients" && array.ncols != width) {
      return TulError::format(format_message(
          "SH array 'coefficients' has {} columns, expected {} for order {} (full_basis={})",
          {decimal(array.ncols), sh_coefficient_count_text(order, full), decimal(order), bool_text(full)}));
    }
    // Every SH array, 'coefficients' included, needs a column count that is a valid cardinality
    // whose order does not exceed SH_ORDER; only 'coefficients' must match the order exactly.
    Result<std::uint64_t> lmax = descoteaux_order_from_count(array.ncols, full);
    if (!lmax) return invalid_sh_cardinality_error(name, array.ncols, full);
    if (*lmax > order) {
      return TulError::format(format_message("SH array '{}' has {} columns implying lmax={}, which exceeds SH_ORDER={}",
                                             {name, decimal(array.ncols), decimal(*lmax), decimal(order)}));
    }
  }
  return Ok{};
}

// Rows of three 4-byte numbers (directions, vertices, faces) as 12-byte rows.
template <class T>
std::vector<std::uint8_t> row3_bytes(const std::vector<std::array<T, 3>>& rows) {
  static_assert(sizeof(T) == 4);
  // Each row takes 12 bytes, with value k stored little-endian at byte 4*k of its row.
  std::vector<std::uint8_t> bytes(rows.size() * 12);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t k = 0; k < 3; ++k) store_le(bytes.data() + 12 * i + 4 * k, rows[i][k]);
  }
  return bytes;
}

}  // namespace

TulStreamWriter new_stream_writer(const std::array<double, 16>& affine, const std::array<std::uint64_t, 3>& dims,
                                  std::vector<std::uint8_t> mask) {
  std::uint64_t voxels = 0;
  // The product is checked one step at a time, so e.g. dims [2^32, 2^32, 1] fail here instead of
  // wrapping to 0 and matching an empty mask.
  const bool overflow =
      __builtin_mul_overflow(dims[0], dims[1], &voxels) || __builtin_mul_overflow(voxels, dims[2], &voxels);
  if (overflow) {
    fail(format_message("mask length must equal product of dimensions: the product of [{}, {}, {}] overflows 64 bits",
                        {decimal(dims[0]), decimal(dims[1]), decimal(dims[2])}));
  }
  // A mask of the wrong length is a broken invariant (fail), not a returned error.
  if (mask.size() != voxels) {
    fail(format_message("equality check failed: mask length must equal product of dimensions (left: {}, right: {})",
                        {decimal(mask.size()), decimal(voxels)}));
  }
  TulStreamWriter writer;
  writer.voxel_to_rasmm = affine;
  writer.dimensions = dims;
  writer.mask = std::move(mask);
  return writer;
}

void add_sh_array(TulStreamWriter& writer, std::string_view name, std::vector<std::uint8_t> bytes,
                  std::uint64_t ncols, TulDtype dtype) {
  insert_array(writer.sh, name, std::move(bytes), ncols, dtype);
  // The first SH array makes SH the canonical dense representation only if none was chosen yet.
  if (!writer.canonical_dense_representation) writer.canonical_dense_representation = DenseRepresentation::Sh;
}

void add_dpv_array(TulStreamWriter& writer, std::string_view name, std::vector<std::uint8_t> bytes,
                   std::uint64_t ncols, TulDtype dtype) {
  insert_array(writer.dpv, name, std::move(bytes), ncols, dtype);
}

void add_dpf_array(TulStreamWriter& writer, std::string_view name, std::vector<std::uint8_t> bytes,
                   std::uint64_t ncols, TulDtype dtype) {
  insert_array(writer.dpf, name, std::move(bytes), ncols, dtype);
}

void set_sh_basis(TulStreamWriter& writer, std::uint64_t order, std::string_view basis) {
  writer.sh_order = order;
  writer.sh_basis = std::string(basis);
  // Unlike add_sh_array, this overrides any earlier choice of dense representation.
  writer.canonical_dense_representation = DenseRepresentation::Sh;
}

void set_extra_header(TulStreamWriter& writer, std::string_view key, nlohmann::json value) {
  // A later value for the same key replaces the earlier one.
  writer.extra.insert_or_assign(std::string(key), std::move(value));
}

Result<Ok> check_array_rows(std::string_view kind, std::string_view name, std::uint64_t byte_length,
                            std::uint64_t ncols, TulDtype dtype, std::uint64_t expected_rows) {
  const std::optional<std::uint64_t> row_bytes = row_byte_size(ncols, dtype);
  if (!row_bytes) return TulError::format(format_message("{} '{}' row byte size overflow", {kind, name}));
  // The division drops partial trailing bytes; e.g. 13 bytes of 3-column float32 (12-byte rows)
  // count as 1 row. A zero row size counts as 0 rows.
  const std::uint64_t rows = *row_bytes == 0 ? 0 : byte_length / *row_bytes;
  if (rows != expected_rows) {
    return TulError::format(
        format_message("{} '{}' has {} rows, expected {}", {kind, name, decimal(rows), decimal(expected_rows)}));
  }
  return Ok{};
}

TulError invalid_sh_cardinality_error(std::string_view name, std::uint64_t ncols, bool full_basis) {
  return TulError::format(
      format_message("SH array '{}' has {} columns, which is not a valid SH cardinality (full_basis={})",
                     {name, decimal(ncols), bool_text(full_basis)}));
}

Result<Ok> validate_stream(const TulStreamWriter& writer) {
  // The offsets hold one more value than the voxels they cover; empty offsets count as zero
  // voxels.
  const std::uint64_t rows = writer.offsets.empty() ? 0 : writer.offsets.size() - 1;
  const std::uint64_t voxels = count_masked(writer.mask);
  if (rows != voxels) {
    return TulError::format(
        format_message("offset rows {} do not match mask voxel count {}", {decimal(rows), decimal(voxels)}));
  }

  // The last offset is the total fixel count and must equal the number of directions; e.g. offsets
  // [0,2,5] need 5 directions.
  const std::uint64_t sentinel = writer.offsets.empty() ? 0 : writer.offsets.back();
  const std::uint64_t peaks = writer.directions.size();
  if (sentinel != peaks) {
    return TulError::format(
        format_message("offset sentinel {} does not match peak count {}", {decimal(sentinel), decimal(peaks)}));
  }

  // ODF samples need a sphere, given either as explicit vertices or as a sphere id.
  if (!writer.odf.empty() && !writer.vertices && !writer.sphere_id) {
    return TulError::format("ODF data requires either explicit sphere vertices or SPHERE_ID");
  }

  // odf, sh and dpv hold one row per masked voxel; dpf holds one row per fixel, so it is checked
  // against the peak count.
  const MapRows row_checks[] = {
      {"odf", &writer.odf, rows}, {"sh", &writer.sh, rows}, {"dpv", &writer.dpv, rows}, {"dpf", &writer.dpf, peaks}};
  for (const MapRows& check : row_checks) {
    Result<Ok> checked = check_map_rows(check.kind, *check.map, check.expected_rows);
    if (!checked) return checked;
  }

  // Widths are checked last, once every map already has the right row count.
  return check_sh_widths(writer);
}

Result<TulContainer> finish_stream(TulStreamWriter writer) {
  Result<Ok> valid = validate_stream(writer);
  if (!valid) return std::move(valid).error();
  // Builders only append to the offsets, which start as [0].
  require(!writer.offsets.empty(), "a finished writer must keep its leading offset 0");

  TulContainer container;
  TulHeader& header = container.header;
  header.voxel_to_rasmm = writer.voxel_to_rasmm;
  header.dimensions = writer.dimensions;
  // After validation this also equals the mask's non-zero count.
  header.nb_voxels = writer.offsets.size() - 1;
  header.nb_peaks = writer.directions.size();
  // Sphere counts are set only when a sphere was given, so the header leaves them unset otherwise.
  if (writer.vertices) header.nb_sphere_vertices = writer.vertices->size();
  if (writer.faces) header.nb_sphere_faces = writer.faces->size();
  header.sh_order = writer.sh_order;
  header.sh_basis = std::move(writer.sh_basis);
  header.sh_full_basis = writer.sh_full_basis;
  header.sh_legacy = writer.sh_legacy;
  header.canonical_dense_representation = writer.canonical_dense_representation;
  header.sphere_id = std::move(writer.sphere_id);
  header.odf_sample_domain = std::move(writer.odf_sample_domain);
  header.pam_metadata = std::move(writer.pam_metadata);
  header.extra = std::move(writer.extra);

  container.mask = std::move(writer.mask);
  // Offsets and three-value rows are turned into little-endian bytes here; the maps are moved over
  // as they are.
  container.offsets = to_le_bytes(std::span<const std::uint32_t>(writer.offsets));
  container.directions = row3_bytes(writer.directions);
  if (writer.vertices) container.vertices = row3_bytes(*writer.vertices);
  if (writer.faces) container.faces = row3_bytes(*writer.faces);
  container.odf = std::move(writer.odf);
  container.sh = std::move(writer.sh);
  container.dpv = std::move(writer.dpv);
  container.dpf = std::move(writer.dpf);
  return container;
}

}  // namespace tul
