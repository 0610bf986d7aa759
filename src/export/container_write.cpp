#include "export/container_write.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <system_error>

#include "export/export_request.hpp"
#include "tul/formats/dsistudio_export.hpp"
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

// Any entry at the target counts, a symbolic link included whether or not
// it leads anywhere: writing "through" a dangling link would create a file
// wherever it points.
bool target_exists(const fs::path& target) {
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(target, ec);
  return !ec && fs::exists(status);
}

// An I/O failure of one stage of the write, naming the path it concerned.
CoreError stage_error(std::error_code code, std::string_view stage, const fs::path& path) {
  return CoreError::io(code, std::string(stage) + " " + tul::utf8_lossy(path.string(), tul::Utf8Replacement::byte));
}

void remove_quietly(const fs::path& path, bool recursive) {
  std::error_code ignored;
  if (recursive) {
    fs::remove_all(path, ignored);
  } else {
    fs::remove(path, ignored);
  }
}

// Creates the temporary output's placeholder under a fresh name: an empty
// directory, or an empty file created exclusively, so that no existing
// entry (or link planted under a guessed name) is ever written through.
CoreResult<fs::path> reserve_temp(const fs::path& target, bool directory) {
  std::error_code last;
  fs::path temp;
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    temp = atomic_temp_path(target);
    if (directory) {
      std::error_code ec;
      if (fs::create_directory(temp, ec)) return temp;
      if (ec) {
        last = ec;
        if (ec != std::errc::file_exists) break;
      } else {
        last = std::make_error_code(std::errc::file_exists);
      }
    } else {
      const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd >= 0) {
        ::close(fd);
        return temp;
      }
      last = std::error_code(errno, std::generic_category());
      if (errno != EEXIST) break;
    }
  }
  return unexpected(stage_error(last, "creating the temporary output", temp));
}

// The SH image's file form, from the target's ending: NIfTI-1 for ".nii"
// and ".nii.gz", MIF otherwise; compressed for ".gz".
struct ShImageForm {
  tul::MrtrixShExportOptions options;
  std::string suffix;
};

ShImageForm sh_image_form(const fs::path& target) {
  const std::string lower = tul::lower_ascii(target.string());
  ShImageForm form;
  form.options.array_name = "coefficients";
  form.options.gzip = lower.ends_with(".gz");
  const bool nifti = lower.ends_with(".nii") || lower.ends_with(".nii.gz");
  form.options.container = nifti ? 1 : 0;
  form.suffix = std::string(nifti ? "nii" : "mif") + (form.options.gzip ? ".gz" : "");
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
      return {tul::write_mrtrix_sh_image(container, temp, form.options), "MRtrix SH write",
              tul::with_required_extension(temp, form.suffix)};
    }
  }
  require(false, "unknown output format code");
  return {Ok{}, "", temp};
}

CoreResult<Ok> write_directory_output(const tul::TulContainer& container, const fs::path& target,
                                      OutputFormat format) {
  auto reserved = reserve_temp(target, true);
  if (!reserved) return unexpected(reserved.error());
  const fs::path temp = reserved.value();
  WriterOutcome outcome = run_writer(container, temp, target, format);
  if (!outcome.result) {
    remove_quietly(temp, true);
    return unexpected(CoreError::other(std::string(outcome.label) + ": " + outcome.result.error().display()));
  }
  if (target_exists(target)) {
    std::error_code ec;
    if (fs::is_directory(target, ec)) {
      fs::remove_all(target, ec);
    } else {
      fs::remove(target, ec);
    }
    if (ec) {
      remove_quietly(temp, true);
      return unexpected(stage_error(ec, "removing the existing target", target));
    }
  }
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec) {
    remove_quietly(temp, true);
    return unexpected(stage_error(ec, "renaming " + tul::utf8_lossy(temp.string(), tul::Utf8Replacement::byte) + " to",
                                  target));
  }
  return Ok{};
}

using FileWriter = std::function<WriterOutcome(const fs::path& temp)>;

CoreResult<Ok> write_file_output(const fs::path& target, const FileWriter& writer) {
  auto reserved = reserve_temp(target, false);
  if (!reserved) return unexpected(reserved.error());
  const fs::path temp = reserved.value();
  WriterOutcome outcome = writer(temp);
  const auto clean_up = [&] {
    remove_quietly(temp, false);
    if (outcome.written != temp) remove_quietly(outcome.written, false);
  };
  if (!outcome.result) {
    clean_up();
    return unexpected(CoreError::other(std::string(outcome.label) + ": " + outcome.result.error().display()));
  }
  std::error_code ec;
  fs::rename(outcome.written, target, ec);
  if (ec) {
    clean_up();
    return unexpected(stage_error(
        ec, "renaming " + tul::utf8_lossy(outcome.written.string(), tul::Utf8Replacement::byte) + " to", target));
  }
  if (outcome.written != temp) remove_quietly(temp, false);
  return Ok{};
}

}  // namespace

fs::path atomic_temp_path(const fs::path& target) {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const long long nanos =
      since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() %
                                        1'000'000'000LL;
  const auto last = final_component(target);
  const std::string name = last ? tul::utf8_lossy(last->string(), tul::Utf8Replacement::byte) : std::string("out");
  const std::size_t dot = name.find('.');
  const bool split = dot != std::string::npos && dot != 0;
  const std::string stem = split ? name.substr(0, dot) : name;
  const std::string rest = split ? name.substr(dot) : std::string();
  const std::string temp_name =
      "." + stem + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(nanos) + rest;
  if (!last) return fs::path(temp_name);
  // The parent is what stands before the final component.
  fs::path parent;
  std::vector<fs::path> parts(target.begin(), target.end());
  while (!parts.empty() && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
  parts.pop_back();
  for (const fs::path& part : parts) parent /= part;
  return parent.empty() ? fs::path(temp_name) : parent / temp_name;
}

namespace {

// The overwrite refusal and the target's parent directory, before any write.
CoreResult<Ok> prepare_target(const fs::path& target, bool overwrite) {
  if (target_exists(target) && !overwrite) {
    return unexpected(CoreError::other("refusing to overwrite existing " +
                                       tul::utf8_lossy(target.string(), tul::Utf8Replacement::byte) +
                                       " \xE2\x80\x94 pass overwrite=True to replace"));
  }
  const fs::path parent = atomic_temp_path(target).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return unexpected(stage_error(ec, "creating the parent directory", parent));
  }
  return Ok{};
}

}  // namespace

CoreResult<Ok> write_container_atomic(const tul::TulContainer& container, const fs::path& target,
                                      OutputFormat format, bool overwrite) {
  if (auto enough = check_fixel_count(format, container.header.nb_peaks); !enough) return enough;
  if (auto prepared = prepare_target(target, overwrite); !prepared) return prepared;
  if (is_directory_output(format)) return write_directory_output(container, target, format);
  return write_file_output(target,
                           [&](const fs::path& temp) { return run_writer(container, temp, target, format); });
}

CoreResult<Ok> write_sh_image_atomic(const std::array<std::uint64_t, 4>& dims, const tul::RowMajorAffine& affine,
                                     const tul::VoxelSource& source, const fs::path& target, bool overwrite) {
  if (auto prepared = prepare_target(target, overwrite); !prepared) return prepared;
  return write_file_output(target, [&](const fs::path& temp) {
    const ShImageForm form = sh_image_form(target);
    return WriterOutcome{tul::write_mrtrix_sh_image(dims, affine, source, temp, form.options), "MRtrix SH write",
                         tul::with_required_extension(temp, form.suffix)};
  });
}

}  // namespace orvane
