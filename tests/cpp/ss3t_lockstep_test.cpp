// Solves run side by side must be the solves run alone, bit for bit: the
// active-set solves of a lockstep group against icls_solve_in, and SS3T
// voxels fitted several at a time against fit_ss3t_voxel.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <gtest/gtest.h>

#include "multitissue/ss3t_lockstep.hpp"
#include "solver/icls_lockstep.hpp"
#include "ss3t_fixture.hpp"

namespace orvane {
namespace {

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

struct Problem {
  std::vector<double> y;
  std::vector<double> x;  // the solve alone
  IclsStatus status;
};

// A problem family whose solves add and drop many constraints: 40 random
// constraint rows on 8 coefficients and right-hand sides pushing against
// them. Some right-hand sides are NaN or huge; a small max_iter ends others.
struct Family {
  std::shared_ptr<Icls> solver;
  std::vector<Problem> problems;
};

Family make_family(std::size_t max_iter, unsigned seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> normal;
  Eigen::MatrixXd h(30, 8), c(40, 8);
  for (Eigen::Index i = 0; i < h.size(); ++i) h.data()[i] = normal(rng);
  for (Eigen::Index i = 0; i < c.size(); ++i) c.data()[i] = normal(rng);
  auto solver = icls_from_design(h, std::make_shared<const Eigen::MatrixXd>(c), IclsConfig{max_iter, 1e-9, 1e-10});
  EXPECT_TRUE(solver.has_value());
  Family family{std::make_shared<Icls>(std::move(solver).value()), {}};
  IclsWorkspace ws(8, 40);
  for (int k = 0; k < 23; ++k) {
    Problem problem;
    problem.y.resize(30);
    for (double& v : problem.y) v = 3.0 * normal(rng);
    if (k == 5) problem.y[3] = std::numeric_limits<double>::quiet_NaN();
    if (k == 9) problem.y[0] = 1e300;
    problem.status = icls_solve_in(*family.solver, problem.y, ws);
    problem.x.assign(ws.x().begin(), ws.x().end());
    family.problems.push_back(std::move(problem));
  }
  return family;
}

// Every problem through a group of `slots`, each freed slot taking the next.
void expect_lockstep_matches(const Family& family, std::size_t slots) {
  IclsLockstep group(slots);
  std::vector<IclsWorkspace> workspaces(slots, IclsWorkspace(8, 40));
  std::vector<std::size_t> problem_of(slots);
  std::size_t next = 0, done = 0;
  auto start = [&](std::size_t slot) {
    if (next == family.problems.size()) return;
    problem_of[slot] = next;
    group.start(slot, *family.solver, family.problems[next++].y, workspaces[slot]);
  };
  for (std::size_t s = 0; s < slots; ++s) start(s);
  while (done < family.problems.size()) {
    group.step();
    for (std::size_t s = 0; s < slots; ++s) {
      if (group.running(s) || problem_of[s] == SIZE_MAX) continue;
      const Problem& expected = family.problems[problem_of[s]];
      const IclsStatus status = group.status(s);
      EXPECT_EQ(status.iterations, expected.status.iterations) << "problem " << problem_of[s];
      EXPECT_EQ(status.converged, expected.status.converged) << "problem " << problem_of[s];
      for (std::size_t j = 0; j < 8; ++j) {
        EXPECT_EQ(bits(workspaces[s].x()[j]), bits(expected.x[j])) << "problem " << problem_of[s] << " x" << j;
      }
      problem_of[s] = SIZE_MAX;
      ++done;
      start(s);
    }
  }
}

TEST(IclsLockstep, EverySolveHasTheBitsOfTheSolveAlone) {
  for (const std::size_t max_iter : {std::size_t{200}, std::size_t{3}}) {
    const Family family = make_family(max_iter, static_cast<unsigned>(max_iter));
    std::size_t converged = 0;
    for (const Problem& p : family.problems) converged += p.status.converged ? 1 : 0;
    // Both endings are exercised.
    EXPECT_GT(converged, 0u);
    EXPECT_LT(converged, family.problems.size());
    for (std::size_t slots : {1, 2, 3, 5, 8}) expect_lockstep_matches(family, slots);
  }
}

TEST(IclsLockstep, SlotsAreChecked) {
  EXPECT_ANY_THROW(IclsLockstep(0));
  EXPECT_ANY_THROW(IclsLockstep(IclsLockstep::kMaxSlots + 1));
  IclsLockstep group(2);
  EXPECT_ANY_THROW(group.status(0));  // nothing has run there
}

// Signals of plausible, noisy and degenerate voxels, some far brighter or
// dimmer than the others (each voxel is fitted in units of its own).
std::vector<std::vector<double>> voxel_signals(std::size_t volumes, std::size_t count) {
  std::mt19937 rng(11);
  std::normal_distribution<double> noise(0.0, 0.02);
  std::vector<std::vector<double>> signals(count, std::vector<double>(volumes));
  for (std::size_t v = 0; v < count; ++v) {
    for (std::size_t i = 0; i < volumes; ++i) {
      signals[v][i] = (i < 6 ? 1.0 : 0.3) + 0.2 * std::pow(std::sin(0.3 * static_cast<double>(v) + 0.37 * i), 6.0) +
                      noise(rng);
    }
  }
  if (count > 2) std::fill(signals[2].begin(), signals[2].end(), 0.0);
  if (count > 4) signals[4][10] = std::numeric_limits<double>::quiet_NaN();
  if (count > 5) signals[5][30] = -std::numeric_limits<double>::infinity();
  for (std::size_t v = 6; v < count; v += 3) {
    const double k = v % 2 ? 3.0e9 : 7.0e-8;
    for (double& value : signals[v]) value *= k;
  }
  return signals;
}

TEST(Ss3tLockstep, VoxelsFitTogetherHaveTheBitsOfVoxelsFitAlone) {
  const DwiInput input = test::single_shell_input(6, 60);
  for (const Ss3tOptions& options : {test::fixed_lmax(8), test::candidates({4, 8, 6})}) {
    auto plan = build_ss3t_plan(input, test::plausible_responses(), options);
    ASSERT_TRUE(plan);
    const std::vector<std::vector<double>> signals = voxel_signals(plan->n_volumes, 13);
    std::vector<Ss3tWorkspace> workspaces;
    for (const Ss3tModel& m : plan->models) workspaces.push_back(new_ss3t_workspace(m));
    std::vector<Ss3tVoxelFit> alone;
    for (const auto& signal : signals) alone.push_back(fit_ss3t_voxel(signal, *plan, workspaces));
    // A NaN or infinite sample leaves NaN in the fit: not converged.
    EXPECT_FALSE(alone[4].converged);
    EXPECT_FALSE(alone[5].converged);
    EXPECT_TRUE(alone[3].converged);

    for (std::size_t slots : {1, 2, 4, 7}) {
      for (std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{3}, signals.size()}) {
        std::vector<int> stored(count, 0);
        auto load = [&](std::size_t v, std::span<double> signal) {
          std::copy(signals[v].begin(), signals[v].end(), signal.begin());
        };
        auto store = [&](std::size_t v, const Ss3tVoxelFit& fit) {
          ++stored[v];
          const Ss3tVoxelFit& expected = alone[v];
          ASSERT_EQ(fit.wm.size(), expected.wm.size());
          for (std::size_t c = 0; c < fit.wm.size(); ++c) {
            EXPECT_EQ(bits(fit.wm[c]), bits(expected.wm[c])) << "voxel " << v << " coefficient " << c;
          }
          EXPECT_EQ(bits(fit.gm), bits(expected.gm));
          EXPECT_EQ(bits(fit.csf), bits(expected.csf));
          EXPECT_EQ(bits(fit.residual_l2), bits(expected.residual_l2));
          EXPECT_EQ(bits(fit.bic), bits(expected.bic));
          EXPECT_EQ(fit.iterations, expected.iterations);
          EXPECT_EQ(fit.converged, expected.converged);
          EXPECT_EQ(fit.chosen_lmax, expected.chosen_lmax);
        };
        Ss3tLockstep(*plan, slots).run(count, load, store);
        for (std::size_t v = 0; v < count; ++v) EXPECT_EQ(stored[v], 1) << "voxel " << v << " stored once";
      }
    }
  }
}

}  // namespace
}  // namespace orvane
