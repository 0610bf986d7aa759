// The lasso solver's gradient from the Gram matrix: its kernels (the product
// and the update of the iterate) give the same bits in every vector width,
// and the solves agree with the literal gradient Hᵀ(Hz − y) to within the
// solver's tolerance on SHORE fits of the kind the default path runs.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "shore/basis.hpp"
#include "shore/shore_voxels.hpp"
#include "solver/alpha.hpp"
#include "solver/fista.hpp"
#include "solver/fista_kernels.hpp"
#include "solver/tikhonov.hpp"

namespace orvane {
namespace {

// ---- the product kernel ----

struct ProductCase {
  std::size_t n;
  double density;  // share of the columns listed
  unsigned seed;
};

class GramProduct : public ::testing::TestWithParam<ProductCase> {};

TEST_P(GramProduct, EveryFormSumsTheListedColumnsInListOrder) {
  const ProductCase c = GetParam();
  std::mt19937 rng(c.seed);
  std::normal_distribution<double> normal;
  std::uniform_real_distribution<double> uniform;
  std::vector<double> matrix(c.n * c.n);
  for (double& v : matrix) v = normal(rng) * std::exp(4.0 * normal(rng));  // wide exponents: order shows
  std::vector<double> z(c.n, 0.0);
  std::vector<std::uint32_t> columns;
  for (std::size_t j = 0; j < c.n; ++j) {
    if (uniform(rng) < c.density) {
      z[j] = normal(rng);
      columns.push_back(static_cast<std::uint32_t>(j));
    }
  }

  std::vector<double> expected(c.n);
  for (std::size_t i = 0; i < c.n; ++i) {
    double sum = 0.0;
    for (const std::uint32_t j : columns) sum += matrix[j * c.n + i] * z[j];
    expected[i] = sum;
  }
  std::vector<double> out(c.n, std::numeric_limits<double>::quiet_NaN());
  gram_product_portable(matrix.data(), c.n, z.data(), columns, out.data());
  for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(out[i], expected[i]) << "portable, row " << i;
  std::fill(out.begin(), out.end(), std::numeric_limits<double>::quiet_NaN());
  gram_product(matrix.data(), c.n, z.data(), columns, out.data());
  for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(out[i], expected[i]) << "dispatched, row " << i;
  if (gram_product_wide_available()) {
    std::fill(out.begin(), out.end(), std::numeric_limits<double>::quiet_NaN());
    gram_product_wide(matrix.data(), c.n, z.data(), columns, out.data());
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(out[i], expected[i]) << "wide, row " << i;
  }
  if (gram_product_widest_available()) {
    std::fill(out.begin(), out.end(), std::numeric_limits<double>::quiet_NaN());
    gram_product_widest(matrix.data(), c.n, z.data(), columns, out.data());
    for (std::size_t i = 0; i < c.n; ++i) EXPECT_EQ(out[i], expected[i]) << "widest, row " << i;
  }
}

// Sizes around the strips of every width (12, 24 and 72 rows), an empty
// list and a full one.
INSTANTIATE_TEST_SUITE_P(Sizes, GramProduct,
                         ::testing::Values(ProductCase{1, 1.0, 1}, ProductCase{3, 1.0, 2}, ProductCase{7, 0.5, 3},
                                           ProductCase{24, 1.0, 4}, ProductCase{25, 0.7, 5},
                                           ProductCase{50, 0.3, 6}, ProductCase{72, 1.0, 7},
                                           ProductCase{72, 0.0, 8}, ProductCase{80, 0.6, 10},
                                           ProductCase{145, 0.4, 9}));

// ---- the update of the iterate ----

struct StepCase {
  std::size_t n;
  bool non_negative;
  unsigned seed;
};

class LassoStepForms : public ::testing::TestWithParam<StepCase> {};

// Against a scalar statement of the update: element-wise the same bits, and
// the sums taken as eight interleaved running sums added pairwise.
TEST_P(LassoStepForms, EveryFormMatchesTheScalarUpdate) {
  const StepCase c = GetParam();
  std::mt19937 rng(c.seed);
  std::normal_distribution<double> normal;
  std::vector<double> product(c.n), correlation(c.n), x(c.n), z(c.n);
  for (std::size_t j = 0; j < c.n; ++j) {
    product[j] = normal(rng);
    correlation[j] = normal(rng);
    x[j] = j % 3 == 0 ? 0.0 : normal(rng);
    z[j] = j % 5 == 0 ? 0.0 : normal(rng);
  }
  if (c.n > 2) product[2] = std::numeric_limits<double>::quiet_NaN();  // NaN shrinks to 0
  const LassoStep step{1.0 / 141.0, 0.7, 0.8, 0.31, c.non_negative};

  std::vector<double> expected_z = z;
  std::vector<double> expected_next(c.n);
  double change[8] = {};
  double size[8] = {};
  for (std::size_t j = 0; j < c.n; ++j) {
    const double g = (product[j] - correlation[j]) * step.scale * step.step;
    const double v = z[j] - g;
    double next = v > step.theta ? v - step.theta : (v < -step.theta ? v + step.theta : 0.0);
    if (c.non_negative) next = std::max(next, 0.0);
    expected_next[j] = next;
    expected_z[j] = next + step.momentum * (next - x[j]);
    change[j % 8] += (next - x[j]) * (next - x[j]);
    size[j % 8] += next * next;
  }
  auto pairwise = [](const double* s) { return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7])); };

  std::vector<std::uint32_t> expected_support;
  for (std::size_t j = 0; j < c.n; ++j) {
    if (expected_z[j] != 0.0) expected_support.push_back(static_cast<std::uint32_t>(j));
  }
  if (c.n >= 72) {  // the list is neither empty nor full
    ASSERT_GT(expected_support.size(), 0u);
    ASSERT_LT(expected_support.size(), c.n);
  }

  using Form = LassoSums (*)(const LassoStep&, std::size_t, const double*, const double*, const double*, double*,
                             double*, std::uint32_t*);
  std::vector<std::pair<const char*, Form>> forms{{"portable", lasso_step_portable}, {"dispatched", lasso_step}};
  if (gram_product_wide_available()) forms.emplace_back("wide", lasso_step_wide);
  if (gram_product_widest_available()) forms.emplace_back("widest", lasso_step_widest);
  for (const auto& [name, form] : forms) {
    std::vector<double> zz = z;
    std::vector<double> next(c.n, std::numeric_limits<double>::quiet_NaN());
    std::vector<std::uint32_t> support(c.n + 8, 999);
    const LassoSums sums =
        form(step, c.n, product.data(), correlation.data(), x.data(), zz.data(), next.data(), support.data());
    support.resize(sums.listed);
    EXPECT_EQ(support, expected_support) << name;
    for (std::size_t j = 0; j < c.n; ++j) {
      EXPECT_EQ(next[j], expected_next[j]) << name << " " << j;
      EXPECT_EQ(zz[j], expected_z[j]) << name << " " << j;
      if (c.non_negative) {
        EXPECT_GE(next[j], 0.0) << name << " " << j;
      }
    }
    EXPECT_EQ(sums.change, pairwise(change)) << name;
    EXPECT_EQ(sums.size, pairwise(size)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, LassoStepForms,
                         ::testing::Values(StepCase{1, false, 1}, StepCase{7, true, 2}, StepCase{8, false, 3},
                                           StepCase{15, false, 4}, StepCase{72, false, 5}, StepCase{72, true, 6},
                                           StepCase{145, false, 7}));

// ---- solves against the literal gradient ----

constexpr double kTol = 1e-6;  // the fit's default
constexpr std::uint32_t kMaxIter = 1000;

// Six b=0 volumes and three shells of 45 directions: 141 volumes.
GradientTable multi_shell() {
  GradientTable t;
  for (int i = 0; i < 6; ++i) {
    t.bvals.push_back(0.0);
    t.bvecs.push_back({0.0, 0.0, 0.0});
  }
  const double golden = 3.141592653589793 * (1.0 + std::sqrt(5.0));
  for (int shell = 1; shell <= 3; ++shell) {
    for (int i = 0; i < 45; ++i) {
      const double z = 1.0 - 2.0 * (i + 0.5) / 45.0;
      const double r = std::sqrt(1.0 - z * z);
      const double phi = golden * (i + 0.5) + shell;
      t.bvals.push_back(1000.0 * shell);
      t.bvecs.push_back({r * std::cos(phi), r * std::sin(phi), z});
    }
  }
  t.big_delta = 0.03;
  t.small_delta = 0.01;
  return t;
}

// Two crossing tensors with noise, S0 = 100.
std::vector<double> crossing(const GradientTable& t, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  auto unit = [&] {
    Vec3 v{normal(rng), normal(rng), normal(rng)};
    const double len = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (double& c : v) c /= len;
    return v;
  };
  const Vec3 a = unit();
  const Vec3 b = unit();
  std::vector<double> y;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const Vec3& g = t.bvecs[i];
    const double ga = g[0] * a[0] + g[1] * a[1] + g[2] * a[2];
    const double gb = g[0] * b[0] + g[1] * b[1] + g[2] * b[2];
    const double bval = t.bvals[i];
    const double s = 0.6 * std::exp(-bval * (0.0003 + 0.0014 * ga * ga)) +
                     0.4 * std::exp(-bval * (0.0004 + 0.0011 * gb * gb));
    y.push_back(100.0 * s + 100.0 / 30.0 * normal(rng));
  }
  return y;
}

double norm(const std::vector<double>& a) {
  double r = 0.0;
  for (double v : a) r += v * v;
  return std::sqrt(r);
}

// ‖a − b‖ / scale.
double distance(const std::vector<double>& a, const std::vector<double>& b, double scale) {
  double d = 0.0;
  for (std::size_t j = 0; j < a.size(); ++j) d += (a[j] - b[j]) * (a[j] - b[j]);
  return std::sqrt(d) / scale;
}

struct ShoreProblem {
  GradientTable table = multi_shell();
  ShoreBasis basis = shore_basis_new(6, 700.0);
  Eigen::MatrixXd design = shore_design_matrix(basis, table);
};

const ShoreProblem& setup() {
  static const ShoreProblem s;
  return s;
}

// The same solver with the literal gradient.
Fista literal(Fista solver) {
  solver.gram.resize(0, 0);
  return solver;
}

TEST(FistaGram, FormedOnceFromAFiniteDesign) {
  const ShoreProblem& s = setup();
  const Fista solver = fista_new(s.design, 1.0, kMaxIter, kTol, false);
  ASSERT_EQ(solver.gram.rows(), 72);
  ASSERT_EQ(solver.gram.cols(), 72);
  const Eigen::MatrixXd expected = s.design.transpose() * s.design;
  EXPECT_LT((solver.gram - expected).cwiseAbs().maxCoeff(), 1e-12 * expected.cwiseAbs().maxCoeff());
  EXPECT_EQ(solver.gram, solver.gram.transpose());  // exactly symmetric
}

TEST(FistaGram, NonFiniteDesignSolvesLiterally) {
  Eigen::MatrixXd h = setup().design;
  h(3, 5) = std::numeric_limits<double>::infinity();
  Fista solver = fista_new(h, 1.0, kMaxIter, kTol, false);
  EXPECT_EQ(solver.gram.size(), 0);
  // The literal gradient is NaN everywhere: one iteration to zero.
  solver.alpha = 0.01;
  const SolverVoxelFit fit = fista_solve(solver, h, crossing(setup().table, 1));
  EXPECT_EQ(fit.coefficients, std::vector<double>(72, 0.0));
  EXPECT_EQ(fit.iterations, 1u);
}

TEST(FistaGram, NaNSignalGivesZeroAfterOneIterationInBothForms) {
  const ShoreProblem& s = setup();
  std::vector<double> y = crossing(s.table, 2);
  y[17] = std::numeric_limits<double>::quiet_NaN();
  Fista gram = fista_new(s.design, 1.0, kMaxIter, kTol, false);
  gram.alpha = 0.01;
  Fista plain = literal(gram);
  for (Fista* solver : {&gram, &plain}) {
    const SolverVoxelFit fit = fista_solve(*solver, s.design, y);
    EXPECT_EQ(fit.coefficients, std::vector<double>(72, 0.0));
    EXPECT_EQ(fit.iterations, 1u);
    EXPECT_TRUE(fit.converged);
    EXPECT_TRUE(std::isnan(fit.residual_l2));
  }
}

class FistaGramPath : public ::testing::TestWithParam<bool> {};

// The default path (20 weights from alpha_max down to 1e-4 of it, warm
// started) on twelve voxels: every point agrees with the literal form to
// within the tolerance of the stopping test (the two differ by rounding
// only, some 1e-13 of the coefficients' size on these voxels).
TEST_P(FistaGramPath, EveryPointAgreesWithTheLiteralForm) {
  const bool non_negative = GetParam();
  const ShoreProblem& s = setup();
  Fista gram = fista_new(s.design, 1.0, kMaxIter, kTol, non_negative);
  Fista plain = literal(gram);
  for (unsigned voxel = 0; voxel < 12; ++voxel) {
    const std::vector<double> y = crossing(s.table, 100 + voxel);
    const std::vector<double> weights = log_path(alpha_max(s.design, y), 20, 1e-4);
    const std::vector<SolverVoxelFit> a = fista_path(gram, s.design, y, weights);
    const std::vector<SolverVoxelFit> b = fista_path(plain, s.design, y, weights);
    ASSERT_EQ(a.size(), b.size());
    // Distances are measured against the size of the least-penalised fit:
    // at the largest weight the solution is (nearly) zero, and a
    // coefficient at the edge of the threshold may be kept in one form only.
    const double scale = norm(b.back().coefficients);
    for (std::size_t i = 0; i < a.size(); ++i) {
      EXPECT_LT(distance(a[i].coefficients, b[i].coefficients, scale), kTol) << voxel << " " << i;
      EXPECT_NEAR(a[i].residual_l2, b[i].residual_l2, kTol * b[i].residual_l2) << voxel << " " << i;
      EXPECT_EQ(a[i].alpha, weights[i]);
      EXPECT_EQ(a[i].converged, b[i].converged) << voxel << " " << i;
      if (non_negative) {
        for (double c : a[i].coefficients) EXPECT_GE(c, 0.0);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Signs, FistaGramPath, ::testing::Values(false, true));

TEST(FistaGram, AnchoredChoiceMatchesTheLiteralForm) {
  const ShoreProblem& s = setup();
  const Tikhonov reference =
      tikhonov_new(s.design, shore_penalty_weights(s.basis), 1e-8, 1e-8).value();
  const AlphaStrategy::PathL2Anchored strategy{AlphaPath{20, 1e-4}, 0.05};
  Fista gram = fista_new(s.design, 1.0, kMaxIter, kTol, false);
  Fista plain = literal(gram);
  for (unsigned voxel = 0; voxel < 12; ++voxel) {
    const std::vector<double> y = crossing(s.table, 200 + voxel);
    const AnchoredVoxelFit a = resolve_with_l2_ref(strategy, gram, reference, s.design, y);
    const AnchoredVoxelFit b = resolve_with_l2_ref(strategy, plain, reference, s.design, y);
    EXPECT_EQ(a.rss_ref, b.rss_ref);
    EXPECT_EQ(a.fit.alpha, b.fit.alpha) << voxel;
    EXPECT_LT(distance(a.fit.coefficients, b.fit.coefficients, norm(b.fit.coefficients)), kTol) << voxel;
    EXPECT_NEAR(a.fit.residual_l2, b.fit.residual_l2, kTol * b.fit.residual_l2) << voxel;
  }
}

}  // namespace
}  // namespace orvane
