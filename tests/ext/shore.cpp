// Test-only module `_orvane_test_shore`: the SHORE design matrix and the
// least-squares solvers of the core, for the Python tests that check them
// against DIPY, SciPy and NumPy.
#include <cstdint>
#include <memory>
#include <vector>

#include <Eigen/Core>

#include "shore/basis.hpp"
#include "frame/arguments.hpp"
#include "frame/arrays.hpp"
#include "frame/errors.hpp"
#include "frame/results.hpp"
#include "solver/icls.hpp"
#include "solver/tikhonov.hpp"
#include "support/eigen_values.hpp"
#include "support/test_module.hpp"

namespace orvane::py {
namespace {

// Returns one row (n, l, m) per basis function of the radial order; zeta is fixed at 700.0 here,
// since only the indices are read.
PyObject* basis_indices(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<0>("basis_indices(radial_order)"), args, kwargs);
    const ShoreBasis basis = shore_basis_new(a.u32("radial_order", 0), 700.0);
    NdArray<double, 2> out({basis.size(), 3});  // small whole numbers, exact
    for (std::size_t k = 0; k < basis.size(); ++k) {
      out(k, 0) = basis.indices[k].n;
      out(k, 1) = basis.indices[k].l;
      out(k, 2) = basis.indices[k].m;
    }
    return to_numpy(std::move(out)).release();
  });
}

// Builds a GradientTable from the b-values, vectors, timing and b0 threshold, then returns the
// SHORE design matrix of that table for the given radial order and zeta.
PyObject* design_matrix(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<1>("design_matrix(bvals, bvecs, big_delta, small_delta, b0_threshold, radial_order, zeta)"),
                args, kwargs);
    const auto bvecs = a.array<double, 2>("bvecs");
    GradientTable table;
    table.bvals = vector_of(a.array<double, 1>("bvals"));
    // Vectors must be three columns wide with one row per b-value; (5, 3) vectors with 4 b-values
    // raise a ValueError.
    if (bvecs.shape(1) != 3 || bvecs.shape(0) != table.bvals.size())
      value_error_from_message("bvecs must be (N, 3) with N b-values");
    // Rows are read through the view, so any strides are followed.
    for (std::size_t i = 0; i < bvecs.shape(0); ++i) table.bvecs.push_back({bvecs(i, 0), bvecs(i, 1), bvecs(i, 2)});
    table.big_delta = a.f64("big_delta", 0.0);
    table.small_delta = a.f64("small_delta", 0.0);
    table.b0_threshold = a.f64("b0_threshold", 0.0);
    const ShoreBasis basis = shore_basis_new(a.u32("radial_order", 0), a.f64("zeta", 700.0));
    return matrix_to_numpy(shore_design_matrix(basis, table)).release();
  });
}

// (x, iterations, converged, residual_l2) of one constrained solve.
PyObject* icls_solve(PyObject*, PyObject* args, PyObject* kwargs) {
  return call_guarded([&] {
    Arguments a(spec_of<2>("icls_solve(design, constraints, y, max_iter, tol, epsilon)"), args, kwargs);
    // h is not const because it is moved into the solver below.
    Eigen::MatrixXd h = matrix_of(a.array<double, 2>("design"));
    // The constraints are held through a shared pointer to a const matrix, the form
    // icls_from_design takes.
    auto c = std::make_shared<const Eigen::MatrixXd>(matrix_of(a.array<double, 2>("constraints")));
    const std::vector<double> y = vector_of(a.array<double, 1>("y"));
    // The checks run before any solver is built: y needs one entry per design row and the
    // constraints one column per design column.
    if (static_cast<Eigen::Index>(y.size()) != h.rows() || c->cols() != h.cols())
      value_error_from_message("design, constraints and y do not fit together");
    const IclsConfig config{a.usize("max_iter", 200), a.f64("tol", 1e-9), a.f64("epsilon", 1e-10)};
    CoreResult<Icls> solver = icls_from_design(std::move(h), std::move(c), config);
    if (!solver) value_error_from_core_error(solver.error());
    // The workspace is sized from the solver's own coefficient and constraint counts.
    IclsWorkspace workspace(solver->coefficient_count(), solver->constraint_count());
    const SolverVoxelFit fit = icls_solve_with_residual(*solver, y, workspace);
    // The 'N' codes hand the array and the bool to the tuple without another reference, 'k' takes
    // an unsigned long, and 'd' the residual.
    return check(Py_BuildValue("(NkNd)", vector_to_numpy(fit.coefficients).release(),
                               static_cast<unsigned long>(fit.iterations), PyBool_FromLong(fit.converged),
                               fit.residual_l2));
  });
}

// (x, residual_l2) of one ridge solve with the penalty of a SHORE basis.
PyObject* tikhonov_solve(PyObject*, PyObject* args, PyObject* kwargs) {
  // The radial order builds the basis whose penalty weights shape the ridge; zeta is fixed at
  // 700.0 here.
  return call_guarded([&] {
    Arguments a(spec_of<3>("tikhonov_solve(design, radial_order, y, lambda_n, lambda_l)"), args, kwargs);
    Eigen::MatrixXd h = matrix_of(a.array<double, 2>("design"));
    const ShoreBasis basis = shore_basis_new(a.u32("radial_order", 0), 700.0);
    const std::vector<double> y = vector_of(a.array<double, 1>("y"));
    // The design needs one row per y entry and one column per basis function, so the penalty
    // weights line up with its columns.
    if (static_cast<Eigen::Index>(y.size()) != h.rows() || static_cast<std::size_t>(h.cols()) != basis.size())
      value_error_from_message("design, basis and y do not fit together");
    // A copy of the design is kept because h is moved into the solver, while the residual is
    // computed from the design after the solve.
    const Eigen::MatrixXd copy = h;
    CoreResult<Tikhonov> solver =
        tikhonov_new(std::move(h), shore_penalty_weights(basis), a.f64("lambda_n", 0.0), a.f64("lambda_l", 0.0));
    if (!solver) value_error_from_core_error(solver.error());
    const SolverVoxelFit fit = tikhonov_solve_with_residual(*solver, copy, y);
    return check(Py_BuildValue("(Nd)", vector_to_numpy(fit.coefficients).release(), fit.residual_l2));
  });
}

// Same registration form as the other test modules: three-parameter functions cast to PyCFunction
// and called with keywords.
#define SHORE_METHOD(name) \
  {#name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(name)), METH_VARARGS | METH_KEYWORDS, nullptr}

PyMethodDef methods[] = {
    SHORE_METHOD(basis_indices), SHORE_METHOD(design_matrix), SHORE_METHOD(icls_solve),
    SHORE_METHOD(tikhonov_solve), {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {PyModuleDef_HEAD_INIT, "_orvane_test_shore", "", -1, methods,
                                 nullptr,               nullptr,              nullptr, nullptr};

}  // namespace
}  // namespace orvane::py

PyMODINIT_FUNC PyInit__orvane_test_shore() {
  return orvane::py::create_test_module(orvane::py::module_definition);
}
