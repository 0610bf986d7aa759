#pragma once
// The verdict on a directory that an output is about to replace: why it may
// not be replaced, or every entry in it that was judged to be a writer's own.
// The entries are what its replacement may remove afterwards, and nothing
// else: an entry that appears later, or stands under a judged name but is
// no longer the file or folder that was judged, is not among them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tul {

// One judged entry: its path inside the directory and which file or folder
// stood there when it was judged (device and inode, as the system reports
// them without following a link), with the time of the last change to it:
// a number may be given to a new file as soon as the old one is gone, and a
// file changed since it was judged is no longer the one judged.
struct JudgedEntry {
  std::filesystem::path relative;
  bool directory = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t changed_seconds = 0;
  std::uint32_t changed_nanoseconds = 0;
};

struct DirectoryVerdict {
  // Why the directory may not be replaced, naming the first entry in byte
  // order that does not belong; none when it may.
  std::optional<std::string> foreign;
  // When it may: its judged entries, each folder after what it holds.
  std::vector<JudgedEntry> entries;
  // When it may not only because it holds per-voxel maps this output does
  // not write (an earlier output of other options): their names.
  std::vector<std::string> unwritten_maps = {};
};

}  // namespace tul
