// The container as a directory of raw array files and "header.json".
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "files/file_output.hpp"
#include "tul/message.hpp"
#include "tul/tul_dtype.hpp"
#include "tul/tul_file.hpp"
#include "files/tul_tree.hpp"

namespace tul {
namespace {

namespace fs = std::filesystem;

// The uint8 codes of a float32 array and their scale; absent when the array
// stays as it is (too small, not a whole number of values, or a range that
// gives no finite positive slope).
struct Quantized {
  // One code per float, in the order of the source values.
  std::vector<std::uint8_t> codes;
  ArrayQuantization scale;
};

std::optional<Quantized> quantize_float32(const StoredArray& array, std::uint64_t min_elements) {
  // A byte count that is not a multiple of four is left as it is.
  if (array.bytes.size() % sizeof(float) != 0) return std::nullopt;
  const std::size_t n = array.bytes.size() / sizeof(float);
  // Even with min_elements at 0, an empty array is never quantised.
  if (n == 0 || n < min_elements) return std::nullopt;
  const auto load = [&](std::size_t i) {
    float x;
    std::memcpy(&x, array.bytes.data() + i * sizeof(float), sizeof(float));
    return x;
  };
  // If the first value is NaN, lo and hi stay NaN (every comparison is false), the slope comes out
  // NaN, and the array is left as it is.
  float lo = load(0);
  float hi = lo;
  for (std::size_t i = 1; i < n; ++i) {
    const float x = load(i);
    if (x < lo) lo = x;
    if (x > hi) hi = x;
  }
  // Dividing by 255.99 rather than 255 keeps the largest value's code just under 256. For example,
  // lo 0 and hi 1 give a slope of about 0.0039064; hi then maps to 255.99 and truncates to 255.
  // Equal values give a zero slope, and an infinite range gives a non-finite one; both are
  // rejected.
  const float slope = (hi - lo) / 255.99f;
  if (!(std::isfinite(slope) && slope > 0.0f)) return std::nullopt;
  const float inv = 1.0f / slope;
  Quantized out;
  out.codes.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Each code is the truncation of (x − lo) / slope, so code × slope + lo lands within about one
    // slope below x.
    const float q = (load(i) - lo) * inv;
    // NaN compares false both ways and so ends at 0.
    const float clamped = q > 0.0f ? (q < 255.0f ? q : 255.0f) : 0.0f;
    out.codes[i] = static_cast<std::uint8_t>(clamped);
  }
  out.scale = ArrayQuantization{slope, lo, "uint8"};
  return out;
}

std::string joined(const std::string& directory, std::string_view name) {
  std::string out = directory;
  // An empty directory means the root, so no leading slash is added.
  if (!out.empty()) out += '/';
  out += name;
  return out;
}

Result<Ok> write_array_group(const ArrayMap& arrays, TreeOutput& output, const std::string& directory,
                             std::string_view group_key, const TulWriteOptions& options, bool quantizable,
                             TulHeader& header) {
  // A group with no arrays makes no directory at all.
  if (arrays.empty()) return Ok{};
  if (Result<Ok> made = output.make_directory(directory); !made) return made;
  for (const auto& [name, array] : arrays) {
    // Each name is checked just before its own file. A bad name stops the write, but files written
    // earlier stay written.
    if (Result<Ok> safe = check_component_name("array", group_key, name); !safe) return safe;
    std::optional<Quantized> quantized;
    // Only float32 arrays in quantisable groups are quantised, and only with the option on.
    if (options.quantize_float32 && quantizable && array.dtype == TulDtype::Float32) {
      quantized = quantize_float32(array, options.min_quantize_elements);
    }
    const TulDtype stored = quantized ? TulDtype::Uint8 : array.dtype;
    // The file name follows the stored dtype, so a quantised array is named as uint8.
    const std::string file = joined(directory, array_file_name(name, array.ncols, stored));
    Result<Ok> written = quantized ? output.write_made_file(file, std::move(quantized->codes))
                                   : output.write_file(file, array.bytes);
    if (!written) return written;
    if (quantized) {
      std::string key(group_key);
      key += '/';
      key += name;
      // The key is the group key, a slash and the array name, e.g. "odf/a", or "dpg/g/a" inside a
      // dpg group.
      header.array_quantization.insert_or_assign(std::move(key), std::move(quantized->scale));
    }
  }
  return Ok{};
}

Result<Ok> write_dpg_groups(const std::map<std::string, ArrayMap, std::less<>>& groups, TreeOutput& output,
                            const TulWriteOptions& options, TulHeader& header) {
  if (groups.empty()) return Ok{};
  if (Result<Ok> made = output.make_directory("dpg"); !made) return made;
  for (const auto& [group, arrays] : groups) {
    // The group name is checked before it becomes part of any path or header key.
    if (Result<Ok> safe = check_component_name("group", "dpg", group); !safe) return safe;
    const std::string key = "dpg/" + group;
    // The same "dpg/<group>" string serves as both the directory and the header key prefix.
    if (Result<Ok> written = write_array_group(arrays, output, key, key, options, true, header); !written) {
      return written;
    }
  }
  return Ok{};
}

// The files made on disk under one root directory.
class DirectoryOutput final : public TreeOutput {
 public:
  explicit DirectoryOutput(fs::path root) : root_(std::move(root)) {}
  Result<Ok> make_directory(const std::string& relative) override {
    // An empty relative path means the root itself.
    return create_directory_tree(relative.empty() ? root_ : root_ / relative);
  }
  Result<Ok> write_file(const std::string& relative, std::span<const std::uint8_t> bytes) override {
    return write_whole_file(root_ / relative, bytes.data(), bytes.size());
  }
  Result<Ok> write_made_file(const std::string& relative, std::vector<std::uint8_t> bytes) override {
    // The vector lives until this call returns, so writing from a span over it is enough.
    return write_file(relative, bytes);
  }

 private:
  fs::path root_;
};

}  // namespace

// The name, then the column count unless it is 1, then the dtype's name, joined with dots. For
// example, ncols 3 gives name.3.<dtype>.
std::string array_file_name(std::string_view name, std::uint64_t ncols, TulDtype dtype) {
  std::string file(name);
  file += '.';
  if (ncols != 1) {
    file += std::to_string(ncols);
    file += '.';
  }
  file += dtype_name(dtype);
  return file;
}

Result<Ok> write_tul_tree(const TulContainer& container, TreeOutput& output, const TulWriteOptions& options) {
  if (Result<Ok> made = output.make_directory(""); !made) return made;
  // The header written lists exactly the arrays this write quantised.
  TulHeader header = container.header;
  header.array_quantization.clear();

  // The three fixed arrays are always written. Faces are written only when vertices exist.
  if (Result<Ok> r = output.write_file("mask.uint8", container.mask); !r) return r;
  if (Result<Ok> r = output.write_file("offsets.uint32", container.offsets); !r) return r;
  if (Result<Ok> r = output.write_file("directions.3.float32", container.directions); !r) return r;

  if (container.vertices) {
    if (Result<Ok> r = output.make_directory("sphere"); !r) return r;
    if (Result<Ok> r = output.write_file("sphere/vertices.3.float32", *container.vertices); !r) return r;
    if (container.faces) {
      if (Result<Ok> r = output.write_file("sphere/faces.3.uint32", *container.faces); !r) return r;
    }
  }

  struct Group {
    const char* name;
    const ArrayMap* arrays;
    bool quantizable;
  };
  // This order is the write order. dpf and groups are never quantised.
  const Group groups[] = {
      {"odf", &container.odf, true},   {"sh", &container.sh, true},         {"dpv", &container.dpv, true},
      {"dpf", &container.dpf, false},  {"groups", &container.groups, false},
  };
  for (const Group& group : groups) {
    Result<Ok> r =
        write_array_group(*group.arrays, output, group.name, group.name, options, group.quantizable, header);
    if (!r) return r;
  }
  if (Result<Ok> r = write_dpg_groups(container.dpg, output, options, header); !r) return r;

  // The header goes last, so it lists the quantisation of every group written before it.
  Result<std::string> text = tul_header_json(header);
  if (!text) return std::move(text).error();
  return output.write_made_file("header.json", std::vector<std::uint8_t>(text->begin(), text->end()));
}

Result<Ok> write_tul_directory(const TulContainer& container, const fs::path& directory,
                               const TulWriteOptions& options) {
  DirectoryOutput output(directory);
  return write_tul_tree(container, output, options);
}

}  // namespace tul
