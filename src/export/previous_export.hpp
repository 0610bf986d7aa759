#pragma once
// What an export can have written at a target, by format: the rule by which
// an export with `overwrite` replaces a folder only when every entry in it
// is one that shore_export or ss3t_export can write in that format, by exact
// name, with a header such as an export writes.
//
// tul-directory: the four fixed files; "sh" with one SH array (ss3t_export:
// "coefficients"; shore_export: its `field_name`, any plain name); "dpv"
// (ss3t_export: gm, csf, noise_floor; shore_export: its computed maps and
// the caller's `dpvs`, any plain name); "dpf" (ss3t_export: amplitude,
// dispersion; shore_export: qa, amplitude, dispersion). Every array is
// float32, of the columns and rows the header gives. The header names the
// tournier07 basis; one with ss3t_export's response record holds the folder
// to ss3t_export's names.
// Neither export writes a sphere, sampled ODFs or groups.
//
// mrtrix-fixel-dir: the index and directions images and the per-fixel
// images of both exports (qa, peak_amp, dispersion), all of one kind, no
// per-voxel image.
//
// The file formats replace no folder at all.
#include "export/output_format.hpp"
#include "export/target_replace.hpp"

namespace orvane {

TargetRule target_rule(OutputFormat format);

}  // namespace orvane
