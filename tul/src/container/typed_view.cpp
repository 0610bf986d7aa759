/*
 * Builds the typed and float32 views of stored arrays and converts arrays of any supported element
 * type to float32 vectors. The views only borrow the array's bytes; conversion allocates a new
 * vector with one float per element. Shape problems that a well-built container cannot have, such
 * as a byte length that is not whole elements, fail through require. Element types that cannot be
 * converted return UnsupportedDtype errors.
 */
#include "tul/typed_view.hpp"

#include "tul/float16.hpp"
#include "tul/message.hpp"

namespace tul {
namespace {

// Converts `n` little-endian elements of type T with a value cast.
template <class T>
void convert_elements(const std::uint8_t* bytes, std::size_t n, float* out) {
  // Each element is read little-endian, whatever the host order, and then cast; e.g. int32
  // 16777217 becomes 16777216.0f.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<float>(load_le<T>(bytes + i * sizeof(T)));
}

}  // namespace

TypedView make_typed_view(const StoredArray& array) {
  // rows() counts whole rows only, so trailing partial bytes stay in `bytes` but are left out of
  // nrows.
  return TypedView{std::span<const std::uint8_t>(array.bytes), array.ncols, array.rows(), array.dtype};
}

F32View make_f32_view(const StoredArray& array) {
  // Every element type's bytes are read as float32 here, so the checks are on 4-byte values, not
  // on the declared element size.
  require(array.bytes.size() % 4 == 0, "float32 view of a byte length that is not whole float32 values");
  const std::uint64_t count = array.bytes.size() / 4;
  // E.g. 24 bytes hold 6 values, which pass for 2 or 3 columns but fail for 4.
  if (array.ncols == 0 || count % array.ncols != 0) {
    fail(format_message("data length {} is not divisible by ncols {}", {decimal(count), decimal(array.ncols)}));
  }
  return F32View{std::span<const std::uint8_t>(array.bytes), array.ncols};
}

F32Row view_row(const F32View& view, std::uint64_t r) {
  std::uint64_t begin = 0, end = 0;
  // r * ncols and that plus ncols are checked for overflow before the range check, so a huge r
  // cannot wrap back into range.
  const bool overflow =
      __builtin_mul_overflow(r, view.ncols, &begin) || __builtin_add_overflow(begin, view.ncols, &end);
  require(!overflow && end <= view.value_count(), "view row beyond the data");
  return F32Row(view.bytes.subspan(4 * begin, 4 * view.ncols));
}

Result<std::vector<float>> to_f32_vec(const StoredArray& array) {
  // 64-bit integers are refused before any byte is read or any memory allocated.
  if (array.dtype == TulDtype::Int64 || array.dtype == TulDtype::Uint64) {
    return TulError::unsupported_dtype(
        format_message("cannot convert array with dtype {} to float32", {dtype_name(array.dtype)}));
  }
  const std::size_t size = dtype_size(array.dtype);
  // A byte length that is not whole elements is a broken invariant, not a returned error.
  require(array.bytes.size() % size == 0, "stored array length is not a whole number of elements");
  const std::size_t n = array.bytes.size() / size;
  std::vector<float> out(n);
  const std::uint8_t* bytes = array.bytes.data();
  switch (array.dtype) {
    case TulDtype::Float16:
      halves_to_floats(bytes, n, out.data());
      break;
    case TulDtype::Float32:
      load_le_block(bytes, n, out.data());
      break;
    case TulDtype::Float64:
      convert_elements<double>(bytes, n, out.data());
      break;
    case TulDtype::Int8:
      convert_elements<std::int8_t>(bytes, n, out.data());
      break;
    case TulDtype::Int16:
      convert_elements<std::int16_t>(bytes, n, out.data());
      break;
    case TulDtype::Int32:
      convert_elements<std::int32_t>(bytes, n, out.data());
      break;
    case TulDtype::Uint8:
      convert_elements<std::uint8_t>(bytes, n, out.data());
      break;
    case TulDtype::Uint16:
      convert_elements<std::uint16_t>(bytes, n, out.data());
      break;
    case TulDtype::Uint32:
      convert_elements<std::uint32_t>(bytes, n, out.data());
      break;
    // Unreachable: these types returned their error above.
    case TulDtype::Int64:
    case TulDtype::Uint64:
      fail("64-bit integer arrays are refused before conversion");
  }
  return out;
}

Result<std::vector<float>> scalar_array_values(const StoredArray& array, std::string_view kind, std::string_view name) {
  if (array.ncols != 1) {
    return TulError::invalid_argument(format_message("{} '{}' has {} columns; expected a scalar field",
                                                     {kind, name, decimal(array.ncols)}));
  }
  Result<std::vector<float>> values = to_f32_vec(array);
  // Only UnsupportedDtype is rewritten to name the field; a successful conversion passes through
  // unchanged.
  if (!values && values.error().kind() == TulError::Kind::UnsupportedDtype) {
    return TulError::unsupported_dtype(
        format_message("{} '{}' uses unsupported scalar dtype {}", {kind, name, dtype_name(array.dtype)}));
  }
  return values;
}

}  // namespace tul
