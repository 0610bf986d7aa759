#pragma once
// Read-only typed access to the raw bytes of a stored array, and their
// conversion to float32. Views borrow the array's bytes: they are valid while
// the array lives and unchanged.
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "tul/container.hpp"
#include "tul/internal_failure.hpp"
#include "tul/little_endian.hpp"

namespace tul {

// Kind labels of scalar arrays in messages.
inline constexpr std::string_view kDpfKind = "DPF";
inline constexpr std::string_view kDpvKind = "DPV";

struct TypedView {
  std::span<const std::uint8_t> bytes;
  std::uint64_t ncols = 0;
  std::uint64_t nrows = 0;  // whole rows: floor(bytes / (ncols * element size)), 0 for an empty row
  TulDtype dtype = TulDtype::Float32;

  // Element `index` in storage order, read as T, which must have the element
  // size (float16 elements are read as their uint16_t bits).
  template <LittleEndianScalar T>
  T element(std::uint64_t index) const {
    require(sizeof(T) == dtype_size(dtype), "typed view read with a type of another size");
    require(index < bytes.size() / sizeof(T), "typed view element index beyond the data");
    return load_le<T>(bytes.data() + index * sizeof(T));
  }
};

TypedView make_typed_view(const StoredArray& array);

// One row of an F32View: borrowed little-endian float32 values.
class F32Row {
 public:
  explicit F32Row(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  std::size_t size() const { return bytes_.size() / 4; }
  float operator[](std::size_t i) const {
    require(i < size(), "row index beyond the row");
    return load_le<float>(bytes_.data() + 4 * i);
  }
  // Copies the row into `out`, which must have exactly its length.
  void copy_to(std::span<float> out) const {
    require(out.size() == size(), "row copy target has another length");
    load_le_block(bytes_.data(), size(), out.data());
  }
  std::vector<float> to_vector() const {
    std::vector<float> out(size());
    copy_to(out);
    return out;
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// A stored array's bytes read as row-major float32 values, whatever its
// declared element type.
struct F32View {
  std::span<const std::uint8_t> bytes;  // value_count() consecutive little-endian float32
  std::uint64_t ncols = 0;

  std::uint64_t value_count() const { return bytes.size() / 4; }
  std::uint64_t nrows() const { return ncols == 0 ? 0 : value_count() / ncols; }
};

// The float32 view of an array. A byte length that is not whole float32
// values, a zero column count or a value count that is not whole rows is a
// broken invariant ("data length {} is not divisible by ncols {}").
F32View make_f32_view(const StoredArray& array);

// Values r*ncols .. (r+1)*ncols-1; a row beyond the data is a broken invariant.
F32Row view_row(const F32View& view, std::uint64_t r);

// Every element as float32, in storage order: float16 widened exactly,
// float32 copied, float64 and 32-bit integers rounded to nearest (ties to
// even), 8- and 16-bit integers exact. int64 and uint64 are refused with
// UnsupportedDtype. Part elements of wider types are a broken invariant.
Result<std::vector<float>> to_f32_vec(const StoredArray& array);

// One float32 per row of a single-column array; `kind` and `name` only
// label the messages (InvalidArgument for another column count,
// UnsupportedDtype for an element type without conversion).
Result<std::vector<float>> scalar_array_values(const StoredArray& array, std::string_view kind, std::string_view name);

}  // namespace tul
