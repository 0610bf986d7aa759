#include "export/previous_export.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "export/ss3t_export.hpp"
#include "export/tul_directory_judge.hpp"
#include "shore/shore_export.hpp"
#include "tul/formats/mrtrix_fixel_dir.hpp"
#include "tul/tul_file.hpp"

namespace orvane {
namespace {

std::vector<std::string> names(std::initializer_list<std::string_view> list) {
  return std::vector<std::string>(list.begin(), list.end());
}

// Both exports write tournier07 coefficients, and their headers say so.
bool names_the_exports_basis(const nlohmann::json& header) {
  const auto basis = header.find("SH_BASIS");
  return basis != header.end() && basis->is_string() && basis->get_ref<const std::string&>() == "tournier07";
}

// Everything shore_export computes, whatever its options.
ShoreExportArrayNames all_shore_arrays() { return shore_export_array_names(true, true, true); }

// The layouts of both exports, their per-voxel maps holding only the names
// this export writes there: a name that either export may write but this
// one does not (the caller's `dpvs` of an earlier call among them) is the
// user's as far as anyone can tell.
std::vector<TulDirectoryLayout> tul_directory_layouts(const std::vector<std::string>& dpv_names) {
  TulDirectoryLayout ss3t;
  ss3t.owns_header = [](const nlohmann::json& header) {
    return names_the_exports_basis(header) && header.contains(std::string(kSs3tResponseKey));
  };
  ss3t.maps = {
      {"sh", names({kSs3tShName}), 1, true},
      {"dpv", dpv_names},
      {"dpf", names({kSs3tAmplitudeName, kSs3tDispersionName})},
  };
  // The SH array takes the name the caller chooses.
  TulDirectoryLayout shore;
  shore.owns_header = names_the_exports_basis;
  shore.maps = {{"sh", std::nullopt, 1, true}, {"dpv", dpv_names}, {"dpf", all_shore_arrays().dpf}};
  return std::vector<TulDirectoryLayout>{std::move(ss3t), std::move(shore)};
}

const std::vector<std::string>& fixel_dir_dpf_names() {
  static const std::vector<std::string> dpf = [] {
    std::vector<std::string> out = all_shore_arrays().dpf;
    for (std::string_view name : {kSs3tAmplitudeName, kSs3tDispersionName}) {
      if (std::find(out.begin(), out.end(), name) == out.end()) out.emplace_back(name);
    }
    return out;
  }();
  return dpf;
}

}  // namespace

TargetRule target_rule(OutputFormat format, std::span<const std::string> dpv_names) {
  TargetRule rule{output_format_name(format), {}};
  if (format == OutputFormat::TulDirectory) {
    rule.judge_directory = [layouts = tul_directory_layouts({dpv_names.begin(), dpv_names.end()})](
                               const std::filesystem::path& directory) {
      return judge_tul_directory(directory, layouts);
    };
  } else if (format == OutputFormat::MrtrixFixelDirNifti || format == OutputFormat::MrtrixFixelDirMif) {
    rule.judge_directory = [](const std::filesystem::path& directory) {
      return tul::judge_mrtrix_fixel_dir(directory, fixel_dir_dpf_names());
    };
  }
  return rule;
}

}  // namespace orvane
