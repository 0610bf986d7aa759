#pragma once
// The inner loop of the in-plane smoothing: a weighted sum of rows.
#include <cstddef>
#include <span>

namespace orvane {

// out[j] = Σ_k kernel[k] · sources[k][j] for j < n: each sum in double
// precision, from 0 and in kernel order, stored as float32. Uses 256-bit
// vectors when the processor has them; every form gives the same bits.
void weighted_rows(std::span<const double> kernel, const double* const* sources, std::size_t n, float* out);

// The forms behind it, for tests that compare them.
void weighted_rows_portable(std::span<const double> kernel, const double* const* sources, std::size_t n, float* out);
// False where the wide form is not built or the processor lacks it.
bool weighted_rows_wide_available();
void weighted_rows_wide(std::span<const double> kernel, const double* const* sources, std::size_t n, float* out);

}  // namespace orvane
