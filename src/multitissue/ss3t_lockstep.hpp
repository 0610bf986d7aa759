#pragma once
// SS3T fits of many voxels with one plan, several voxels at a time: each
// slot carries one voxel through its candidates' alternations, and the
// slots' WM+GM solves (nearly all of the work) step side by side, so that
// the dependent chains of one solve fill the waits of the others. Each
// voxel's fit has the bits of fit_ss3t_voxel's.
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "multitissue/ss3t.hpp"
#include "solver/icls_lockstep.hpp"

namespace orvane {

class Ss3tLockstep {
 public:
  // Voxels in flight at once.
  static constexpr std::size_t kDefaultSlots = 4;

  // Fills the signal of voxel v (one value per volume).
  using Load = std::function<void(std::size_t v, std::span<double> signal)>;
  // Receives the fit of voxel v.
  using Store = std::function<void(std::size_t v, const Ss3tVoxelFit& fit)>;

  Ss3tLockstep(const Ss3tPlan& plan, std::size_t slots = kDefaultSlots);

  // Fits voxels 0 .. count − 1, in any order.
  void run(std::size_t count, const Load& load, const Store& store);

 private:
  struct Slot {
    std::vector<Ss3tWorkspace> workspaces;  // one per model
    std::vector<double> signal;
    double signal_scale = 1.0;  // the voxel's (ss3t_signal_scale)
    Ss3tVoxelFit fit;
    std::size_t voxel = 0;
    std::size_t model = 0;
    std::uint32_t round = 0;
    bool busy = false;
  };

  void next_voxel(std::size_t slot);
  void begin_model(std::size_t slot);
  void start_round(std::size_t slot);
  void solve_ended(std::size_t slot);

  const Ss3tPlan& plan_;
  IclsLockstep solves_;
  std::vector<Slot> slots_;
  // Of the run under way.
  std::size_t count_ = 0;
  std::size_t next_ = 0;
  const Load* load_ = nullptr;
  const Store* store_ = nullptr;
};

}  // namespace orvane
