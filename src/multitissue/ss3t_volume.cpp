/*
 * Fits every masked voxel of a DWI volume and assembles the output maps. TBB splits the masked
 * voxels into ranges, and each range runs its own Ss3tLockstep, writing its fits into the records
 * at the voxels' positions. A serial pass then converts the records to float32 and scatters them
 * into the grid. The plan is built once and only read by the tasks. The diagnostic volumes exist
 * only when requested, and the chosen-lmax and BIC maps only when the plan holds two or more
 * requested lmaxes.
 */
#include "multitissue/ss3t_volume.hpp"

#include <algorithm>
#include <span>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "core/format.hpp"
#include "inputs/voxels.hpp"
#include "multitissue/ss3t_lockstep.hpp"

namespace orvane {

namespace {

// Voxels per task at least, so that a range's workspaces serve many fits.
constexpr std::size_t kVoxelGrain = 16;

// What a worker keeps of one voxel's fit; its WM coefficients live in the
// shared block at the record's position.
struct Ss3tVoxelRecord {
  Voxel voxel{};
  double gm = 0.0;
  double csf = 0.0;
  std::uint32_t iterations = 0;  // low 32 bits of the sum
  float residual_l2 = 0.0f;
  float bic = 0.0f;
  std::uint8_t converged = 0;
  std::uint8_t chosen_lmax = 0;  // low 8 bits of the requested lmax
};

struct Ss3tVoxelRecords {
  std::vector<Ss3tVoxelRecord> items;
  std::vector<double> wm;  // items.size() x widest, voxel after voxel
  std::size_t widest = 0;
};

// Fits voxels [begin, end) with scratch kept for the whole range.
void ss3t_voxel_consumer(const DwiInput& input, const Ss3tPlan& plan, std::span<const Voxel> voxels,
                         std::size_t begin, std::size_t end, Ss3tVoxelRecords& records) {
  const NdArray<float, 4>& data = input.data;
  // Reads signal.size() consecutive floats starting at the voxel's first volume; the volume-count
  // check in fit_ss3t_volume makes that size equal to the data's fourth extent.
  auto load = [&](std::size_t v, std::span<double> signal) {
    const Voxel& voxel = voxels[begin + v];
    const float* values = data.data() + data.offset(voxel[0], voxel[1], voxel[2], 0);
    for (std::size_t k = 0; k < signal.size(); ++k) signal[k] = static_cast<double>(values[k]);
  };
  auto store = [&](std::size_t v, const Ss3tVoxelFit& fit) {
    // v counts from the range's start, so begin + v is the voxel's position both in `voxels` and
    // in the records; tasks over disjoint ranges therefore never write the same record or WM
    // block.
    const std::size_t i = begin + v;
    Ss3tVoxelRecord& record = records.items[i];
    record.voxel = voxels[i];
    record.gm = fit.gm;
    record.csf = fit.csf;
    record.iterations = static_cast<std::uint32_t>(fit.iterations);
    record.residual_l2 = static_cast<float>(fit.residual_l2);
    record.bic = static_cast<float>(fit.bic);
    record.converged = fit.converged ? 1 : 0;
    record.chosen_lmax = static_cast<std::uint8_t>(fit.chosen_lmax);
    // fit.wm holds widest coefficients, so voxel i's block is [i·widest, (i+1)·widest) of
    // records.wm.
    std::copy(fit.wm.begin(), fit.wm.end(), records.wm.begin() + static_cast<std::ptrdiff_t>(i * records.widest));
  };
  // Uses no more slots than there are voxels in the range, so a range of fewer than 4 voxels
  // builds no workspaces it cannot use.
  Ss3tLockstep(plan, std::min(Ss3tLockstep::kDefaultSlots, end - begin)).run(end - begin, load, store);
}

}  // namespace

CoreResult<Ss3tVolumeResult> fit_ss3t_volume(const DwiInput& input, const Ss3tResponses& responses,
                                             const Ss3tOptions& options, bool diagnostics) {
  auto plan = build_ss3t_plan(input, responses, options);
  if (!plan) return unexpected(plan.error());
  const Shape<4>& shape = input.data.shape();
  // Refused before any voxel is read, since the loader takes plan->n_volumes values per voxel.
  if (shape[3] != plan->n_volumes) {
    return unexpected(CoreError::dimension(format_message(
        "ss3t: DWI has {} volumes but plan expects {}", {std::to_string(shape[3]), std::to_string(plan->n_volumes)})));
  }

  const std::vector<Voxel> voxels = masked_voxels(StridedView<bool, 3>(input.mask));
  const std::size_t widest = plan->widest_wm_coefficients;
  Ss3tVoxelRecords records;
  records.widest = widest;
  records.items.resize(voxels.size());
  // Every voxel gets widest doubles; for example, 1000 masked voxels with widest 45 give 45000.
  records.wm.resize(element_count(Shape<2>{voxels.size(), widest}));
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, voxels.size(), kVoxelGrain),
                    [&](const tbb::blocked_range<std::size_t>& range) {
                      ss3t_voxel_consumer(input, *plan, voxels, range.begin(), range.end(), records);
                    });

  const Shape<3> grid{shape[0], shape[1], shape[2]};
  // Counts the requested lmaxes with duplicates included, so a BIC list of two equal values still
  // produces the chosen-lmax and BIC maps.
  const bool several = plan->requested_lmaxes.size() >= 2;
  Ss3tVolumeResult result;
  result.wm = NdArray<float, 4>({shape[0], shape[1], shape[2], widest});
  result.gm = NdArray<float, 3>(grid);
  result.csf = NdArray<float, 3>(grid);
  if (diagnostics) {
    result.iterations.emplace(grid);
    result.residual_l2.emplace(grid);
    result.converged.emplace(grid);
    if (several) {
      result.chosen_lmax.emplace(grid);
      result.bic.emplace(grid);
    }
  }

  for (std::size_t i = 0; i < records.items.size(); ++i) {
    const Ss3tVoxelRecord& r = records.items[i];
    // Records follow the mask order, and only masked voxels are written by this loop.
    const auto [x, y, z] = r.voxel;
    const double* wm = records.wm.data() + i * widest;
    float* out = result.wm.data() + result.wm.offset(x, y, z, 0);
    for (std::size_t c = 0; c < widest; ++c) out[c] = static_cast<float>(wm[c]);
    result.gm(x, y, z) = static_cast<float>(r.gm);
    result.csf(x, y, z) = static_cast<float>(r.csf);
    if (result.iterations) (*result.iterations)(x, y, z) = r.iterations;
    if (result.residual_l2) (*result.residual_l2)(x, y, z) = r.residual_l2;
    if (result.converged) (*result.converged)(x, y, z) = r.converged;
    if (result.chosen_lmax) (*result.chosen_lmax)(x, y, z) = r.chosen_lmax;
    if (result.bic) (*result.bic)(x, y, z) = r.bic;
  }
  // The plan's value moves into the result only after the parallel loop, once no task reads it.
  result.plan = std::move(plan).value();
  return result;
}

}  // namespace orvane
