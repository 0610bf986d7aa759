"""`shore_fit` on signals simulated by DIPY: the fitted coefficients
reproduce the signal through our design matrix, the ridge path agrees with
DIPY's ShoreModel, and the sidecar, diagnostics and refusals are as fixed."""

import math
import re

import numpy as np
import pytest

import _orvane
import _orvane_test_shore as _shore

BIG_DELTA, SMALL_DELTA = 0.03, 0.01
SHAPE = (3, 3, 2)


def _table(shells=(1000.0, 2000.0, 3000.0), per_shell=30, seed=0):
    rng = np.random.default_rng(seed)
    g = rng.normal(size=(per_shell * len(shells), 3))
    g /= np.linalg.norm(g, axis=1)[:, None]
    bvals = np.r_[0.0, 0.0, np.repeat(shells, per_shell)]
    bvecs = np.vstack([np.zeros((2, 3)), g])
    return bvals, bvecs


def _dipy_table(bvals, bvecs):
    from dipy.core.gradients import gradient_table

    return gradient_table(bvals, bvecs=bvecs, big_delta=BIG_DELTA, small_delta=SMALL_DELTA, b0_threshold=50)


def _crossing_series(bvals, bvecs, shape=SHAPE):
    """Two-fibre crossings at a different pair of angles in every voxel."""
    from dipy.sims.voxel import multi_tensor

    table = _dipy_table(bvals, bvecs)
    evals = np.array([[0.0017, 0.0003, 0.0003], [0.0015, 0.0004, 0.0004]])
    data = np.zeros(shape + (len(bvals),), np.float32)
    for n, index in enumerate(np.ndindex(*shape)):
        angles = [(90, 17.0 * n), (40 + 5 * n, 120 - 7.0 * n)]
        signal, _ = multi_tensor(table, evals, S0=100.0, angles=angles, fractions=[60, 40], snr=None)
        data[index] = signal
    return data


@pytest.fixture(scope="module")
def series():
    bvals, bvecs = _table()
    data = _crossing_series(bvals, bvecs)
    mask = np.ones(SHAPE, bool)
    mask[0, 0, 0] = False
    return data, bvals, bvecs, mask


def _fit(series, **options):
    data, bvals, bvecs, mask = series
    options.setdefault("big_delta", BIG_DELTA)
    options.setdefault("small_delta", SMALL_DELTA)
    return _orvane.shore_fit(data, bvals, bvecs, mask, **options)


FAMILIES = {
    "l2-anchored": dict(regularization="l1"),
    "path-bic": dict(regularization="l1", alpha_mode="path-bic"),
    "alpha-ratio": dict(regularization="l1", alpha_mode="alpha-ratio", alpha_ratio=1e-4),
    "fixed": dict(regularization="l1", alpha_mode="fixed", alpha=1e-5, max_iter=5000),
    "l2": dict(regularization="l2"),
    "nonneg": dict(regularization="nonneg"),
}


@pytest.mark.parametrize("family", FAMILIES)
def test_coefficients_reproduce_the_signal(series, family):
    data, bvals, bvecs, mask = series
    result = _fit(series, diagnostics=True, **FAMILIES[family])
    design = _shore.design_matrix(bvals, bvecs, BIG_DELTA, SMALL_DELTA, 50.0, 6, 700.0)
    coefficients = result["coefficients"].astype(np.float64)
    assert coefficients.shape == SHAPE + (72,)
    predicted = coefficients @ design.T
    for index in zip(*np.nonzero(mask)):
        signal = data[index].astype(np.float64)
        relative = np.linalg.norm(predicted[index] - signal) / np.linalg.norm(signal)
        assert relative < 0.02, (family, index, relative)
        # The reported residual is that of the double-precision coefficients.
        assert result["residual_l2"][index] == pytest.approx(np.linalg.norm(predicted[index] - signal), rel=1e-3,
                                                             abs=1e-3)
        assert result["r2"][index] > 0.99
    assert not coefficients[~mask].any()


def test_non_negative_lasso_keeps_every_coefficient_at_or_above_zero(series):
    free = _fit(series, alpha_mode="fixed", alpha=1e-5, diagnostics=True)
    clamped = _fit(series, alpha_mode="fixed", alpha=1e-5, non_negative=True, diagnostics=True)
    assert (free["coefficients"] < 0).any()
    assert (clamped["coefficients"] >= 0).all()
    assert (clamped["residual_l2"] >= free["residual_l2"] * (1 - 1e-6)).all()


def _dipy_columns(radial_order):
    for l in range(0, radial_order + 1, 2):
        for n in range(l, (radial_order + l) // 2 + 1):
            for m in range(-l, l + 1):
                yield n, l, m


@pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")
def test_ridge_fit_matches_dipy_shore_model():
    """On a signal inside DIPY's SHORE span both ridge fits find the same
    function: our basis holds DIPY's functions (positive even orders with the
    opposite sign) plus further (n, l) pairs, which stay at zero. DIPY fits
    the signal divided by its mean b=0 value, we fit it as given, and both
    use the same radial and angular penalty weights."""
    from dipy.reconst.shore import ShoreModel, shore_matrix

    radial_order, zeta, lam = 4, 700.0, 1e-12
    bvals, bvecs = _table(shells=(500.0, 1000.0, 1500.0, 2000.0, 3000.0, 4000.0, 5000.0), per_shell=30, seed=3)
    table = _dipy_table(bvals, bvecs)
    tau = BIG_DELTA - SMALL_DELTA / 3
    model = ShoreModel(table, radial_order=radial_order, zeta=zeta, lambdaN=lam, lambdaL=lam, tau=tau)
    # A crossing projected onto DIPY's span, at S0 = 100.
    crossing = _crossing_series(bvals, bvecs, shape=(1, 1, 1))[0, 0, 0].astype(np.float64)
    truth = 100.0 * model.fit(crossing).shore_coeff
    data = (shore_matrix(radial_order, zeta, table, tau=tau) @ truth).astype(np.float32).reshape(1, 1, 1, -1)
    s0 = float(data[0, 0, 0, bvals <= 50].astype(np.float64).mean())

    theirs = model.fit(data[0, 0, 0].astype(np.float64)).shore_coeff
    result = _orvane.shore_fit(data, bvals, bvecs, np.ones((1, 1, 1), bool), big_delta=BIG_DELTA,
                               small_delta=SMALL_DELTA, radial_order=radial_order, zeta=zeta, regularization="l2",
                               lambda_n=lam, lambda_l=lam, diagnostics=True)
    ours = result["coefficients"][0, 0, 0].astype(np.float64) / s0
    assert result["residual_l2"][0, 0, 0] < 1e-5 * np.linalg.norm(data)

    position = {tuple(int(v) for v in row): k for k, row in enumerate(_shore.basis_indices(radial_order))}
    mapped = np.zeros(len(position), bool)
    scale = np.abs(theirs).max()
    for column, (n, l, m) in enumerate(_dipy_columns(radial_order)):
        sign = -1.0 if m > 0 and m % 2 == 0 else 1.0
        k = position[(n, l, m)]
        mapped[k] = True
        assert sign * ours[k] == pytest.approx(theirs[column], abs=1e-5 * scale), (n, l, m)
    assert np.abs(ours[~mapped]).max() < 1e-5 * scale


def test_sidecar_of_a_fixed_weight_fit(series):
    sidecar = _fit(series, alpha_mode="fixed", alpha=0.5, max_iter=20)["sidecar"]
    assert sidecar == {
        "basis": {"name": "shore", "radial_order": 6, "zeta": 700.0},
        "big_delta_seconds": BIG_DELTA,
        "bvec_frame": "image-axis",
        "delta_source": "user_supplied",
        "gmax_tesla_per_meter": 0.08,
        "n_coefficients": 72,
        "small_delta_seconds": SMALL_DELTA,
        "solver": {"alpha_strategy": {"alpha": 0.5, "kind": "fixed"}, "chosen_alpha": {"alpha": 0.5, "scope": "global"},
                   "kind": "fista", "max_iter": 20, "non_negative": False, "tol": 1e-06},
        "tau_seconds": BIG_DELTA + SMALL_DELTA / -3.0,
    }


def _sorted_everywhere(value):
    if isinstance(value, dict):
        assert list(value) == sorted(value)
        for v in value.values():
            _sorted_everywhere(v)


@pytest.mark.parametrize("options,solver", [
    (dict(regularization="l2", lambda_n=0.25, lambda_l=2.0),
     {"kind": "tikhonov", "lambda_l": 2.0, "lambda_n": 0.25}),
    (dict(regularization="nonneg", nonneg_max_iter=7, nonneg_tol=1e-7, nonneg_epsilon=1e-9),
     {"epsilon": 1e-9, "kind": "shore_icls", "lmax": 6, "max_iter": 7, "n_constraint_dirs": 321, "tol": 1e-7}),
    (dict(alpha_mode="alpha-ratio", alpha_ratio=0.01, max_iter=30),
     {"alpha_strategy": {"kind": "alpha-max-ratio", "ratio": 0.01}}),
    (dict(alpha_mode="path-bic", path_n_alphas=4, max_iter=30),
     {"alpha_strategy": {"kind": "path-bic", "path": {"eps": 0.001, "n": 4}}}),
    (dict(path_n_alphas=5, slack=0.0, max_iter=30, non_negative=True, tol=1e-4),
     {"alpha_strategy": {"kind": "path-l2-anchored", "path": {"eps": 0.0001, "n": 5}, "slack": 0.0},
      "max_iter": 30, "non_negative": True, "tol": 1e-4}),
])
def test_sidecar_solver_records(series, options, solver):
    result = _fit(series, **options)
    sidecar = result["sidecar"]
    _sorted_everywhere(sidecar)
    assert "provenance" not in sidecar
    for key, value in solver.items():
        assert sidecar["solver"][key] == value
    if sidecar["solver"]["kind"] == "fista":
        median, p10, p90 = result["alpha_distribution"]
        assert sidecar["solver"]["chosen_alpha"] == {"median": median, "p10": p10, "p90": p90, "scope": "per-voxel"}
        assert 0 < p10 <= median <= p90


@pytest.mark.parametrize("deltas,source", [
    (dict(big_delta=0.04, small_delta=0.015), "user_supplied"),
    (dict(big_delta=0.04, small_delta=None), "estimated_tortoise"),
    (dict(big_delta=None, small_delta=None), "estimated_tortoise"),
])
def test_sidecar_timing(series, deltas, source):
    data, bvals, bvecs, mask = series
    sidecar = _orvane.shore_fit(data, bvals, bvecs, mask, regularization="l2", bvec_frame="world-ras",
                                **deltas)["sidecar"]
    assert sidecar["delta_source"] == source
    assert sidecar["bvec_frame"] == "world-ras"
    assert sidecar["gmax_tesla_per_meter"] == 0.08
    if source == "user_supplied":
        assert (sidecar["big_delta_seconds"], sidecar["small_delta_seconds"]) == (0.04, 0.015)
    else:
        # Estimated for 0.08 T/m gradients with big delta = 3 small delta:
        # by Stejskal-Tanner, b = (gamma G delta)^2 (Delta - delta/3), these
        # timings reach 4/3 of the largest b-value.
        small, big = sidecar["small_delta_seconds"], sidecar["big_delta_seconds"]
        assert big == pytest.approx(3 * small, rel=1e-15)
        stejskal_tanner = (267515320.0 * 0.08 * small) ** 2 * (big - small / 3) * 1e-6  # s/mm^2
        assert stejskal_tanner == pytest.approx(4 / 3 * bvals.max(), rel=1e-12)
        # The worked value: a largest b-value of 1000 s/mm^2.
        low = bvals <= 1000.0
        worked = _orvane.shore_fit(data[..., low], bvals[low], bvecs[low], mask, regularization="l2",
                                   **deltas)["sidecar"]
        assert worked["small_delta_seconds"] == pytest.approx(0.0102967, abs=5e-8)
        assert worked["big_delta_seconds"] == pytest.approx(0.0308901, abs=5e-8)
    assert sidecar["tau_seconds"] == sidecar["big_delta_seconds"] + sidecar["small_delta_seconds"] / -3.0


@pytest.mark.parametrize("family,kind,extra", [
    ("l2-anchored", 1, {"alpha", "bic", "rss_l2"}),
    ("path-bic", 1, {"alpha", "bic"}),
    ("fixed", 1, {"alpha", "bic"}),
    ("l2", 2, set()),
    ("nonneg", 3, set()),
])
def test_diagnostic_maps(series, family, kind, extra):
    data, bvals, bvecs, mask = series
    options = dict(FAMILIES[family], max_iter=200)
    plain = _fit(series, **options)
    result = _fit(series, diagnostics=True, **options)
    assert list(plain) == ["coefficients", "sidecar", "alpha_distribution"]
    common = ["coefficients", "sidecar", "alpha_distribution", "rmse", "r2", "residual_l2", "iterations",
              "regularization_kind"]
    assert list(result) == common + [k for k in ("alpha", "bic", "rss_l2") if k in extra]
    assert plain["alpha_distribution"] == result["alpha_distribution"]
    np.testing.assert_array_equal(plain["coefficients"], result["coefficients"])

    dtypes = dict(rmse=np.float32, r2=np.float32, residual_l2=np.float32, iterations=np.uint32,
                  regularization_kind=np.uint8, alpha=np.float32, bic=np.float32, rss_l2=np.float32)
    for key in common[3:] + sorted(extra):
        assert result[key].dtype == dtypes[key] and result[key].shape == SHAPE, key
        assert not result[key][~mask].any(), key
    np.testing.assert_array_equal(result["regularization_kind"], np.where(mask, kind, 0))
    expected_rmse = result["residual_l2"] / np.sqrt(np.float32(len(bvals)))
    np.testing.assert_array_equal(result["rmse"], expected_rmse.astype(np.float32))
    if family == "l2":
        np.testing.assert_array_equal(result["iterations"], np.where(mask, 1, 0))
    if family in ("l2-anchored", "path-bic"):
        # The summary is taken by nearest rank over the chosen weights.
        weights = np.sort(result["alpha"][mask].astype(np.float64))
        c = len(weights)
        rank = [min(c - 1, math.floor(q * (c - 1) + 0.5)) for q in (0.5, 0.1, 0.9)]
        np.testing.assert_allclose(result["alpha_distribution"], weights[rank], rtol=1e-7)
    if family == "l2-anchored":
        # The anchor is the ridge fit's squared residual.
        ridge = _fit(series, regularization="l2", diagnostics=True)
        np.testing.assert_allclose(result["rss_l2"], ridge["residual_l2"].astype(np.float64) ** 2, rtol=1e-5)
    if extra:
        m = float(len(bvals))
        nnz = np.count_nonzero(result["coefficients"], axis=-1)
        rss = np.maximum(result["residual_l2"].astype(np.float64) ** 2, 2.2250738585072014e-308)
        np.testing.assert_allclose(result["bic"][mask], (nnz * np.log(m) + m * np.log(rss / m))[mask], rtol=1e-4)
    else:
        assert result["alpha_distribution"] is None


def test_flat_and_zero_voxels():
    bvals, bvecs = _table()
    data = np.zeros((2, 1, 1, len(bvals)), np.float32)
    data[1] = 100.0  # flat: nothing to explain
    result = _orvane.shore_fit(data, bvals, bvecs, np.ones((2, 1, 1), bool), diagnostics=True)
    for key in ("coefficients", "alpha", "bic", "residual_l2", "iterations", "r2", "rss_l2"):
        assert not result[key][0].any(), key
    assert result["regularization_kind"][0, 0, 0] == 1
    assert result["r2"][1, 0, 0] == 0.0
    # The zero voxel's weight of 0 enters the summary: median of two is the larger.
    assert result["alpha_distribution"][0] == pytest.approx(float(result["alpha"][1, 0, 0]), rel=1e-7)
    assert result["alpha_distribution"][1] == 0.0


@pytest.mark.parametrize("options,summary", [
    (dict(), (0.0, 0.0, 0.0)), (dict(alpha_mode="path-bic"), (0.0, 0.0, 0.0)),
    (dict(alpha_mode="fixed"), None), (dict(regularization="l2"), None), (dict(regularization="nonneg"), None),
])
def test_empty_mask(series, options, summary):
    data, bvals, bvecs, _ = series
    result = _orvane.shore_fit(data, bvals, bvecs, np.zeros(SHAPE, bool), diagnostics=True, **options)
    assert result["alpha_distribution"] == summary
    for key, value in result.items():
        if isinstance(value, np.ndarray):
            assert not value.any(), key


def test_radial_order_eight_has_145_coefficients(series):
    result = _fit(series, radial_order=8, regularization="l2")
    assert result["coefficients"].shape == SHAPE + (145,)
    assert result["sidecar"]["n_coefficients"] == 145


@pytest.mark.parametrize("options", [dict(), dict(regularization="l2"), dict(regularization="nonneg"),
                                     dict(alpha_mode="path-bic", max_iter=300)])
def test_thread_count_does_not_change_a_bit(series, options):
    results = [_fit(series, diagnostics=True, n_threads=n, **options) for n in (None, 1, 8, 0)]
    first = results[0]
    for other in results[1:]:
        assert list(other) == list(first)
        assert other["sidecar"] == first["sidecar"]
        assert other["alpha_distribution"] == first["alpha_distribution"]
        for key, value in first.items():
            if isinstance(value, np.ndarray):
                assert value.tobytes() == other[key].tobytes(), key


@pytest.mark.parametrize("lambdas", [dict(), dict(lambda_n=1e-3, lambda_l=0.5)])
def test_ridge_fit_gives_every_voxel_the_bits_of_its_lone_solve(series, lambdas):
    """The ridge fit solves several voxels side by side: each keeps the bits of its own solve, whatever its
    neighbours hold (a NaN, an infinity, zeros) and however many voxels the last group has."""
    data, bvals, bvecs, _ = series
    voxels = data.reshape(-1, len(bvals))
    odd = np.stack([voxels[0], voxels[1], np.zeros(len(bvals)), voxels[2]]).astype(np.float32)
    odd[0, 5] = np.nan
    odd[1, 40] = np.inf
    flat = np.concatenate([voxels, odd, voxels[::-1]])  # 40 voxels, one masked out: groups of 8, 8, 8, 8, 7
    volume = flat.reshape(len(flat), 1, 1, len(bvals))
    mask = np.ones(volume.shape[:3], bool)
    mask[3] = False
    result = _orvane.shore_fit(volume, bvals, bvecs, mask, big_delta=BIG_DELTA, small_delta=SMALL_DELTA,
                               regularization="l2", diagnostics=True, **lambdas)
    design = _shore.design_matrix(bvals, bvecs, BIG_DELTA, SMALL_DELTA, 50.0, 6, 700.0)
    for v in np.flatnonzero(mask.ravel()):
        x, residual = _shore.tikhonov_solve(design, 6, flat[v].astype(np.float64), lambdas.get("lambda_n", 1e-8),
                                            lambdas.get("lambda_l", 1e-8))
        assert result["coefficients"][v, 0, 0].tobytes() == x.astype(np.float32).tobytes(), v
        assert result["residual_l2"][v, 0, 0].tobytes() == np.float32(residual).tobytes(), v
    assert np.isnan(result["coefficients"][len(voxels)]).all()
    assert not result["coefficients"][3].any()


@pytest.mark.parametrize("family", ["l2-anchored", "path-bic", "alpha-ratio", "fixed"])
def test_lasso_marks_a_voxel_with_a_non_finite_sample_failed_on_every_thread_count(series, family):
    """A NaN or infinite sample, wherever it lies in the series and whichever voxels share a worker with it,
    marks its voxel failed (coefficients, residual, rmse, weight and criterion NaN), and leaves every other voxel
    the bits it has when the odd voxels are masked out."""
    data, bvals, bvecs, mask = series
    odd = data.copy()
    bad = {(0, 1, 0): (3, np.nan), (1, 1, 1): (0, np.inf), (2, 0, 0): (len(bvals) - 1, -np.inf),
           (2, 2, 1): (40, np.nan)}
    for voxel, (volume, value) in bad.items():
        odd[voxel + (volume,)] = value
    sound = mask.copy()
    for voxel in bad:
        sound[voxel] = False
    options = dict(FAMILIES[family], max_iter=300)
    reference = _fit((odd, bvals, bvecs, sound), diagnostics=True, **options)
    for n_threads in (None, 1, 3):
        result = _fit((odd, bvals, bvecs, mask), diagnostics=True, n_threads=n_threads, **options)
        assert result["alpha_distribution"] == reference["alpha_distribution"]
        for key, value in result.items():
            if isinstance(value, np.ndarray):
                assert value[sound].tobytes() == reference[key][sound].tobytes(), key
        for voxel in bad:
            for key in ("coefficients", "rmse", "residual_l2", "alpha", "bic"):
                assert np.isnan(result[key][voxel]).all(), (voxel, key)
            assert result["r2"][voxel] == 0.0 and result["iterations"][voxel] == 0


REFUSALS = [
    (dict(bvec_frame="IMAGE-AXIS"), "bvec_frame must be 'image-axis' or 'world-ras', got \"IMAGE-AXIS\""),
    (dict(bvec_frame='a"b\\c\n'), "bvec_frame must be 'image-axis' or 'world-ras', got \"a\\\"b\\\\c\\n\""),
    (dict(regularization="L1"), "regularization must be l1, l2 or nonneg, got \"L1\""),
    (dict(alpha_mode="lasso"), "alpha_mode must be fixed, alpha-ratio, path-bic or l2-anchored, got \"lasso\""),
    (dict(alpha_mode="alpha-ratio", alpha_ratio=1), "alpha_ratio must lie in (0, 1), got 1"),
    (dict(alpha_mode="alpha-ratio", alpha_ratio=float("nan")), "alpha_ratio must lie in (0, 1), got NaN"),
    (dict(alpha_mode="path-bic", path_n_alphas=1, path_eps=5.0), "path_n_alphas must be an integer \u2265 2, got 1"),
    (dict(alpha_mode="path-bic", path_eps=1e-5 * 0 + 1.5), "path_eps must lie in (0, 1), got 1.5"),
    (dict(path_eps=0.0), "path_eps must lie in (0, 1), got 0"),
    (dict(slack=-0.1), "slack must be \u2265 0, got -0.1"),
    (dict(slack=float("nan")), "slack must be \u2265 0, got NaN"),
    (dict(radial_order=0), "radial_order must be a positive even number, got 0"),
    (dict(radial_order=1), "radial_order must be a positive even number, got 1"),
    (dict(radial_order=7), "radial_order must be a positive even number, got 7"),
]


@pytest.mark.parametrize("options,message", REFUSALS)
def test_refusals(series, options, message):
    with pytest.raises(ValueError) as raised:
        _fit(series, **options)
    assert str(raised.value) == message


def test_alpha_mode_is_ignored_outside_l1_but_every_number_is_checked(series):
    result = _fit(series, regularization="l2", alpha_mode="lasso", alpha_ratio=0.5, slack=0.0, path_n_alphas=2)
    assert result["sidecar"]["solver"]["kind"] == "tikhonov"
    # An option the family does not read is still a number with a meaning:
    # out of its range it is refused, whatever the regularisation.
    for options, message in [(dict(alpha_ratio=5.0), "alpha_ratio must lie in (0, 1), got 5"),
                             (dict(slack=-1.0), "slack must be \u2265 0, got -1"),
                             (dict(path_n_alphas=0), "path_n_alphas must be an integer \u2265 2, got 0"),
                             (dict(alpha=math.inf), "alpha must be a finite number \u2265 0, got inf")]:
        with pytest.raises(ValueError) as raised:
            _fit(series, regularization="l2", alpha_mode="lasso", **options)
        assert str(raised.value) == message


def test_input_refusals(series):
    data, bvals, bvecs, mask = series
    n = len(bvals)
    with pytest.raises(ValueError, match=r"^bvecs must have shape \(N, 3\), got \[%d, 4\]$" % n):
        _orvane.shore_fit(data, bvals, np.zeros((n, 4)), mask)
    with pytest.raises(ValueError, match=r"^dimension mismatch: bvals \(%d\) and bvecs \(%d\)" % (n, n - 1)):
        _orvane.shore_fit(data, bvals, bvecs[:-1], mask)
    with pytest.raises(ValueError, match=r"^data has %d volumes but the gradient table has %d$" % (n - 1, n)):
        _orvane.shore_fit(np.ascontiguousarray(data[..., :-1]), bvals, bvecs, mask)
    with pytest.raises(ValueError, match=r"^mask shape \[3, 3\, 1] does not match data spatial shape \[3, 3, 2\]$"):
        _orvane.shore_fit(data, bvals, bvecs, np.ones((3, 3, 1), bool))
    with pytest.raises(TypeError, match=r"^argument 'data': "):
        _orvane.shore_fit(data.astype(np.float64), bvals, bvecs, mask)
    with pytest.raises(TypeError, match=r"^argument 'bvec_frame': "):
        _orvane.shore_fit(data, bvals, bvecs, mask, bvec_frame=3)
    with pytest.raises(ValueError, match="^radial_order must be an integer \u2265 0, got -2$"):
        _orvane.shore_fit(data, bvals, bvecs, mask, radial_order=-2)


def test_solver_refusals():
    # A fit the table cannot support names the inputs that made it so, never
    # the solver's own text.
    bvals, bvecs = _table(per_shell=10)  # 32 volumes for 72 coefficients
    data = _crossing_series(bvals, bvecs, shape=(1, 1, 1))
    mask = np.ones((1, 1, 1), bool)
    singular = ("^shore fit: the 32 volumes of the table with {} do not determine the 72 coefficients of "
                r"radial_order 6 \(zeta 700, big_delta [0-9.]+ s, small_delta [0-9.]+ s \(estimated\)\): the normal "
                "equations are singular; raise {}, or lower radial_order$")
    ridge = singular.format("lambda_n 0 and lambda_l 0", "lambda_n or lambda_l")
    with pytest.raises(ValueError, match=ridge):
        _orvane.shore_fit(data, bvals, bvecs, mask, regularization="l2", lambda_n=0.0, lambda_l=0.0)
    with pytest.raises(ValueError, match=singular.format("nonneg_epsilon 0", "nonneg_epsilon")):
        _orvane.shore_fit(data, bvals, bvecs, mask, regularization="nonneg", nonneg_epsilon=0.0)
    # The anchored path builds the same ridge reference.
    with pytest.raises(ValueError, match=ridge):
        _orvane.shore_fit(data, bvals, bvecs, mask, lambda_n=0.0, lambda_l=0.0)


@pytest.mark.parametrize("regularization", ["l1", "l2", "nonneg"])
def test_a_timing_out_of_scale_names_the_timing(regularization):
    # Δ = δ = 1e-300 s puts every q-value beyond what the basis can hold (it
    # is not finite there); Δ = δ = 1e-8 s leaves it 0 at every weighted
    # volume, so only the b=0 volumes would inform the fit.
    bvals, bvecs = _table(per_shell=10)
    data = _crossing_series(bvals, bvecs, shape=(1, 1, 1))
    mask = np.ones((1, 1, 1), bool)
    with pytest.raises(ValueError) as error:
        _orvane.shore_fit(data, bvals, bvecs, mask, big_delta=1e-300, small_delta=1e-300,
                          regularization=regularization)
    assert re.fullmatch(r"shore fit: the SHORE basis \(radial_order 6, zeta 700\) is not finite at volume \d+ "
                        r"\(b=[0-9.]+\) with the diffusion time big_delta - small_delta/3 = 6\.66667e-301 s "
                        r"\(big_delta 1e-300 s, small_delta 1e-300 s\); the timing or zeta does not suit the "
                        r"b-values", str(error.value)), str(error.value)
    with pytest.raises(ValueError) as error:
        _orvane.shore_fit(data, bvals, bvecs, mask, big_delta=1e-8, small_delta=1e-8, regularization=regularization)
    assert str(error.value) == (
        "shore fit: the SHORE basis (radial_order 6, zeta 700) is 0 at every diffusion-weighted volume with the "
        "diffusion time big_delta - small_delta/3 = 6.66667e-09 s (big_delta 1e-08 s, small_delta 1e-08 s); the "
        "timing or zeta does not suit the b-values")


def test_series_without_volumes():
    data = np.zeros((1, 1, 1, 0), np.float32)
    with pytest.raises(ValueError, match="^shore fit: the series has no volumes$"):
        _orvane.shore_fit(data, np.zeros(0), np.zeros((0, 3)), np.ones((1, 1, 1), bool))


def test_inputs_are_not_modified(series):
    data, bvals, bvecs, mask = series
    before = [a.copy() for a in series]
    _fit(series, regularization="l2")
    for a, b in zip(series, before):
        np.testing.assert_array_equal(a, b)
