#include "shore/microstructure_maps.hpp"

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
constexpr std::size_t kNg = 5;

// The lists in the order of kMicrostructureScalarNames.
constexpr std::vector<float> MicrostructureMaps::*kLists[kScalarCount] = {
    &MicrostructureMaps::rtop, &MicrostructureMaps::rtap, &MicrostructureMaps::rtpp,
    &MicrostructureMaps::msd,  &MicrostructureMaps::qiv,  &MicrostructureMaps::ng};

// Per-scalar unit factors, applied in single precision; ng has no unit.
std::array<float, kScalarCount> unit_factors(MicrostructureUnits units) {
  if (units == MicrostructureUnits::mm) return {1.0f, 1.0f, 1.0f, 1.0f, 1.0f, 1.0f};
  return {1e-9f, 1e-6f, 1e-3f, 1e6f, 1e15f, 1.0f};
}

// "{:.3}": fixed-point with three decimals.
std::string fixed3(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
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
  const auto end = std::to_chars(text, text + sizeof text, v, std::chars_format::fixed).ptr;
  return std::string(text, end);
}

// Position of the q-quantile in n sorted values, halves rounded away from
// zero.
std::size_t quantile_index(std::size_t n, double q) {
  const double position = std::round(static_cast<double>(n - 1) * q);
  return std::min(n - 1, static_cast<std::size_t>(position));
}

// The finite values of a list, in list order.
std::vector<float> finite_values(const std::vector<float>& values) {
  std::vector<float> finite;
  finite.reserve(values.size());
  for (float v : values) {
    if (std::isfinite(v)) finite.push_back(v);
  }
  return finite;
}

// The value that sorting values[0, count) ascending would put at `index`,
// found by selection. Every list holds clamped scalars (+0 or more, or NaN)
// times a positive unit factor and never a negative zero, so equal values
// are equal bits and selection gives exactly what a sort would. Only the
// order of values[0, count) changes; positions above `index` hold values at
// least as large.
float select_at(std::vector<float>& values, std::size_t count, std::size_t index) {
  const auto first = values.begin();
  std::nth_element(first, first + static_cast<std::ptrdiff_t>(index), first + static_cast<std::ptrdiff_t>(count));
  return values[index];
}

// What one scalar's rejection and display statistics come to; the notes
// are written afterwards, in scalar order.
struct ScalarSummary {
  ScalarOutlierStats outliers;
  ScalarDisplayStats display;
};

// Rejects the values above factor·p99 of the finite values (the p99 before
// rejection), turning them into NaN.
void reject_outliers(std::vector<float>& values, std::vector<float>& finite, float factor, ScalarOutlierStats& stats,
                     std::size_t& kept) {
  stats.finite_count_before = finite.size();
  kept = finite.size();
  if (finite.empty()) return;
  const float p99 = select_at(finite, finite.size(), quantile_index(finite.size(), 0.99));
  const float threshold = factor * p99;
  for (float& v : values) {
    // Infinite values are not finite and stay; a NaN threshold rejects nothing.
    if (std::isfinite(v) && v > threshold) {
      v = std::numeric_limits<float>::quiet_NaN();
      ++stats.rejected_count;
    }
  }
  // The finite values that remain are the ones not above the threshold.
  kept = static_cast<std::size_t>(
      std::partition(finite.begin(), finite.end(), [threshold](float v) { return !(v > threshold); }) -
      finite.begin());
  stats.threshold = threshold;
  stats.p99 = p99;
}

// Minimum, median, p95, p99 and maximum of the finite values finite[0, n).
void display_stats(std::vector<float>& finite, std::size_t n, bool is_ng, ScalarDisplayStats& stats) {
  stats.finite_count = n;
  if (n == 0) return;
  const auto first = finite.begin();
  const auto last = first + static_cast<std::ptrdiff_t>(n);
  stats.min = *std::min_element(first, last);
  stats.max = *std::max_element(first, last);
  // Largest position first: each selection leaves the smaller values below
  // it, so the next one searches only those.
  const std::size_t i99 = quantile_index(n, 0.99);
  const std::size_t i95 = quantile_index(n, 0.95);
  const std::size_t i50 = quantile_index(n, 0.5);
  stats.p99 = select_at(finite, n, i99);
  stats.p95 = select_at(finite, i99, i95);
  stats.median = select_at(finite, i95, i50);
  // NG lies in [0, 1]; its colour range never needs to go beyond that.
  stats.suggested_max = is_ng ? std::min(*stats.p99, 1.0f) : *stats.p99;
}

void note_rejection(const char* name, const ScalarOutlierStats& stats, float factor, std::ostream& notes) {
  if (stats.finite_count_before == 0) {
    notes << "[microstructure] " << name << ": no finite values (e.g. RTAP/RTPP without peaks); skipped rejection\n";
    return;
  }
  const double denominator = static_cast<double>(std::max<std::uint64_t>(stats.finite_count_before, 1));
  const double percentage = static_cast<double>(stats.rejected_count) * 100.0 / denominator;
  notes << "[microstructure] " << name << ": rejected " << stats.rejected_count << "/" << stats.finite_count_before
        << " (" << fixed3(percentage) << "%) as fit failures above " << fixed3(*stats.threshold) << " ("
        << shortest_float(factor) << "\xc3\x97 p99=" << fixed3(*stats.p99) << ")\n";
}

void note_display(const char* name, const ScalarDisplayStats& stats, std::uint64_t n_voxels, std::ostream& notes) {
  if (stats.finite_count == 0) {
    notes << "[microstructure] " << name << ": no finite values (e.g. RTAP/RTPP without peaks)\n";
    return;
  }
  notes << "[microstructure] " << name << ": median=" << fixed3(*stats.median) << " p99=" << fixed3(*stats.p99)
        << " max=" << fixed3(*stats.max) << " (suggested colormap [0, " << fixed3(*stats.p99) << "]; finite "
        << stats.finite_count << "/" << n_voxels << ")\n";
}

}  // namespace

std::size_t microstructure_scratch_size(const ShoreBlockLayout& layout) {
  const std::uint64_t harmonics = 2 * std::uint64_t{layout.radial_order} + 1;
  require(layout.coefficient_count <= SIZE_MAX - harmonics, "microstructure scratch size fits memory");
  return static_cast<std::size_t>(layout.coefficient_count + harmonics);
}

MicrostructureScalars microstructure_voxel_scalars(std::size_t i, const MicrostructureVoxelInputs& inputs,
                                                   std::span<double> buffer) {
  require(inputs.layout != nullptr && i < inputs.voxels.size(), "voxel index lies inside the voxel list");
  const ShoreBlockLayout& layout = *inputs.layout;
  const std::uint64_t k_count = inputs.coefficient_count;
  require(k_count == layout.coefficient_count && buffer.size() >= microstructure_scratch_size(layout),
          "microstructure scratch holds the coefficients and one block of harmonics");
  const Voxel& v = inputs.voxels[i];
  const StridedView<float, 4>& volume = inputs.coefficients;
  require(v[0] < volume.shape(0) && v[1] < volume.shape(1) && v[2] < volume.shape(2) && k_count <= volume.shape(3),
          "voxel and channels lie inside the coefficient volume");

  const std::span<double> c = buffer.first(static_cast<std::size_t>(k_count));
  const std::span<double> harmonics = buffer.subspan(static_cast<std::size_t>(k_count));
  bool finite = true;
  for (std::size_t k = 0; k < c.size(); ++k) {
    c[k] = static_cast<double>(volume(v[0], v[1], v[2], k));
    finite &= std::isfinite(c[k]);
  }
  // A coefficient that is not a number, or is infinite, leaves the
  // propagator undefined: no scalar of it can be mapped. (The sums would
  // otherwise let some through as numbers: a NaN above l = 0 is clamped to
  // a zero RTAP, an infinite one makes NG 1.)
  if (!finite) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    return MicrostructureScalars{nan, nan, nan, nan, nan, nan};
  }

  Axis3 axis{0.0, 0.0, 0.0};  // a zero axis makes RTAP and RTPP NaN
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
  const ShoreBlockLayout layout = shore_block_layout(basis);
  const std::size_t n = voxels.size();

  MicrostructureVoxelInputs inputs;
  inputs.voxels = voxels;
  inputs.coefficient_count = layout.coefficient_count;
  inputs.coefficients = coefficients;
  inputs.axes = axes;
  inputs.layout = &layout;

  MicrostructureMaps maps;
  maps.n_voxels = n;
  for (std::size_t s = 0; s < kScalarCount; ++s) microstructure_list(maps, s).resize(n);

  // Each task reuses one scratch over its range and writes its voxels'
  // slots of the six lists.
  const std::size_t scratch_size = microstructure_scratch_size(layout);
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& range) {
    std::vector<double> scratch(scratch_size, 0.0);
    for (std::size_t i = range.begin(); i != range.end(); ++i) {
      const MicrostructureScalars v = microstructure_voxel_scalars(i, inputs, scratch);
      maps.rtop[i] = v.rtop * factors[0];
      maps.rtap[i] = v.rtap * factors[1];
      maps.rtpp[i] = v.rtpp * factors[2];
      maps.msd[i] = v.msd * factors[3];
      maps.qiv[i] = v.qiv * factors[4];
      maps.ng[i] = v.ng;
    }
  });

  // Rejection and statistics of the six lists are independent of each other.
  std::array<ScalarSummary, kScalarCount> summaries;
  tbb::parallel_for(std::size_t{0}, kScalarCount, [&](std::size_t s) {
    std::vector<float>& values = microstructure_list(maps, s);
    std::vector<float> finite = finite_values(values);
    std::size_t kept = finite.size();
    if (options.outlier_factor) reject_outliers(values, finite, *options.outlier_factor, summaries[s].outliers, kept);
    display_stats(finite, kept, s == kNg, summaries[s].display);
  });

  if (options.outlier_factor) {
    OutlierRejection rejection;
    rejection.outlier_factor = *options.outlier_factor;
    rejection.n_voxels = n;
    for (std::size_t s = 0; s < kScalarCount; ++s) {
      const char* name = kMicrostructureScalarNames[s];
      if (!options.quiet) note_rejection(name, summaries[s].outliers, *options.outlier_factor, notes);
      rejection.scalars[name] = summaries[s].outliers;
    }
    maps.outliers = std::move(rejection);
  }

  for (std::size_t s = 0; s < kScalarCount; ++s) {
    const char* name = kMicrostructureScalarNames[s];
    if (!options.quiet) note_display(name, summaries[s].display, n, notes);
    maps.display[name] = summaries[s].display;
  }
  return maps;
}

}  // namespace orvane
