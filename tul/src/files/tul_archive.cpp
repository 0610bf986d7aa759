// The container as one ZIP archive, packed straight from memory: the tree's
// files are collected (the container's own bytes borrowed, made ones kept),
// then written as entries in the order of a sorted walk of the directory
// form, so equal containers give equal archives.
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "tul/tul_file.hpp"
#include "files/tul_tree.hpp"
#include "tul/text.hpp"
#include "files/zip_writer.hpp"

namespace tul {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> components(const std::string& relative) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = relative.find('/', start);
    out.push_back(relative.substr(start, slash - start));
    if (slash == std::string::npos) return out;
    start = slash + 1;
  }
}

// The files of the tree keyed by their path components: the map's order is
// that of a walk taking each directory's entries in name order (a
// subdirectory where its name falls). A file written twice keeps its last
// bytes, as on disk.
class ArchiveOutput final : public TreeOutput {
 public:
  Result<Ok> make_directory(const std::string&) override { return Ok{}; }
  Result<Ok> write_file(const std::string& relative, std::span<const std::uint8_t> bytes) override {
    files_.insert_or_assign(components(relative), Bytes{bytes});
    return Ok{};
  }
  Result<Ok> write_made_file(const std::string& relative, std::vector<std::uint8_t> bytes) override {
    files_.insert_or_assign(components(relative), Bytes{std::move(bytes)});
    return Ok{};
  }

  Result<Ok> pack(ZipWriter& zip) const {
    for (const auto& [parts, bytes] : files_) {
      std::string name;
      for (const std::string& part : parts) {
        if (!name.empty()) name += '/';
        name += utf8_lossy(part);
      }
      const std::span<const std::uint8_t> data =
          std::holds_alternative<std::span<const std::uint8_t>>(bytes)
              ? std::get<std::span<const std::uint8_t>>(bytes)
              : std::span<const std::uint8_t>(std::get<std::vector<std::uint8_t>>(bytes));
      if (Result<Ok> r = zip.add_entry(name, data); !r) return r;
    }
    return Ok{};
  }

 private:
  using Bytes = std::variant<std::span<const std::uint8_t>, std::vector<std::uint8_t>>;
  std::map<std::vector<std::string>, Bytes> files_;
};

}  // namespace

Result<Ok> write_tul_archive(const TulContainer& container, const fs::path& path, ZipMethod method,
                             const TulWriteOptions& options) {
  ArchiveOutput tree;
  if (Result<Ok> r = write_tul_tree(container, tree, options); !r) return r;

  // The output is touched only once the tree is complete.
  Result<ZipWriter> zip = ZipWriter::create(path, method);
  if (!zip) return std::move(zip).error();
  if (Result<Ok> packed = tree.pack(*zip); !packed) {
    // Leave a readable archive of what was packed; the packing error is the
    // one reported.
    (void)zip->finish();
    return packed;
  }
  return zip->finish();
}

}  // namespace tul
