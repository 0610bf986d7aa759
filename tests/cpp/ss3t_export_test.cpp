// The SS3T export's header records (responses, BIDS sidecar, BIDS URIs) and
// the options that only the core offers: the median-fraction threshold, the
// noise-floor map and the sidecar in the written header.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "export/ss3t_export.hpp"
#include "export/ss3t_header.hpp"
#include "tul/mrtrix_sh.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::random_device device;
    // Each instance gets its own directory under the system temp directory, named with a random
    // suffix.
    path_ = fs::temp_directory_path() / ("ss3t_export_test_" + std::to_string(device()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    // The error_code overload is used, so a failed removal is ignored instead of throwing from the
    // destructor.
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  // This writes an empty JSON object; the temporary stream closes at the end of the statement.
  std::ofstream(p) << "{}";
}

TEST(Ss3tResponses, RowsLmaxAndStep) {
  const ResponseFunction wm{{{1.0, 2.0}, {3.0, std::nan("")}, {5.0, 6.0}}, 8};
  const ResponseFunction gm{{{0.5}}, 0};
  const ResponseFunction csf{{}, 0};
  const nlohmann::json without = ss3t_responses_json(wm, gm, csf, std::nullopt);
  // nlohmann::json orders object keys alphabetically, hence csf, gm, wm. The NaN coefficient is
  // written as null, and with no step no step key appears.
  EXPECT_EQ(without.dump(),
            R"({"csf":{"coefs":[],"lmax":0},"gm":{"coefs":[[0.5]],"lmax":0},)"
            R"("wm":{"coefs":[[1.0,2.0],[3.0,null],[5.0,6.0]],"lmax":8}})");
  // A NaN step keeps its key, with a null value.
  EXPECT_TRUE(ss3t_responses_json(wm, gm, csf, std::nan("")).at("step").is_null());
  EXPECT_EQ(ss3t_responses_json(wm, gm, csf, 0.25).at("step"), 0.25);
}

TEST(BidsUri, RelativeToTheNearestDatasetRoot) {
  TempDir dir;
  const fs::path source = dir.path() / "sub-01" / "dwi" / "x.nii.gz";
  touch(source);
  // The file exists, but no dataset_description.json lies above it, so only the file name remains.
  EXPECT_EQ(bids_uri(source), "bids::x.nii.gz");
  touch(dir.path() / "dataset_description.json");
  // With the description file at the temp root, the URI is the path relative to that root.
  EXPECT_EQ(bids_uri(source), "bids::" + (fs::path("sub-01") / "dwi" / "x.nii.gz").string());
  // A directory of that name is not a dataset root.
  fs::create_directories(dir.path() / "sub-01" / "dataset_description.json");
  EXPECT_EQ(bids_uri(source), "bids::" + (fs::path("sub-01") / "dwi" / "x.nii.gz").string());
  // A path whose directories do not exist still resolves against the root, written with a forward
  // slash.
  EXPECT_EQ(bids_uri(dir.path() / "missing" / "y.nii"), "bids::missing/y.nii");
  EXPECT_EQ(bids_uri(fs::path("/no/such/dir/z.mif")), "bids::z.mif");
}

TEST(FodSidecar, KeysFollowTheOptions) {
  // The diagonal −2, 2, −2.5 gives voxel sizes 2, 2 and 2.5 as absolute values, and a volume of 2
  // × 2 × 2.5 = 10 mm³.
  tul::Affine affine{{{-2, 0, 0, 10}, {0, 2, 0, 0}, {0, 0, -2.5, 0}, {0, 0, 0, 1}}};
  FodSidecarOptions options;
  options.generator_name = "gen";
  options.generator_version = "1.0";
  options.generator_description = "desc";
  options.intensity_normalization_scale = 3.0;  // ignored without a target
  options.reference_b0_signal = 123.0;          // ignored without a source
  options.sh_degree = 8;
  const nlohmann::json plain = fod_bids_sidecar(options, std::nullopt, affine);
  EXPECT_EQ(plain.at("IntensityNormalization"), "none");
  EXPECT_FALSE(plain.contains("IntensityNormalizationScale"));
  EXPECT_FALSE(plain.contains("IntensityNormalizationTarget"));
  EXPECT_FALSE(plain.contains("ReferenceB0Signal"));
  EXPECT_FALSE(plain.contains("ReferenceB0TargetIntensity"));
  EXPECT_FALSE(plain.contains("GradientNonlinearityField"));
  EXPECT_FALSE(plain.contains("ResponseEstimator"));
  EXPECT_EQ(plain.at("FODScaling"), "PerVoxelB0");
  EXPECT_EQ(plain.at("Description").get<std::string>().size(), 185u);
  EXPECT_EQ(plain.at("VoxelSizeMM"), nlohmann::json({2.0, 2.0, 2.5}));
  EXPECT_EQ(plain.at("VoxelVolumeMM3"), 10.0);
  EXPECT_EQ(plain.at("Sources"), nlohmann::json::array());
  EXPECT_EQ(plain.at("GeneratedBy"), nlohmann::json::parse(R"([{"Description":"desc","Name":"gen","Version":"1.0"}])"));
  // Exactly 15 keys are present, so none of the unused options adds one.
  EXPECT_EQ(plain.size(), 15u);

  options.intensity_normalization_target = 0.28;
  options.reference_b0_source = ReferenceB0Source::WhiteMatterFractionMedian;
  options.absolute_scaling = true;
  options.response_estimator = "dhollander";
  options.gradient_nonlinearity_field = fs::path("/no/where/grad.nii");
  // Source and field paths that do not exist give bare file names in their URIs.
  const nlohmann::json full = fod_bids_sidecar(options, fs::path("/no/where/dwi.nii.gz"), affine);
  EXPECT_EQ(full.at("IntensityNormalization"), "mtnormalise");
  EXPECT_EQ(full.at("IntensityNormalizationScale"), 3.0);
  EXPECT_EQ(full.at("ReferenceB0Source"), "WhiteMatterFractionMedian");
  EXPECT_EQ(full.at("ReferenceB0Signal"), 123.0);
  EXPECT_EQ(full.at("ReferenceB0TargetIntensity"), 1000.0);
  EXPECT_EQ(full.at("FODScaling"), "Absolute");
  EXPECT_EQ(full.at("Description").get<std::string>().size(), 204u);
  EXPECT_EQ(full.at("GradientNonlinearityField"), "bids::grad.nii");
  EXPECT_EQ(full.at("Sources"), nlohmann::json({"bids::dwi.nii.gz"}));
  // The options add eight keys to the plain 15.
  EXPECT_EQ(full.size(), 23u);
}

// Voxels in a row along x, voxel i holding a single fibre along z scaled by
// `scale[i]` (0 for none).
struct Grid {
  std::vector<std::uint8_t> mask;
  // There are 15 tournier07 coefficients per voxel, for lmax 4 (1 + 5 + 9).
  std::vector<float> wm;
  std::vector<float> gm;
  std::vector<float> csf;
  std::vector<float> noise;
};

Grid row_of_fibres(const std::vector<float>& scale) {
  const std::array<tul::Direction, 1> z{{{0.0f, 0.0f, 1.0f}}};
  // This is the tournier07 basis at z, one row of 15 values.
  const tul::ShMatrix basis = tul::tournier07_basis_matrix(z, 4);
  Grid g;
  for (std::size_t i = 0; i < scale.size(); ++i) {
    g.mask.push_back(1);
    // The coefficients are the basis at z times the scale: a truncated spike along z whose peak
    // grows with the scale. Scale 0 leaves a voxel with no fibre.
    for (int k = 0; k < 15; ++k) g.wm.push_back(scale[i] * basis(0, k));
    g.gm.push_back(0.1f * static_cast<float>(i));
    g.csf.push_back(0.2f);
    // Noise 0.5 + i gives 0.5 and 1.5 for two voxels, the values the noise-floor test reads back.
    g.noise.push_back(0.5f + static_cast<float>(i));
  }
  return g;
}

template <class T>
std::vector<T> read_values(const fs::path& p) {
  // A missing file reads as no bytes, and a trailing partial element is dropped by the integer
  // division.
  std::ifstream in(p, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string bytes = buffer.str();
  std::vector<T> out(bytes.size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

struct Written {
  std::vector<std::uint32_t> offsets;
  std::vector<float> amplitude;
  nlohmann::json header;
};

// This writes one row of fibres as a directory container and reads back the offsets, the
// amplitudes and the parsed header.
Written export_row(const std::vector<float>& scale, float fraction, bool with_extras, const fs::path& target) {
  const Grid g = row_of_fibres(scale);
  const std::size_t n = scale.size();
  const ResponseFunction wm{{{1.0, 0.5, 0.1}}, 4};
  const ResponseFunction other{{{1.0}}, 0};
  Ss3tExportRequest request;
  request.target = target;
  request.affine = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  request.mask = StridedView<std::uint8_t, 3>::c_order(g.mask.data(), {n, 1, 1});
  request.wm = StridedView<float, 4>::c_order(g.wm.data(), {n, 1, 1, 15});
  request.gm = StridedView<float, 4>::c_order(g.gm.data(), {n, 1, 1, 1});
  request.csf = StridedView<float, 4>::c_order(g.csf.data(), {n, 1, 1, 1});
  request.lmax_wm = 4;
  request.wm_response = &wm;
  request.gm_response = &other;
  request.csf_response = &other;
  request.format = OutputFormat::TulDirectory;
  request.amplitude_threshold = 1e9f;  // a positive fraction overrides it
  request.median_fraction = fraction;
  if (with_extras) {
    request.noise_floor = StridedView<float, 4>::c_order(g.noise.data(), {n, 1, 1, 1});
    request.step = 0.5;
    request.response_key = "responses";
    request.sidecar = FodSidecarOptions{};
    request.amplitude_threshold = 0.0f;
  }
  const CoreResult<Placed> result = export_ss3t_container(request);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().display());
  Written w;
  // offsets holds n + 1 running totals of fixels per voxel, so {0, 0, 1, 2, 3} means voxel 0 has
  // none and each other voxel has one.
  w.offsets = read_values<std::uint32_t>(target / "offsets.uint32");
  w.amplitude = read_values<float>(target / "dpf" / "amplitude.float32");
  std::ifstream header(target / "header.json");
  // The header must parse; nlohmann::json::parse throws on malformed input.
  w.header = nlohmann::json::parse(header);
  return w;
}

TEST(Ss3tExport, MedianFractionThreshold) {
  TempDir dir;
  // Maxima proportional to 1, 2, 3, 4: the upper middle value is 3, so 0.5 keeps 2, 3 and 4
  // (1.5 lies between 1 and 2).
  const Written even = export_row({1.0f, 2.0f, 3.0f, 4.0f}, 0.5f, false, dir.path() / "even");
  EXPECT_EQ(even.offsets, (std::vector<std::uint32_t>{0, 0, 1, 2, 3}));
  // Maxima 1, 2, 3 with fraction 1.0: the median 2 itself is kept.
  const Written odd = export_row({3.0f, 1.0f, 2.0f}, 1.0f, false, dir.path() / "odd");
  // The threshold is 1.0 × 2 = 2, so voxel 1 (maximum 1) drops and voxels 0 and 2 keep one fixel
  // each.
  EXPECT_EQ(odd.offsets, (std::vector<std::uint32_t>{0, 1, 1, 2}));
  // No voxel with a positive maximum: every (absent) candidate passes t = 0.
  const Written none = export_row({0.0f, 0.0f}, 0.5f, false, dir.path() / "none");
  EXPECT_EQ(none.offsets, (std::vector<std::uint32_t>{0, 0, 0}));
}

TEST(Ss3tExport, NoiseFloorStepAndSidecar) {
  TempDir dir;
  const Written w = export_row({1.0f, 0.0f}, 0.0f, true, dir.path() / "extras");
  EXPECT_EQ(read_values<float>(dir.path() / "extras" / "dpv" / "noise_floor.float32"),
            (std::vector<float>{0.5f, 1.5f}));
  EXPECT_EQ(w.header.at("responses").at("step"), 0.5);
  // The responses go under the requested key, with no ss3t_responses entry beside it.
  EXPECT_FALSE(w.header.contains("ss3t_responses"));
  EXPECT_EQ(w.header.at("bids").at("SphericalHarmonicBasis"), "MRtrix3");
  // Voxel 0 carries a fibre and voxel 1 none, so the offsets are {0, 1, 1}.
  EXPECT_EQ(w.offsets, (std::vector<std::uint32_t>{0, 1, 1}));
}

// The maps written are the names the early checks protect, from one list.
TEST(Ss3tExport, WritesTheMapsItsChecksProtect) {
  TempDir dir;
  for (const bool noise : {false, true}) {
    const fs::path target = dir.path() / (noise ? "with" : "without");
    export_row({1.0f, 0.0f}, 0.0f, noise, target);
    std::vector<std::string> written;
    // The sorted file stems in dpv must equal the protected list for the same noise setting.
    for (const auto& entry : fs::directory_iterator(target / "dpv")) written.push_back(entry.path().stem().string());
    std::sort(written.begin(), written.end());
    std::vector<std::string> protected_names = ss3t_export_dpv_names(noise);
    std::sort(protected_names.begin(), protected_names.end());
    EXPECT_EQ(written, protected_names);
  }
}

TEST(Ss3tExport, NoiseFloorShapeIsChecked) {
  TempDir dir;
  const Grid g = row_of_fibres({1.0f, 1.0f});
  const ResponseFunction r{{{1.0}}, 0};
  // Four zeros are viewed as 2 × 1 × 1 × 2: the right grid, but two channels instead of one.
  const std::vector<float> noise(4, 0.0f);
  Ss3tExportRequest request;
  request.target = dir.path() / "x";
  request.affine = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
  request.mask = StridedView<std::uint8_t, 3>::c_order(g.mask.data(), {2, 1, 1});
  request.wm = StridedView<float, 4>::c_order(g.wm.data(), {2, 1, 1, 15});
  request.gm = StridedView<float, 4>::c_order(g.gm.data(), {2, 1, 1, 1});
  request.csf = StridedView<float, 4>::c_order(g.csf.data(), {2, 1, 1, 1});
  request.noise_floor = StridedView<float, 4>::c_order(noise.data(), {2, 1, 1, 2});
  request.lmax_wm = 4;
  request.wm_response = request.gm_response = request.csf_response = &r;
  request.format = OutputFormat::TulDirectory;
  const CoreResult<Placed> result = export_ss3t_container(request);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "noise-floor volume must be [2, 1, 1] with one channel; got [2, 1, 1, 2]");
  // The refused export leaves nothing at the target.
  EXPECT_FALSE(fs::exists(dir.path() / "x"));

  const std::vector<float> two(4, 0.0f);
  request.noise_floor.reset();
  // With the noise floor removed, a two-channel GM is refused next, and its message names both
  // channel counts.
  request.gm = StridedView<float, 4>::c_order(two.data(), {2, 1, 1, 2});
  const CoreResult<Placed> channels = export_ss3t_container(request);
  ASSERT_FALSE(channels.has_value());
  EXPECT_EQ(channels.error().display(), "expected GM and CSF to have one channel each (l=0); got gm=2 csf=1");
}

}  // namespace
}  // namespace orvane
