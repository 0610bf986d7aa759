// The vector kernels of the active-set solve: constraint values C·x taken
// panel by panel, and Mᵀ·v taken a few columns at a time. Every form gives
// the bits of a plain dot product summed from 0 in order.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "solver/column_dots.hpp"
#include "solver/constraint_panels.hpp"

namespace orvane {
namespace {

double row_dot(const Eigen::MatrixXd& c, Eigen::Index i, const std::vector<double>& x) {
  double s = 0.0;
  for (Eigen::Index j = 0; j < c.cols(); ++j) s += c(i, j) * x[static_cast<std::size_t>(j)];
  return s;
}

// Entries spread over many magnitudes, so that a changed summation order
// would show in the last bits.
Eigen::MatrixXd random_matrix(std::mt19937& rng, Eigen::Index rows, Eigen::Index cols) {
  std::normal_distribution<double> normal;
  std::uniform_int_distribution<int> exponent(-20, 20);
  Eigen::MatrixXd m(rows, cols);
  for (Eigen::Index j = 0; j < cols; ++j)
    for (Eigen::Index i = 0; i < rows; ++i) m(i, j) = std::ldexp(normal(rng), exponent(rng));
  return m;
}

using SearchForm = std::size_t (*)(const ConstraintPanels&, std::span<const double>, std::span<double>,
                                   std::span<const std::int64_t>, double);

std::vector<SearchForm> search_forms() {
  std::vector<SearchForm> all{most_violated_row, most_violated_row_portable};
  if (constraint_values_wide_available()) all.push_back(most_violated_row_wide);
  return all;
}

void expect_row_dots(const Eigen::MatrixXd& c, const std::vector<double>& x) {
  const ConstraintPanels panels(c);
  ASSERT_EQ(panels.rows(), static_cast<std::size_t>(c.rows()));
  ASSERT_EQ(panels.padded_rows() % ConstraintPanels::kPanelRows, 0u);
  ASSERT_LT(panels.padded_rows() - panels.rows(), ConstraintPanels::kPanelRows);
  const std::vector<std::int64_t> none_eligible(panels.padded_rows(), 0);
  for (SearchForm form : search_forms()) {
    std::vector<double> values(panels.padded_rows(), -1.0);
    EXPECT_EQ(form(panels, x, values, none_eligible, 1e300), kNoViolatedRow);
    for (Eigen::Index i = 0; i < c.rows(); ++i) {
      const double expected = row_dot(c, i, x);
      const double got = values[static_cast<std::size_t>(i)];
      if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(got)) << "row " << i;
      } else {
        EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected)) << "row " << i;
      }
    }
    const bool finite = std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); });
    for (std::size_t i = panels.rows(); finite && i < panels.padded_rows(); ++i) {
      EXPECT_EQ(values[i], 0.0) << "padding " << i;
    }
  }
}

class ConstraintPanelShapes : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(ConstraintPanelShapes, EveryRowHasTheBitsOfItsDotProduct) {
  const auto [rows, cols] = GetParam();
  std::mt19937 rng(static_cast<unsigned>(rows * 1000 + cols));
  const Eigen::MatrixXd c = random_matrix(rng, rows, cols);
  // The same entries rounded to float32: such a matrix is kept in float32
  // panels, and must give the bits of the double dot products all the same.
  const Eigen::MatrixXd c_float = c.cast<float>().cast<double>();
  const Eigen::MatrixXd xs = random_matrix(rng, cols, 3);
  for (Eigen::Index k = 0; k < xs.cols(); ++k) {
    const std::vector<double> x(xs.col(k).data(), xs.col(k).data() + cols);
    expect_row_dots(c, x);
    expect_row_dots(c_float, x);
  }
  EXPECT_TRUE(ConstraintPanels(c_float).wide_entries().empty());
  EXPECT_TRUE(ConstraintPanels(c).narrow_entries().empty());
}

// Row counts below, at and around a panel, and the WM constraint shape of
// lmax 8 (321 directions and the GM row, 1 + 45 coefficients).
INSTANTIATE_TEST_SUITE_P(Shapes, ConstraintPanelShapes,
                         ::testing::Values(std::pair{1, 1}, std::pair{2, 2}, std::pair{7, 3}, std::pair{8, 5},
                                           std::pair{9, 16}, std::pair{17, 15}, std::pair{31, 7}, std::pair{32, 9},
                                           std::pair{33, 4}, std::pair{65, 12}, std::pair{322, 46},
                                           std::pair{322, 29}));

TEST(ConstraintPanels, NonFiniteValuesStayInTheirRow) {
  Eigen::MatrixXd c = Eigen::MatrixXd::Ones(10, 3);
  const double inf = std::numeric_limits<double>::infinity();
  c(2, 1) = std::numeric_limits<double>::quiet_NaN();
  c(5, 0) = inf;
  c(6, 0) = inf;
  c(6, 2) = -inf;  // ∞ − ∞
  c(9, 1) = -0.0;
  expect_row_dots(c, {1.0, 2.0, 3.0});
  expect_row_dots(c, {-0.0, -0.0, -0.0});
  expect_row_dots(c, {std::numeric_limits<double>::quiet_NaN(), 1.0, 1.0});
}

TEST(ConstraintPanels, NoRowsGiveNoValues) {
  const ConstraintPanels panels(Eigen::MatrixXd(0, 4));
  EXPECT_EQ(panels.padded_rows(), 0u);
  std::vector<double> values;
  EXPECT_EQ(most_violated_row(panels, std::vector<double>(4, 1.0), values, {}, 0.0), kNoViolatedRow);
}

// The first row with the lowest value below the bound among eligible rows,
// NaN never counting: the plain search the fused one must match.
std::size_t plain_most_violated(const std::vector<double>& values, const std::vector<std::int64_t>& eligible,
                                std::size_t rows, double bound) {
  std::size_t best = kNoViolatedRow;
  for (std::size_t i = 0; i < rows; ++i) {
    if (eligible[i] == 0 || !(values[i] < bound)) continue;
    if (best == kNoViolatedRow || values[i] < values[best]) best = i;
  }
  return best;
}

// Values drawn from a few levels, so that ties within and across vector
// lanes are common; some rows are left out, some entries NaN.
TEST(MostViolatedRow, FindsThePlainSearchsRowWithItsValues) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> level(-3, 2), coin(0, 3);
  for (int trial = 0; trial < 400; ++trial) {
    const Eigen::Index rows = 1 + trial % 97, cols = 1 + trial % 5;
    // Row i has a single 1 in column 0, so its value is x₀·level.
    Eigen::MatrixXd c = Eigen::MatrixXd::Zero(rows, cols);
    for (Eigen::Index i = 0; i < rows; ++i) c(i, 0) = level(rng);
    if (trial % 7 == 0) c(rows / 2, 0) = std::numeric_limits<double>::quiet_NaN();
    const ConstraintPanels panels(c);
    std::vector<double> x(static_cast<std::size_t>(cols), 0.5);
    std::vector<std::int64_t> eligible(panels.padded_rows(), 0);
    for (std::size_t i = 0; i < panels.rows(); ++i) eligible[i] = coin(rng) == 0 ? 0 : -1;
    // A negative tolerance puts the bound above 0, where the padding rows'
    // zero values would count if they were not left out.
    for (double bound : {-1e-9, -1.0, 0.75, -0.0}) {
      std::vector<double> expected_values(panels.padded_rows(), 0.0);
      for (Eigen::Index i = 0; i < c.rows(); ++i) expected_values[static_cast<std::size_t>(i)] = row_dot(c, i, x);
      const std::size_t expected = plain_most_violated(expected_values, eligible, panels.rows(), bound);
      for (SearchForm form : search_forms()) {
        std::vector<double> values(panels.padded_rows(), -5.0);
        EXPECT_EQ(form(panels, x, values, eligible, bound), expected) << "trial " << trial << " bound " << bound;
        for (std::size_t i = 0; i < panels.rows(); ++i) {
          EXPECT_EQ(std::bit_cast<std::uint64_t>(values[i]), std::bit_cast<std::uint64_t>(expected_values[i]));
        }
      }
    }
  }
}

TEST(MostViolatedRow, NoneBelowTheBound) {
  const ConstraintPanels panels(Eigen::MatrixXd::Ones(40, 2));
  std::vector<double> values(panels.padded_rows());
  std::vector<std::int64_t> eligible(panels.padded_rows(), 0);
  std::fill(eligible.begin(), eligible.begin() + 40, -1);
  for (SearchForm form : search_forms()) {
    EXPECT_EQ(form(panels, std::vector<double>{1.0, 1.0}, values, eligible, -1e-9), kNoViolatedRow);
    EXPECT_EQ(form(panels, std::vector<double>{std::nan(""), 1.0}, values, eligible, 1e300), kNoViolatedRow);
  }
}

double column_dot(const Eigen::MatrixXd& m, Eigen::Index j, const std::vector<double>& v) {
  double s = 0.0;
  for (Eigen::Index i = 0; i < m.rows(); ++i) s += m(i, j) * v[static_cast<std::size_t>(i)];
  return s;
}

using ColumnForm = void (*)(const double*, std::size_t, std::size_t, std::size_t, const double*, double*);

class ColumnDotShapes : public ::testing::TestWithParam<std::pair<int, int>> {};

TEST_P(ColumnDotShapes, EveryColumnHasTheBitsOfItsDotProduct) {
  const auto [rows, cols] = GetParam();
  std::mt19937 rng(static_cast<unsigned>(rows * 977 + cols));
  // Stored with spare rows below, as a leading dimension larger than the
  // row count leaves them.
  const Eigen::MatrixXd stored = random_matrix(rng, rows + 3, cols);
  const Eigen::MatrixXd m = stored.topRows(rows);
  const Eigen::MatrixXd v = random_matrix(rng, rows, 1);
  const std::vector<double> x(v.data(), v.data() + rows);
  std::vector<ColumnForm> all{column_dots, column_dots_portable};
  if (column_dots_wide_available()) all.push_back(column_dots_wide);
  for (ColumnForm form : all) {
    std::vector<double> out(static_cast<std::size_t>(cols) + 1, -7.0);
    form(stored.data(), static_cast<std::size_t>(rows), static_cast<std::size_t>(cols),
         static_cast<std::size_t>(stored.rows()), x.data(), out.data());
    for (Eigen::Index j = 0; j < cols; ++j) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(out[static_cast<std::size_t>(j)]),
                std::bit_cast<std::uint64_t>(column_dot(m, j, x)))
          << "column " << j;
    }
    EXPECT_EQ(out.back(), -7.0) << "written past the last column";
  }
}

// Rows and columns below, at and past whole vectors, and the WM solve's 46.
INSTANTIATE_TEST_SUITE_P(Shapes, ColumnDotShapes,
                         ::testing::Values(std::pair{1, 1}, std::pair{3, 2}, std::pair{4, 4}, std::pair{5, 7},
                                           std::pair{8, 9}, std::pair{46, 46}, std::pair{29, 29},
                                           std::pair{2, 13}));

TEST(ColumnDots, NonFiniteValuesStayInTheirColumn) {
  Eigen::MatrixXd m = Eigen::MatrixXd::Ones(6, 6);
  m(1, 2) = std::numeric_limits<double>::quiet_NaN();
  m(0, 4) = std::numeric_limits<double>::infinity();
  m(5, 4) = -std::numeric_limits<double>::infinity();
  const std::vector<double> v{1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  std::vector<double> out(6);
  column_dots(m.data(), 6, 6, 6, v.data(), out.data());
  for (Eigen::Index j : {0, 1, 3, 5}) EXPECT_EQ(out[static_cast<std::size_t>(j)], 21.0);
  EXPECT_TRUE(std::isnan(out[2]));
  EXPECT_TRUE(std::isnan(out[4]));
}

}  // namespace
}  // namespace orvane
