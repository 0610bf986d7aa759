#pragma once
// Fixel cluster coherence: each fixel that passes the threshold links to at
// most one fixel ahead and one behind along its own axis, in neighbouring
// voxels; the links that both ends agree on join the fixels into clusters,
// like short tracts. A cluster's length is the world distance its links
// cover. The headline value is the metric-weighted mean length of the
// clusters the evaluated fixels belong to.
#include <cstdint>
#include <optional>
#include <string>

#include "tul/container.hpp"
#include "tul/fixel_qc.hpp"
#include "tul/result.hpp"

namespace tul {

struct FixelClusterResult {
  // Sum of metric x cluster length / sum of metric over the evaluated fixels
  // (mm); absent unless the metric sum is greater than 0.
  std::optional<double> mean_cluster_length;
  std::optional<double> max_cluster_length;  // the longest cluster; absent without clusters
  std::optional<double> fraction_20mm;       // metric share of fixels in clusters of at least 20 mm
  std::optional<double> fraction_40mm;       // likewise for 40 mm
  std::string metric;
  std::optional<float> threshold;
  std::uint64_t evaluated_fixels = 0;   // fixels that pass the threshold
  std::uint64_t n_clusters = 0;
  std::uint64_t n_closed_clusters = 0;  // clusters in which every fixel has two mutual links
  float angle_degrees = 0.0f;
};

// Runs the cluster mode; the threshold is resolved over the primary metric of
// every fixel.
Result<FixelClusterResult> fixel_cluster_coherence(const TulContainer& container, const FixelQcOptions& options);

}  // namespace tul
