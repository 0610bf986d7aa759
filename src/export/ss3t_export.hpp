#pragma once
// The SS3T export: WM FOD, GM and CSF volumes with their responses become one
// validated container (SH coefficients, tissue values, WM fixels with their
// amplitude and dispersion, the responses in the header), written in one
// output format. The MRtrix SH image holds the WM coefficients alone: it is
// checked by the same rules but written straight from the WM volume, without
// a container or fixels. The volumes are read in place, on the calling
// thread, and must stay unchanged for the duration of the call.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/array.hpp"
#include "core/core_error.hpp"
#include "export/format_contents.hpp"
#include "export/output_format.hpp"
#include "export/ss3t_header.hpp"
#include "export/target_replace.hpp"
#include "multitissue/response.hpp"
#include "tul/nifti_canon.hpp"

namespace orvane {

// The names of what the export writes: the WM coefficients, the per-voxel
// tissue values (the noise floor only when given), the per-fixel values, and
// the header key of the responses that the Python function gives.
inline constexpr std::string_view kSs3tShName = "coefficients";
inline constexpr std::string_view kSs3tGmName = "gm";
inline constexpr std::string_view kSs3tCsfName = "csf";
inline constexpr std::string_view kSs3tNoiseFloorName = "noise_floor";
inline constexpr std::string_view kSs3tAmplitudeName = "amplitude";
inline constexpr std::string_view kSs3tDispersionName = "dispersion";
inline constexpr std::string_view kSs3tResponseKey = "ss3t_responses";

// The per-voxel maps the export writes, in the order it writes them.
std::vector<std::string> ss3t_export_dpv_names(bool noise_floor);

struct Ss3tExportRequest {
  std::filesystem::path target;
  tul::Affine affine{};                          // voxel to world, as given
  std::optional<std::filesystem::path> source;  // the FOD's source image (sidecar only)
  StridedView<std::uint8_t, 3> mask;
  StridedView<float, 4> wm;   // X x Y x Z x C tournier07 coefficients
  StridedView<float, 4> gm;   // X x Y x Z x 1
  StridedView<float, 4> csf;  // X x Y x Z x 1
  std::uint64_t lmax_wm = 0;
  const ResponseFunction* wm_response = nullptr;
  const ResponseFunction* gm_response = nullptr;
  const ResponseFunction* csf_response = nullptr;
  std::string response_key{kSs3tResponseKey};
  std::optional<double> step;
  std::optional<StridedView<float, 4>> noise_floor;  // X x Y x Z x 1
  bool overwrite = false;
  OutputFormat format = OutputFormat::TulArchive;
  // Fixels below this amplitude are dropped; a positive median fraction
  // replaces it by that fraction of the median voxel maximum.
  float amplitude_threshold = 0.0f;
  float median_fraction = 0.0f;
  std::optional<FodSidecarOptions> sidecar;
  // What `format` holds: the SH array and the tissue maps are gathered only
  // when it does (the default holds everything). The SH image is written
  // from the WM volume whatever this says.
  FormatContents contents;
};

// A success reports what a replaced target left behind (target_replace.hpp).
CoreResult<Placed> export_ss3t_container(const Ss3tExportRequest& request);

}  // namespace orvane
