"""The container library's SH evaluators against independent truths: SciPy's
spherical harmonics (and mpmath's, past the degrees SciPy serves), DIPY's
basis functions, MRtrix3's sh2amp, the addition theorem, finite differences
and rotations."""

import shutil
import subprocess

import mpmath
import numpy as np
import pytest
from scipy.spatial.transform import Rotation
from scipy import special

import _orvane_test_sh as sh

dipy_shm = pytest.importorskip("dipy.reconst.shm")

LMAX = 8


def random_directions(n, seed):
    v = np.random.default_rng(seed).normal(size=(n, 3))
    v /= np.linalg.norm(v, axis=1)[:, None]
    return v.astype(np.float32)


def angles(directions):
    d = directions.astype(np.float64)
    theta = np.arccos(np.clip(d[:, 2] / np.linalg.norm(d, axis=1), -1.0, 1.0))
    return theta, np.arctan2(d[:, 1], d[:, 0])


def tournier_count(lmax):
    return (lmax + 1) * (lmax + 2) // 2


def unit(n, k):
    e = np.zeros(n, np.float32)
    e[k] = 1.0
    return e


@pytest.mark.parametrize("m", [0, 1, 2, 5, 8])
def test_legendre_column_is_scipy_normalised_legendre(m):
    for x in (-0.93, -0.2, 0.0, 0.41, 0.999):
        column = sh.legendre_column(12, m, x)
        theta = np.arccos(x)
        expected = [special.sph_harm_y(l, m, theta, 0.0).real if l >= m else 0.0 for l in range(13)]
        np.testing.assert_allclose(column, expected, rtol=0, atol=1e-14)


@pytest.mark.parametrize("m, sin_t", [(1, 0.5), (300, 0.3), (330, 0.33), (350, 0.35), (360, 0.37), (700, 0.5)])
def test_legendre_column_holds_where_the_order_starts_leave_the_normal_doubles(m, sin_t):
    # At degree 1000 the start of order m is about sin^m t, and its square,
    # which the recurrence's start is formed from, lies below the normal
    # doubles in the four middle rows, while the terms it starts are of the
    # order of 1 (the first and last rows stay normal). SciPy's own
    # spherical harmonics give NaN at this degree: mpmath, with 40 digits,
    # is the truth.
    x = float(np.sqrt(1.0 - sin_t * sin_t))
    column = sh.legendre_column(1000, m, x)
    with mpmath.workdps(40):
        theta = mpmath.acos(mpmath.mpf(x))
        for l in (m + 2, 600, 999, 1000):
            if l < m:
                continue
            expected = float(mpmath.spherharm(l, m, theta, 0).real)
            assert abs(column[l] - expected) <= 1e-12, (l, column[l], expected)


def test_tournier07_double_values_match_dipy():
    # The closed-form series with a unit coefficient is basis function k,
    # evaluated in double precision.
    m, l = dipy_shm.sph_harm_ind_list(LMAX)
    n = tournier_count(LMAX)
    theta, phi = angles(random_directions(12, 1))
    for th, ph in zip(theta, phi):
        ours = [sh.tournier07_derivatives(unit(n, k), LMAX, th, ph)[0] for k in range(n)]
        theirs = dipy_shm.real_sh_tournier_from_index(m, l, th, ph, legacy=False)
        np.testing.assert_allclose(ours, theirs, rtol=0, atol=1e-14)


@pytest.mark.parametrize("full_basis", [False, True])
@pytest.mark.parametrize("legacy", [False, True])
def test_descoteaux07_double_values_match_dipy(full_basis, legacy):
    m, l = dipy_shm.sph_harm_ind_list(LMAX, full_basis=full_basis)
    theta, phi = angles(random_directions(12, 2))
    for th, ph in zip(theta, phi):
        ours = [sh.descoteaux_value(unit(len(m), k), LMAX, full_basis, legacy, th, ph) for k in range(len(m))]
        theirs = dipy_shm.real_sh_descoteaux_from_index(m, l, th, ph, legacy=legacy)
        np.testing.assert_allclose(ours, theirs, rtol=0, atol=1e-14)


def test_float32_matrices_match_dipy():
    directions = random_directions(200, 3)
    theta, phi = angles(directions)
    m, l = dipy_shm.sph_harm_ind_list(LMAX)
    expected = dipy_shm.real_sh_tournier_from_index(m[None], l[None], theta[:, None], phi[:, None], legacy=False)
    ours = sh.tournier07_matrix(directions, LMAX)
    assert ours.dtype == np.float32 and ours.shape == expected.shape
    np.testing.assert_allclose(ours, expected, rtol=0, atol=1e-6)
    np.testing.assert_array_equal(sh.b_matrix(directions, LMAX, "MRtrix3"), ours)
    for full_basis in (False, True):
        m, l = dipy_shm.sph_harm_ind_list(LMAX, full_basis=full_basis)
        for legacy in (False, True):
            expected = dipy_shm.real_sh_descoteaux_from_index(
                m[None], l[None], theta[:, None], phi[:, None], legacy=legacy)
            ours = sh.descoteaux_matrix(directions, LMAX, full_basis, legacy)
            np.testing.assert_allclose(ours, expected, rtol=0, atol=1e-6)
            name = "descoteaux07_legacy" if legacy else "descoteaux07"
            np.testing.assert_array_equal(sh.b_matrix(directions, LMAX, name, full_basis), ours)


def test_addition_theorem():
    # sum_m Y_lm(u) Y_lm(v) = (2l+1)/(4 pi) P_l(u.v), degree by degree.
    directions = random_directions(40, 4)
    lmax = 12
    basis = sh.tournier07_matrix(directions, lmax).astype(np.float64)
    d = directions.astype(np.float64)
    cosines = np.clip(d @ d.T, -1.0, 1.0)
    for l in range(0, lmax + 1, 2):
        block = basis[:, l * (l + 1) // 2 - l: l * (l + 1) // 2 + l + 1]
        expected = (2 * l + 1) / (4 * np.pi) * special.eval_legendre(l, cosines)
        np.testing.assert_allclose(block @ block.T, expected, rtol=0, atol=2e-6 * (2 * l + 1))
    for full_basis in (False, True):
        basis = sh.descoteaux_matrix(directions, lmax, full_basis, False).astype(np.float64)
        start = 0
        for l in range(0, lmax + 1, 1 if full_basis else 2):
            block = basis[:, start: start + 2 * l + 1]
            start += 2 * l + 1
            expected = (2 * l + 1) / (4 * np.pi) * special.eval_legendre(l, cosines)
            np.testing.assert_allclose(block @ block.T, expected, rtol=0, atol=2e-6 * (2 * l + 1))


@pytest.mark.parametrize("theta, phi", [(0.7, 1.3), (2.0, -2.5), (1.5707, 0.3), (0.05, 4.0), (3.1, -0.2)])
def test_tournier07_derivatives_match_central_differences(theta, phi):
    c = np.random.default_rng(5).normal(size=tournier_count(LMAX)).astype(np.float32)

    def f(t, p):
        return sh.value_and_gradient("tournier07", c, LMAX, t, p)[0]

    value, d_t, d_p, d_tt, d_tp, d_pp = sh.value_and_gradient("tournier07", c, LMAX, theta, phi)
    s = np.sin(theta)
    h = 1e-5
    np.testing.assert_allclose(d_t, (f(theta + h, phi) - f(theta - h, phi)) / (2 * h), rtol=1e-7, atol=1e-7)
    np.testing.assert_allclose(d_p, (f(theta, phi + h) - f(theta, phi - h)) / (2 * h) / s, rtol=1e-7, atol=1e-6)
    h = 1e-4
    scale = 1e-5 * (1 + abs(value))
    np.testing.assert_allclose(
        d_tt, (f(theta + h, phi) - 2 * f(theta, phi) + f(theta - h, phi)) / h**2, rtol=1e-5, atol=scale / s)
    cross = (f(theta + h, phi + h) - f(theta + h, phi - h) - f(theta - h, phi + h) + f(theta - h, phi - h)) / (4 * h * h)
    np.testing.assert_allclose(d_tp, cross / s, rtol=1e-5, atol=scale / s**2)
    np.testing.assert_allclose(
        d_pp, (f(theta, phi + h) - 2 * f(theta, phi) + f(theta, phi - h)) / h**2 / s**2, rtol=1e-5, atol=scale / s**3)


def test_descoteaux07_derivatives_are_plain_partials():
    m, l = dipy_shm.sph_harm_ind_list(6, full_basis=True)
    c = np.random.default_rng(6).normal(size=len(m)).astype(np.float32)
    theta, phi = 1.2, 0.4

    def f(t, p):
        return float(dipy_shm.real_sh_descoteaux_from_index(m, l, t, p, legacy=True) @ c.astype(np.float64))

    got = sh.value_and_gradient("descoteaux07_legacy", c, 6, theta, phi, full_basis=True)
    h = 1e-5
    np.testing.assert_allclose(got[0], f(theta, phi), rtol=0, atol=1e-13)
    np.testing.assert_allclose(got[1], (f(theta + h, phi) - f(theta - h, phi)) / (2 * h), rtol=1e-6, atol=1e-6)
    np.testing.assert_allclose(got[2], (f(theta, phi + h) - f(theta, phi - h)) / (2 * h), rtol=1e-6, atol=1e-6)


@pytest.mark.skipif(shutil.which("sh2amp") is None, reason="MRtrix3 is not installed")
@pytest.mark.parametrize("nonnegative", [False, True])
def test_amplitudes_match_mrtrix_sh2amp(tmp_path, nonnegative):
    nib = pytest.importorskip("nibabel")
    rng = np.random.default_rng(7)
    n = tournier_count(LMAX)
    coefficients = rng.normal(size=(3, 2, 2, n)).astype(np.float32)
    coefficients[..., 0] += 2.0  # mostly positive, some lobes below zero
    nib.save(nib.Nifti1Image(coefficients, np.eye(4)), tmp_path / "sh.nii")
    directions = random_directions(60, 8)
    np.savetxt(tmp_path / "dirs.txt", directions.astype(np.float64), fmt="%.9g")
    command = ["sh2amp", "-quiet", "-force", str(tmp_path / "sh.nii"), str(tmp_path / "dirs.txt"),
               str(tmp_path / "amp.nii")]
    if nonnegative:
        command.insert(1, "-nonnegative")
    subprocess.run(command, check=True, capture_output=True)
    theirs = np.asarray(nib.load(tmp_path / "amp.nii").dataobj, dtype=np.float64).reshape(-1, len(directions))
    rows = coefficients.reshape(-1, n)
    if nonnegative:
        ours = sh.tournier07_amplitudes(directions, LMAX, rows)
        assert (ours >= 0).all() and (ours == 0).any()
    else:
        ours = rows.astype(np.float64) @ sh.tournier07_matrix(directions, LMAX).astype(np.float64).T
    np.testing.assert_allclose(ours, theirs, rtol=0, atol=1e-6 * np.abs(theirs).max())


def degree_energy(c, lmax, full_basis=False):
    out, start = [], 0
    for l in range(0, lmax + 1, 1 if full_basis else 2):
        out.append(float(np.sum(c[start: start + 2 * l + 1].astype(np.float64) ** 2)))
        start += 2 * l + 1
    return np.array(out)


@pytest.mark.parametrize("source, target", [("tournier07", "tournier07"), ("tournier07", "descoteaux07"),
                                            ("tournier07", "descoteaux07_legacy"), ("descoteaux07", "tournier07")])
def test_reorientation_rotates_the_function(source, target):
    rotation = Rotation.random(random_state=9).as_matrix()
    c = np.random.default_rng(10).normal(size=tournier_count(LMAX)).astype(np.float32)
    m = sh.reorientation_matrix(LMAX, source, target, rotation)
    rotated = sh.apply_chunked(m, c[None, :])[0]
    u = random_directions(300, 11)
    ru = (u.astype(np.float64) @ rotation.T).astype(np.float32)
    f_at_ru = sh.b_matrix(ru, LMAX, source).astype(np.float64) @ c
    g_at_u = sh.b_matrix(u, LMAX, target).astype(np.float64) @ rotated
    scale = np.abs(f_at_ru).max()
    np.testing.assert_allclose(g_at_u, f_at_ru, rtol=0, atol=1e-6 * scale)
    # A rotation mixes orders within a degree only; the energy per degree stays.
    np.testing.assert_allclose(degree_energy(rotated, LMAX), degree_energy(c, LMAX), rtol=1e-6)


def test_reorientation_of_full_basis_keeps_degree_energy():
    rotation = Rotation.random(random_state=12).as_matrix()
    c = np.random.default_rng(13).normal(size=(LMAX + 1) ** 2).astype(np.float32)
    m = sh.reorientation_matrix(LMAX, "descoteaux07", "descoteaux07_legacy", rotation, full_basis=True)
    rotated = sh.apply_chunked(m, c[None, :])[0]
    np.testing.assert_allclose(degree_energy(rotated, LMAX, True), degree_energy(c, LMAX, True), rtol=1e-5)
    # Back again with the inverse rotation restores the coefficients.
    back = sh.reorientation_matrix(LMAX, "descoteaux07_legacy", "descoteaux07", rotation.T, full_basis=True)
    np.testing.assert_allclose(sh.apply_chunked(back, rotated[None, :])[0], c, rtol=0, atol=1e-5)


def test_reorientation_errors():
    with pytest.raises(ValueError, match="^format error: SH reorientation matrix is singular$"):
        sh.reorientation_matrix(4, "tournier07", "dipy", np.zeros((3, 3)))
    with pytest.raises(ValueError, match="^format error: unknown SH basis 'descoteaux'"):
        sh.reorientation_matrix(4, "DESCOTEAUX", "dipy", np.eye(3))
