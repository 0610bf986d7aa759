#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "multitissue/response_estimation.hpp"
#include "tensor_line_fixture.hpp"

namespace orvane {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::size_t kDirections = 12;

// One voxel of a 1 x 1 x n line: its tensor-fit values and its b=0 signal.
struct VoxelSpec {
  double fa;
  double md;
  std::array<double, 3> diagonal;  // the tensor, diagonal
  double b0;
  double s0 = 1.0;
};

// A b=0 volume, then twelve directions at b=1000; the DWI signal of a voxel
// is b0 * exp(-b * md), slightly direction dependent.
std::pair<DwiInput, TensorMaps> line(const std::vector<VoxelSpec>& voxels) {
  const std::size_t n = voxels.size();
  GradientTable gtab;
  gtab.bvals.push_back(0.0);
  gtab.bvecs.push_back({0.0, 0.0, 0.0});
  for (std::size_t j = 0; j < kDirections; ++j) {
    const double z = 1.0 - (2.0 * static_cast<double>(j) + 1.0) / static_cast<double>(kDirections);
    const double r = std::sqrt(1.0 - z * z);
    const double phi = 2.399963 * static_cast<double>(j);
    gtab.bvals.push_back(1000.0);
    gtab.bvecs.push_back({r * std::cos(phi), r * std::sin(phi), z});
  }
  NdArray<float, 4> data({1, 1, n, gtab.size()});
  NdArray<bool, 3> mask({1, 1, n});
  TensorMaps maps = test::line_tensor_maps(n);
  for (std::size_t i = 0; i < n; ++i) {
    const VoxelSpec& v = voxels[i];
    mask(0, 0, i) = true;
    test::set_line_voxel(maps, i, v.s0, v.fa, v.md, v.diagonal, 2.0f);  // not normalised: the core scales it
    data(0, 0, i, 0) = static_cast<float>(v.b0);
    for (std::size_t j = 1; j < gtab.size(); ++j) {
      const double g = gtab.bvecs[j][0];
      data(0, 0, i, j) = static_cast<float>(v.b0 * std::exp(-1000.0 * v.md) * (1.0 + 0.2 * g * g));
    }
  }
  return {assemble_dwi_input(std::move(data), std::move(mask), std::move(gtab)), std::move(maps)};
}

const VoxelSpec kWm{0.8, 0.77e-3, {1.7e-3, 0.3e-3, 0.3e-3}, 1000.0};
const VoxelSpec kGm{0.1, 0.8e-3, {0.85e-3, 0.8e-3, 0.75e-3}, 1100.0};
const VoxelSpec kCsf{0.05, 3.0e-3, {3.0e-3, 3.0e-3, 3.0e-3}, 3000.0};

ResponseEstimationOptions legacy(double md_csf_pct = 30.0) {
  ResponseEstimationOptions options;
  options.legacy_selection = true;
  options.md_csf_pct = md_csf_pct;
  return options;
}

std::string failure(const std::pair<DwiInput, TensorMaps>& p, const ResponseEstimationOptions& options) {
  auto estimate = estimate_multitissue_responses(p.first, p.second, options);
  return estimate ? std::string("no failure") : estimate.error().display();
}

TEST(ZonalBasis, MatchesTheClosedFormLegendrePolynomials) {
  for (double c : {-1.0, -0.3, 0.0, 0.5, 1.0}) {
    double row[3];
    zonal_basis_row(c, row);
    const double p2 = (3.0 * c * c - 1.0) / 2.0;
    const double p4 = (35.0 * std::pow(c, 4) - 30.0 * c * c + 3.0) / 8.0;
    EXPECT_DOUBLE_EQ(row[0], std::sqrt(1.0 / (4.0 * M_PI)));
    EXPECT_NEAR(row[1], std::sqrt(5.0 / (4.0 * M_PI)) * p2, 1e-15);
    EXPECT_NEAR(row[2], std::sqrt(9.0 / (4.0 * M_PI)) * p4, 1e-15);
  }
}

TEST(LegacySelection, ClassesResponsesAndDiagnostics) {
  VoxelSpec wm2 = kWm, wm3 = kWm, wm4 = kWm;
  wm2.b0 = 2000.0;
  wm3.b0 = 4000.0;
  wm4.b0 = 3000.0;
  auto p = line({kWm, kGm, wm2, kCsf, wm3, kGm, wm4});
  auto estimate = estimate_multitissue_responses(p.first, p.second, legacy());
  ASSERT_TRUE(estimate) << estimate.error().display();
  const DhollanderDiagnostics& d = estimate->diagnostics;
  EXPECT_EQ(d.n_brain_voxels, 7u);
  EXPECT_EQ(d.n_wm_voxels, 4u);
  EXPECT_EQ(d.n_gm_voxels, 2u);
  EXPECT_EQ(d.n_csf_voxels, 1u);
  EXPECT_FALSE(d.stages);
  // Sorted MD: 4 WM, 2 GM, 1 CSF; index round(6 * 0.7) = 4 is a GM value.
  EXPECT_EQ(d.md_csf_threshold, static_cast<double>(static_cast<float>(kGm.md)));
  // The upper middle of the WM b=0 means 1000, 2000, 3000, 4000.
  EXPECT_EQ(d.wm_b0_median, 3000.0);
  const std::vector<int> wm_mask(estimate->wm_mask.flat().begin(), estimate->wm_mask.flat().end());
  EXPECT_EQ(wm_mask, (std::vector<int>{1, 0, 1, 0, 1, 0, 1}));
  EXPECT_EQ(estimate->csf_mask(0, 0, 3), 1);

  const double sqrt_4pi = 3.5449077018110318;
  ASSERT_EQ(estimate->gm.coeffs.size(), 2u);
  EXPECT_EQ(estimate->gm.lmax, 0u);
  EXPECT_DOUBLE_EQ(estimate->gm.coeffs[0][0], 1100.0 * sqrt_4pi);
  EXPECT_DOUBLE_EQ(estimate->csf.coeffs[0][0], 3000.0 * sqrt_4pi);
  ASSERT_EQ(estimate->wm.coeffs[0].size(), 5u);
  EXPECT_EQ(estimate->wm.lmax, 8u);
  EXPECT_DOUBLE_EQ(estimate->wm.coeffs[0][0], 2500.0 * sqrt_4pi);
  for (std::size_t k = 1; k < 5; ++k) EXPECT_EQ(estimate->wm.coeffs[0][k], 0.0);
}

TEST(LegacySelection, FailuresInTheirOrder) {
  const std::string wm_empty =
      "response estimation: no WM single-fiber voxels — lower fa_wm_threshold (0.7) or fiber_dominance_ratio (2)";
  const std::string class_empty = "response estimation: GM or CSF tissue class empty — check thresholds and brain mask";
  // A single voxel is never above its own MD.
  EXPECT_EQ(failure(line({kWm}), legacy()), class_empty);
  EXPECT_EQ(failure(line({kGm}), legacy()), wm_empty);
  // 0 %: the threshold is the largest MD, so no voxel is CSF.
  EXPECT_EQ(failure(line({kWm, kGm, kCsf}), legacy(0.0)), class_empty);
  // NaN percent takes index 0: the WM MD; GM and CSF both lie above it.
  EXPECT_EQ(failure(line({kWm, kGm, kCsf}), legacy(kNaN)), class_empty);
  // A WM candidate whose two smaller eigenvalues sum to 0 (not positive
  // definite, left out) is no WM voxel.
  VoxelSpec stick = kWm;
  stick.diagonal = {1.7e-3, 0.0, 0.0};
  EXPECT_EQ(failure(line({stick, kGm, kCsf}), legacy()), wm_empty);
  // A tensor that is not finite gives NaN eigenvalues: not positive definite,
  // left out.
  VoxelSpec broken = kWm;
  broken.diagonal = {kNaN, 0.3e-3, 0.3e-3};
  EXPECT_EQ(failure(line({broken, kGm, kCsf}), legacy()), wm_empty);
}

TEST(BrainVoxels, AllThreeZeroMapsExcludeAVoxelNaNDoesNot) {
  VoxelSpec empty{0.0, 0.0, {0.0, 0.0, 0.0}, 500.0, 0.0};
  VoxelSpec nan_md = kGm;
  nan_md.md = kNaN;
  nan_md.fa = 0.0;
  nan_md.s0 = 0.0;
  auto p = line({kWm, empty, kGm, nan_md, kCsf});
  // The maps hold the NaN, not the signal: give the voxel the GM signal.
  for (std::size_t j = 0; j < p.first.gtab.size(); ++j) p.first.data(0, 0, 3, j) = p.first.data(0, 0, 2, j);
  // The NaN voxel is a brain voxel whose fit failed: it enters neither the
  // MD list [WM, GM, CSF] (round(2 * 0.4) = 1 is GM) nor any class.
  auto estimate = estimate_multitissue_responses(p.first, p.second, legacy(60.0));
  ASSERT_TRUE(estimate) << estimate.error().display();
  EXPECT_EQ(estimate->diagnostics.n_brain_voxels, 4u);
  EXPECT_EQ(estimate->diagnostics.n_failed_fit_voxels, 1u);
  EXPECT_EQ(estimate->diagnostics.md_csf_threshold, static_cast<double>(static_cast<float>(kGm.md)));
  EXPECT_EQ(estimate->gm_mask(0, 0, 1) + estimate->wm_mask(0, 0, 1) + estimate->csf_mask(0, 0, 1), 0);
  EXPECT_EQ(estimate->gm_mask(0, 0, 3) + estimate->wm_mask(0, 0, 3) + estimate->csf_mask(0, 0, 3), 0);
  EXPECT_EQ(estimate->diagnostics.n_gm_voxels, 1u);
  EXPECT_EQ(failure(line({empty}), legacy()), "response estimation: no valid brain voxels");
}

TEST(ResponseEstimation, ShellAndCoverageChecks) {
  auto p = line({kWm, kGm, kCsf});
  p.first.gtab.bvals[5] = 2000.0;
  EXPECT_EQ(failure(p, legacy()),
            "response estimation: need exactly one b=0 + one DWI shell, got bvals [0.0, 1000.0, 2000.0]");
  auto q = line({kWm, kGm, kCsf});
  q.second.principal_dir = NdArray<float, 4>({1, 1, 3, 2});
  EXPECT_EQ(failure(q, legacy()),
            "response estimation: tensor map principal_dir has shape [1, 1, 3, 2], which does not match the data "
            "grid [1, 1, 3, 3]");
  auto r = line({kWm, kGm, kCsf});
  ResponseEstimationOptions high = legacy();
  high.lmax_wm = 24;  // thirteen coefficients from twelve directions
  EXPECT_EQ(failure(r, high), "zonal SH design matrix must be PD — check that cos_angles span enough range");
  high.lmax_wm = 7;
  auto odd = estimate_multitissue_responses(r.first, r.second, high);
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->wm.lmax, 7u);
  EXPECT_EQ(odd->wm.coeffs[1].size(), 4u);
}

TEST(ResponseEstimation, TensorMapsMustLieOnTheDataGrid) {
  // A larger map would be read by index and give other voxels' values.
  auto p = line({kWm, kGm, kCsf});
  p.second.fa = NdArray<float, 3>({1, 1, 4});
  EXPECT_EQ(failure(p, legacy()),
            "response estimation: tensor map fa has shape [1, 1, 4], which does not match the data grid [1, 1, 3]");
  auto q = line({kWm, kGm, kCsf});
  q.second.tensor = NdArray<float, 4>({1, 1, 3, 7});
  EXPECT_EQ(failure(q, legacy()),
            "response estimation: tensor map tensor has shape [1, 1, 3, 7], which does not match the data grid "
            "[1, 1, 3, 6]");
  auto r = line({kWm, kGm, kCsf});
  r.second.s0 = NdArray<float, 3>({2, 1, 3});
  EXPECT_EQ(failure(r, legacy()),
            "response estimation: tensor map s0 has shape [2, 1, 3], which does not match the data grid [1, 1, 3]");
}

// A voxel with one sample that is not finite is chosen for no tissue: the
// responses are those of the other voxels.
TEST(BrainVoxels, AVoxelWithANonFiniteSampleIsLeftOut) {
  const double sqrt_4pi = 3.5449077018110318;
  for (const std::size_t volume : {std::size_t{0}, std::size_t{5}}) {
    for (const float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
      VoxelSpec wm2 = kWm, wm3 = kWm, wm4 = kWm;
      wm2.b0 = 2000.0;
      wm3.b0 = 4000.0;
      wm4.b0 = 3000.0;
      auto p = line({kWm, kGm, wm2, kCsf, wm3, kGm, wm4});
      p.first.data(0, 0, 2, volume) = bad;
      auto estimate = estimate_multitissue_responses(p.first, p.second, legacy());
      ASSERT_TRUE(estimate) << estimate.error().display();
      EXPECT_EQ(estimate->diagnostics.n_brain_voxels, 6u);
      EXPECT_EQ(estimate->diagnostics.n_wm_voxels, 3u);
      const std::vector<int> wm_mask(estimate->wm_mask.flat().begin(), estimate->wm_mask.flat().end());
      EXPECT_EQ(wm_mask, (std::vector<int>{1, 0, 0, 0, 1, 0, 1}));
      EXPECT_DOUBLE_EQ(estimate->wm.coeffs[0][0], (1000.0 + 4000.0 + 3000.0) / 3.0 * sqrt_4pi);
      for (const auto* response : {&estimate->wm, &estimate->gm, &estimate->csf}) {
        for (const auto& row : response->coeffs) {
          for (double c : row) EXPECT_TRUE(std::isfinite(c));
        }
      }
    }
  }
}

TEST(ClassRecords, VoxelsOutsideTheBrainAreDropped) {
  const std::vector<std::size_t> record_at{0, std::numeric_limits<std::size_t>::max(), 1};
  ByteMask mask({1, 1, 3});
  for (auto& b : mask.flat()) b = 1;
  auto [members, taken] = class_voxel_records({1, 1, 3}, record_at, mask);
  EXPECT_EQ(members, (ClassList{0, 1}));
  EXPECT_EQ(taken(0, 0, 1), 0);
  EXPECT_EQ(count_mask_voxels(taken), 2u);
}

}  // namespace
}  // namespace orvane
