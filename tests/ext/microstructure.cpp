// Test-only module `_orvane_test_microstructure`: the per-voxel SHORE
// scalars in double precision, and the microstructure maps with their notes
// and container records, for the Python tests that check them against DIPY,
// closed forms and numerical integration.
#include <sstream>
#include <string>
#include <vector>

#include "shore/basis.hpp"
#include "frame/arguments.hpp"
#include "frame/arrays.hpp"
#include "frame/errors.hpp"
#include "frame/results.hpp"
#include "inputs/voxels.hpp"
#include "shore/microstructure_maps.hpp"
#include "shore/microstructure_metadata.hpp"
#include "shore/microstructure.hpp"
#include "tul/stream.hpp"
#include "support/test_module.hpp"

namespace orvane::py {
namespace {

template <std::size_t I>
const FunctionSpec& spec_of(const char* signature) {
  static const FunctionSpec spec = FunctionSpec::from_text_signature(signature);
  return spec;
}

// {"e0", "rtop", ...}: one float64 array per scalar, one value per row of
// `coefficients`; `axes` holds one (x, y, z) per row.
PyObject* scalars(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<0>("scalars(coefficients, radial_order, zeta, axes)"), args, kwargs);
    const auto c = a.array<double, 2>("coefficients");
    const auto axes = a.array<double, 2>("axes");
    // radial_order defaults to 0 and zeta to 700.0.
    const ShoreBasis basis = shore_basis_new(a.u32("radial_order", 0), a.f64("zeta", 700.0));
    const ShoreBlockLayout layout = shore_block_layout(basis);
    // coefficients must have exactly basis.size() columns, and axes one (x, y, z) row per
    // coefficient row; e.g. 10 voxels need axes of shape (10, 3).
    if (c.shape(1) != basis.size() || axes.shape(0) != c.shape(0) || axes.shape(1) != 3)
      value_error_from_message("coefficients must be (V, K) and axes (V, 3)");
    const std::size_t rows = c.shape(0);
    const char* names[] = {"e0", "rtop", "rtap", "rtpp", "msd", "qiv", "ng"};
    std::vector<NdArray<double, 1>> out;
    for (std::size_t s = 0; s < std::size(names); ++s) out.emplace_back(Shape<1>{rows});
    std::vector<double> v(basis.size());
    for (std::size_t i = 0; i < rows; ++i) {
      // Each row is copied into v before the scalars are computed; rtap and rtpp also take that
      // row's axis.
      for (std::size_t k = 0; k < v.size(); ++k) v[k] = c(i, k);
      const Axis3 axis{axes(i, 0), axes(i, 1), axes(i, 2)};
      out[0](i) = shore_e0(v, layout);
      out[1](i) = shore_rtop(v, layout);
      out[2](i) = shore_rtap(v, layout, axis);
      out[3](i) = shore_rtpp(v, layout, axis);
      out[4](i) = shore_msd(v, layout);
      out[5](i) = shore_qiv(v, layout);
      out[6](i) = shore_ng(v, layout);
    }
    Ref dict = new_dict();
    // The dict keys follow the order of names.
    for (std::size_t s = 0; s < std::size(names); ++s) set_item(dict.get(), names[s], to_numpy(std::move(out[s])));
    return dict.release();
  });
}

// The maps over the true voxels of `mask` (x outermost), with the notes of
// a run that is not quiet and the container records the maps make.
// `axes` (V, 3) and `present` (V,) give the axis list, by voxel position.
PyObject* maps(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<1>("maps(coefficients, radial_order, zeta, mask, axes=None, present=None, *, units=\"um\", "
                           "outlier_factor=None, quiet=False)"),
                args, kwargs);
    const auto coefficients = a.array<float, 4>("coefficients");
    const ShoreBasis basis = shore_basis_new(a.u32("radial_order", 0), a.f64("zeta", 700.0));
    const auto mask = a.array<bool, 3>("mask");
    const auto axes_view = a.optional_array<float, 2>("axes");
    const auto present = a.optional_array<bool, 1>("present");
    MicrostructureOptions options;
    options.units = a.text("units", "um") == "mm" ? MicrostructureUnits::mm : MicrostructureUnits::um;
    if (const auto factor = a.optional_f64("outlier_factor")) options.outlier_factor = static_cast<float>(*factor);
    options.quiet = a.boolean("quiet", false);
    for (std::size_t axis = 0; axis < 3; ++axis) {
      // The mask must match the first three grid sizes. Extra channels beyond basis.size() are
      // accepted, because only too few are rejected.
      if (mask.shape(axis) != coefficients.shape(axis)) value_error_from_message("mask does not match the grid");
    }
    if (coefficients.shape(3) < basis.size()) value_error_from_message("too few channels");

    // The order of masked_voxels fixes the order of axes, present and every map list.
    const std::vector<Voxel> voxels = masked_voxels(mask);
    std::vector<VoxelAxis> axes;
    if (axes_view) {
      // axes requires present, both with one entry per masked voxel. present given without axes is
      // ignored.
      if (axes_view->shape(0) != voxels.size() || axes_view->shape(1) != 3 || !present ||
          present->shape(0) != voxels.size())
        value_error_from_message("axes must be (V, 3) with present (V,)");
      for (std::size_t i = 0; i < voxels.size(); ++i)
        axes.push_back({(*present)(i), (*axes_view)(i, 0), (*axes_view)(i, 1), (*axes_view)(i, 2)});
    }
    std::optional<std::span<const VoxelAxis>> axis_list;
    // axis_list stays empty when no axes were given.
    if (axes_view) axis_list = std::span<const VoxelAxis>(axes);

    std::ostringstream notes;
    const MicrostructureMaps result =
        microstructure_maps(basis, coefficients, voxels, axis_list, options, notes);

    // The records as a container stores them: a grid with exactly these
    // voxels masked, x outermost as the voxel list.
    const Shape<4>& shape = coefficients.shape();
    // The flat index is (x * ny + y) * nz + z; e.g. on a 2x3x4 grid, voxel (1, 2, 3) sets index (1
    // * 3 + 2) * 4 + 3 = 23.
    std::vector<std::uint8_t> grid_mask(shape[0] * shape[1] * shape[2], 0);
    for (const Voxel& v : voxels) grid_mask[(v[0] * shape[1] + v[1]) * shape[2] + v[2]] = 1;
    std::array<double, 16> identity{};
    // Indices 0, 5, 10 and 15 are the diagonal of a row-major 4x4.
    for (std::size_t i = 0; i < 4; ++i) identity[i * 5] = 1.0;
    tul::TulStreamWriter writer = tul::new_stream_writer(identity, {shape[0], shape[1], shape[2]}, grid_mask);
    // offsets is filled with V + 1 zeros before the metadata is written.
    writer.offsets.assign(voxels.size() + 1, 0);
    microstructure_metadata(writer, result);

    Ref dict = new_dict();
    for (std::size_t s = 0; s < std::size(kMicrostructureScalarNames); ++s) {
      const std::vector<float>& values = microstructure_list(result, s);
      NdArray<float, 1> list(Shape<1>{values.size()});
      for (std::size_t i = 0; i < values.size(); ++i) list(i) = values[i];
      set_item(dict.get(), kMicrostructureScalarNames[s], to_numpy(std::move(list)));
      // dpv.at throws std::out_of_range if microstructure_metadata stored no record under that
      // name.
      const tul::StoredArray& stored = writer.dpv.at(kMicrostructureScalarNames[s]);
      const std::string key = std::string("dpv_") + kMicrostructureScalarNames[s];
      set_item(dict.get(), key.c_str(),
               Ref(check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(stored.bytes.data()),
                                                   static_cast<Py_ssize_t>(stored.bytes.size())))));
      // Each per-voxel record must be a single float32 column. The check runs after its list and
      // bytes are already in the dict.
      if (stored.ncols != 1 || stored.dtype != tul::TulDtype::Float32) value_error_from_message("dpv layout");
    }
    set_item(dict.get(), "n_voxels", new_uint(result.n_voxels));
    set_item(dict.get(), "notes", new_str(notes.str()));
    // The extra header as JSON text, so that the exact numbers can be read.
    Ref extra = new_dict();
    // Each extra header value is serialised with dump(), so the test parses the exact text.
    for (const auto& [key, value] : writer.extra) set_item(extra.get(), key.c_str(), new_str(value.dump()));
    set_item(dict.get(), "extra", extra);
    auto finished = tul::finish_stream(std::move(writer));
    // A failure to finish the stream is reported rather than raised: None on success, otherwise
    // the error's text. Py_NewRef supplies the new reference to None.
    set_item(dict.get(), "stream_error", finished ? Ref(Py_NewRef(Py_None)) : new_str(finished.error().display()));
    return dict.release();
  });
}

// Expands to a keyword-taking method entry named after the function.
#define MICRO_METHOD(name) \
  {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name)), METH_VARARGS | METH_KEYWORDS, nullptr}

PyMethodDef methods[] = {MICRO_METHOD(scalars), MICRO_METHOD(maps), {nullptr, nullptr, 0, nullptr}};

PyModuleDef module_definition = {PyModuleDef_HEAD_INIT, "_orvane_test_microstructure", "", -1, methods,
                                 nullptr,          nullptr,  nullptr, nullptr};

}  // namespace
}  // namespace orvane::py

PyMODINIT_FUNC PyInit__orvane_test_microstructure() {
  return orvane::py::create_test_module(orvane::py::module_definition);
}
