#pragma once
// The constraint values C·x of the active-set solve, taken for every row at
// once. C is copied into panels of eight rows, each panel stored coefficient
// by coefficient, so that the kernel streams through memory and keeps eight
// running sums in registers; every row's sum is still formed from 0 in
// coefficient order, so each value has the bits of a plain row-by-row dot
// product.
#include <cstddef>
#include <span>
#include <vector>

#include <Eigen/Core>

namespace orvane {

class ConstraintPanels {
 public:
  static constexpr std::size_t kPanelRows = 8;

  ConstraintPanels() = default;
  explicit ConstraintPanels(const Eigen::MatrixXd& c);

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  // Rows rounded up to whole panels: the length `values` must have.
  std::size_t padded_rows() const { return panels_ * kPanelRows; }
  const double* data() const { return values_.data(); }
  std::size_t panel_count() const { return panels_; }

 private:
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::size_t panels_ = 0;
  std::vector<double> values_;  // panel p, column j, row t at (p·cols + j)·8 + t
};

// values[i] = Σ_j C(i, j)·x[j] for every row i, summed from 0 in j order;
// the padding rows hold 0·x sums (0 for finite x) and mean nothing. Uses
// 256-bit vectors when the processor has them (two running sums a panel: a
// single 512-bit one would wait on its own additions); every form gives the
// same bits.
void constraint_values(const ConstraintPanels& c, std::span<const double> x, std::span<double> values);

// The forms behind it, for tests that compare them.
void constraint_values_portable(const ConstraintPanels& c, std::span<const double> x, std::span<double> values);
// False where the wide form is not built or the processor lacks it.
bool constraint_values_wide_available();
void constraint_values_wide(const ConstraintPanels& c, std::span<const double> x, std::span<double> values);

}  // namespace orvane
