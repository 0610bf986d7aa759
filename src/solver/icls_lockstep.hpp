#pragma once
// Several active-set solves run side by side, a step of each in turn. A
// step of one solve is mostly a chain of dependent operations (the back
// substitution, the rotations' square roots and divisions), which leaves
// the processor waiting; the back substitutions of the solves in a group
// are interleaved row by row, so that each fills the others' waits. Every
// solve performs exactly the operations, in exactly the order, of a solve
// run alone (icls_solve_in): its results have the same bits.
#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "solver/icls.hpp"
#include "solver/icls_steps.hpp"

namespace orvane {

class IclsLockstep {
 public:
  static constexpr std::size_t kMaxSlots = 8;

  // A group of 1 .. kMaxSlots slots, all idle.
  explicit IclsLockstep(std::size_t slots);

  std::size_t slots() const { return solves_.size(); }
  // Starts a solve of y in an idle slot; y is read before this returns. The
  // solver and the workspace must outlive the solve.
  void start(std::size_t slot, const Icls& solver, std::span<const double> y, IclsWorkspace& workspace);
  // Whether the slot's solve has steps left.
  bool running(std::size_t slot) const { return running_[slot]; }
  // One step of every running solve. A solve with no step left stops
  // running instead, its status and coefficients (its workspace's x())
  // final.
  void step();
  // The status of the slot's last solve, once it no longer runs.
  IclsStatus status(std::size_t slot) const;

 private:
  std::vector<std::optional<IclsSolve>> solves_;
  std::vector<bool> running_;
};

}  // namespace orvane
