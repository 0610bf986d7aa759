#pragma once
// A small ZIP writer for container archives. Every entry has the same fixed
// form, which is what makes archives reproducible byte for byte:
// modification time 1980-01-01 00:00:00, Unix mode 0644, no encryption,
// comment or padding, and ZIP64 form (version needed 4.5 and a ZIP64 extra
// field with the 64-bit sizes) whatever its size. Entry data are compressed
// whole in memory, so sizes and CRC are known before the local header is
// written and no data descriptor is needed. An empty file is stored, as a
// deflate entry must hold at least one block. ZIP64 end records are added only
// when the entry count or the central directory's position needs them.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "tul/result.hpp"
#include "tul/tul_file.hpp"

namespace tul {

class ZipWriter {
 public:
  // Creates (or truncates) the output file; a failure is Io.
  static Result<ZipWriter> create(const std::filesystem::path& path, ZipMethod method);

  ZipWriter(ZipWriter&& other) noexcept;
  ZipWriter& operator=(ZipWriter&&) = delete;
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;
  // Closes the file without finishing the archive when `finish` was not called.
  ~ZipWriter();

  // Adds one entry named `name` (components joined by "/") holding `data`.
  // A failure to compress or to write the entry's header is Zip; a failure
  // to write its data is Io.
  Result<Ok> add_entry(const std::string& name, std::span<const std::uint8_t> data);

  // Writes the central directory and end records and closes the file; a
  // failure is Zip. The writer is closed afterwards either way.
  Result<Ok> finish();

 private:
  struct Entry {
    std::string name;
    std::uint16_t flags = 0;
    ZipMethod method = ZipMethod::Stored;
    std::uint32_t crc = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint64_t header_offset = 0;
  };

  ZipWriter(std::FILE* file, std::filesystem::path path, ZipMethod method)
      : file_(file), path_(std::move(path)), method_(method) {}
  bool put(const std::vector<std::uint8_t>& bytes);

  std::FILE* file_ = nullptr;
  std::filesystem::path path_;
  ZipMethod method_;
  std::uint64_t position_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace tul
