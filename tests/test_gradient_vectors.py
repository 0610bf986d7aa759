"""Every function that takes b-values and gradient vectors reads a vector g
given with the b-value b as the direction g/|g| and the b-value b·|g|².

Vectors that are not of unit length (a file's rounding, a scanner's scaling)
therefore give the result of unit vectors with b·|g|² as their b-values; a
zero vector on a diffusion-weighted volume gives the result of b=0 there; a
non-finite vector on a diffusion-weighted volume is refused."""

import numpy as np
import pytest

import _orvane as ov
from sphere_points import fibonacci_directions

GRID = (9, 4, 3)  # x < 3 WM, 3 <= x < 6 GM, x >= 6 CSF
N_B0 = 2


def acquisition(shells=(1000.0,), per_shell=30):
    bvals = np.r_[np.zeros(N_B0), np.repeat(shells, per_shell)]
    bvecs = np.vstack([np.zeros((N_B0, 3))] + [fibonacci_directions(per_shell) for _ in shells])
    return bvals, bvecs


def phantom(bvals, bvecs):
    """Tensor signals, 1 % noise: WM fibres turning in the x-y plane, GM and
    CSF isotropic."""
    rng = np.random.default_rng(3)
    data = np.empty(GRID + (len(bvals),))
    for x, y, z in np.ndindex(GRID):
        if x < 3:
            angle = 0.4 * y + 0.3 * z
            axis = np.array([np.cos(angle), np.sin(angle), 0.0])
            D = 0.3e-3 * np.eye(3) + 1.4e-3 * np.outer(axis, axis)
            s0 = 1000.0
        elif x < 6:
            D, s0 = (0.8e-3 + 0.02e-3 * y) * np.eye(3), 1100.0
        else:
            D, s0 = (3.0e-3 + 0.05e-3 * z) * np.eye(3), 3000.0
        data[x, y, z] = s0 * np.exp(-bvals * np.einsum("ni,ij,nj->n", bvecs, D, bvecs))
    data *= 1.0 + 0.01 * rng.standard_normal(data.shape)
    return data.astype(np.float32)


SINGLE = acquisition()
MULTI = acquisition((1000.0, 2000.0, 3000.0), 20)
DATA = {"single": phantom(*SINGLE), "multi": phantom(*MULTI)}
MASK = np.ones(GRID, dtype=bool)
SHORE_COEFFICIENTS = {}


def tensor_fit():
    bvals, bvecs = SINGLE
    return ov.dti_fit_restore(DATA["single"], bvals, bvecs, MASK)


DTI = tensor_fit()
RESPONSES = ov.estimate_responses(DATA["single"], *SINGLE, MASK, DTI, erode=0, sfwm_pct=20.0, gm_pct=20.0,
                                  csf_pct=20.0, lmax_wm=6)


def shore_coefficients():
    if not SHORE_COEFFICIENTS:
        fit = ov.shore_fit(DATA["multi"], *MULTI, MASK, regularization="l2", big_delta=0.03, small_delta=0.01)
        SHORE_COEFFICIENTS["c"] = fit["coefficients"]
    return SHORE_COEFFICIENTS["c"]


# Each function: the acquisition it runs on, and a call giving
# (outputs to compare, warnings or None where the function reports none).
def call_ss3t(bvals, bvecs):
    r = ov.ss3t_fit(DATA["single"], bvals, bvecs, MASK, RESPONSES["wm"], RESPONSES["gm"], RESPONSES["csf"],
                    lmax_wm=6)
    return {k: r[k] for k in ("wm", "gm", "csf")}, r["warnings"]


def call_estimate_responses(bvals, bvecs):
    r = ov.estimate_responses(DATA["single"], bvals, bvecs, MASK, DTI, erode=0, sfwm_pct=20.0, gm_pct=20.0,
                              csf_pct=20.0, lmax_wm=6)
    out = {k: r[k][0] for k in ("wm", "gm", "csf")}
    out.update({k: r[k] for k in ("wm_mask", "gm_mask", "csf_mask")})
    return out, None


def call_shore_fit(bvals, bvecs, **timing):
    r = ov.shore_fit(DATA["multi"], bvals, bvecs, MASK, regularization="l2", **timing)
    side = r["sidecar"]
    return {"coefficients": r["coefficients"],
            "timing": np.array([side["big_delta_seconds"], side["small_delta_seconds"]])}, None


def call_shore_fit_given_timing(bvals, bvecs):
    return call_shore_fit(bvals, bvecs, big_delta=0.03, small_delta=0.01)


def call_shore_predict(bvals, bvecs):
    return {"signal": ov.shore_predict(shore_coefficients(), 6, 700.0, bvals, bvecs)}, None


def call_dti(bvals, bvecs):
    r = ov.dti_fit_restore(DATA["single"], bvals, bvecs, MASK)
    return {k: r[k] for k in ("fa", "md", "s0", "tensor")}, None


def call_qc_assess(bvals, bvecs):
    r = ov.qc_assess(DATA["multi"], bvals, bvecs, MASK, min_slice_voxels=4)
    return {k: np.float64(r[k]) for k in ("ndc", "ndc_masked", "dwi_contrast_ratio", "max_b")}, r["warnings"]


def call_qc_metric(name):
    def call(bvals, bvecs):
        return {name: np.float64(getattr(ov, name)(DATA["multi"], bvals, bvecs, MASK))}, None
    return call


def call_qc_pairs(name):
    def call(bvals, bvecs):
        return {name: np.array(getattr(ov, name)(bvals, bvecs))}, None
    return call


FUNCTIONS = {
    "ss3t_fit": (SINGLE, call_ss3t),
    "estimate_responses": (SINGLE, call_estimate_responses),
    "shore_fit": (MULTI, call_shore_fit),
    "shore_fit timing given": (MULTI, call_shore_fit_given_timing),
    "shore_predict": (MULTI, call_shore_predict),
    "dti_fit_restore": (SINGLE, call_dti),
    "qc_assess": (MULTI, call_qc_assess),
    "qc_neighboring_dwi_correlation": (MULTI, call_qc_metric("qc_neighboring_dwi_correlation")),
    "qc_dwi_contrast_ratio": (MULTI, call_qc_metric("qc_dwi_contrast_ratio")),
    "qc_neighbor_pairs": (MULTI, call_qc_pairs("qc_neighbor_pairs")),
    "qc_contrast_pairs": (MULTI, call_qc_pairs("qc_contrast_pairs")),
}


def lengths(mode, n):
    """Per-volume vector lengths of the diffusion-weighted volumes."""
    if mode == "x1.01":
        return np.full(n, 1.01)
    if mode == "x0.99":
        return np.full(n, 0.99)
    return np.random.default_rng(7).uniform(0.99, 1.01, n)


def assert_close(got, expected, where):
    assert list(got) == list(expected), where
    for key in expected:
        a, b = np.asarray(got[key]), np.asarray(expected[key])
        assert a.shape == b.shape, (where, key)
        if a.dtype == bool or a.dtype.kind in "iu":
            assert np.array_equal(a, b), (where, key)
            continue
        # Float rounding of the same computation: far below 1e-3 of the
        # output's largest value.
        scale = max(np.nanmax(np.abs(b)), np.finfo(np.float32).tiny)
        assert np.array_equal(np.isnan(a), np.isnan(b)), (where, key)
        assert np.nanmax(np.abs(a - b)) <= 1e-5 * scale, (where, key, np.nanmax(np.abs(a - b)) / scale)


# The functions whose outputs change when every b-value is 2 % larger: the
# pairing and its metrics scale every q-vector alike, and the single-shell
# SS3T fit and response estimation read only the directions and the shells.
WEIGHTING_SHOWS = {"shore_fit", "shore_fit timing given", "shore_predict", "dti_fit_restore", "qc_assess"}


@pytest.mark.parametrize("mode", ["x1.01", "x0.99", "norms in [0.99, 1.01]"])
@pytest.mark.parametrize("name", FUNCTIONS)
def test_scaled_vectors_read_as_unit_vectors_with_b_times_squared_length(name, mode):
    (bvals, bvecs), call = FUNCTIONS[name]
    dw = bvals > 50
    scaled = bvecs.copy()
    scaled[dw] *= lengths(mode, dw.sum())[:, None]
    squared = (scaled ** 2).sum(axis=1)
    unit = scaled.copy()
    unit[dw] /= np.sqrt(squared[dw])[:, None]
    got, warnings = call(bvals, scaled)
    expected, expected_warnings = call(bvals * np.where(dw, squared, 1.0), unit)
    assert_close(got, expected, name)
    assert warnings == expected_warnings
    # The b-values matter here: unit vectors at the given b-values differ.
    if mode == "x1.01" and name in WEIGHTING_SHOWS:
        plain, _ = call(bvals, unit)
        assert any(not np.allclose(plain[k], expected[k], rtol=1e-4, atol=0) for k in expected), name


# The functions that report warnings.
WITH_WARNINGS = {"ss3t_fit", "qc_assess"}


def assert_same_bits(got, expected, name):
    """Every output of `expected` has the bits of the same output in `got`."""
    for key in expected:
        assert np.asarray(got[key]).tobytes() == np.asarray(expected[key]).tobytes(), (name, key)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_a_zero_vector_on_a_weighted_volume_reads_as_b0(name):
    (bvals, bvecs), call = FUNCTIONS[name]
    k = N_B0 + 7
    zeroed = bvecs.copy()
    zeroed[k] = 0.0
    b0 = bvals.copy()
    b0[k] = 0.0
    got, warnings = call(bvals, zeroed)
    expected, expected_warnings = call(b0, zeroed)
    assert list(got) == list(expected)
    assert_same_bits(got, expected, name)
    if name in WITH_WARNINGS:
        assert warnings == [f"volumes [{k}] are read as b=0: their b-values are above the b=0 threshold (50) but "
                            "their gradient vectors are zero (or short), so b·|g|² is not"] + expected_warnings
    else:
        assert warnings is None


@pytest.mark.parametrize("name", FUNCTIONS)
def test_a_nan_vector_on_a_weighted_volume_is_refused(name):
    (bvals, bvecs), call = FUNCTIONS[name]
    k = N_B0 + 13
    broken = bvecs.copy()
    broken[k, 1] = np.nan
    with pytest.raises(ValueError, match=rf"^gradient direction of volume {k} is not finite "
                                         r"\(\[-?[0-9.]+, NaN, -?[0-9.]+\]\) on a diffusion-weighted volume "
                                         r"\(b=1000\)$"):
        call(bvals, broken)
    # On a b=0 volume the direction takes no part.
    b0 = bvals.copy()
    b0[k] = 0.0
    zeroed = broken.copy()
    zeroed[k] = 0.0
    got, _ = call(b0, broken)
    expected, _ = call(b0, zeroed)
    assert_same_bits(got, expected, name)
