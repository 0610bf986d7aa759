/*
 * Picks single-fibre WM, GM and CSF voxels from a diffusion dataset in ten stages, each narrowing
 * the voxels of the stages before it. dhollander_select runs the stage helpers in order and
 * returns the first error any of them gives. The helpers write their voxel counts into one shared
 * DhollanderStageCounts, so the returned selection carries the count of every stage. The signal
 * decay metric map from stage 4 is read by every later stage. The FA split of stage 5 decides
 * which voxels the metric-based stages ever see.
 */
#include "multitissue/dhollander.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "core/format.hpp"
#include "core/internal_failure.hpp"

namespace orvane {

namespace {

// Upper bound on a voxel's decay metric: larger values are stored as 10, so a few extreme voxels
// cannot stretch the lowest-to-highest range that the later threshold searches span.
constexpr double kSdmClamp = 10.0;

// Every selection failure in this file is returned as CoreError::other, with the {} slots of the
// pattern filled from args.
CoreError selection_error(std::string_view pattern, std::initializer_list<std::string_view> args = {}) {
  return CoreError::other(format_message(pattern, args));
}

using tul::decimal;

// Turns the bool brain mask into bytes of 0 or 1. count_mask_voxels sums bytes, so any other
// nonzero value would be miscounted.
ByteMask brain_byte_mask(const NdArray<bool, 3>& mask) {
  ByteMask out(mask.shape());
  const auto m = mask.flat();
  auto o = out.flat();
  for (std::size_t i = 0; i < m.size(); ++i) o[i] = m[i] ? 1 : 0;
  return out;
}

// Compares the signed integers of the bits, with every bit but the sign flipped for negative
// values. Negative values therefore run in reverse, giving -NaN < -inf < ... < -0 < +0 < ... <
// +NaN. Sorting shell means with it stays a strict weak order even when a mean is NaN.
bool total_less(double a, double b) {
  auto key = [](double v) {
    auto bits = std::bit_cast<std::int64_t>(v);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  return key(a) < key(b);
}

// The mean of max(v, 0) over the volumes of one shell; a NaN sample counts
// as 0.
double clipped_shell_mean(const float* signal, const std::vector<std::size_t>& volumes) {
  double sum = 0.0;
  for (std::size_t i : volumes) {
    const double v = static_cast<double>(signal[i]);
    sum += v > 0.0 ? v : 0.0;
  }
  // An empty volume list gives 0/0 = NaN, which the isfinite checks in signal_decay_metric reject.
  return sum / static_cast<double>(volumes.size());
}

// The volume-weighted mean over the DWI shells of ln(S0 / S_k), clamped at
// 10, at every eroded voxel where it is finite and positive; `safe` marks
// those voxels.
void signal_decay_metric(const DwiInput& dwi, const std::vector<Shell>& shells, const ByteMask& eroded,
                         VoxelMap& sdm, ByteMask& safe) {
  // Divisor of the weighted mean: the volume count of every shell except shell 0.
  double weight = 0.0;
  for (std::size_t k = 1; k < shells.size(); ++k) weight += static_cast<double>(shells[k].indices.size());
  const std::size_t n_volumes = dwi.data.shape(3);
  const auto e = eroded.flat();
  auto metric = sdm.flat();
  auto ok = safe.flat();
  for (std::size_t voxel = 0; voxel < e.size(); ++voxel) {
    if (e[voxel] != 1) continue;
    // The 4-D data is read with the volume index fastest, so a voxel's samples are n_volumes
    // contiguous floats starting at voxel * n_volumes, in the mask's flat voxel order.
    const float* signal = dwi.data.data() + voxel * n_volumes;
    const double s0 = clipped_shell_mean(signal, shells[0].indices);
    // A voxel with no usable b=0 signal is skipped and is left unmarked in safe.
    if (!(std::isfinite(s0) && s0 > 0.0)) continue;
    double sum = 0.0;
    bool valid = true;
    // Example: S0 = 100, shell 1 with 30 volumes at mean 50 and shell 2 with 60 volumes at mean 25
    // give (30 ln 2 + 60 ln 4) / 90 ≈ 1.155. A single non-positive or non-finite shell mean
    // discards the voxel.
    for (std::size_t k = 1; k < shells.size() && valid; ++k) {
      const double sk = clipped_shell_mean(signal, shells[k].indices);
      if (!(std::isfinite(sk) && sk > 0.0)) {
        valid = false;
      } else {
        sum += static_cast<double>(shells[k].indices.size()) * std::log(s0 / sk);
      }
    }
    if (!valid) continue;
    const double value = sum / weight;
    // Signal that rises with b gives a non-positive value, which also excludes the voxel.
    if (!(std::isfinite(value) && value > 0.0)) continue;
    metric[voxel] = std::min(value, kSdmClamp);
    ok[voxel] = 1;
  }
}

// On each side of the crude GM's median, the voxels nearer to it than that
// side's optimal threshold.
CoreResult<ByteMask> refine_gm(const VoxelMap& sdm, const ByteMask& crude_gm) {
  // g splits crude GM into the voxels above the median and the rest, at or below it. Each side is
  // thresholded on its own distance from g.
  const double g = masked_median(sdm, crude_gm);
  const ByteMask upper = mask_above(crude_gm, sdm, g);
  const ByteMask lower = mask_and_not(crude_gm, upper);

  ByteMask upper_part(crude_gm.shape());
  if (count_mask_voxels(upper) > 0) {
    // Shifting by g turns the values into distances above the median, and keep_below keeps the
    // ones under the found threshold, which are the ones close to g. If all values on a side are
    // equal, optimal_threshold_mask fails, and that failure ends the whole selection.
    auto part = optimal_threshold_mask(sdm, upper, g, true);
    if (!part) return unexpected(std::move(part.error()));
    upper_part = std::move(*part);
  }
  ByteMask lower_part(crude_gm.shape());
  if (count_mask_voxels(lower) > 0) {
    // Reflection turns the lower side into g - v, its distances below the median, so the same
    // keep-below search applies with no shift.
    const VoxelMap reflected = reflect_about(lower, sdm, g);
    auto part = optimal_threshold_mask(reflected, lower, 0.0, true);
    if (!part) return unexpected(std::move(part.error()));
    lower_part = std::move(*part);
  }
  // A side with no voxels adds an empty mask, so GM lying on one side of its median still works.
  return mask_or(upper_part, lower_part);
}

}  // namespace

std::string stage_counts_debug(const DhollanderStageCounts& c) {
  // Fields are listed in declaration order, which is stage order, each as name: decimal value,
  // separated by commas.
  const std::pair<const char*, std::uint64_t> fields[] = {
      {"mask", c.mask},           {"eroded", c.eroded},         {"safe", c.safe},
      {"crude_wm", c.crude_wm},   {"crude_gm", c.crude_gm},     {"crude_csf", c.crude_csf},
      {"refined_wm", c.refined_wm}, {"refined_gm", c.refined_gm}, {"refined_csf", c.refined_csf},
      {"sfwm", c.sfwm},           {"gm", c.gm},                 {"csf", c.csf},
  };
  std::string text = "DhollanderStageCounts { ";
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) text += ", ";
    first = false;
    text += name;
    text += ": ";
    text += decimal(value);
  }
  return text + " }";
}

// A voxel survives a pass only when it and its six face neighbours are all 1. The loops skip the
// outermost slice on each axis, so border voxels end 0 after any pass; x + 1 < nx also keeps an
// axis shorter than 3 from underflowing. Zero passes return an unchanged copy. Example: a solid
// 5×5×5 grid of ones becomes its 3×3×3 centre after one pass, the single centre voxel after two,
// and empty after three.
ByteMask erode_mask(const ByteMask& mask, std::uint64_t passes) {
  ByteMask current = copy_mask(mask);
  const std::size_t nx = mask.shape(0);
  const std::size_t ny = mask.shape(1);
  const std::size_t nz = mask.shape(2);
  for (std::uint64_t pass = 0; pass < passes; ++pass) {
    // Each pass writes into a separate mask, not into current, so a pass never erodes against
    // voxels it has just cleared.
    ByteMask next(mask.shape());
    for (std::size_t x = 1; x + 1 < nx; ++x) {
      for (std::size_t y = 1; y + 1 < ny; ++y) {
        for (std::size_t z = 1; z + 1 < nz; ++z) {
          const bool inside = current(x, y, z) == 1 && current(x - 1, y, z) == 1 && current(x + 1, y, z) == 1 &&
                              current(x, y - 1, z) == 1 && current(x, y + 1, z) == 1 &&
                              current(x, y, z - 1) == 1 && current(x, y, z + 1) == 1;
          if (inside) next(x, y, z) = 1;
        }
      }
    }
    current = std::move(next);
    // An empty mask stays empty: later passes change nothing.
    if (count_mask_voxels(current) == 0) break;
  }
  return current;
}

std::vector<Shell> merged_selection_shells(const GradientTable& table, double tolerance,
                                           std::uint64_t min_volumes) {
  // Index 0 is never merged away and never chosen as a target. Example: means 0, 1000 (30
  // volumes), 2000 (4), 3000 (60) with min_volumes 6: shell 2000 lies 1000 from both neighbours,
  // the first found (1000) wins the tie, and the merged shell has 34 volumes at (30·1000 + 4·2000)
  // / 34 ≈ 1117.6.
  std::vector<Shell> shells = group_shells(table, tolerance);
  // With two shells left, the last DWI shell is kept however small it is, because merging it would
  // leave none.
  while (shells.size() >= 3) {
    std::size_t small = 1;
    for (std::size_t s = 2; s < shells.size(); ++s) {
      if (shells[s].indices.size() < shells[small].indices.size()) small = s;
    }
    // Once the smallest DWI shell reaches min_volumes, every other shell has at least that many
    // too.
    if (shells[small].indices.size() >= min_volumes) break;
    std::size_t target = 0;
    double nearest = 0.0;
    for (std::size_t s = 1; s < shells.size(); ++s) {
      if (s == small) continue;
      const double distance = std::fabs(shells[s].mean - shells[small].mean);
      // target == 0 means no target found yet, and the strict < keeps the first of several equally
      // near shells.
      if (target == 0 || distance < nearest) {
        target = s;
        nearest = distance;
      }
    }
    Shell& into = shells[target];
    const Shell& from = shells[small];
    const double nt = static_cast<double>(into.indices.size());
    const double ns = static_cast<double>(from.indices.size());
    // Volume-weighted mean of the two shells, computed before the indices are appended.
    into.mean = (nt * into.mean + ns * from.mean) / (ns + nt);
    into.indices.insert(into.indices.end(), from.indices.begin(), from.indices.end());
    // The erase comes last because from refers into shells and would dangle after it.
    shells.erase(shells.begin() + static_cast<std::ptrdiff_t>(small));
  }
  // After the sort, shells[0] holds the lowest mean, which reference_shells checks against the b=0
  // threshold.
  std::stable_sort(shells.begin(), shells.end(),
                   [](const Shell& a, const Shell& b) { return total_less(a.mean, b.mean); });
  return shells;
}

namespace {

// Stages 1 and 2: the brain mask, then its erosion.
CoreResult<ByteMask> eroded_brain(const DwiInput& dwi, const ResponseEstimationOptions& options,
                                  DhollanderStageCounts& stages) {
  const ByteMask brain = brain_byte_mask(dwi.mask);
  stages.mask = count_mask_voxels(brain);
  // An empty brain mask fails before erosion, so the erosion error always reports a nonzero
  // starting count.
  if (stages.mask == 0) return unexpected(selection_error("dhollander selection: brain mask is empty"));

  ByteMask eroded = erode_mask(brain, options.erode);
  stages.eroded = count_mask_voxels(eroded);
  if (stages.eroded == 0) {
    return unexpected(selection_error(
        "dhollander selection: eroding the brain mask {} pass(es) left no voxels ({} before) — lower the "
        "erosion count",
        {decimal(options.erode), decimal(stages.mask)}));
  }
  return eroded;
}

// Stage 3: shells, shell 0 the b=0 reference.
CoreResult<std::vector<Shell>> reference_shells(const GradientTable& table, const ResponseEstimationOptions& options) {
  // Fewer than two shells leaves no DWI shell to compare with b=0. A lowest mean above the b=0
  // threshold leaves no shell to act as S0.
  std::vector<Shell> shells = merged_selection_shells(table, options.shell_tolerance, options.min_shell_volumes);
  if (shells.size() < 2) {
    return unexpected(selection_error(
        "dhollander selection: need at least 2 distinct b-value shells (including b=0), found {}",
        {decimal(shells.size())}));
  }
  if (shells[0].mean > table.b0_threshold) {
    return unexpected(selection_error(
        "dhollander selection: lowest shell is b={}, above the b=0 threshold {} — the signal decay metric "
        "needs a b=0 reference",
        {format_fixed(shells[0].mean, 0), format_fixed(table.b0_threshold, 0)}));
  }
  return shells;
}

// Stage 4: the signal decay metric and the voxels where it is valid.
struct DecayMetric {
  VoxelMap sdm;
  ByteMask safe;
};

CoreResult<DecayMetric> decay_metric(const DwiInput& dwi, const std::vector<Shell>& shells, const ByteMask& eroded,
                                     DhollanderStageCounts& stages) {
  const Shape<3> grid = dwi.mask.shape();
  // Both maps are built on the mask's grid, and voxels that the metric skips stay unmarked in
  // safe.
  DecayMetric metric{VoxelMap(grid), ByteMask(grid)};
  signal_decay_metric(dwi, shells, eroded, metric.sdm, metric.safe);
  stages.safe = count_mask_voxels(metric.safe);
  if (stages.safe == 0) {
    return unexpected(selection_error(
        "dhollander selection: no voxels survived the signal-decay-metric validity check — check that the DWI "
        "has a usable b=0 and that the mask is inside the brain"));
  }
  return metric;
}

// Stage 5: crude WM by FA; the other valid voxels are the GM/CSF candidates.
// A voxel whose tensor is not positive definite is neither: every later
// stage works on these two classes, so it is left out of all of them.
struct CrudeWm {
  ByteMask wm;
  ByteMask non_wm;
  std::uint64_t n_non_wm = 0;
  std::uint64_t n_not_positive_definite = 0;
};

CoreResult<CrudeWm> crude_wm_by_fa(const NdArray<float, 3>& fa, const ByteMask& safe,
                                   const ByteMask& not_positive_definite,
                                   const ResponseEstimationOptions& options, DhollanderStageCounts& stages) {
  const Shape<3> grid = safe.shape();
  // The FA map may be larger than the data grid; only its grid-sized corner is read.
  if (fa.shape(0) < grid[0] || fa.shape(1) < grid[1] || fa.shape(2) < grid[2]) {
    return unexpected(selection_error("dhollander selection: FA map shape {} does not cover the data grid {}",
                                      {format_shape(fa.shape()), format_shape(grid)}));
  }
  CrudeWm crude{ByteMask(grid), ByteMask(grid)};
  for (std::size_t x = 0; x < grid[0]; ++x) {
    for (std::size_t y = 0; y < grid[1]; ++y) {
      for (std::size_t z = 0; z < grid[2]; ++z) {
        // Only safe voxels are classified. A not-positive-definite voxel is counted but joins
        // neither mask.
        if (safe(x, y, z) != 1) continue;
        if (not_positive_definite(x, y, z) == 1) {
          ++crude.n_not_positive_definite;
          continue;
        }
        // A NaN FA fails this comparison, so the voxel lands among the GM/CSF candidates.
        if (static_cast<double>(fa(x, y, z)) > options.fa) {
          crude.wm(x, y, z) = 1;
        } else {
          crude.non_wm(x, y, z) = 1;
          ++crude.n_non_wm;
        }
      }
    }
  }
  stages.crude_wm = count_mask_voxels(crude.wm);
  if (stages.crude_wm == 0) {
    // The voxels left out were candidates too: say how many, for they, not
    // the tissue, may be why none is WM.
    const std::string left_out =
        crude.n_not_positive_definite == 0
            ? std::string()
            : format_message("; {} of the {} candidates have a tensor that is not positive definite, left out",
                             {std::to_string(crude.n_not_positive_definite), std::to_string(stages.safe)});
    return unexpected(selection_error(
        "dhollander selection: no voxel exceeds the crude WM FA threshold ({}){} — check the tensor fit",
        {format_message_number(options.fa), left_out}));
  }
  // With no non-WM voxels, stage 6 would have nothing to split.
  if (crude.n_non_wm == 0) {
    return unexpected(selection_error(
        "dhollander selection: every voxel exceeds the crude WM FA threshold ({}) — no GM/CSF candidates",
        {format_message_number(options.fa)}));
  }
  return crude;
}

// Stage 6: crude CSF at or above the optimal metric threshold, GM below.
struct CrudeGmCsf {
  ByteMask gm;
  ByteMask csf;
};

CoreResult<CrudeGmCsf> crude_gm_csf(const VoxelMap& sdm, const CrudeWm& crude_wm, DhollanderStageCounts& stages) {
  // The search is centred on the non-WM median and keeps values at or above its threshold as crude
  // CSF. GM is the rest of non-WM, so the two classes are disjoint and together cover non-WM.
  auto crude_csf = optimal_threshold_mask(sdm, crude_wm.non_wm, masked_median(sdm, crude_wm.non_wm), false);
  if (!crude_csf) return unexpected(std::move(crude_csf.error()));
  CrudeGmCsf crude{mask_and_not(crude_wm.non_wm, *crude_csf), std::move(*crude_csf)};
  stages.crude_gm = count_mask_voxels(crude.gm);
  stages.crude_csf = count_mask_voxels(crude.csf);
  // An empty class would leave the medians and threshold searches of later stages with no values.
  if (stages.crude_gm == 0 || stages.crude_csf == 0) {
    return unexpected(
        selection_error("dhollander selection: crude GM/CSF split degenerate ({} GM, {} CSF from {} non-WM voxels)",
                        {decimal(stages.crude_gm), decimal(stages.crude_csf), decimal(crude_wm.n_non_wm)}));
  }
  return crude;
}

// Stage 7: WM without its metric outliers (beyond two robust deviations).
struct RefinedWm {
  ByteMask wm;
  ByteMask outliers;
};

CoreResult<RefinedWm> refine_wm(const VoxelMap& sdm, const ByteMask& crude_wm, DhollanderStageCounts& stages) {
  // Only the high side is trimmed, at median + 2 × 1.4826 × MAD. Example: median 1.0 and MAD 0.1
  // put the cut at 1.0 + 2 × 0.14826 ≈ 1.297. The outliers are kept in the result for stage 9.
  const double wm_median = masked_median(sdm, crude_wm);
  const double wm_mad = masked_mad(crude_wm, sdm, wm_median);
  ByteMask outliers = mask_above(crude_wm, sdm, wm_median + 2.0 * (1.4826 * wm_mad));
  RefinedWm refined{mask_and_not(crude_wm, outliers), std::move(outliers)};
  stages.refined_wm = count_mask_voxels(refined.wm);
  if (stages.refined_wm == 0) {
    return unexpected(selection_error("dhollander selection: refined WM is empty after outlier rejection"));
  }
  return refined;
}

// Stage 9: CSF, joined by the WM outliers that decay like it.
CoreResult<ByteMask> refine_csf(const VoxelMap& sdm, const ByteMask& crude_csf, const ByteMask& wm_outliers,
                                DhollanderStageCounts& stages) {
  // csf_floor is the smallest crude-CSF metric. Only WM outliers strictly above it join the
  // candidates, so none enters below the CSF range.
  const double csf_floor = masked_min(sdm, crude_csf);
  const ByteMask csf_candidates = mask_or(crude_csf, mask_above(wm_outliers, sdm, csf_floor));
  // The search is shifted to the floor, and values at or above its threshold are kept.
  auto refined_csf = optimal_threshold_mask(sdm, csf_candidates, csf_floor, false);
  if (!refined_csf) return unexpected(std::move(refined_csf.error()));
  stages.refined_csf = count_mask_voxels(*refined_csf);
  if (stages.refined_csf == 0) return unexpected(selection_error("dhollander selection: refined CSF is empty"));
  return std::move(*refined_csf);
}

// Stage 10: the final selections: the CSF of highest metric, the GM nearest
// its median metric, the single-fibre WM of highest FA.
CoreResult<DhollanderSelection> final_selections(const VoxelMap& sdm, const NdArray<float, 3>& fa,
                                                 const ByteMask& refined_wm, const ByteMask& refined_gm,
                                                 const ByteMask& refined_csf, const ResponseEstimationOptions& options,
                                                 std::uint64_t n_not_positive_definite,
                                                 DhollanderStageCounts& stages) {
  // Each class count is a percentage of its refined count, and the extreme voxels are then taken:
  // highest metric for CSF, smallest distance from the median for GM, highest FA for WM. Ties at
  // the cut can return more voxels than asked for, so the stage counts come from the masks, not
  // from the n values.
  auto n_csf = percent_to_count(stages.refined_csf, options.csf_pct, "CSF");
  if (!n_csf) return unexpected(std::move(n_csf.error()));
  auto csf = select_top_n(sdm, refined_csf, *n_csf);
  if (!csf) return unexpected(std::move(csf.error()));

  const double gm_median = masked_median(sdm, refined_gm);
  // A voxel exactly at the median gets distance 1, not 0, so the nonzero filter in select_n does
  // not drop it.
  const VoxelMap gm_distance = distance_from(refined_gm, sdm, gm_median);
  auto n_gm = percent_to_count(stages.refined_gm, options.gm_pct, "GM");
  if (!n_gm) return unexpected(std::move(n_gm.error()));
  auto gm = select_bottom_n(gm_distance, refined_gm, *n_gm);
  if (!gm) return unexpected(std::move(gm.error()));

  auto n_wm = percent_to_count(stages.refined_wm, options.sfwm_pct, "single-fiber WM");
  if (!n_wm) return unexpected(std::move(n_wm.error()));
  auto sfwm = select_top_fa(fa, refined_wm, *n_wm);
  if (!sfwm) return unexpected(std::move(sfwm.error()));

  stages.sfwm = count_mask_voxels(*sfwm);
  stages.gm = count_mask_voxels(*gm);
  stages.csf = count_mask_voxels(*csf);
  return DhollanderSelection{std::move(*sfwm), std::move(*gm), std::move(*csf), stages, n_not_positive_definite};
}

}  // namespace

CoreResult<DhollanderSelection> dhollander_select(const DwiInput& dwi, const TensorMaps& tensor,
                                                  const ResponseEstimationOptions& options,
                                                  const ByteMask& not_positive_definite) {
  // Filled in place by each helper and copied into the result at the end.
  DhollanderStageCounts stages;
  const Shape<3> grid = dwi.mask.shape();
  // Shape mismatches go through require instead of the returned error. The gradient table must
  // have one entry per volume.
  require(dwi.data.shape(0) == grid[0] && dwi.data.shape(1) == grid[1] && dwi.data.shape(2) == grid[2] &&
              dwi.data.shape(3) == dwi.gtab.size(),
          "the diffusion input's data, mask and table must agree");
  require(not_positive_definite.shape() == grid, "the not-positive-definite mask must lie on the data's grid");

  auto eroded = eroded_brain(dwi, options, stages);
  if (!eroded) return unexpected(std::move(eroded.error()));
  auto shells = reference_shells(dwi.gtab, options);
  if (!shells) return unexpected(std::move(shells.error()));
  auto metric = decay_metric(dwi, *shells, *eroded, stages);
  if (!metric) return unexpected(std::move(metric.error()));
  // A reference into metric, which lives until the function returns.
  const VoxelMap& sdm = metric->sdm;

  auto crude_wm = crude_wm_by_fa(tensor.fa, metric->safe, not_positive_definite, options, stages);
  if (!crude_wm) return unexpected(std::move(crude_wm.error()));
  auto crude = crude_gm_csf(sdm, *crude_wm, stages);
  if (!crude) return unexpected(std::move(crude.error()));
  auto refined_wm = refine_wm(sdm, crude_wm->wm, stages);
  if (!refined_wm) return unexpected(std::move(refined_wm.error()));

  // Stage 8: GM near its median.
  auto refined_gm = refine_gm(sdm, crude->gm);
  // refine_gm sets no count of its own, so its result is counted and checked here.
  if (!refined_gm) return unexpected(std::move(refined_gm.error()));
  stages.refined_gm = count_mask_voxels(*refined_gm);
  if (stages.refined_gm == 0) return unexpected(selection_error("dhollander selection: refined GM is empty"));

  // Stage 9 comes after GM and reads the WM outliers that stage 7 kept.
  auto refined_csf = refine_csf(sdm, crude->csf, refined_wm->outliers, stages);
  if (!refined_csf) return unexpected(std::move(refined_csf.error()));
  return final_selections(sdm, tensor.fa, refined_wm->wm, *refined_gm, *refined_csf, options,
                          crude_wm->n_not_positive_definite, stages);
}

}  // namespace orvane
