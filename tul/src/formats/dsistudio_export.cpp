#include "tul/formats/dsistudio_export.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tul/container_access.hpp"
#include "tul/formats/dsistudio_odf8.hpp"
#include "tul/formats/fib_records.hpp"
#include "tul/formats/mat_records.hpp"
#include "tul/little_endian.hpp"
#include "tul/mrtrix_sh.hpp"
#include "tul/peak_finder.hpp"
#include "tul/typed_view.hpp"

namespace tul {
namespace {

constexpr std::string_view kAmplitudeName = "amplitude";
constexpr std::string_view kAfdName = "afd";
constexpr std::string_view kOdfArrayName = "amplitudes";
constexpr std::string_view kHemisphereDomain = "hemisphere";

// The peaks a voxel list ends up with: compressed rows as in the container.
struct FixelSet {
  std::vector<std::uint32_t> offsets{0};
  std::vector<Float3> directions;
  std::vector<float> values;
};

template <class Row>
std::vector<std::uint8_t> row_bytes(std::span<const Row> rows) {
  std::vector<std::uint8_t> out;
  out.reserve(rows.size() * sizeof(Row));
  for (const Row& row : rows) {
    for (auto value : row) append_le(out, value);
  }
  return out;
}

// The built-in sphere, declared in the copy whatever sphere it had.
void install_builtin_sphere(TulContainer& work) {
  const std::span<const SphereVertex> vertices = builtin_odf8_vertices();
  const std::span<const SphereFace> faces = builtin_odf8_faces();
  work.vertices = row_bytes(vertices);
  work.faces = row_bytes(faces);
  work.header.nb_sphere_vertices = vertices.size();
  work.header.nb_sphere_faces = faces.size();
  work.header.sphere_id = std::string(kOdf8SphereId);
}

// One value per fixel of the container: the named array, else "amplitude",
// else "afd", else the one-column array of the smallest name, else 1.0.
Result<std::vector<float>> peak_values(const TulContainer& container, const DsiStudioExportOptions& options) {
  if (options.peak_value_dpf) return scalar_dpf_values(container, *options.peak_value_dpf);
  for (std::string_view name : {kAmplitudeName, kAfdName}) {
    Result<std::vector<float>> values = scalar_dpf_values(container, name);
    if (values) return values;
  }
  std::vector<std::string_view> one_column;
  for (const auto& [name, array] : container.dpf) {
    if (array.ncols == 1) one_column.emplace_back(name);
  }
  if (!one_column.empty()) return scalar_dpf_values(container, *std::min_element(one_column.begin(), one_column.end()));
  return std::vector<float>(container.header.nb_peaks, 1.0f);
}

// The IEEE 754 totalOrder of float32 as a signed integer key.
std::int32_t total_order_key(float value) {
  const std::int32_t bits = std::bit_cast<std::int32_t>(value);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// Every voxel's fixel indices, stably by descending peak value.
std::vector<std::uint32_t> fixel_order(const std::vector<std::uint32_t>& offsets, const std::vector<float>& values) {
  std::vector<std::uint32_t> order(values.size());
  for (std::uint32_t f = 0; f < order.size(); ++f) order[f] = f;
  for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
    if (offsets[i + 1] - offsets[i] < 2) continue;
    std::stable_sort(order.begin() + offsets[i], order.begin() + offsets[i + 1], [&](std::uint32_t a, std::uint32_t b) {
      return total_order_key(values[a]) > total_order_key(values[b]);
    });
  }
  return order;
}

// Row j of the array becomes the row of fixel order[j].
void reorder_rows(StoredArray& array, const std::vector<std::uint32_t>& order) {
  const std::optional<std::uint64_t> row_size = row_byte_size(array.ncols, array.dtype);
  require(row_size.has_value(), "per-fixel row size does not fit 64 bits");
  if (*row_size == 0) return;
  require(array.bytes.size() == order.size() * *row_size, "per-fixel array rows differ from the fixel count");
  std::vector<std::uint8_t> moved(array.bytes.size());
  for (std::size_t j = 0; j < order.size(); ++j) {
    std::copy_n(array.bytes.begin() + order[j] * *row_size, *row_size, moved.begin() + j * *row_size);
  }
  array.bytes = std::move(moved);
}

// The container's fixels, each voxel's ordered by descending peak value; the
// copy's other per-fixel arrays follow the same order.
FixelSet ordered_container_fixels(const TulContainer& container, const std::vector<float>& values, TulContainer& work) {
  const std::vector<std::uint32_t> offsets = fixel_offsets(container);
  const Float3Rows directions = directions_rows(container);
  require(values.size() == directions.size() && offsets.back() == directions.size(),
          "peak values differ from the fixel count");
  const std::vector<std::uint32_t> order = fixel_order(offsets, values);
  FixelSet fixels;
  fixels.offsets = offsets;
  fixels.directions.reserve(order.size());
  fixels.values.reserve(order.size());
  for (std::uint32_t f : order) {
    fixels.directions.push_back(directions[f]);
    fixels.values.push_back(values[f]);
  }
  for (auto& [name, array] : work.dpf) {
    if (name != kAmplitudeName) reorder_rows(array, order);
  }
  return fixels;
}

FixelSet sampled_odf_peaks(const std::vector<float>& amplitudes, std::uint64_t n_voxels) {
  VoxelPeaks peaks = find_peaks_per_voxel(default_peak_finder(), amplitudes, n_voxels);
  FixelSet fixels;
  fixels.offsets = std::move(peaks.offsets);
  fixels.directions = std::move(peaks.directions);
  fixels.values = std::move(peaks.values);
  return fixels;
}

void install_fixels(TulContainer& work, const FixelSet& fixels) {
  work.header.nb_peaks = fixels.values.size();
  work.offsets = to_le_bytes<std::uint32_t>(fixels.offsets);
  work.directions = row_bytes(std::span<const Float3>(fixels.directions));
  work.dpf.insert_or_assign(std::string(kAmplitudeName),
                            StoredArray{to_le_bytes<float>(fixels.values), 1, TulDtype::Float32});
}

void apply_z0_rule(TulContainer& work, const DsiStudioExportOptions& options) {
  ExtraHeader& extra = work.header.extra;
  const auto key = std::string(kDsiZ0Key);
  if (options.z0_mode == Z0Mode::Omit || (options.z0_mode == Z0Mode::Auto && options.sparse)) {
    extra.erase(key);
    return;
  }
  const std::optional<float> z0 = dsistudio_z0(work);
  if (z0) {
    // A scale that overflowed float32 is recorded as the integer 0.
    extra.insert_or_assign(key, std::isfinite(*z0) ? nlohmann::json(static_cast<double>(*z0)) : nlohmann::json(0));
  } else if (options.z0_mode == Z0Mode::Auto) {
    extra.erase(key);
  }
}

// The container with what the records need: the built-in sphere, the
// sampled ODF, the ordered peaks with their values, z0 and the builder's keys.
Result<TulContainer> working_copy(const TulContainer& container, const DsiStudioExportOptions& options) {
  TulContainer work = container;
  work.header.extra.insert_or_assign(std::string(kDsiVoxelPolicyKey), std::string(kDsiReorientPolicy));
  install_builtin_sphere(work);
  if (options.write_dir_records) work.header.extra.insert_or_assign(std::string(kDsiWriteDirRecordsKey), true);

  // Chosen before the peak source is looked at: a bad choice ends the export either way.
  Result<std::vector<float>> values = peak_values(container, options);
  if (!values) return std::move(values).error();

  // The sampled ODF is needed as numbers only when the peaks come from it;
  // otherwise it is made straight into the bytes it is stored as.
  const bool peaks_from_fixels = options.peak_source != PeakSource::SampledOdf && container.header.nb_peaks > 0;
  std::optional<std::vector<float>> amplitudes;
  std::optional<std::vector<std::uint8_t>> amplitude_bytes;
  if (options.dense_odf_from_sh && peaks_from_fixels) {
    Result<std::optional<std::vector<std::uint8_t>>> sampled = sh_amplitude_bytes_on_hemisphere(container);
    if (!sampled) return std::move(sampled).error();
    amplitude_bytes = std::move(*sampled);
  } else if (options.dense_odf_from_sh) {
    Result<std::optional<std::vector<float>>> sampled = sh_amplitudes_on_hemisphere(container);
    if (!sampled) return std::move(sampled).error();
    amplitudes = std::move(*sampled);
  }
  const bool dense_odf = amplitudes.has_value() || amplitude_bytes.has_value();

  FixelSet fixels;
  if (options.peak_source == PeakSource::SampledOdf) {
    if (!amplitudes) {
      return TulError::invalid_argument("PeakSource::SampledOdf requires SH-driven dense ODF export");
    }
    fixels = sampled_odf_peaks(*amplitudes, container.header.nb_voxels);
    // The container's other per-fixel arrays describe fixels that are not written.
    if (container.header.nb_peaks > 0) {
      std::erase_if(work.dpf, [](const auto& entry) { return entry.first != kAmplitudeName; });
    }
  } else if (container.header.nb_peaks > 0) {
    fixels = ordered_container_fixels(container, *values, work);
  } else {
    if (!amplitudes) {
      Result<std::optional<std::vector<float>>> sampled = sh_amplitudes_on_hemisphere(container);
      if (!sampled) return std::move(sampled).error();
      amplitudes = std::move(*sampled);
    }
    if (!amplitudes) {
      return TulError::invalid_argument(
          "cannot export DSI Studio peaks: the input has no fixels and no SH coefficients to derive them from");
    }
    fixels = sampled_odf_peaks(*amplitudes, container.header.nb_voxels);
  }
  install_fixels(work, fixels);

  // Stored once the peaks are found, so that the float copy can go at once.
  if (dense_odf) {
    StoredArray odf{amplitude_bytes ? std::move(*amplitude_bytes) : to_le_bytes<float>(*amplitudes),
                    kOdf8HemisphereVertexCount, TulDtype::Float32};
    amplitudes.reset();
    work.odf.insert_or_assign(std::string(kOdfArrayName), std::move(odf));
    work.header.canonical_dense_representation = DenseRepresentation::Odf;
    work.header.odf_sample_domain = std::string(kHemisphereDomain);
  }
  apply_z0_rule(work, options);
  return work;
}

}  // namespace

std::optional<float> dsistudio_z0(const TulContainer& container) {
  const auto it = container.dpf.find(kAmplitudeName);
  if (it == container.dpf.end()) return std::nullopt;
  const Result<std::vector<float>> amplitude = to_f32_vec(it->second);
  if (!amplitude) return std::nullopt;
  const std::vector<std::uint32_t> offsets = fixel_offsets(container);
  float largest = 0.0f;
  for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
    if (offsets[i] >= offsets[i + 1]) continue;
    require(offsets[i] < amplitude->size(), "amplitude values are fewer than the fixels");
    const float value = (*amplitude)[offsets[i]];
    if (value > largest) largest = value;  // a NaN leaves the running value
  }
  if (!(largest > 0.0f)) return std::nullopt;
  return 1.0f / largest;
}

Result<Ok> export_dsistudio(const TulContainer& container, const std::string& path,
                            const DsiStudioExportOptions& options) {
  Result<TulContainer> work = working_copy(container, options);
  if (!work) return std::move(work).error();
  // Each record goes to the file as soon as it is made.
  auto sink = open_gzip_record_stream(path);
  if (!sink) return std::move(sink).error();
  if (Result<Ok> written = write_fib_records(*work, options.sparse, **sink); !written) return written;
  return (*sink)->finish();
}

}  // namespace tul
