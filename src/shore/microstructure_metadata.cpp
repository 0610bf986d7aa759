/*
 * Stores microstructure maps in an orientation container being written. Each of the six scalar
 * lists becomes a per-voxel float32 array, converted to little-endian bytes and named after its
 * scalar. The display statistics always become one JSON record in the extra header, and the
 * outlier counts become a second record only when rejection ran. Both records go through the
 * scalar names in kMicrostructureScalarNames order and write each statistic as a double, or as
 * null when it is absent or not finite.
 */
#include "shore/microstructure_metadata.hpp"

#include <cmath>
#include <optional>

#include "tul/little_endian.hpp"

namespace orvane {

namespace {

// A statistic widened to double, or null when absent or not finite.
nlohmann::json statistic(const std::optional<float>& value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  return static_cast<double>(*value);
}

}  // namespace

nlohmann::json microstructure_display_record(const MicrostructureMaps& maps) {
  // nlohmann's default object keeps its keys in ascending byte order.
  nlohmann::json scalars = nlohmann::json::object();
  for (const char* name : kMicrostructureScalarNames) {
    const auto found = maps.display.find(name);
    // A scalar missing from the map is written with default statistics: finite_count 0 and every
    // statistic null.
    const ScalarDisplayStats stats = found == maps.display.end() ? ScalarDisplayStats{} : found->second;
    scalars[name] = {
        {"finite_count", stats.finite_count},   {"min", statistic(stats.min)},
        {"median", statistic(stats.median)},    {"p95", statistic(stats.p95)},
        {"p99", statistic(stats.p99)},          {"max", statistic(stats.max)},
        {"suggested_max", statistic(stats.suggested_max)},
    };
  }
  return {{"n_voxels", maps.n_voxels}, {"scalars", std::move(scalars)}};
}

nlohmann::json microstructure_outliers_record(const OutlierRejection& rejection) {
  nlohmann::json scalars = nlohmann::json::object();
  for (const char* name : kMicrostructureScalarNames) {
    const auto found = rejection.scalars.find(name);
    // As with the display record, a missing scalar gives counts of 0 and null threshold and p99.
    const ScalarOutlierStats stats = found == rejection.scalars.end() ? ScalarOutlierStats{} : found->second;
    scalars[name] = {
        {"finite_count_before", stats.finite_count_before},
        {"rejected_count", stats.rejected_count},
        {"threshold", statistic(stats.threshold)},
        {"p99", statistic(stats.p99)},
    };
  }
  // The factor also passes through statistic, so a non-finite factor is stored as null.
  return {{"p99_factor", statistic(rejection.outlier_factor)},
          {"n_voxels", rejection.n_voxels},
          {"scalars", std::move(scalars)}};
}

void microstructure_metadata(tul::TulStreamWriter& writer, const MicrostructureMaps& maps) {
  for (std::size_t s = 0; s < std::size(kMicrostructureScalarNames); ++s) {
    const std::vector<float>& values = microstructure_list(maps, s);
    // One component per voxel, with rows in list order, so the lists must already follow the
    // container's voxel order.
    tul::add_dpv_array(writer, kMicrostructureScalarNames[s], tul::to_le_bytes(std::span<const float>(values)), 1,
                       tul::TulDtype::Float32);
  }
  tul::set_extra_header(writer, "orvane_microstructure_display", microstructure_display_record(maps));
  if (maps.outliers) {
    tul::set_extra_header(writer, "orvane_microstructure_outliers", microstructure_outliers_record(*maps.outliers));
  }
}

}  // namespace orvane
