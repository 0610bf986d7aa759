#pragma once
// What an export can have written at a target, by format: the rule by which
// an export with `overwrite` replaces a folder only when every entry in it
// is one that shore_export or ss3t_export can write in that format, by exact
// name, with a header such as an export writes.
//
// tul-directory: the four fixed files; "sh" with one SH array (ss3t_export:
// "coefficients"; shore_export: its `field_name`, any plain name); "dpv"
// holding only names that this export writes there (`dpv_names`: ss3t_export
// gm and csf; shore_export the maps its options compute and this call's
// `dpvs`), for nothing tells a map an earlier call wrote from one the user
// added; "dpf" (ss3t_export: amplitude, dispersion; shore_export: qa,
// amplitude, dispersion). Every array is float32, of the columns and rows
// the header gives. The header names the tournier07 basis; one with
// ss3t_export's response record holds "sh" and "dpf" to ss3t_export's names.
// Neither export writes a sphere, sampled ODFs or groups.
//
// mrtrix-fixel-dir: the index and directions images and the per-fixel
// images of both exports (qa, peak_amp, dispersion), all of one kind, no
// per-voxel image.
//
// The file formats replace no folder at all.
#include <span>
#include <string>

#include "export/output_format.hpp"
#include "export/target_replace.hpp"

namespace orvane {

TargetRule target_rule(OutputFormat format, std::span<const std::string> dpv_names);

}  // namespace orvane
