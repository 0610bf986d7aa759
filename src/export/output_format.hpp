#pragma once
// Which output format an export writes: chosen by a format name, or inferred
// from the output file name. Nothing here touches the disk.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/core_error.hpp"

namespace orvane {

enum class OutputFormat : std::uint8_t {
  MrtrixFixelDirNifti = 0,
  MrtrixFixelDirMif = 1,
  TulArchive = 2,
  TulDirectory = 3,
  DsiStudioFz = 4,
  DsiStudioFibGz = 5,
  DipyPam5 = 6,
  MrtrixShImage = 7,
};

// True for the formats whose writer fills a directory.
bool is_directory_output(OutputFormat format);

// The format name that selects `format` ("mrtrix-fixel-dir" for both fixel
// directory kinds), as messages name it.
std::string_view output_format_name(OutputFormat format);

// The format of an exact format name; "mrtrix-fixel-dir" takes its file
// kind from `fixel_container_is_mif`.
CoreResult<OutputFormat> output_format_from_name(std::string_view name, bool fixel_container_is_mif);

// The format that the file name's ending implies (case-insensitive), or none.
std::optional<OutputFormat> output_format_from_extension(const std::filesystem::path& path);

// `fixel_container` is checked first ("nifti" or "mif"), then `format` wins
// over the path's ending when given.
CoreResult<OutputFormat> resolve_output_format(const std::filesystem::path& path,
                                               const std::optional<std::string>& format,
                                               std::string_view fixel_container);

// The last normal component of a path, trailing separators and "."
// components ignored; none for an empty path, a root, or a path ending in "..".
std::optional<std::filesystem::path> final_component(const std::filesystem::path& path);

}  // namespace orvane
