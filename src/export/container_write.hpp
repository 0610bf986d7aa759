#pragma once
// The last step of every export: a finished container is written in one
// output format into a temporary sibling of the target, which then replaces
// the target. An existing target is refused unless overwriting is allowed.
#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/core_error.hpp"
#include "export/output_format.hpp"
#include "export/target_replace.hpp"
#include "tul/container.hpp"
#include "tul/formats/image_affine.hpp"
#include "tul/formats/voxel_source.hpp"

namespace orvane {

// A fresh hidden name beside the target for the temporary output,
// ".orvane-tmp-{pid}-{n}{suffix}": short whatever the target's name, so that
// any name the file system takes can be written; `suffix` is the ending a
// writer needs to see (the SH image's form).
std::filesystem::path atomic_temp_path(const std::filesystem::path& target, std::string_view suffix = {});

// Writes `container` (only read) as `format` at `target`, by the steps of
// target_replace.hpp. Any entry at the target, a symbolic link included
// (dangling or not), counts as existing. With `overwrite` a file output
// replaces a file or a link (never a folder), and a directory output
// replaces a link or a directory that holds only a previous export of its
// format (never a file), its per-voxel maps named as the container's
// (previous_export.hpp). A fixel directory needs at least one
// fixel. A failure removes the temporary output and the parent folders this
// call made, and leaves the target as it was. An I/O failure names the path
// of the stage that failed. A success removes the parent folders this call
// made that the output does not stand in, and reports an old target that
// was replaced but could not be removed.
CoreResult<Placed> write_container_atomic(const tul::TulContainer& container, const std::filesystem::path& target,
                                          OutputFormat format, bool overwrite);

// The refusals of the write that need only the request: the target's path,
// a folder where a file format would go, a file where a folder format would
// go, an existing target without `overwrite`, and a folder the output may
// not replace, `dpv_names` being the per-voxel maps the export will write.
// The exports make them before any work, so that a request that can only be
// refused is refused at once; the write makes them again.
CoreResult<Ok> check_export_target(const std::filesystem::path& target, OutputFormat format, bool overwrite,
                                   std::span<const std::string> dpv_names);

// Writes an MRtrix SH image (X, Y, Z, C float32 values from `source`) at
// `target`, its file form chosen by the target's ending as for
// `OutputFormat::MrtrixShImage`, with the same overwrite rule and temporary
// file as `write_container_atomic`: for a caller whose output is the SH image
// alone, and so needs no container.
CoreResult<Placed> write_sh_image_atomic(const std::array<std::uint64_t, 4>& dims, const tul::RowMajorAffine& affine,
                                         const tul::VoxelSource& source, const std::filesystem::path& target,
                                         bool overwrite);

}  // namespace orvane
