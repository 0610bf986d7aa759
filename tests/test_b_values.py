"""Every function that takes `bvals` reads them one way: a b-value is a finite
number ≥ 0. A negative one (−5 on a b=0 row too), NaN or ±inf is refused with
one message naming the volume and the value, before any work and before any
other check of the table, the data or the mask; a b=0 volume written as a
small positive value (5, 10) gives the result it gives written as 0."""

import numpy as np
import pytest

import _orvane as ov
from sphere_points import fibonacci_directions

GRID = (9, 4, 3)  # x < 3 WM, 3 <= x < 6 GM, x >= 6 CSF
N_B0, N_DWI = 3, 30
TIMING = {"big_delta": 0.03, "small_delta": 0.01}


def acquisition():
    bvals = np.r_[np.zeros(N_B0), np.full(N_DWI, 1000.0)]
    bvecs = np.vstack([np.zeros((N_B0, 3)), fibonacci_directions(N_DWI)])
    return bvals, bvecs


def phantom(bvals, bvecs):
    """Tensor signals, 1 % noise: WM fibres turning in the x-y plane, GM and
    CSF isotropic."""
    data = np.empty(GRID + (len(bvals),))
    for x, y, z in np.ndindex(GRID):
        if x < 3:
            angle = 0.4 * y + 0.3 * z
            axis = np.array([np.cos(angle), np.sin(angle), 0.0])
            D, s0 = 0.3e-3 * np.eye(3) + 1.4e-3 * np.outer(axis, axis), 1000.0
        elif x < 6:
            D, s0 = (0.8e-3 + 0.02e-3 * y) * np.eye(3), 1100.0
        else:
            D, s0 = (3.0e-3 + 0.05e-3 * z) * np.eye(3), 3000.0
        data[x, y, z] = s0 * np.exp(-bvals * np.einsum("ni,ij,nj->n", bvecs, D, bvecs))
    data *= 1.0 + 0.01 * np.random.default_rng(3).standard_normal(data.shape)
    return data.astype(np.float32)


BVALS, BVECS = acquisition()
DATA = phantom(BVALS, BVECS)
MASK = np.ones(GRID, dtype=bool)
DTI = ov.dti_fit_restore(DATA, BVALS, BVECS, MASK)
SELECTION = {"erode": 0, "sfwm_pct": 20.0, "gm_pct": 20.0, "csf_pct": 20.0, "lmax_wm": 6}
RESPONSES = ov.estimate_responses(DATA, BVALS, BVECS, MASK, DTI, **SELECTION)
COEFFICIENTS = ov.shore_fit(DATA, BVALS, BVECS, MASK, radial_order=4, regularization="l2", **TIMING)["coefficients"]


def inputs(later_faults):
    """The arguments besides the b-values; with `later_faults`, each one that
    a check after the b-values' would refuse: bvecs one row short and NaN
    throughout (the bad b-value's row included), data with one volume too
    many, a mask of another shape, a tensor fit without its maps, timing that
    is not finite, an lmax candidate too large."""
    if not later_faults:
        return {"data": DATA, "bvecs": BVECS, "mask": MASK, "dti": DTI, "timing": TIMING, "lmax_candidates": None}
    return {"data": np.concatenate([DATA, DATA[..., :1]], axis=3), "bvecs": np.full((len(BVALS) - 1, 3), np.nan),
            "mask": np.ones((2, 2, 2), dtype=bool), "dti": {}, "timing": {"big_delta": np.nan, "small_delta": 0.01},
            "lmax_candidates": [300]}


def _qc_metric(name):
    return lambda b, a: getattr(ov, name)(a["data"], b, a["bvecs"], a["mask"])


def _qc_pairs(name):
    return lambda b, a: getattr(ov, name)(b, a["bvecs"])


# Each of the 11 functions that take `bvals`: its call on the b-values `b` and
# the other arguments `a` (from `inputs`).
FUNCTIONS = {
    "qc_assess": lambda b, a: ov.qc_assess(a["data"], b, a["bvecs"], a["mask"], min_slice_voxels=4),
    "qc_neighboring_dwi_correlation": _qc_metric("qc_neighboring_dwi_correlation"),
    "qc_dwi_contrast_ratio": _qc_metric("qc_dwi_contrast_ratio"),
    "qc_neighbor_pairs": _qc_pairs("qc_neighbor_pairs"),
    "qc_contrast_pairs": _qc_pairs("qc_contrast_pairs"),
    "b0_mask": lambda b, a: ov.b0_mask(a["data"], b),
    "dti_fit_restore": lambda b, a: ov.dti_fit_restore(a["data"], b, a["bvecs"], a["mask"]),
    "shore_fit": lambda b, a: ov.shore_fit(a["data"], b, a["bvecs"], a["mask"], radial_order=4, regularization="l2",
                                           **a["timing"]),
    "shore_predict": lambda b, a: ov.shore_predict(COEFFICIENTS, 4, 700.0, b, a["bvecs"], **a["timing"]),
    "estimate_responses": lambda b, a: ov.estimate_responses(a["data"], b, a["bvecs"], a["mask"], a["dti"],
                                                             **SELECTION),
    "ss3t_fit": lambda b, a: ov.ss3t_fit(a["data"], b, a["bvecs"], a["mask"], RESPONSES["wm"], RESPONSES["gm"],
                                         RESPONSES["csf"], lmax_wm=6, lmax_candidates=a["lmax_candidates"]),
}

# (volume, value, the value as the message writes it); volumes 0..2 are the
# b=0 rows, whose zero vectors would read any b-value as 0.
BAD_VALUES = {
    "-1000": (17, -1000.0, "-1000"),
    "-5 on a b=0 row": (1, -5.0, "-5"),
    "NaN": (N_B0 + N_DWI - 1, np.nan, "NaN"),
    "+inf on a b=0 row": (0, np.inf, "inf"),
    "-inf": (5, -np.inf, "-inf"),
}


def with_value(volume, value, bvals=BVALS):
    out = bvals.copy()
    out[volume] = value
    return out


@pytest.mark.parametrize("bad", BAD_VALUES.values(), ids=BAD_VALUES.keys())
@pytest.mark.parametrize("name", FUNCTIONS)
def test_a_bad_b_value_is_refused_first_with_one_message(name, bad):
    volume, value, text = bad
    bvals = with_value(volume, value)
    expected = f"b-value of volume {volume} must be a finite number ≥ 0, got {text}"
    for later_faults in (False, True):
        with pytest.raises(ValueError) as raised:
            FUNCTIONS[name](bvals, inputs(later_faults))
        assert str(raised.value) == expected, later_faults


@pytest.mark.parametrize("name", FUNCTIONS)
def test_the_later_faults_are_faults(name):
    # With sound b-values, a later check refuses them.
    with pytest.raises(ValueError) as raised:
        FUNCTIONS[name](BVALS, inputs(True))
    assert "b-value" not in str(raised.value)


def test_the_first_bad_volume_is_named():
    bvals = with_value(20, np.nan, with_value(4, -1.0, with_value(2, 1e-300)))
    for name, call in FUNCTIONS.items():
        with pytest.raises(ValueError, match=r"^b-value of volume 4 must be a finite number ≥ 0, got -1$"):
            call(bvals, inputs(False))


def same(a, b):
    """Equal to the bit (NaN where NaN), through dicts, lists and tuples."""
    if isinstance(a, dict):
        return a.keys() == b.keys() and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b, equal_nan=True)
    if isinstance(a, float) and np.isnan(a):
        return isinstance(b, float) and np.isnan(b)
    return type(a) is type(b) and a == b


# A b=0 row's vector as a file may give it: zero, or a unit vector. With a
# unit vector the tensor fit's design reads the small b-value itself (b·g·D·g
# on a b=0 row), as it always did; every other function reads the row as b=0
# either way.
B0_VECTORS = {"zero vectors": np.zeros(3), "unit vectors": np.array([0.0, 0.0, 1.0])}
B0_ROWS = [pytest.param(name, vector, id=f"{name}-{vector}") for name in FUNCTIONS for vector in B0_VECTORS
           if (name, vector) != ("dti_fit_restore", "unit vectors")]


@pytest.mark.parametrize("name, vector", B0_ROWS)
def test_a_b0_row_written_as_a_small_positive_value_reads_as_b0(name, vector):
    arguments = inputs(False)
    arguments["bvecs"] = BVECS.copy()
    arguments["bvecs"][:N_B0] = B0_VECTORS[vector]
    as_zero = FUNCTIONS[name](BVALS, arguments)
    for small in (5.0, 10.0, 50.0):  # 50: the threshold itself is b=0
        bvals = BVALS.copy()
        bvals[1:N_B0] = small
        assert same(FUNCTIONS[name](bvals, arguments), as_zero), small
    # Negative zero is zero.
    assert same(FUNCTIONS[name](np.where(BVALS == 0.0, -0.0, BVALS), arguments), as_zero)
