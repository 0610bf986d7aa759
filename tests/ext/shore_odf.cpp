// Test-only module `_orvane_test_shore_odf`: the ODF projection and the
// non-negative SHORE solver, for the Python tests that check them against
// DIPY and SciPy.
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "shore/basis.hpp"
#include "frame/arguments.hpp"
#include "frame/arrays.hpp"
#include "frame/errors.hpp"
#include "frame/results.hpp"
#include "shore/shore_odf.hpp"
#include "solver/nonneg.hpp"
#include "support/eigen_values.hpp"
#include "support/test_module.hpp"

namespace orvane::py {
namespace {

// Returns the matrix of shore_odf_sh_matrix for the basis of the radial order and zeta, up to
// lmax.
PyObject* odf_matrix(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<0>("odf_matrix(radial_order, zeta, lmax)"), args, kwargs);
    const ShoreBasis basis = shore_basis_new(a.u32("radial_order", 0), a.f64("zeta", 700.0));
    return matrix_to_numpy(shore_odf_sh_matrix(basis, a.u32("lmax", 0))).release();
  });
}

// Returns the matrix of shore_odf_constraint_matrix for the same basis and lmax as odf_matrix.
PyObject* constraint_matrix(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<1>("constraint_matrix(radial_order, zeta, lmax)"), args, kwargs);
    const ShoreBasis basis = shore_basis_new(a.u32("radial_order", 0), a.f64("zeta", 700.0));
    return matrix_to_numpy(shore_odf_constraint_matrix(basis, a.u32("lmax", 0))).release();
  });
}

// (x, iterations, converged, residual_l2, n_constraint_dirs) of one voxel of
// the non-negative SHORE fit.
PyObject* nonneg_solve(PyObject*, PyObject* args, PyObject* kwargs) {
  // Builds the non-negative SHORE solver from the design, the basis and lmax, then fits one voxel
  // of y.
  return call_guarded([&] {
    Arguments a(spec_of<2>("nonneg_solve(design, radial_order, zeta, lmax, y, max_iter, tol, epsilon)"), args,
                kwargs);
    // h is not const because it is moved into shore_icls_new below.
    Eigen::MatrixXd h = matrix_of(a.array<double, 2>("design"));
    const ShoreBasis basis = shore_basis_new(a.u32("radial_order", 0), a.f64("zeta", 700.0));
    const std::uint32_t lmax = a.u32("lmax", 0);
    const auto y_view = a.array<double, 1>("y");
    // y is copied element by element so that strided views are read correctly.
    std::vector<double> y(y_view.shape(0));
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = y_view(i);
    // The design needs one row per y entry and one column per basis function; anything else raises
    // a ValueError before a solver is built.
    if (static_cast<Eigen::Index>(y.size()) != h.rows() || static_cast<std::size_t>(h.cols()) != basis.size())
      value_error_from_message("design, basis and y do not fit together");
    const IclsConfig config{a.usize("max_iter", 200), a.f64("tol", 1e-9), a.f64("epsilon", 1e-10)};
    // An error from shore_icls_new becomes a ValueError with its display text.
    const ShoreIclsSolver solver = value_or_raise(shore_icls_new(std::move(h), basis, lmax, config));
    // The workspace is sized by the basis size and by the constraint direction count that the
    // solver reports.
    IclsWorkspace workspace(basis.size(), solver.n_constraint_dirs);
    const SolverVoxelFit fit = icls_solve_with_residual(solver.icls, y, workspace);
    // Five values: 'N' passes the array and the bool without another reference, 'k' the iteration
    // and constraint counts as unsigned longs, and 'd' the residual.
    return check(Py_BuildValue("(NkNdk)", vector_to_numpy(fit.coefficients).release(),
                               static_cast<unsigned long>(fit.iterations), PyBool_FromLong(fit.converged),
                               fit.residual_l2, static_cast<unsigned long>(solver.n_constraint_dirs)));
  });
}

#define SHORE_ODF_METHOD(name) \
  {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name)), METH_VARARGS | METH_KEYWORDS, nullptr}

PyMethodDef methods[] = {
    SHORE_ODF_METHOD(odf_matrix), SHORE_ODF_METHOD(constraint_matrix), SHORE_ODF_METHOD(nonneg_solve),
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {PyModuleDef_HEAD_INIT, "_orvane_test_shore_odf", "", -1, methods,
                                 nullptr,               nullptr,                  nullptr, nullptr};

}  // namespace
}  // namespace orvane::py

PyMODINIT_FUNC PyInit__orvane_test_shore_odf() {
  return orvane::py::create_test_module(orvane::py::module_definition);
}
