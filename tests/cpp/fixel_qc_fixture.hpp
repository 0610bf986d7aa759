#pragma once
// Small fixel containers for the fixel QC tests: voxels listed with their
// fixels and metric, in any order, on a grid with a given affine.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tul/fixel_qc.hpp"
#include "tul/little_endian.hpp"
#include "tul/stream.hpp"

namespace tul::test {

struct FixelEntry {
  Float3 direction;
  float metric = 1.0f;
};

struct VoxelEntry {
  std::array<std::uint32_t, 3> at;
  std::vector<FixelEntry> fixels;
};

inline std::array<double, 16> diagonal_affine(double sx, double sy, double sz) {
  return {sx, 0, 0, 0, 0, sy, 0, 0, 0, 0, sz, 0, 0, 0, 0, 1};
}

class FixelGrid {
 public:
  FixelGrid(std::array<std::uint64_t, 3> dims, std::array<double, 16> affine = diagonal_affine(1, 1, 1))
      : dims_(dims), affine_(affine) {}

  FixelGrid& voxel(std::array<std::uint32_t, 3> at, std::vector<FixelEntry> fixels) {
    voxels_.push_back({at, std::move(fixels)});
    return *this;
  }
  // One fixel of `direction` and `metric` at `at`.
  FixelGrid& fixel(std::array<std::uint32_t, 3> at, Float3 direction, float metric = 1.0f) {
    return voxel(at, {{direction, metric}});
  }
  // The metric's per-fixel array name ("amplitude" unless changed).
  FixelGrid& metric_name(std::string name) {
    metric_name_ = std::move(name);
    return *this;
  }

  // A writer holding the voxels in grid order and the metric as a float32
  // per-fixel array; callers may add arrays before finishing it.
  TulStreamWriter writer() const {
    std::vector<VoxelEntry> sorted = voxels_;
    std::sort(sorted.begin(), sorted.end(), [&](const VoxelEntry& a, const VoxelEntry& b) {
      return grid_index(a.at) < grid_index(b.at);
    });
    std::vector<std::uint8_t> mask(dims_[0] * dims_[1] * dims_[2], 0);
    for (const VoxelEntry& v : sorted) mask[grid_index(v.at)] = 1;
    TulStreamWriter w = new_stream_writer(affine_, dims_, std::move(mask));
    std::vector<std::uint8_t> metric;
    for (const VoxelEntry& v : sorted) {
      for (const FixelEntry& f : v.fixels) {
        w.directions.push_back(f.direction);
        append_le(metric, f.metric);
      }
      w.offsets.push_back(static_cast<std::uint32_t>(w.directions.size()));
    }
    add_dpf_array(w, metric_name_, std::move(metric), 1, TulDtype::Float32);
    return w;
  }

  TulContainer build() const { return finish_stream(writer()).value(); }

 private:
  std::uint64_t grid_index(const std::array<std::uint32_t, 3>& p) const {
    return (p[0] * dims_[1] + p[1]) * dims_[2] + p[2];
  }

  std::array<std::uint64_t, 3> dims_;
  std::array<double, 16> affine_;
  std::vector<VoxelEntry> voxels_;
  std::string metric_name_ = "amplitude";
};

inline TulContainer finish(TulStreamWriter writer) { return finish_stream(std::move(writer)).value(); }

inline FixelQcOptions qc_options(QcThreshold rule, float angle_degrees, std::optional<std::string> primary = {}) {
  FixelQcOptions options;
  options.primary = std::move(primary);
  options.threshold = rule;
  options.angle_degrees = angle_degrees;
  return options;
}

inline constexpr QcThreshold kOff{QcThresholdKind::Off, 0.0f};

}  // namespace tul::test
