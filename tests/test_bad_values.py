"""Wrong argument values, one table per function: each is refused up front
with the exception type and the words that name its cause, instead of an
empty or non-finite result reported as success."""

import numpy as np
import pytest

import _orvane as ov

NAN, INF = float("nan"), float("inf")
SHAPE = (2, 2, 1)
N_B0, N_DWI = 2, 30


def _directions(n, seed=4):
    g = np.random.default_rng(seed).normal(size=(n, 3))
    return g / np.linalg.norm(g, axis=1)[:, None]


def _acquisition():
    bvals = np.r_[np.zeros(N_B0), np.full(N_DWI, 1000.0)]
    bvecs = np.vstack([np.zeros((N_B0, 3)), _directions(N_DWI)])
    # One prolate tensor along x: a signal every fit accepts.
    d = np.diag([0.0017, 0.0003, 0.0003])
    signal = 100.0 * np.exp(-bvals * np.einsum("ij,jk,ik->i", bvecs, d, bvecs))
    data = np.broadcast_to(signal.astype(np.float32), SHAPE + (len(bvals),)).copy()
    return data, bvals, bvecs, np.ones(SHAPE, bool)


DATA, BVALS, BVECS, MASK = _acquisition()


def _with(array, index, value):
    out = array.copy()
    out[index] = value
    return out


def refused(call, exception, words):
    with pytest.raises(exception) as raised:
        call()
    text = str(raised.value)
    for word in words:
        assert word in text, f"{word!r} not in {text!r}"
    return text


# Gradient rows every fitting and prediction function refuses; the volume is
# named by its index.
GRADIENT_ROWS = [
    pytest.param({"bvals": _with(BVALS, 3, NAN)}, ["b-value", "volume 3", "NaN"], id="nan-bval"),
    pytest.param({"bvals": _with(BVALS, 7, INF)}, ["b-value", "volume 7", "inf"], id="inf-bval"),
    pytest.param({"bvals": _with(BVALS, 0, -INF)}, ["b-value", "volume 0", "-inf"], id="minus-inf-b0"),
    pytest.param({"bvecs": _with(BVECS, (5, 1), NAN)}, ["direction", "volume 5", "diffusion-weighted"],
                 id="nan-dw-direction"),
    pytest.param({"bvecs": _with(BVECS, (9, 2), -INF)}, ["direction", "volume 9"], id="inf-dw-direction"),
]


def _fit_arguments(changes):
    arguments = {"data": DATA, "bvals": BVALS, "bvecs": BVECS, "mask": MASK}
    arguments.update(changes)
    return arguments


@pytest.mark.parametrize("changes, words", GRADIENT_ROWS + [
    # A row counted as b=0 only through the caller's threshold is
    # diffusion-weighted once the threshold is below its b-value.
    pytest.param({"bvals": _with(BVALS, 0, 5.0), "bvecs": _with(BVECS, (0, 0), NAN), "b0_threshold": 1.0},
                 ["direction", "volume 0"], id="b0-row-above-threshold"),
])
def test_dti_fit_restore(changes, words):
    arguments = _fit_arguments(changes)
    refused(lambda: ov.dti_fit_restore(**arguments), ValueError, words)


SHORE_TIMING = {"big_delta": 0.03, "small_delta": 0.01}


SHORE_FIT_ROWS = GRADIENT_ROWS + [
    pytest.param({"zeta": 0.0}, ["zeta", "[100, 1e+20]", "got 0"], id="zeta-0"),
    pytest.param({"zeta": -700.0}, ["zeta", "got -700"], id="zeta-negative"),
    pytest.param({"zeta": NAN}, ["zeta", "NaN"], id="zeta-nan"),
    pytest.param({"zeta": INF}, ["zeta", "inf"], id="zeta-inf"),
    pytest.param({"big_delta": 0.001, "small_delta": 0.01}, ["big_delta", "small_delta", "diffusion time"],
                 id="tau-negative"),
    pytest.param({"big_delta": 0.01, "small_delta": 0.03}, ["big_delta", "small_delta", "> 0"], id="tau-zero"),
    pytest.param({"big_delta": NAN, "small_delta": 0.01}, ["big_delta", "NaN"], id="big-delta-nan"),
    pytest.param({"big_delta": 0.03, "small_delta": NAN}, ["small_delta", "NaN"], id="small-delta-nan"),
    pytest.param({"big_delta": 0.03, "small_delta": -0.01}, ["small_delta", "-0.01"], id="small-delta-negative"),
    pytest.param({"big_delta": INF, "small_delta": 0.01}, ["big_delta", "inf"], id="big-delta-inf"),
]
# The fixed L1 weight is an option of the "l1" regularisation only.
FIXED_ALPHA_ROWS = [
    pytest.param({"alpha": -1.0}, ["alpha must", "≥ 0", "-1"], id="alpha-negative"),
    pytest.param({"alpha": NAN}, ["alpha must", "NaN"], id="alpha-nan"),
    pytest.param({"alpha": INF}, ["alpha must", "inf"], id="alpha-inf"),
]


@pytest.mark.parametrize("changes, words", SHORE_FIT_ROWS)
@pytest.mark.parametrize("options", [
    {"regularization": "l1"}, {"regularization": "l1", "alpha_mode": "fixed"},
    {"regularization": "l1", "alpha_mode": "alpha-ratio"}, {"regularization": "l1", "alpha_mode": "path-bic"},
    {"regularization": "l2"}, {"regularization": "nonneg"},
], ids=lambda o: "-".join(o.values()))
def test_shore_fit(changes, words, options):
    arguments = _fit_arguments({**SHORE_TIMING, **changes})
    refused(lambda: ov.shore_fit(**arguments, radial_order=4, **options), ValueError, words)


@pytest.mark.parametrize("changes, words", FIXED_ALPHA_ROWS)
def test_shore_fit_fixed_alpha(changes, words):
    arguments = _fit_arguments({**SHORE_TIMING, **changes})
    refused(lambda: ov.shore_fit(**arguments, radial_order=4, alpha_mode="fixed"), ValueError, words)


@pytest.mark.parametrize("alpha_mode", ["alpha-ratio", "path-bic", "l2-anchored"])
def test_shore_fit_reads_alpha_only_in_fixed_mode(alpha_mode):
    # The other modes choose their own weights; the start value is floored.
    fit = ov.shore_fit(DATA, BVALS, BVECS, MASK, **SHORE_TIMING, radial_order=4, alpha_mode=alpha_mode, alpha=0.0)
    assert np.isfinite(fit["coefficients"]).all() and (fit["coefficients"] != 0).any()
    # A weight out of range is refused in every mode.
    refused(lambda: ov.shore_fit(DATA, BVALS, BVECS, MASK, **SHORE_TIMING, radial_order=4, alpha_mode=alpha_mode,
                                 alpha=-1.0), ValueError, ["alpha must be a finite number ≥ 0, got -1"])


@pytest.fixture(scope="module")
def coefficients():
    fit = ov.shore_fit(DATA, BVALS, BVECS, MASK, **SHORE_TIMING, radial_order=4, regularization="l2")
    return np.ascontiguousarray(fit["coefficients"])


@pytest.mark.parametrize("changes, words", GRADIENT_ROWS + [
    pytest.param({"zeta": 0.0}, ["zeta", "got 0"], id="zeta-0"),
    pytest.param({"zeta": -700.0}, ["zeta", "-700"], id="zeta-negative"),
    pytest.param({"zeta": NAN}, ["zeta", "NaN"], id="zeta-nan"),
    pytest.param({"big_delta": 0.001, "small_delta": 0.01}, ["big_delta", "small_delta", "diffusion time"],
                 id="tau-negative"),
    pytest.param({"big_delta": NAN, "small_delta": 0.01}, ["big_delta", "NaN"], id="big-delta-nan"),
])
def test_shore_predict(coefficients, changes, words):
    arguments = {"radial_order": 4, "zeta": 700.0, "bvals": BVALS, "bvecs": BVECS, **SHORE_TIMING, **changes}
    refused(lambda: ov.shore_predict(coefficients, **arguments), ValueError, words)


@pytest.mark.parametrize("zeta, words", [
    (0.0, ["zeta", "got 0"]), (-700.0, ["zeta", "-700"]), (NAN, ["zeta", "NaN"]), (-INF, ["zeta", "-inf"]),
])
def test_shore_odf_sh(coefficients, zeta, words):
    refused(lambda: ov.shore_odf_sh(coefficients, 4, zeta, 4), ValueError, words)


@pytest.mark.parametrize("arguments, words", [
    ((4, 0.0), ["zeta", "got 0"]),
    ((4, NAN), ["zeta", "NaN"]),
    ((4, -1.0), ["zeta", "-1"]),
    # The count is the whole basis of the order, however few channels came.
    ((8, 700.0), ["29 channels", "radial-order-8", "basis has 145"]),
    ((12, 700.0), ["radial-order-12", "basis has 413"]),
    ((2**32 - 1, 700.0), ["radial-order-4294967295", "basis has 13204693756989075616635551744"]),
])
def test_shore_microstructure(coefficients, arguments, words):
    refused(lambda: ov.shore_microstructure(coefficients, *arguments, MASK), ValueError, words)


@pytest.mark.parametrize("zeta, words", [(0.0, ["zeta", "got 0"]), (NAN, ["zeta", "NaN"]), (-5.0, ["zeta", "-5"])])
def test_shore_export(tmp_path, coefficients, zeta, words):
    target = tmp_path / "out.tul"
    refused(lambda: ov.shore_export(str(target), coefficients, np.eye(4), 4, zeta), ValueError, words)
    assert list(tmp_path.iterdir()) == []


@pytest.fixture(scope="module")
def responses():
    return (np.array([[100.0, 0, 0], [40.0, -15.0, 5.0]]), 4), (np.array([[90.0], [30.0]]), 0), \
        (np.array([[120.0], [8.0]]), 0)


@pytest.mark.parametrize("changes, words", GRADIENT_ROWS + [
    pytest.param({"lmax_candidates": [256, 256]}, ["lmax_candidates", "≤ 255", "8 bits", "got 256"], id="256"),
    pytest.param({"lmax_candidates": [4, 2**40]}, ["lmax_candidates", "got 1099511627776"], id="2**40"),
])
def test_ss3t_fit(responses, changes, words):
    arguments = _fit_arguments(changes)
    refused(lambda: ov.ss3t_fit(**arguments, wm=responses[0], gm=responses[1], csf=responses[2]), ValueError, words)


def test_ss3t_reports_the_largest_candidate_the_map_holds(responses):
    # 255 clamps to the WM response's lmax 4 like 4 itself; the earlier
    # request wins the tie and is reported unwrapped.
    wm, gm, csf = responses
    fit = ov.ss3t_fit(DATA, BVALS, BVECS, MASK, wm, gm, csf, lmax_candidates=[255, 4], diagnostics=True)
    assert (fit["chosen_lmax"] == 255).all()


def _mt_maps():
    grid = (3, 3, 3)
    rng = np.random.default_rng(2)
    wm = np.zeros(grid + (6,), np.float32)
    wm[..., 0] = rng.uniform(0.5, 1.0, grid)
    return wm, rng.uniform(0.1, 0.3, grid).astype(np.float32), rng.uniform(0.1, 0.3, grid).astype(np.float32), \
        np.ones(grid, bool)


@pytest.mark.parametrize("target, shown", [(INF, "inf"), (-INF, "-inf"), (NAN, "NaN"), (0.0, "0")])
@pytest.mark.parametrize("niter", [1, 15])
def test_mtnormalise(target, shown, niter):
    words = ["target_sum must be finite and positive", "got " + shown]
    refused(lambda: ov.mtnormalise(*_mt_maps(), target_sum=target, niter=niter), ValueError, words)


def test_mtnormalise_accepts_a_large_finite_target():
    *_, diagnostics = ov.mtnormalise(*_mt_maps(), target_sum=1e6, niter=1)
    assert diagnostics["target_sum"] == 1e6 and np.isfinite(diagnostics["bias_field"]).all()


@pytest.mark.parametrize("text, token", [
    ("1\x002\n", "1\x002"),
    ("1 2\n3 a\x00b\n", "a\x00b"),
    ("\x00\n", "\x00"),
])
def test_response_from_text_keeps_a_token_with_a_nul(text, token):
    message = refused(lambda: ov.response_from_text(text), ValueError, ["is not a number"])
    assert message.endswith(f"is not a number ({token})")


@pytest.fixture(scope="module")
def tensor_fit():
    return ov.dti_fit_restore(DATA, BVALS, BVECS, MASK)


def _grown(array, axis, by=1):
    pad = [(0, 0)] * array.ndim
    pad[axis] = (0, by)
    return np.pad(array, pad)


@pytest.mark.parametrize("changes, words", GRADIENT_ROWS)
def test_estimate_responses_gradients(tensor_fit, changes, words):
    arguments = _fit_arguments(changes)
    refused(lambda: ov.estimate_responses(**arguments, dti=tensor_fit), ValueError, words)


@pytest.mark.parametrize("key, axis, shown", [
    ("fa", 0, "[3, 2, 1]"),
    ("s0", 2, "[2, 2, 2]"),
    ("md", 1, "[2, 3, 1]"),
    ("tensor", 3, "[2, 2, 1, 7]"),
    ("tensor", 0, "[3, 2, 1, 6]"),
    ("principal_dir", 3, "[2, 2, 1, 4]"),
])
def test_estimate_responses_tensor_maps_on_a_larger_grid(tensor_fit, key, axis, shown):
    # Read by index, a larger map would give the data's voxels values of
    # other voxels without a word.
    maps = dict(tensor_fit, **{key: _grown(tensor_fit[key], axis)})
    words = [f"tensor map {key} has shape {shown}", "does not match the data grid"]
    refused(lambda: ov.estimate_responses(DATA, BVALS, BVECS, MASK, maps), ValueError, words)


def test_zeta_message_shows_the_value_as_given():
    text = refused(lambda: ov.shore_odf_sh(np.zeros((1, 1, 1, 1), np.float32), 0, -0.25, 0), ValueError, [])
    assert text == "zeta must lie in [100, 1e+20], got -0.25"
