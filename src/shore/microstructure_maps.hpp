#pragma once
// The six microstructure maps of a SHORE coefficient volume over a voxel
// list: per-voxel scalars in the requested units, an optional rejection of
// implausibly large values as fit failures, and the display statistics that
// viewers use to choose a colour range.
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "shore/basis.hpp"
#include "core/array.hpp"
#include "inputs/voxels.hpp"
#include "shore/microstructure.hpp"

namespace orvane {

// The axis of one voxel for RTAP and RTPP; absent when the voxel has none.
struct VoxelAxis {
  bool present = false;
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
};

struct MicrostructureScalars {
  float rtop = 0.0f;
  float rtap = 0.0f;
  float rtpp = 0.0f;
  float msd = 0.0f;
  float qiv = 0.0f;
  float ng = 0.0f;
};

// What the per-voxel routine reads, shared read-only by all workers.
struct MicrostructureVoxelInputs {
  std::span<const Voxel> voxels;
  std::uint64_t coefficient_count = 0;
  StridedView<float, 4> coefficients;           // at least coefficient_count channels
  std::optional<std::span<const VoxelAxis>> axes;  // by voxel-list position
  const ShoreBlockLayout* layout = nullptr;
};

// The scalars of voxel i of the list; `buffer` (coefficient_count doubles,
// 2·radial_order + 1 more for the harmonics) is overwritten.
MicrostructureScalars microstructure_voxel_scalars(std::size_t i, const MicrostructureVoxelInputs& inputs,
                                                   std::span<double> buffer);
// The scratch length microstructure_voxel_scalars needs.
std::size_t microstructure_scratch_size(const ShoreBlockLayout& layout);

enum class MicrostructureUnits : std::uint8_t { um = 0, mm = 1 };

struct MicrostructureOptions {
  std::optional<float> outlier_factor;  // absent: nothing is rejected
  MicrostructureUnits units = MicrostructureUnits::um;
  bool quiet = false;  // true: no notes on the standard error stream
};

struct ScalarOutlierStats {
  std::uint64_t finite_count_before = 0;
  std::uint64_t rejected_count = 0;
  std::optional<float> threshold;
  std::optional<float> p99;
};

struct OutlierRejection {
  float outlier_factor = 0.0f;
  std::uint64_t n_voxels = 0;
  std::map<std::string, ScalarOutlierStats> scalars;  // by scalar name
};

struct ScalarDisplayStats {
  std::uint64_t finite_count = 0;
  std::optional<float> min;
  std::optional<float> median;
  std::optional<float> p95;
  std::optional<float> p99;
  std::optional<float> max;
  std::optional<float> suggested_max;
};

struct MicrostructureMaps {
  std::vector<float> rtop;
  std::vector<float> rtap;
  std::vector<float> rtpp;
  std::vector<float> msd;
  std::vector<float> qiv;
  std::vector<float> ng;
  std::uint64_t n_voxels = 0;
  std::map<std::string, ScalarDisplayStats> display;  // by scalar name
  std::optional<OutlierRejection> outliers;           // present with an outlier factor
};

// The scalar names in the order every pass handles them.
inline constexpr const char* kMicrostructureScalarNames[6] = {"rtop", "rtap", "rtpp", "msd", "qiv", "ng"};

// The list of a scalar by its position in kMicrostructureScalarNames.
std::vector<float>& microstructure_list(MicrostructureMaps& maps, std::size_t scalar);
const std::vector<float>& microstructure_list(const MicrostructureMaps& maps, std::size_t scalar);

// Every voxel must lie inside the coefficient grid, which holds at least the
// basis' coefficient count of channels; `axes`, when given, is indexed by
// voxel-list position. Notes go to the standard error stream unless quiet.
MicrostructureMaps microstructure_maps(const ShoreBasis& basis, const StridedView<float, 4>& coefficients,
                                       std::span<const Voxel> voxels, std::optional<std::span<const VoxelAxis>> axes,
                                       const MicrostructureOptions& options);
// The same with the notes written to `notes`.
MicrostructureMaps microstructure_maps(const ShoreBasis& basis, const StridedView<float, 4>& coefficients,
                                       std::span<const Voxel> voxels, std::optional<std::span<const VoxelAxis>> axes,
                                       const MicrostructureOptions& options, std::ostream& notes);

}  // namespace orvane
