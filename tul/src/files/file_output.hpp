#pragma once
// Whole-file output for the container writers, with the operating system's
// error text on failure.
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tul/component_name.hpp"
#include "tul/result.hpp"

namespace tul {

// Creates (or truncates) the file and writes all `size` bytes. A failure is
// an Io error with the system's text and the path.
Result<Ok> write_whole_file(const std::filesystem::path& path, const void* data, std::size_t size);

// Creates the directory with any missing parents; an existing directory is
// used as it is.
Result<Ok> create_directory_tree(const std::filesystem::path& path);

// One entry of a directory, judged by what it is itself: a symbolic link is
// neither a file nor a directory, wherever it leads.
enum class EntryKind { file, directory, other };

struct Entry {
  std::string name;
  EntryKind kind;
};

// The entries of `directory` in no particular order, or why they cannot be
// listed ("it cannot be listed: " and the system's text).
std::variant<std::vector<Entry>, std::string> entries_of(const std::filesystem::path& directory);

// Why a directory is not one a writer made: `relative` (its path inside the
// directory) "is not part of one", quoted for a message.
std::string foreign_entry(std::string_view relative);

}  // namespace tul
