#pragma once
// WM, GM and CSF response functions of a single-shell series from its tensor
// fit: the brain voxels that carry a fit are sorted into the three tissues
// (by the staged selection, or by three plain thresholds on the tensor maps;
// a voxel whose fit failed enters neither), and each class's signals are
// averaged into a response. WM: the mean of per-voxel zonal SH fits about
// each voxel's own fibre direction; GM and CSF: the plain mean b=0 and DWI
// signal.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/core_error.hpp"
#include "dti/tensor_maps.hpp"
#include "inputs/dwi_input.hpp"
#include "multitissue/dhollander.hpp"
#include "multitissue/dhollander_ops.hpp"
#include "multitissue/response.hpp"
#include "multitissue/response_options.hpp"

namespace orvane {

// One brain voxel that carries a tensor fit.
struct BrainVoxelRecord {
  std::size_t x = 0;
  std::size_t y = 0;
  std::size_t z = 0;
  double fa = 0.0;
  double md = 0.0;
  std::array<double, 3> eigenvalues{};  // largest first; NaN for a tensor that is not finite
  std::array<double, 3> direction{};    // the principal direction as fitted, not normalised
};

// Fields in the order they are reported.
struct DhollanderDiagnostics {
  std::uint64_t n_brain_voxels = 0;
  std::uint64_t n_wm_voxels = 0;
  std::uint64_t n_gm_voxels = 0;
  std::uint64_t n_csf_voxels = 0;
  // Voxels left out of the selection because their tensor is not positive
  // definite (`tensor_not_positive_definite`): of the brain voxels (legacy),
  // of the eroded voxels with a valid decay metric (staged).
  std::uint64_t n_failed_fit_voxels = 0;
  double md_csf_threshold = 0.0;                 // legacy selection only; NaN otherwise
  std::optional<DhollanderStageCounts> stages;   // staged selection only
  double wm_b0_median = 0.0;
};

struct ResponseEstimate {
  ResponseFunction wm;
  ResponseFunction gm;
  ResponseFunction csf;
  ByteMask wm_mask;  // the voxels whose signals entered each response
  ByteMask gm_mask;
  ByteMask csf_mask;
  DhollanderDiagnostics diagnostics;
};

// The tensor maps must cover the data's grid (checked first).
CoreResult<ResponseEstimate> estimate_multitissue_responses(const DwiInput& dwi, const TensorMaps& tensor,
                                                            const ResponseEstimationOptions& options);

// Whether the voxel's tensor is not a finite positive definite one: a fit
// that failed (a tensor that is not finite) or one that solved with an
// eigenvalue that is not positive, or an MD that is not finite and positive,
// or an FA that is not finite. No tissue is read from such a fit.
bool tensor_not_positive_definite(const BrainVoxelRecord& record);

// A class list: indices into the records, in grid scan order.
using ClassList = std::vector<std::size_t>;

// The mean b=0 and DWI signal of a class, each times sqrt(4 pi); lmax 0.
ResponseFunction isotropic_response(const DwiInput& dwi, const std::vector<BrainVoxelRecord>& records,
                                    const ClassList& members, const std::vector<std::size_t>& b0_volumes,
                                    const std::vector<std::size_t>& dwi_volumes);

// The class mask's voxels (byte 1) that are brain voxels, and their mask.
// `record_at` holds each grid voxel's record index, or SIZE_MAX.
std::pair<ClassList, ByteMask> class_voxel_records(const Shape<3>& grid, const std::vector<std::size_t>& record_at,
                                                   const ByteMask& class_mask);

// sqrt((4k + 1) / (4 pi)) P_2k(c) for k = 0 .. columns - 1, into `row`.
void zonal_basis_row(double c, std::span<double> row);

}  // namespace orvane
