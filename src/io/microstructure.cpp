/*
 * Computes six scalar maps from per-voxel SHORE coefficients and reports statistics on them.
 * microstructure_maps runs microstructure_voxel_scalars over the voxels in parallel, reading each
 * voxel's coefficients and optional axis. It then scales five of the six scalars by the unit
 * factors, optionally replaces values above a multiple of the 99th percentile with NaN, and
 * records display statistics, writing notes to a stream unless quiet. Each task owns one scratch
 * buffer sized by microstructure_scratch_size, and the six lists are reached by index through
 * microstructure_list.
 */
#include "io/microstructure.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>

#include "core/internal_failure.hpp"
#include "core/parallel.hpp"

namespace orvane {

namespace {

constexpr std::size_t kScalarCount = 6;
// ng's position in kLists, used to mark the scalar whose suggested display range is capped at 1.
constexpr std::size_t kNg = 5;

// The lists in the order of kMicrostructureScalarNames.
constexpr std::vector<float> MicrostructureMaps::*kLists[kScalarCount] = {
    &MicrostructureMaps::rtop, &MicrostructureMaps::rtap, &MicrostructureMaps::rtpp,
    &MicrostructureMaps::msd,  &MicrostructureMaps::qiv,  &MicrostructureMaps::ng};

// Per-scalar unit factors, applied in single precision; ng has no unit.
std::array<float, kScalarCount> unit_factors(MicrostructureUnits units) {
  // Millimetre units leave every value as computed; any other unit uses the fixed factors below,
  // with 1 in ng's slot.
  if (units == MicrostructureUnits::mm) return {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  return {1e-9f, 1e-6f, 1e-3f, 1e6f, 1e15f, 1.0f};
}

// "{:.3}": fixed-point with three decimals.
std::string fixed3(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  // Room for the widest finite double in fixed notation with three decimals, which runs past 300
  // digits.
  char text[400];
  std::snprintf(text, sizeof text, "%.3f", v);
  return text;
}

// The shortest decimal that reads back as the same single-precision value,
// without an exponent (10.0 prints as 10).
std::string shortest_float(float v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char text[128];
  // Fixed format with no precision gives the shortest digits that round-trip; 128 characters hold
  // the longest float written this way.
  const auto end = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed).ptr;
  return std::string(text, end);
}

// Position of the q-quantile in n sorted values, halves rounded away from
// zero.
std::size_t quantile_index(std::size_t n, double q) {
  // n must be at least 1, since n - 1 would wrap; callers pass non-empty lists. Example: n 200 and
  // q 0.99 give round(197.01) = 197, and n 2 with q 0.5 gives round(0.5) = 1.
  const double position = std::round(static_cast<double>(n - 1) * q);
  return std::min(n - 1, static_cast<std::size_t>(position));
}

// The finite values of a list, sorted ascending.
std::vector<float> sorted_finite(const std::vector<float>& values) {
  std::vector<float> finite;
  for (float v : values) {
    if (std::isfinite(v)) finite.push_back(v);
  }
  std::sort(finite.begin(), finite.end());
  return finite;
}

ScalarOutlierStats reject_outliers(const char* name, std::vector<float>& values, float factor, bool quiet,
                                   std::ostream& notes) {
  ScalarOutlierStats stats;
  const std::vector<float> finite = sorted_finite(values);
  stats.finite_count_before = finite.size();
  if (finite.empty()) {
    if (!quiet) {
      notes << "[microstructure] " << name << ": no finite values (e.g. RTAP/RTPP without peaks); skipped rejection\n";
    }
    return stats;
  }
  // p99 comes from the finite values before any are rejected, and the threshold is formed in
  // single precision. With factor 3 and p99 2.0, a value of 7 becomes NaN while 6 stays.
  const float p99 = finite[quantile_index(finite.size(), 0.99)];
  const float threshold = factor * p99;
  // values is changed in place, so display_stats later sees rejected entries as non-finite and
  // leaves them out.
  for (float& v : values) {
    // Infinite values are not finite and stay; a NaN threshold rejects nothing.
    if (std::isfinite(v) && v > threshold) {
      v = std::numeric_limits<float>::quiet_NaN();
      ++stats.rejected_count;
    }
  }
  stats.threshold = threshold;
  stats.p99 = p99;
  if (!quiet) {
    // finite_count_before is at least 1 here because the empty case returned above; the max only
    // keeps the division defined.
    const double denominator = static_cast<double>(std::max<std::uint64_t>(stats.finite_count_before, 1));
    const double percentage = static_cast<double>(stats.rejected_count) * 100.0 / denominator;
    notes << "[microstructure] " << name << ": rejected " << stats.rejected_count << "/" << stats.finite_count_before
          << " (" << fixed3(percentage) << "%) as fit failures above " << fixed3(threshold) << " ("
          << shortest_float(factor) << "\xc3\x97 p99=" << fixed3(p99) << ")\n";
  }
  return stats;
}

ScalarDisplayStats display_stats(const char* name, const std::vector<float>& values, bool is_ng, std::uint64_t n_voxels,
                                 bool quiet, std::ostream& notes) {
  ScalarDisplayStats stats;
  const std::vector<float> finite = sorted_finite(values);
  const std::size_t n = finite.size();
  stats.finite_count = n;
  // An empty list leaves every optional statistic unset and fills only finite_count, with zero.
  if (n == 0) {
    if (!quiet) notes << "[microstructure] " << name << ": no finite values (e.g. RTAP/RTPP without peaks)\n";
    return stats;
  }
  stats.min = finite.front();
  stats.max = finite.back();
  stats.median = finite[quantile_index(n, 0.5)];
  stats.p95 = finite[quantile_index(n, 0.95)];
  stats.p99 = finite[quantile_index(n, 0.99)];
  // NG lies in [0, 1]; its colour range never needs to go beyond that.
  stats.suggested_max = is_ng ? std::min(*stats.p99, 1.0f) : *stats.p99;
  if (!quiet) {
    notes << "[microstructure] " << name << ": median=" << fixed3(*stats.median) << " p99=" << fixed3(*stats.p99)
          << " max=" << fixed3(*stats.max) << " (suggested colormap [0, " << fixed3(*stats.p99) << "]; finite " << n
          << "/" << n_voxels << ")\n";
  }
  return stats;
}

}  // namespace

std::size_t microstructure_scratch_size(const ShoreBlockLayout& layout) {
  // Example: radial_order 6 gives 13 harmonic slots, so a coefficient_count of 50 needs 63
  // doubles. The doubling is done in 64 bits so it cannot wrap.
  const std::uint64_t harmonics = 2 * std::uint64_t{layout.radial_order} + 1;
  require(layout.coefficient_count <= SIZE_MAX - harmonics, "microstructure scratch size fits memory");
  return static_cast<std::size_t>(layout.coefficient_count + harmonics);
}

MicrostructureScalars microstructure_voxel_scalars(std::size_t i, const MicrostructureVoxelInputs& inputs,
                                                   std::span<double> buffer) {
  // These checks run before any indexing, so a missing layout, an out-of-range voxel or a short
  // buffer is caught here.
  require(inputs.layout != nullptr && i < inputs.voxels.size(), "voxel index lies inside the voxel list");
  const ShoreBlockLayout& layout = *inputs.layout;
  const std::uint64_t k_count = inputs.coefficient_count;
  require(k_count == layout.coefficient_count && buffer.size() >= microstructure_scratch_size(layout),
          "microstructure scratch holds the coefficients and one block of harmonics");
  const Voxel& v = inputs.voxels[i];
  const StridedView<float, 4>& volume = inputs.coefficients;
  require(v[0] < volume.shape(0) && v[1] < volume.shape(1) && v[2] < volume.shape(2) && k_count <= volume.shape(3),
          "voxel and channels lie inside the coefficient volume");

  // The buffer splits into the voxel's coefficients, widened to double, and the remaining scratch
  // that shore_rtap and shore_rtpp use. Every coefficient slot is rewritten for each voxel, so
  // reuse across voxels carries nothing over.
  const std::span<double> c = buffer.first(static_cast<std::size_t>(k_count));
  const std::span<double> harmonics = buffer.subspan(static_cast<std::size_t>(k_count));
  for (std::size_t k = 0; k < c.size(); ++k) c[k] = static_cast<double>(volume(v[0], v[1], v[2], k));

  Axis3 axis{0.0, 0.0, 0.0};  // a zero axis makes RTAP and RTPP NaN
  // An axis list that is absent, is shorter than the voxel list, or marks this voxel's entry
  // absent leaves the zero axis.
  if (inputs.axes && i < inputs.axes->size() && (*inputs.axes)[i].present) {
    const VoxelAxis& a = (*inputs.axes)[i];
    axis = {static_cast<double>(a.x), static_cast<double>(a.y), static_cast<double>(a.z)};
  }

  MicrostructureScalars s;
  s.rtop = static_cast<float>(shore_rtop(c, layout));
  s.msd = static_cast<float>(shore_msd(c, layout));
  s.ng = static_cast<float>(shore_ng(c, layout));
  s.qiv = static_cast<float>(shore_qiv(c, layout));
  s.rtap = static_cast<float>(shore_rtap(c, layout, axis, harmonics));
  s.rtpp = static_cast<float>(shore_rtpp(c, layout, axis, harmonics));
  return s;
}

std::vector<float>& microstructure_list(MicrostructureMaps& maps, std::size_t scalar) {
  require(scalar < kScalarCount, "microstructure scalar index is one of six");
  // A pointer-to-member lookup, so index s reaches the same list in both overloads.
  return maps.*kLists[scalar];
}

const std::vector<float>& microstructure_list(const MicrostructureMaps& maps, std::size_t scalar) {
  require(scalar < kScalarCount, "microstructure scalar index is one of six");
  return maps.*kLists[scalar];
}

MicrostructureMaps microstructure_maps(const ShoreBasis& basis, const StridedView<float, 4>& coefficients,
                                       std::span<const Voxel> voxels, std::optional<std::span<const VoxelAxis>> axes,
                                       const MicrostructureOptions& options) {
  return microstructure_maps(basis, coefficients, voxels, axes, options, std::cerr);
}

MicrostructureMaps microstructure_maps(const ShoreBasis& basis, const StridedView<float, 4>& coefficients,
                                       std::span<const Voxel> voxels, std::optional<std::span<const VoxelAxis>> axes,
                                       const MicrostructureOptions& options, std::ostream& notes) {
  const std::array<float, kScalarCount> factors = unit_factors(options.units);
  // layout lives on this frame and inputs holds its address; by scope it outlives the parallel
  // loop below.
  const ShoreBlockLayout layout = shore_block_layout(basis);
  const std::size_t n = voxels.size();

  MicrostructureVoxelInputs inputs;
  inputs.voxels = voxels;
  inputs.coefficient_count = layout.coefficient_count;
  inputs.coefficients = coefficients;
  inputs.axes = axes;
  inputs.layout = &layout;

  // One slot per voxel; each task reuses one scratch over its range.
  std::vector<MicrostructureScalars> scalars(n);
  const std::size_t scratch_size = microstructure_scratch_size(layout);
  // Each index is written by exactly one task, so scalars needs no locking. An empty voxel list
  // runs no task and yields empty lists.
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& range) {
    std::vector<double> scratch(scratch_size, 0.0);
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      scalars[i] = microstructure_voxel_scalars(i, inputs, scratch);
    }
  });

  MicrostructureMaps maps;
  maps.n_voxels = n;
  for (std::size_t s = 0; s < kScalarCount; ++s) microstructure_list(maps, s).resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const MicrostructureScalars& v = scalars[i];
    // Scaling happens after the parallel pass, in single precision, with one factor per scalar; ng
    // is stored unscaled.
    maps.rtop[i] = v.rtop * factors[0];
    maps.rtap[i] = v.rtap * factors[1];
    maps.rtpp[i] = v.rtpp * factors[2];
    maps.msd[i] = v.msd * factors[3];
    maps.qiv[i] = v.qiv * factors[4];
    maps.ng[i] = v.ng;
  }

  // Rejection runs before the display statistics, so those describe only the values that survive
  // it.
  if (options.outlier_factor) {
    OutlierRejection rejection;
    rejection.outlier_factor = *options.outlier_factor;
    rejection.n_voxels = n;
    for (std::size_t s = 0; s < kScalarCount; ++s) {
      const char* name = kMicrostructureScalarNames[s];
      // Keyed by the scalar's name, matching the display map filled below.
      rejection.scalars[name] =
          reject_outliers(name, microstructure_list(maps, s), *options.outlier_factor, options.quiet, notes);
    }
    maps.outliers = std::move(rejection);
  }

  for (std::size_t s = 0; s < kScalarCount; ++s) {
    const char* name = kMicrostructureScalarNames[s];
    maps.display[name] = display_stats(name, microstructure_list(maps, s), s == kNg, n, options.quiet, notes);
  }
  return maps;
}

}  // namespace orvane
