#include "qc/outlier_slices.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "core/format.hpp"
#include <tbb/task_arena.h>

#include "core/parallel.hpp"
#include "qc/weighted_rows.hpp"

namespace orvane {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Volumes handled together by one work item: a C-ordered series stores them
// side by side, so one read of a voxel's cache line serves the whole group.
constexpr std::size_t kVolumeGroup = 16;

// The fewest slices a work item tests when the slices are split.
constexpr std::size_t kMinRun = 8;

// How many voxels ahead the plane gather asks for the next cache lines.
constexpr std::ptrdiff_t kPrefetchAhead = 16;

// Mirrored indices of positions -R .. n - 1 + R of an axis of length n.
std::vector<std::size_t> mirror_table(std::size_t n, std::size_t radius) {
  std::vector<std::size_t> table(n + 2 * radius);
  for (std::size_t t = 0; t < table.size(); ++t) {
    table[t] = mirror_index(static_cast<std::ptrdiff_t>(t) - static_cast<std::ptrdiff_t>(radius), n);
  }
  return table;
}

// Separable in-plane smoothing of one float32 plane (n1 rows of n2). Each
// output is the double sum, from 0 and in kernel order, of weight times
// widened input, stored as float32; the second pass reads the first's output.
class PlaneSmoother {
 public:
  PlaneSmoother(std::span<const double> kernel, std::array<std::size_t, 2> shape)
      : kernel_(kernel), n1_(shape[0]), n2_(shape[1]), radius_((kernel.size() - 1) / 2),
        rows_(mirror_table(n1_, radius_)), columns_(mirror_table(n2_, radius_)), widened_(n1_ * n2_),
        between_(n1_ * n2_), padded_(n2_ + 2 * radius_), sources_(kernel.size()) {}

  // Only the rows flagged in `rows` are written to `out`.
  void smooth(const float* in, float* out, std::span<const std::uint8_t> rows) {
    // Along the first in-plane axis: whole (mirrored) rows are weighted.
    // Every input value is widened once rather than once per weight.
    for (std::size_t q = 0; q < widened_.size(); ++q) widened_[q] = static_cast<double>(in[q]);
    for (std::size_t i = 0; i < n1_; ++i) {
      if (!rows[i]) continue;
      for (std::size_t k = 0; k < kernel_.size(); ++k) sources_[k] = widened_.data() + rows_[i + k] * n2_;
      weighted_rows(kernel_, sources_.data(), n2_, between_.data() + i * n2_);
    }
    // Along the second: each row is extended by its mirror images first.
    for (std::size_t k = 0; k < kernel_.size(); ++k) sources_[k] = padded_.data() + k;
    for (std::size_t i = 0; i < n1_; ++i) {
      if (!rows[i]) continue;
      const float* row = between_.data() + i * n2_;
      for (std::size_t t = 0; t < padded_.size(); ++t) padded_[t] = static_cast<double>(row[columns_[t]]);
      weighted_rows(kernel_, sources_.data(), n2_, out + i * n2_);
    }
  }

 private:
  std::span<const double> kernel_;
  std::size_t n1_, n2_, radius_;
  std::vector<std::size_t> rows_, columns_;
  std::vector<double> widened_;
  std::vector<float> between_;
  std::vector<double> padded_;
  std::vector<const double*> sources_;
};

// The ratios of one slice for the `count` volumes of a group, whose planes
// lie `plane_stride` floats apart. Each volume keeps its own sums in bucket
// order; walking the volumes side by side only lets those sums run in
// parallel.
void slice_ratios(std::span<const std::size_t> bucket, const float* previous, const float* current,
                  const float* next, std::size_t count, std::size_t plane_stride, double* ratios,
                  std::size_t ratio_stride) {
  double numerator[kVolumeGroup] = {}, denominator[kVolumeGroup] = {};
  for (std::size_t q : bucket) {
    for (std::size_t g = 0; g < count; ++g) {
      const std::size_t at = g * plane_stride + q;
      const double c = current[at], p = previous[at], n = next[at];
      numerator[g] += std::abs(c - (p + n) * 0.5);
      denominator[g] += std::abs(n - p) * 0.5;
    }
  }
  for (std::size_t g = 0; g < count; ++g) {
    ratios[g * ratio_stride] = denominator[g] > 0.0 ? numerator[g] / denominator[g] : kNaN;
  }
}

// Floats between two planes of the scratch: a whole number of cache lines,
// plus one so that the planes of a group do not share cache sets.
std::size_t padded_plane(std::size_t plane) { return (plane + 15) / 16 * 16 + 16; }

// Ratios of slices [begin, end) of volumes first .. first + count - 1 into
// rows of n_slices doubles. The group walks the slices in order, keeping the
// last three smoothed planes of each of its volumes; only slices next to a
// tested one of the range are read.
void group_ratios(const DataView& data, std::size_t first, std::size_t count, const SliceLayout& layout,
                  std::span<const double> kernel, std::size_t begin, std::size_t end, double* out) {
  require(count <= kVolumeGroup && begin <= end && end <= layout.n_slices, "outlier slices: bad work item");
  const std::size_t n_slices = layout.n_slices;
  for (std::size_t g = 0; g < count; ++g) std::fill(out + g * n_slices + begin, out + g * n_slices + end, kNaN);
  auto tested = [&](std::size_t t) { return t >= begin && t < end && layout.tested[t]; };
  auto needed = [&](std::size_t s) { return tested(s) || (s > 0 && tested(s - 1)) || tested(s + 1); };

  const std::size_t n1 = layout.plane_shape[0], n2 = layout.plane_shape[1];
  const std::size_t stride = padded_plane(layout.plane_size());
  const std::ptrdiff_t slice_stride = data.stride(layout.axis);
  const std::ptrdiff_t stride1 = data.stride(layout.plane_axes[0]), stride2 = data.stride(layout.plane_axes[1]);
  const std::ptrdiff_t volume_stride = data.stride(3);
  // A C-ordered series keeps a voxel's volumes side by side.
  const bool volumes_adjacent = volume_stride == static_cast<std::ptrdiff_t>(sizeof(float));
  // The last volume of the group may lie on the next cache line.
  const auto prefetch_span = static_cast<std::uintptr_t>(volumes_adjacent ? (count - 1) * sizeof(float) : 0);
  const bool smoothing = kernel.size() > 1;

  std::vector<float> raw(smoothing ? count * stride : 0);
  std::vector<float> ring(3 * count * stride);  // the planes of slice s at (s % 3) * count * stride
  auto ring_planes = [&](std::size_t s) { return ring.data() + (s % 3) * count * stride; };
  std::optional<PlaneSmoother> smoother;
  if (smoothing && layout.plane_size() > 0) smoother.emplace(kernel, layout.plane_shape);

  for (std::size_t s = begin > 0 ? begin - 1 : 0; s < std::min(end + 1, n_slices); ++s) {
    if (needed(s)) {
      // Unsmoothed planes go straight to the ring.
      float* gathered = smoothing ? raw.data() : ring_planes(s);
      const std::byte* slice = data.base() + static_cast<std::ptrdiff_t>(s) * slice_stride +
                               static_cast<std::ptrdiff_t>(first) * volume_stride;
      for (std::size_t i = 0; i < n1; ++i) {
        for (std::size_t j = 0; j < n2; ++j) {
          const std::byte* p = slice + static_cast<std::ptrdiff_t>(i) * stride1 + static_cast<std::ptrdiff_t>(j) * stride2;
          float* dst = gathered + i * n2 + j;
          // Voxels of a plane lie far apart in a C-ordered series; ask for
          // the one a few steps ahead while this one is copied.
          // (Integer arithmetic: the address may lie past the array, which a
          // prefetch tolerates but a pointer must not.)
          const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(p) +
                                       static_cast<std::uintptr_t>(kPrefetchAhead * stride2);
          __builtin_prefetch(reinterpret_cast<const void*>(ahead));
          __builtin_prefetch(reinterpret_cast<const void*>(ahead + prefetch_span));
          if (volumes_adjacent) {
            float values[kVolumeGroup];
            std::memcpy(values, p, count * sizeof(float));
            for (std::size_t g = 0; g < count; ++g) dst[g * stride] = values[g];
          } else {
            for (std::size_t g = 0; g < count; ++g) {
              dst[g * stride] = DataView::load(p + static_cast<std::ptrdiff_t>(g) * volume_stride);
            }
          }
        }
      }
      if (smoothing) {
        for (std::size_t g = 0; g < count; ++g) {
          smoother->smooth(raw.data() + g * stride, ring_planes(s) + g * stride, layout.rows_read_of(s));
        }
      }
    }
    // The slice before this one now has both neighbours.
    if (s >= 2 && tested(s - 1)) {
      slice_ratios(layout.bucket(s - 1), ring_planes(s - 2), ring_planes(s - 1), ring_planes(s), count, stride,
                   out + (s - 1), n_slices);
    }
  }
}

}  // namespace

std::vector<double> gaussian_kernel(double sigma) {
  require(sigma >= 0.0 && sigma <= kMaxSmoothingSigma, "gaussian_kernel: sigma out of range");
  if (sigma == 0.0) return {1.0};
  const auto radius = static_cast<std::int64_t>(4.0 * sigma + 0.5);
  std::vector<double> weights;
  weights.reserve(static_cast<std::size_t>(2 * radius + 1));
  double sum = 0.0;
  for (std::int64_t k = -radius; k <= radius; ++k) {
    const double w = std::exp((static_cast<double>(k * k) * -0.5) / (sigma * sigma));
    weights.push_back(w);
    sum += w;
  }
  for (double& w : weights) w /= sum;
  return weights;
}

std::size_t mirror_index(std::ptrdiff_t d, std::size_t n) {
  require(n > 0, "mirror_index: empty axis");
  const auto period = static_cast<std::ptrdiff_t>(2 * n);
  std::ptrdiff_t r = d % period;
  if (r < 0) r += period;
  const auto u = static_cast<std::size_t>(r);
  return u < n ? u : 2 * n - 1 - u;
}

SliceLayout slice_layout(const DataView& data, const std::optional<MaskView>& mask, std::size_t axis,
                         std::uint64_t min_voxels) {
  require(axis <= 2, "slice_layout: axis beyond the grid");
  SliceLayout layout;
  layout.axis = axis;
  layout.plane_axes = axis == 0 ? std::array<std::size_t, 2>{1, 2}
                      : axis == 1 ? std::array<std::size_t, 2>{0, 2}
                                  : std::array<std::size_t, 2>{0, 1};
  layout.plane_shape = {data.shape(layout.plane_axes[0]), data.shape(layout.plane_axes[1])};
  layout.n_slices = data.shape(axis);

  // Counting sort of the listed voxels into their slices, keeping list order.
  const Shape<3> grid = spatial_shape(data);
  std::vector<std::size_t> counts(layout.n_slices, 0);
  for (auto walk = masked_voxel_iter(grid, mask); auto v = walk.next();) ++counts[(*v)[axis]];
  layout.bucket_start.assign(layout.n_slices + 1, 0);
  for (std::size_t s = 0; s < layout.n_slices; ++s) layout.bucket_start[s + 1] = layout.bucket_start[s] + counts[s];
  layout.positions.resize(layout.bucket_start.back());
  std::vector<std::size_t> fill(layout.bucket_start.begin(), layout.bucket_start.end() - 1);
  const std::size_t n2 = layout.plane_shape[1];
  for (auto walk = masked_voxel_iter(grid, mask); auto v = walk.next();) {
    layout.positions[fill[(*v)[axis]]++] = (*v)[layout.plane_axes[0]] * n2 + (*v)[layout.plane_axes[1]];
  }

  layout.eligible.assign(layout.n_slices, 0);
  for (std::size_t s = 1; s + 1 < layout.n_slices; ++s) layout.eligible[s] = counts[s] >= min_voxels;
  layout.tested.assign(layout.n_slices, 0);
  for (std::size_t s = 0; s < layout.n_slices; ++s) layout.tested[s] = layout.eligible[s] && counts[s] > 0;

  const std::size_t n1 = layout.plane_shape[0];
  layout.rows_read.assign(layout.n_slices * n1, 0);
  for (std::size_t t = 0; t < layout.n_slices; ++t) {
    if (!layout.tested[t]) continue;
    for (std::size_t q : layout.bucket(t)) {
      for (std::size_t s = t - 1; s <= t + 1; ++s) layout.rows_read[s * n1 + q / n2] = 1;
    }
  }
  return layout;
}

std::vector<double> slice_outlier_ratios(const DataView& data, std::size_t volume, const SliceLayout& layout,
                                         std::span<const double> kernel) {
  require(volume < data.shape(3), "slice_outlier_ratios: volume beyond the data");
  std::vector<double> ratios(layout.n_slices);
  group_ratios(data, volume, 1, layout, kernel, 0, layout.n_slices, ratios.data());
  return ratios;
}

CoreResult<Ok> check_outlier_slice_inputs(const DataView& data, const std::optional<MaskView>& mask,
                                          const OutlierSliceOptions& options) {
  if (auto checked = check_mask_shape(data, mask); !checked) return unexpected(checked.error());
  if (options.axis > 2) {
    return unexpected(CoreError::other(
        format_message(kSliceAxisRefusal, {std::to_string(options.axis)})));
  }
  if (!(options.smoothing_sigma >= 0.0)) {
    return unexpected(CoreError::other(
        format_message(kNegativeSigmaRefusal, {format_message_number(options.smoothing_sigma)})));
  }
  // An infinite or absurdly wide sigma would never reach a kernel.
  if (!(options.smoothing_sigma <= kMaxSmoothingSigma)) {
    return unexpected(CoreError::other(format_message(kWideSigmaRefusal,
                                                      {format_message_number(kMaxSmoothingSigma),
                                                       format_message_number(options.smoothing_sigma)})));
  }
  return Ok{};
}

CoreResult<OutlierSliceResult> detect_outlier_slices(const DataView& data, const std::optional<MaskView>& mask,
                                                     const OutlierSliceOptions& options) {
  if (auto checked = check_outlier_slice_inputs(data, mask, options); !checked) return unexpected(checked.error());

  const SliceLayout layout = slice_layout(data, mask, options.axis, options.min_voxels);
  const std::vector<double> kernel = gaussian_kernel(options.smoothing_sigma);
  const std::size_t n_volumes = data.shape(3), n_slices = layout.n_slices;

  OutlierSliceResult result;
  result.options = options;
  result.ratio = NdArray<double, 2>({n_volumes, n_slices});
  result.flags = NdArray<bool, 2>({n_volumes, n_slices});
  // Work items: a group of volumes and a run of slices, each writing only
  // its own ratios. Runs split the slices so that a few groups still give
  // every worker something to do; a run smooths its two edge slices again,
  // and no ratio depends on the split.
  const std::size_t n_groups = (n_volumes + kVolumeGroup - 1) / kVolumeGroup;
  const std::size_t workers = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  const std::size_t wanted = n_groups > 0 ? (4 * workers + n_groups - 1) / n_groups : 1;
  const std::size_t n_runs = std::clamp<std::size_t>(wanted, 1, std::max<std::size_t>(1, n_slices / kMinRun));
  const std::size_t run = n_slices > 0 ? (n_slices + n_runs - 1) / n_runs : 0;
  double* rows = result.ratio.data();
  parallel_for(n_groups * n_runs, [&](std::size_t item) {
    const std::size_t first = (item / n_runs) * kVolumeGroup;
    const std::size_t count = std::min(kVolumeGroup, n_volumes - first);
    const std::size_t begin = std::min(n_slices, (item % n_runs) * run), end = std::min(n_slices, begin + run);
    group_ratios(data, first, count, layout, kernel, begin, end, rows + first * n_slices);
  });

  for (std::size_t v = 0; v < n_volumes; ++v) {
    for (std::size_t s = 0; s < n_slices; ++s) {
      // Strictly above; a NaN ratio is never flagged.
      if (result.ratio(v, s) > options.threshold) {
        result.flags(v, s) = true;
        result.flagged.push_back({v, s});
      }
    }
  }
  return result;
}

}  // namespace orvane
