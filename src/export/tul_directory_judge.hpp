#pragma once
// Judging a folder before a tul-directory export replaces it: does it hold
// one output of a known caller of `tul::write_tul_directory`, and nothing
// else? The replacement (target_replace.hpp) removes only what this judging
// gives; what each export can have written is in previous_export.cpp.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tul/directory_verdict.hpp"

namespace orvane {

// How one caller of `write_tul_directory` fills one map, for judging
// whether a directory holds its output: every array float32, with one
// column, or with the columns of the header's SH series.
struct TulMapLayout {
  std::string map;                                // "sh", "dpv" or "dpf"
  std::optional<std::vector<std::string>> names;  // the array names it may write; none: any plain file name
  std::size_t most_arrays = std::numeric_limits<std::size_t>::max();
  bool sh_columns = false;
};

// What one caller of `write_tul_directory` writes: the maps it fills (no
// sphere and no other map), and which headers are its own.
struct TulDirectoryLayout {
  // Whether a header (an object whose fixed members have been checked) is
  // one this caller writes; empty: any.
  std::function<bool(const nlohmann::json& header)> owns_header;
  std::vector<TulMapLayout> maps;
};

// Whether `directory` holds nothing but one output of a caller described by
// `layouts`: plain files and directories (no symbolic link, nothing mounted
// there), named exactly as that caller names them (the four fixed files, its
// map directories and their array files), a "header.json" that parses as a
// container header (the voxel-to-world matrix, the dimensions, the voxel and
// fixel counts, and the SH order where SH arrays are found), and files of the
// sizes that header gives. The layout that judges the names inside the maps
// is the first whose header test passes. When it does (an empty directory
// counts, as nothing of it could be lost), the verdict gives every entry
// judged; otherwise why not, naming the first entry in byte order that does
// not belong, for a message.
tul::DirectoryVerdict judge_tul_directory(const std::filesystem::path& directory,
                                     std::span<const TulDirectoryLayout> layouts);


}  // namespace orvane
