// The body of `ss3t_export`: SS3T tissue maps and their responses written
// in any supported output format.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/array.hpp"
#include "core/format.hpp"
#include "frame/affine.hpp"
#include "frame/arguments.hpp"
#include "frame/errors.hpp"
#include "frame/export_outcome.hpp"
#include "frame/option_ranges.hpp"
#include "frame/results.hpp"
#include "export/container_write.hpp"
#include "export/export_request.hpp"
#include "export/format_contents.hpp"
#include "export/ss3t_export.hpp"
#include "models/entries.hpp"
#include "models/response_tuple.hpp"
#include "module/function_table.hpp"
#include "multitissue/response.hpp"
#include "tul/sh_basis.hpp"

namespace orvane::py {

namespace {

// A 3-D tissue volume seen with a trailing channel axis of length 1.
StridedView<float, 4> one_channel(const StridedView<float, 3>& view) {
  return StridedView<float, 4>(view.base(), {view.shape(0), view.shape(1), view.shape(2), 1},
                               {view.stride(0), view.stride(1), view.stride(2), sizeof(float)});
}

// Whether the mask selects any voxel.
bool any_inside(const StridedView<bool, 3>& mask) {
  for (std::size_t x = 0; x < mask.shape(0); ++x)
    for (std::size_t y = 0; y < mask.shape(1); ++y)
      for (std::size_t z = 0; z < mask.shape(2); ++z)
        if (mask(x, y, z)) return true;
  return false;
}

}  // namespace

PyObject* ss3t_export_entry(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments arguments(function_spec(Function::ss3t_export), args, kwargs);
    const std::filesystem::path path = arguments.path("path");
    const auto affine_view = arguments.array<double, 2>("affine");
    const auto mask_view = arguments.array<bool, 3>("mask");
    const auto wm_view = arguments.array<float, 4>("wm");
    const auto gm_view = arguments.array<float, 3>("gm");
    const auto csf_view = arguments.array<float, 3>("csf");
    const std::uint64_t lmax_wm = arguments.usize("lmax_wm");
    const ResponseArgument wm_response = arguments.response("wm_response");
    const ResponseArgument gm_response = arguments.response("gm_response");
    const ResponseArgument csf_response = arguments.response("csf_response");
    const std::optional<std::string> format = arguments.optional_text("format");
    const std::string fixel_container = arguments.text("fixel_container");
    const bool overwrite = arguments.boolean("overwrite");
    check_option_ranges(arguments);
    // The export compares the coefficient count of `lmax_wm` with the WM
    // volume's channels; a degree whose count no size can hold is refused
    // before that count is formed.
    if (lmax_wm > tul::kLargestSymmetricShOrder) {
      value_error_from_message(format_message("lmax_wm must be an integer \u2264 {}, got {}",
                                              {std::to_string(tul::kLargestSymmetricShOrder), std::to_string(lmax_wm)}));
    }
    check_wm_response_degree("wm_response", wm_response);

    // Nothing is copied or written before the request is known to be sound.
    const OutputFormat output_format = value_or_raise(resolve_output_format(path, format, fixel_container));
    // Every format but the SH image holds the FOD's peaks.
    if (format_contents(output_format).fixels) {
      value_or_raise(check_peak_degree("lmax_wm", lmax_wm, "choose format \"mrtrix-sh-image\" to write the FOD alone"));
    }
    const Affine affine = extract_affine(affine_view);
    value_or_raise(check_export_affine(affine));
    const ResponseFunction wm_function = response_of(wm_response);
    const ResponseFunction gm_function = response_of(gm_response);
    const ResponseFunction csf_function = response_of(csf_response);

    value_or_raise(check_ss3t_export_request(output_format, any_inside(mask_view)));
    value_or_raise(check_export_target(path, output_format, overwrite, ss3t_export_dpv_names(false)));
    // The export reads the caller's arrays in place, without the interpreter
    // lock: the call's arguments keep them alive, and no copy of an
    // image-sized array is made.
    Ss3tExportRequest request;
    request.target = path;
    request.affine = affine;
    request.mask = mask_view.retyped<std::uint8_t>();  // NumPy booleans as their bytes
    request.wm = wm_view;
    request.gm = one_channel(gm_view);
    request.csf = one_channel(csf_view);
    request.lmax_wm = lmax_wm;
    request.wm_response = &wm_function;
    request.gm_response = &gm_function;
    request.csf_response = &csf_function;
    request.response_key = kSs3tResponseKey;
    request.overwrite = overwrite;
    request.format = output_format;
    request.contents = format_contents(output_format);
    request.amplitude_threshold = 0.0f;
    request.median_fraction = 0.0f;

    CoreResult<Placed> written = [&] {
      ReleasedLock released;
      return export_ss3t_container(request);
    }();
    warn_of_leftovers(value_or_raise(std::move(written)));
    Py_RETURN_NONE;
  });
}

}  // namespace orvane::py
