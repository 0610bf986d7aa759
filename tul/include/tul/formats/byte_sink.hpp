#pragma once
// Output files of the format writers: a plain file, or the same bytes as one
// gzip member. The member header has no file name, comment or extra field,
// modification time 0 and operating system 255, so every file is identical
// for identical content.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "tul/result.hpp"

namespace tul {

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Writes all of `bytes`, or reports the first failure.
  virtual Result<Ok> write(std::span<const std::uint8_t> bytes) = 0;
  // Flushes everything (the gzip trailer included) and closes the file.
  virtual Result<Ok> finish() = 0;
};

// Creates or truncates the file at `path`, written as it is.
Result<std::unique_ptr<ByteSink>> open_plain_sink(const std::string& path);

// Creates or truncates the file at `path`, written as one gzip member whose
// deflate data is at `level` (1 to 9). The header's extra-flags byte is 4 at
// level 1, 2 at level 9 and 0 otherwise, as RFC 1952 describes it.
Result<std::unique_ptr<ByteSink>> open_gzip_sink(const std::string& path, int level);

// True when the file name of `path` has the extension "gz" exactly: the text
// after its last dot, that dot not being the name's first character.
bool has_gz_extension(const std::string& path);

// The gzip sink at `level` when `path` has the extension "gz", else a plain one.
Result<std::unique_ptr<ByteSink>> open_sink_for_extension(const std::string& path, int level);

}  // namespace tul
