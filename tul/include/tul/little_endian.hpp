#pragma once
// Explicit little-endian loads and stores of plain numbers in byte buffers.
// Every access goes through memcpy, so buffers need no alignment and no
// object is ever read through a cast pointer.
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace tul {
namespace detail {

template <std::size_t N>
struct UnsignedOfSize;
template <>
struct UnsignedOfSize<1> {
  using type = std::uint8_t;
};
template <>
struct UnsignedOfSize<2> {
  using type = std::uint16_t;
};
template <>
struct UnsignedOfSize<4> {
  using type = std::uint32_t;
};
template <>
struct UnsignedOfSize<8> {
  using type = std::uint64_t;
};

template <class U>
constexpr U byte_swapped(U value) {
  U out = 0;
  for (std::size_t i = 0; i < sizeof(U); ++i) {
    out = static_cast<U>((out << 8) | (value & 0xFFu));
    value = static_cast<U>(value >> 8);
  }
  return out;
}

template <class U>
constexpr U to_or_from_little(U value) {
  if constexpr (std::endian::native == std::endian::little || sizeof(U) == 1) {
    return value;
  } else {
    return byte_swapped(value);
  }
}

}  // namespace detail

template <class T>
concept LittleEndianScalar = std::is_arithmetic_v<T> && (sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 ||
                                                         sizeof(T) == 8);

// The value of type T stored little-endian at `p` (sizeof(T) bytes).
template <LittleEndianScalar T>
T load_le(const std::uint8_t* p) {
  using U = typename detail::UnsignedOfSize<sizeof(T)>::type;
  U raw;
  std::memcpy(&raw, p, sizeof raw);
  return std::bit_cast<T>(detail::to_or_from_little(raw));
}

// Stores `value` little-endian at `p` (sizeof(T) bytes).
template <LittleEndianScalar T>
void store_le(std::uint8_t* p, T value) {
  using U = typename detail::UnsignedOfSize<sizeof(T)>::type;
  const U raw = detail::to_or_from_little(std::bit_cast<U>(value));
  std::memcpy(p, &raw, sizeof raw);
}

// Appends `value` little-endian to `out`.
template <LittleEndianScalar T>
void append_le(std::vector<std::uint8_t>& out, T value) {
  const std::size_t at = out.size();
  out.resize(at + sizeof(T));
  store_le(out.data() + at, value);
}

// The little-endian bytes of `values`, as stored arrays hold them.
template <LittleEndianScalar T>
std::vector<std::uint8_t> to_le_bytes(std::span<const T> values) {
  std::vector<std::uint8_t> out(values.size() * sizeof(T));
  if constexpr (std::endian::native == std::endian::little) {
    if (!values.empty()) std::memcpy(out.data(), values.data(), out.size());
  } else {
    for (std::size_t i = 0; i < values.size(); ++i) store_le(out.data() + i * sizeof(T), values[i]);
  }
  return out;
}

// Copies n little-endian values of type T from `src` into `dst`: one block
// copy on a little-endian host.
template <LittleEndianScalar T>
void load_le_block(const std::uint8_t* src, std::size_t n, T* dst) {
  if constexpr (std::endian::native == std::endian::little) {
    if (n > 0) std::memcpy(dst, src, n * sizeof(T));
  } else {
    for (std::size_t i = 0; i < n; ++i) dst[i] = load_le<T>(src + i * sizeof(T));
  }
}

// Copies n values of type T from `src` into `dst` as little-endian bytes:
// one block copy on a little-endian host.
template <LittleEndianScalar T>
void store_le_block(const T* src, std::size_t n, std::uint8_t* dst) {
  if constexpr (std::endian::native == std::endian::little) {
    if (n > 0) std::memcpy(dst, src, n * sizeof(T));
  } else {
    for (std::size_t i = 0; i < n; ++i) store_le<T>(dst + i * sizeof(T), src[i]);
  }
}

}  // namespace tul
