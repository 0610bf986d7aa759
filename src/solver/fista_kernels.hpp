#pragma once
// The inner loops of one lasso iteration: the gradient's product, a dense
// square matrix times a vector whose zero entries are skipped, and the
// update of the iterate that follows it.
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

// What the update of one iteration reads besides the vectors.
struct LassoStep {
  double scale = 0.0;     // 1/m
  double step = 0.0;      // 1/L
  double theta = 0.0;     // step·alpha, the soft threshold
  double momentum = 0.0;  // (t − 1)/t'
  bool non_negative = false;
};

// The two sums of the stopping test, ‖x' − x‖² and ‖x'‖², and the length
// of the new list of non-zero entries of z.
struct LassoSums {
  double change = 0.0;
  double size = 0.0;
  std::size_t listed = 0;
};

// For j < n, from the product p = HᵀH·z and c = Hᵀy:
//   g = ((p[j] − c[j])·scale)·step, x'[j] = soft threshold of z[j] − g at
//   theta (NaN gives 0; clamped at 0 when non_negative),
//   z[j] ← x'[j] + momentum·(x'[j] − x[j]),
// with x' written to `next`, and the indices of the new z's non-zero
// entries (NaN included) listed in increasing order at the start of
// `support`, which holds n + 8 slots (those past the list are scratch). The
// sums of the stopping test are taken over eight interleaved partial sums
// (index j adds to sum j mod 8, in index order), added pairwise at the end:
// the same bits in every vector width.
LassoSums lasso_step(const LassoStep& step, std::size_t n, const double* product, const double* correlation,
                     const double* x, double* z, double* next, std::uint32_t* support);

// The forms behind it, for tests that compare them (available as the
// product's forms are).
LassoSums lasso_step_portable(const LassoStep& step, std::size_t n, const double* product, const double* correlation,
                              const double* x, double* z, double* next, std::uint32_t* support);
LassoSums lasso_step_wide(const LassoStep& step, std::size_t n, const double* product, const double* correlation,
                          const double* x, double* z, double* next, std::uint32_t* support);
LassoSums lasso_step_widest(const LassoStep& step, std::size_t n, const double* product, const double* correlation,
                            const double* x, double* z, double* next, std::uint32_t* support);

}  // namespace orvane
