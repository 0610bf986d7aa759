#pragma once
// Storing microstructure maps in an orientation container being built: the
// six scalar lists as per-voxel arrays, the display statistics and the
// outlier counts as records of the extra header.
#include <nlohmann/json.hpp>

#include "shore/microstructure_maps.hpp"
#include "tul/stream.hpp"

namespace orvane {

// The maps must cover exactly the container's voxels, in its voxel order;
// the writer checks the row counts when the stream is finished.
void microstructure_metadata(tul::TulStreamWriter& writer, const MicrostructureMaps& maps);

// The extra-header records, keys in ascending byte order.
nlohmann::json microstructure_display_record(const MicrostructureMaps& maps);
nlohmann::json microstructure_outliers_record(const OutlierRejection& rejection);

}  // namespace orvane
