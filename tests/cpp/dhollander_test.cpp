/*
 * Tests the staged dhollander selection of single-fibre WM, GM and CSF voxels and its helpers:
 * mask erosion, merging of small b-value shells, the staged refusals and the stage counts.
 * phantom() builds a DWI whose every voxel decays as exp(-sdm * b / 1000) from 1000, with FA set
 * per voxel, so each test chooses the decay metric and FA by position. failure() runs the
 * selection with no voxel flagged as not positive definite and returns the refusal text, which
 * most tests compare in full.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "multitissue/dhollander.hpp"

namespace orvane {
namespace {

// The b-vectors step 0.7 rad around the xy plane; the phantom's signal does not depend on them.
GradientTable table(const std::vector<double>& bvals, double b0_threshold = 50.0) {
  GradientTable gtab;
  gtab.bvals = bvals;
  for (std::size_t i = 0; i < bvals.size(); ++i) {
    const double a = 0.7 * static_cast<double>(i);
    gtab.bvecs.push_back({std::cos(a), std::sin(a), 0.0});
  }
  gtab.b0_threshold = b0_threshold;
  return gtab;
}

// Expands (b, count) pairs in order, so {{0, 2}, {1000, 12}} gives two zeros and then twelve
// 1000s.
std::vector<double> repeated(std::initializer_list<std::pair<double, int>> groups) {
  std::vector<double> out;
  for (const auto& [b, n] : groups) out.insert(out.end(), static_cast<std::size_t>(n), b);
  return out;
}

// A grid whose voxels all decay as exp(-sdm(x, y, z) * b / 1000) from a b=0
// signal of 1000, with FA fa(x, y, z).
template <class Sdm, class Fa>
std::pair<DwiInput, TensorMaps> phantom(const Shape<3>& grid, const std::vector<double>& bvals, Sdm sdm, Fa fa,
                                        bool mask_value = true) {
  NdArray<float, 4> data({grid[0], grid[1], grid[2], bvals.size()});
  NdArray<bool, 3> mask(grid);
  NdArray<float, 3> fa_map(grid);
  for (std::size_t x = 0; x < grid[0]; ++x) {
    for (std::size_t y = 0; y < grid[1]; ++y) {
      for (std::size_t z = 0; z < grid[2]; ++z) {
        mask(x, y, z) = mask_value;
        fa_map(x, y, z) = static_cast<float>(fa(x, y, z));
        for (std::size_t v = 0; v < bvals.size(); ++v) {
          // b-values up to 50 count as b=0, which matches the table's default threshold, so those
          // volumes hold the full 1000.
          const double b = bvals[v] <= 50.0 ? 0.0 : bvals[v];
          data(x, y, z, v) = static_cast<float>(1000.0 * std::exp(-sdm(x, y, z) * b / 1000.0));
        }
      }
    }
  }
  std::pair<DwiInput, TensorMaps> out{assemble_dwi_input(std::move(data), std::move(mask), table(bvals)), TensorMaps{}};
  out.second.fa = std::move(fa_map);
  return out;
}

// Two b=0 volumes and twelve at b=1000 give two shells.
const std::vector<double> kSingleShell = repeated({{0.0, 2}, {1000.0, 12}});

std::string failure(const std::pair<DwiInput, TensorMaps>& p, const ResponseEstimationOptions& options = {}) {
  // The all-zero failed mask flags no voxel as not positive definite.
  auto selection = dhollander_select(p.first, p.second, options, ByteMask(p.first.mask.shape()));
  return selection ? std::string("no failure") : selection.error().display();
}

TEST(Erosion, PassesClearTheBorderAndEachOuterLayer) {
  ByteMask cube({5, 5, 5});
  for (auto& b : cube.flat()) b = 1;
  // Zero passes change nothing, and each pass removes the outer layer: 5^3 becomes 3^3 = 27, then
  // only the centre is left.
  EXPECT_EQ(count_mask_voxels(erode_mask(cube, 0)), 125u);
  EXPECT_EQ(count_mask_voxels(erode_mask(cube, 1)), 27u);
  EXPECT_EQ(count_mask_voxels(erode_mask(cube, 2)), 1u);
  EXPECT_EQ(erode_mask(cube, 2)(2, 2, 2), 1);
  ByteMask thin({5, 5, 2});
  for (auto& b : thin.flat()) b = 1;
  // At two slices thick every voxel lies on a z border, so a single pass leaves none.
  EXPECT_EQ(count_mask_voxels(erode_mask(thin, 1)), 0u);
  // A hole removes its six face neighbours, not the diagonal ones.
  ByteMask holed({7, 7, 7});
  for (auto& b : holed.flat()) b = 1;
  holed(3, 3, 3) = 0;
  const ByteMask once = erode_mask(holed, 1);
  // One pass leaves the 5^3 = 125 interior, less the hole and its six face neighbours.
  EXPECT_EQ(count_mask_voxels(once), 125u - 7u);
  EXPECT_EQ(once(2, 2, 3), 1);
  EXPECT_EQ(once(2, 3, 3), 0);
}

TEST(SelectionShells, SmallShellMergesIntoTheNearestDwiShell) {
  // The table has b=0 x 10, b=300 x 3 and b=2000 x 30, and the 3-volume shell joins the 2000 shell
  // rather than b=0. The merged mean is weighted by volume count, 60900 / 33 ≈ 1845.45, and the
  // moved volumes 10, 11 and 12 follow the shell's own 30 indices.
  const auto shells = merged_selection_shells(table(repeated({{0.0, 10}, {300.0, 3}, {2000.0, 30}})), 100.0, 6);
  ASSERT_EQ(shells.size(), 2u);
  EXPECT_EQ(shells[0].indices.size(), 10u);
  EXPECT_EQ(shells[1].mean, (30.0 * 2000.0 + 3.0 * 300.0) / 33.0);
  ASSERT_EQ(shells[1].indices.size(), 33u);
  EXPECT_EQ(shells[1].indices[30], 10u);
  EXPECT_EQ(shells[1].indices[32], 12u);
}

TEST(SelectionShells, TwoShellsAreKeptHoweverSmall) {
  // With only a b=0 shell and one DWI shell, both are kept, even though the DWI shell has the same
  // 3 volumes that were merged above.
  const auto shells = merged_selection_shells(table(repeated({{0.0, 1}, {1000.0, 3}})), 100.0, 6);
  ASSERT_EQ(shells.size(), 2u);
  EXPECT_EQ(shells[1].indices.size(), 3u);
}

TEST(StagedSelection, EarlyStagesFailWithTheirMessages) {
  auto flat_sdm = [](auto...) { return 0.5; };
  auto low_fa = [](auto...) { return 0.1; };
  // A mask that is all false fails at the first stage.
  EXPECT_EQ(failure(phantom({4, 4, 4}, kSingleShell, flat_sdm, low_fa, false)),
            "dhollander selection: brain mask is empty");
  ResponseEstimationOptions erode_once;
  erode_once.erode = 1;
  // Each of the 3 x 3 x 2 = 18 voxels touches the border, so one erosion pass empties the mask.
  EXPECT_EQ(failure(phantom({3, 3, 2}, kSingleShell, flat_sdm, low_fa), erode_once),
            "dhollander selection: eroding the brain mask 1 pass(es) left no voxels (18 before) — lower the "
            "erosion count");
  // b=0 alone, and b=1000 alone, each give a single shell.
  EXPECT_EQ(failure(phantom({7, 7, 7}, repeated({{0.0, 5}}), flat_sdm, low_fa)),
            "dhollander selection: need at least 2 distinct b-value shells (including b=0), found 1");
  EXPECT_EQ(failure(phantom({7, 7, 7}, repeated({{1000.0, 8}}), flat_sdm, low_fa)),
            "dhollander selection: need at least 2 distinct b-value shells (including b=0), found 1");
  // 999.6 is reported rounded as b=1000; with no shell at or below 50 there is no b=0 reference.
  EXPECT_EQ(failure(phantom({7, 7, 7}, repeated({{999.6, 4}, {3000.0, 8}}), flat_sdm, low_fa)),
            "dhollander selection: lowest shell is b=1000, above the b=0 threshold 50 — the signal decay metric "
            "needs a b=0 reference");
  // Signal that does not decay has no valid metric.
  EXPECT_EQ(failure(phantom({7, 7, 7}, kSingleShell, [](auto...) { return -0.1; }, low_fa)),
            "dhollander selection: no voxels survived the signal-decay-metric validity check — check that the DWI "
            "has a usable b=0 and that the mask is inside the brain");
  // FA 0.1 everywhere never exceeds 0.2, while FA 0.9 everywhere leaves no voxel below it.
  EXPECT_EQ(failure(phantom({7, 7, 7}, kSingleShell, flat_sdm, low_fa)),
            "dhollander selection: no voxel exceeds the crude WM FA threshold (0.2) — check the tensor fit");
  EXPECT_EQ(failure(phantom({7, 7, 7}, kSingleShell, flat_sdm, [](auto...) { return 0.9; })),
            "dhollander selection: every voxel exceeds the crude WM FA threshold (0.2) — no GM/CSF candidates");
}

// When no voxel is WM, the refusal says how many of the candidates have a
// tensor that is not positive definite (left out whatever their FA), and
// only when some have.
TEST(StagedSelection, NoWmSaysHowManyCandidatesAreNotPositiveDefinite) {
  ResponseEstimationOptions options;
  // With no erosion, all 7^3 = 343 voxels are candidates.
  options.erode = 0;
  auto wm_slab = [](std::size_t x, std::size_t, std::size_t) { return x < 3 ? 0.9 : 0.1; };
  const auto p = phantom({7, 7, 7}, kSingleShell, [](auto...) { return 0.5; }, wm_slab);
  // slabs along x that are not positive definite (from 0 up to `last`), and
  // the refusal
  const std::vector<std::pair<std::size_t, std::string>> cases{
      {3, "dhollander selection: no voxel exceeds the crude WM FA threshold (0.2); 147 of the 343 candidates "
          "have a tensor that is not positive definite, left out — check the tensor fit"},
      {4, "dhollander selection: no voxel exceeds the crude WM FA threshold (0.2); 196 of the 343 candidates "
          "have a tensor that is not positive definite, left out — check the tensor fit"},
  };
  // Each x slab holds 49 voxels, so 3 slabs give 147 and 4 give 196. The first three slabs are the
  // whole FA-0.9 region, so nothing is left above 0.2, and the fourth slab, at FA 0.1, is counted
  // as well.
  for (const auto& [last, message] : cases) {
    ByteMask failed(p.first.mask.shape());
    for (std::size_t x = 0; x < last; ++x) {
      for (std::size_t y = 0; y < 7; ++y) {
        for (std::size_t z = 0; z < 7; ++z) failed(x, y, z) = 1;
      }
    }
    const auto selection = dhollander_select(p.first, p.second, options, failed);
    ASSERT_FALSE(selection.has_value());
    EXPECT_EQ(selection.error().display(), message);
  }
  // Without such a voxel the message stays as it was.
  const auto low = phantom({7, 7, 7}, kSingleShell, [](auto...) { return 0.5; }, [](auto...) { return 0.1; });
  EXPECT_EQ(failure(low, options),
            "dhollander selection: no voxel exceeds the crude WM FA threshold (0.2) — check the tensor fit");
}

TEST(StagedSelection, FaEqualToTheThresholdIsNotWmAndClampedMetricsAreConstant) {
  // Every non-WM voxel decays past the clamp (SDM 12.7 -> 10): constant.
  auto x_split_fa = [](std::size_t x, std::size_t, std::size_t) { return x < 4 ? 0.25 : 0.8; };
  auto sdm = [](std::size_t x, std::size_t, std::size_t) { return x < 4 ? 12.7 : 0.5; };
  ResponseEstimationOptions options;
  options.erode = 0;
  options.fa = 0.25;  // exact in single precision
  // FA 0.25 equals the threshold, so the voxels with x < 4, 4 x 3 x 3 = 36 of them, become GM/CSF
  // candidates that all share the same clamped metric.
  EXPECT_EQ(failure(phantom({8, 3, 3}, kSingleShell, sdm, x_split_fa), options),
            "dhollander selection: could not determine an optimal threshold — the signal decay metric is constant "
            "over the 36 candidate voxels");
}

// Three tissues along x: WM (high FA, slow decay), GM (low FA, medium decay)
// and CSF (low FA, fast decay), each with a small spread.
double tissue_sdm(std::size_t x, std::size_t y, std::size_t z) {
  // The jitter runs from 0 to 0.16 in steps of 0.01, so the metrics span 0.3-0.46, 0.7-0.86 and
  // 2.5-2.98 and never overlap.
  const double jitter = 0.01 * static_cast<double>((x * 7 + y * 13 + z * 29) % 17);
  if (x < 10) return 0.3 + jitter;
  if (x < 20) return 0.7 + jitter;
  return 2.5 + 3.0 * jitter;
}
double tissue_fa(std::size_t x, std::size_t y, std::size_t z) {
  // With a jitter of 0 to 0.09, WM FA spans 0.7-0.79 and the rest spans 0.05-0.14, all below the
  // 0.2 crude threshold.
  const double jitter = 0.005 * static_cast<double>((x * 3 + y * 5 + z * 11) % 19);
  return x < 10 ? 0.7 + jitter : 0.05 + jitter;
}

TEST(StagedSelection, ThreeTissuePhantomLandsEachClassInItsRegion) {
  auto p = phantom({30, 12, 12}, kSingleShell, tissue_sdm, tissue_fa);
  ResponseEstimationOptions options;
  options.erode = 1;
  options.sfwm_pct = 5.0;
  options.gm_pct = 10.0;
  auto selection = dhollander_select(p.first, p.second, options, ByteMask(p.first.mask.shape()));
  ASSERT_TRUE(selection) << selection.error().display();
  const DhollanderStageCounts& s = selection->stages;
  // 30 x 12 x 12 = 4320 voxels; one erosion pass leaves 28 x 10 x 10 = 2800, and all of them are
  // safe because no voxel is flagged.
  EXPECT_EQ(s.mask, 30u * 12u * 12u);
  EXPECT_EQ(s.eroded, 28u * 10u * 10u);
  EXPECT_EQ(s.safe, s.eroded);
  // The eroded x range is 1 to 28, so the WM region x < 10 keeps 9 slabs of 10 x 10.
  EXPECT_EQ(s.crude_wm, 9u * 100u);
  EXPECT_EQ(s.crude_gm + s.crude_csf, s.safe - s.crude_wm);
  EXPECT_LE(s.refined_wm, s.crude_wm);
  EXPECT_LE(s.refined_gm, s.crude_gm);
  EXPECT_GE(s.sfwm, 1u);
  EXPECT_GE(s.gm, 1u);
  EXPECT_GE(s.csf, 1u);
  EXPECT_EQ(count_mask_voxels(selection->sfwm_mask), s.sfwm);
  for (std::size_t x = 0; x < 30; ++x) {
    for (std::size_t y = 0; y < 12; ++y) {
      for (std::size_t z = 0; z < 12; ++z) {
        // No voxel falls in two classes, and each class stays in its tissue's x range.
        const int total = selection->sfwm_mask(x, y, z) + selection->gm_mask(x, y, z) + selection->csf_mask(x, y, z);
        EXPECT_LE(total, 1);
        if (selection->sfwm_mask(x, y, z)) {
          EXPECT_LT(x, 10u);
        }
        if (selection->gm_mask(x, y, z)) {
          EXPECT_TRUE(x >= 10 && x < 20) << x;
        }
        if (selection->csf_mask(x, y, z)) {
          EXPECT_GE(x, 20u);
        }
      }
    }
  }
  // The first three counts fix the start of the debug text.
  EXPECT_EQ(stage_counts_debug(s).rfind("DhollanderStageCounts { mask: 4320, eroded: 2800, safe: 2800, ", 0), 0u);
  EXPECT_EQ(stage_counts_debug(s).back(), '}');
}

// Voxels marked as not positive definite enter no class, however high their
// FA; the selection is that of the same phantom with them taken out of the
// mask (no erosion, so the mask is not reshaped), and they are counted only
// where the decay metric is valid.
TEST(StagedSelection, NotPositiveDefiniteVoxelsEnterNoClass) {
  // The voxels at x = 5 with z < 6, 12 x 6 = 72 of them, are WM raised to FA 1.
  auto top_fa = [](std::size_t x, std::size_t y, std::size_t z) { return x == 5 && z < 6 ? 1.0 : tissue_fa(x, y, z); };
  auto p = phantom({30, 12, 12}, kSingleShell, tissue_sdm, top_fa);
  ResponseEstimationOptions options;
  options.erode = 0;
  options.sfwm_pct = 5.0;
  options.gm_pct = 10.0;
  ByteMask failed(p.first.mask.shape());
  for (std::size_t y = 0; y < 12; ++y) {
    for (std::size_t z = 0; z < 6; ++z) failed(5, y, z) = 1;  // the FA-1 voxels
  }
  // Together with this CSF voxel, 73 voxels are flagged.
  failed(25, 3, 3) = 1;  // a CSF voxel
  auto clean = dhollander_select(p.first, p.second, options, ByteMask(p.first.mask.shape()));
  auto selection = dhollander_select(p.first, p.second, options, failed);
  ASSERT_TRUE(clean && selection);
  // failed without (failed without sfwm) is failed and sfwm, so all 72 FA-1 voxels are
  // single-fibre WM when nothing is flagged.
  EXPECT_EQ(count_mask_voxels(mask_and_not(failed, mask_and_not(failed, clean->sfwm_mask))), 72u);
  EXPECT_EQ(selection->not_positive_definite, 73u);
  EXPECT_EQ(clean->not_positive_definite, 0u);

  // The reference is the same phantom with the 73 flagged voxels taken out of its mask.
  auto without = phantom({30, 12, 12}, kSingleShell, tissue_sdm, top_fa);
  for (std::size_t i = 0; i < failed.size(); ++i) {
    if (failed.flat()[i] == 1) without.first.mask.flat()[i] = false;
  }
  auto truth = dhollander_select(without.first, without.second, options, ByteMask(p.first.mask.shape()));
  ASSERT_TRUE(truth);
  const DhollanderStageCounts& s = selection->stages;
  const DhollanderStageCounts& t = truth->stages;
  EXPECT_EQ(s.safe, t.safe + 73u);
  // The mask, eroded and safe counts differ by the 73 removed voxels, so they are zeroed before
  // the remaining counts are compared.
  EXPECT_EQ(stage_counts_debug(DhollanderStageCounts{0, 0, 0, s.crude_wm, s.crude_gm, s.crude_csf, s.refined_wm,
                                                     s.refined_gm, s.refined_csf, s.sfwm, s.gm, s.csf}),
            stage_counts_debug(DhollanderStageCounts{0, 0, 0, t.crude_wm, t.crude_gm, t.crude_csf, t.refined_wm,
                                                     t.refined_gm, t.refined_csf, t.sfwm, t.gm, t.csf}));
  // Every class mask matches the reference voxel by voxel.
  for (std::size_t i = 0; i < failed.size(); ++i) {
    EXPECT_EQ(selection->sfwm_mask.flat()[i], truth->sfwm_mask.flat()[i]);
    EXPECT_EQ(selection->gm_mask.flat()[i], truth->gm_mask.flat()[i]);
    EXPECT_EQ(selection->csf_mask.flat()[i], truth->csf_mask.flat()[i]);
  }
}

TEST(StagedSelection, FinalPercentagesFailAsAsked) {
  auto p = phantom({30, 12, 12}, kSingleShell, tissue_sdm, tissue_fa);
  ResponseEstimationOptions options;
  options.erode = 1;
  // 150% asks for more CSF voxels than exist; only the start of the refusal is checked.
  options.csf_pct = 150.0;
  const std::string too_many = failure(p, options);
  EXPECT_EQ(too_many.rfind("dhollander selection: asked for the top ", 0), 0u) << too_many;
  options.csf_pct = 10.0;
  // 0.01% of 900 is 0.09, which rounds to zero.
  options.sfwm_pct = 0.01;
  EXPECT_EQ(failure(p, options),
            "dhollander selection: 0.01% of 900 refined single-fiber WM voxels rounds to zero — raise the "
            "percentage");
}

TEST(StageCounts, DebugFormListsEveryFieldInOrder) {
  // The values 1 to 12 in aggregate order show each field at its own place in the debug text.
  DhollanderStageCounts c{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(stage_counts_debug(c),
            "DhollanderStageCounts { mask: 1, eroded: 2, safe: 3, crude_wm: 4, crude_gm: 5, crude_csf: 6, "
            "refined_wm: 7, refined_gm: 8, refined_csf: 9, sfwm: 10, gm: 11, csf: 12 }");
}

}  // namespace
}  // namespace orvane
