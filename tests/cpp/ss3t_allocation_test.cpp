// The SS3T voxel fit allocates nothing once a worker's workspaces and result
// record exist: this executable counts every allocation.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "allocation_counter.hpp"

#include "multitissue/ss3t.hpp"
#include "multitissue/ss3t_lockstep.hpp"
#include "ss3t_fixture.hpp"

namespace orvane {
namespace {

TEST(Ss3tAllocation, VoxelFitsReuseTheWorkspaces) {
  auto plan = build_ss3t_plan(test::single_shell_input(6, 60), test::plausible_responses(), test::candidates({4, 8}));
  ASSERT_TRUE(plan);
  std::vector<Ss3tWorkspace> workspaces;
  // There is one workspace per model of the plan, all built before counting.
  for (const Ss3tModel& m : plan->models) workspaces.push_back(new_ss3t_workspace(m));
  // The signal has 66 entries, which is 6 + 60 for this input.
  std::vector<double> y(66);
  Ss3tVoxelFit fit;
  fit_ss3t_voxel(y, *plan, workspaces, fit);  // sizes the record

  // The counter is read once before all 20 fits, so an allocation in any of them shows.
  const std::size_t before = allocations.load();
  for (int voxel = 0; voxel < 20; ++voxel) {
    for (std::size_t i = 0; i < y.size(); ++i)
      y[i] = (i < 6 ? 1.0 : 0.3) + 0.2 * std::pow(std::sin(0.1 * voxel + 0.37 * static_cast<double>(i)), 6.0);
    fit_ss3t_voxel(y, *plan, workspaces, fit);
  }
  EXPECT_EQ(allocations.load(), before);
  // The last fit must have iterated, not returned trivially.
  EXPECT_GT(fit.iterations, 0u);
}

TEST(Ss3tAllocation, VoxelsFitTogetherReuseTheSlots) {
  auto plan = build_ss3t_plan(test::single_shell_input(6, 60), test::plausible_responses(), test::candidates({4, 8}));
  ASSERT_TRUE(plan);
  Ss3tLockstep lockstep(*plan, 3);
  std::size_t iterations = 0;
  // Load and Store are built before the counter is read, so their own storage falls outside the
  // count.
  const Ss3tLockstep::Load load = [](std::size_t voxel, std::span<double> y) {
    for (std::size_t i = 0; i < y.size(); ++i)
      y[i] = (i < 6 ? 1.0 : 0.3) + 0.2 * std::pow(std::sin(0.1 * static_cast<double>(voxel) + 0.37 * static_cast<double>(i)), 6.0);
  };
  const Ss3tLockstep::Store store = [&](std::size_t, const Ss3tVoxelFit& fit) { iterations += fit.iterations; };
  // A first run over 4 voxels sizes the records outside the count.
  lockstep.run(4, load, store);  // sizes the records

  const std::size_t before = allocations.load();
  lockstep.run(20, load, store);
  EXPECT_EQ(allocations.load(), before);
  EXPECT_GT(iterations, 0u);
}

}  // namespace
}  // namespace orvane
