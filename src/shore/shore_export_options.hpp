#pragma once
// Every choice of one SHORE export, made once per call by the Python
// function and only read afterwards by the container export.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "export/format_contents.hpp"
#include "shore/microstructure_maps.hpp"
#include "tul/peak_finder.hpp"

namespace orvane {

// Names of the arrays the export computes itself.
inline constexpr std::string_view kShoreGfaName = "gfa";
inline constexpr std::string_view kShoreAnisotropicPowerName = "anisotropic_power";
inline constexpr std::string_view kShoreQaName = "qa";
inline constexpr std::string_view kShoreAmplitudeName = "amplitude";
inline constexpr std::string_view kShoreDispersionName = "dispersion";

struct ShoreExportOptions {
  // Extract fixels (peaks) with their per-fixel scalars and the GFA map.
  bool peaks = true;
  tul::PeakFinderParams peak_params;
  // Name of the SH array in the container.
  std::string field_name = "coefficients";
  // The value whose natural logarithm the anisotropic power subtracts.
  double anisotropic_power_floor = 1e-5;
  // Seconds between progress lines; values below 1 count as 1.
  std::uint64_t progress_interval_secs = 30;
  // Scale every SH row by the largest hemisphere amplitude spread (QA).
  bool global_normalize = true;
  // Write the per-voxel array "anisotropic_power".
  bool anisotropic_power = true;
  // No progress thread, no progress lines and no notes on standard error.
  bool quiet = true;
  // Requested SH order; absent: the radial order rounded down to even.
  std::optional<std::uint32_t> lmax;
  // Add the microstructure maps with these options; absent: no maps.
  std::optional<MicrostructureOptions> microstructure;
  // What the output format holds: of the arrays chosen above, only those it
  // holds are computed (the default holds everything).
  FormatContents contents;
};

// The work an export with these options does: the arrays it would write
// that its format holds. `peaks`: the fixels are found and go into the
// container; `axes`: each voxel's first fixel is found for RTAP and RTPP,
// which take their axis from it, with `peaks` off too, so that the maps do
// not depend on whether the fixels are written.
struct ShoreExportWork {
  bool peaks = false;
  bool gfa = false;
  bool anisotropic_power = false;
  bool microstructure = false;
  bool axes = false;
};
ShoreExportWork shore_export_work(const ShoreExportOptions& options);

}  // namespace orvane
