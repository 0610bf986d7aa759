#pragma once
// Volumes as the reorientation takes and gives them: a borrowed view of
// memory with any byte strides, and an owned array in C order (first index
// slowest, last fastest).
#include <array>
#include <cstddef>
#include <type_traits>
#include <vector>

namespace tul {

template <class T, std::size_t N>
struct VolumeView {
  static_assert(std::is_trivially_copyable_v<T>);

  const std::byte* base = nullptr;
  std::array<std::size_t, N> shape{};
  std::array<std::ptrdiff_t, N> byte_strides{};

  // A view of C-order values.
  static VolumeView c_order(const T* values, const std::array<std::size_t, N>& shape) {
    VolumeView view;
    view.base = reinterpret_cast<const std::byte*>(values);
    view.shape = shape;
    std::ptrdiff_t stride = sizeof(T);
    for (std::size_t a = N; a-- > 0;) {
      view.byte_strides[a] = stride;
      stride *= static_cast<std::ptrdiff_t>(shape[a]);
    }
    return view;
  }
};

template <class T, std::size_t N>
struct Volume {
  std::array<std::size_t, N> shape{};
  std::vector<T> values;  // C order
};

}  // namespace tul
