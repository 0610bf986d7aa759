#pragma once
// Writing a finished container as a DSI Studio fibre file, sparse (".fz") or
// on the full grid (".fib.gz"). The export works on a private copy of the
// container, to which it adds what the records need and the container may
// lack: the built-in sphere, an ODF sampled from the SH coefficients, one
// ordered set of peaks per voxel with their values, the z0 scale and the
// keys that steer the record builder. The container itself is never changed.
#include <cstdint>
#include <optional>
#include <string>

#include "tul/container.hpp"
#include "tul/result.hpp"

namespace tul {

// Where the peaks come from.
enum class PeakSource : std::uint8_t {
  Fixels = 0,      // the container's fixels, ordered by peak value in each voxel
  SampledOdf = 1,  // the peaks of the ODF sampled from the SH coefficients
};

// What happens to the extra header key "Z0".
enum class Z0Mode : std::uint8_t {
  Auto = 0,     // sparse: removed; full: the computed scale, removed when there is none
  Omit = 1,     // removed
  Compute = 2,  // the computed scale; the container's value stays when there is none
};

struct DsiStudioExportOptions {
  // The per-fixel array whose values become the peak values; absent: "amplitude",
  // else "afd", else the first one-column array by name, else 1.0 everywhere.
  std::optional<std::string> peak_value_dpf;
  // The sparse ".fz" form; false: the full-grid ".fib.gz" form.
  bool sparse = true;
  // Sample the SH array "coefficients" on the built-in hemisphere into the ODF array "amplitudes".
  bool dense_odf_from_sh = true;
  PeakSource peak_source = PeakSource::Fixels;
  // Per-rank direction records ("dir0", ...).
  bool write_dir_records = false;
  Z0Mode z0_mode = Z0Mode::Auto;
};

// Builds the records of the container and writes them to `path` as one gzip
// stream. Nothing touches the path before the records are built; a file that
// the writer began and could not finish is the caller's to remove.
Result<Ok> export_dsistudio(const TulContainer& container, const std::string& path,
                            const DsiStudioExportOptions& options);

// The z0 scale of a container: 1 / the largest first-fixel "amplitude" of
// its voxels (NaN values count for nothing), in float32; absent when there
// is no usable "amplitude" array or no positive value.
std::optional<float> dsistudio_z0(const TulContainer& container);

}  // namespace tul
