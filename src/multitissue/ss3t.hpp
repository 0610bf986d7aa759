#pragma once
// Single-shell three-tissue deconvolution (SS3T): a voxel's signal on one
// b=0 shell and one DWI shell is explained as a WM fibre orientation
// distribution (even-degree SH), a GM amplitude and a CSF amplitude. The
// model of one WM lmax holds everything that depends on the gradient table
// and the responses; the voxel fit alternates two constrained solves on it
// and, over several models, keeps the WM lmax with the lowest BIC.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/core_error.hpp"
#include "inputs/dwi_input.hpp"
#include "multitissue/forward.hpp"
#include "multitissue/response.hpp"
#include "solver/icls.hpp"

namespace orvane {

// Which WM lmax values to fit: one, or several scored per voxel by BIC
// (order kept, duplicates allowed).
struct LmaxStrategy {
  struct Fixed {
    std::uint64_t lmax = 8;
  };
  struct PathBic {
    std::vector<std::uint64_t> candidates;
  };
  std::variant<Fixed, PathBic> choice = Fixed{};
};

struct Ss3tOptions {
  std::uint32_t niter = 3;   // alternation rounds, at least 2
  double bzero_pct = 10.0;   // share of the b=0 volumes in the fit, percent
  LmaxStrategy lmax_strategy;
  // Both solvers'; the tolerance and epsilon apply to the solver's units
  // (see Ss3tModel::response_scale and ss3t_signal_scale).
  IclsConfig icls{200, 1e-10, 1e-10};
};

struct Ss3tResponses {
  ResponseFunction wm;
  ResponseFunction gm;
  ResponseFunction csf;
};

// The solvers' tolerances are absolute, so the fit works in units of its
// own: the responses are divided by a power of two that brings their largest
// magnitude into [2, 4) and each voxel's signal by one that brings its own
// largest magnitude into [1024, 2048). Responses normalised to the unit b=0
// sphere integral (a b=0 coefficient near √(4π) ≈ 3.5) and signals of a
// thousand or so are used as given. The signal's scale is the voxel's alone,
// so a voxel's fit depends on its own values only, never on the other voxels
// of the mask. A power of two divides and multiplies exactly, so a fit of a
// voxel (or of data and responses) scaled by a power of two is that fit
// scaled, bit for bit, with the same iterations and convergence; any other
// factor changes the results by rounding alone.
// The refusals of the pass count and the b=0 share, "{}" the value.
inline constexpr std::string_view kSs3tNiterRefusal = "ss3t: niter must be \u2265 2, got {}";
inline constexpr std::string_view kSs3tBzeroPctRefusal = "ss3t: bzero_pct must be > 0, got {}";
// The largest b=0 share. bzero_pct is the b=0 volumes' share of the fit's
// weight against the DWI volumes', in percent (each b=0 residual weighs
// b0_weight² = bzero_pct·n_dwi / (100·n_b0)), whatever the volume counts.
// As it grows the maps approach a limit, the fit with the b=0 signal held
// exactly, at the rate 1/bzero_pct; but the normal equations add the b=0
// rows' squares to the DWI rows', so the DWI part of the l=0 columns keeps
// only about eps·bzero_pct/100 of its relative precision, and past about
// 1e13 the solver finds the matrix singular or, beyond that, solves one
// that rounding made definite, with maps any distance from the limit. At
// 1e6 the b=0 volumes weigh 10^4 times the DWI volumes: the maps lie within
// 1e-4 of the WM maximum of their limit (6 b=0 and 60 DWI volumes: 1.1e-2 at
// 1e3, 1.1e-3 at 1e4, 1.0e-4 at 1e5), while rounding has cost no more than
// 1e-5 of it (8e-6 at 1e7, 4e-4 at 1e9, 7e-2 at 1e12). A larger share adds
// nothing but rounding, so the range ends there, in the option table and
// in the core alike.
inline constexpr double kSs3tBzeroPctHigh = 1e6;
// Its refusal, "{}" the value; the end as messages show it.
inline constexpr std::string_view kSs3tBzeroPctRangeRefusal = "bzero_pct must lie in (0, 1e+06], got {}";
inline constexpr double kSs3tResponseOctave = 2.0;
inline constexpr double kSs3tSignalOctave = 1024.0;

// The power of two s such that magnitude / s lies in [octave, 2·octave)
// (octave a power of two), within 2^±1000; 1 for a magnitude that is not
// finite and positive.
double power_of_two_scale(double magnitude, double octave);
// Of the largest finite |value| over the three responses' rows.
double ss3t_response_scale(const Ss3tResponses& responses);
// Of the largest finite |value| of one voxel's signal.
double ss3t_signal_scale(std::span<const double> signal);

// One WM lmax's model; immutable once built and shared by all workers.
struct Ss3tModel {
  std::vector<double> row_weights;  // b0_weight on the b=0 volumes, else 1
  Icls gm_csf_solver;               // variables (GM, CSF), both ≥ 0
  Icls wm_gm_solver;                // variables (GM, WM coefficients)
  MultiTissueForwardModel csf_forward;
  MultiTissueForwardModel wm_forward;
  MultiTissueForwardModel gm_forward;
  std::size_t n_volumes = 0;
  std::uint64_t lmax = 0;            // fitted: min(WM response lmax, requested)
  std::uint64_t requested_lmax = 0;  // the candidate it was built for
  std::size_t n_wm_coefficients = 0;
  double b0_weight = 1.0;
  std::uint32_t niter = 0;
  // The power of two the responses were divided by before the designs and
  // forward models were built (ss3t_response_scale).
  double response_scale = 1.0;
};

struct Ss3tPlan {
  std::vector<Ss3tModel> models;              // candidate order
  std::vector<std::uint64_t> requested_lmaxes;
  std::size_t widest_wm_coefficients = 0;
  std::size_t n_volumes = 0;
  double response_scale = 1.0;  // the models'
};

// GM and CSF must be isotropic (declared lmax 0), the WM b=0 row zero
// beyond its first entry, and every coefficient finite (WM, then GM, then
// CSF, each row in order); the first failure is reported.
Result<Ok, ResponseFileError> check_ss3t_responses(const ResponseFunction& wm, const ResponseFunction& gm,
                                                   const ResponseFunction& csf);

// Only the input's gradient table is read.
CoreResult<Ss3tModel> build_ss3t_model(const DwiInput& input, const Ss3tResponses& responses,
                                       std::uint64_t requested_lmax, const Ss3tOptions& options);
CoreResult<Ss3tPlan> build_ss3t_plan(const DwiInput& input, const Ss3tResponses& responses,
                                     const Ss3tOptions& options);

// One text per model whose WM lmax was lowered to the response's, plan order.
std::vector<std::string> lmax_clamp_warnings(std::span<const Ss3tModel> models, std::uint64_t declared_wm_lmax);

// Copies whose b=0 rows are multiplied by `b0_weight`.
Ss3tResponses scale_b0_rows(const Ss3tResponses& responses, double b0_weight);

// Row 0: GM ≥ 0; row 1 + i: the FOD amplitude at hemisphere vertex i of the
// built-in sphere ≥ 0. Columns: GM, then the n WM coefficients.
Eigen::MatrixXd wm_constraint_matrix(std::uint64_t lmax, std::size_t n_wm_coefficients);

// One model's fit, in the solver's units: signal / ss3t_signal_scale(signal)
// and responses / response_scale.
struct Ss3tCandidateFit {
  std::vector<double> wm;
  double gm = 0.0;
  double csf = 0.0;
  std::size_t iterations = 0;  // summed over all solves of the fit
  double residual_l2 = 0.0;    // of the weighted signal
  bool converged = false;      // every solve converged
};

// Scratch of one model for one worker; reused from voxel to voxel.
struct Ss3tWorkspace {
  IclsWorkspace gm_csf_workspace;
  IclsWorkspace wm_gm_workspace;
  std::vector<double> weighted_signal;
  std::vector<double> residual;
  Ss3tCandidateFit fit;  // the model's last fit, kept for its storage
};

// In the units of the signal and the responses as given.
struct Ss3tVoxelFit {
  std::vector<double> wm;  // widest_wm_coefficients: the chosen fit, then 0
  double gm = 0.0;
  double csf = 0.0;
  std::size_t iterations = 0;
  double residual_l2 = 0.0;
  // Every solve of the chosen fit converged and its wm, gm, csf and
  // residual_l2 are finite as float32, the type the volume reports them in.
  bool converged = false;
  std::uint64_t chosen_lmax = 0;  // the chosen model's requested lmax
  double bic = 0.0;
};

Ss3tWorkspace new_ss3t_workspace(const Ss3tModel& model);

// Fits the signal (one value per volume, divided by `signal_scale` for the
// solves) into `fit`, whose storage is reused.
void fit_ss3t_candidate(std::span<const double> signal, double signal_scale, const Ss3tModel& model,
                        Ss3tWorkspace& workspace, Ss3tCandidateFit& fit);
Ss3tCandidateFit fit_ss3t_candidate(std::span<const double> signal, double signal_scale, const Ss3tModel& model,
                                    Ss3tWorkspace& workspace);

// The stages of fit_ss3t_candidate, for fits whose WM solves run side by
// side (see Ss3tLockstep):
//
//   begin_ss3t_candidate(signal, signal_scale, model, workspace, fit);
//   for each of model.niter rounds:
//     prepare_ss3t_wm_solve(model, workspace, fit);
//     status = [the WM+GM solve of workspace.residual into workspace.wm_gm_workspace];
//     end_ss3t_wm_solve(model, workspace, fit, status);
//   finish_ss3t_candidate(model, workspace, fit);
void begin_ss3t_candidate(std::span<const double> signal, double signal_scale, const Ss3tModel& model,
                          Ss3tWorkspace& workspace, Ss3tCandidateFit& fit);
void prepare_ss3t_wm_solve(const Ss3tModel& model, Ss3tWorkspace& workspace, const Ss3tCandidateFit& fit);
void end_ss3t_wm_solve(const Ss3tModel& model, Ss3tWorkspace& workspace, Ss3tCandidateFit& fit,
                       const IclsStatus& wm_status);
void finish_ss3t_candidate(const Ss3tModel& model, Ss3tWorkspace& workspace, Ss3tCandidateFit& fit);

// Every model of the plan on one voxel (workspace i for model i), keeping the
// lowest BIC; earlier candidates win ties. Allocates nothing once the
// workspaces and `fit` have their sizes.
void fit_ss3t_voxel(std::span<const double> signal, const Ss3tPlan& plan, std::span<Ss3tWorkspace> workspaces,
                    Ss3tVoxelFit& fit);
Ss3tVoxelFit fit_ss3t_voxel(std::span<const double> signal, const Ss3tPlan& plan,
                            std::span<Ss3tWorkspace> workspaces);
// The choice among the candidates fitted into the workspaces (their `fit`)
// from a signal divided by `signal_scale`, made in the solver's units; `fit`
// receives the chosen one in the units of the signal and responses as given.
void choose_ss3t_candidate(const Ss3tPlan& plan, double signal_scale, std::span<const Ss3tWorkspace> workspaces,
                           Ss3tVoxelFit& fit);

}  // namespace orvane
