// The container as one ZIP archive: the directory tree is built in a private
// temporary directory and packed entry by entry.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "tul/tul_file.hpp"
#include "utf8_text.hpp"
#include "zip_writer.hpp"

namespace tul {
namespace {

namespace fs = std::filesystem;

// A new directory ".tmpXXXXXX" (six random letters and digits) in the
// system's temporary directory, removed with everything in it when the
// owner goes away; a failure to remove is ignored.
class TemporaryDirectory {
 public:
  static Result<TemporaryDirectory> create() {
    std::error_code code;
    const fs::path base = fs::temp_directory_path(code);
    if (code) return TulError::io(code, "temporary directory");
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device seed;
    std::mt19937_64 random(seed());
    std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
    fs::path candidate;
    for (int attempt = 0; attempt < 64; ++attempt) {
      std::string name = ".tmp";
      for (int i = 0; i < 6; ++i) name += kAlphabet[pick(random)];
      candidate = base / name;
      if (::mkdir(candidate.c_str(), 0700) == 0) return TemporaryDirectory(candidate);
      if (errno != EEXIST) break;
    }
    return TulError::io(std::error_code(errno, std::system_category()), candidate.string());
  }

  TemporaryDirectory(TemporaryDirectory&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  TemporaryDirectory& operator=(TemporaryDirectory&&) = delete;
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  ~TemporaryDirectory() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }

  const fs::path& path() const { return path_; }

 private:
  explicit TemporaryDirectory(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

Result<std::vector<std::uint8_t>> read_whole_file(const fs::path& path) {
  std::error_code code;
  const std::uintmax_t size = fs::file_size(path, code);
  if (code) return TulError::io(code, path.string());
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return TulError::io(std::error_code(errno, std::system_category()), path.string());
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
  const bool complete = std::fread(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const int read_errno = errno;
  std::fclose(file);
  if (!complete) return TulError::io(std::error_code(read_errno, std::system_category()), path.string());
  return bytes;
}

// Adds every file below `directory` as an entry named by its relative path
// ("/" between components, no entry for a directory). Entries of one
// directory are taken in name order, so equal containers give equal archives.
Result<Ok> zip_directory_tree(const fs::path& directory, ZipWriter& zip, const std::string& prefix) {
  std::error_code code;
  fs::directory_iterator it(directory, code);
  if (code) return TulError::io(code, directory.string());
  std::vector<fs::path> children;
  for (const fs::directory_iterator end; it != end; it.increment(code)) {
    if (code) return TulError::io(code, directory.string());
    children.push_back(it->path());
  }
  if (code) return TulError::io(code, directory.string());
  std::sort(children.begin(), children.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });

  for (const fs::path& child : children) {
    const std::string file_name = utf8_lossy(child.filename().native());
    const std::string entry_name = prefix.empty() ? file_name : prefix + "/" + file_name;
    std::error_code kind_code;
    if (fs::is_directory(child, kind_code)) {
      if (Result<Ok> r = zip_directory_tree(child, zip, entry_name); !r) return r;
      continue;
    }
    Result<std::vector<std::uint8_t>> bytes = read_whole_file(child);
    if (!bytes) return std::move(bytes).error();
    if (Result<Ok> r = zip.add_entry(entry_name, *bytes); !r) return r;
  }
  return Ok{};
}

}  // namespace

Result<Ok> write_tul_archive(const TulContainer& container, const fs::path& path, ZipMethod method,
                             const TulWriteOptions& options) {
  Result<TemporaryDirectory> scratch = TemporaryDirectory::create();
  if (!scratch) return std::move(scratch).error();
  const fs::path tree = scratch->path() / "archive.tuld";
  if (Result<Ok> r = write_tul_directory(container, tree, options); !r) return r;

  // The output is touched only once the tree is complete.
  Result<ZipWriter> zip = ZipWriter::create(path, method);
  if (!zip) return std::move(zip).error();
  if (Result<Ok> walked = zip_directory_tree(tree, *zip, ""); !walked) {
    // Leave a readable archive of what was packed; the walk's error is the
    // one reported.
    if (Result<Ok> finished = zip->finish(); !finished) {
      std::cerr << "could not finish the partial archive " << path.string() << ": " << finished.error().display()
                << '\n';
    }
    return walked;
  }
  return zip->finish();
}

}  // namespace tul
