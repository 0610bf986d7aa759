#pragma once
// Owned n-dimensional arrays (C order) and read-only strided views of
// borrowed memory: the one array vocabulary of the library and of the
// processing core above it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <type_traits>

#include "tul/internal_failure.hpp"

namespace tul {

template <std::size_t N>
using Shape = std::array<std::size_t, N>;

template <std::size_t N>
std::size_t element_count(const Shape<N>& shape) {
  std::size_t n = 1;
  for (std::size_t len : shape) {
    require(len == 0 || n <= SIZE_MAX / len, "array size overflows");
    n *= len;
  }
  return n;
}

// An owned array in C order. Its buffer can be handed over (`release`) so
// that a result array takes it without a copy.
template <class T, std::size_t N>
class NdArray {
 public:
  NdArray() { shape_.fill(0); }
  explicit NdArray(const Shape<N>& shape) : shape_(shape), size_(element_count(shape)) {
    data_.reset(new T[size_ ? size_ : 1]());
  }
  // Leaves the elements unset, for a caller that writes every one of them.
  struct Uninitialized {};
  NdArray(const Shape<N>& shape, Uninitialized) : shape_(shape), size_(element_count(shape)) {
    data_.reset(new T[size_ ? size_ : 1]);
  }

  const Shape<N>& shape() const { return shape_; }
  std::size_t shape(std::size_t axis) const { return shape_[axis]; }
  std::size_t size() const { return size_; }
  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  std::span<T> flat() { return {data_.get(), size_}; }
  std::span<const T> flat() const { return {data_.get(), size_}; }

  template <class... I>
  std::size_t offset(I... idx) const {
    static_assert(sizeof...(I) == N);
    const std::size_t index[N] = {static_cast<std::size_t>(idx)...};
    std::size_t off = 0;
    for (std::size_t a = 0; a < N; ++a) off = off * shape_[a] + index[a];
    return off;
  }
  template <class... I>
  T& operator()(I... idx) {
    return data_[offset(idx...)];
  }
  template <class... I>
  const T& operator()(I... idx) const {
    return data_[offset(idx...)];
  }

  // Gives up the buffer; the array is left empty.
  std::unique_ptr<T[]> release() {
    shape_.fill(0);
    size_ = 0;
    return std::move(data_);
  }

 private:
  Shape<N> shape_;
  std::size_t size_ = 0;
  std::unique_ptr<T[]> data_;
};

// A read-only view of N-dimensional memory with arbitrary byte strides
// (C, Fortran, negative, zero-size, unaligned). Elements are loaded with
// memcpy, so no alignment is assumed.
template <class T, std::size_t N>
class StridedView {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  StridedView() { shape_.fill(0); strides_.fill(0); }
  StridedView(const void* base, const Shape<N>& shape, const std::array<std::ptrdiff_t, N>& byte_strides)
      : base_(static_cast<const std::byte*>(base)), shape_(shape), strides_(byte_strides) {}
  // A view of C-order values.
  static StridedView c_order(const T* values, const Shape<N>& shape) {
    std::array<std::ptrdiff_t, N> strides{};
    std::ptrdiff_t stride = sizeof(T);
    for (std::size_t a = N; a-- > 0;) {
      strides[a] = stride;
      stride *= static_cast<std::ptrdiff_t>(shape[a]);
    }
    return StridedView(values, shape, strides);
  }
  // A view of an owned C-order array.
  explicit StridedView(const NdArray<T, N>& array) : StridedView(c_order(array.data(), array.shape())) {}

  // The same memory read as another type of the same size (NumPy booleans
  // as their bytes, for instance).
  template <class U>
  StridedView<U, N> retyped() const {
    static_assert(sizeof(U) == sizeof(T));
    return StridedView<U, N>(base_, shape_, strides_);
  }

  const Shape<N>& shape() const { return shape_; }
  std::size_t shape(std::size_t axis) const { return shape_[axis]; }
  const std::byte* base() const { return base_; }
  std::ptrdiff_t stride(std::size_t axis) const { return strides_[axis]; }
  const std::array<std::ptrdiff_t, N>& strides() const { return strides_; }
  std::size_t size() const { return element_count(shape_); }

  template <class... I>
  const std::byte* address(I... idx) const {
    static_assert(sizeof...(I) == N);
    const std::size_t index[N] = {static_cast<std::size_t>(idx)...};
    const std::byte* p = base_;
    for (std::size_t a = 0; a < N; ++a) p += static_cast<std::ptrdiff_t>(index[a]) * strides_[a];
    return p;
  }

  template <class... I>
  T operator()(I... idx) const {
    return load(address(idx...));
  }

  static T load(const std::byte* p) {
    if constexpr (std::is_same_v<T, bool>) {
      // NumPy stores a bool as one byte; any non-zero byte is true.
      return *reinterpret_cast<const unsigned char*>(p) != 0;
    } else {
      T value;
      std::memcpy(&value, p, sizeof(T));
      return value;
    }
  }

  // True when the memory is C-contiguous (element stride innermost).
  bool c_contiguous() const {
    std::ptrdiff_t expected = sizeof(T);
    for (std::size_t a = N; a-- > 0;) {
      if (shape_[a] != 1 && strides_[a] != expected) return false;
      expected *= static_cast<std::ptrdiff_t>(shape_[a]);
    }
    return true;
  }

 private:
  const std::byte* base_ = nullptr;
  Shape<N> shape_;
  std::array<std::ptrdiff_t, N> strides_;
};

// Copies a view into an owned C-order array.
template <class T, std::size_t N>
NdArray<T, N> to_owned(const StridedView<T, N>& view);

}  // namespace tul

#include "tul/array_copy.hpp"
