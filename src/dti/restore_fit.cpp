#include "dti/restore_fit.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <Eigen/Eigenvalues>

#include "core/internal_failure.hpp"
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

std::uint32_t count32(std::uint64_t value) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

RestoreVoxelFit empty_restore_fit(std::size_t n_volumes) {
  RestoreVoxelFit fit;
  fit.n_volumes = count32(n_volumes);
  return fit;
}

RestoreWorkspace::RestoreWorkspace(std::size_t n)
    : log_signal(n), base_weight(n), weight(n), robust(n), residual(n), magnitude(n), selection(n) {}

double residual_noise_scale(std::span<double> magnitudes, std::span<double> scratch, double& median) {
  if (magnitudes.empty()) {
    median = std::numeric_limits<double>::quiet_NaN();
    return kMinNoiseScale;
  }
  const std::size_t k = magnitudes.size() / 2;
  const bool any_nan = std::any_of(magnitudes.begin(), magnitudes.end(), [](double m) { return std::isnan(m); });
  if (any_nan) {
    const auto middle = magnitudes.begin() + static_cast<std::ptrdiff_t>(k);
    std::nth_element(magnitudes.begin(), middle, magnitudes.end(), magnitude_less);
    median = *middle;
  } else {
    median = kth_smallest(magnitudes, k, median, scratch);
  }
  if (std::isnan(median)) return kMinNoiseScale;
  return std::max(1.4826 * median, kMinNoiseScale);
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

RestoreVoxelFit fit_restore_voxel(std::span<const double> signal, const DesignMatrix& design,
                                  const RestoreOptions& options, RestoreWorkspace& work) {
  const std::size_t n = design.rows();
  require(signal.size() == n, "restore fit: signal length differs from the design rows");
  require(work.volumes() == n, "restore fit: workspace sized for another volume count");
  std::span<double> y(work.log_signal), w0(work.base_weight), w(work.weight), h(work.robust),
      r(work.residual), magnitude(work.magnitude);

  for (std::size_t i = 0; i < n; ++i) {
    // A NaN signal fails the comparison and takes the floor.
    const double v = signal[i] > options.min_signal ? signal[i] : options.min_signal;
    y[i] = std::log(v);
    w0[i] = v * v;
    h[i] = 1.0;
  }

  auto beta = solve_weighted_normal_equations(design, y, w0);
  if (!beta) return empty_restore_fit(n);

  std::uint64_t m = 0;
  bool converged = false;
  double median = std::numeric_limits<double>::quiet_NaN();
  while (m < options.max_iter) {
    predict_log_signal(design, *beta, r);
    for (std::size_t i = 0; i < n; ++i) {
      r[i] = y[i] - r[i];
      magnitude[i] = std::abs(r[i]);
    }
    const double sigma = residual_noise_scale(magnitude, work.selection, median);
    const double sigma2 = sigma * sigma;
    for (std::size_t i = 0; i < n; ++i) {
      const double ratio = sigma2 / (r[i] * r[i] + sigma2);
      h[i] = ratio * ratio;
      w[i] = h[i] * w0[i];
    }
    const auto next = solve_weighted_normal_equations(design, y, w);
    if (!next) return empty_restore_fit(n);
    const double change = tensor_change(*beta, *next);
    beta = next;
    ++m;
    if (options.tol > change) {
      converged = true;
      break;
    }
  }

  RestoreVoxelFit fit;
  const TensorCoefficients& b = *beta;
  fit.s0 = std::exp(b(0));
  fit.tensor << b(1), b(4), b(5),  //
      b(4), b(2), b(6),            //
      b(5), b(6), b(3);
  analyse_tensor(fit.tensor, fit);
  std::uint64_t outliers = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (h[i] < options.outlier_threshold) ++outliers;
  }
  fit.n_outliers = count32(outliers);
  fit.n_volumes = count32(n);
  fit.iterations = count32(m);
  fit.converged = converged;
  return fit;
}

RestoreVoxelFit fit_restore_voxel(std::span<const double> signal, const DesignMatrix& design,
                                  const RestoreOptions& options) {
  RestoreWorkspace work(design.rows());
  return fit_restore_voxel(signal, design, options, work);
}

}  // namespace orvane
