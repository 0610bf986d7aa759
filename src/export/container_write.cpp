/*
 * Writes an export container, or a standalone SH image, to a target through a temporary sibling
 * that is then moved into place, so the target never holds a half-written output.
 * write_container_atomic checks the fixel count, derives the target rule from the format and the
 * per-voxel names, then checks the target and creates its parent folders. It reserves a fresh
 * temporary directory or file and runs the format's writer on it. If the writer fails, the
 * temporary is removed and the writer's labelled error returned; otherwise move_into_place puts
 * the output at the target. format_contents states what each writer of run_writer reads.
 */
#include "export/container_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "export/export_request.hpp"
#include "export/format_contents.hpp"
#include "export/previous_export.hpp"
#include "export/target_replace.hpp"
#include "tul/formats/dsistudio_export.hpp"
#include "tul/formats/fib_records.hpp"
#include "tul/formats/mrtrix_fixel_dir.hpp"
#include "tul/formats/mrtrix_sh_image.hpp"
#include "tul/formats/pam5.hpp"
#include "tul/text.hpp"
#include "tul/tul_file.hpp"

namespace orvane {

namespace fs = std::filesystem;

namespace {

// Attempts at finding a temporary name nobody holds yet.
constexpr int kTempAttempts = 64;

// An I/O failure of one stage of the write, naming the path it concerned.
CoreError stage_error(std::error_code code, std::string_view stage, const fs::path& path) {
  // The path is converted with lossy UTF-8, so an error message stays text even for a path whose
  // bytes are not valid UTF-8.
  return CoreError::io(code, std::string(stage) + " " + tul::utf8_lossy(path.string(), tul::Utf8Replacement::byte));
}

// Creates the temporary output's placeholder under a fresh name: an empty
// directory, or an empty file created exclusively, so that no existing
// entry (or link planted under a guessed name) is ever written through.
CoreResult<fs::path> reserve_temp(const fs::path& target, bool directory, std::string_view suffix) {
  std::error_code last;
  fs::path temp;
  // Only a name collision leads to another attempt; any other error ends the loop and is reported
  // at once.
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    temp = atomic_temp_path(target, suffix);
    if (directory) {
      std::error_code ec;
      // create_directory returns false with no error when a directory already sits under the name,
      // which counts as a collision as well.
      if (fs::create_directory(temp, ec)) return temp;
      if (ec) {
        last = ec;
        if (ec != std::errc::file_exists) break;
      } else {
        last = std::make_error_code(std::errc::file_exists);
      }
    } else {
      // O_EXCL fails on any existing entry and O_NOFOLLOW refuses a link, so the placeholder is
      // always new; it is closed at once, and the writer opens it again by path.
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd >= 0) {
        ::close(fd);
        return temp;
      }
      last = std::error_code(errno, std::generic_category());
      if (errno != EEXIST) break;
    }
  }
  // After 64 collisions, or on the first other error, the failure names the last name tried.
  return unexpected(stage_error(last, "creating the temporary output", temp));
}

// The SH image's file form, from the target's ending: NIfTI-1 for ".nii"
// and ".nii.gz", MIF otherwise; compressed for ".gz".
struct ShImageForm {
  tul::MrtrixShExportOptions options;
  // The writer's required ending without and with its leading dot.
  std::string suffix;
  std::string_view ending;
};

ShImageForm sh_image_form(const fs::path& target) {
  // Endings are matched without regard to case; "out.NII.GZ" gives NIfTI, compressed, ending
  // ".nii.gz" and suffix "nii.gz".
  const std::string lower = tul::lower_ascii(target.string());
  ShImageForm form;
  form.options.array_name = "coefficients";
  form.options.gzip = lower.ends_with(".gz");
  const bool nifti = lower.ends_with(".nii") || lower.ends_with(".nii.gz");
  form.options.container = nifti ? 1 : 0;
  static constexpr std::string_view kEndings[2][2] = {{".mif", ".mif.gz"}, {".nii", ".nii.gz"}};
  // The table is indexed by container first, then by compression.
  form.ending = kEndings[nifti ? 1 : 0][form.options.gzip ? 1 : 0];
  form.suffix = std::string(form.ending.substr(1));
  return form;
}

// The writer of a format, called on the temporary output, and the label of
// its failure.
struct WriterOutcome {
  tul::Result<Ok> result;
  const char* label;
  // Where the writer put a file output (the SH image writer may settle on a
  // name with its required ending).
  fs::path written;
};

WriterOutcome run_writer(const tul::TulContainer& container, const fs::path& temp, const fs::path& target,
                         OutputFormat format) {
  // Shared by the TUL directory and TUL archive writers.
  const tul::TulWriteOptions tul_options{.min_quantize_elements = 4096, .quantize_float32 = false};
  switch (format) {
    case OutputFormat::TulDirectory:
      return {tul::write_tul_directory(container, temp, tul_options), "TUL directory write", temp};
    case OutputFormat::MrtrixFixelDirNifti:
    case OutputFormat::MrtrixFixelDirMif: {
      const tul::MrtrixFixelDirOptions options{
          .nifti = format == OutputFormat::MrtrixFixelDirNifti, .write_dpf_files = true, .write_dpv_files = false};
      return {tul::write_mrtrix_fixel_dir(container, temp, options), "MRtrix fixel write", temp};
    }
    case OutputFormat::TulArchive:
      return {tul::write_tul_archive(container, temp, tul::ZipMethod::Deflated, tul_options), "TUL archive write",
              temp};
    case OutputFormat::DsiStudioFz:
    case OutputFormat::DsiStudioFibGz: {
      tul::DsiStudioExportOptions options;
      options.peak_value_dpf = std::nullopt;
      options.sparse = format == OutputFormat::DsiStudioFz;
      options.dense_odf_from_sh = true;
      options.peak_source = tul::PeakSource::Fixels;
      options.write_dir_records = false;
      options.z0_mode = tul::Z0Mode::Auto;
      return {tul::export_dsistudio(container, temp.string(), options), "DSI Studio write", temp};
    }
    case OutputFormat::DipyPam5:
      return {tul::write_pam5(container, temp, tul::Pam5Options{.non_legacy_sh = false}), "PAM5 write", temp};
    case OutputFormat::MrtrixShImage: {
      const ShImageForm form = sh_image_form(target);
      // The SH writer may write under the temporary name with its required ending added, so that
      // name is reported as written.
      return {tul::write_mrtrix_sh_image(container, temp, form.options), "MRtrix SH write",
              tul::with_required_extension(temp, form.suffix)};
    }
  }
  // The return after this only gives every path a value.
  require(false, "unknown output format code");
  return {Ok{}, "", temp};
}

}  // namespace

// What each writer of `run_writer` reads, with the options it is given there.
FormatContents format_contents(OutputFormat format) {
  FormatContents contents;
  // TUL and PAM5 outputs keep the defaults of FormatContents.
  switch (format) {
    case OutputFormat::TulDirectory:
    case OutputFormat::TulArchive:
    case OutputFormat::DipyPam5:
      break;
    case OutputFormat::MrtrixFixelDirNifti:
    case OutputFormat::MrtrixFixelDirMif:
      // Index, directions and one file per fixel value (no per-voxel files).
      contents.sh = false;
      contents.voxel_maps = FormatContents::VoxelMaps::none;
      break;
    case OutputFormat::DsiStudioFz:
    case OutputFormat::DsiStudioFibGz:
      contents.voxel_maps = FormatContents::VoxelMaps::fibre_scalar_maps;
      break;
    case OutputFormat::MrtrixShImage:
      // An SH image holds only the coefficients: no fixels and no per-voxel maps.
      contents.fixels = false;
      contents.voxel_maps = FormatContents::VoxelMaps::none;
      break;
  }
  return contents;
}

bool FormatContents::holds_voxel_map(std::string_view name) const {
  switch (voxel_maps) {
    case VoxelMaps::all:
      return true;
    case VoxelMaps::fibre_scalar_maps:
      // Only names among the fibre file's scalar maps are held.
      return std::find(tul::kFibScalarMapNames.begin(), tul::kFibScalarMapNames.end(), name) !=
             tul::kFibScalarMapNames.end();
    case VoxelMaps::none:
      return false;
  }
  // Reached only for a value outside the enum.
  return false;
}

namespace {

// The checks made before anything is created, then the parent folders.
CoreResult<Ok> prepare_target(const fs::path& target, bool overwrite, const TargetRule& rule, ParentFolders& parents) {
  // The target is checked before any folder is made, so a refused target leaves no new folders
  // behind.
  if (auto checked = check_target(target, overwrite, rule); !checked) return checked;
  // Trailing separators are dropped first: "out/dir/" would otherwise have parent "out/dir"
  // instead of "out".
  const fs::path parent = without_trailing_separators(target).parent_path();
  // A bare name has no parent to create.
  if (parent.empty()) return Ok{};
  return parents.create(parent);
}

CoreResult<Placed> write_directory_output(const tul::TulContainer& container, const fs::path& target,
                                          OutputFormat format, bool overwrite, const TargetRule& rule) {
  auto reserved = reserve_temp(target, true, {});
  if (!reserved) return unexpected(reserved.error());
  const fs::path temp = reserved.value();
  WriterOutcome outcome = run_writer(container, temp, target, format);
  if (!outcome.result) {
    // A failed write leaves no temporary directory behind.
    remove_quietly(temp);
    return unexpected(CoreError::other(std::string(outcome.label) + ": " + outcome.result.error().display()));
  }
  return move_into_place(temp, target, overwrite, rule);
}

using FileWriter = std::function<WriterOutcome(const fs::path& temp)>;

CoreResult<Placed> write_file_output(const fs::path& target, const TargetRule& rule, bool overwrite,
                                     std::string_view suffix, const FileWriter& writer) {
  auto reserved = reserve_temp(target, false, suffix);
  if (!reserved) return unexpected(reserved.error());
  const fs::path temp = reserved.value();
  WriterOutcome outcome = writer(temp);
  // Both names are removed on failure, since the writer may have left a file under either one.
  const auto clean_up = [&] {
    remove_quietly(temp);
    if (outcome.written != temp) remove_quietly(outcome.written);
  };
  if (!outcome.result) {
    clean_up();
    return unexpected(CoreError::other(std::string(outcome.label) + ": " + outcome.result.error().display()));
  }
  // On success the empty placeholder is removed when the writer wrote under another name, and the
  // written file is moved to the target.
  if (outcome.written != temp) remove_quietly(temp);
  return move_into_place(outcome.written, target, overwrite, rule);
}

// The file ending a file output's temporary name needs: the SH image writer
// chooses its form by it; the other writers do not look.
std::string_view temp_suffix(const fs::path& target, OutputFormat format) {
  // Only the SH image writer depends on the temporary's ending; the others get an empty suffix.
  if (format != OutputFormat::MrtrixShImage) return {};
  return sh_image_form(target).ending;
}

}  // namespace

fs::path atomic_temp_path(const fs::path& target, std::string_view suffix) {
  return hidden_sibling(target, "tmp", suffix);
}

CoreResult<Ok> check_export_target(const fs::path& target, OutputFormat format, bool overwrite,
                                   std::span<const std::string> dpv_names) {
  return check_target(target, overwrite, target_rule(format, dpv_names));
}

CoreResult<Placed> write_container_atomic(const tul::TulContainer& container, const fs::path& target,
                                          OutputFormat format, bool overwrite) {
  // The fixel count is checked before the target is examined or any folder is created.
  if (auto enough = check_fixel_count(format, container.header.nb_peaks); !enough) return unexpected(enough.error());
  std::vector<std::string> dpv_names;
  // The per-voxel names feed the target rule, which is used both for the checks and for the final
  // move.
  for (const auto& entry : container.dpv) dpv_names.push_back(entry.first);
  const TargetRule rule = target_rule(format, dpv_names);
  ParentFolders parents;
  if (auto prepared = prepare_target(target, overwrite, rule, parents); !prepared) {
    return unexpected(prepared.error());
  }
  // Directory formats write into a reserved directory; the rest write into a reserved file.
  CoreResult<Placed> written =
      is_directory_output(format)
          ? write_directory_output(container, target, format, overwrite, rule)
          : write_file_output(target, rule, overwrite, temp_suffix(target, format),
                              [&](const fs::path& temp) { return run_writer(container, temp, target, format); });
  return written;
}

CoreResult<Placed> write_sh_image_atomic(const std::array<std::uint64_t, 4>& dims, const tul::RowMajorAffine& affine,
                                         const tul::VoxelSource& source, const fs::path& target, bool overwrite) {
  constexpr OutputFormat kFormat = OutputFormat::MrtrixShImage;
  // A standalone SH image has no per-voxel names.
  const TargetRule rule = target_rule(kFormat, {});
  ParentFolders parents;
  if (auto prepared = prepare_target(target, overwrite, rule, parents); !prepared) {
    return unexpected(prepared.error());
  }
  // The same form as temp_suffix derives from the target, so the placeholder's ending and the name
  // the writer requires agree.
  const ShImageForm form = sh_image_form(target);
  CoreResult<Placed> written = write_file_output(target, rule, overwrite, temp_suffix(target, kFormat),
                                                 [&](const fs::path& temp) {
    return WriterOutcome{tul::write_mrtrix_sh_image(dims, affine, source, temp, form.options), "MRtrix SH write",
                         tul::with_required_extension(temp, form.suffix)};
  });
  return written;
}

}  // namespace orvane
