// Test-only module `_orvane_test_ss3t`: the SS3T forward model and the
// constraint directions, for the Python tests that rebuild them with NumPy
// and SciPy.
#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "frame/arguments.hpp"
#include "frame/arrays.hpp"
#include "frame/errors.hpp"
#include "frame/inputs.hpp"
#include "frame/results.hpp"
#include "multitissue/forward.hpp"
#include "multitissue/response.hpp"
#include "tul/formats/dsistudio_odf8.hpp"
#include "support/test_module.hpp"

namespace orvane::py {
namespace {

// One FunctionSpec per index I, parsed on first use and kept in a static; each function must use
// its own I.
template <std::size_t I>
const FunctionSpec& spec_of(const char* signature) {
  static const FunctionSpec spec = FunctionSpec::from_text_signature(signature);
  return spec;
}

// The grouped shells of a table, as the SS3T model groups them.
struct Acquisition {
  // The table built from the arguments; its size is the volume count of the forward model.
  GradientTable table;
  // Directions grouped by shell, as shell_direction_groups gives them.
  std::vector<ShellDirections> groups;
};

// The b0 threshold from the arguments builds the table, while group_shells always uses 50.0, so a
// different b0_threshold changes the table but not the shell grouping.
Acquisition acquisition_of(const Arguments& a) {
  Acquisition acq;
  acq.table = gradient_table_argument(a.array<double, 1>("bvals"), a.array<double, 2>("bvecs"),
                                      a.f64("b0_threshold", 50.0));
  acq.groups = shell_direction_groups(acq.table.bvecs, group_shells(acq.table, 50.0));
  return acq;
}

PyObject* hemisphere(PyObject*, PyObject*) {
  return call_guarded([&] {
    // Only the first kOdf8HemisphereVertexCount vertices of the built-in set are returned, one (x,
    // y, z) row each.
    const auto vertices = tul::builtin_odf8_vertices().first(tul::kOdf8HemisphereVertexCount);
    NdArray<double, 2> out({vertices.size(), 3});
    for (std::size_t i = 0; i < vertices.size(); ++i)
      for (std::size_t k = 0; k < 3; ++k) out(i, k) = vertices[i][k];
    return to_numpy(std::move(out)).release();
  });
}

// Builds the forward design matrix of one tissue from its response rows and lmax over the grouped
// shells of the table.
PyObject* forward_design(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<0>("forward_design(bvals, bvecs, coeffs, lmax, *, b0_threshold=50.0)"), args, kwargs);
    const Acquisition acq = acquisition_of(a);
    const ResponseFunction response = response_rows_from_array(a.array<double, 2>("coeffs"), 0);
    // The tissue points at the local response, which must outlive every use of the tissue below.
    const TissueSh tissue{&response, a.usize("lmax", 0)};
    // std::span(&tissue, 1) passes the single tissue as a list of one.
    const Eigen::MatrixXd h = forward_design_matrix(acq.table.size(), acq.groups, std::span(&tissue, 1));
    NdArray<double, 2> out({static_cast<std::size_t>(h.rows()), static_cast<std::size_t>(h.cols())});
    // Copied element by element into a row-major NumPy array, so the array's layout does not
    // depend on the matrix's storage order.
    for (Eigen::Index i = 0; i < h.rows(); ++i)
      for (Eigen::Index j = 0; j < h.cols(); ++j) out(static_cast<std::size_t>(i), static_cast<std::size_t>(j)) = h(i, j);
    return to_numpy(std::move(out)).release();
  });
}

// Predicts the signal of every volume from one tissue's SH coefficients through the forward model
// of the table.
PyObject* forward_predict(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<1>("forward_predict(bvals, bvecs, coeffs, lmax, sh, *, b0_threshold=50.0)"), args, kwargs);
    const Acquisition acq = acquisition_of(a);
    const ResponseFunction response = response_rows_from_array(a.array<double, 2>("coeffs"), 0);
    const TissueSh tissue{&response, a.usize("lmax", 0)};
    const auto sh = a.array<double, 1>("sh");
    const MultiTissueForwardModel model = build_forward_model(acq.table.size(), acq.groups, tissue);
    std::vector<double> c(sh.shape(0));
    for (std::size_t j = 0; j < c.size(); ++j) c[j] = sh(j);
    // The coefficient count must match the model's, or a ValueError is raised before anything is
    // written.
    if (c.size() != model.n_coefficients) value_error_from_message("sh has the wrong coefficient count");
    NdArray<double, 1> out({model.n_volumes});
    // Accumulates the prediction with weight 1.0 into the output of n_volumes values.
    forward_accumulate(model, c, 1.0, out.flat());
    return to_numpy(std::move(out)).release();
  });
}

#define SS3T_METHOD(name) \
  {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name)), METH_VARARGS | METH_KEYWORDS, nullptr}

// hemisphere takes no arguments; with METH_NOARGS its two-parameter form is already a PyCFunction,
// so it needs no cast.
PyMethodDef methods[] = {
    {"hemisphere", hemisphere, METH_NOARGS, nullptr},
    SS3T_METHOD(forward_design),
    SS3T_METHOD(forward_predict),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {PyModuleDef_HEAD_INIT, "_orvane_test_ss3t", "", -1, methods,
                                 nullptr,               nullptr,             nullptr, nullptr};

}  // namespace
}  // namespace orvane::py

PyMODINIT_FUNC PyInit__orvane_test_ss3t() {
  return orvane::py::create_test_module(orvane::py::module_definition);
}
