/*
 * Size arithmetic for stored arrays, and the text name of a dense representation.
 */
#include "tul/container.hpp"

#include "tul/internal_failure.hpp"

namespace tul {

std::optional<std::uint64_t> row_byte_size(std::uint64_t ncols, TulDtype dtype) {
  std::uint64_t size = 0;
  // A product that overflows is reported as no size rather than a wrapped value.
  if (__builtin_mul_overflow(ncols, static_cast<std::uint64_t>(dtype_size(dtype)), &size)) return std::nullopt;
  return size;
}

std::uint64_t whole_rows(std::uint64_t byte_length, std::uint64_t ncols, TulDtype dtype) {
  const std::optional<std::uint64_t> row_bytes = row_byte_size(ncols, dtype);
  // No row size, or a zero one (zero columns), gives zero rows instead of dividing by zero.
  if (!row_bytes || *row_bytes == 0) return 0;
  return byte_length / *row_bytes;
}

std::uint64_t StoredArray::rows() const { return whole_rows(bytes.size(), ncols, dtype); }

std::string_view dense_representation_name(DenseRepresentation representation) {
  switch (representation) {
    case DenseRepresentation::Sh:
      return "sh";
    case DenseRepresentation::Odf:
      return "odf";
  }
  // Reached only with a value outside the two named representations.
  fail("unknown dense representation");
}

}  // namespace tul
