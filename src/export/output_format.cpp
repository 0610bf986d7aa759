/*
 * Converts between `OutputFormat` values, the names that select them and the file endings that
 * imply them, using only strings and paths. `resolve_output_format` combines the others: it checks
 * `fixel_container`, then looks up an explicit format name, and otherwise falls back to the path's
 * ending.
 */
#include "export/output_format.hpp"

#include <array>
#include <utility>
#include <vector>

#include "tul/message.hpp"
#include "tul/text.hpp"

namespace orvane {

// Fixel directories and the container directory are the only formats that fill a folder; every
// other format writes a single file.
bool is_directory_output(OutputFormat format) {
  return format == OutputFormat::MrtrixFixelDirNifti || format == OutputFormat::MrtrixFixelDirMif ||
         format == OutputFormat::TulDirectory;
}

std::string_view output_format_name(OutputFormat format) {
  switch (format) {
    case OutputFormat::MrtrixFixelDirNifti:
    case OutputFormat::MrtrixFixelDirMif:
      return "mrtrix-fixel-dir";
    case OutputFormat::TulArchive:
      return "tul-archive";
    case OutputFormat::TulDirectory:
      return "tul-directory";
    case OutputFormat::DsiStudioFz:
      return "dsistudio-fz";
    case OutputFormat::DsiStudioFibGz:
      return "dsistudio-fibgz";
    case OutputFormat::DipyPam5:
      return "dipy-pam5";
    case OutputFormat::MrtrixShImage:
      return "mrtrix-sh-image";
  }
  // Reached only for a value outside the enumerators, since each of the eight returns above.
  return "unknown";
}

// The fixel directory is not in the table, because its two kinds share one name and the flag
// chooses between them. Matching is exact and case-sensitive.
CoreResult<OutputFormat> output_format_from_name(std::string_view name, bool fixel_container_is_mif) {
  static constexpr std::array<std::pair<std::string_view, OutputFormat>, 6> kNames{{
      {"tul-archive", OutputFormat::TulArchive},
      {"tul-directory", OutputFormat::TulDirectory},
      {"dsistudio-fz", OutputFormat::DsiStudioFz},
      {"dsistudio-fibgz", OutputFormat::DsiStudioFibGz},
      {"dipy-pam5", OutputFormat::DipyPam5},
      {"mrtrix-sh-image", OutputFormat::MrtrixShImage},
  }};
  for (const auto& [known, format] : kNames) {
    if (name == known) return format;
  }
  if (name == "mrtrix-fixel-dir") {
    return fixel_container_is_mif ? OutputFormat::MrtrixFixelDirMif : OutputFormat::MrtrixFixelDirNifti;
  }
  return unexpected(CoreError::other(
      "unknown output format " + tul::quoted_text(name, tul::QuoteStyle::invisible) +
      "; expected one of tul-archive, tul-directory, dsistudio-fz, dsistudio-fibgz, dipy-pam5, mrtrix-sh-image, "
      "mrtrix-fixel-dir"));
}

std::optional<std::filesystem::path> final_component(const std::filesystem::path& path) {
  // A trailing separator yields an empty last component, and "." adds nothing, so both are
  // dropped: "out/dir/./" gives "dir".
  std::vector<std::filesystem::path> parts(path.begin(), path.end());
  while (!parts.empty() && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
  if (parts.empty()) return std::nullopt;
  const std::filesystem::path& last = parts.back();
  // A path such as "/" keeps only its root directory, which is not a file name.
  if (last == ".." || last == path.root_name() || last == path.root_directory()) return std::nullopt;
  return last;
}

std::optional<OutputFormat> output_format_from_extension(const std::filesystem::path& path) {
  const auto name = final_component(path);
  if (!name) return std::nullopt;
  // Only ASCII endings are tested, and no non-ASCII character lower-cases to
  // one of their letters, so ASCII lower-casing decides the same way.
  const std::string lower = tul::lower_ascii(name->string());
  // Endings are tested in this order, and none of them is a suffix of another, so at most one can
  // match. A bare ".gz" gives none. The container directory and fixel directories have no ending,
  // so they can only be chosen by name.
  if (lower.ends_with(".tul")) return OutputFormat::TulArchive;
  if (lower.ends_with(".fz")) return OutputFormat::DsiStudioFz;
  if (lower.ends_with(".fib.gz")) return OutputFormat::DsiStudioFibGz;
  if (lower.ends_with(".pam5")) return OutputFormat::DipyPam5;
  for (std::string_view ending : {".mif", ".mif.gz", ".nii", ".nii.gz"}) {
    if (lower.ends_with(ending)) return OutputFormat::MrtrixShImage;
  }
  return std::nullopt;
}

CoreResult<OutputFormat> resolve_output_format(const std::filesystem::path& path,
                                               const std::optional<std::string>& format,
                                               std::string_view fixel_container) {
  bool is_mif = false;
  // Checked even when the format is not a fixel directory, so a bad value fails every request.
  if (fixel_container == "mif") {
    is_mif = true;
  } else if (fixel_container != "nifti") {
    return unexpected(
        CoreError::other("fixel_container must be 'nifti' or 'mif', got " +
                         tul::quoted_text(fixel_container, tul::QuoteStyle::invisible)));
  }
  // An explicit name wins over a conflicting ending: "a.fz" with "tul-archive" gives `TulArchive`.
  if (format) return output_format_from_name(*format, is_mif);
  if (auto inferred = output_format_from_extension(path)) return *inferred;
  return unexpected(CoreError::other(
      "cannot infer the output format from " + tul::quoted_text(path.string(), tul::QuoteStyle::invisible) +
      "; use a .tul, .fz, .fib.gz, .pam5, .mif(.gz) or .nii(.gz) extension, or pass format= (e.g. "
      "'tul-directory' or 'mrtrix-fixel-dir')"));
}

}  // namespace orvane
