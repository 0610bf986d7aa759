/*
 * Fits runs of masked voxels, reading each voxel's signal over all volumes from the 4-D data, with
 * an optional per-voxel correction of the gradients. Without a field, every voxel shares one
 * design and goes to RestoreLanes, which fits several voxels together through a callback that
 * loads a voxel's signal and another that stores its fit. With a field, voxels are fitted one
 * after another with a reused workspace. Where a voxel's deviation matrix departs from the
 * identity, correct_voxel_gradients recomputes its b-values and directions, and fill_design_matrix
 * rebuilds a design for that voxel in reused storage.
 */
#include "dti/voxel_range.hpp"

#include <cmath>

#include "core/internal_failure.hpp"
#include "dti/lane_sums.hpp"

namespace orvane {

namespace {

constexpr double kIdentityTolerance = 1e-6;
constexpr double kMinDirectionLength = 1e-12;

// True when every entry is within the tolerance of the identity's; a NaN
// entry counts as a deviation.
bool near_identity(const Eigen::Matrix3d& m) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      if (!(std::abs(m(r, c) - (r == c ? 1.0 : 0.0)) < kIdentityTolerance)) return false;
    }
  }
  return true;
}

double norm3(const Vec3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// xᵀ-product: entry j is Σ_k a(k, j)·x_k, summed in k order.
Vec3 transpose_times(const Eigen::Matrix3d& a, const Vec3& x) {
  Vec3 out;
  for (int j = 0; j < 3; ++j) out[j] = a(0, j) * x[0] + a(1, j) * x[1] + a(2, j) * x[2];
  return out;
}

Eigen::Matrix3d to_matrix(const Mat3& f) {
  Eigen::Matrix3d m;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) m(r, c) = f[r][c];
  }
  return m;
}

}  // namespace

void correct_voxel_gradients(const Eigen::Matrix3d& m, const DwiInput& dwi, std::vector<double>& out_bvals,
                             std::vector<Vec3>& out_bvecs) {
  const GradientTable& gtab = dwi.gtab;
  require(dwi.frame_directions.size() == gtab.size() && gtab.bvecs.size() == gtab.size(),
          "gradient correction: direction lists differ from the gradient table");
  const Eigen::Matrix3d frame = to_matrix(dwi.frame_matrix);
  out_bvals.clear();
  out_bvecs.clear();
  for (std::size_t i = 0; i < gtab.size(); ++i) {
    const Vec3& d = dwi.frame_directions[i];
    const double b = gtab.bvals[i];
    // b=0 volumes keep their entries, and the length test keeps a zero direction from being
    // normalised by a zero length below.
    if (b > gtab.b0_threshold && norm3(d) > kMinDirectionLength) {
      const Vec3 v = transpose_times(m, d);
      const double length2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
      // The frame only turns the direction, which is then divided by its own length to give a unit
      // vector.
      const Vec3 w = transpose_times(frame, v);
      const double length = norm3(w);
      out_bvals.push_back(b * length2);
      out_bvecs.push_back({w[0] / length, w[1] / length, w[2] / length});
    } else {
      out_bvals.push_back(b);
      out_bvecs.push_back(gtab.bvecs[i]);
    }
  }
}

void fit_restore_voxel_range(std::span<const Voxel> voxels, const DwiInput& dwi, const tul::GradDevField* field,
                             const RestoreOptions& options, const DesignMatrix& design, std::span<VoxelFitItem> out) {
  require(out.size() == voxels.size(), "voxel fits: one result slot per voxel");
  // n is the volume count, so each voxel's signal holds n values and the design needs one row per
  // volume.
  const std::size_t n = dwi.data.shape(3);
  require(design.rows() == n, "voxel fits: design rows differ from the volume count");

  auto check_voxel = [&](const Voxel& at) {
    require(at[0] < dwi.data.shape(0) && at[1] < dwi.data.shape(1) && at[2] < dwi.data.shape(2),
            "voxel fits: voxel beyond the data grid");
  };
  if (!field) {
    // One design for every voxel: fit them side by side in vector lanes.
    RestoreLanes lanes(design, options, solve_lane_width());
    lanes.run(
        voxels.size(),
        [&](std::size_t v, std::span<double> signal) {
          const Voxel& at = voxels[v];
          check_voxel(at);
          // Reads n consecutive floats starting at the voxel's first volume, so the volume axis is
          // taken as the contiguous one.
          const float* values = dwi.data.data() + dwi.data.offset(at[0], at[1], at[2], 0);
          for (std::size_t i = 0; i < n; ++i) signal[i] = static_cast<double>(values[i]);
        },
        [&](std::size_t v, const RestoreVoxelFit& fit) { out[v] = VoxelFitItem{voxels[v], fit}; });
    return;
  }

  std::vector<double> signal(n);
  RestoreWorkspace work(n);
  std::vector<double> corrected_bvals;
  std::vector<Vec3> corrected_bvecs;
  DesignMatrix corrected_design;
  if (field) {
    // Reserved once for the run; correct_voxel_gradients clears these lists without freeing them,
    // so later voxels do not reallocate.
    corrected_bvals.reserve(n);
    corrected_bvecs.reserve(n);
    corrected_design.resize(n);
  }

  for (std::size_t v = 0; v < voxels.size(); ++v) {
    const Voxel& at = voxels[v];
    check_voxel(at);
    const float* values = dwi.data.data() + dwi.data.offset(at[0], at[1], at[2], 0);
    for (std::size_t i = 0; i < n; ++i) signal[i] = static_cast<double>(values[i]);

    const DesignMatrix* voxel_design = &design;
    if (field) {
      const Eigen::Matrix3d m = tul::graddev_tensor_at(*field, at[0], at[1], at[2]);
      // A voxel close to the identity uses the shared design, skipping the rebuild;
      // corrected_design may still hold an earlier voxel's design, but it is not used then.
      if (!near_identity(m)) {
        correct_voxel_gradients(m, dwi, corrected_bvals, corrected_bvecs);
        fill_design_matrix(corrected_bvals, corrected_bvecs, corrected_design);
        voxel_design = &corrected_design;
      }
    }
    // The workspace is shared by every voxel of the run and reused for each fit.
    out[v] = VoxelFitItem{at, fit_restore_voxel(signal, *voxel_design, options, work)};
  }
}

}  // namespace orvane
