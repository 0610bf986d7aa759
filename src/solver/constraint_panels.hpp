#pragma once
// The constraint values C·x of the active-set solve, taken for every row at
// once. C is copied into panels of 32 rows, each panel stored coefficient
// by coefficient, so that the kernel streams through memory and keeps 32
// running sums in registers (enough independent additions to keep the
// vector units busy); every row's sum is still formed from 0 in coefficient
// order, so each value has the bits of a plain row-by-row dot product.
//
// When every entry of C is a float32 value (the SH amplitudes the
// non-negativity constraints are built from are), the panels are kept in
// float32 as well: half the memory to stream, widened exactly on loading.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include <Eigen/Core>

namespace orvane {

class ConstraintPanels {
 public:
  static constexpr std::size_t kPanelRows = 32;

  ConstraintPanels() = default;
  explicit ConstraintPanels(const Eigen::MatrixXd& c);

  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  // Rows rounded up to whole panels: the length `values` must have.
  std::size_t padded_rows() const { return panels_ * kPanelRows; }
  std::size_t panel_count() const { return panels_; }
  // The panels in double precision, or, when C is exact in float32, empty.
  std::span<const double> wide_entries() const { return wide_; }
  // The panels in float32 when C is exact in it, else empty.
  std::span<const float> narrow_entries() const { return narrow_; }

 private:
  std::size_t rows_ = 0;
  std::size_t cols_ = 0;
  std::size_t panels_ = 0;
  // Panel p, column j, row t at (p·cols + j)·32 + t; one of the two is used.
  std::vector<double> wide_;
  std::vector<float> narrow_;
};

inline constexpr std::size_t kNoViolatedRow = std::numeric_limits<std::size_t>::max();

// values[i] = Σ_j C(i, j)·x[j] for every row i, summed from 0 in j order
// (the padding rows hold 0·x sums, 0 for finite x, and mean nothing), and
// the row the active-set solve adds next: among rows whose `eligible` entry
// is all ones (−1; 0 leaves a row out, and must for the padding), the one
// with the lowest value below `bound`, the lowest row winning ties. A NaN value never counts. kNoViolatedRow when none does.
// `eligible` has one entry per padded row. Uses 256-bit vectors when the
// processor has them; every form gives the same bits.
std::size_t most_violated_row(const ConstraintPanels& c, std::span<const double> x, std::span<double> values,
                              std::span<const std::int64_t> eligible, double bound);

// The forms behind it, for tests that compare them.
std::size_t most_violated_row_portable(const ConstraintPanels& c, std::span<const double> x,
                                       std::span<double> values, std::span<const std::int64_t> eligible,
                                       double bound);
// False where the wide forms are not built or the processor lacks them.
bool constraint_values_wide_available();
std::size_t most_violated_row_wide(const ConstraintPanels& c, std::span<const double> x, std::span<double> values,
                                   std::span<const std::int64_t> eligible, double bound);

}  // namespace orvane
