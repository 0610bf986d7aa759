/*
 * Estimates the WM, GM and CSF response functions from a diffusion input that has exactly one b=0
 * shell and one diffusion shell, guided by tensor maps on the same grid. The entry point checks
 * the maps, builds one record per masked voxel with a usable fit and a finite signal, and fills
 * `record_at`, the map from flat grid index to record index that the staged path later needs. The
 * records are classified either by the legacy thresholds (an MD quantile for CSF, FA and an
 * eigenvalue ratio for WM, the rest GM) or by the staged selection's masks. GM and CSF get l=0
 * responses from mean signals; WM averages per-voxel zonal least-squares fits about each voxel's
 * own fibre direction.
 */
#include "multitissue/response_estimation.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>

#include <Eigen/Cholesky>
#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include "core/format.hpp"
#include "core/cholesky.hpp"
#include "core/internal_failure.hpp"
#include "dti/restore_fit.hpp"
#include "inputs/gradient_table.hpp"
#include "tul/eigen_blocking.hpp"

namespace orvane {

namespace {

// `kSqrtFourPi` turns a mean isotropic signal into its l=0 SH coefficient, since Y00 is 1/sqrt(4
// pi); `kNoRecord` marks grid voxels that got no record in `record_at`.
constexpr double kFourPi = 12.566370614359172;
constexpr double kSqrtFourPi = 3.5449077018110318;
constexpr std::size_t kNoRecord = std::numeric_limits<std::size_t>::max();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Every refusal of this estimation is reported with kind Other.
CoreError estimation_error(std::string message) { return CoreError::other(std::move(message)); }

// The first three axes must equal the grid; a 3-D map ignores `channels`, and a 4-D one must also
// have `channels` on its last axis, so (10, 12, 8, 6) matches grid (10, 12, 8) with 6 channels.
template <std::size_t N>
bool matches(const Shape<N>& shape, const Shape<3>& grid, std::size_t channels) {
  for (std::size_t a = 0; a < 3; ++a) {
    if (shape[a] != grid[a]) return false;
  }
  return N == 3 || shape[N - 1] == channels;
}

// Every map is read at the data's own voxel indices, so it must lie on
// exactly the data grid: a larger map would be read silently by index.
std::optional<CoreError> check_tensor_maps(const TensorMaps& maps, const Shape<3>& grid) {
  // Builds the refusal that names the map, its actual shape and the shape it needed.
  auto refuse = [&](const char* name, std::span<const std::size_t> shape, std::string needed) {
    return estimation_error(format_message(
        "response estimation: tensor map {} has shape {}, which does not match the data grid {}",
        {name, format_shape(shape), needed}));
  };
  const std::string spatial = format_shape(grid);
  if (!matches(maps.s0.shape(), grid, 0)) return refuse("s0", maps.s0.shape(), spatial);
  if (!matches(maps.fa.shape(), grid, 0)) return refuse("fa", maps.fa.shape(), spatial);
  if (!matches(maps.md.shape(), grid, 0)) return refuse("md", maps.md.shape(), spatial);
  if (!matches(maps.tensor.shape(), grid, 6)) {
    return refuse("tensor", maps.tensor.shape(), format_shape({grid[0], grid[1], grid[2], 6}));
  }
  if (!matches(maps.principal_dir.shape(), grid, 3)) {
    return refuse("principal_dir", maps.principal_dir.shape(), format_shape({grid[0], grid[1], grid[2], 3}));
  }
  return std::nullopt;
}

// Eigenvalues largest first; NaN for a tensor with a component that is not
// finite, whose decomposition would mean nothing.
std::array<double, 3> tensor_eigenvalues(const NdArray<float, 4>& tensor, std::size_t x, std::size_t y,
                                         std::size_t z) {
  // The six components fill the symmetric matrix as rows (d0 d1 d2), (d1 d3 d4), (d2 d4 d5).
  double d[6];
  for (std::size_t c = 0; c < 6; ++c) d[c] = static_cast<double>(tensor(x, y, z, c));
  for (double v : d) {
    if (!std::isfinite(v)) return {kNaN, kNaN, kNaN};
  }
  Eigen::Matrix3d m;
  m << d[0], d[1], d[2], d[1], d[3], d[4], d[2], d[4], d[5];
  // Only the eigenvalues are needed; `eigenvalue_order` supplies the index order in which they are
  // returned.
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(m, Eigen::EigenvaluesOnly);
  const Eigen::Vector3d& values = solver.eigenvalues();
  const std::array<int, 3> order = eigenvalue_order(values);
  return {values(order[0]), values(order[1]), values(order[2])};
}

// Whether every sample of the voxel's signal is finite.
bool finite_signal(const DwiInput& dwi, std::size_t x, std::size_t y, std::size_t z) {
  // Every volume of the voxel is checked, so a single NaN or infinity anywhere excludes it.
  for (std::size_t v = 0; v < dwi.data.shape(3); ++v) {
    if (!std::isfinite(dwi.data(x, y, z, v))) return false;
  }
  return true;
}

// Records of the masked voxels where the fit left s0, fa or md other than
// exactly 0, in scan order; `record_at` receives each voxel's record index.
// A voxel with a sample that is not finite gets no record: it can be chosen
// for no tissue, so one such sample cannot make a whole response NaN.
std::vector<BrainVoxelRecord> brain_voxel_records(const DwiInput& dwi, const TensorMaps& maps,
                                                  std::vector<std::size_t>& record_at) {
  const Shape<3> grid = dwi.mask.shape();
  std::vector<BrainVoxelRecord> records;
  record_at.assign(dwi.mask.size(), kNoRecord);
  // `flat` advances in the z loop's increment, so it stays in step with (x, y, z) even when a
  // voxel is skipped by `continue`; `record_at` is later indexed by the class masks' flat
  // positions.
  std::size_t flat = 0;
  for (std::size_t x = 0; x < grid[0]; ++x) {
    for (std::size_t y = 0; y < grid[1]; ++y) {
      for (std::size_t z = 0; z < grid[2]; ++z, ++flat) {
        if (!dwi.mask(x, y, z)) continue;
        const float md = maps.md(x, y, z);
        const float fa = maps.fa(x, y, z);
        const float s0 = maps.s0(x, y, z);
        // All three maps exactly 0 is taken as a voxel the tensor fit left empty.
        if (md == 0.0f && fa == 0.0f && s0 == 0.0f) continue;
        if (!finite_signal(dwi, x, y, z)) continue;
        BrainVoxelRecord record;
        record.x = x;
        record.y = y;
        record.z = z;
        record.fa = static_cast<double>(fa);
        record.md = static_cast<double>(md);
        record.eigenvalues = tensor_eigenvalues(maps.tensor, x, y, z);
        for (std::size_t c = 0; c < 3; ++c) record.direction[c] = static_cast<double>(maps.principal_dir(x, y, z, c));
        // The record's index is its position in `records`, stored before the push so the two
        // agree.
        record_at[flat] = records.size();
        records.push_back(record);
      }
    }
  }
  return records;
}

struct Classes {
  ClassList wm, gm, csf;
  ByteMask wm_mask, gm_mask, csf_mask;
};

// The MD value at 1 - md_csf_pct/100 of the ascending MD list of the sound
// fits; NaN when there is none. Values that are not numbers are ordered after
// all others.
double legacy_md_threshold(const std::vector<BrainVoxelRecord>& records, double md_csf_pct) {
  std::vector<double> md;
  md.reserve(records.size());
  std::size_t n_nan = 0;
  for (const auto& r : records) {
    // Only records with a positive definite, finite fit enter the quantile.
    if (tensor_not_positive_definite(r)) continue;
    if (std::isnan(r.md)) {
      ++n_nan;
    } else {
      md.push_back(r.md);
    }
  }
  std::stable_sort(md.begin(), md.end(), [](double a, double b) { return a < b; });
  md.insert(md.end(), n_nan, kNaN);
  const std::size_t n = md.size();
  if (n == 0) return kNaN;
  // The quantile is clamped to [0, 1]: with 10 values and md_csf_pct 10, q = 0.9, position =
  // round(9 x 0.9) = 8, so the ninth smallest MD is returned; a percentage above 100 gives the
  // smallest.
  const double q = std::clamp(1.0 - md_csf_pct / 100.0, 0.0, 1.0);
  const double position = std::round(static_cast<double>(n - 1) * q);
  std::size_t i = 0;
  // `position` is never negative here; the upper bound keeps the index inside the list.
  if (position > 0.0) i = position >= static_cast<double>(n - 1) ? n - 1 : static_cast<std::size_t>(position);
  return md[i];
}

CoreResult<Classes> legacy_classes(const Shape<3>& grid, const std::vector<BrainVoxelRecord>& records,
                                   const ResponseEstimationOptions& options, double md_threshold) {
  Classes classes{{}, {}, {}, ByteMask(grid), ByteMask(grid), ByteMask(grid)};
  for (std::size_t i = 0; i < records.size(); ++i) {
    const BrainVoxelRecord& r = records[i];
    if (tensor_not_positive_definite(r)) continue;
    // A NaN threshold makes this comparison false for every record, so CSF stays empty and the
    // class check below refuses.
    if (r.md > md_threshold) {
      classes.csf.push_back(i);
      classes.csf_mask(r.x, r.y, r.z) = 1;
      continue;
    }
    // The ratio compares the largest eigenvalue with the mean of the other two: eigenvalues (1.5,
    // 0.3, 0.3)e-3 give perpendicular 0.3e-3 and ratio 5, which counts as WM only if fa also
    // exceeds `fa_wm_threshold` and 5 exceeds `fiber_dominance_ratio`.
    const double perpendicular = (r.eigenvalues[1] + r.eigenvalues[2]) * 0.5;
    const double ratio = perpendicular <= 0.0 ? 0.0 : r.eigenvalues[0] / perpendicular;
    if (r.fa > options.fa_wm_threshold && ratio > options.fiber_dominance_ratio) {
      classes.wm.push_back(i);
      classes.wm_mask(r.x, r.y, r.z) = 1;
    } else {
      classes.gm.push_back(i);
      classes.gm_mask(r.x, r.y, r.z) = 1;
    }
  }
  // WM is checked first because its refusal can name the two thresholds that decide it.
  if (classes.wm.empty()) {
    return unexpected(estimation_error(format_message(
        "response estimation: no WM single-fiber voxels — lower fa_wm_threshold ({}) or "
        "fiber_dominance_ratio ({})",
        {format_message_number(options.fa_wm_threshold), format_message_number(options.fiber_dominance_ratio)})));
  }
  if (classes.gm.empty() || classes.csf.empty()) {
    return unexpected(
        estimation_error("response estimation: GM or CSF tissue class empty — check thresholds and brain mask"));
  }
  return classes;
}

CoreResult<Classes> staged_classes(const Shape<3>& grid, const std::vector<std::size_t>& record_at,
                                   const DhollanderSelection& selection) {
  // Voxels set in a selection mask but without a record are dropped here, so a class can come out
  // empty even when its mask is not.
  auto [wm, wm_mask] = class_voxel_records(grid, record_at, selection.sfwm_mask);
  auto [gm, gm_mask] = class_voxel_records(grid, record_at, selection.gm_mask);
  auto [csf, csf_mask] = class_voxel_records(grid, record_at, selection.csf_mask);
  if (wm.empty() || gm.empty() || csf.empty()) {
    return unexpected(estimation_error(format_message(
        "response estimation: staged tissue selection produced an empty class (WM={}, GM={}, CSF={}) — stage "
        "counts {}",
        {std::to_string(wm.size()), std::to_string(gm.size()), std::to_string(csf.size()),
         stage_counts_debug(selection.stages)})));
  }
  return Classes{std::move(wm), std::move(gm), std::move(csf), std::move(wm_mask), std::move(gm_mask),
                 std::move(csf_mask)};
}

CoreError not_positive_definite() {
  return estimation_error("zonal SH design matrix must be PD — check that cos_angles span enough range");
}

// Callers read volume i of the voxel as `s[i]`, relying on a voxel's volumes following one another
// in `dwi.data`.
const float* voxel_signal(const DwiInput& dwi, const BrainVoxelRecord& r) {
  return &dwi.data(r.x, r.y, r.z, std::size_t{0});
}

// The mean over the WM voxels' zonal fits about their own fibre direction;
// the b=0 row carries the mean b=0 signal in its l=0 entry only.
CoreResult<ResponseFunction> wm_response(const DwiInput& dwi, const std::vector<BrainVoxelRecord>& records,
                                         const ClassList& members, const Shell& b0, const Shell& shell,
                                         std::uint64_t lmax) {
  // Only even degrees are fitted: lmax 8 gives 5 columns, and an odd lmax is rounded down by the
  // integer division (7 gives 4).
  const std::uint64_t columns = lmax / 2 + 1;
  const std::size_t m = shell.indices.size();
  const double n_b0 = static_cast<double>(b0.indices.size());
  // More coefficients than directions can never be pinned down; refused
  // before any matrix of that size is made.
  if (columns > m) return unexpected(not_positive_definite());
  // Row-major so that each direction's basis row is one contiguous span.
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> design(
      static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(columns));
  Eigen::VectorXd signal(static_cast<Eigen::Index>(m));
  Eigen::MatrixXd normal(static_cast<Eigen::Index>(columns), static_cast<Eigen::Index>(columns));
  Eigen::VectorXd rhs(static_cast<Eigen::Index>(columns));
  Eigen::VectorXd w(static_cast<Eigen::Index>(columns));
  Eigen::VectorXd total = Eigen::VectorXd::Zero(static_cast<Eigen::Index>(columns));
  tul::fix_eigen_blocking();
  // One factorisation object of the final size is reused for every voxel.
  Eigen::LLT<Eigen::MatrixXd> cholesky(static_cast<Eigen::Index>(columns));
  double b0_sum = 0.0;

  for (std::size_t index : members) {
    const BrainVoxelRecord& r = records[index];
    const float* s = voxel_signal(dwi, r);
    double voxel_b0 = 0.0;
    // Each voxel's b=0 samples are averaged first, then those means are summed across voxels.
    for (std::size_t i : b0.indices) voxel_b0 += static_cast<double>(s[i]);
    b0_sum += voxel_b0 / n_b0;

    const auto& d = r.direction;
    // The direction is normalised; the 1e-12 floor keeps a zero direction from dividing by zero,
    // leaving u = 0 and every cosine 0.
    const double norm = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    const double scale = std::max(norm, 1e-12);
    const double u[3] = {d[0] / scale, d[1] / scale, d[2] / scale};
    for (std::size_t j = 0; j < m; ++j) {
      const Vec3& g = dwi.gtab.bvecs[shell.indices[j]];
      // `c` is the dot product of the gradient direction with the fibre direction, the cosine that
      // the zonal basis takes as its argument.
      const double c = (g[0] * u[0] + g[1] * u[1]) + g[2] * u[2];
      zonal_basis_row(c, std::span<double>(&design(static_cast<Eigen::Index>(j), 0), columns));
      signal(static_cast<Eigen::Index>(j)) = static_cast<double>(s[shell.indices[j]]);
    }
    // Each voxel is solved through its own normal equations; the coefficient vectors are summed
    // and averaged after the loop.
    normal.noalias() = design.transpose() * design;
    rhs.noalias() = design.transpose() * signal;
    cholesky.compute(normal);
    // A matrix that is not positive definite: the angles do not pin the
    // coefficients down.
    if (!factored(cholesky)) return unexpected(not_positive_definite());
    w = cholesky.solve(rhs);
    total += w;
  }

  // Both classifiers refuse an empty WM class, so `n_wm` is at least 1 here.
  const double n_wm = static_cast<double>(members.size());
  ResponseFunction response;
  response.lmax = lmax;
  std::vector<double> b0_row(columns, 0.0);
  // The b=0 row is isotropic: sqrt(4 pi) times the mean b=0 signal in the l=0 entry, zeros in the
  // higher degrees.
  b0_row[0] = kSqrtFourPi * b0_sum / n_wm;
  std::vector<double> dwi_row(columns);
  for (std::size_t k = 0; k < columns; ++k) dwi_row[k] = total(static_cast<Eigen::Index>(k)) / n_wm;
  response.coeffs = {std::move(b0_row), std::move(dwi_row)};
  return response;
}

// The upper middle of the WM voxels' mean b=0 signals (every volume with
// b <= b0_threshold).
double wm_b0_median(const DwiInput& dwi, const std::vector<BrainVoxelRecord>& records, const ClassList& members) {
  std::vector<double> means;
  means.reserve(members.size());
  for (std::size_t index : members) {
    const float* s = voxel_signal(dwi, records[index]);
    double sum = 0.0;
    std::size_t count = 0;
    // b=0 volumes are chosen here by `b0_threshold` directly, not by the shell grouping used
    // elsewhere; a voxel with none gets 0.
    for (std::size_t i = 0; i < dwi.gtab.size(); ++i) {
      if (dwi.gtab.bvals[i] <= dwi.gtab.b0_threshold) {
        sum += static_cast<double>(s[i]);
        ++count;
      }
    }
    means.push_back(count == 0 ? 0.0 : sum / static_cast<double>(count));
  }
  // Rank size/2 of the means: with 4 means this is rank 2, the upper of the two middle values.
  return select_rank(means, means.size() / 2);
}

// Byte 1 at the brain voxels whose tensor is not positive definite
// (`tensor_not_positive_definite`); their count.
std::pair<ByteMask, std::uint64_t> not_positive_definite_mask(const Shape<3>& grid,
                                                              const std::vector<BrainVoxelRecord>& records) {
  ByteMask not_positive_definite(grid);
  std::uint64_t count = 0;
  // Counts the same records that `legacy_md_threshold` and `legacy_classes` skip.
  for (const BrainVoxelRecord& r : records) {
    if (!tensor_not_positive_definite(r)) continue;
    not_positive_definite(r.x, r.y, r.z) = 1;
    ++count;
  }
  return {std::move(not_positive_definite), count};
}

}  // namespace

bool tensor_not_positive_definite(const BrainVoxelRecord& record) {
  // The eigenvalues are NaN for a tensor that is not finite.
  const auto& l = record.eigenvalues;
  // A NaN eigenvalue fails these comparisons, so a tensor that is not finite is never positive
  // definite.
  const bool positive_definite = l[0] > 0.0 && l[1] > 0.0 && l[2] > 0.0;
  // The record also fails when MD is not finite and positive or FA is not finite.
  return !positive_definite || !(std::isfinite(record.md) && record.md > 0.0) || !std::isfinite(record.fa);
}

// Legendre polynomials by the three-term recurrence P_n = ((2n - 1) c P_(n-1) - (n - 1) P_(n-2)) /
// n; only even degrees are stored, degree 2k at entry k scaled by sqrt((4k + 1) / 4 pi).
void zonal_basis_row(double c, std::span<double> row) {
  if (row.empty()) return;
  double previous = 1.0;  // P_(n-2)
  double current = c;     // P_(n-1)
  row[0] = std::sqrt(1.0 / kFourPi);
  // Row size 3 runs n up to 4: P2 = (3c^2 - 1) / 2 goes to entry 1, P3 is computed only to feed
  // P4, which goes to entry 2; a row of size 1 skips the loop and holds only the l=0 value.
  const std::size_t top = 2 * (row.size() - 1);
  for (std::size_t n = 2; n <= top; ++n) {
    const double dn = static_cast<double>(n);
    const double next = ((2.0 * dn - 1.0) * c * current - (dn - 1.0) * previous) / dn;
    previous = current;
    current = next;
    if (n % 2 == 0) {
      const std::size_t k = n / 2;
      row[k] = std::sqrt(static_cast<double>(4 * k + 1) / kFourPi) * current;
    }
  }
}

ResponseFunction isotropic_response(const DwiInput& dwi, const std::vector<BrainVoxelRecord>& records,
                                    const ClassList& members, const std::vector<std::size_t>& b0_volumes,
                                    const std::vector<std::size_t>& dwi_volumes) {
  // Every divisor below is a count, so each of the three lists must be non-empty.
  require(!members.empty() && !b0_volumes.empty() && !dwi_volumes.empty(),
          "an isotropic response needs voxels and both shells");
  // Sums run over all member voxels and all volumes of a shell; dividing by both counts gives the
  // mean signal per voxel per volume.
  double s0 = 0.0;
  double s1 = 0.0;
  for (std::size_t index : members) {
    const float* s = voxel_signal(dwi, records[index]);
    for (std::size_t i : b0_volumes) s0 += static_cast<double>(s[i]);
  }
  for (std::size_t index : members) {
    const float* s = voxel_signal(dwi, records[index]);
    for (std::size_t i : dwi_volumes) s1 += static_cast<double>(s[i]);
  }
  const double n = static_cast<double>(members.size());
  const double n_b0 = static_cast<double>(b0_volumes.size());
  const double n_dwi = static_cast<double>(dwi_volumes.size());
  ResponseFunction response;
  // Row 0 is the b=0 shell, row 1 the diffusion shell, each a single l=0 coefficient, so lmax is
  // 0.
  response.coeffs = {{s0 / (n_b0 * n) * kSqrtFourPi}, {s1 / (n * n_dwi) * kSqrtFourPi}};
  response.lmax = 0;
  return response;
}

std::pair<ClassList, ByteMask> class_voxel_records(const Shape<3>& grid, const std::vector<std::size_t>& record_at,
                                                   const ByteMask& class_mask) {
  require(class_mask.shape() == grid && record_at.size() == class_mask.size(),
          "a class mask must lie on the data's grid");
  ClassList members;
  ByteMask taken(grid);
  const auto m = class_mask.flat();
  auto t = taken.flat();
  for (std::size_t i = 0; i < m.size(); ++i) {
    // Only a mask byte of exactly 1 counts, and only voxels that have a record; `taken` marks just
    // the voxels kept, so it can be smaller than `class_mask`.
    if (m[i] != 1 || record_at[i] == kNoRecord) continue;
    members.push_back(record_at[i]);
    t[i] = 1;
  }
  return {std::move(members), std::move(taken)};
}

CoreResult<ResponseEstimate> estimate_multitissue_responses(const DwiInput& dwi, const TensorMaps& tensor,
                                                            const ResponseEstimationOptions& options) {
  const Shape<3> grid = dwi.mask.shape();
  // The data must have the mask's grid and one volume per table entry, with one b-vector per
  // entry.
  require(dwi.data.shape(0) == grid[0] && dwi.data.shape(1) == grid[1] && dwi.data.shape(2) == grid[2] &&
              dwi.data.shape(3) == dwi.gtab.size() && dwi.gtab.bvecs.size() == dwi.gtab.size(),
          "the diffusion input's data, mask and table must agree");
  if (auto refusal = check_tensor_maps(tensor, grid)) return unexpected(std::move(*refusal));

  const std::vector<Shell> shells = group_shells(dwi.gtab, 50.0);
  const double b0_threshold = dwi.gtab.b0_threshold;
  // Exactly two shells are accepted, the first with a mean at or below `b0_threshold` and the
  // second above it.
  if (shells.size() != 2 || shells[0].mean > b0_threshold || b0_threshold >= shells[1].mean) {
    return unexpected(estimation_error("response estimation: need exactly one b=0 + one DWI shell, got bvals " +
                                       shell_means_text(shells)));
  }
  // `record_at` must be filled by `brain_voxel_records` before the staged path maps its masks to
  // records.
  std::vector<std::size_t> record_at;
  const std::vector<BrainVoxelRecord> records = brain_voxel_records(dwi, tensor, record_at);
  if (records.empty()) return unexpected(estimation_error("response estimation: no valid brain voxels"));

  DhollanderDiagnostics diagnostics;
  std::optional<Classes> classes;
  // The mask is built in both paths; the legacy path uses only its count, while the staged
  // selection receives the mask and reports its own count.
  auto [not_positive_definite, n_not_positive_definite] = not_positive_definite_mask(grid, records);
  if (options.legacy_selection) {
    diagnostics.md_csf_threshold = legacy_md_threshold(records, options.md_csf_pct);
    auto legacy = legacy_classes(grid, records, options, diagnostics.md_csf_threshold);
    if (!legacy) return unexpected(std::move(legacy.error()));
    classes.emplace(std::move(*legacy));
    diagnostics.n_failed_fit_voxels = n_not_positive_definite;
  } else {
    auto selection = dhollander_select(dwi, tensor, options, not_positive_definite);
    if (!selection) return unexpected(std::move(selection.error()));
    diagnostics.n_failed_fit_voxels = selection->not_positive_definite;
    auto staged = staged_classes(grid, record_at, *selection);
    if (!staged) return unexpected(std::move(staged.error()));
    classes.emplace(std::move(*staged));
    // The staged path uses no MD threshold, so the diagnostic is NaN there.
    diagnostics.md_csf_threshold = kNaN;
    diagnostics.stages = selection->stages;
  }

  const Shell& b0 = shells[0];
  const Shell& shell = shells[1];
  // GM and CSF cannot fail here since both classes and both shells are non-empty; only the WM fit
  // can refuse.
  ResponseFunction gm = isotropic_response(dwi, records, classes->gm, b0.indices, shell.indices);
  ResponseFunction csf = isotropic_response(dwi, records, classes->csf, b0.indices, shell.indices);
  auto wm = wm_response(dwi, records, classes->wm, b0, shell, options.lmax_wm);
  if (!wm) return unexpected(std::move(wm.error()));

  diagnostics.n_brain_voxels = records.size();
  diagnostics.n_wm_voxels = classes->wm.size();
  diagnostics.n_gm_voxels = classes->gm.size();
  diagnostics.n_csf_voxels = classes->csf.size();
  // The median uses the final WM class, whichever path chose it.
  diagnostics.wm_b0_median = wm_b0_median(dwi, records, classes->wm);

  return ResponseEstimate{std::move(*wm),
                          std::move(gm),
                          std::move(csf),
                          std::move(classes->wm_mask),
                          std::move(classes->gm_mask),
                          std::move(classes->csf_mask),
                          diagnostics};
}

}  // namespace orvane
