#pragma once
// The log-linear tensor model: its design matrix and the weighted
// least-squares solve that every tensor fit rests on.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "inputs/gradient_table.hpp"

namespace orvane {

// Coefficients of the log-linear model: [ln S0, Dxx, Dyy, Dzz, Dxy, Dxz, Dyz].
using TensorCoefficients = Eigen::Matrix<double, 7, 1>;
inline constexpr std::size_t kTensorColumns = 7;

// n rows (one per volume) by 7 columns. Stored column by column, so that the
// per-voxel loops run over contiguous volumes.
class DesignMatrix {
 public:
  DesignMatrix() = default;
  explicit DesignMatrix(std::size_t rows) { resize(rows); }

  // Changes the row count, keeping the storage when it is large enough.
  void resize(std::size_t rows);
  std::size_t rows() const { return rows_; }
  const double* column(std::size_t j) const { return values_.data() + j * rows_; }
  double* column(std::size_t j) { return values_.data() + j * rows_; }
  double operator()(std::size_t i, std::size_t j) const { return values_[j * rows_ + i]; }
  double& operator()(std::size_t i, std::size_t j) { return values_[j * rows_ + i]; }

 private:
  std::size_t rows_ = 0;
  std::vector<double> values_;
};

// Row of a volume with b-value b and direction g, used exactly as stored (a
// direction of length L acts as a b-value of b·L²):
//   [1, −b·gx², −b·gy², −b·gz², −2b·gx·gy, −2b·gx·gz, −2b·gy·gz].
DesignMatrix dti_design_matrix(std::span<const double> bvals, std::span<const Vec3> bvecs);
// The same into an existing matrix, reusing its storage.
void fill_design_matrix(std::span<const double> bvals, std::span<const Vec3> bvecs, DesignMatrix& design);

// Solves (Aᵀ·W·A)·β = Aᵀ·(w ∘ y) by Cholesky, with each diagonal entry d of
// the normal matrix nudged to d + 1e-12·|d| (1e-12 when d is 0 or NaN).
// Nothing when the normal matrix is not positive definite, a NaN pivot
// included. Allocates nothing.
std::optional<TensorCoefficients> solve_weighted_normal_equations(const DesignMatrix& design,
                                                                  std::span<const double> y,
                                                                  std::span<const double> w);

// Entries of the lower triangle of the 7×7 normal matrix.
inline constexpr std::size_t kNormalSums = 28;

// The sums of that solve: the lower triangle of Aᵀ·W·A into `lower` (in
// the order solve_normal_sums reads), Aᵀ·(w ∘ y) into `rhs`.
void weighted_normal_sums(const DesignMatrix& design, std::span<const double> y, std::span<const double> w,
                          double* lower, double* rhs);

// The same sums where every row not listed in `rows` (ascending) has a
// weight of +0, and every value of the design and of `y` is finite: those
// rows are skipped, and the sums keep the bits of weighted_normal_sums (a
// product by +0 is a zero, which leaves every partial sum as it was).
void weighted_normal_sums(const DesignMatrix& design, std::span<const double> y, std::span<const double> w,
                          std::span<const std::size_t> rows, double* lower, double* rhs);

// The solve above from its sums: `lower` holds the lower triangle of Aᵀ·W·A
// column after column (G(0,0), G(1,0), ..., G(6,0), G(1,1), ..., G(6,6)),
// `rhs` the 7 entries of Aᵀ·(w ∘ y).
std::optional<TensorCoefficients> solve_normal_sums(const double* lower, const double* rhs);
// The same solve for two right-hand sides, the matrix factored once: the
// same bits as two solves. False where they give nothing.
bool solve_normal_sums(const double* lower, const double* first_rhs, const double* second_rhs,
                       TensorCoefficients& first, TensorCoefficients& second);

// A·β for one voxel into `out` (n values); each row summed in column order.
void predict_log_signal(const DesignMatrix& design, const TensorCoefficients& beta, std::span<double> out);

}  // namespace orvane
