#pragma once
// The inner product of the lasso solver's gradient: a dense square matrix
// times a vector whose zero entries are skipped.
#include <cstddef>
#include <cstdint>
#include <span>

namespace orvane {

// out[i] = Σ_j matrix[i + j·n] · z[j] for i < n, the sum taken from 0 over
// the listed columns j only, in list order (a column whose z[j] is zero adds
// nothing but signed zeros). `matrix` is n × n, column-major; `columns`
// holds indices below n. Uses 512- or 256-bit vectors when the processor
// has them; every form gives the same bits, each lane being one row
// computed as a lone double would be.
void gram_product(const double* matrix, std::size_t n, const double* z, std::span<const std::uint32_t> columns,
                  double* out);

// The forms behind it, for tests that compare them.
void gram_product_portable(const double* matrix, std::size_t n, const double* z,
                           std::span<const std::uint32_t> columns, double* out);
// False where a form is not built or the processor lacks it; wide is
// 256-bit, widest 512-bit.
bool gram_product_wide_available();
void gram_product_wide(const double* matrix, std::size_t n, const double* z, std::span<const std::uint32_t> columns,
                       double* out);
bool gram_product_widest_available();
void gram_product_widest(const double* matrix, std::size_t n, const double* z, std::span<const std::uint32_t> columns,
                         double* out);

}  // namespace orvane
