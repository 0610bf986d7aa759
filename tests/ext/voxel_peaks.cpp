// Test-only module `_orvane_test_voxel_peaks`: what the exports compute of
// each voxel's sampled ODF, on samples given directly, for the Python tests
// that check it against DIPY.
#include <cstddef>
#include <vector>

#include "core/array.hpp"
#include "export/voxel_peaks.hpp"
#include "frame/arguments.hpp"
#include "frame/arrays.hpp"
#include "frame/errors.hpp"
#include "support/test_module.hpp"

namespace orvane::py {
namespace {

// gfa(samples): the GFA of each row of a float32 (voxels, samples) array,
// as the exports compute it of a voxel's ODF samples.
PyObject* gfa(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<0>("gfa(samples)"), args, kwargs);
    const auto samples = a.array<float, 2>("samples");
    NdArray<float, 1> out({samples.shape(0)});
    std::vector<float> row(samples.shape(1));
    for (std::size_t v = 0; v < samples.shape(0); ++v) {
      for (std::size_t i = 0; i < row.size(); ++i) row[i] = samples(v, i);
      out(v) = generalized_fractional_anisotropy(row);
    }
    return to_numpy(std::move(out)).release();
  });
}

PyMethodDef methods[] = {
    {"gfa", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gfa)), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {PyModuleDef_HEAD_INIT, "_orvane_test_voxel_peaks", "", -1, methods,
                                 nullptr,               nullptr,                    nullptr, nullptr};

}  // namespace
}  // namespace orvane::py

PyMODINIT_FUNC PyInit__orvane_test_voxel_peaks() {
  return orvane::py::create_test_module(orvane::py::module_definition);
}
