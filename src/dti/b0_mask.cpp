/*
 * Builds the fallback mask in two passes. The first pass averages, per voxel, the volumes whose
 * b-value is at most b0_threshold and tracks the largest mean. The second pass marks the voxels
 * whose mean exceeds 1 % of that largest mean.
 */
#include "dti/b0_mask.hpp"

#include <vector>

#include "core/format.hpp"

namespace orvane {

std::variant<NdArray<bool, 3>, std::string> b0_mask(const StridedView<float, 4>& data,
                                                    const StridedView<double, 1>& bvals, double b0_threshold) {
  const std::size_t volumes = data.shape(3);
  if (volumes != bvals.shape(0)) {
    return format_message("data has {} volumes but {} bvals",
                          {std::to_string(volumes), std::to_string(bvals.shape(0))});
  }
  std::vector<std::size_t> b0;
  for (std::size_t i = 0; i < volumes; ++i) {
    if (bvals(i) <= b0_threshold) b0.push_back(i);  // a NaN b-value is never b=0
  }
  if (b0.empty()) return format_message("no b=0 volumes (b <= {})", {format_message_number(b0_threshold)});

  const Shape<3> grid{data.shape(0), data.shape(1), data.shape(2)};
  NdArray<double, 3> means(grid);
  // Starting at 0 means that when no mean is positive, the threshold stays 0 and no voxel is
  // marked.
  double largest = 0.0;
  const double count = static_cast<double>(b0.size());
  for (std::size_t x = 0; x < grid[0]; ++x) {
    for (std::size_t y = 0; y < grid[1]; ++y) {
      for (std::size_t z = 0; z < grid[2]; ++z) {
        double sum = 0.0;
        for (std::size_t i : b0) sum += static_cast<double>(data(x, y, z, i));
        const double mean = sum / count;
        means(x, y, z) = mean;
        if (mean > largest) largest = mean;  // NaN means are skipped
      }
    }
  }
  // For a largest mean of 2000 the threshold is 20. A NaN mean fails the comparison below, so it
  // is left out of the mask.
  const double threshold = largest * 0.01;
  NdArray<bool, 3> mask(grid);
  const std::span<const double> flat_means = means.flat();
  const std::span<bool> flat_mask = mask.flat();
  for (std::size_t v = 0; v < flat_means.size(); ++v) flat_mask[v] = flat_means[v] > threshold;
  return mask;
}

}  // namespace orvane
