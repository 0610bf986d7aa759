/*
 * Builds the JSON records the SS3T export puts in a container header: each response function as
 * its coefficient rows and lmax, the three tissue responses together with an optional step, and a
 * BIDS-style sidecar that describes the FOD and its processing. Every number passes through
 * number(), so a non-finite value is written as null. Paths in the sidecar become "bids::" URIs,
 * relative to the nearest ancestor directory that holds a dataset_description.json file.
 */
#include "export/ss3t_header.hpp"

#include <cmath>
#include <system_error>

namespace orvane {

namespace fs = std::filesystem;

namespace {

// A NaN or infinite value becomes JSON null, so every numeric field holds either a finite number
// or null.
nlohmann::json number(double value) { return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(); }

const char* source_name(ReferenceB0Source source) {
  switch (source) {
    case ReferenceB0Source::UserMaskMedian:
      return "UserMaskMedian";
    case ReferenceB0Source::WhiteMatterSingleFibreMedian:
      return "WhiteMatterSingleFibreMedian";
    case ReferenceB0Source::WhiteMatterFractionMedian:
      return "WhiteMatterFractionMedian";
  }
  // Reached only for a value outside the three enumerators; such a value is named like
  // UserMaskMedian.
  return "UserMaskMedian";
}

// A directory is a dataset root when dataset_description.json exists in it and is not a directory;
// an error from the status query counts as not a root.
bool is_dataset_root(const fs::path& directory) {
  std::error_code ec;
  const fs::file_status status = fs::status(directory / "dataset_description.json", ec);
  return !ec && fs::exists(status) && !fs::is_directory(status);
}

}  // namespace

nlohmann::json response_to_json(const ResponseFunction& response) {
  nlohmann::json rows = nlohmann::json::array();
  // Each coefficient row becomes its own array, so the row structure is kept: two rows of three
  // values give [[a,b,c],[d,e,f]].
  for (const std::vector<double>& row : response.coeffs) {
    nlohmann::json values = nlohmann::json::array();
    for (double v : row) values.push_back(number(v));
    rows.push_back(std::move(values));
  }
  return nlohmann::json{{"coefs", std::move(rows)}, {"lmax", response.lmax}};
}

nlohmann::json ss3t_responses_json(const ResponseFunction& wm, const ResponseFunction& gm,
                                   const ResponseFunction& csf, std::optional<double> step) {
  nlohmann::json out = nlohmann::json::object();
  out["wm"] = response_to_json(wm);
  out["gm"] = response_to_json(gm);
  out["csf"] = response_to_json(csf);
  // Without a step the key is absent rather than null; a given step that is not finite is written
  // as null.
  if (step) out["step"] = number(*step);
  return out;
}

nlohmann::json fod_bids_sidecar(const FodSidecarOptions& options, const std::optional<fs::path>& source,
                                const std::array<std::array<double, 4>, 4>& affine) {
  static constexpr const char* kRelative =
      "White matter fiber orientation distribution from continuous-b multi-tissue constrained spherical "
      "deconvolution, normalized per voxel by the b=0 signal. NOT in AFD units: see FODScaling.";
  static constexpr const char* kAbsolute =
      "White matter fiber orientation distribution from continuous-b multi-tissue constrained spherical "
      "deconvolution, in absolute signal units suitable for apparent fiber density (AFD) and SIFT2 "
      "quantification.";
  nlohmann::json out = nlohmann::json::object();
  out["Description"] = options.absolute_scaling ? kAbsolute : kRelative;
  out["FODScaling"] = options.absolute_scaling ? "Absolute" : "PerVoxelB0";
  out["GeneratedBy"] = nlohmann::json::array({nlohmann::json{{"Description", options.generator_description},
                                                             {"Name", options.generator_name},
                                                             {"Version", options.generator_version}}});
  out["GradientNonlinearityCorrection"] = options.gradient_nonlinearity_field ? "PerVoxelGradientTable" : "None";
  if (options.gradient_nonlinearity_field) {
    out["GradientNonlinearityField"] = bids_uri(*options.gradient_nonlinearity_field);
  }
  out["IntensityNormalization"] = options.intensity_normalization_target ? "mtnormalise" : "none";
  // The scale is nested under the target: a scale given without a target is not written.
  if (options.intensity_normalization_target) {
    out["IntensityNormalizationTarget"] = number(*options.intensity_normalization_target);
    if (options.intensity_normalization_scale) {
      out["IntensityNormalizationScale"] = number(*options.intensity_normalization_scale);
    }
  }
  out["NoiseFloorCompartment"] = options.noise_floor_compartment;
  out["QuantitativeFODScaling"] = options.absolute_scaling;
  if (options.reference_b0_source) {
    out["ReferenceB0Signal"] = number(options.reference_b0_signal);
    out["ReferenceB0Source"] = source_name(*options.reference_b0_source);
    out["ReferenceB0Statistic"] = "median";
    out["ReferenceB0TargetIntensity"] = 1000.0;
  }
  out["ResponseBInterpolation"] = options.linear_b_interpolation ? "Linear" : "Nearest";
  if (options.response_estimator) out["ResponseEstimator"] = *options.response_estimator;
  out["ResponseFunctionSource"] = options.external_response ? "External" : "Estimated";
  out["Sources"] = source ? nlohmann::json::array({bids_uri(*source)}) : nlohmann::json::array();
  out["SphericalHarmonicBasis"] = "MRtrix3";
  out["SphericalHarmonicDegree"] = options.sh_degree;
  out["Units"] = "arbitrary";
  // Each voxel size is the length of column c of the affine's upper 3x3 block, so rotation does
  // not change it: a column (0, 2, 0) gives 2 mm.
  std::array<double, 3> sizes{};
  for (std::size_t c = 0; c < 3; ++c) {
    sizes[c] = std::sqrt(affine[0][c] * affine[0][c] + affine[1][c] * affine[1][c] + affine[2][c] * affine[2][c]);
  }
  out["VoxelSizeMM"] = nlohmann::json::array({number(sizes[0]), number(sizes[1]), number(sizes[2])});
  out["VoxelVolumeMM3"] = number((sizes[0] * sizes[1]) * sizes[2]);
  return out;
}

std::string bids_uri(const fs::path& path) {
  std::error_code ec;
  // If canonicalisation fails, for instance because the file does not exist, the path is used as
  // given, and a relative path ends the upward walk at the empty path.
  fs::path resolved = fs::canonical(path, ec);
  if (ec) resolved = path;
  // The walk starts at the file's parent, and the first root found wins: /data/ds/sub-01/dwi.nii
  // under root /data/ds gives bids::sub-01/dwi.nii.
  for (fs::path directory = resolved.parent_path(); !directory.empty(); directory = directory.parent_path()) {
    if (is_dataset_root(directory)) return "bids::" + resolved.lexically_relative(directory).string();
    // A filesystem root is its own parent, so the walk stops there instead of looping forever.
    if (directory == directory.parent_path()) break;
  }
  // With no dataset root above the file, only its file name is given.
  const fs::path name = resolved.filename();
  return "bids::" + name.string();
}

}  // namespace orvane
