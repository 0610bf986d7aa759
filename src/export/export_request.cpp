#include "export/export_request.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include "core/format.hpp"
#include "shore/shore_export.hpp"
#include "tul/component_name.hpp"
#include "tul/formats/fib_records.hpp"
#include "tul/formats/pam5.hpp"
#include "tul/message.hpp"
#include "tul/peak_degree.hpp"
#include "tul/tul_file.hpp"

namespace orvane {

namespace {

// Below this, the determinant of the column-normalised 3 x 3 part (the
// volume of the unit voxel-axis directions) means the axes are dependent.
constexpr double kDependentAxes = 1e-9;

constexpr std::string_view kPlainName =
    "is not a plain file name (empty, '.', '..', or holding '/', '\\', ':', NUL or a control character)";

// The longest `dpvs` name, in bytes of UTF-8. The container formats store a
// one-column per-voxel array in the file "dpv/NAME.DTYPE", whose last
// component is the name and 8 bytes more for the longest DTYPE (".float32",
// as the maps are; ".float16" and ".float64" are as long, the integer ones
// shorter). A file system holds at most 255 bytes in one component of a
// path (`tul::kMaxComponentBytes`), and a ZIP member is extracted under the
// same limit, so a longer name fails the folder only when it is written,
// after the whole computation, and leaves an archive no one can unpack.
// Every format takes the same names, as it takes the same plain ones, so
// that a request good in one format is good in all.
constexpr std::size_t kMaxFileNameBytes = tul::kMaxComponentBytes;
constexpr std::string_view kLongestDpvSuffix = ".float32";
constexpr std::size_t kMaxDpvNameBytes = kMaxFileNameBytes - kLongestDpvSuffix.size();

// Formats that store every array of the container in a file named after it.
bool names_arrays_as_files(OutputFormat format) {
  return format == OutputFormat::TulArchive || format == OutputFormat::TulDirectory;
}

// Formats whose writer reads the SH coefficients under the fixed name
// "coefficients".
bool reads_coefficients_by_name(OutputFormat format) {
  return format == OutputFormat::MrtrixShImage || format == OutputFormat::DipyPam5 ||
         format == OutputFormat::DsiStudioFz || format == OutputFormat::DsiStudioFibGz;
}

bool is_fixel_directory(OutputFormat format) {
  return format == OutputFormat::MrtrixFixelDirNifti || format == OutputFormat::MrtrixFixelDirMif;
}

// Why the name must be plain in this format: a file named after it, or a
// record or dataset of that name (PAM5 would read "a/b" as a path in the
// file), and one rule for every format.
std::string_view plain_name_reason(OutputFormat format) {
  if (names_arrays_as_files(format)) return " stores each array in a file named after it";
  if (format == OutputFormat::DipyPam5) return " stores each map as a dataset named after it in the group \"pam\"";
  return " takes the same plain names as every format";
}

CoreError unplain_name(std::string_view what, std::string_view name, OutputFormat format) {
  return CoreError::other(std::string(what) + " " + tul::quoted_text(name, tul::QuoteStyle::invisible) + " " +
                          std::string(kPlainName) + ", and " + std::string(output_format_name(format)) +
                          std::string(plain_name_reason(format)));
}

CoreError long_dpv_name(std::string_view name, OutputFormat format) {
  const std::string file = "dpv/NAME" + std::string(kLongestDpvSuffix);
  const std::string why = names_arrays_as_files(format)
                              ? std::string(output_format_name(format)) + " stores each map in the file " + file +
                                    ", and a file name holds at most " + std::to_string(kMaxFileNameBytes) + " bytes"
                              : std::string(output_format_name(format)) +
                                    " takes the same names as every format, and tul-directory and tul-archive store "
                                    "each map in the file " +
                                    file + ", whose name holds at most " + std::to_string(kMaxFileNameBytes) +
                                    " bytes";
  return CoreError::other("dpvs name must hold at most " + std::to_string(kMaxDpvNameBytes) + " bytes, got " +
                          std::to_string(name.size()) + ": " + why + "; the name is " +
                          tul::quoted_text(name, tul::QuoteStyle::invisible));
}

// The SH array is stored in the file "sh/NAME.COLUMNS.float32", under the
// same limit as the maps' files.
CoreError long_field_name(std::string_view name, std::uint64_t sh_columns, OutputFormat format) {
  const std::size_t suffix = tul::array_file_name("", sh_columns, tul::TulDtype::Float32).size();
  const std::size_t longest = kMaxFileNameBytes - suffix;
  return CoreError::other("field_name must hold at most " + std::to_string(longest) + " bytes, got " +
                          std::to_string(name.size()) + ": " + std::string(output_format_name(format)) +
                          " stores the SH array in the file sh/" +
                          tul::array_file_name("NAME", sh_columns, tul::TulDtype::Float32) +
                          ", and a file name holds at most " + std::to_string(kMaxFileNameBytes) +
                          " bytes; the name is " + tul::quoted_text(name, tul::QuoteStyle::invisible));
}

bool is_dsistudio(OutputFormat format) {
  return format == OutputFormat::DsiStudioFz || format == OutputFormat::DsiStudioFibGz;
}

// The export's own array or record that a caller's map named `name` would
// take in the format: one of `reserved`, or in a DSI Studio file a record
// the fibre-file writer names itself ("fa0", "odf0", "mask" …); none when
// the name is free.
std::optional<std::string> taken_name(std::string_view name, const std::vector<std::string>& reserved,
                                      const ShoreExportRequestFacts& facts) {
  if (const auto found = std::find(reserved.begin(), reserved.end(), name); found != reserved.end()) return *found;
  if (is_dsistudio(facts.format)) {
    const ShoreExportArrayNames computed =
        shore_export_array_names(facts.peaks, facts.anisotropic_power, facts.microstructure);
    if (tul::is_fib_own_record_name(name, computed.dpf)) return std::string(name);
  }
  return std::nullopt;
}

// The outputs hold voxel sizes in float32 (and the reorientation measures
// the axes in it), so a size above its largest number cannot be written. The
// size is shown in six digits unless those would read as a size that fits.
std::string voxel_size_beyond_float32(std::size_t axis, double size) {
  constexpr float kLargest = std::numeric_limits<float>::max();
  std::string shown = format_message_number(size);
  double read = 0.0;
  std::from_chars(shown.data(), shown.data() + shown.size(), read);
  if (!(read > static_cast<double>(kLargest))) shown = format_debug_number(size);
  return format_message(
      "affine voxel axis {} has size {} (the length of column {} of its 3x3 part), above the largest float32 ({}) "
      "in which the outputs hold voxel sizes",
      {std::to_string(axis), shown, std::to_string(axis), format_message_number(static_cast<double>(kLargest))});
}

}  // namespace

std::vector<std::string> reserved_dpv_names(const ShoreExportRequestFacts& facts) {
  const ShoreExportArrayNames computed =
      shore_export_array_names(facts.peaks, facts.anisotropic_power, facts.microstructure);
  std::vector<std::string> reserved;
  switch (facts.format) {
    case OutputFormat::TulArchive:
    case OutputFormat::TulDirectory:
      // Every per-voxel array is stored, one file per name.
      reserved = computed.dpv;
      break;
    case OutputFormat::DipyPam5: {
      // Every one-column per-voxel array becomes a dataset beside the
      // writer's own; the export's container holds SH coefficients in a
      // known basis and no sampled ODF.
      reserved = computed.dpv;
      const std::vector<std::string> own = tul::pam5_own_dataset_names(computed.dpf, true, false);
      reserved.insert(reserved.end(), own.begin(), own.end());
      break;
    }
    case OutputFormat::DsiStudioFz:
    case OutputFormat::DsiStudioFibGz:
      // Only the scalar maps among the per-voxel arrays are stored.
      for (const std::string& name : computed.dpv) {
        if (std::find(tul::kFibScalarMapNames.begin(), tul::kFibScalarMapNames.end(), name) !=
            tul::kFibScalarMapNames.end()) {
          reserved.push_back(name);
        }
      }
      break;
    case OutputFormat::MrtrixFixelDirNifti:
    case OutputFormat::MrtrixFixelDirMif:
    case OutputFormat::MrtrixShImage:
      // No per-voxel array is written.
      break;
  }
  return reserved;
}

CoreResult<Ok> check_export_affine(const tul::Affine& affine) {
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 4; ++c) {
      if (!std::isfinite(affine[r][c])) {
        return unexpected(CoreError::other("affine has a NaN or infinite value in its first three rows"));
      }
    }
  }
  double unit[3][3];
  for (std::size_t c = 0; c < 3; ++c) {
    const double length = std::hypot(affine[0][c], affine[1][c], affine[2][c]);
    if (!(length > 0.0)) {
      return unexpected(CoreError::other("affine is singular: column " + std::to_string(c) +
                                         " of its 3x3 part is zero, so voxel axis " + std::to_string(c) +
                                         " would have size 0"));
    }
    if (length > static_cast<double>(std::numeric_limits<float>::max())) {
      return unexpected(CoreError::other(voxel_size_beyond_float32(c, length)));
    }
    for (std::size_t r = 0; r < 3; ++r) unit[r][c] = affine[r][c] / length;
  }
  const double volume = unit[0][0] * (unit[1][1] * unit[2][2] - unit[1][2] * unit[2][1]) -
                        unit[0][1] * (unit[1][0] * unit[2][2] - unit[1][2] * unit[2][0]) +
                        unit[0][2] * (unit[1][0] * unit[2][1] - unit[1][1] * unit[2][0]);
  if (!(std::abs(volume) > kDependentAxes)) {
    return unexpected(CoreError::other(
        "affine is singular: the columns of its 3x3 part are linearly dependent, so the voxel axes do not span "
        "space"));
  }
  return Ok{};
}

CoreResult<Ok> check_shore_export_request(const ShoreExportRequestFacts& facts) {
  const std::string format(output_format_name(facts.format));
  if (is_fixel_directory(facts.format)) {
    if (!facts.peaks) {
      return unexpected(CoreError::other(format + " holds fixels only, and peaks=False extracts none: pass "
                                                  "peaks=True, or choose another format"));
    }
    if (facts.mask_selects_voxels == false) {
      return unexpected(CoreError::other(format + " needs at least one fixel, but the mask selects no voxel"));
    }
  }
  if (facts.format == OutputFormat::DipyPam5 && !facts.peaks) {
    return unexpected(CoreError::other(format + " stores the peaks (peak_dirs, peak_values), and peaks=False "
                                                "extracts none: pass peaks=True, or choose another format"));
  }
  if (reads_coefficients_by_name(facts.format) && facts.field_name != "coefficients") {
    return unexpected(CoreError::other(
        format + " writes the SH array named \"coefficients\", but field_name is " +
            tul::quoted_text(facts.field_name, tul::QuoteStyle::invisible) +
        ": leave field_name at its default, or choose tul-archive or tul-directory to keep another name"));
  }
  if (names_arrays_as_files(facts.format) && !tul::is_plain_component_name(facts.field_name)) {
    return unexpected(unplain_name("field_name", facts.field_name, facts.format));
  }
  if (names_arrays_as_files(facts.format) && facts.sh_columns &&
      tul::array_file_name(facts.field_name, *facts.sh_columns, tul::TulDtype::Float32).size() > kMaxFileNameBytes) {
    return unexpected(long_field_name(facts.field_name, *facts.sh_columns, facts.format));
  }
  // A caller's map is written under its name in every format that keeps it:
  // one rule for all of them.
  for (const std::string& name : facts.dpv_names) {
    if (!tul::is_plain_component_name(name)) return unexpected(unplain_name("dpvs name", name, facts.format));
  }
  for (const std::string& name : facts.dpv_names) {
    if (name.size() > kMaxDpvNameBytes) return unexpected(long_dpv_name(name, facts.format));
  }
  const std::vector<std::string> reserved = reserved_dpv_names(facts);
  for (const std::string& name : facts.dpv_names) {
    if (const std::optional<std::string> taken = taken_name(name, reserved, facts)) {
      return unexpected(CoreError::other(
          "dpvs name " + tul::quoted_text(name, tul::QuoteStyle::invisible) + " is taken: the export writes its own " +
          tul::quoted_text(*taken, tul::QuoteStyle::invisible) + " in " + format + "; choose another name"));
    }
  }
  // A PAM5 reader takes some names for its own whatever the file holds
  // ("odf", "B"): a map of such a name would come back as something else.
  if (facts.format == OutputFormat::DipyPam5) {
    const std::vector<std::string> read = tul::pam5_reader_dataset_names();
    for (const std::string& name : facts.dpv_names) {
      if (std::find(read.begin(), read.end(), name) != read.end()) {
        return unexpected(CoreError::other(
            "dpvs name " + tul::quoted_text(name, tul::QuoteStyle::invisible) + " is taken: DIPY's load_pam reads " +
            "the dataset " + tul::quoted_text(name, tul::QuoteStyle::invisible) + " of " + format +
            " as its own; choose another name"));
      }
    }
  }
  return Ok{};
}

CoreResult<Ok> check_ss3t_export_request(OutputFormat format, bool mask_selects_voxels) {
  if (is_fixel_directory(format) && !mask_selects_voxels) {
    return unexpected(CoreError::other(std::string(output_format_name(format)) +
                                       " needs at least one fixel, but the mask selects no voxel"));
  }
  return Ok{};
}

CoreResult<Ok> check_peak_degree(std::string_view argument, std::uint64_t degree, std::string_view remedy) {
  if (degree <= tul::kLargestPeakDegree) return Ok{};
  return unexpected(CoreError::other(
      format_message("{} must be an integer \u2264 {} where peaks are extracted, got {}: the peak search serves SH "
                     "degrees up to {}; {}",
                     {std::string(argument), std::to_string(tul::kLargestPeakDegree), std::to_string(degree),
                      std::to_string(tul::kLargestPeakDegree), std::string(remedy)})));
}

CoreResult<Ok> check_fixel_count(OutputFormat format, std::uint64_t fixels) {
  if (is_fixel_directory(format) && fixels == 0) {
    return unexpected(CoreError::other(
        std::string(output_format_name(format)) +
        " needs at least one fixel, but no masked voxel has a peak: MRtrix cannot read a fixel directory "
        "without fixels"));
  }
  return Ok{};
}

}  // namespace orvane
