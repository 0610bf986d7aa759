#include "qc/fixel_coherence.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/format.hpp"
#include "tul/canonicalize.hpp"
#include "tul/fixel_continuity.hpp"
#include "tul/fixel_qc.hpp"
#include "tul/fixel_qc_run.hpp"
#include "tul/little_endian.hpp"
#include "tul/nifti_canon.hpp"
#include "tul/stream.hpp"

namespace orvane {
namespace {

using Matrix3 = std::array<std::array<double, 3>, 3>;

bool shares_grid(const StridedView<float, 4>& principal_dir, const StridedView<float, 3>& fa,
                 const StridedView<bool, 3>& mask) {
  return principal_dir.shape(3) == 3 && principal_dir.shape(0) == fa.shape(0) &&
         principal_dir.shape(1) == fa.shape(1) && principal_dir.shape(2) == fa.shape(2) &&
         mask.shape() == fa.shape();
}

// The matrix that takes a stored direction to world axes: the identity for
// world directions, else the affine's linear part with unit columns (a zero
// or undefined column stays zero). Shear is kept: nothing is orthogonalised.
Matrix3 direction_matrix(const VoxelToWorld& affine, bool world_directions) {
  Matrix3 r{};
  if (world_directions) {
    for (std::size_t i = 0; i < 3; ++i) r[i][i] = 1.0;
    return r;
  }
  for (std::size_t j = 0; j < 3; ++j) {
    const double squared = (affine[0][j] * affine[0][j] + affine[1][j] * affine[1][j]) + affine[2][j] * affine[2][j];
    if (!(squared > 0.0)) continue;
    const double length = std::sqrt(squared);
    for (std::size_t i = 0; i < 3; ++i) r[i][j] = affine[i][j] / length;
  }
  return r;
}

// FA is a fractional anisotropy, at most 1. A voxel whose FA is zero,
// negative or NaN has no fixel (a map may mark a voxel without a fit so);
// a value above 1 (+inf included) would be taken for an amplitude all the
// same, and one near the float32 limit would take the threshold reruns
// beyond it. Only the voxels of the mask are read, so only they are judged;
// the first above 1, in C order on the caller's grid, is named.
std::optional<CoreError> fa_above_one(const StridedView<float, 3>& fa, const StridedView<bool, 3>& mask) {
  for (std::size_t x = 0; x < fa.shape(0); ++x) {
    for (std::size_t y = 0; y < fa.shape(1); ++y) {
      for (std::size_t z = 0; z < fa.shape(2); ++z) {
        const float value = fa(x, y, z);
        if (!mask(x, y, z) || !(value > 1.0f)) continue;
        // Six digits could show a value just above 1 as 1: the shortest
        // digits that read back as the float32 are shown.
        char digits[32];
        const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
        return CoreError::other(format_message(
            "fa must not exceed 1 (a fractional anisotropy) in the mask, got {} at voxel ({}, {}, {})",
            {std::string(digits, end), std::to_string(x), std::to_string(y), std::to_string(z)}));
      }
    }
  }
  return std::nullopt;
}

CoreError reorientation_error(const tul::TulError& error) {
  return CoreError::other("fixel coherence: " + error.message());
}

// The volumes on the canonical grid, all moved with one orientation code.
struct CanonicalInputs {
  std::array<double, 16> affine{};  // row-major
  std::array<std::uint64_t, 3> dims{};
  NdArray<float, 4> directions;  // three per voxel
  NdArray<float, 3> fa;
  std::vector<std::uint8_t> mask;
};

CoreResult<CanonicalInputs> canonical_inputs(const StridedView<float, 4>& principal_dir,
                                             const StridedView<float, 3>& fa, const StridedView<bool, 3>& mask,
                                             const VoxelToWorld& affine) {
  // A singular or non-finite linear part can give one world axis to two
  // voxel axes; no canonical grid exists then, so such an affine is refused
  // before anything is moved.
  const tul::OrientationCode code = tul::affine_axis_orientation(affine);
  if (auto refusal = tul::check_orientation(code)) return unexpected(reorientation_error(*refusal));

  auto directions = tul::canonicalize_coefficients(principal_dir, affine, code);
  if (!directions) return unexpected(reorientation_error(directions.error()));
  auto fa_values = tul::canonicalize_volume3(fa, affine, code);
  if (!fa_values) return unexpected(reorientation_error(fa_values.error()));
  auto mask_values = tul::canonicalize_mask(mask.retyped<std::uint8_t>(), code);
  if (!mask_values) return unexpected(reorientation_error(mask_values.error()));

  CanonicalInputs inputs;
  for (std::size_t r = 0; r < 4; ++r) {
    for (std::size_t c = 0; c < 4; ++c) inputs.affine[r * 4 + c] = directions->affine[r][c];
  }
  for (std::size_t a = 0; a < 3; ++a) inputs.dims[a] = directions->volume.shape(a);
  inputs.directions = std::move(directions->volume);
  inputs.fa = std::move(*fa_values);
  inputs.mask.assign(mask_values->flat().begin(), mask_values->flat().end());
  return inputs;
}

// One fixel per masked voxel whose direction has a finite, positive squared
// length and whose FA is finite and positive: the direction in world axes at
// unit length, the FA as its amplitude. Every masked voxel keeps its row.
CoreResult<tul::TulContainer> fixel_container(CanonicalInputs inputs, const Matrix3& r) {
  // The container's mask stores 1 and 0, whatever non-zero bytes came in.
  std::size_t masked = 0;
  for (std::uint8_t& byte : inputs.mask) {
    byte = byte != 0 ? 1 : 0;
    masked += byte;
  }
  tul::TulStreamWriter writer = tul::new_stream_writer(inputs.affine, inputs.dims, std::move(inputs.mask));
  writer.offsets.reserve(masked + 1);
  writer.directions.reserve(masked);
  std::vector<std::uint8_t> amplitude;
  amplitude.reserve(masked * sizeof(float));
  std::uint32_t fixels = 0;
  for (std::size_t g = 0; g < writer.mask.size(); ++g) {
    if (writer.mask[g] == 0) continue;
    const double d0 = inputs.directions.data()[3 * g];
    const double d1 = inputs.directions.data()[3 * g + 1];
    const double d2 = inputs.directions.data()[3 * g + 2];
    std::array<double, 3> v{};
    for (std::size_t i = 0; i < 3; ++i) v[i] = (r[i][0] * d0 + r[i][1] * d1) + r[i][2] * d2;
    const double squared = (v[0] * v[0] + v[1] * v[1]) + v[2] * v[2];
    const float fa = inputs.fa.data()[g];
    // An infinite or overflowing squared length would scale the direction to
    // NaN or zero: such a voxel is treated like one without a direction.
    if (std::isfinite(squared) && squared > 0.0 && std::isfinite(fa) && fa > 0.0f) {
      if (fixels == std::numeric_limits<std::uint32_t>::max()) {
        return unexpected(CoreError::other("fixel coherence: more fixels than 32-bit offsets can count"));
      }
      const double length = std::sqrt(squared);
      writer.directions.push_back(
          {static_cast<float>(v[0] / length), static_cast<float>(v[1] / length), static_cast<float>(v[2] / length)});
      tul::append_le(amplitude, fa);
      ++fixels;
    }
    writer.offsets.push_back(fixels);
  }
  tul::add_dpf_array(writer, "amplitude", std::move(amplitude), 1, tul::TulDtype::Float32);

  auto container = tul::finish_stream(std::move(writer));
  if (!container) return unexpected(fixel_container_error(container.error()));
  return std::move(container).value();
}

nlohmann::json number(std::optional<double> value) {
  return value && std::isfinite(*value) ? nlohmann::json(*value) : nlohmann::json();
}

}  // namespace

CoreError fixel_qc_error(const tul::TulError& error) { return CoreError::other("fixel coherence: " + error.display()); }

CoreError fixel_container_error(const tul::TulError& error) {
  return CoreError::other("fixel coherence TUL: " + error.display());
}

CoreResult<FixelCoherenceReport> fixel_coherence_from_principal_dirs(const StridedView<float, 4>& principal_dir,
                                                                     const StridedView<float, 3>& fa,
                                                                     const StridedView<bool, 3>& mask,
                                                                     const VoxelToWorld& affine, bool world_directions,
                                                                     const FixelCoherenceParams& params) {
  if (!shares_grid(principal_dir, fa, mask)) {
    return unexpected(CoreError::dimension(format_message(
        "principal_dir {}, fa {} and mask {} must share a grid (principal_dir with 3 channels)",
        {format_shape(principal_dir.shape()), format_shape(fa.shape()), format_shape(mask.shape())})));
  }
  if (auto refusal = fa_above_one(fa, mask)) return unexpected(std::move(*refusal));
  // Directions are taken to world axes with the affine as passed; the
  // reorientation moves voxels only, never the components of a direction.
  const Matrix3 r = direction_matrix(affine, world_directions);

  auto inputs = canonical_inputs(principal_dir, fa, mask, affine);
  if (!inputs) return unexpected(std::move(inputs.error()));
  auto container = fixel_container(std::move(inputs).value(), r);
  if (!container) return unexpected(std::move(container.error()));

  const tul::FixelQcOptions options{"amplitude", {tul::QcThresholdKind::Quantile, params.quantile},
                                    params.angle_degrees};
  auto continuity = tul::dominant_fixel_continuity(*container, options);
  if (!continuity) return unexpected(fixel_qc_error(continuity.error()));
  auto elasticity = tul::threshold_elasticity(*container, options, tul::FixelQcMode::Continuity);
  if (!elasticity) return unexpected(fixel_qc_error(elasticity.error()));

  FixelCoherenceReport report;
  report.coherence = continuity->coherence;
  report.threshold_elasticity = *elasticity;
  report.evaluated_voxels = continuity->evaluated_voxels;
  report.connected_voxels = continuity->connected_voxels;
  report.fa_threshold = continuity->threshold;
  report.options = params;
  return report;
}

nlohmann::json fixel_coherence_report_json(const FixelCoherenceReport& report) {
  const auto widened = [](std::optional<float> value) -> std::optional<double> {
    if (!value) return std::nullopt;
    return static_cast<double>(*value);
  };
  return nlohmann::json{
      {"coherence", number(report.coherence)},
      {"threshold_elasticity", number(report.threshold_elasticity)},
      {"evaluated_voxels", report.evaluated_voxels},
      {"connected_voxels", report.connected_voxels},
      {"fa_threshold", number(widened(report.fa_threshold))},
      {"options",
       {{"quantile", number(static_cast<double>(report.options.quantile))},
        {"angle_degrees", number(static_cast<double>(report.options.angle_degrees))}}},
  };
}

}  // namespace orvane
