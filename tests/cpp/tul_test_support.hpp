#pragma once
// Small builders shared by the container library's tests.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "tul/little_endian.hpp"
#include "tul/stream.hpp"

namespace tul::test {

template <class T>
std::vector<std::uint8_t> le_bytes(std::initializer_list<T> values) {
  std::vector<std::uint8_t> out;
  for (T v : values) append_le(out, v);
  return out;
}

template <class T>
std::vector<std::uint8_t> le_bytes(const std::vector<T>& values) {
  return to_le_bytes(std::span<const T>(values));
}

inline constexpr std::array<double, 16> kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// A writer on an X*1*1 grid holding `mask`.
inline TulStreamWriter line_writer(std::vector<std::uint8_t> mask) {
  const std::uint64_t n = mask.size();
  return new_stream_writer(kIdentity, {n, 1, 1}, std::move(mask));
}

// Appends one masked voxel with `count` fixels along x, y or z in turn.
inline void add_voxel(TulStreamWriter& writer, std::uint32_t count) {
  for (std::uint32_t k = 0; k < count; ++k) {
    Float3 d{0.0f, 0.0f, 0.0f};
    d[k % 3] = 1.0f;
    writer.directions.push_back(d);
  }
  writer.offsets.push_back(static_cast<std::uint32_t>(writer.directions.size()));
}

// `rows` float32 rows of `ncols` values.
inline std::vector<std::uint8_t> f32_rows(std::uint64_t rows, std::uint64_t ncols) {
  std::vector<std::uint8_t> out;
  for (std::uint64_t i = 0; i < rows * ncols; ++i) append_le(out, static_cast<float>(i));
  return out;
}

}  // namespace tul::test
