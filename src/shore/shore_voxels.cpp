#include "shore/shore_voxels.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include "core/internal_failure.hpp"
#include "solver/tikhonov_lanes.hpp"

namespace orvane {

namespace {

// The goodness of fit every voxel reports, from its signal and the residual
// norm r of its fit.
struct VoxelScalars {
  float r2 = 0.0f;
  float residual_l2 = 0.0f;
};

VoxelScalars voxel_scalars(std::span<const double> y, double r) {
  double sum = 0.0;
  for (double v : y) sum += v;
  const double mean = sum / static_cast<double>(y.size());
  double tss = 0.0;
  for (double v : y) {
    const double d = v - mean;
    tss += d * d;
  }
  // A flat or non-finite signal has no variance to explain.
  const double r2 = tss > 0.0 ? 1.0 - r * r / tss : 0.0;
  return {static_cast<float>(r2), static_cast<float>(r)};
}

bool all_finite(std::span<const double> y) {
  return std::all_of(y.begin(), y.end(), [](double v) { return std::isfinite(v); });
}

// A fit of a finite signal whose coefficients leave the doubles, or the
// single precision they are stored in (a sample of 1e38 among ordinary ones
// does it), is no fit: the voxel is marked as failed, every coefficient and
// its r2 and residual NaN, so that nothing downstream maps it. A signal that
// is not finite has no fit either: its solve spreads the NaN through every
// coefficient and the residual, and any of them that came out a number is
// made NaN too (a NaN already there keeps its bits); its r2 stays what its
// variance gives, 0.
void mark_failed_fit(std::span<const double> y, std::vector<double>& coefficients, float& r2, float& residual_l2) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (!all_finite(y)) {
    for (double& c : coefficients) c = std::isnan(c) ? c : nan;
    if (!std::isnan(residual_l2)) residual_l2 = std::numeric_limits<float>::quiet_NaN();
    return;
  }
  const auto stored = [](double v) { return std::isfinite(static_cast<float>(v)); };
  if (std::all_of(coefficients.begin(), coefficients.end(), stored)) return;
  std::fill(coefficients.begin(), coefficients.end(), nan);
  r2 = residual_l2 = std::numeric_limits<float>::quiet_NaN();
}

// The voxel's N stored values, widened, into the worker's buffer.
void load_signal(const DwiInput& input, const Voxel& v, std::vector<double>& y) {
  const std::size_t n = input.data.shape(3);
  require(v[0] < input.data.shape(0) && v[1] < input.data.shape(1) && v[2] < input.data.shape(2),
          "listed voxel must lie inside the grid");
  y.resize(n);
  if (n == 0) return;
  const float* values = &input.data(v[0], v[1], v[2], std::size_t{0});
  for (std::size_t i = 0; i < n; ++i) y[i] = static_cast<double>(values[i]);
}

// Runs fit(scratch, group, records) for the listed voxels in groups of
// `group_size` (the last may be shorter), in list order, on the current
// pool; each worker makes its scratch once, before its first group. Each
// record's voxel is set before its group is fitted.
template <class Record, class Scratch, class Make, class Fit>
std::vector<Record> for_each_voxel_group(std::span<const Voxel> voxels, std::size_t group_size, Make make_scratch,
                                         Fit fit) {
  std::vector<Record> records(voxels.size());
  const std::size_t groups = (voxels.size() + group_size - 1) / group_size;
  tbb::enumerable_thread_specific<std::optional<Scratch>> workers;
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, groups), [&](const tbb::blocked_range<std::size_t>& run) {
    std::optional<Scratch>& scratch = workers.local();
    if (!scratch) scratch.emplace(make_scratch());
    for (std::size_t group = run.begin(); group != run.end(); ++group) {
      const std::size_t first = group * group_size;
      const std::size_t count = std::min(group_size, voxels.size() - first);
      for (std::size_t i = first; i < first + count; ++i) records[i].voxel = voxels[i];
      fit(*scratch, voxels.subspan(first, count), std::span<Record>(records).subspan(first, count));
    }
  });
  return records;
}

// Runs fit(scratch, voxel, record) for every listed voxel, one at a time.
template <class Record, class Scratch, class Make, class Fit>
std::vector<Record> for_each_voxel(std::span<const Voxel> voxels, Make make_scratch, Fit fit) {
  return for_each_voxel_group<Record, Scratch>(
      voxels, 1, make_scratch,
      [&](Scratch& scratch, std::span<const Voxel> one, std::span<Record> record) { fit(scratch, one[0], record[0]); });
}

struct TikhonovScratch {
  explicit TikhonovScratch(const Tikhonov& solver) : lanes(solver) {}
  std::array<std::vector<double>, kTikhonovLanes> y;  // each lane's signal, as stored
  TikhonovLanes lanes;
};

struct NonNegScratch {
  std::vector<double> y;
  IclsWorkspace workspace;
  SolverVoxelFit fit;
};

struct LassoScratch {
  std::vector<double> y;
  Fista solver;  // a deep copy: every solve writes its weight
};

// A signal with a NaN or infinite sample has no lasso fit: its correlation
// with the basis is not a number, so no weight can be chosen, and a solve
// would come back as zeros or an infinite residual, which would read as a
// fit. It is not solved; the voxel is marked as failed, as the ridge and
// non-negative fits leave it: every coefficient NaN, the residual NaN and r2
// what the signal's variance gives (0: it has none that is a number). No
// weight was chosen, so the weight and the criterion are NaN too, and the
// weight is left out of the fit's distribution of weights.
void mark_unfinite_signal(std::span<const double> y, std::size_t coefficients, ShoreL1VoxelRecord& record) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const VoxelScalars scalars = voxel_scalars(y, nan);
  record.coefficients.assign(coefficients, nan);
  record.alpha = nan;
  record.bic = nan;
  record.r2 = scalars.r2;
  record.residual_l2 = scalars.residual_l2;
  record.iterations = 0;
  record.rss_l2 = static_cast<float>(nan);
}

void fill_l1_record(L1VoxelFit&& fit, std::span<const double> y, ShoreL1VoxelRecord& record) {
  const VoxelScalars scalars = voxel_scalars(y, fit.residual_l2);
  record.coefficients = std::move(fit.coefficients);
  record.alpha = fit.alpha;
  record.bic = fit.bic;
  record.r2 = scalars.r2;
  record.residual_l2 = scalars.residual_l2;
  record.iterations = fit.iterations;
  mark_failed_fit(y, record.coefficients, record.r2, record.residual_l2);
}

}  // namespace

AnchoredVoxelFit resolve_with_l2_ref(const AlphaStrategy::PathL2Anchored& strategy, Fista& solver,
                                     const Tikhonov& reference, const Eigen::MatrixXd& design,
                                     std::span<const double> y) {
  AnchoredVoxelFit out;
  const double r_ref = tikhonov_solve_with_residual(reference, design, y).residual_l2;
  out.rss_ref = r_ref * r_ref;
  const double a = alpha_max(design, y);
  if (a == 0.0) {
    out.fit.coefficients.assign(static_cast<std::size_t>(design.cols()), 0.0);
    out.fit.converged = true;
    return out;
  }
  const std::vector<double> weights = log_path(a, strategy.path.n, strategy.path.eps);
  std::vector<SolverVoxelFit> path = fista_path(solver, design, y, weights);
  const double threshold = (1.0 + strategy.slack) * out.rss_ref;

  // The largest weight within the threshold; failing that, the smallest
  // residual (the first of equals). NaN satisfies neither test.
  std::optional<std::size_t> chosen;
  for (std::size_t i = 0; i < path.size() && !chosen; ++i) {
    const double r = path[i].residual_l2;
    if (r * r <= threshold) chosen = i;
  }
  if (!chosen) {
    std::size_t best = 0;
    double best_rss = NAN;
    for (std::size_t i = 0; i < path.size(); ++i) {
      const double rss = path[i].residual_l2 * path[i].residual_l2;
      if (std::isnan(rss)) continue;
      if (std::isnan(best_rss) || rss < best_rss) {
        best = i;
        best_rss = rss;
      }
    }
    chosen = best;
  }
  require(*chosen < weights.size(), "chosen path index must lie inside the path");

  SolverVoxelFit& picked = path[*chosen];
  out.fit.bic = lasso_bic(picked.coefficients, picked.residual_l2, y.size());
  out.fit.coefficients = std::move(picked.coefficients);
  out.fit.alpha = weights[*chosen];
  out.fit.residual_l2 = picked.residual_l2;
  out.fit.iterations = picked.iterations;
  out.fit.converged = picked.converged;
  return out;
}

std::vector<ShoreVoxelRecord> fit_tikhonov_voxels(const Tikhonov& solver, const Eigen::MatrixXd& design,
                                                  const DwiInput& input, std::span<const Voxel> voxels) {
  require(design.rows() == solver.design.rows() && design.cols() == solver.design.cols(),
          "design must be the solver's own");
  const std::size_t rows = static_cast<std::size_t>(solver.design.rows());
  const std::size_t columns = static_cast<std::size_t>(solver.design.cols());
  // The voxels are solved kTikhonovLanes at a time, in list order; the
  // lanes of the last, short group solve zeros that nobody reads.
  return for_each_voxel_group<ShoreVoxelRecord, TikhonovScratch>(
      voxels, kTikhonovLanes, [&] { return TikhonovScratch(solver); },
      [&](TikhonovScratch& s, std::span<const Voxel> group, std::span<ShoreVoxelRecord> records) {
        std::fill(s.lanes.y.begin(), s.lanes.y.end(), 0.0);
        for (std::size_t v = 0; v < group.size(); ++v) {
          load_signal(input, group[v], s.y[v]);
          for (std::size_t i = 0; i < rows; ++i) s.lanes.y[i * kTikhonovLanes + v] = s.y[v][i];
        }
        tikhonov_solve_lanes(solver, s.lanes);
        for (std::size_t v = 0; v < group.size(); ++v) {
          ShoreVoxelRecord& record = records[v];
          record.coefficients.resize(columns);
          for (std::size_t j = 0; j < columns; ++j) record.coefficients[j] = s.lanes.coefficients[j * kTikhonovLanes + v];
          const VoxelScalars scalars = voxel_scalars(s.y[v], s.lanes.residual_l2[v]);
          record.r2 = scalars.r2;
          record.residual_l2 = scalars.residual_l2;
          record.iterations = 1;
          record.regularization_kind = kRegularizationTikhonov;
          mark_failed_fit(s.y[v], record.coefficients, record.r2, record.residual_l2);
        }
      });
}

std::vector<ShoreVoxelRecord> fit_nonneg_voxels(const ShoreIclsSolver& solver, const DwiInput& input,
                                                std::span<const Voxel> voxels) {
  const Icls& icls = solver.icls;
  return for_each_voxel<ShoreVoxelRecord, NonNegScratch>(
      voxels,
      [&] { return NonNegScratch{{}, IclsWorkspace(icls.coefficient_count(), icls.constraint_count()), {}}; },
      [&](NonNegScratch& s, const Voxel& v, ShoreVoxelRecord& record) {
        load_signal(input, v, s.y);
        icls_solve_with_residual(icls, s.y, s.workspace, s.fit);
        const VoxelScalars scalars = voxel_scalars(s.y, s.fit.residual_l2);
        record.coefficients = s.fit.coefficients;
        record.r2 = scalars.r2;
        record.residual_l2 = scalars.residual_l2;
        record.iterations = s.fit.iterations;
        record.regularization_kind = s.fit.regularization_kind;
        mark_failed_fit(s.y, record.coefficients, record.r2, record.residual_l2);
      });
}

std::vector<ShoreL1VoxelRecord> fit_l1_voxels(const AlphaStrategy& strategy, const Fista& solver,
                                              const Eigen::MatrixXd& design, const DwiInput& input,
                                              std::span<const Voxel> voxels) {
  return for_each_voxel<ShoreL1VoxelRecord, LassoScratch>(
      voxels, [&] { return LassoScratch{{}, solver}; },
      [&](LassoScratch& s, const Voxel& v, ShoreL1VoxelRecord& record) {
        load_signal(input, v, s.y);
        if (!all_finite(s.y)) {
          mark_unfinite_signal(s.y, static_cast<std::size_t>(design.cols()), record);
          return;
        }
        fill_l1_record(resolve(strategy, s.solver, design, s.y), s.y, record);
      });
}

std::vector<ShoreL1VoxelRecord> fit_l1_anchored_voxels(const AlphaStrategy::PathL2Anchored& strategy,
                                                       const Fista& solver, const Tikhonov& reference,
                                                       const Eigen::MatrixXd& design, const DwiInput& input,
                                                       std::span<const Voxel> voxels) {
  return for_each_voxel<ShoreL1VoxelRecord, LassoScratch>(
      voxels, [&] { return LassoScratch{{}, solver}; },
      [&](LassoScratch& s, const Voxel& v, ShoreL1VoxelRecord& record) {
        load_signal(input, v, s.y);
        if (!all_finite(s.y)) {
          mark_unfinite_signal(s.y, static_cast<std::size_t>(design.cols()), record);
          return;
        }
        AnchoredVoxelFit anchored = resolve_with_l2_ref(strategy, s.solver, reference, design, s.y);
        record.rss_l2 = static_cast<float>(anchored.rss_ref);
        fill_l1_record(std::move(anchored.fit), s.y, record);
      });
}

}  // namespace orvane
