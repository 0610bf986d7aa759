/*
 * Builds a ZIP archive one entry at a time. add_entry deflates or stores the data in memory,
 * writes a local header whose sizes sit in a ZIP64 extra field, then writes the data, and records
 * the entry's name, method, CRC, sizes and header offset. finish turns those records into the
 * central directory. It adds ZIP64 end records only when a count, size or offset would fill its
 * classic field, writes the classic end record and closes the file. position_ counts every byte
 * written and is the only source of offsets, so each write must advance it.
 */
#include "files/zip_writer.hpp"

// zlib's input pointers are const with this set.
#define ZLIB_CONST
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <system_error>

#include "tul/little_endian.hpp"

namespace tul {
namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint16_t kVersionZip64 = 45;                      // 4.5: ZIP64 extensions
constexpr std::uint16_t kVersionMadeByUnix = (3u << 8) | 45u;   // host Unix, ZIP format version 4.5
constexpr std::uint16_t kDosTime = 0;                            // 00:00:00
// The DOS date packs years since 1980 in bits 9 and up, the month in bits 5 to 8 and the day in
// bits 0 to 4, so (0 << 9) | (1 << 5) | 1 gives 33.
constexpr std::uint16_t kDosDate = (0u << 9) | (1u << 5) | 1u;  // 1980-01-01
// 0100644 octal is the regular-file type bits plus permissions 0644, placed in the upper 16 bits
// of the external attributes where Unix unzippers read the mode.
constexpr std::uint32_t kRegularFile0644 = 0100644u << 16;      // Unix mode in the upper half
constexpr std::uint16_t kUtf8NameFlag = 1u << 11;
constexpr std::uint16_t kZip64ExtraId = 0x0001;
constexpr std::uint32_t kMax32 = 0xFFFFFFFFu;
constexpr std::uint16_t kMax16 = 0xFFFFu;
constexpr int kDeflateLevel = 6;

// The helpers take a 64-bit value so sizes can be passed unconverted, and they cut it to the field
// width. Callers must keep values in range first, as add_entry does for the name length.
void put16(std::vector<std::uint8_t>& out, std::uint64_t v) { append_le(out, static_cast<std::uint16_t>(v)); }
void put32(std::vector<std::uint8_t>& out, std::uint64_t v) { append_le(out, static_cast<std::uint32_t>(v)); }
void put64(std::vector<std::uint8_t>& out, std::uint64_t v) { append_le(out, v); }

// Only names with a byte of 0x80 or more get the UTF-8 flag, since pure ASCII reads the same
// either way.
bool has_non_ascii(const std::string& name) {
  for (const char c : name) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Raw deflate (no zlib wrapper) of the whole input at level 6, in the
// standard zlib loop: input in chunks zlib can count, output drained through
// a fixed buffer.
Result<std::vector<std::uint8_t>> deflate_raw(std::span<const std::uint8_t> data) {
  z_stream stream{};
  // Negative window bits select raw deflate with no zlib header or trailer, which is the form ZIP
  // stores. Memory level 8 is zlib's default.
  if (deflateInit2(&stream, kDeflateLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return TulError::zip("deflate set-up failed");
  }
  std::vector<std::uint8_t> out;
  // deflateBound is an upper bound on the output, so out normally never reallocates during the
  // loop.
  out.reserve(static_cast<std::size_t>(deflateBound(&stream, static_cast<uLong>(data.size()))));
  std::vector<std::uint8_t> buffer(std::size_t{1} << 18);
  // Each feed stays under 1 GiB so it fits avail_in, which is a 32-bit uInt, even when the input
  // is larger.
  constexpr std::size_t kChunk = std::size_t{1} << 30;
  std::size_t fed = 0;
  int flush = Z_NO_FLUSH;
  do {
    // With empty input, feed is 0 and the first pass already uses Z_FINISH, so an empty input
    // still yields a finished stream.
    const std::size_t feed = std::min(kChunk, data.size() - fed);
    stream.next_in = data.data() + fed;
    stream.avail_in = static_cast<uInt>(feed);
    fed += feed;
    flush = fed == data.size() ? Z_FINISH : Z_NO_FLUSH;
    // A buffer filled to the end means deflate may have more output pending, so draining repeats
    // until space is left over.
    do {
      stream.next_out = buffer.data();
      stream.avail_out = static_cast<uInt>(buffer.size());
      // Only Z_STREAM_ERROR is treated as a failure. Z_BUF_ERROR just means no progress was
      // possible and is not fatal in zlib.
      if (deflate(&stream, flush) == Z_STREAM_ERROR) {
        deflateEnd(&stream);
        return TulError::zip("deflate failed");
      }
      out.insert(out.end(), buffer.data(), buffer.data() + (buffer.size() - stream.avail_out));
    } while (stream.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&stream);
  return out;
}

// crc32 with Z_NULL returns the initial value. Feeding at most a uInt's worth per call covers data
// above 4 GiB and gives the same CRC as a single call.
std::uint32_t crc_of(std::span<const std::uint8_t> data) {
  uLong crc = crc32(0L, Z_NULL, 0);
  std::size_t done = 0;
  while (done < data.size()) {
    const std::size_t n = std::min<std::size_t>(data.size() - done, std::numeric_limits<uInt>::max());
    crc = crc32(crc, data.data() + done, static_cast<uInt>(n));
    done += n;
  }
  return static_cast<std::uint32_t>(crc);
}

}  // namespace

Result<ZipWriter> ZipWriter::create(const std::filesystem::path& path, ZipMethod method) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return TulError::io(std::error_code(errno, std::system_category()), path.string());
  return ZipWriter(file, path, method);
}

// Nulling other.file_ leaves exactly one owner of the FILE, so the moved-from destructor does not
// close it.
ZipWriter::ZipWriter(ZipWriter&& other) noexcept
    : file_(other.file_),
      path_(std::move(other.path_)),
      method_(other.method_),
      position_(other.position_),
      entries_(std::move(other.entries_)) {
  other.file_ = nullptr;
}

// A writer dropped before finish leaves a file with local entries but no central directory.
ZipWriter::~ZipWriter() {
  if (file_) std::fclose(file_);
}

// position_ grows only after a complete write. Empty input writes nothing and still succeeds.
bool ZipWriter::put(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return true;
  if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) return false;
  position_ += bytes.size();
  return true;
}

Result<Ok> ZipWriter::add_entry(const std::string& name, std::span<const std::uint8_t> data) {
  if (!file_) return TulError::zip("the archive is already closed");
  // The name length is stored in a 16-bit field.
  if (name.size() > kMax16) return TulError::zip("entry name longer than 65535 bytes: " + name);
  std::vector<std::uint8_t> compressed;
  std::span<const std::uint8_t> stored = data;
  // An empty file gives an entry without data. Inflaters refuse a deflate
  // entry of zero bytes (a deflate stream has at least its final block), so
  // such an entry is marked stored, which is what "no data" means in ZIP.
  const ZipMethod method = data.empty() ? ZipMethod::Stored : method_;
  if (method == ZipMethod::Deflated) {
    Result<std::vector<std::uint8_t>> packed = deflate_raw(data);
    if (!packed) return std::move(packed).error();
    compressed = std::move(*packed);
    // stored now views compressed, which lives until the function returns, past the data write
    // below.
    stored = compressed;
  }
  Entry entry;
  entry.name = name;
  entry.method = method;
  entry.flags = has_non_ascii(name) ? kUtf8NameFlag : 0;
  entry.crc = crc_of(data);
  entry.compressed_size = stored.size();
  entry.size = data.size();
  // The offset is taken before the header is written, because the central directory must point at
  // the header's first byte.
  entry.header_offset = position_;

  std::vector<std::uint8_t> header;
  // The local header is 30 fixed bytes, then the name, then the 20-byte ZIP64 extra field.
  header.reserve(30 + name.size() + 20);
  put32(header, kLocalHeaderSignature);
  put16(header, kVersionZip64);
  put16(header, entry.flags);
  put16(header, static_cast<std::uint16_t>(method));
  put16(header, kDosTime);
  put16(header, kDosDate);
  put32(header, entry.crc);
  put32(header, kMax32);  // sizes in the ZIP64 extra field
  put32(header, kMax32);
  put16(header, name.size());
  // 20 = 2 (id) + 2 (data size) + 8 (size) + 8 (compressed size).
  put16(header, 20);
  header.insert(header.end(), name.begin(), name.end());
  put16(header, kZip64ExtraId);
  put16(header, 16);
  put64(header, entry.size);
  put64(header, entry.compressed_size);
  if (!put(header)) {
    return TulError::zip(std::error_code(errno, std::system_category()).message() + ": " + path_.string());
  }
  // The data bypass put to avoid copying them into a vector, so position_ is advanced by hand just
  // below.
  if (!stored.empty() && std::fwrite(stored.data(), 1, stored.size(), file_) != stored.size()) {
    return TulError::io(std::error_code(errno, std::system_category()), path_.string());
  }
  position_ += stored.size();
  entries_.push_back(std::move(entry));
  return Ok{};
}

Result<Ok> ZipWriter::finish() {
  if (!file_) return TulError::zip("the archive is already closed");
  const std::uint64_t directory_offset = position_;
  std::vector<std::uint8_t> directory;
  for (const Entry& entry : entries_) {
    // 0xFFFFFFFF itself is the marker for "see ZIP64", so an offset equal to it must also move
    // into the extra. For example, an offset of 0x100000000 gives a 24-byte extra field.
    const bool offset_in_extra = entry.header_offset >= kMax32;
    const std::uint16_t zip64_data_size = offset_in_extra ? 24 : 16;
    put32(directory, kCentralHeaderSignature);
    put16(directory, kVersionMadeByUnix);
    put16(directory, kVersionZip64);
    put16(directory, entry.flags);
    put16(directory, static_cast<std::uint16_t>(entry.method));
    put16(directory, kDosTime);
    put16(directory, kDosDate);
    put32(directory, entry.crc);
    put32(directory, kMax32);
    put32(directory, kMax32);
    put16(directory, entry.name.size());
    // The extra length counts its 4-byte id and size header, giving 20 or 28.
    put16(directory, zip64_data_size + 4);
    put16(directory, 0);  // comment length
    put16(directory, 0);  // disk number
    put16(directory, 0);  // internal attributes
    put32(directory, kRegularFile0644);
    put32(directory, offset_in_extra ? kMax32 : entry.header_offset);
    directory.insert(directory.end(), entry.name.begin(), entry.name.end());
    put16(directory, kZip64ExtraId);
    put16(directory, zip64_data_size);
    put64(directory, entry.size);
    put64(directory, entry.compressed_size);
    if (offset_in_extra) put64(directory, entry.header_offset);
  }
  const std::uint64_t directory_size = directory.size();
  const std::uint64_t count = entries_.size();
  // The limits use >= because the all-ones value in each classic field is reserved as the ZIP64
  // marker.
  const bool zip64_end = count >= kMax16 || directory_offset >= kMax32 || directory_size >= kMax32;
  if (zip64_end) {
    // The ZIP64 end record is appended to the same buffer right after the directory, so its offset
    // is known before anything is written.
    const std::uint64_t zip64_end_offset = directory_offset + directory_size;
    put32(directory, kZip64EndSignature);
    // 44 = 2 + 2 + 4 + 4 + 8 + 8 + 8 + 8, the fields after this one. The locator that follows
    // names disk 0, this record's offset and 1 disk in total.
    put64(directory, 44);  // size of the rest of this record
    put16(directory, kVersionMadeByUnix);
    put16(directory, kVersionZip64);
    put32(directory, 0);
    put32(directory, 0);
    put64(directory, count);
    put64(directory, count);
    put64(directory, directory_size);
    put64(directory, directory_offset);
    put32(directory, kZip64LocatorSignature);
    put32(directory, 0);
    put64(directory, zip64_end_offset);
    put32(directory, 1);
  }
  put32(directory, kEndSignature);
  put16(directory, 0);
  put16(directory, 0);
  // Saturating to the marker values sends readers to the ZIP64 record whenever the real number
  // does not fit.
  put16(directory, std::min<std::uint64_t>(count, kMax16));
  put16(directory, std::min<std::uint64_t>(count, kMax16));
  put32(directory, std::min<std::uint64_t>(directory_size, kMax32));
  put32(directory, std::min<std::uint64_t>(directory_offset, kMax32));
  put16(directory, 0);  // comment length

  const bool written = put(directory);
  // Each errno is saved straight after its call, because fclose may overwrite it.
  const int write_errno = errno;
  const bool closed = std::fclose(file_) == 0;
  const int close_errno = errno;
  // file_ is cleared even on failure, so the destructor does not close the file again and later
  // calls report a closed archive.
  file_ = nullptr;
  if (!written || !closed) {
    // When both steps fail, the write error is the one reported.
    const int code = written ? close_errno : write_errno;
    return TulError::zip(std::error_code(code, std::system_category()).message() + ": " + path_.string());
  }
  return Ok{};
}

}  // namespace tul
