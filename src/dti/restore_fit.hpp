#pragma once
// RESTORE: a robust fit of the diffusion tensor in one voxel by iteratively
// reweighted log-linear least squares, with Geman–McClure weights and a
// noise scale taken from the median absolute residual.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "dti/design_matrix.hpp"

namespace orvane {

struct RestoreOptions {
  std::uint64_t max_iter = 50;     // largest number of reweighted solves
  double tol = 1e-6;               // relative change of the tensor that ends the reweighting
  double outlier_threshold = 0.04; // a final robust weight below it marks an outlier
  double min_signal = 1e-6;        // floor of the signal before its logarithm
};

struct RestoreVoxelFit {
  Eigen::Matrix3d tensor = Eigen::Matrix3d::Zero();  // symmetric
  double s0 = 0.0;
  double fa = 0.0;
  double md = 0.0;
  std::array<double, 3> eigenvalues{};    // largest first
  std::array<double, 3> principal_dir{};  // unit eigenvector of the largest eigenvalue
  std::uint32_t n_outliers = 0;
  std::uint32_t n_volumes = 0;  // every volume fitted, b=0 included
  std::uint32_t iterations = 0; // reweighted solves performed
  bool converged = false;
};

// The result of a voxel whose solve failed: zeros, with the volume count.
RestoreVoxelFit empty_restore_fit(std::size_t n_volumes);

class RestoreReview;

// The per-volume vectors of one fit, sized once and reused voxel after voxel
// so that fitting a voxel allocates nothing.
class RestoreWorkspace {
 public:
  explicit RestoreWorkspace(std::size_t n_volumes);
  ~RestoreWorkspace();
  RestoreWorkspace(const RestoreWorkspace&) = delete;
  RestoreWorkspace& operator=(const RestoreWorkspace&) = delete;
  std::size_t volumes() const { return log_signal.size(); }
  // Changes the volume count, at most the one it was built for, without
  // allocating (a refit over fewer volumes).
  void resize(std::size_t n_volumes);

  std::vector<double> log_signal;   // y
  std::vector<double> base_weight;  // w0 = v²
  std::vector<double> weight;       // w = h ∘ w0
  std::vector<double> robust;       // h
  std::vector<double> residual;     // r
  std::vector<double> magnitude;    // |r|, reordered by the median search
  std::vector<double> selection;    // scratch of the median search
  // The review of each finished fit (absent in the review's own workspace).
  std::unique_ptr<RestoreReview> review;

 private:
  friend class RestoreReview;
  struct WithoutReview {};
  RestoreWorkspace(std::size_t n_volumes, WithoutReview);
};

// Fits one voxel; `signal` has one value per design row. Never fails: a
// solve whose normal matrix is not positive definite gives the empty fit.
// The reweighting ends at once when the starting fit leaves no residual;
// a finished fit is reviewed (RestoreReview) and may be refitted without
// a volume it leaned on.
RestoreVoxelFit fit_restore_voxel(std::span<const double> signal, const DesignMatrix& design,
                                  const RestoreOptions& options, RestoreWorkspace& work);
RestoreVoxelFit fit_restore_voxel(std::span<const double> signal, const DesignMatrix& design,
                                  const RestoreOptions& options);

// Fits voxels that share one design, `lanes` of them at a time: their
// weighted normal sums are formed together, one voxel per vector lane
// (lanes: 2, 4 or 8, at most solve_lane_width()), and a lane whose voxel is
// done takes the next one. Each voxel's fit, review included, has the same
// bits as fit_restore_voxel's. Allocates only when built.
class RestoreLanes {
 public:
  // Fills the signal of voxel v (one value per design row).
  using Load = std::function<void(std::size_t v, std::span<double> signal)>;
  // Receives the fit of voxel v.
  using Store = std::function<void(std::size_t v, const RestoreVoxelFit& fit)>;

  // Without `reviewed`, each voxel's fit is the reweighting's own (a
  // measure of what the review adds; every fit this system reports is
  // reviewed).
  RestoreLanes(const DesignMatrix& design, const RestoreOptions& options, std::size_t lanes, bool reviewed = true);
  ~RestoreLanes();
  RestoreLanes(const RestoreLanes&) = delete;
  RestoreLanes& operator=(const RestoreLanes&) = delete;

  // Fits voxels 0 .. count − 1.
  void run(std::size_t count, const Load& load, const Store& store);

 private:
  struct Lane;
  void reweight_lanes(std::uint32_t reweighted, std::uint32_t with_nan);
  const DesignMatrix& design_;
  RestoreOptions options_;
  std::size_t width_;
  std::vector<Lane> lanes_;
  // Lane-major: volume i of lane l at [i·width + l]. Log signals, weights,
  // base weights, robust weights, residuals and their magnitudes.
  std::vector<double> y_, w_, base_, robust_, residual_, magnitude_;

  std::vector<double> lower_, rhs_;   // the lanes' normal sums, entry s of lane l at [s·width + l]
  std::vector<double> beta_;          // the lanes' solutions, coefficient j of lane l at [j·width + l]
  std::unique_ptr<RestoreReview> review_;  // reviews each finished voxel, one at a time (absent: not reviewed)
};

// The fewest volumes a reweighting is run on: 5 residual degrees of freedom
// beyond the 7 coefficients. With fewer, the median residual magnitude is
// no noise scale (with 1 degree of freedom, half the residuals are exactly
// 0); the reweighting then rejects sound volumes, the fit passes the closer
// through the rest, and the scale collapses further. Such a series keeps
// its plain weighted fit.
inline constexpr std::size_t kMinReweightedVolumes = kTensorColumns + 5;

// What the reweighting of one voxel ended with.
struct RestoreRun {
  TensorCoefficients start = TensorCoefficients::Zero();  // the first (base-weighted) solve
  TensorCoefficients beta = TensorCoefficients::Zero();   // the last solve
  std::uint64_t iterations = 0;                           // reweighted solves
  bool solved = false;     // false: a solve failed, the voxel's fit is the empty fit
  bool converged = false;  // the tolerance test ended the reweighting
  bool exact = false;      // the starting fit left no residual: no reweighting
  bool too_few = false;    // fewer than kMinReweightedVolumes volumes: no reweighting, the plain fit
  // The median residual magnitude of the last reweighting: a hint for the
  // review's medians (their answers never depend on it).
  double median = std::numeric_limits<double>::quiet_NaN();
};

// The reweighting alone (no review), its last robust weights left in
// work.robust. The iteration that fit_restore_voxel and RestoreLanes run;
// a series of fewer than kMinReweightedVolumes volumes (with max_iter above
// 0) is not reweighted: its fit is the starting one, `too_few`.
RestoreRun run_restore(std::span<const double> signal, const DesignMatrix& design, const RestoreOptions& options,
                       RestoreWorkspace& work);

// The fit from final coefficients; `robust` holds the last robust weights,
// volume i at robust[i·stride].
RestoreVoxelFit restore_fit_from(const TensorCoefficients& beta, const double* robust, std::size_t stride,
                                 std::size_t n, const RestoreOptions& options, std::uint64_t iterations,
                                 bool converged);

// max(1.4826 × the element at index ⌊n/2⌋ of the sorted |r|, 1e-10); a NaN
// median, or no residual at all, gives 1e-10. `median` receives that
// element; its value on entry, when not NaN, is a hint that speeds the search
// (the previous iteration's median). Reorders `magnitudes`.
double residual_noise_scale(std::span<double> magnitudes, std::span<double> scratch, double& median);
// The same, told whether `magnitudes` holds a NaN.
double residual_noise_scale(std::span<double> magnitudes, std::span<double> scratch, double& median, bool any_nan);
double residual_noise_scale(std::span<double> magnitudes);

// Positions of the three eigenvalues, largest first, by strict comparisons
// on the order the decomposition returned them: equal values keep it.
std::array<int, 3> eigenvalue_order(const Eigen::Vector3d& values);

// Eigenvalues, principal direction, mean diffusivity and anisotropy of a
// fitted tensor, into `fit`.
void analyse_tensor(const Eigen::Matrix3d& tensor, RestoreVoxelFit& fit);

// Whether a fitted tensor failed: a component that is not finite, an MD
// that is not a number, or an eigenvalue λ with λ·b_max below −1e-6 (a
// signal that grows with b beyond rounding; the −7e-14 of a constant voxel's
// exact fit is rounding). `largest_b` is the series' largest b-value. Such a
// fit is never reported converged.
bool failed_tensor(const RestoreVoxelFit& fit, double largest_b);

}  // namespace orvane
