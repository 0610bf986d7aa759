// The SHORE container export below the Python layer: SH order resolution,
// the default mask, anisotropic power, reorientation of caller volumes and
// the order of its refusals.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "export/container_write.hpp"
#include "export/format_contents.hpp"
#include "shore/basis.hpp"
#include "shore/shore_export.hpp"
#include "shore/shore_projection.hpp"

namespace orvane {
namespace {

// The identity voxel-to-world affine, so no axis is reoriented.
constexpr tul::Affine kIdentity{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};

// Owns the values. The view borrows values.data(), so the Grid must outlive it and must not resize
// values meanwhile.
struct Grid {
  std::array<std::size_t, 4> shape;
  std::vector<float> values;
  StridedView<float, 4> view() const { return StridedView<float, 4>::c_order(values.data(), shape); }
};

// An isotropic-looking volume: every voxel has a non-zero first coefficient
// and a small anisotropic part, except voxel (0, 0, 0), which is all zero.
Grid volume(const ShoreBasis& basis, std::array<std::size_t, 3> dims) {
  // The last axis holds one channel per basis coefficient.
  Grid g{{dims[0], dims[1], dims[2], basis.size()}, {}};
  g.values.assign(dims[0] * dims[1] * dims[2] * basis.size(), 0.0f);
  // Starts at 1 so that voxel 0 stays all zero and is dropped by the default mask.
  for (std::size_t v = 1; v < dims[0] * dims[1] * dims[2]; ++v) {
    g.values[v * basis.size()] = 1.0f + static_cast<float>(v);
    // With order 2, channel 3 is the first n = 2, l = 2 entry, which gives voxels a small
    // anisotropic part.
    if (basis.size() > 3) g.values[v * basis.size() + 3] = 0.1f * static_cast<float>(v);
  }
  return g;
}

ShoreExportOptions plain_options() {
  // Peaks and global normalisation are off, so these tests exercise only the export rules
  // themselves.
  ShoreExportOptions options;
  options.peaks = false;
  options.global_normalize = false;
  return options;
}

std::string failure(const CoreResult<tul::TulStreamWriter>& result) {
  // Turns the result into a string, so refusal messages can be compared directly and success reads
  // as "<ok>".
  return result ? std::string("<ok>") : result.error().display();
}

TEST(ShoreExport, SHOrderDefaultsToTheEvenRadialOrder) {
  // The SH order is the largest even number not above the radial order, so 7 gives 6.
  for (const auto& [order, expected] : std::vector<std::pair<std::uint32_t, std::uint64_t>>{{8, 8}, {7, 6}, {0, 0}}) {
    const ShoreBasis basis = shore_basis_new(order, 700.0);
    const Grid g = volume(basis, {2, 1, 1});
    auto writer = export_shore_container(g.view(), kIdentity, std::nullopt, basis, {}, plain_options());
    ASSERT_TRUE(writer) << failure(writer);
    EXPECT_EQ(writer->sh_order, expected);
  }
}

TEST(ShoreExport, RefusalsComeInOrder) {
  const ShoreBasis basis = shore_basis_new(2, 700.0);
  const Grid g = volume(basis, {2, 1, 1});
  ShoreExportOptions options = plain_options();
  // Each step removes the previous refusal's cause, so the next check is the one reached.
  options.lmax = 3;
  EXPECT_EQ(failure(export_shore_container(g.view(), kIdentity, std::nullopt, basis, {}, options)),
            "lmax must be even, got 3");
  options.lmax = 4;
  EXPECT_EQ(failure(export_shore_container(g.view(), kIdentity, std::nullopt, basis, {}, options)),
            "lmax 4 exceeds radial_order 2; the SHORE basis has no ℓ > radial_order blocks");
  options.lmax = 2;
  const std::vector<std::uint8_t> mask(4, 1);
  // A 2×2×1 mask against a 2×1×1 coefficient grid.
  const auto wrong = StridedView<std::uint8_t, 3>::c_order(mask.data(), {2, 2, 1});
  EXPECT_EQ(failure(export_shore_container(g.view(), kIdentity, wrong, basis, {}, options)),
            "mask canonical shape [2, 2, 1] does not match coefficient spatial shape [2, 1, 1]");
  // The grid carries the 8 channels of order 2, while this basis expects 29.
  const ShoreBasis other = shore_basis_new(4, 500.0);
  EXPECT_EQ(failure(export_shore_container(g.view(), kIdentity, std::nullopt, other, {}, options)),
            "coefficients have " + std::to_string(basis.size()) + " channels" +
                ", but SHORE(radial_order=4, ζ=500) expects " + std::to_string(other.size()));
}

TEST(ShoreExport, DefaultMaskKeepsNonFiniteAndDropsSignedZeros) {
  NdArray<float, 4> v({3, 1, 1, 2});
  // Three voxels of two channels: {0, −0}, {NaN, 0} and {0, inf}.
  const float values[] = {0.0f, -0.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f,
                          0.0f, std::numeric_limits<float>::infinity()};
  std::copy(std::begin(values), std::end(values), v.data());
  const auto mask = default_export_mask(v);
  // A voxel is kept if any channel is non-zero or non-finite. Signed zeros count as zero.
  EXPECT_EQ(std::vector<std::uint8_t>(mask.flat().begin(), mask.flat().end()), (std::vector<std::uint8_t>{0, 1, 1}));
  // With zero channels there is nothing non-zero, so every voxel is dropped.
  const auto none = default_export_mask(NdArray<float, 4>({2, 1, 1, 0}));
  EXPECT_EQ(std::vector<std::uint8_t>(none.flat().begin(), none.flat().end()), (std::vector<std::uint8_t>{0, 0}));
}

TEST(ShoreExport, AnisotropicPowerOfARow) {
  // 15 entries hold degrees 0, 2 and 4 (1 + 5 + 9).
  std::vector<float> row(15, 0.0f);
  EXPECT_EQ(anisotropic_power_of_row(row, 4, 1e-5), 0.0f);
  EXPECT_EQ(anisotropic_power_of_row(row, 0, 1e-5), 0.0f);
  row[0] = 5.0f;  // degree 0 does not count
  row[3] = 2.0f;  // degree 2, m = 0
  row[10] = 1.0f; // degree 4, m = 0
  // Each degree contributes its sum of squares over 2l + 1: 2²/5 + 1²/9. The result is log(s) −
  // log(floor).
  const double s = 4.0 / 5.0 + 1.0 / 9.0;
  EXPECT_EQ(anisotropic_power_of_row(row, 4, 1e-5), static_cast<float>(std::log(s) - std::log(1e-5)));
  // With lmax 2 the degree-4 entry is ignored, leaving 0.8.
  EXPECT_EQ(anisotropic_power_of_row(row, 2, 1e-5), static_cast<float>(std::log(0.8) - std::log(1e-5)));
  // log(s) − log(10) is negative, and the result is clamped to 0.
  EXPECT_EQ(anisotropic_power_of_row(row, 4, 10.0), 0.0f);  // floored at 0
  row[4] = std::numeric_limits<float>::quiet_NaN();
  // A NaN in a counted degree makes the whole result NaN.
  EXPECT_TRUE(std::isnan(anisotropic_power_of_row(row, 4, 1e-5)));
}

TEST(ShoreExport, CallerVolumesFollowTheCoefficientsOntoRas) {
  const ShoreBasis basis = shore_basis_new(2, 700.0);
  const Grid g = volume(basis, {3, 1, 1});
  // x runs towards the left: the canonical grid reverses the first axis.
  const tul::Affine lps{{{-1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  const std::vector<float> extra{10.0f, 20.0f, 30.0f};
  const std::vector<NamedVolumeView> volumes{
      {"extra", StridedView<float, 3>::c_order(extra.data(), {3, 1, 1})}};
  auto writer = export_shore_container(g.view(), lps, std::nullopt, basis, volumes, plain_options());
  ASSERT_TRUE(writer) << failure(writer);
  // Voxel 0 (all zero) is last on the canonical grid and left out.
  EXPECT_EQ(writer->mask, (std::vector<std::uint8_t>{1, 1, 0}));
  // Two float32 values for the two kept voxels, read by memcpy. Caller volumes are reordered with
  // the coefficients and masked the same way.
  const auto& bytes = writer->dpv.at("extra").bytes;
  ASSERT_EQ(bytes.size(), 8u);
  float first = 0.0f, second = 0.0f;
  std::memcpy(&first, bytes.data(), 4);
  std::memcpy(&second, bytes.data() + 4, 4);
  EXPECT_EQ(first, 30.0f);
  EXPECT_EQ(second, 20.0f);
  // After reorientation the first affine entry is positive.
  EXPECT_GT(writer->voxel_to_rasmm[0], 0.0);
}

MicrostructureOptions quiet_maps() {
  MicrostructureOptions m;
  // Sets quiet so the microstructure maps run with quiet set.
  m.quiet = true;
  return m;
}

std::set<std::string> names_of(const tul::ArrayMap& map) {
  std::set<std::string> names;
  for (const auto& entry : map) names.insert(entry.first);
  return names;
}

// With every array asked for, the container holds what the format's writer
// reads and nothing it would drop.
TEST(ShoreExport, ComputesWhatTheFormatHolds) {
  const ShoreBasis basis = shore_basis_new(4, 700.0);
  const Grid g = volume(basis, {3, 2, 1});
  // All eight maps that the TUL formats hold.
  const std::set<std::string> maps{"anisotropic_power", "gfa", "rtop", "rtap", "rtpp", "msd", "qiv", "ng"};
  struct Case {
    OutputFormat format;
    bool fixels;
    std::set<std::string> dpv;
  };
  // Each format fixes whether fixels are written and which per-voxel maps survive. Every format
  // keeps exactly one SH array.
  const std::vector<Case> cases{
      {OutputFormat::TulArchive, true, maps},
      {OutputFormat::TulDirectory, true, maps},
      {OutputFormat::DipyPam5, true, maps},
      {OutputFormat::DsiStudioFz, true, {"gfa"}},
      {OutputFormat::DsiStudioFibGz, true, {"gfa"}},
      {OutputFormat::MrtrixFixelDirNifti, true, {}},
      {OutputFormat::MrtrixFixelDirMif, true, {}},
      {OutputFormat::MrtrixShImage, false, {}},
  };
  for (const Case& c : cases) {
    ShoreExportOptions options;
    options.microstructure = quiet_maps();
    options.contents = format_contents(c.format);
    auto writer = export_shore_container(g.view(), kIdentity, std::nullopt, basis, {}, options);
    ASSERT_TRUE(writer) << failure(writer);
    const std::string shown(output_format_name(c.format));
    // Fixel directions and per-fixel arrays must appear together.
    EXPECT_EQ(!writer->directions.empty(), c.fixels) << shown;
    EXPECT_EQ(names_of(writer->dpf).empty(), !c.fixels) << shown;
    EXPECT_EQ(names_of(writer->dpv), c.dpv) << shown;
    EXPECT_EQ(writer->sh.size(), 1u) << shown;
  }
}

// RTAP and RTPP take each voxel's axis from its first fixel: a format that
// held the maps but no fixels would still have them found, and so does an
// export with peaks off, which writes no fixels.
TEST(ShoreExport, MapsKeepTheirPeakAxesWithoutFixelsHeld) {
  const ShoreBasis basis = shore_basis_new(4, 700.0);
  const Grid g = volume(basis, {3, 2, 1});
  ShoreExportOptions options;
  options.microstructure = quiet_maps();
  auto everything = export_shore_container(g.view(), kIdentity, std::nullopt, basis, {}, options);
  // Only fixel storage is turned off; peak finding still runs.
  options.contents.fixels = false;
  auto maps_only = export_shore_container(g.view(), kIdentity, std::nullopt, basis, {}, options);
  ASSERT_TRUE(everything && maps_only);
  // The RTAP and RTPP bytes must not depend on whether fixels are kept.
  for (const char* name : {"rtap", "rtpp"}) EXPECT_EQ(maps_only->dpv.at(name).bytes, everything->dpv.at(name).bytes);
  // Restores default contents, then disables peak output.
  options.contents = FormatContents{};
  options.peaks = false;
  auto no_peaks = export_shore_container(g.view(), kIdentity, std::nullopt, basis, {}, options);
  ASSERT_TRUE(no_peaks);
  for (const char* name : {"rtap", "rtpp"}) {
    EXPECT_EQ(no_peaks->dpv.at(name).bytes, everything->dpv.at(name).bytes) << name;
    std::vector<float> values(no_peaks->dpv.at(name).bytes.size() / 4);
    std::memcpy(values.data(), no_peaks->dpv.at(name).bytes.data(), values.size() * 4);
    // Even without written peaks, the axis must come out finite in every voxel.
    for (float v : values) EXPECT_TRUE(std::isfinite(v)) << name;
  }
  EXPECT_TRUE(no_peaks->directions.empty());
  EXPECT_TRUE(no_peaks->dpf.empty());
  // GFA is absent when peaks are off.
  EXPECT_EQ(no_peaks->dpv.count("gfa"), 0u);
  // No fixels means every voxel's offset is 0.
  EXPECT_EQ(no_peaks->offsets, std::vector<std::uint32_t>(no_peaks->offsets.size(), 0u));
}

}  // namespace
}  // namespace orvane
