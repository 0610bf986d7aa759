#pragma once
// The staged unsupervised selection of single-fibre WM, GM and CSF voxels
// (Dhollander et al. 2016): erosion of the brain mask, a signal decay metric
// from the b=0 and DWI shells, a crude three-class split by FA and by an
// optimal threshold on the metric, a refinement of each class, and a final
// selection of a percentage of each refined class.
#include <cstdint>
#include <string>
#include <vector>

#include "core/core_error.hpp"
#include "dti/tensor_maps.hpp"
#include "inputs/dwi_input.hpp"
#include "inputs/gradient_table.hpp"
#include "multitissue/dhollander_ops.hpp"
#include "multitissue/response_options.hpp"

namespace orvane {

// The voxel count of every stage, in stage order.
struct DhollanderStageCounts {
  std::uint64_t mask = 0;
  std::uint64_t eroded = 0;
  std::uint64_t safe = 0;
  std::uint64_t crude_wm = 0;
  std::uint64_t crude_gm = 0;
  std::uint64_t crude_csf = 0;
  std::uint64_t refined_wm = 0;
  std::uint64_t refined_gm = 0;
  std::uint64_t refined_csf = 0;
  std::uint64_t sfwm = 0;
  std::uint64_t gm = 0;
  std::uint64_t csf = 0;
};

// "DhollanderStageCounts { mask: 10, eroded: 4, ... }", as messages show it.
std::string stage_counts_debug(const DhollanderStageCounts& counts);

// Three pairwise disjoint masks on the data's grid.
struct DhollanderSelection {
  ByteMask sfwm_mask;
  ByteMask gm_mask;
  ByteMask csf_mask;
  DhollanderStageCounts stages;
  // The safe voxels left out of every class because their tensor is not
  // positive definite.
  std::uint64_t not_positive_definite = 0;
};

// Reads the data, brain mask and b-values of `dwi`, the FA map of `tensor`
// (which must cover the data's grid) and the first seven options. The voxels
// of `not_positive_definite` (byte 1; on the data's grid) enter no class: an
// FA read from a tensor that is not positive definite says nothing of the
// tissue.
CoreResult<DhollanderSelection> dhollander_select(const DwiInput& dwi, const TensorMaps& tensor,
                                                  const ResponseEstimationOptions& options,
                                                  const ByteMask& not_positive_definite);

// `passes` face-neighbour erosions; each pass also clears the grid's border.
ByteMask erode_mask(const ByteMask& mask, std::uint64_t passes);

// The shells of the signal decay metric: grouped at `tolerance`, DWI shells
// with fewer than `min_volumes` merged into the DWI shell of nearest mean
// while three or more shells remain, then sorted by mean.
std::vector<Shell> merged_selection_shells(const GradientTable& table, double tolerance, std::uint64_t min_volumes);

}  // namespace orvane
