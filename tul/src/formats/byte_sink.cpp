/*
 * Provides output byte streams for export files. The plain file sink keeps writing through partial
 * and interrupted writes. The gzip sink compresses into a 64 KiB buffer and hands each filled
 * chunk to a file sink that it owns. Callers write any number of times and then call finish once;
 * for gzip, finish drains the compressor before closing the file. open_sink_for_extension picks
 * gzip when the last path component ends in .gz.
 */
#include "tul/formats/byte_sink.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <system_error>


namespace tul {
namespace {

TulError errno_error() { return TulError::io(std::error_code(errno, std::generic_category())); }

// A file descriptor written with retries: partial writes are continued and
// interrupted ones repeated.
class FileSink final : public ByteSink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  Result<Ok> write(std::span<const std::uint8_t> bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno_error();
      }
      // A write that reports zero bytes would otherwise loop forever, so it is turned into an I/O
      // error.
      if (n == 0) return TulError::io(std::make_error_code(std::errc::io_error), "failed to write whole buffer");
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return Ok{};
  }

  Result<Ok> finish() override {
    // fd_ is cleared before close, so the destructor does not close the descriptor a second time;
    // an EINTR from close counts as success.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return errno_error();
    return Ok{};
  }

 private:
  int fd_;
};

Result<std::unique_ptr<FileSink>> create_file(const std::string& path) {
  int fd;
  do {
    // Creates or truncates the file, with 0666 narrowed by the process umask; the open is repeated
    // while interrupted.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno_error();
  return std::make_unique<FileSink>(fd);
}

class GzipSink final : public ByteSink {
 public:
  GzipSink(std::unique_ptr<FileSink> file, int level) : file_(std::move(file)) {
    // zlib's own gzip framing (window bits 15 + 16); the header is fixed by
    // `header_`: no name, comment or extra field, modification time 0 and
    // operating system 255, so equal content gives equal files.
    if (deflateInit2(&z_, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      fail("deflate set-up failed");
    }
    header_.os = 255;
    if (deflateSetHeader(&z_, &header_) != Z_OK) fail("gzip header set-up failed");
  }
  // If finish already ran, only the compressor state is freed.
  ~GzipSink() override {
    // Dropped without finishing (a write failed): still try to complete the
    // member, ignoring any error, as a compressor that is discarded does.
    if (!finished_) (void)finish();
    deflateEnd(&z_);
  }
  GzipSink(const GzipSink&) = delete;
  GzipSink& operator=(const GzipSink&) = delete;

  Result<Ok> write(std::span<const std::uint8_t> bytes) override {
    require(!finished_, "write to a finished gzip stream");
    while (!bytes.empty()) {
      // avail_in is a uInt, so larger inputs are fed in chunks of at most its maximum.
      const std::size_t take = std::min<std::size_t>(bytes.size(), std::numeric_limits<uInt>::max());
      auto step = pump(bytes.first(take), Z_NO_FLUSH);
      if (!step) return step;
      bytes = bytes.subspan(take);
    }
    return Ok{};
  }

  Result<Ok> finish() override {
    require(!finished_, "gzip stream finished twice");
    // Marked finished before pumping, so a failing finish is not retried by the destructor.
    finished_ = true;
    auto last = pump({}, Z_FINISH);
    if (!last) return last;
    return file_->finish();
  }

 private:
  // Feeds `input` to the compressor and writes whatever it produces.
  Result<Ok> pump(std::span<const std::uint8_t> input, int flush) {
    z_.next_in = const_cast<Bytef*>(input.data());
    z_.avail_in = static_cast<uInt>(input.size());
    for (;;) {
      z_.next_out = out_.data();
      z_.avail_out = static_cast<uInt>(out_.size());
      const int rc = deflate(&z_, flush);
      if (rc == Z_STREAM_ERROR) fail("deflate stream error");
      const std::size_t produced = out_.size() - z_.avail_out;
      if (produced > 0) {
        auto written = file_->write(std::span<const std::uint8_t>(out_.data(), produced));
        if (!written) return written;
      }
      // Without finishing, stop once all input is consumed and deflate left room in the buffer,
      // since then it had no more output pending; a full buffer means another round. When
      // finishing, loop until deflate reports the stream end.
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) break;
    }
    return Ok{};
  }

  std::unique_ptr<FileSink> file_;
  z_stream z_{};
  gz_header header_{};
  std::array<std::uint8_t, 1 << 16> out_{};
  bool finished_ = false;
};

}  // namespace

Result<std::unique_ptr<ByteSink>> open_plain_sink(const std::string& path) {
  auto file = create_file(path);
  if (!file) return std::move(file).error();
  return std::unique_ptr<ByteSink>(std::move(file).value());
}

Result<std::unique_ptr<ByteSink>> open_gzip_sink(const std::string& path, int level) {
  // Level 0 and zlib's default of -1 are both refused.
  require(level >= 1 && level <= 9, "gzip level must be 1 to 9");
  auto file = create_file(path);
  if (!file) return std::move(file).error();
  return std::unique_ptr<ByteSink>(std::make_unique<GzipSink>(std::move(file).value(), level));
}

bool has_gz_extension(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  const std::string_view name = slash == std::string::npos ? std::string_view(path)
                                                           : std::string_view(path).substr(slash + 1);
  const std::size_t dot = name.rfind('.');
  // dot == 0 rejects a bare name such as .gz. The test is case-sensitive and looks only at the
  // last component, so a.tar.gz is gzip but a.GZ and out.gz/data are not.
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "gz";
}

Result<std::unique_ptr<ByteSink>> open_sink_for_extension(const std::string& path, int level) {
  return has_gz_extension(path) ? open_gzip_sink(path, level) : open_plain_sink(path);
}

}  // namespace tul
