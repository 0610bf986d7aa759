/*
 * Turns a finished SHORE fit into its sidecar record, and that record into JSON.
 * shore_sidecar_from_fit fills the record from the gradient table and the fit result.
 * shore_sidecar_to_json then writes each field, handing the solver variant to solver_spec_to_json,
 * which uses the strategy and chosen-weight helpers for the lasso case. Every double goes through
 * `number`, so NaN and infinities come out as null. nlohmann::json keeps object keys in a std::map
 * by default, so the output keys are sorted whatever order they are written in here.
 */
#include "shore/sidecar.hpp"

#include <cmath>
#include <type_traits>

#include "shore/basis.hpp"

namespace orvane {

namespace {

using nlohmann::json;

// Finite values pass through unchanged; NaN and ±∞ become null, which keeps the header's rule on
// non-finite numbers.
json number(double value) { return std::isfinite(value) ? json(value) : json(nullptr); }
// Every count is widened to 64 bits first, so 32-bit and size_t fields come out as the same
// unsigned JSON integer kind.
json count(std::uint64_t value) { return json(value); }

json path_to_json(const AlphaPath& path) { return json{{"n", count(path.n)}, {"eps", number(path.eps)}}; }

json strategy_to_json(const AlphaStrategy& strategy) {
  return std::visit(
      [](const auto& s) -> json {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, AlphaStrategy::Fixed>) {
          return {{"kind", "fixed"}, {"alpha", number(s.alpha)}};
        } else if constexpr (std::is_same_v<S, AlphaStrategy::AlphaMaxRatio>) {
          return {{"kind", "alpha-max-ratio"}, {"ratio", number(s.ratio)}};
        } else if constexpr (std::is_same_v<S, AlphaStrategy::PathBic>) {
          return {{"kind", "path-bic"}, {"path", path_to_json(s.path)}};
        } else {
          // PathL2Anchored is the one alternative not named above, so it lands here; any
          // alternative later added to the variant would also be written here under this kind.
          return {{"kind", "path-l2-anchored"}, {"path", path_to_json(s.path)}, {"slack", number(s.slack)}};
        }
      },
      strategy.choice);
}

json chosen_alpha_to_json(const ChosenAlpha& chosen) {
  return std::visit(
      [](const auto& c) -> json {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, ChosenAlpha::Global>) {
          return {{"scope", "global"}, {"alpha", number(c.alpha)}};
        } else {
          // Only PerVoxel reaches this branch, and it is written as its three summary numbers.
          return {{"scope", "per-voxel"}, {"median", number(c.median)}, {"p10", number(c.p10)}, {"p90", number(c.p90)}};
        }
      },
      chosen.scope);
}

json provenance_to_json(const Provenance& p) {
  json out{{"tool", p.tool},
           {"version", p.version},
           {"git_sha", p.git_sha},
           {"build_timestamp", p.build_timestamp},
           {"threads_used", count(p.threads_used)},
           {"duration_secs", number(p.duration_secs)}};
  // Absent optional fields are left out of the object rather than written as null.
  if (p.argv) out["argv"] = *p.argv;
  if (p.hostname) out["hostname"] = *p.hostname;
  if (p.started_at_utc) out["started_at_utc"] = *p.started_at_utc;
  return out;
}

}  // namespace

ShoreSidecar shore_sidecar_from_fit(const GradientTable& table, BvecFrame frame, const ShoreFitResult& fit) {
  ShoreSidecar sidecar;
  sidecar.basis = {fit.basis.radial_order, fit.basis.zeta};
  sidecar.big_delta = table.big_delta;
  sidecar.small_delta = table.small_delta;
  sidecar.tau = shore_diffusion_time(table);
  // A table whose timing was estimated is tagged as estimated; any other timing is recorded as
  // supplied by the user.
  sidecar.delta_source = table.timing_estimated ? DeltaSource::EstimatedTortoise : DeltaSource::UserSupplied;
  // The strength is the default constant and is never read from the table, so gmax is always set
  // on records made here.
  sidecar.gmax = kDefaultGradientStrength;
  sidecar.solver = fit.solver;
  sidecar.n_coefficients = fit.basis.size();
  sidecar.bvec_frame = frame;
  return sidecar;
}

json solver_spec_to_json(const SolverSpec& solver) {
  return std::visit(
      [](const auto& s) -> json {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, SolverSpec::Tikhonov>) {
          return {{"kind", "tikhonov"}, {"lambda_n", number(s.lambda_n)}, {"lambda_l", number(s.lambda_l)}};
        } else if constexpr (std::is_same_v<S, SolverSpec::Fista>) {
          return {{"kind", "fista"},
                  {"alpha_strategy", strategy_to_json(s.alpha_strategy)},
                  {"chosen_alpha", chosen_alpha_to_json(s.chosen_alpha)},
                  {"non_negative", s.non_negative},
                  {"max_iter", count(s.max_iter)},
                  {"tol", number(s.tol)}};
        } else {
          return {{"kind", "shore_icls"},
                  {"lmax", count(s.lmax)},
                  {"n_constraint_dirs", count(s.n_constraint_dirs)},
                  {"max_iter", count(s.max_iter)},
                  {"tol", number(s.tol)},
                  {"epsilon", number(s.epsilon)}};
        }
      },
      solver.kind);
}

json shore_sidecar_to_json(const ShoreSidecar& sidecar) {
  json out{{"basis", {{"name", "shore"}, {"radial_order", count(sidecar.basis.radial_order)}, {"zeta", number(sidecar.basis.zeta)}}},
           {"big_delta_seconds", number(sidecar.big_delta)},
           {"small_delta_seconds", number(sidecar.small_delta)},
           {"tau_seconds", number(sidecar.tau)},
           {"delta_source", sidecar.delta_source == DeltaSource::EstimatedTortoise ? "estimated_tortoise" : "user_supplied"},
           {"gmax_tesla_per_meter", sidecar.gmax ? number(*sidecar.gmax) : json(nullptr)},
           {"solver", solver_spec_to_json(sidecar.solver)},
           {"n_coefficients", count(sidecar.n_coefficients)},
           {"bvec_frame", sidecar.bvec_frame == BvecFrame::WorldRas ? "world-ras" : "image-axis"}};
  // shore_sidecar_from_fit never sets provenance, so this key appears only when a caller fills it
  // in afterwards.
  if (sidecar.provenance) out["provenance"] = provenance_to_json(*sidecar.provenance);
  return out;
}

}  // namespace orvane
