#pragma once
// Whole-file output for the container writers, with the operating system's
// error text on failure. (The listing of a directory that an output may
// replace is in tul/directory_listing.hpp.)
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tul/component_name.hpp"
#include "tul/directory_listing.hpp"
#include "tul/result.hpp"

namespace tul {

// Creates (or truncates) the file and writes all `size` bytes. A failure is
// an Io error with the system's text and the path.
Result<Ok> write_whole_file(const std::filesystem::path& path, const void* data, std::size_t size);

// Creates the directory with any missing parents; an existing directory is
// used as it is.
Result<Ok> create_directory_tree(const std::filesystem::path& path);

}  // namespace tul
