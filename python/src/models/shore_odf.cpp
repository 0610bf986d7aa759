// The body of `shore_odf_sh`: the SH expansion of the ODF of a SHORE
// coefficient volume.
#include <cstdint>
#include <optional>
#include <string>

#include "frame/option_ranges.hpp"
#include "shore/basis.hpp"
#include "core/format.hpp"
#include "frame/arguments.hpp"
#include "frame/arrays.hpp"
#include "frame/inputs.hpp"
#include "frame/results.hpp"
#include "models/entries.hpp"
#include "models/shore_basis_argument.hpp"
#include "module/function_table.hpp"
#include "shore/shore_odf.hpp"

namespace orvane::py {

// Reads every argument before any check or computation. The ranges check and the lmax test both
// raise before the basis is built or any output is allocated.
PyObject* shore_odf_sh_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments arguments(function_spec(Function::shore_odf_sh), args, kwargs);
    const auto coefficients = arguments.array<float, 4>("coefficients");
    const std::uint32_t radial_order = arguments.u32("radial_order");
    const double zeta = arguments.f64("zeta");
    const std::uint32_t lmax = arguments.u32("lmax");
    const auto mask = arguments.optional_array<bool, 3>("mask");
    const auto n_threads = arguments.n_threads();
    check_option_ranges(arguments);

    // lmax must be even and at most radial_order. With radial_order 6, the values 0, 2, 4 and 6
    // pass, while 3 (odd) and 8 (too large) are refused.
    if (lmax > radial_order || lmax % 2 != 0) {
      value_error_from_message(format_message("lmax must be even and \xe2\x89\xa4 radial_order ({}), got {}",
                                              {std::to_string(radial_order), std::to_string(lmax)}));
    }
    // The basis comes from the length of the coefficients' fourth (channel) axis together with
    // radial_order and zeta.
    const ShoreBasis basis = basis_for_channels(coefficients.shape(3), radial_order, zeta);
    // The mask is optional. When given, its shape is compared with the coefficients' spatial grid
    // before any projection.
    if (mask) check_mask_matches_grid(mask->shape(), coefficients.shape());
    // Built once, outside the threaded work, and shared by every voxel. Its row count sets the
    // length of the output's last axis.
    const Eigen::MatrixXd projection = shore_odf_sh_matrix(basis, lmax);

    NdArray<float, 4> sh = compute(n_threads, [&] {
      NdArray<float, 4> out({coefficients.shape(0), coefficients.shape(1), coefficients.shape(2),
                             static_cast<std::size_t>(projection.rows())});
      project_coefficients(coefficients, mask, projection, out);
      return out;
    });
    // The result array is moved into a NumPy object, and release() hands that reference to the
    // caller.
    return to_numpy(std::move(sh)).release();
  });
}

}  // namespace orvane::py
