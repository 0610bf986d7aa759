/*
 * Computes the dot product of every column of a column-major matrix with one vector, one group of
 * columns per vector register. column_dots picks the AVX2 form when it was built (GCC on x86-64
 * only) and the processor reports the feature; otherwise it uses the 128-bit form. Both run
 * column_dots_with, where each lane holds one column's sum and adds that column's rows in order
 * from row 0, so the two widths agree bit for bit.
 */
#include "solver/column_dots.hpp"

#include <algorithm>
#include <cstring>

#include "core/internal_failure.hpp"
#include "core/lanes.hpp"

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
// Only GCC on x86-64 builds the 256-bit form; elsewhere column_dots_wide is a stub that throws.
#define ORVANE_WIDE_COLUMN_DOTS 1
#else
#define ORVANE_WIDE_COLUMN_DOTS 0
#endif

namespace orvane {

namespace {

using namespace lanes;
using Index2 = long long __attribute__((vector_size(16)));
#if ORVANE_WIDE_COLUMN_DOTS
using Index4 = long long __attribute__((vector_size(32)));
#endif

// Rows i.. of the lanes' columns, one vector per row.
[[gnu::always_inline]] inline void transposed_rows(const double* const* column, std::size_t i, Double2 (&row)[2]) {
  Double2 c0, c1;
  load(c0, column[0] + i);
  load(c1, column[1] + i);
  // This is a 2×2 transpose: row[0] takes element 0 of both columns (row i), and row[1] takes
  // element 1 (row i+1).
  row[0] = __builtin_shuffle(c0, c1, Index2{0, 2});
  row[1] = __builtin_shuffle(c0, c1, Index2{1, 3});
}

#if ORVANE_WIDE_COLUMN_DOTS
[[gnu::always_inline]] inline void transposed_rows(const double* const* column, std::size_t i, Double4 (&row)[4]) {
  Double4 c0, c1, c2, c3;
  load(c0, column[0] + i);
  load(c1, column[1] + i);
  load(c2, column[2] + i);
  load(c3, column[3] + i);
  const Double4 t0 = __builtin_shuffle(c0, c1, Index4{0, 4, 2, 6}), t1 = __builtin_shuffle(c0, c1, Index4{1, 5, 3, 7});
  const Double4 t2 = __builtin_shuffle(c2, c3, Index4{0, 4, 2, 6}), t3 = __builtin_shuffle(c2, c3, Index4{1, 5, 3, 7});
  // The pairs interleaved above are joined by halves, so row[0] = {c0[0], c1[0], c2[0], c3[0]},
  // which is row i across the four columns.
  row[0] = __builtin_shuffle(t0, t2, Index4{0, 1, 4, 5});
  row[1] = __builtin_shuffle(t1, t3, Index4{0, 1, 4, 5});
  row[2] = __builtin_shuffle(t0, t2, Index4{2, 3, 6, 7});
  row[3] = __builtin_shuffle(t1, t3, Index4{2, 3, 6, 7});
}
#endif

template <class V>
[[gnu::always_inline]] inline void column_dots_with(const double* m, std::size_t rows, std::size_t cols,
                                                    std::size_t stride, const double* v, double* out) {
  constexpr std::size_t lanes = sizeof(V) / sizeof(double);
  for (std::size_t j = 0; j < cols; j += lanes) {
    // A last partial group repeats its last column in the spare lanes.
    const double* column[lanes];
    // With 5 columns and 4 lanes, the second group points all four lanes at column 4. The reads
    // stay inside the matrix, and the copies are dropped when the results are stored.
    for (std::size_t l = 0; l < lanes; ++l) column[l] = m + std::min(j + l, cols - 1) * stride;
    V acc = {};
    std::size_t i = 0;
    for (; i + lanes <= rows; i += lanes) {
      V row[lanes];
      transposed_rows(column, i, row);
      for (std::size_t r = 0; r < lanes; ++r) {
        V x;
        splat(x, v[i + r]);
        acc += row[r] * x;
      }
    }
    // Rows left over after the last full block are added one at a time, still in row order, so
    // each sum keeps the same sequence of additions.
    for (; i < rows; ++i) {
      V row;
      for (std::size_t l = 0; l < lanes; ++l) row[l] = column[l][i];
      V x;
      splat(x, v[i]);
      acc += row * x;
    }
    for (std::size_t l = 0; l < lanes && j + l < cols; ++l) out[j + l] = acc[l];
  }
}

}  // namespace

void column_dots_portable(const double* m, std::size_t rows, std::size_t cols, std::size_t stride, const double* v,
                          double* out) {
  column_dots_with<Double2>(m, rows, cols, stride, v, out);
}

#if ORVANE_WIDE_COLUMN_DOTS

__attribute__((target("avx2"))) void column_dots_wide(const double* m, std::size_t rows, std::size_t cols,
                                                       std::size_t stride, const double* v, double* out) {
  column_dots_with<Double4>(m, rows, cols, stride, v, out);
}

bool column_dots_wide_available() {
  // The check runs once, on the first call; C++ initialises the local static only once, even when
  // first calls happen at the same time.
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

#else

void column_dots_wide(const double*, std::size_t, std::size_t, std::size_t, const double*, double*) {
  throw InternalFailure("column_dots_wide: not built for this processor");
}

bool column_dots_wide_available() { return false; }

#endif

void column_dots(const double* m, std::size_t rows, std::size_t cols, std::size_t stride, const double* v,
                 double* out) {
  if (column_dots_wide_available()) {
    column_dots_wide(m, rows, cols, stride, v, out);
  } else {
    column_dots_portable(m, rows, cols, stride, v, out);
  }
}

}  // namespace orvane
