"""The SHORE design matrix against DIPY, and the constrained and ridge
least-squares solvers against SciPy and NumPy."""

import numpy as np
import pytest
from scipy.optimize import minimize, nnls

import _orvane_test_shore as _shore
from optimality import assert_kkt_point


def _directions(rng, count):
    g = rng.normal(size=(count, 3))
    return g / np.linalg.norm(g, axis=1)[:, None]


def _dipy_column_order(radial_order):
    """DIPY's (n, l, m) per column: l outermost, then n from l to (N + l) / 2."""
    for l in range(0, radial_order + 1, 2):
        for n in range(l, (radial_order + l) // 2 + 1):
            for m in range(-l, l + 1):
                yield n, l, m


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
@pytest.mark.parametrize("radial_order,zeta", [(4, 700.0), (6, 400.0), (8, 700.0)])
def test_design_matrix_matches_dipy(radial_order, zeta):
    from dipy.core.gradients import gradient_table
    from dipy.reconst.shore import shore_matrix

    rng = np.random.default_rng(radial_order)
    bvals = np.r_[0.0, 0.0, np.repeat([700.0, 1500.0, 2500.0, 4000.0], 15)]
    bvecs = np.vstack([np.zeros((2, 3)), _directions(rng, 60)])
    big_delta, small_delta = 0.03, 0.012
    table = gradient_table(bvals, bvecs=bvecs, big_delta=big_delta, small_delta=small_delta, b0_threshold=50)
    theirs = shore_matrix(radial_order, zeta, table, tau=big_delta - small_delta / 3)
    ours = _shore.design_matrix(bvals, bvecs, big_delta, small_delta, 50.0, radial_order, zeta)

    # DIPY keeps a subset of our (n, l) pairs, in another order; the same
    # (n, l, m) is the same function, except that our positive even orders
    # carry the opposite sign (the sign of the positive orders alternates
    # with m here, while DIPY's is always +√2).
    position = {tuple(int(v) for v in row): k for k, row in enumerate(_shore.basis_indices(radial_order))}
    assert ours.shape == (len(bvals), len(position))
    for column, (n, l, m) in enumerate(_dipy_column_order(radial_order)):
        sign = -1.0 if m > 0 and m % 2 == 0 else 1.0
        np.testing.assert_allclose(
            sign * ours[:, position[(n, l, m)]], theirs[:, column], rtol=1e-10, atol=1e-14 * np.abs(theirs).max(),
            err_msg=f"(n, l, m) = {(n, l, m)}")


@pytest.mark.parametrize("seed", range(6))
def test_icls_with_identity_constraints_is_nnls(seed):
    rng = np.random.default_rng(seed)
    design = rng.normal(size=(30, 8))
    y = rng.normal(size=30) * 2.0
    x, iterations, converged, residual = _shore.icls_solve(design, np.eye(8), y, 200, 1e-12, 0.0)
    expected, expected_residual = nnls(design, y)
    assert converged
    # Every coefficient clipped to zero was added as an active constraint.
    assert iterations >= np.count_nonzero(expected == 0.0) > 0
    np.testing.assert_allclose(x, expected, atol=1e-10)
    assert residual == pytest.approx(expected_residual, rel=1e-10)
    assert residual == pytest.approx(np.linalg.norm(design @ x - y), rel=1e-12)


@pytest.mark.parametrize("seed", range(6))
def test_icls_general_constraints_match_slsqp(seed):
    rng = np.random.default_rng(100 + seed)
    design = rng.normal(size=(25, 6))
    constraints = rng.normal(size=(15, 6))
    y = rng.normal(size=25) * 3.0
    x, _, converged, _ = _shore.icls_solve(design, constraints, y, 200, 1e-12, 1e-10)
    assert converged

    def objective(v):
        r = design @ v - y
        return r @ r

    # Ours is judged on its own: the KKT point of this convex problem, so
    # its optimum.
    assert_kkt_point(2 * design.T @ (design @ x - y), constraints, x)
    # Against SLSQP's point, whatever status its line search ends with
    # (OpenBLAS's kernels decide that): ours is never worse, and close to it.
    result = minimize(objective, np.zeros(6), jac=lambda v: 2 * design.T @ (design @ v - y), method="SLSQP",
                      constraints=[{"type": "ineq", "fun": lambda v: constraints @ v, "jac": lambda v: constraints}],
                      options={"ftol": 1e-14, "maxiter": 500})
    assert objective(x) <= objective(result.x) + 1e-9
    np.testing.assert_allclose(x, result.x, atol=1e-5)


def test_icls_factorisation_failure_is_a_value_error():
    with pytest.raises(ValueError, match=r"^HᵀH \+ εI must be positive definite$"):
        _shore.icls_solve(np.ones((2, 3)), np.eye(3), np.ones(2), 200, 1e-9, 0.0)


@pytest.mark.parametrize("lambda_n,lambda_l", [(1e-8, 1e-8), (1e-2, 0.0), (0.3, 4.0)])
def test_tikhonov_matches_numpy_normal_equations(lambda_n, lambda_l):
    rng = np.random.default_rng(5)
    radial_order = 6
    bvals = np.r_[np.zeros(6), np.repeat([1000.0, 2000.0, 3000.0], 30)]
    bvecs = np.vstack([np.zeros((6, 3)), _directions(rng, 90)])
    design = _shore.design_matrix(bvals, bvecs, 0.03, 0.01, 50.0, radial_order, 700.0)
    y = np.exp(-bvals * 0.0009) + rng.normal(scale=0.02, size=len(bvals))

    indices = _shore.basis_indices(radial_order)
    n, l = indices[:, 0], indices[:, 1]
    penalty = lambda_n * (n * (n + 1)) ** 2 + lambda_l * (l * (l + 1)) ** 2
    expected = np.linalg.solve(design.T @ design + np.diag(penalty), design.T @ y)

    x, residual = _shore.tikhonov_solve(design, radial_order, y, lambda_n, lambda_l)
    np.testing.assert_allclose(x, expected, rtol=1e-6, atol=1e-9 * np.abs(expected).max())
    assert residual == pytest.approx(np.linalg.norm(y - design @ expected), rel=1e-9)


def test_tikhonov_singular_normal_matrix_is_a_value_error():
    rng = np.random.default_rng(2)
    design = _shore.design_matrix(np.full(10, 1000.0), _directions(rng, 10), 0.03, 0.01, 50.0, 4, 700.0)
    with pytest.raises(ValueError, match="^normal-equations matrix should be PD$"):
        _shore.tikhonov_solve(design, 4, np.ones(10), 0.0, 0.0)
