// The bodies of the functions that derive from a SHORE coefficient volume
// without fitting: the SH expansion of its ODF and the signal predicted for
// a new acquisition.
#include <cstdint>
#include <optional>
#include <string>

#include "basis/shore.hpp"
#include "core/format.hpp"
#include "frame/arguments.hpp"
#include "frame/arrays.hpp"
#include "frame/inputs.hpp"
#include "frame/results.hpp"
#include "models/entries.hpp"
#include "module/function_table.hpp"
#include "odf/shore_odf.hpp"
#include "synth/shore_predict.hpp"

namespace orvane::py {

namespace {

// The checks shared by the functions that read a coefficient volume: ζ,
// then the channel count.
ShoreBasis basis_for_channels(std::size_t channels, std::uint32_t radial_order, double zeta) {
  if (auto refusal = check_shore_zeta(zeta)) value_error_from_message(*refusal);
  if (shore_coefficient_count(radial_order) != std::optional<std::size_t>(channels)) {
    value_error_from_message(format_message("coefficients have {} channels but a radial-order-{} SHORE basis has {}",
                                            {std::to_string(channels), std::to_string(radial_order),
                                             shore_coefficient_count_text(radial_order)}));
  }
  ShoreBasis basis = shore_basis_new(radial_order, zeta);
  require(basis.size() == channels, "SHORE coefficient count disagrees with its closed form");
  return basis;
}

}  // namespace

PyObject* shore_odf_sh_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments arguments(function_spec(Function::shore_odf_sh), args, kwargs);
    const auto coefficients = arguments.array<float, 4>("coefficients");
    const std::uint32_t radial_order = arguments.u32("radial_order");
    const double zeta = arguments.f64("zeta");
    const std::uint32_t lmax = arguments.u32("lmax");
    const auto mask = arguments.optional_array<bool, 3>("mask");
    const auto n_threads = arguments.n_threads();

    if (lmax > radial_order || lmax % 2 != 0) {
      value_error_from_message(format_message("lmax must be even and \xe2\x89\xa4 radial_order ({}), got {}",
                                              {std::to_string(radial_order), std::to_string(lmax)}));
    }
    const ShoreBasis basis = basis_for_channels(coefficients.shape(3), radial_order, zeta);
    // The mask is read at each voxel's own indices: it may be larger than
    // the grid, never smaller.
    if (mask && (mask->shape(0) < coefficients.shape(0) || mask->shape(1) < coefficients.shape(1) ||
                 mask->shape(2) < coefficients.shape(2))) {
      value_error_from_message(format_message(
          "mask shape {} is smaller than the coefficients' spatial shape {}",
          {format_shape(mask->shape()), format_shape({coefficients.shape(0), coefficients.shape(1), coefficients.shape(2)})}));
    }
    const Eigen::MatrixXd projection = shore_odf_sh_matrix(basis, lmax);

    NdArray<float, 4> sh = compute(n_threads, [&] {
      NdArray<float, 4> out({coefficients.shape(0), coefficients.shape(1), coefficients.shape(2),
                             static_cast<std::size_t>(projection.rows())});
      project_coefficients(coefficients, mask, projection, out);
      return out;
    });
    return to_numpy(std::move(sh)).release();
  });
}

// The new table's b=0 threshold is fixed: a prediction has no mask or fit of
// its own to tune it for.
constexpr double kPredictB0Threshold = 50.0;

PyObject* shore_predict_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments arguments(function_spec(Function::shore_predict), args, kwargs);
    const auto coefficients_view = arguments.array<float, 4>("coefficients");
    const std::uint32_t radial_order = arguments.u32("radial_order");
    const double zeta = arguments.f64("zeta");
    const auto bvals = arguments.array<double, 1>("bvals");
    const auto bvecs = arguments.array<double, 2>("bvecs");
    const std::optional<double> big_delta = arguments.optional_f64("big_delta");
    const std::optional<double> small_delta = arguments.optional_f64("small_delta");
    const auto n_threads = arguments.n_threads();

    const ShoreBasis basis = basis_for_channels(coefficients_view.shape(3), radial_order, zeta);
    const NdArray<float, 4> coefficients = to_owned(coefficients_view);
    const GradientTable table =
        model_gradient_table_argument(bvals, bvecs, kPredictB0Threshold, big_delta, small_delta);
    if (auto refusal = check_shore_timing(table)) value_error_from_message(*refusal);

    NdArray<float, 4> signals = compute(n_threads, [&] { return synthesize_dwi(coefficients, basis, table); });
    return to_numpy(std::move(signals)).release();
  });
}

}  // namespace orvane::py
