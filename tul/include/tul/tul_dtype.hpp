#pragma once
// The element types of stored arrays. The ordinal is the stored byte; the
// name is what messages and array file names show.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tul {

enum class TulDtype : std::uint8_t {
  Float16 = 0,
  Float32 = 1,
  Float64 = 2,
  Int8 = 3,
  Int16 = 4,
  Int32 = 5,
  Int64 = 6,
  Uint8 = 7,
  Uint16 = 8,
  Uint32 = 9,
  Uint64 = 10,
};

inline constexpr std::size_t kTulDtypeCount = 11;

// Element size in bytes and lower-case name ("float16", ..., "uint64"). An
// ordinal outside the table is a broken invariant.
std::size_t dtype_size(TulDtype dtype);
std::string_view dtype_name(TulDtype dtype);

// The element type of a given name, for readers of stored names; absent for
// any other text.
std::optional<TulDtype> dtype_from_name(std::string_view name);

}  // namespace tul
