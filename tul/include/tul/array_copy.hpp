#pragma once
// Copy of a strided view into an owned C-order array.
//
// The copy walks the output in tiles spanning its innermost axis and the
// source's fastest-varying axis, so both memories are touched in cache-sized
// pieces whatever the source layout (C, Fortran, transposed, negative
// strides). Tiles are independent, so the outer index space is split across
// the thread pool.
#include <algorithm>
#include <cstdlib>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace tul {

template <class T, std::size_t N>
NdArray<T, N> to_owned(const StridedView<T, N>& view) {
  NdArray<T, N> out(view.shape(), typename NdArray<T, N>::Uninitialized{});
  const std::size_t total = out.size();
  if (total == 0) return out;
  if constexpr (!std::is_same_v<T, bool>) {
    if (view.c_contiguous()) {
      // In pieces across the pool: first touches of fresh pages dominate.
      constexpr std::size_t piece = std::size_t{1} << 20;  // bytes
      const std::size_t bytes = total * sizeof(T);
      auto* dst = reinterpret_cast<std::byte*>(out.data());
      const std::byte* src = view.base();
      tbb::parallel_for(std::size_t{0}, (bytes + piece - 1) / piece, [&](std::size_t k) {
        const std::size_t begin = k * piece;
        std::memcpy(dst + begin, src + begin, std::min(piece, bytes - begin));
      });
      return out;
    }
  }

  const auto& shape = view.shape();
  std::array<std::size_t, N> out_stride{};  // in elements
  {
    std::size_t s = 1;
    for (std::size_t k = N; k-- > 0;) {
      out_stride[k] = s;
      s *= shape[k];
    }
  }
  const std::size_t a = N - 1;  // output's innermost axis
  std::size_t b = a;            // source's fastest axis among the others
  for (std::size_t k = 0; k < N; ++k) {
    if (k != a && shape[k] > 1 &&
        (b == a || std::llabs(view.stride(k)) < std::llabs(view.stride(b)))) {
      b = k;
    }
  }
  if (b == a && N > 1) b = 0;

  // Outer index space: every axis other than a and b.
  std::array<std::size_t, N> outer_axes{};
  std::size_t n_outer_axes = 0, outer_count = 1;
  for (std::size_t k = 0; k < N; ++k) {
    if (k != a && k != b) {
      outer_axes[n_outer_axes++] = k;
      outer_count *= shape[k];
    }
  }
  const std::size_t len_a = shape[a];
  const std::size_t len_b = (b == a) ? 1 : shape[b];
  const std::ptrdiff_t src_a = view.stride(a);
  const std::ptrdiff_t src_b = (b == a) ? 0 : view.stride(b);
  const std::size_t dst_b = (b == a) ? 0 : out_stride[b];
  constexpr std::size_t tile = 32;

  T* dst_base = out.data();
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, outer_count), [&](const tbb::blocked_range<std::size_t>& range) {
    for (std::size_t o = range.begin(); o != range.end(); ++o) {
      // Decompose o over the outer axes (last outer axis fastest).
      std::size_t rest = o, dst_off = 0;
      const std::byte* src = view.base();
      for (std::size_t i = n_outer_axes; i-- > 0;) {
        const std::size_t k = outer_axes[i];
        const std::size_t idx = rest % shape[k];
        rest /= shape[k];
        dst_off += idx * out_stride[k];
        src += static_cast<std::ptrdiff_t>(idx) * view.stride(k);
      }
      for (std::size_t b0 = 0; b0 < len_b; b0 += tile) {
        const std::size_t b1 = std::min(len_b, b0 + tile);
        for (std::size_t a0 = 0; a0 < len_a; a0 += tile) {
          const std::size_t a1 = std::min(len_a, a0 + tile);
          for (std::size_t ib = b0; ib < b1; ++ib) {
            const std::byte* s = src + static_cast<std::ptrdiff_t>(ib) * src_b;
            T* d = dst_base + dst_off + ib * dst_b;
            for (std::size_t ia = a0; ia < a1; ++ia) {
              d[ia] = StridedView<T, N>::load(s + static_cast<std::ptrdiff_t>(ia) * src_a);
            }
          }
        }
      }
    }
  });
  return out;
}

}  // namespace tul
