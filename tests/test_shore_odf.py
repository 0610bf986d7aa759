"""The SHORE ODF in tournier07 SH (`shore_odf_sh`) against DIPY's SHORE ODF,
and the non-negative SHORE solver against SciPy's SLSQP. How DIPY's
coefficients and ODF relate to ours: see shore_reference.py."""

import numpy as np
import pytest

import _orvane
import _orvane_test_peaks as _peaks
import _orvane_test_shore_odf as _odf
from optimality import assert_kkt_point
from shore_reference import ODF_SCALE, acquisition, dipy_column_order, dipy_fit, multi_tensor_signals, \
    to_our_coefficients


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
@pytest.mark.parametrize("radial_order,zeta", [(4, 700.0), (6, 700.0), (8, 400.0)])
def test_odf_sh_matches_dipy(radial_order, zeta):
    from dipy.data import get_sphere
    from dipy.reconst.shm import sf_to_sh, sh_to_sf

    _, _, _, _, fit = dipy_fit(radial_order, zeta)
    coefficients = to_our_coefficients(fit.shore_coeff, radial_order).astype(np.float32)
    volume = coefficients.reshape(2, 2, 1, -1)
    ours = _orvane.shore_odf_sh(volume, radial_order, zeta, radial_order).reshape(4, -1)

    # Sampled: our SH series on a dense sphere against DIPY's ODF there.
    sphere = get_sphere(name="repulsion724")
    sampled = sh_to_sf(ours.astype(np.float64), sphere, sh_order_max=radial_order, basis_type="tournier07",
                       legacy=False)
    theirs = fit.odf(sphere) * ODF_SCALE
    np.testing.assert_allclose(sampled, theirs, rtol=0, atol=1e-5 * np.abs(theirs).max())

    # Projected: the ODF is band-limited to degree N, so DIPY's least-squares
    # projection onto tournier07 SH recovers the same coefficients.
    projected = sf_to_sh(theirs, sphere, sh_order_max=radial_order, basis_type="tournier07", legacy=False)
    np.testing.assert_allclose(ours, projected, rtol=0, atol=1e-5 * np.abs(projected).max())

    # A lower lmax keeps the leading coefficients.
    low = _orvane.shore_odf_sh(volume, radial_order, zeta, 2).reshape(4, -1)
    np.testing.assert_array_equal(low, ours[:, :6])
    iso = _orvane.shore_odf_sh(volume, radial_order, zeta, 0).reshape(4, -1)
    np.testing.assert_array_equal(iso, ours[:, :1])


def test_mask_threads_and_non_finite_values():
    rng = np.random.default_rng(1)
    coefficients = rng.normal(size=(7, 4, 3, 72)).astype(np.float32)
    coefficients[2, 1, 0, 5] = np.nan
    mask = rng.random((7, 4, 3)) > 0.4
    mask[2, 1, 0] = True
    reference = _orvane.shore_odf_sh(coefficients, 6, 700.0, 6, mask)
    assert reference.dtype == np.float32 and reference.shape == (7, 4, 3, 28)
    assert np.all(reference[~mask] == 0.0)
    assert np.all(np.isnan(reference[2, 1, 0]))
    for n_threads in (None, 0, 1, 8):
        other = _orvane.shore_odf_sh(coefficients, 6, 700.0, 6, mask, n_threads=n_threads)
        np.testing.assert_array_equal(other, reference)
    # Strided inputs, a mask a view into a larger array, are read at each
    # voxel (a mask of another shape is refused: see the refusals above).
    wide = np.zeros((9, 5, 3), dtype=bool)
    wide[:7, :4, :] = mask
    strided = np.asfortranarray(coefficients)
    np.testing.assert_array_equal(_orvane.shore_odf_sh(strided, 6, 700.0, 6, wide[:7, :4, :]), reference)
    unmasked = _orvane.shore_odf_sh(coefficients, 6, 700.0, 6)
    np.testing.assert_array_equal(unmasked[mask], reference[mask])
    expected = coefficients.astype(np.float64) @ _odf.odf_matrix(6, 700.0, 6).T
    finite = np.isfinite(expected)
    np.testing.assert_allclose(unmasked[finite], expected[finite], rtol=1e-6, atol=1e-6 * np.abs(expected[finite]).max())


def test_radial_order_zero():
    from dipy.reconst.shore import shore_matrix_odf

    coefficients = np.array([3.0, -0.5], dtype=np.float32).reshape(2, 1, 1, 1)
    out = _orvane.shore_odf_sh(coefficients, 0, 500.0, 0)
    assert out.shape == (2, 1, 1, 1)
    # The isotropic ODF: its SH coefficient times Y00 is DIPY's amplitude.
    amplitude = shore_matrix_odf(0, 500.0, np.array([[0.0, 0.0, 1.0], [0.6, 0.8, 0.0]])) * ODF_SCALE
    np.testing.assert_allclose(amplitude[0, 0], amplitude[1, 0], rtol=1e-12)
    np.testing.assert_allclose(out[:, 0, 0, 0] * 0.28209479177387814, coefficients[:, 0, 0, 0] * amplitude[0, 0],
                               rtol=1e-6)


@pytest.mark.parametrize("call,message", [
    (lambda c: _orvane.shore_odf_sh(c, 6, 700.0, 7), r"^lmax must be even and ≤ radial_order \(6\), got 7$"),
    (lambda c: _orvane.shore_odf_sh(c, 6, 700.0, 8), r"^lmax must be even and ≤ radial_order \(6\), got 8$"),
    (lambda c: _orvane.shore_odf_sh(c, 6, 700.0, 3), r"^lmax must be even and ≤ radial_order \(6\), got 3$"),
    (lambda c: _orvane.shore_odf_sh(c, 8, 700.0, 4),
     r"^coefficients have 72 channels but a radial-order-8 SHORE basis has 145$"),
    (lambda c: _orvane.shore_odf_sh(c, 7, 700.0, 4),
     r"^coefficients have 72 channels but a radial-order-7 SHORE basis has 100$"),
    (lambda c: _orvane.shore_odf_sh(c, 4294967295, 700.0, 0),
     r"^coefficients have 72 channels but a radial-order-4294967295 SHORE basis has "
     r"13204693756989075616635551744$"),
    (lambda c: _orvane.shore_odf_sh(c, 6, 700.0, 6, np.ones((2, 3, 3), dtype=bool)),
     r"^mask does not match the coefficient grid$"),
])
def test_value_errors(call, message):
    with pytest.raises(ValueError, match=message):
        call(np.zeros((2, 3, 4, 72), dtype=np.float32))


def test_lmax_is_checked_before_the_channels():
    with pytest.raises(ValueError, match="^lmax must be even"):
        _orvane.shore_odf_sh(np.zeros((1, 1, 1, 5), dtype=np.float32), 6, 700.0, 5)


@pytest.mark.parametrize("kwargs,name", [
    (dict(coefficients=np.zeros((1, 1, 1, 72))), "coefficients"),
    (dict(coefficients=np.zeros((1, 1, 72), dtype=np.float32)), "coefficients"),
    (dict(radial_order=6.0), "radial_order"),
    (dict(zeta="700"), "zeta"),
    (dict(lmax=None), "lmax"),
    (dict(mask=np.ones((1, 1, 1))), "mask"),
    (dict(mask=np.ones((1, 1), dtype=bool)), "mask"),
    (dict(n_threads=1.5), "n_threads"),
])
def test_binding_errors_name_the_argument(kwargs, name):
    arguments = dict(coefficients=np.zeros((1, 1, 1, 72), dtype=np.float32), radial_order=6, zeta=700.0, lmax=6)
    arguments.update(kwargs)
    with pytest.raises(TypeError, match=rf"^argument '{name}': "):
        _orvane.shore_odf_sh(**arguments)
    with pytest.raises(ValueError, match="^radial_order must be an integer \u2264 4294967295, got 4294967296$"):
        _orvane.shore_odf_sh(np.zeros((1, 1, 1, 72), dtype=np.float32), 2**32, 700.0, 6)


# The non-negative solver.

def _hemisphere():
    return _peaks.hemisphere().astype(np.float64)


def test_constraint_rows_are_dipy_odf_amplitudes():
    from dipy.core.sphere import Sphere
    from dipy.reconst.shore import shore_matrix_odf

    radial_order, zeta = 6, 700.0
    vertices = _hemisphere()
    assert vertices.shape == (321, 3)
    rng = np.random.default_rng(3)
    dipy_coefficients = rng.normal(size=(5, len(list(dipy_column_order(radial_order)))))
    theirs = dipy_coefficients @ shore_matrix_odf(radial_order, zeta, Sphere(xyz=vertices).vertices).T
    ours = to_our_coefficients(dipy_coefficients, radial_order) @ _odf.constraint_matrix(radial_order, zeta, 6).T
    np.testing.assert_allclose(ours, theirs * ODF_SCALE, rtol=0, atol=2e-6 * np.abs(ours).max())


def _objective(design, y, epsilon):
    def value(v):
        r = design @ v - y
        return r @ r + epsilon * (v @ v)

    return value


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
@pytest.mark.parametrize("radial_order,seed", [(4, 0), (6, 1), (6, 2)])
def test_nonneg_solution_matches_slsqp(radial_order, seed):
    from scipy.optimize import minimize

    import _orvane_test_shore as _shore

    zeta, epsilon = 700.0, 1e-10
    bvals, bvecs, table = acquisition()
    # Noisy, single-shell-poor fits go negative; scale to unit b=0 signal so
    # that SLSQP's tolerances are meaningful.
    signals = multi_tensor_signals(table, seed, snr=8) / 100.0
    design = _shore.design_matrix(bvals, bvecs, 0.03, 0.01, 50.0, radial_order, zeta)
    constraints = _odf.constraint_matrix(radial_order, zeta, radial_order)
    violated = 0
    for y in signals:
        x, iterations, converged, residual, directions = _odf.nonneg_solve(
            design, radial_order, zeta, radial_order, y, 200, 1e-9, epsilon)
        assert converged and directions == 321
        odf = constraints @ x
        assert odf.min() >= -1e-9
        # The KKT point of this convex problem, so its optimum.
        assert_kkt_point(2 * (design.T @ (design @ x - y) + epsilon * x), constraints, x, feasibility=1e-9)
        assert residual == pytest.approx(np.linalg.norm(design @ x - y), rel=1e-12)
        violated += iterations > 0

        # SLSQP on the whitened problem x = R⁻¹w (R from the QR of the
        # regularised design), whose Hessian is the identity: it then needs
        # only a few iterations despite the 321 constraints.
        r = np.linalg.qr(np.vstack([design, np.sqrt(epsilon) * np.eye(design.shape[1])]), mode="r")
        target = np.linalg.solve(r.T, design.T @ y)
        whitened = np.linalg.solve(r.T, constraints.T).T
        result = minimize(lambda w: (w - target) @ (w - target), target, jac=lambda w: 2 * (w - target),
                          method="SLSQP", options={"ftol": 1e-12, "maxiter": 1000},
                          constraints=[{"type": "ineq", "fun": lambda w: whitened @ w, "jac": lambda w: whitened}])
        # SLSQP's status is not ours to judge: OpenBLAS's kernels decide how
        # its line search ends.
        slsqp = np.linalg.solve(r, result.x)
        value = _objective(design, y, epsilon)
        # Ours is the exact optimum: never worse than SLSQP's, and close to it.
        assert value(x) <= value(slsqp) * (1 + 1e-9)
        np.testing.assert_allclose(x, slsqp, rtol=0, atol=1e-5 * np.abs(x).max())
    assert violated > 0


def test_nonneg_factorisation_failure_is_a_value_error():
    import _orvane_test_shore as _shore

    rng = np.random.default_rng(0)
    g = rng.normal(size=(10, 3))
    design = _shore.design_matrix(np.full(10, 1000.0), g / np.linalg.norm(g, axis=1)[:, None], 0.03, 0.01, 50.0, 6,
                                  700.0)
    with pytest.raises(ValueError, match=r"^HᵀH \+ εI must be positive definite$"):
        _odf.nonneg_solve(design, 6, 700.0, 6, np.ones(10), 200, 1e-9, 0.0)
