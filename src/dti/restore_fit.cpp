#include "dti/restore_fit.hpp"

#include <algorithm>
#include <cstdint>
#include <cmath>
#include <limits>

#include <Eigen/Eigenvalues>

#include "core/internal_failure.hpp"
#include "dti/lane_reweight.hpp"
#include "dti/lane_solve.hpp"
#include "dti/lane_sums.hpp"
#include "dti/restore_review.hpp"
#include "dti/selection.hpp"

namespace orvane {

namespace {

constexpr double kMinNoiseScale = 1e-10;
constexpr double kMinNorm = 1e-12;

// Orders NaN after every number, so that the median search stays a strict
// weak ordering whatever the residuals hold.
bool magnitude_less(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }

// Euclidean norm of the six tensor coefficients (ln S0 left out).
double tensor_norm(const TensorCoefficients& c) {
  double sum = 0.0;
  for (Eigen::Index j = 1; j < 7; ++j) sum += c(j) * c(j);
  return std::sqrt(sum);
}

double tensor_change(const TensorCoefficients& before, const TensorCoefficients& after) {
  double sum = 0.0;
  for (Eigen::Index j = 1; j < 7; ++j) {
    const double d = after(j) - before(j);
    sum += d * d;
  }
  const double norm = tensor_norm(after);
  const double scale = std::isnan(norm) ? kMinNorm : std::max(norm, kMinNorm);
  return std::sqrt(sum) / scale;
}

// The noise scale from the median residual magnitude.
double noise_scale_of_median(double median) {
  if (std::isnan(median)) return kMinNoiseScale;
  return std::max(1.4826 * median, kMinNoiseScale);
}

std::uint32_t count32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

RestoreVoxelFit empty_restore_fit(std::size_t n_volumes) {
  RestoreVoxelFit fit;
  fit.n_volumes = count32(n_volumes);
  return fit;
}

RestoreWorkspace::RestoreWorkspace(std::size_t n, WithoutReview)
    : log_signal(n), base_weight(n), weight(n), robust(n), residual(n), magnitude(n), selection(n) {}

RestoreWorkspace::RestoreWorkspace(std::size_t n) : RestoreWorkspace(n, WithoutReview{}) {
  review = std::make_unique<RestoreReview>(n);
}

RestoreWorkspace::~RestoreWorkspace() = default;

void RestoreWorkspace::resize(std::size_t n) {
  require(n <= log_signal.capacity(), "restore workspace: more volumes than it was built for");
  for (auto* v : {&log_signal, &base_weight, &weight, &robust, &residual, &magnitude, &selection}) v->resize(n);
}

double residual_noise_scale(std::span<double> magnitudes, std::span<double> scratch, double& median) {
  const bool any_nan = std::any_of(magnitudes.begin(), magnitudes.end(), [](double m) { return std::isnan(m); });
  return residual_noise_scale(magnitudes, scratch, median, any_nan);
}

double residual_noise_scale(std::span<double> magnitudes, std::span<double> scratch, double& median, bool any_nan) {
  if (magnitudes.empty()) {
    median = std::numeric_limits<double>::quiet_NaN();
    return kMinNoiseScale;
  }
  const std::size_t k = magnitudes.size() / 2;
  if (any_nan) {
    const auto middle = magnitudes.begin() + static_cast<std::ptrdiff_t>(k);
    std::nth_element(magnitudes.begin(), middle, magnitudes.end(), magnitude_less);
    median = *middle;
  } else {
    median = kth_smallest(magnitudes, k, median, scratch);
  }
  return noise_scale_of_median(median);
}

double residual_noise_scale(std::span<double> magnitudes) {
  std::vector<double> scratch(magnitudes.size());
  double median = std::numeric_limits<double>::quiet_NaN();
  return residual_noise_scale(magnitudes, scratch, median);
}

std::array<int, 3> eigenvalue_order(const Eigen::Vector3d& l) {
  const int first = l(1) > l(0) ? 1 : 0;
  const int second = 1 - first;
  if (!(l(2) > l(second))) return {first, second, 2};
  if (!(l(2) > l(first))) return {first, 2, second};
  return {2, first, second};
}

void analyse_tensor(const Eigen::Matrix3d& tensor, RestoreVoxelFit& fit) {
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(tensor, Eigen::ComputeEigenvectors);
  const Eigen::Vector3d& values = solver.eigenvalues();
  const Eigen::Matrix3d& vectors = solver.eigenvectors();
  const std::array<int, 3> order = eigenvalue_order(values);
  for (int e = 0; e < 3; ++e) fit.eigenvalues[e] = values(order[e]);
  for (int c = 0; c < 3; ++c) fit.principal_dir[c] = vectors(c, order[0]);

  const auto& l = fit.eigenvalues;
  fit.md = (l[0] + l[1] + l[2]) / 3.0;
  const double spread = (l[0] - fit.md) * (l[0] - fit.md) + (l[1] - fit.md) * (l[1] - fit.md) +
                        (l[2] - fit.md) * (l[2] - fit.md);
  const double magnitude = std::max(l[0] * l[0] + l[1] * l[1] + l[2] * l[2], 1e-30);
  const double fa = std::sqrt(1.5 * spread / magnitude);
  // Negative eigenvalues can push the ratio past 1.
  fit.fa = fa > 1.0 ? 1.0 : fa;
}

bool failed_tensor(const RestoreVoxelFit& fit, double largest_b) {
  constexpr double kMaxNegativeAttenuation = 1e-6;
  if (!fit.tensor.allFinite() || std::isnan(fit.md)) return true;
  const double smallest = std::min({fit.eigenvalues[0], fit.eigenvalues[1], fit.eigenvalues[2]});
  // A finite tensor has finite eigenvalues; a NaN one fails all the same.
  return !(smallest * largest_b >= -kMaxNegativeAttenuation);
}

namespace {

// Log signal, base weights and unit robust weights of a voxel.
void start_voxel(std::span<const double> signal, const RestoreOptions& options, RestoreWorkspace& work) {
  const std::size_t n = work.volumes();
  for (std::size_t i = 0; i < n; ++i) {
    // A NaN signal fails the comparison and takes the floor.
    const double v = signal[i] > options.min_signal ? signal[i] : options.min_signal;
    work.log_signal[i] = std::log(v);
    work.base_weight[i] = v * v;
    work.robust[i] = 1.0;
  }
}

// The element-wise loops of a reweighting. Volumes are independent, so the
// compiler may run several side by side in vector lanes, each computed as a
// lone double would be.
[[gnu::always_inline]] inline void residuals(const double* y, double* r, double* magnitude, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    r[i] = y[i] - r[i];
    magnitude[i] = std::abs(r[i]);
  }
}

[[gnu::always_inline]] inline void robust_weights(double sigma2, const double* r, const double* w0, double* h, double* w,
                                                  std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const double ratio = sigma2 / (r[i] * r[i] + sigma2);
    h[i] = ratio * ratio;
    w[i] = h[i] * w0[i];
  }
}

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx2"))) void residuals_wide(const double* y, double* r, double* magnitude, std::size_t n) {
  residuals(y, r, magnitude, n);
}
__attribute__((target("avx512f"))) void residuals_widest(const double* y, double* r, double* magnitude,
                                                         std::size_t n) {
  residuals(y, r, magnitude, n);
}
__attribute__((target("avx2"))) void robust_weights_wide(double sigma2, const double* r, const double* w0, double* h,
                                                         double* w, std::size_t n) {
  robust_weights(sigma2, r, w0, h, w, n);
}
__attribute__((target("avx512f"))) void robust_weights_widest(double sigma2, const double* r, const double* w0,
                                                              double* h, double* w, std::size_t n) {
  robust_weights(sigma2, r, w0, h, w, n);
}

void residuals_dispatch(const double* y, double* r, double* magnitude, std::size_t n) {
  const std::size_t width = solve_lane_width();
  if (width == 8) return residuals_widest(y, r, magnitude, n);
  if (width == 4) return residuals_wide(y, r, magnitude, n);
  residuals(y, r, magnitude, n);
}

void robust_weights_dispatch(double sigma2, const double* r, const double* w0, double* h, double* w, std::size_t n) {
  const std::size_t width = solve_lane_width();
  if (width == 8) return robust_weights_widest(sigma2, r, w0, h, w, n);
  if (width == 4) return robust_weights_wide(sigma2, r, w0, h, w, n);
  robust_weights(sigma2, r, w0, h, w, n);
}
#else
void residuals_dispatch(const double* y, double* r, double* magnitude, std::size_t n) { residuals(y, r, magnitude, n); }
void robust_weights_dispatch(double sigma2, const double* r, const double* w0, double* h, double* w, std::size_t n) {
  robust_weights(sigma2, r, w0, h, w, n);
}
#endif

// Residuals of the current coefficients and their magnitudes.
void residuals_of(const DesignMatrix& design, const TensorCoefficients& beta, RestoreWorkspace& work) {
  predict_log_signal(design, beta, work.residual);
  residuals_dispatch(work.log_signal.data(), work.residual.data(), work.magnitude.data(), work.volumes());
}

// The weights of the next reweighted solve from the residuals: their noise
// scale, and the Geman–McClure weights.
void reweight(RestoreWorkspace& work, double& median) {
  const std::size_t n = work.volumes();
  const double sigma = residual_noise_scale(work.magnitude, work.selection, median);
  robust_weights_dispatch(sigma * sigma, work.residual.data(), work.base_weight.data(), work.robust.data(),
                          work.weight.data(), n);
}

// True when no magnitude exceeds 1e-9 of max(1, |ln S0|) (a NaN does): the
// fit already passes through every signal, to the rounding of the solve and
// its diagonal nudge, far below that of a float signal. A reweighting would
// only chase that rounding: with a noise scale at its floor it rejects
// volumes at random and, once the b=0 volumes are among them, drifts along
// the direction that trades ln S0 against the trace.
bool no_residual(const double* magnitude, std::size_t stride, std::size_t n, double log_s0) {
  const double limit = 1e-9 * std::max(1.0, std::abs(log_s0));
  for (std::size_t i = 0; i < n; ++i) {
    if (!(magnitude[i * stride] <= limit)) return false;
  }
  return true;
}

}  // namespace

RestoreVoxelFit restore_fit_from(const TensorCoefficients& b, const double* robust, std::size_t stride,
                                 std::size_t n, const RestoreOptions& options, std::uint64_t m, bool converged) {
  RestoreVoxelFit fit;
  fit.s0 = std::exp(b(0));
  fit.tensor << b(1), b(4), b(5),  //
      b(4), b(2), b(6),            //
      b(5), b(6), b(3);
  analyse_tensor(fit.tensor, fit);
  std::uint64_t outliers = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (robust[i * stride] < options.outlier_threshold) ++outliers;
  }
  fit.n_outliers = count32(outliers);
  fit.n_volumes = count32(n);
  fit.iterations = count32(m);
  fit.converged = converged;
  return fit;
}

RestoreRun run_restore(std::span<const double> signal, const DesignMatrix& design, const RestoreOptions& options,
                       RestoreWorkspace& work) {
  const std::size_t n = design.rows();
  require(signal.size() == n, "restore fit: signal length differs from the design rows");
  require(work.volumes() == n, "restore fit: workspace sized for another volume count");
  start_voxel(signal, options, work);

  RestoreRun run;
  auto beta = solve_weighted_normal_equations(design, work.log_signal, work.base_weight);
  if (!beta) return run;
  run.start = *beta;

  std::uint64_t m = 0;
  double median = std::numeric_limits<double>::quiet_NaN();
  run.too_few = options.max_iter > 0 && n < kMinReweightedVolumes;
  while (m < options.max_iter && !run.too_few) {
    residuals_of(design, *beta, work);
    if (m == 0 && no_residual(work.magnitude.data(), 1, n, (*beta)(0))) {
      run.exact = run.converged = true;
      break;
    }
    reweight(work, median);
    const auto next = solve_weighted_normal_equations(design, work.log_signal, work.weight);
    if (!next) return RestoreRun{};
    const double change = tensor_change(*beta, *next);
    beta = next;
    ++m;
    if (options.tol > change) {
      run.converged = true;
      break;
    }
  }
  run.beta = *beta;
  run.iterations = m;
  run.median = median;
  run.solved = true;
  return run;
}

RestoreVoxelFit fit_restore_voxel(std::span<const double> signal, const DesignMatrix& design,
                                  const RestoreOptions& options, RestoreWorkspace& work) {
  const RestoreRun run = run_restore(signal, design, options, work);
  if (!run.solved) return empty_restore_fit(design.rows());
  work.review->use_design(design);
  return work.review->settle(signal, design, options, run, work.robust.data(), work.log_signal.data(),
                             work.base_weight.data(), 1);
}

// One voxel in flight in a lane. Its log signal, weights and residuals live
// in the lane-major buffers of RestoreLanes.
struct RestoreLanes::Lane {
  explicit Lane(std::size_t n) : signal(n), magnitude(n), selection(n) {}
  std::vector<double> signal, magnitude, selection;
  TensorCoefficients beta = TensorCoefficients::Zero();
  TensorCoefficients start = TensorCoefficients::Zero();  // the first solve
  std::size_t voxel = 0;
  std::uint64_t m = 0;
  double median = std::numeric_limits<double>::quiet_NaN();
  // The first median of the voxel before, a hint for this voxel's first
  // median (neighbouring voxels have similar noise); the answer never
  // depends on it.
  double first_median = std::numeric_limits<double>::quiet_NaN();
  bool busy = false;
  bool started = false;  // the first (unweighted by h) solve is done
};

RestoreLanes::RestoreLanes(const DesignMatrix& design, const RestoreOptions& options, std::size_t lanes,
                           bool reviewed)
    : design_(design), options_(options), width_(lanes) {
  require(lanes == 2 || lanes == 4 || lanes == 8, "restore lanes: unsupported lane count");
  const std::size_t n = design.rows();
  require(n <= SIZE_MAX / kMaxSolveLanes, "restore lanes: volume count overflows");
  lanes_.reserve(lanes);
  for (std::size_t l = 0; l < lanes; ++l) lanes_.emplace_back(n);
  y_.assign(n * lanes, 0.0);
  w_.assign(n * lanes, 0.0);
  base_.assign(n * lanes, 0.0);
  robust_.assign(n * lanes, 1.0);
  residual_.assign(n * lanes, 0.0);
  magnitude_.assign(n * lanes, 0.0);
  lower_.assign(kNormalSums * lanes, 0.0);
  rhs_.assign(kTensorColumns * lanes, 0.0);
  beta_.assign(kTensorColumns * lanes, 0.0);
  if (!reviewed) return;
  review_ = std::make_unique<RestoreReview>(n);
  review_->use_design(design);
}

RestoreLanes::~RestoreLanes() = default;

// The reweighting of the lanes in `reweighted` (those with NaN residuals
// in `with_nan`): each lane's noise scale from the median of its residual
// magnitudes, then the new robust weights and the lanes' normal sums.
void RestoreLanes::reweight_lanes(std::uint32_t reweighted, std::uint32_t with_nan) {
  const std::size_t n = design_.rows(), width = width_;
  double sigma2[kMaxSolveLanes], hints[kMaxSolveLanes], medians[kMaxSolveLanes];
  // Most medians are the hint or a neighbour of it: all lanes look there in
  // one pass; the others (and NaN residuals) take the full search.
  std::uint32_t near = n > 0 ? reweighted & ~with_nan : 0;
  for (std::size_t l = 0; l < width; ++l) {
    hints[l] = lanes_[l].median;
    if (std::isnan(hints[l])) {
      near &= ~(std::uint32_t{1} << l);
      hints[l] = 0.0;
    }
  }
  const std::uint32_t resolved =
      near != 0 ? lane_medians_near_hints(width, n, n / 2, magnitude_.data(), hints, near, medians) : 0;
  for (std::size_t l = 0; l < width; ++l) {
    sigma2[l] = 1.0;
    if (((reweighted >> l) & 1u) == 0) continue;
    Lane& lane = lanes_[l];
    double sigma;
    if (((resolved >> l) & 1u) != 0) {
      lane.median = medians[l];
      sigma = noise_scale_of_median(lane.median);
    } else {
      for (std::size_t i = 0; i < n; ++i) lane.magnitude[i] = magnitude_[i * width + l];
      sigma = residual_noise_scale(lane.magnitude, lane.selection, lane.median, ((with_nan >> l) & 1u) != 0);
    }
    sigma2[l] = sigma * sigma;
    if (lane.m == 0) lane.first_median = lane.median;
  }
  reweighted_normal_sums_lanes(width, design_, y_.data(), residual_.data(), base_.data(), sigma2, reweighted,
                               robust_.data(), w_.data(), lower_.data(), rhs_.data());
}

void RestoreLanes::run(std::size_t count, const Load& load, const Store& store) {
  const std::size_t n = design_.rows(), width = width_;
  std::size_t next_voxel = 0, busy = 0;
  // Gives lane l the next voxel (its log signal, base weights and unit
  // robust weights, as start_voxel), or leaves it idle with zero weights
  // (its sums are then computed but never read).
  auto refill = [&](std::size_t l) {
    Lane& lane = lanes_[l];
    if (next_voxel >= count) {
      if (lane.busy) --busy;
      lane.busy = false;
      for (std::size_t i = 0; i < n; ++i) y_[i * width + l] = w_[i * width + l] = base_[i * width + l] = 0.0;
      return;
    }
    if (!lane.busy) ++busy;
    lane.busy = true;
    lane.started = false;
    lane.m = 0;
    lane.median = lane.first_median;
    lane.voxel = next_voxel++;
    load(lane.voxel, lane.signal);
    for (std::size_t i = 0; i < n; ++i) {
      // A NaN signal fails the comparison and takes the floor.
      const double v = lane.signal[i] > options_.min_signal ? lane.signal[i] : options_.min_signal;
      y_[i * width + l] = std::log(v);
      w_[i * width + l] = base_[i * width + l] = v * v;
      robust_[i * width + l] = 1.0;
    }
  };
  for (std::size_t l = 0; l < width; ++l) refill(l);
  // Reviews lane l's finished voxel and stores its fit.
  auto settle = [&](std::size_t l, bool converged, bool exact, bool too_few) {
    Lane& lane = lanes_[l];
    RestoreRun run;
    run.start = lane.start;
    run.beta = lane.beta;
    run.iterations = lane.m;
    run.solved = true;
    run.converged = converged;
    run.exact = exact;
    run.too_few = too_few;
    run.median = lane.median;
    if (!review_) {
      store(lane.voxel, restore_fit_from(run.beta, robust_.data() + l, width, n, options_, run.iterations, converged));
      return;
    }
    store(lane.voxel, review_->settle(lane.signal, design_, options_, run, robust_.data() + l, y_.data() + l,
                                      base_.data() + l, width));
  };

  while (busy > 0) {
    // Reweighting of the lanes past their first solve: residuals of the
    // current coefficients (those of the last solve), each lane's noise
    // scale from its median, and the new weights.
    std::uint32_t reweighted = 0;
    for (std::size_t l = 0; l < width; ++l) {
      if (lanes_[l].busy && lanes_[l].started) reweighted |= std::uint32_t{1} << l;
    }
    std::uint32_t with_nan = 0;
    if (reweighted != 0) {
      with_nan = lane_residuals(width, design_, beta_.data(), y_.data(), residual_.data(), magnitude_.data());
      // A voxel whose starting fit left no residual is done at once (as in
      // run_restore); its lane takes the next voxel, whose first solve
      // joins this pass.
      for (std::size_t l = 0; l < width; ++l) {
        if (((reweighted >> l) & 1u) == 0 || lanes_[l].m != 0) continue;
        if (!no_residual(magnitude_.data() + l, width, n, lanes_[l].beta(0))) continue;
        reweighted &= ~(std::uint32_t{1} << l);
        settle(l, true, true, false);
        refill(l);
      }
    }
    if (reweighted != 0) {
      reweight_lanes(reweighted, with_nan);
    } else {
      weighted_normal_sums_lanes(width, design_, y_.data(), w_.data(), lower_.data(), rhs_.data());
    }
    const std::uint32_t solved = solve_normal_sums_lanes(width, lower_.data(), rhs_.data(), beta_.data());
    for (std::size_t l = 0; l < width; ++l) {
      Lane& lane = lanes_[l];
      if (!lane.busy) continue;
      if (((solved >> l) & 1u) == 0) {
        store(lane.voxel, empty_restore_fit(n));
        refill(l);
        continue;
      }
      TensorCoefficients next;
      for (std::size_t j = 0; j < kTensorColumns; ++j) next(static_cast<Eigen::Index>(j)) = beta_[j * width + l];
      bool converged = false;
      if (lane.started) {
        const double change = tensor_change(lane.beta, next);
        ++lane.m;
        converged = options_.tol > change;
      }
      if (!lane.started) lane.start = next;
      lane.beta = next;
      lane.started = true;
      // Too few volumes for a noise scale: the plain fit (as run_restore).
      const bool too_few = n < kMinReweightedVolumes && options_.max_iter > 0;
      if (converged || lane.m >= options_.max_iter || too_few) {
        settle(l, converged, false, too_few);
        refill(l);
      }
    }
  }
}

RestoreVoxelFit fit_restore_voxel(std::span<const double> signal, const DesignMatrix& design,
                                  const RestoreOptions& options) {
  RestoreWorkspace work(design.rows());
  return fit_restore_voxel(signal, design, options, work);
}

}  // namespace orvane
