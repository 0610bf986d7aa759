/*
 * Fits SHORE coefficients for every masked voxel of a diffusion series. fit_shore builds one basis
 * and design matrix, rejects a design with a non-finite row or one that is zero at every weighted
 * volume, and allocates zero-filled output volumes before dispatching on the regularization
 * variant to fit_l1, fit_l2 or fit_nonneg. Each family builds its solver, fits the masked voxels
 * through the per-voxel routines, scatters their records into the dense volumes and records its
 * SolverSpec. A solver that refuses its matrix is reported by fit_shore with an error naming the
 * table, the regularisation and the order.
 */
#include "shore/shore_fit.hpp"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "core/format.hpp"
#include "core/internal_failure.hpp"
#include "shore/shore_voxels.hpp"
#include "inputs/voxels.hpp"
#include "shore/basis.hpp"
#include "solver/fista.hpp"
#include "solver/nonneg.hpp"
#include "solver/tikhonov.hpp"

namespace orvane {

namespace {

// Lower bound for the FISTA start weight, applied in fit_l1.
constexpr double kMinFistaAlpha = 1e-12;

// The spatial grid is the first three axes of the (X, Y, Z, volumes) series.
Shape<3> grid_of(const DwiInput& input) {
  const Shape<4>& s = input.data.shape();
  return {s[0], s[1], s[2]};
}

// The zero-filled maps every family has; the L1 maps are added by the caller.
void add_diagnostics(const Shape<3>& grid, ShoreFitResult& result) {
  // The maps start at zero, so voxels the scatter never visits read 0, and regularization_kind 0
  // marks them as not fitted.
  ShoreDiagnostics& d = result.diagnostics.emplace();
  d.r2 = NdArray<float, 3>(grid);
  d.residual_l2 = NdArray<float, 3>(grid);
  d.iterations = NdArray<std::uint32_t, 3>(grid);
  d.regularization_kind = NdArray<std::uint8_t, 3>(grid);
}

// The fourth axis of `out` is the basis size, so a record of another length would write past or
// short of its voxel's row.
void scatter_coefficients(const Voxel& v, const std::vector<double>& coefficients, NdArray<float, 4>& out) {
  const std::size_t k = out.shape(3);
  require(coefficients.size() == k, "every voxel record must hold one value per basis entry");
  for (std::size_t c = 0; c < k; ++c) out(v[0], v[1], v[2], c) = static_cast<float>(coefficients[c]);
}

void scatter_common(const Voxel& v, float r2, float residual, std::uint32_t iterations, std::uint8_t kind,
                    ShoreDiagnostics& d) {
  d.r2(v[0], v[1], v[2]) = r2;
  d.residual_l2(v[0], v[1], v[2]) = residual;
  d.iterations(v[0], v[1], v[2]) = iterations;
  d.regularization_kind(v[0], v[1], v[2]) = kind;
}

// For the L2 and non-negative families; each record carries its own regularization kind.
void scatter(const std::vector<ShoreVoxelRecord>& records, ShoreFitResult& result) {
  for (const ShoreVoxelRecord& r : records) {
    scatter_coefficients(r.voxel, r.coefficients, result.coefficients);
    if (result.diagnostics)
      scatter_common(r.voxel, r.r2, r.residual_l2, r.iterations, r.regularization_kind, *result.diagnostics);
  }
}

// Returns the chosen weights in list order, one per record whose voxel was
// fitted: a voxel marked as failed for its signal chose none (its weight is
// NaN).
std::vector<double> scatter(const std::vector<ShoreL1VoxelRecord>& records, bool anchored, ShoreFitResult& result) {
  // At most one weight per record, so the reserve covers every case.
  std::vector<double> chosen;
  chosen.reserve(records.size());
  for (const ShoreL1VoxelRecord& r : records) {
    scatter_coefficients(r.voxel, r.coefficients, result.coefficients);
    if (result.diagnostics) {
      ShoreDiagnostics& d = *result.diagnostics;
      const Voxel& v = r.voxel;
      // alpha and bic are dereferenced unchecked: fit_l1 allocates them whenever diagnostics
      // exist, before it calls this scatter.
      scatter_common(v, r.r2, r.residual_l2, r.iterations, kRegularizationL1, d);
      (*d.alpha)(v[0], v[1], v[2]) = static_cast<float>(r.alpha);
      (*d.bic)(v[0], v[1], v[2]) = static_cast<float>(r.bic);
      // rss_l2 exists only on the anchored path, so the same flag guards the write.
      if (anchored) (*d.rss_l2)(v[0], v[1], v[2]) = r.rss_l2;
    }
    // Leaving out NaN weights keeps failed voxels from shifting the median and percentiles.
    if (!std::isnan(r.alpha)) chosen.push_back(r.alpha);
  }
  return chosen;
}

// The three families fill `result`, or return the error of a solver that
// refused its matrix.
std::optional<CoreError> fit_l1(const AlphaStrategy& strategy, const DwiInput& input, const ShoreFitOptions& options,
                                const Eigen::MatrixXd& design, const ShorePenaltyWeights& weights,
                                ShoreFitResult& result) {
  // max() would keep a NaN start weight; the comparison floors it too.
  const double start = options.alpha > kMinFistaAlpha ? options.alpha : kMinFistaAlpha;
  // One solver serves every voxel; only the start weight is fixed here, the strategy chooses the
  // per-voxel weight.
  const Fista solver = fista_new(design, start, options.max_iter, options.tol, options.non_negative);
  // Non-null only for the L2-anchored path strategy, which also needs a Tikhonov reference fit.
  const auto* anchored = std::get_if<AlphaStrategy::PathL2Anchored>(&strategy.choice);
  std::optional<Tikhonov> reference;
  if (anchored) {
    // A refused reference returns before any voxel is fitted, leaving result without coefficients
    // written.
    CoreResult<Tikhonov> built = tikhonov_new(design, weights, options.lambda_n, options.lambda_l);
    if (!built) return std::move(built.error());
    reference.emplace(std::move(built).value());
  }
  // The L1-only maps must exist before the scatter below writes through them.
  if (result.diagnostics) {
    const Shape<3> grid = grid_of(input);
    result.diagnostics->alpha.emplace(grid);
    result.diagnostics->bic.emplace(grid);
    if (anchored) result.diagnostics->rss_l2.emplace(grid);
  }

  const std::vector<Voxel> voxels = masked_voxels(StridedView<bool, 3>(input.mask));
  const std::vector<ShoreL1VoxelRecord> records =
      anchored ? fit_l1_anchored_voxels(*anchored, solver, *reference, design, input, voxels)
               : fit_l1_voxels(strategy, solver, design, input, voxels);
  // Each record is scattered by its own voxel index, so a short list would leave fitted voxels at
  // zero unnoticed.
  require(records.size() == voxels.size(), "the parallel phase must yield one record per voxel");
  const std::vector<double> chosen = scatter(records, anchored != nullptr, result);

  SolverSpec::Fista described{strategy, {}, options.non_negative, options.max_iter, options.tol};
  // A fixed weight is reported once; every other strategy reports the spread of the weights it
  // chose per voxel.
  if (const auto* fixed = std::get_if<AlphaStrategy::Fixed>(&strategy.choice)) {
    described.chosen_alpha.scope = ChosenAlpha::Global{fixed->alpha};
  } else {
    const std::array<double, 3> summary = alpha_distribution_of(chosen);
    result.alpha_distribution = summary;
    described.chosen_alpha.scope = ChosenAlpha::PerVoxel{summary[0], summary[1], summary[2]};
  }
  result.solver.kind = std::move(described);
  return std::nullopt;
}

std::optional<CoreError> fit_l2(const DwiInput& input, const ShoreFitOptions& options, const Eigen::MatrixXd& design,
                                const ShorePenaltyWeights& weights, ShoreFitResult& result) {
  // Built before the voxel list, so a singular system fails without any fitting work.
  CoreResult<Tikhonov> solver = tikhonov_new(design, weights, options.lambda_n, options.lambda_l);
  if (!solver) return std::move(solver.error());
  const std::vector<Voxel> voxels = masked_voxels(StridedView<bool, 3>(input.mask));
  const std::vector<ShoreVoxelRecord> records = fit_tikhonov_voxels(*solver, design, input, voxels);
  require(records.size() == voxels.size(), "the parallel phase must yield one record per voxel");
  scatter(records, result);
  result.solver.kind = SolverSpec::Tikhonov{options.lambda_n, options.lambda_l};
  return std::nullopt;
}

std::optional<CoreError> fit_nonneg(const IclsConfig& config, const DwiInput& input, const ShoreFitOptions& options,
                                    const Eigen::MatrixXd& design, ShoreFitResult& result) {
  // The ODF expansion has even degrees only.
  const std::uint32_t lmax = options.radial_order & ~std::uint32_t{1};
  // lmax is the radial order with its low bit cleared: radial_order 7 gives 6, radial_order 6
  // stays 6.
  CoreResult<ShoreIclsSolver> solver = shore_icls_new(design, result.basis, lmax, config);
  if (!solver) return std::move(solver.error());
  const std::vector<Voxel> voxels = masked_voxels(StridedView<bool, 3>(input.mask));
  const std::vector<ShoreVoxelRecord> records = fit_nonneg_voxels(*solver, input, voxels);
  require(records.size() == voxels.size(), "the parallel phase must yield one record per voxel");
  scatter(records, result);
  // The number of constraint directions comes from the solver, not from the config.
  result.solver.kind =
      SolverSpec::ShoreIcls{lmax, solver->n_constraint_dirs, config.max_iter, config.tol, config.epsilon};
  return std::nullopt;
}

// The first volume whose row of the design holds a value that is not
// finite: the basis overflowed at its q-value.
std::optional<std::size_t> first_unfinite_row(const Eigen::MatrixXd& design) {
  // A row with NaN or infinity means the basis overflowed at that volume's q-value; the index goes
  // into the error message.
  for (Eigen::Index i = 0; i < design.rows(); ++i) {
    if (!design.row(i).allFinite()) return static_cast<std::size_t>(i);
  }
  return std::nullopt;
}

// Whether the basis vanishes at every diffusion-weighted volume (there is at
// least one): their q-values lie so far out that only the b=0 volumes would
// inform the fit.
bool vanishes_at_every_weighted_volume(const Eigen::MatrixXd& design, const GradientTable& table) {
  // Without this flag a table of b=0 volumes only would count as vanishing; it returns false
  // instead.
  bool weighted = false;
  for (Eigen::Index i = 0; i < design.rows(); ++i) {
    if (table.is_b0(static_cast<std::size_t>(i))) continue;
    weighted = true;
    // One non-zero entry in any weighted row is enough for that volume to inform the fit.
    if ((design.row(i).array() != 0.0).any()) return false;
  }
  return weighted;
}

// The timing as a message shows it, with whether it was given or estimated.
std::string timing_text(const GradientTable& table) {
  return format_message("big_delta {} s, small_delta {} s{}",
                        {format_message_number(table.big_delta), format_message_number(table.small_delta),
                         table.timing_estimated ? " (estimated)" : ""});
}

// A design the basis cannot fill names the volume and the inputs that put its
// q-value out of the basis' reach.
CoreError unfinite_design_error(const DwiInput& input, const ShoreFitOptions& options, std::size_t volume) {
  const GradientTable& table = input.gtab;
  // The diffusion time shown is the one the message spells out, big_delta − small_delta/3.
  const double tau = shore_diffusion_time(table);
  return CoreError::other(format_message(
      "shore fit: the SHORE basis (radial_order {}, zeta {}) is not finite at volume {} (b={}) with the diffusion "
      "time big_delta - small_delta/3 = {} s ({}); the timing or zeta does not suit the b-values",
      {std::to_string(options.radial_order), format_message_number(options.zeta), std::to_string(volume),
       format_message_number(table.bvals[volume]), format_message_number(tau), timing_text(table)}));
}

CoreError vanishing_design_error(const DwiInput& input, const ShoreFitOptions& options) {
  const GradientTable& table = input.gtab;
  const double tau = shore_diffusion_time(table);
  return CoreError::other(format_message(
      "shore fit: the SHORE basis (radial_order {}, zeta {}) is 0 at every diffusion-weighted volume with the "
      "diffusion time big_delta - small_delta/3 = {} s ({}); the timing or zeta does not suit the b-values",
      {std::to_string(options.radial_order), format_message_number(options.zeta), format_message_number(tau),
       timing_text(table)}));
}

// A solver that refused its normal equations: the table and the family's
// regularisation do not determine the coefficients. The message names those
// inputs instead of the solver's own text.
CoreError unsolvable_design_error(const DwiInput& input, const ShoreFitOptions& options, std::size_t coefficients) {
  // The non-negative family is regularised by its epsilon, the other two by the two ridge weights,
  // so the message and the advice name whichever applies.
  const auto* nonneg_family = std::get_if<ShoreRegularization::NonNeg>(&options.regularization.choice);
  const bool nonneg = nonneg_family != nullptr;
  const std::string regularisation =
      nonneg ? "nonneg_epsilon " + format_message_number(nonneg_family->config.epsilon)
             : format_message("lambda_n {} and lambda_l {}", {format_message_number(options.lambda_n),
                                                              format_message_number(options.lambda_l)});
  return CoreError::other(format_message(
      "shore fit: the {} volumes of the table with {} do not determine the {} coefficients of radial_order {} (zeta "
      "{}, {}): the normal equations are singular; raise {}, or lower radial_order",
      {std::to_string(input.gtab.size()), regularisation, std::to_string(coefficients),
       std::to_string(options.radial_order), format_message_number(options.zeta), timing_text(input.gtab),
       nonneg ? "nonneg_epsilon" : "lambda_n or lambda_l"}));
}

}  // namespace

std::array<double, 3> alpha_distribution_of(std::span<const double> chosen) {
  // An empty list happens when every voxel failed or the mask is empty.
  if (chosen.empty()) return {0.0, 0.0, 0.0};
  std::vector<double> sorted(chosen.begin(), chosen.end());
  // The sort copies, so the caller's order, which is list order, is kept.
  std::stable_sort(sorted.begin(), sorted.end(), [](double a, double b) { return a < b; });
  const std::size_t last = sorted.size() - 1;
  auto at = [&](double q) {
    // Nearest rank over indices 0..last: with 5 weights last = 4, the median takes index 2, p10
    // index round(0.4) = 0 and p90 index round(3.6) = 4; with 4 weights the median rank round(1.5)
    // = 2 picks the upper middle.
    const double rank = std::round(q * static_cast<double>(last));
    return sorted[std::min(last, static_cast<std::size_t>(rank))];
  };
  return {at(0.5), at(0.1), at(0.9)};
}

// The design checks come first so that no output is allocated for a basis that cannot be fitted.
CoreResult<ShoreFitResult> fit_shore(const DwiInput& input, const ShoreFitOptions& options) {
  // Every solver needs at least one equation; a series without volumes has none.
  if (input.data.shape(3) == 0) return unexpected(CoreError::other("shore fit: the series has no volumes"));
  ShoreBasis basis = shore_basis_new(options.radial_order, options.zeta);
  const Eigen::MatrixXd design = shore_design_matrix(basis, input.gtab);
  // Checked before the emptiness test below, whose answer would be meaningless for a design
  // holding NaN.
  if (auto volume = first_unfinite_row(design)) return unexpected(unfinite_design_error(input, options, *volume));
  if (vanishes_at_every_weighted_volume(design, input.gtab)) return unexpected(vanishing_design_error(input, options));
  const ShorePenaltyWeights weights = shore_penalty_weights(basis);

  const Shape<3> grid = grid_of(input);
  ShoreFitResult result;
  // Zero-filled, so voxels outside the mask keep all-zero coefficients.
  result.coefficients = NdArray<float, 4>({grid[0], grid[1], grid[2], basis.size()});
  if (options.diagnostics) add_diagnostics(grid, result);
  // The basis is moved only after its size shaped the volume; from here on it is read through
  // result.basis, which fit_nonneg needs.
  result.basis = std::move(basis);

  // Each branch fills result in place and only returns an error when its solver refused the
  // design.
  std::optional<CoreError> refused = std::visit(
      [&](const auto& family) -> std::optional<CoreError> {
        using F = std::decay_t<decltype(family)>;
        if constexpr (std::is_same_v<F, ShoreRegularization::L1>) {
          return fit_l1(family.strategy, input, options, design, weights, result);
        } else if constexpr (std::is_same_v<F, ShoreRegularization::L2>) {
          return fit_l2(input, options, design, weights, result);
        } else {
          // The remaining alternative is NonNeg, the only other type of the variant.
          return fit_nonneg(family.config, input, options, design, result);
        }
      },
      options.regularization.choice);
  // result.basis is used because the local basis was moved; the solver's own error text is
  // replaced by one naming the inputs.
  if (refused) return unexpected(unsolvable_design_error(input, options, result.basis.size()));
  return result;
}

}  // namespace orvane
