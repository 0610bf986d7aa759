/*
 * Maps each element type to its byte size and text name through one table indexed by the enum's
 * ordinal, so the table's order has to follow the enum's.
 */
#include "tul/tul_dtype.hpp"

#include <array>

#include "tul/internal_failure.hpp"

namespace tul {
namespace {

struct DtypeInfo {
  std::size_t size;
  std::string_view name;
};

// Indexed by the ordinal.
constexpr std::array<DtypeInfo, kTulDtypeCount> kDtypes = {{
    {2, "float16"},
    {4, "float32"},
    {8, "float64"},
    {1, "int8"},
    {2, "int16"},
    {4, "int32"},
    {8, "int64"},
    {1, "uint8"},
    {2, "uint16"},
    {4, "uint32"},
    {8, "uint64"},
}};

const DtypeInfo& info(TulDtype dtype) {
  const auto ordinal = static_cast<std::size_t>(dtype);
  // An ordinal beyond the table is a broken invariant, not a returned error.
  require(ordinal < kDtypes.size(), "element type ordinal out of range");
  return kDtypes[ordinal];
}

}  // namespace

std::size_t dtype_size(TulDtype dtype) { return info(dtype).size; }

std::string_view dtype_name(TulDtype dtype) { return info(dtype).name; }

std::optional<TulDtype> dtype_from_name(std::string_view name) {
  // A linear search by exact name; an unknown name gives nullopt.
  for (std::size_t i = 0; i < kDtypes.size(); ++i) {
    if (kDtypes[i].name == name) return static_cast<TulDtype>(i);
  }
  return std::nullopt;
}

}  // namespace tul
