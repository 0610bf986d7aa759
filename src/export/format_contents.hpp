#pragma once
// What the writer of each output format reads of a container. An export
// that writes one format computes nothing else: an array its format does
// not hold would be built only to be dropped by the writer.
#include <cstdint>
#include <string_view>

#include "export/output_format.hpp"

namespace orvane {

struct FormatContents {
  // Which per-voxel arrays the writer stores: every one, only those named as
  // the fibre file's scalar maps (tul::kFibScalarMapNames), or none.
  enum class VoxelMaps : std::uint8_t { all, fibre_scalar_maps, none };

  // The SH array (the DSI Studio files sample it into their ODFs).
  bool sh = true;
  // Offsets, directions and every per-fixel array.
  bool fixels = true;
  VoxelMaps voxel_maps = VoxelMaps::all;

  bool holds_voxel_map(std::string_view name) const;
};

// The contents of `format` as `write_container_atomic` writes it (defined
// beside the writers' options, which decide it). A default FormatContents
// holds everything a container can hold.
FormatContents format_contents(OutputFormat format);

}  // namespace orvane
