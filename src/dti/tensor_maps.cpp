/*
 * Fits a robust tensor in every masked voxel of a diffusion volume and spreads each voxel's fit
 * into float maps on the data's grid. fit_restore_volume checks the volume count against the
 * gradient table, builds one shared design and lists the masked voxels. It then fits them in
 * parallel runs through fit_restore_voxel_range, each run filling only its own slice of a
 * preallocated result list. The maps are allocated only once every fit is done, and scatter fills
 * them one voxel at a time on the calling thread; the two diagnostics maps exist only when asked
 * for.
 */
#include "dti/tensor_maps.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/format.hpp"
#include "dti/voxel_range.hpp"
#include "inputs/voxels.hpp"

namespace orvane {

namespace {

// Voxels per task at least: each run allocates its scratch once.
constexpr std::size_t kVoxelGrain = 32;

void scatter(const VoxelFitItem& item, TensorMaps& maps) {
  const auto [x, y, z] = item.voxel;
  const RestoreVoxelFit& fit = item.fit;
  maps.s0(x, y, z) = static_cast<float>(fit.s0);
  maps.fa(x, y, z) = static_cast<float>(fit.fa);
  maps.md(x, y, z) = static_cast<float>(fit.md);
  // A voxel with no volumes gets 0 rather than a division by zero; 3 outliers among 30 volumes
  // give 0.1.
  const double fraction =
      fit.n_volumes == 0 ? 0.0 : static_cast<double>(fit.n_outliers) / static_cast<double>(fit.n_volumes);
  maps.outlier_fraction(x, y, z) = static_cast<float>(fraction);
  // The symmetric tensor's upper triangle, read row by row, which is the Dxx, Dxy, Dxz, Dyy, Dyz,
  // Dzz order of the map's last axis.
  const double upper[6] = {fit.tensor(0, 0), fit.tensor(0, 1), fit.tensor(0, 2),
                           fit.tensor(1, 1), fit.tensor(1, 2), fit.tensor(2, 2)};
  for (std::size_t c = 0; c < 6; ++c) maps.tensor(x, y, z, c) = static_cast<float>(upper[c]);
  for (std::size_t c = 0; c < 3; ++c) maps.principal_dir(x, y, z, c) = static_cast<float>(fit.principal_dir[c]);
  // These maps exist only with diagnostics, so without them the fit's iteration count and
  // convergence flag are dropped.
  if (maps.iterations) (*maps.iterations)(x, y, z) = fit.iterations;
  if (maps.converged) (*maps.converged)(x, y, z) = fit.converged ? 1 : 0;
}

}  // namespace

CoreResult<TensorMaps> fit_restore_volume(const DwiInput& dwi, const RestoreOptions& options, bool diagnostics,
                                          const tul::GradDevField* field) {
  const std::size_t volumes = dwi.data.shape(3);
  // A count mismatch is reported before any design is built or any voxel fitted.
  if (volumes != dwi.gtab.size()) {
    return unexpected(CoreError::dimension(format_message("DTI: DWI has {} volumes but bval has {} entries",
                                                          {std::to_string(volumes), std::to_string(dwi.gtab.size())})));
  }
  const DesignMatrix design = dti_design_matrix(dwi.gtab.bvals, dwi.gtab.bvecs);
  const std::vector<Voxel> voxels = masked_voxels(StridedView<bool, 3>(dwi.mask));

  std::vector<VoxelFitItem> items(voxels.size());
  // Each run fills the slice of `items` at the same indices as its slice of `voxels`, so runs
  // never share a slot and every fit lands at its voxel's position whatever the split into runs.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, voxels.size(), kVoxelGrain),
                    [&](const tbb::blocked_range<std::size_t>& run) {
                      const std::size_t first = run.begin(), count = run.size();
                      fit_restore_voxel_range(std::span<const Voxel>(voxels).subspan(first, count), dwi, field,
                                              options, design, std::span<VoxelFitItem>(items).subspan(first, count));
                    });

  const Shape<4>& shape = dwi.data.shape();
  const Shape<3> grid{shape[0], shape[1], shape[2]};
  TensorMaps maps{NdArray<float, 3>(grid),
                  NdArray<float, 3>(grid),
                  NdArray<float, 3>(grid),
                  NdArray<float, 3>(grid),
                  NdArray<float, 4>({shape[0], shape[1], shape[2], 6}),
                  NdArray<float, 4>({shape[0], shape[1], shape[2], 3}),
                  std::nullopt,
                  std::nullopt};
  if (diagnostics) {
    maps.iterations.emplace(grid);
    maps.converged.emplace(grid);
  }
  // Scattering happens serially after all runs finish, so the maps are written by one thread only.
  for (const VoxelFitItem& item : items) scatter(item, maps);
  return maps;
}

}  // namespace orvane
