// The ODF projection of SHORE coefficients and the non-negative SHORE
// solver: structure of the projection, agreement of the two harmonic
// conventions it bridges, thread independence of the volume projection, and
// the constrained solve's edge cases.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <variant>
#include <vector>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "shore/basis.hpp"
#include "core/parallel.hpp"
#include "shore/shore_odf.hpp"
#include "solver/nonneg.hpp"
#include "tul/formats/dsistudio_odf8.hpp"
#include "tul/mrtrix_sh.hpp"

namespace orvane {
namespace {

using Eigen::MatrixXd;
using Eigen::VectorXd;

// Row of degree l and order m in the tournier07 layout. That layout holds only even degrees, each
// as a run of orders −l..l after all lower even degrees. Those lower degrees take l(l − 1)/2 rows,
// and l more rows reach order 0, which gives l(l + 1)/2 + m. For l = 4, m = −4 that is 10 − 4 = 6,
// the first row after the 1 + 5 rows of degrees 0 and 2. The result has meaning only for even l.
std::size_t sh_index(std::uint32_t l, std::int32_t m) {
  // The product is formed in signed 64 bits, so a negative m is subtracted instead of first being
  // converted to an unsigned value.
  return static_cast<std::size_t>(static_cast<std::int64_t>(l) * (l + 1) / 2 + m);
}

// Each case gives the radial order, lmax and the expected shape. Order 6 gives 1 + 1 + 6 + 6 + 15
// + 15 + 28 = 72 columns, and lmax 6 gives 1 + 5 + 9 + 13 = 28 rows.
TEST(ShoreOdfMatrix, ShapeAndBlocksAboveLmax) {
  struct Case {
    std::uint32_t radial_order, lmax;
    Eigen::Index rows, cols;
  };
  // The cases include lmax below the radial order, where whole columns must vanish (order 6, lmax
  // 2 has 6 rows against 72 columns). They also include lmax above it (order 4, lmax 8), where the
  // rows of degrees 6 and 8 have no source.
  for (const Case c : {Case{0, 0, 1, 1}, Case{6, 6, 28, 72}, Case{6, 2, 6, 72}, Case{8, 4, 15, 145},
                       Case{7, 6, 28, 100}, Case{4, 8, 45, 29}}) {
    const ShoreBasis basis = shore_basis_new(c.radial_order, 700.0);
    const MatrixXd b = shore_odf_sh_matrix(basis, c.lmax);
    ASSERT_EQ(b.rows(), c.rows);
    ASSERT_EQ(b.cols(), c.cols);
    for (std::size_t k = 0; k < basis.size(); ++k) {
      const ShoreIndex& index = basis.indices[k];
      const VectorXd column = b.col(static_cast<Eigen::Index>(k));
      // A coefficient of degree above lmax has no row to land on, so its whole column must be
      // zero.
      if (index.l > c.lmax) {
        EXPECT_EQ(column.cwiseAbs().maxCoeff(), 0.0) << "column " << k;
        continue;
      }
      // One entry per column, on the tournier07 coefficient of order −m.
      const std::size_t row = sh_index(index.l, -index.m);
      EXPECT_NE(column(static_cast<Eigen::Index>(row)), 0.0) << "column " << k;
      // The column's sum of absolute values equals that one entry's magnitude only when every
      // other entry is exactly zero.
      EXPECT_EQ(column.cwiseAbs().sum(), std::abs(column(static_cast<Eigen::Index>(row)))) << "column " << k;
    }
    // Degrees above the radial order have no SHORE coefficient to come from.
    for (std::uint32_t l = c.radial_order + 1; l <= c.lmax; ++l) {
      // Odd degrees have no rows in the even-only layout, and sh_index would put them on rows of
      // other degrees.
      if (l % 2) continue;
      for (std::int32_t m = -static_cast<std::int32_t>(l); m <= static_cast<std::int32_t>(l); ++m)
        EXPECT_EQ(b.row(static_cast<Eigen::Index>(sh_index(l, m))).cwiseAbs().maxCoeff(), 0.0);
    }
  }
}

TEST(ShoreOdfMatrix, LowerDegreeRowsDoNotDependOnLmax) {
  const ShoreBasis basis = shore_basis_new(8, 500.0);
  // Rows are ordered by degree, so each smaller projection must be exactly the leading rows of
  // this one; the comparison is exact, with no tolerance.
  const MatrixXd full = shore_odf_sh_matrix(basis, 8);
  for (std::uint32_t lmax : {0u, 2u, 4u, 6u}) {
    const MatrixXd part = shore_odf_sh_matrix(basis, lmax);
    EXPECT_EQ(part, full.topRows(part.rows())) << "lmax " << lmax;
  }
}

// Within a block the projection is κ(n, l) times a change of harmonic
// convention: Σ_m c_m Y_SHORE(l, m; u) = Σ_j (B c)_j Y_tournier07(j; u) / κ
// at every direction u.
TEST(ShoreOdfMatrix, BridgesTheHarmonicConventions) {
  const ShoreBasis basis = shore_basis_new(6, 700.0);
  const MatrixXd b = shore_odf_sh_matrix(basis, 6);
  std::mt19937 rng(7);
  std::normal_distribution<double> normal;
  std::vector<tul::Direction> directions;
  for (int i = 0; i < 25; ++i) {
    // Normalizing three independent standard normals gives directions spread evenly over the
    // sphere; the fixed seed keeps them reproducible.
    Eigen::Vector3d v(normal(rng), normal(rng), normal(rng));
    v.normalize();
    // Both sides below are evaluated from these float directions, so narrowing them to float does
    // not by itself separate the two sides.
    directions.push_back({static_cast<float>(v.x()), static_cast<float>(v.y()), static_cast<float>(v.z())});
  }
  const tul::ShMatrix t07 = tul::tournier07_basis_matrix(directions, 6);
  // start walks the columns in basis order: for each radial index n, each even l ≤ n, then 2l + 1
  // orders. For n = 1 that is a single column (l = 0 only) and for n = 2 it is 1 + 5; after n = 6,
  // start reaches 72.
  std::size_t start = 0;
  for (std::uint32_t n = 0; n <= 6; ++n) {
    for (std::uint32_t l = 0; l <= n; l += 2) {
      const std::size_t width = 2 * l + 1;
      // Only the current (n, l) block is set, so B c involves just that block's columns and the
      // check isolates one κ.
      VectorXd c = VectorXd::Zero(static_cast<Eigen::Index>(basis.size()));
      for (std::size_t j = 0; j < width; ++j) c(static_cast<Eigen::Index>(start + j)) = normal(rng);
      const VectorXd sh = b * c;
      // Using one column's entry as κ for the whole block relies on every order of the block
      // sharing the same scale; the comparison below fails otherwise.
      const double kappa = b.col(static_cast<Eigen::Index>(start)).sum();  // the single entry of order −l
      ASSERT_NE(kappa, 0.0);
      for (std::size_t d = 0; d < directions.size(); ++d) {
        const auto& u = directions[d];
        // These are the polar angle from z and the azimuth from x in the x–y plane, the
        // coordinates shore_real_sh takes.
        const double theta = std::acos(static_cast<double>(u[2]));
        const double phi = std::atan2(static_cast<double>(u[1]), static_cast<double>(u[0]));
        const std::vector<double> y = shore_real_sh(l, phi, theta);
        double shore_side = 0.0;
        // y[j] is paired with column start + j, so shore_real_sh must list the block's 2l + 1
        // orders in the column order.
        for (std::size_t j = 0; j < width; ++j) shore_side += c(static_cast<Eigen::Index>(start + j)) * y[j];
        double t07_side = 0.0;
        for (Eigen::Index j = 0; j < sh.size(); ++j) t07_side += sh(j) * static_cast<double>(t07(static_cast<Eigen::Index>(d), j));
        // Agreement for random block coefficients at 25 directions checks the sign, order and
        // normalization of every m in the block at once.
        EXPECT_NEAR(t07_side / kappa, shore_side, 1e-5) << "n " << n << " l " << l << " direction " << d;
      }
      start += width;
    }
  }
}

TEST(ShoreOdfProjection, MaskedVoxelsStayZeroAndThreadsAgree) {
  // Order 4 gives 29 coefficients per voxel, and lmax 4 gives 15 output channels.
  const ShoreBasis basis = shore_basis_new(4, 700.0);
  const MatrixXd b = shore_odf_sh_matrix(basis, 4);
  const std::size_t k = basis.size();
  NdArray<float, 4> coefficients({5, 3, 2, k});
  std::mt19937 rng(3);
  std::normal_distribution<float> normal;
  for (float& v : coefficients.flat()) v = normal(rng);
  coefficients(1, 1, 1, std::size_t{3}) = std::nanf("");
  NdArray<bool, 3> mask({6, 3, 4});  // larger than the grid is allowed
  // Every third flat mask entry is false, so both kept and dropped voxels fall inside the 5 × 3 ×
  // 2 grid.
  for (std::size_t i = 0; i < mask.size(); ++i) mask.flat()[i] = i % 3 != 0;

  // This runs one whole-volume projection under a given thread count, with or without the mask;
  // out is created inside the task, so each run fills a fresh array.
  auto project = [&](std::optional<std::size_t> threads, bool masked) {
    auto outcome = run_with_threads(threads, [&] {
      NdArray<float, 4> out({5, 3, 2, static_cast<std::size_t>(b.rows())});
      std::optional<StridedView<bool, 3>> view;
      if (masked) view = StridedView<bool, 3>(mask);
      project_coefficients(StridedView<float, 4>(coefficients), view, b, out);
      return out;
    });
    return std::move(std::get<0>(outcome));
  };
  // The default thread count serves as the reference, and 1 and 8 threads must match it byte for
  // byte, so splitting voxels over threads may not change any rounding.
  const NdArray<float, 4> reference = project(std::nullopt, true);
  for (std::size_t threads : {1u, 8u}) {
    const NdArray<float, 4> other = project(threads, true);
    ASSERT_EQ(std::memcmp(other.data(), reference.data(), reference.size() * sizeof(float)), 0) << threads;
  }
  const NdArray<float, 4> unmasked = project(8, false);
  for (std::size_t x = 0; x < 5; ++x)
    for (std::size_t y = 0; y < 3; ++y)
      for (std::size_t z = 0; z < 2; ++z) {
        VectorXd c(static_cast<Eigen::Index>(k));
        for (std::size_t j = 0; j < k; ++j) c(static_cast<Eigen::Index>(j)) = coefficients(x, y, z, j);
        const VectorXd expected = b * c;
        for (Eigen::Index i = 0; i < b.rows(); ++i) {
          const std::size_t ch = static_cast<std::size_t>(i);
          // Coefficient 3 is the m = −2 column of the (n 2, l 2) block and reaches a single row.
          // The other 14 NaN channels therefore come from a per-voxel rule, not from the product.
          if (x == 1 && y == 1 && z == 1) {
            EXPECT_TRUE(std::isnan(unmasked(x, y, z, ch)));
          } else {
            // The bound is relative, since a float output is compared with a double product.
            EXPECT_NEAR(unmasked(x, y, z, ch), expected(i), 1e-6 * (1 + std::abs(expected(i))));
          }
          // Outside the mask the reference must hold +0.0f exactly, which memcmp tells apart from
          // −0.0f and from the NaN. Inside the mask it must hold the same bits as the unmasked
          // run.
          const float expected_masked = mask(x, y, z) ? unmasked(x, y, z, ch) : 0.0f;
          EXPECT_EQ(std::memcmp(&reference(x, y, z, ch), &expected_masked, sizeof(float)), 0)
              << x << " " << y << " " << z;
        }
      }
}

TEST(ShoreOdfProjection, EveryVoxelHasTheBitsOfTheWholeRowProduct) {
  // The projection sums only the non-zero entries of each row; against the
  // whole row summed in column order, from +0, voxel by voxel. Coefficients
  // include zeros of both signs, the largest and the smallest floats; the ζ
  // values give a projection with ordinary, huge and non-finite entries. A
  // voxel with a NaN or infinite coefficient has no ODF: every channel of it
  // is NaN, where the whole row's sum could be an infinity.
  const std::size_t nx = 4, ny = 3, nz = 5;
  // One generator serves all twelve (ζ, lmax) pairs, so each pair gets different random
  // coefficients.
  std::mt19937 rng(21);
  std::normal_distribution<float> normal;
  for (const double zeta : {700.0, 1e-3, 1e-300, 1e300}) {
    for (const std::uint32_t lmax : {0u, 2u, 6u}) {
      // Radial order 6 gives k = 72; with lmax 0 or 2 most columns are zero, which exercises the
      // skipped entries.
      const ShoreBasis basis = shore_basis_new(6, zeta);
      const MatrixXd b = shore_odf_sh_matrix(basis, lmax);
      const std::size_t k = basis.size();
      NdArray<float, 4> coefficients({nx, ny, nz, k});
      for (float& v : coefficients.flat()) v = normal(rng);
      for (std::size_t c = 0; c < k; ++c) {
        // Voxels (0, 0, 0) to (0, 0, 3) hold all +0, all −0, alternating ±3e38 near the float
        // limit, and the smallest subnormal float (1e-45f rounds to about 1.4e-45).
        coefficients(0, 0, 0, c) = 0.0f;
        coefficients(0, 0, 1, c) = -0.0f;
        coefficients(0, 0, 2, c) = c % 2 ? 3e38f : -3e38f;
        coefficients(0, 0, 3, c) = 1e-45f;
      }
      coefficients(1, 0, 0, std::size_t{5}) = std::nanf("");
      coefficients(1, 0, 1, k - 1) = INFINITY;  // a column of the highest degree, zero in rows below lmax 6
      coefficients(1, 0, 2, std::size_t{0}) = -INFINITY;
      // This voxel stays finite, with a single zero among its random values.
      coefficients(1, 0, 3, std::size_t{1}) = 0.0f;
      NdArray<float, 4> out({nx, ny, nz, static_cast<std::size_t>(b.rows())});
      project_coefficients(StridedView<float, 4>(coefficients), std::nullopt, b, out);
      for (std::size_t x = 0; x < nx; ++x)
        for (std::size_t y = 0; y < ny; ++y)
          for (std::size_t z = 0; z < nz; ++z)
            for (Eigen::Index i = 0; i < b.rows(); ++i) {
              // The reference sums every column's product in double from +0.0 and rounds once to
              // float. For voxel (0, 0, 1) every product is ±0, and +0 plus −0 is +0, so the
              // projection must give +0.0 there, not −0.0.
              double v = 0.0;
              bool finite = true;
              for (std::size_t c = 0; c < k; ++c) {
                // A single NaN or infinity anywhere in the voxel marks the whole voxel non-finite.
                finite &= std::isfinite(coefficients(x, y, z, c));
                v += static_cast<double>(coefficients(x, y, z, c)) * b(i, static_cast<Eigen::Index>(c));
              }
              const float got = out(x, y, z, static_cast<std::size_t>(i));
              if (!finite) {
                ASSERT_TRUE(std::isnan(got)) << "zeta " << zeta << " lmax " << lmax << " voxel " << x << " " << y
                                             << " " << z << " row " << i;
                continue;
              }
              const float expected = static_cast<float>(v);
              ASSERT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
                  << "zeta " << zeta << " lmax " << lmax << " voxel " << x << " " << y << " " << z << " row " << i;
            }
    }
  }
}

// A two-shell acquisition over the built-in hemisphere's first vertices.
MatrixXd shore_design(const ShoreBasis& basis, std::size_t directions) {
  GradientTable table;
  table.big_delta = 0.03;
  table.small_delta = 0.01;
  table.bvals.push_back(0.0);
  table.bvecs.push_back({0, 0, 0});
  const auto vertices = tul::builtin_odf8_vertices();
  for (double b : {1000.0, 2500.0}) {
    for (std::size_t i = 0; i < directions; ++i) {
      table.bvals.push_back(b);
      // Stepping by 7 around 321 vertices, which share no factor with 7, visits distinct vertices
      // for up to 321 directions. The second shell is offset by 3, so i = 1 takes vertex 7 at b =
      // 1000 and vertex 10 at b = 2500.
      const auto& v = vertices[(i * 7 + (b > 2000 ? 3 : 0)) % 321];
      table.bvecs.push_back({v[0], v[1], v[2]});
    }
  }
  return shore_design_matrix(basis, table);
}

TEST(ShoreIcls, ConstraintRowsAreOdfAmplitudesOnTheHemisphere) {
  const ShoreBasis basis = shore_basis_new(6, 700.0);
  // There is one row per vertex of the built-in hemisphere and one column per coefficient.
  const MatrixXd a = shore_odf_constraint_matrix(basis, 6);
  ASSERT_EQ(a.rows(), 321);
  ASSERT_EQ(a.cols(), 72);
  // The isotropic coefficient (0, 0, 0) gives the same amplitude everywhere.
  EXPECT_NEAR(a.col(0).maxCoeff(), a.col(0).minCoeff(), 1e-6 * std::abs(a.col(0).maxCoeff()));
  // That amplitude is also positive, so a positive isotropic coefficient is feasible on its own.
  EXPECT_GT(a.col(0).minCoeff(), 0.0);

  auto solver = shore_icls_new(shore_design(basis, 60), basis, 6, IclsConfig{});
  ASSERT_TRUE(solver.has_value());
  EXPECT_EQ(solver->n_constraint_dirs, 321u);
  EXPECT_EQ(solver->lmax, 6u);
  // The solver's constraint rows must equal the projection above exactly, not just within a
  // tolerance.
  EXPECT_EQ(solver->icls.constraints(), a);
}

TEST(ShoreIcls, FeasibleSignalKeepsTheUnconstrainedSolution) {
  const ShoreBasis basis = shore_basis_new(4, 700.0);
  const MatrixXd h = shore_design(basis, 60);
  // A positive isotropic ODF with a small anisotropic part.
  VectorXd truth = VectorXd::Zero(static_cast<Eigen::Index>(basis.size()));
  // In the block order walked in the bridging test, column 0 is (n 0, l 0). Column 5 is the m = 0
  // entry of the (n 2, l 2) block, because three single columns come before that block and m
  // starts at −2.
  truth(0) = 5000.0;
  truth(5) = 300.0;
  const VectorXd y = h * truth;
  const IclsConfig config{};
  const ShoreIclsSolver solver = shore_icls_new(h, basis, 4, config).value();
  IclsWorkspace workspace(basis.size(), solver.n_constraint_dirs);
  const std::vector<double> ys(y.data(), y.data() + y.size());
  const SolverVoxelFit fit = icls_solve_with_residual(solver.icls, ys, workspace);
  // The expected unconstrained answer is (HᵀH + εI)⁻¹ Hᵀy through a Cholesky solve. As it already
  // satisfies every constraint, the solver must return it with zero iterations.
  MatrixXd g = h.transpose() * h;
  g.diagonal().array() += config.epsilon;
  const VectorXd expected = g.llt().solve(h.transpose() * y);
  EXPECT_EQ(fit.iterations, 0u);
  EXPECT_TRUE(fit.converged);
  EXPECT_EQ(fit.regularization_kind, kRegularizationNonNegative);
  for (Eigen::Index i = 0; i < expected.size(); ++i)
    EXPECT_NEAR(fit.coefficients[static_cast<std::size_t>(i)], expected(i), 1e-6 * expected.cwiseAbs().maxCoeff());
}

TEST(ShoreIcls, NegativeOdfIsPushedToTheBoundary) {
  const ShoreBasis basis = shore_basis_new(6, 700.0);
  const MatrixXd h = shore_design(basis, 60);
  std::mt19937 rng(11);
  std::normal_distribution<double> normal;
  VectorXd truth(static_cast<Eigen::Index>(basis.size()));
  // Random coefficients of scale 400 give an ODF that dips below zero somewhere; the ASSERT below
  // checks this premise before the solve.
  for (Eigen::Index i = 0; i < truth.size(); ++i) truth(i) = 400.0 * normal(rng);
  const VectorXd y = h * truth;
  const std::vector<double> ys(y.data(), y.data() + y.size());
  const MatrixXd a = shore_odf_constraint_matrix(basis, 6);
  ASSERT_LT((a * truth).minCoeff(), 0.0);

  const ShoreIclsSolver solver = shore_icls_new(h, basis, 6, IclsConfig{}).value();
  IclsWorkspace workspace(basis.size(), solver.n_constraint_dirs);
  const SolverVoxelFit fit = icls_solve_with_residual(solver.icls, ys, workspace);
  ASSERT_TRUE(fit.converged);
  EXPECT_GT(fit.iterations, 0u);
  const VectorXd x = Eigen::Map<const VectorXd>(fit.coefficients.data(), static_cast<Eigen::Index>(fit.coefficients.size()));
  const VectorXd odf = a * x;
  // The ODF must be non-negative up to a tolerance relative to the largest amplitude.
  EXPECT_GE(odf.minCoeff(), -1e-9 * odf.cwiseAbs().maxCoeff());
  // The reported residual must match the residual recomputed from the returned coefficients.
  EXPECT_NEAR(fit.residual_l2, (h * x - y).norm(), 1e-9 * y.norm());

  // No iterations allowed: the unconstrained solution, not converged.
  IclsConfig none;
  none.max_iter = 0;
  const ShoreIclsSolver unchecked = shore_icls_new(h, basis, 6, none).value();
  // The same workspace is reused, since both solvers have equal coefficient and constraint counts.
  const SolverVoxelFit raw = icls_solve_with_residual(unchecked.icls, ys, workspace);
  EXPECT_FALSE(raw.converged);
  EXPECT_EQ(raw.iterations, 0u);
  const VectorXd raw_x = Eigen::Map<const VectorXd>(raw.coefficients.data(), static_cast<Eigen::Index>(raw.coefficients.size()));
  // The unconstrained solution, returned as is, still has a negative amplitude.
  EXPECT_LT((a * raw_x).minCoeff(), 0.0);
}

TEST(ShoreIcls, TooFewVolumesWithoutShiftIsRefused) {
  const ShoreBasis basis = shore_basis_new(6, 700.0);
  IclsConfig config;
  // With no shift and 21 rows against 72 coefficients, HᵀH has rank at most 21 and cannot be
  // positive definite.
  config.epsilon = 0.0;
  auto solver = shore_icls_new(shore_design(basis, 10), basis, 6, config);  // 21 rows, 72 coefficients
  ASSERT_FALSE(solver.has_value());
  // The refusal comes back as the result's error with a fixed message.
  EXPECT_EQ(solver.error().display(), "H\xe1\xb5\x80H + \xce\xb5I must be positive definite");
}

}  // namespace
}  // namespace orvane
