#pragma once
// Whole-file output for the container writers, with the operating system's
// error text on failure.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tul/component_name.hpp"
#include "tul/directory_verdict.hpp"
#include "tul/result.hpp"

namespace tul {

// Creates (or truncates) the file and writes all `size` bytes. A failure is
// an Io error with the system's text and the path.
Result<Ok> write_whole_file(const std::filesystem::path& path, const void* data, std::size_t size);

// Creates the directory with any missing parents; an existing directory is
// used as it is.
Result<Ok> create_directory_tree(const std::filesystem::path& path);

// One entry of a directory, judged by what it is itself: a symbolic link is
// neither a file nor a directory, wherever it leads, and the root of another
// mount (a file system, or a folder or file bound there) is a mount whatever
// it holds: it is not part of the directory.
enum class EntryKind { file, directory, mount, other };

struct Entry {
  std::string name;
  EntryKind kind;
  // Which file or folder it is, when it last changed, and a file's size, as
  // listed.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t changed_seconds = 0;
  std::uint32_t changed_nanoseconds = 0;
  std::uint64_t size = 0;
};

// The entries of `directory` in byte order of their names, or why they
// cannot be listed ("it cannot be listed: " and the system's text).
std::variant<std::vector<Entry>, std::string> entries_of(const std::filesystem::path& directory);

// A listed entry as a judged one, at `relative` inside the judged directory.
JudgedEntry judged(const Entry& entry, const std::filesystem::path& relative);

// The first `most` bytes of a regular file (all of them when it is shorter)
// and its size; none when the path is not a regular file or cannot be read.
// The file is opened without following a link and without blocking, so that
// nothing put there meanwhile is read through or waited on.
struct FileHead {
  std::string bytes;
  std::uint64_t size = 0;
};
std::optional<FileHead> read_file_head(const std::filesystem::path& path, std::size_t most);

// Why a directory is not one a writer made: `relative` (its path inside the
// directory) "is not part of one", quoted for a message.
std::string foreign_entry(std::string_view relative);

// The same for a listed entry: a mount "is a mount point", anything else
// "is not part of one".
std::string foreign_entry(std::string_view relative, const Entry& entry);

}  // namespace tul
