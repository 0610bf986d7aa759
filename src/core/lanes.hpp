// Doubles handled several at a time by the vector kernels. Each lane is
// computed exactly as a lone double would be (element-wise IEEE operations,
// never contracted), so every width gives the same bits. The wider forms
// exist on x86-64 only; a kernel picks them at run time with
// `__builtin_cpu_supports`.
#pragma once

#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ORVANE_WIDE_LANES 1
#else
#define ORVANE_WIDE_LANES 0
#endif

namespace orvane::lanes {

using Double2 = double __attribute__((vector_size(16)));
#if ORVANE_WIDE_LANES
using Double4 = double __attribute__((vector_size(32)));
using Double8 = double __attribute__((vector_size(64)));
#endif

// Helpers fill vectors through references: a vector return value would make
// the differently targeted copies of a kernel change the calling convention.
template <class V>
[[gnu::always_inline]] inline void load(V& v, const double* p) {
  std::memcpy(&v, p, sizeof v);
}

template <class V>
[[gnu::always_inline]] inline void store(double* p, V v) {
  std::memcpy(p, &v, sizeof v);
}

// Every lane set to x (x − 0 is x exactly, signed zeros included; written so
// that the compiler emits one broadcast).
template <class V>
[[gnu::always_inline]] inline void splat(V& v, double x) {
  v = x - V{};
}

}  // namespace orvane::lanes
