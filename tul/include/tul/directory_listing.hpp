#pragma once
// A directory as it is judged before an output replaces it: its entries
// listed once, each judged by what it is itself, and the words that name an
// entry that does not belong. The judges of each format's output (a
// container directory, a fixel directory) build on these.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tul/directory_verdict.hpp"

namespace tul {

// One entry of a directory, judged by what it is itself: a symbolic link is
// neither a file nor a directory, wherever it leads, and the root of another
// mount (a file system, or a folder or file bound there) is a mount whatever
// it holds: it is not part of the directory. `other` is a socket or a
// device.
enum class EntryKind { file, directory, mount, link, fifo, other };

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

// The same for a listed entry, naming what it is when no writer makes one
// of its kind: "is a mount point", "is a symbolic link", "is a FIFO";
// anything else "is not part of one".
std::string foreign_entry(std::string_view relative, const Entry& entry);

// An entry that bears a name a writer gives, but is not of the kind the
// writer makes there (`made`): "{relative} is a folder, where an export
// writes a file", and so on for a symbolic link, a FIFO or a special file;
// a mount point is one whatever its name ("is a mount point").
std::string misplaced_entry(std::string_view relative, const Entry& entry, EntryKind made);

}  // namespace tul
