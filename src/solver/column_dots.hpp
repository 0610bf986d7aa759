#pragma once
// Mᵀ·v for a column-major matrix: the dot product of every column with one
// vector, each summed from 0 in row order, so that every value has the bits
// of a plain loop down its column. Columns are taken a vector's width at a
// time (rows transposed in registers), which frees the sums from waiting on
// one another.
#include <cstddef>

namespace orvane {

// out[j] = Σ_i m[j·stride + i]·v[i] for j < cols, i < rows. Uses 256-bit
// vectors when the processor has them; every form gives the same bits.
void column_dots(const double* m, std::size_t rows, std::size_t cols, std::size_t stride, const double* v,
                 double* out);

// The forms behind it, for tests that compare them.
void column_dots_portable(const double* m, std::size_t rows, std::size_t cols, std::size_t stride, const double* v,
                          double* out);
// False where the wide form is not built or the processor lacks it.
bool column_dots_wide_available();
void column_dots_wide(const double* m, std::size_t rows, std::size_t cols, std::size_t stride, const double* v,
                      double* out);

}  // namespace orvane
