#pragma once
// The container's file tree, written through an output that either makes
// the files on disk (the directory form) or collects them for an archive.
// Paths are relative, components joined by "/".
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "tul/tul_file.hpp"

namespace tul {

class TreeOutput {
 public:
  virtual ~TreeOutput() = default;
  // A directory of the tree ("" is the root), made before any file in it.
  virtual Result<Ok> make_directory(const std::string& relative) = 0;
  // A file whose bytes belong to the container, so stay valid while the
  // output lives.
  virtual Result<Ok> write_file(const std::string& relative, std::span<const std::uint8_t> bytes) = 0;
  // A file whose bytes were made for this write and are handed over.
  virtual Result<Ok> write_made_file(const std::string& relative, std::vector<std::uint8_t> bytes) = 0;
};

// Writes every file of the container's tree, "header.json" last. A refused
// array or group name fails before anything of it is written.
Result<Ok> write_tul_tree(const TulContainer& container, TreeOutput& output, const TulWriteOptions& options);

}  // namespace tul
