/*
 * Drives the stages of fit_ss3t_candidate by hand so that several voxels share one IclsLockstep.
 * Each slot walks its voxel through every model's rounds and hands each WM+GM solve to the shared
 * stepper. When its last model finishes, the slot chooses the candidate, stores the fit and loads
 * the next voxel. A slot's model and round fields say which call comes next.
 */
#include "multitissue/ss3t_lockstep.hpp"

#include <algorithm>

#include "core/internal_failure.hpp"

namespace orvane {

Ss3tLockstep::Ss3tLockstep(const Ss3tPlan& plan, std::size_t slots) : plan_(plan), solves_(slots) {
  require(!plan.models.empty(), "ss3t lockstep: the plan has a model");
  slots_.resize(slots);
  for (Slot& slot : slots_) {
    // Each slot owns one workspace per model, because choose_ss3t_candidate reads every model's
    // fit once the last model has finished.
    slot.workspaces.reserve(plan.models.size());
    for (const Ss3tModel& model : plan.models) slot.workspaces.push_back(new_ss3t_workspace(model));
    slot.signal.assign(plan.n_volumes, 0.0);
    slot.fit.wm.reserve(plan.widest_wm_coefficients);
  }
}

void Ss3tLockstep::run(std::size_t count, const Load& load, const Store& store) {
  count_ = count;
  next_ = 0;
  load_ = &load;
  store_ = &store;
  // Seeds every slot; a slot for which no voxel remains is left idle and never started.
  for (std::size_t k = 0; k < slots_.size(); ++k) next_voxel(k);
  auto busy = [&] { return std::any_of(slots_.begin(), slots_.end(), [](const Slot& s) { return s.busy; }); };
  while (busy()) {
    solves_.step();
    for (std::size_t k = 0; k < slots_.size(); ++k) {
      // A busy slot whose solve has stopped running has a result to collect; its next solve starts
      // at once, so the slot joins the following step.
      if (slots_[k].busy && !solves_.running(k)) solve_ended(k);
    }
  }
  // The callbacks are borrowed for this run only.
  load_ = nullptr;
  store_ = nullptr;
}

void Ss3tLockstep::next_voxel(std::size_t k) {
  Slot& slot = slots_[k];
  if (next_ >= count_) {
    slot.busy = false;
    return;
  }
  slot.busy = true;
  slot.voxel = next_++;
  (*load_)(slot.voxel, slot.signal);
  slot.signal_scale = ss3t_signal_scale(slot.signal);
  slot.model = 0;
  begin_model(k);
}

void Ss3tLockstep::begin_model(std::size_t k) {
  Slot& slot = slots_[k];
  Ss3tWorkspace& workspace = slot.workspaces[slot.model];
  begin_ss3t_candidate(slot.signal, slot.signal_scale, plan_.models[slot.model], workspace, workspace.fit);
  slot.round = 0;
  start_round(k);
}

void Ss3tLockstep::start_round(std::size_t k) {
  Slot& slot = slots_[k];
  const Ss3tModel& model = plan_.models[slot.model];
  Ss3tWorkspace& workspace = slot.workspaces[slot.model];
  prepare_ss3t_wm_solve(model, workspace, workspace.fit);
  solves_.start(k, model.wm_gm_solver, workspace.residual, workspace.wm_gm_workspace);
}

void Ss3tLockstep::solve_ended(std::size_t k) {
  Slot& slot = slots_[k];
  const Ss3tModel& model = plan_.models[slot.model];
  Ss3tWorkspace& workspace = slot.workspaces[slot.model];
  end_ss3t_wm_solve(model, workspace, workspace.fit, solves_.status(k));
  // Rounds come first, then models, then the next voxel; for example, niter 3 and two models give
  // six solves per voxel before the choice.
  if (++slot.round < model.niter) return start_round(k);
  finish_ss3t_candidate(model, workspace, workspace.fit);
  if (++slot.model < plan_.models.size()) return begin_model(k);
  choose_ss3t_candidate(plan_, slot.signal_scale, slot.workspaces, slot.fit);
  (*store_)(slot.voxel, slot.fit);
  next_voxel(k);
}

}  // namespace orvane
