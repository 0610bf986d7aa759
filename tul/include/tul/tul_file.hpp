#pragma once
// The `tul` container on disk: a directory of raw array files with a
// "header.json", or a ZIP archive holding the same tree. These writers only
// write; nothing here reads a container back. (Whether a directory holds
// an export that may be replaced is judged beside the replacement, in
// src/export/tul_directory_judge.hpp.)
//
// Directory layout (relative paths, "/" between components):
//   mask.uint8, offsets.uint32, directions.3.float32   always
//   sphere/vertices.3.float32, sphere/faces.3.uint32   with an ODF sphere
//   {odf,sh,dpv,dpf,groups}/<array file>               one per array of the map
//   dpg/<group>/<array file>                           one per array of each group
//   header.json                                        always, written last
// An array file holds exactly the array's little-endian element bytes; its
// name carries the array name, column count and element type
// (`array_file_name`).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tul/container.hpp"
#include "tul/result.hpp"

namespace tul {

struct TulWriteOptions {
  // Smallest number of float32 values (all columns together) that an array
  // must hold before it is stored as uint8 codes.
  std::uint64_t min_quantize_elements = 4096;
  // Store the float32 arrays of the odf, sh, dpv and dpg maps as uint8 codes
  // with a per-array linear scale recorded in ARRAY_QUANTIZATION.
  bool quantize_float32 = false;
};

// ZIP compression method of every archive entry.
enum class ZipMethod : std::uint16_t { Stored = 0, Deflated = 8 };

// "name.dtype" for one column, "name.ncols.dtype" otherwise.
std::string array_file_name(std::string_view name, std::uint64_t ncols, TulDtype dtype);

// The bytes of "header.json": one pretty-printed JSON object with the fixed
// members in header order, then ARRAY_QUANTIZATION and PAM_METADATA when
// present, then the extra keys at the top level. No line feed at the end.
Result<std::string> tul_header_json(const TulHeader& header);

// Serialises `header` and writes it whole to `path` (created or truncated).
Result<Ok> write_header_json(const TulHeader& header, const std::filesystem::path& path);

// Writes the container as a directory at `directory` (created with its
// parents; an existing one is used and same-named files are replaced). On a
// failure the files already written stay: the caller owns the clean-up.
// Array and group names must be single, plain file-name components; any
// other name is refused with InvalidArgument before anything of it is written.
Result<Ok> write_tul_directory(const TulContainer& container, const std::filesystem::path& directory,
                               const TulWriteOptions& options);

// Writes the container as one ZIP archive at `path`, straight from memory:
// each file of the directory form becomes one entry, compressed with
// `method`, in the order of a walk of that tree taking names in byte order.
// A refused name fails before the output is created; a failure while packing
// leaves the archive of the entries packed so far.
Result<Ok> write_tul_archive(const TulContainer& container, const std::filesystem::path& path, ZipMethod method,
                             const TulWriteOptions& options);

}  // namespace tul
