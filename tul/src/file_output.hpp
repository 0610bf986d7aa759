#pragma once
// Whole-file output for the container writers, with the operating system's
// error text on failure.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "tul/result.hpp"

namespace tul {

// Creates (or truncates) the file and writes all `size` bytes. A failure is
// an Io error with the system's text and the path.
Result<Ok> write_whole_file(const std::filesystem::path& path, const void* data, std::size_t size);

// Creates the directory with any missing parents; an existing directory is
// used as it is.
Result<Ok> create_directory_tree(const std::filesystem::path& path);

// Array and group names become single file-name components. A name that is
// empty, "." or "..", or holds a separator, a drive/stream colon or a NUL
// byte could land outside its directory, so it is refused (InvalidArgument)
// before anything of it is written. `what` is "group" or "array"; `group`
// names the map the name comes from, for the message.
Result<Ok> check_component_name(std::string_view what, std::string_view group, std::string_view name);

}  // namespace tul
