#pragma once
// What the SS3T export records in the container header about how its FOD
// came about: the three tissue responses and, optionally, a BIDS-style
// description of the FOD image.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "multitissue/response.hpp"

namespace orvane {

// {"coefs": one array per shell row, "lmax": the degree}; non-finite
// coefficients are null.
nlohmann::json response_to_json(const ResponseFunction& response);

// {"csf", "gm", "wm"} and, when given, "step" (null when not finite).
nlohmann::json ss3t_responses_json(const ResponseFunction& wm, const ResponseFunction& gm,
                                   const ResponseFunction& csf, std::optional<double> step);

enum class ReferenceB0Source : std::uint8_t {
  UserMaskMedian,
  WhiteMatterSingleFibreMedian,
  WhiteMatterFractionMedian,
};

struct FodSidecarOptions {
  std::optional<double> intensity_normalization_target;
  std::optional<double> intensity_normalization_scale;
  std::string generator_name;
  std::string generator_version;
  std::string generator_description;
  std::optional<std::filesystem::path> gradient_nonlinearity_field;
  std::optional<std::string> response_estimator;
  double reference_b0_signal = 0.0;
  std::optional<ReferenceB0Source> reference_b0_source;
  std::uint64_t sh_degree = 0;
  bool absolute_scaling = false;
  bool external_response = false;
  bool noise_floor_compartment = false;
  bool linear_b_interpolation = false;
};

// The sidecar object; voxel sizes come from the columns of `affine` (the
// export's input affine, before any reorientation).
nlohmann::json fod_bids_sidecar(const FodSidecarOptions& options, const std::optional<std::filesystem::path>& source,
                                const std::array<std::array<double, 4>, 4>& affine);

// "bids::" and the path relative to the nearest ancestor directory holding
// a "dataset_description.json" file, else its file name.
std::string bids_uri(const std::filesystem::path& path);

}  // namespace orvane
