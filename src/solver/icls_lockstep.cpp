/*
 * Drives up to kMaxSlots IclsSolve objects as one group. start emplaces a fresh IclsSolve in an
 * idle slot and runs its start. step polls each running solve's ready(), retires those that report
 * no step left, runs begin_step on the rest, interleaves their back substitutions row by row, then
 * finishes each. Both calls pick, at run time, an AVX2-compiled copy or a portable copy of the
 * same inlined code. status may be read only once a slot has stopped running.
 */
#include "solver/icls_lockstep.hpp"

#include <algorithm>

#include "core/internal_failure.hpp"

namespace orvane {

namespace {

[[gnu::always_inline]] inline void step_together(std::span<std::optional<IclsSolve>> solves,
                                                 std::vector<bool>& running) {
  // A fixed array of kMaxSlots pointers, so no step allocates.
  IclsSolve* live[IclsLockstep::kMaxSlots];
  std::size_t count = 0;
  for (std::size_t k = 0; k < solves.size(); ++k) {
    if (!running[k]) continue;
    // ready() may choose the next violated constraint or end the solve and set its status; a false
    // result clears the slot's running flag for good.
    if (solves[k]->ready()) {
      live[count++] = &*solves[k];
    } else {
      running[k] = false;
    }
  }
  Eigen::Index longest = 0;
  for (std::size_t k = 0; k < count; ++k) {
    live[k]->begin_step();
    // The longest q sets the number of turns; with q values of 3 and 1, there are turns 0 to 2,
    // and the second solve takes part only at turn 0, on its row 0.
    longest = std::max(longest, live[k]->q);
  }
  // Row q − 1 − t of every solve's substitution at turn t, each after a
  // piece of its solve's other work, as a solve alone takes them.
  for (Eigen::Index t = 0; t < longest; ++t) {
    for (std::size_t k = 0; k < count; ++k) {
      IclsSolve& solve = *live[k];
      if (t >= solve.q) continue;
      // The piece comes before the row, in the order run uses, so each solve's operations match a
      // solve run alone.
      solve.next_piece();
      solve.substitute(solve.q - 1 - t);
    }
  }
  // finish_step first runs any pieces still left, so shorter solves complete their d and z here.
  for (std::size_t k = 0; k < count; ++k) live[k]->finish_step();
}

void step_portable(std::span<std::optional<IclsSolve>> solves, std::vector<bool>& running) {
  step_together(solves, running);
}

void start_portable(IclsSolve& solve, std::span<const double> y) { solve.start(y); }

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))

__attribute__((target("avx2"))) void step_wide(std::span<std::optional<IclsSolve>> solves,
                                               std::vector<bool>& running) {
  step_together(solves, running);
}

__attribute__((target("avx2"))) void start_wide(IclsSolve& solve, std::span<const double> y) { solve.start(y); }

bool wide_available() {
  static const bool available = __builtin_cpu_supports("avx2");
  return available;
}

#else

void step_wide(std::span<std::optional<IclsSolve>> solves, std::vector<bool>& running) {
  step_portable(solves, running);
}

void start_wide(IclsSolve& solve, std::span<const double> y) { start_portable(solve, y); }

bool wide_available() { return false; }

#endif

}  // namespace

IclsLockstep::IclsLockstep(std::size_t slots) : solves_(slots), running_(slots, false) {
  // The check happens after construction, so the slot vectors are already allocated when it fails.
  require(slots >= 1 && slots <= kMaxSlots, "lockstep solves: 1 to 8 slots");
}

void IclsLockstep::start(std::size_t slot, const Icls& solver, std::span<const double> y,
                         IclsWorkspace& workspace) {
  require(slot < solves_.size() && !running_[slot], "lockstep solves: start in an idle slot");
  // emplace destroys any ended solve left in the slot and rebinds to the new solver and workspace.
  IclsSolve& solve = solves_[slot].emplace(solver, workspace);
  if (wide_available()) {
    start_wide(solve, y);
  } else {
    start_portable(solve, y);
  }
  // Set only after start has read y, so a start that fails leaves the slot idle.
  running_[slot] = true;
}

void IclsLockstep::step() {
  if (wide_available()) {
    step_wide(solves_, running_);
  } else {
    step_portable(solves_, running_);
  }
}

IclsStatus IclsLockstep::status(std::size_t slot) const {
  // Only an ended solve has a status that ready() has set.
  require(slot < solves_.size() && solves_[slot] && !running_[slot], "lockstep solves: status of an ended solve");
  return solves_[slot]->status;
}

}  // namespace orvane
