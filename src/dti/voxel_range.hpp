#pragma once
// The per-voxel body of the volume fit: runs of masked voxels fitted one
// after another, with an optional per-voxel gradient non-linearity
// correction from a gradient-deviation field.
#include <span>
#include <vector>

#include <Eigen/Core>

#include "dti/design_matrix.hpp"
#include "dti/restore_fit.hpp"
#include "inputs/dwi_input.hpp"
#include "inputs/voxels.hpp"
#include "tul/graddev.hpp"

namespace orvane {

struct VoxelFitItem {
  Voxel voxel{};
  RestoreVoxelFit fit;
};

// The corrected b-values and unit directions of one voxel, from its
// gradient-deviation matrix M. For every diffusion-weighted volume (b above
// the table's b=0 threshold) whose direction d is longer than 1e-12:
// v = Mᵀ·d, b′ = b·|v|², direction unit(Fᵀ·v) with F the input's frame
// matrix. The direction is not normalised before M is applied, so with
// M = I the effective b-value b·|d|² is the uncorrected one. Other volumes
// keep their b-value and direction. The lists are cleared first and keep
// their storage.
void correct_voxel_gradients(const Eigen::Matrix3d& m, const DwiInput& dwi, std::vector<double>& out_bvals,
                             std::vector<Vec3>& out_bvecs);

// Fits each voxel of `voxels` into the item of `out` at the same position.
// Without a field, or where the voxel's matrix is within 1e-6 of the
// identity, the shared `design` is used; elsewhere a design built from the
// corrected gradients. Allocates its scratch once per run.
void fit_restore_voxel_range(std::span<const Voxel> voxels, const DwiInput& dwi, const tul::GradDevField* field,
                             const RestoreOptions& options, const DesignMatrix& design, std::span<VoxelFitItem> out);

}  // namespace orvane
