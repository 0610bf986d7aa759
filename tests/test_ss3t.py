"""`ss3t_fit` and its forward model: single-shell three-tissue deconvolution
of a series with one b=0 and one DWI shell into a WM FOD (tournier07 SH),
a GM and a CSF amplitude per voxel."""

import functools
import math

import numpy as np
import pytest
from scipy.special import eval_legendre, sph_harm_y

import _orvane
import _orvane_test_ss3t as internals

WM_ROWS = np.array([[1.0, 0.0, 0.0, 0.0, 0.0], [0.45, -0.2, 0.08, -0.02, 0.005]])
WM = (WM_ROWS, 8)
GM = (np.array([[1.0], [0.4]]), 0)
CSF = (np.array([[1.0], [0.05]]), 0)


def acquisition(n_b0=6, n_dwi=60, seed=1):
    rng = np.random.default_rng(seed)
    dirs = rng.normal(size=(n_dwi, 3))
    dirs /= np.linalg.norm(dirs, axis=1)[:, None]
    bvals = np.r_[np.zeros(n_b0), np.full(n_dwi, 1000.0)]
    bvecs = np.r_[np.zeros((n_b0, 3)), dirs]
    return bvals, bvecs


def real_sh(lmax, dirs):
    """tournier07 real SH from SciPy's complex harmonics (Condon-Shortley
    phase included): Re at m >= 0 (times sqrt 2 for m > 0), Im of |m| times
    sqrt 2 at m < 0; column l(l+1)/2 + m."""
    dirs = np.asarray(dirs, dtype=np.float64)
    theta = np.arccos(np.clip(dirs[:, 2], -1.0, 1.0))
    phi = np.arctan2(dirs[:, 1], dirs[:, 0])
    out = np.zeros((len(dirs), (lmax + 1) * (lmax + 2) // 2))
    for l in range(0, lmax + 1, 2):
        for m in range(-l, l + 1):
            y = sph_harm_y(l, abs(m), theta, phi)
            value = y.real if m >= 0 else y.imag
            out[:, l * (l + 1) // 2 + m] = value * (math.sqrt(2.0) if m != 0 else 1.0)
    return out


def kernel(row, lmax):
    k = np.zeros((lmax + 1) * (lmax + 2) // 2)
    for l in range(0, lmax + 1, 2):
        r = row[l // 2] if l // 2 < len(row) else 0.0
        k[l * (l + 1) // 2 - l: l * (l + 1) // 2 + l + 1] = math.sqrt(4 * math.pi / (2 * l + 1)) * r
    return k


def numpy_design(bvals, bvecs, rows, lmax):
    """Convolution of tournier07 SH with a zonal response, row 0 on the b=0
    volumes and row 1 on the DWI ones."""
    dwi = bvals > 50.0
    y = real_sh(lmax, bvecs.astype(np.float32))
    h = np.zeros((len(bvals), y.shape[1]))
    h[~dwi] = y[~dwi] * kernel(rows[0], lmax)
    h[dwi] = y[dwi] * kernel(rows[1], lmax)
    return h


@functools.lru_cache(maxsize=None)
def dense_basis(lmax):
    return real_sh(lmax, dense_sphere())


def fibre_fod(directions, power=8, floor=0.02):
    """Σ (u·d)^power over the fibres plus a small floor: a polynomial of
    degree `power`, so exactly band-limited and positive everywhere. Its
    coefficients come from a least-squares fit on a dense sphere."""
    u = dense_sphere()
    f = np.full(len(u), floor)
    for d in directions:
        d = np.asarray(d, float) / np.linalg.norm(d)
        f += (u @ d) ** power
    return np.linalg.lstsq(dense_basis(power), f, rcond=None)[0]


def synthetic_signal(bvals, bvecs, wm_sh, gm, csf, wm=WM, gm_response=GM, csf_response=CSF):
    lmax = (math.isqrt(8 * len(wm_sh) + 1) - 3) // 2
    return (numpy_design(bvals, bvecs, wm[0], lmax) @ wm_sh
            + gm * numpy_design(bvals, bvecs, gm_response[0], 0)[:, 0]
            + csf * numpy_design(bvals, bvecs, csf_response[0], 0)[:, 0])


def volume_of(signals):
    data = np.asarray(signals, dtype=np.float32)
    return data.reshape(len(signals), 1, 1, -1), np.ones((len(signals), 1, 1), bool)


def dense_sphere(n=4000, seed=5):
    p = np.random.default_rng(seed).normal(size=(n, 3))
    return p / np.linalg.norm(p, axis=1)[:, None]


# --- the forward model -----------------------------------------------------

def test_design_is_the_convolution_of_sh_with_the_zonal_response():
    bvals, bvecs = acquisition(n_b0=4, n_dwi=30, seed=2)
    bvecs[:4] = [[0, 0, 0], [0, 0, 1], [1, 0, 0], [0.3, -0.2, 0.9]]  # b=0 directions do not matter
    ours = internals.forward_design(bvals, bvecs, WM_ROWS, 8)
    expected = numpy_design(bvals, bvecs, WM_ROWS, 8)
    assert ours.shape == (34, 45)
    np.testing.assert_allclose(ours, expected, rtol=0, atol=2e-6)
    assert np.all(ours[:4, 1:] == 0.0)
    np.testing.assert_allclose(ours[:4, 0], 1.0, rtol=1e-6)  # sqrt(4π)·1·Y00


def test_a_delta_fod_predicts_the_response_itself():
    # Convolving a delta at d with the response gives, at direction u,
    # Σ_l r_l sqrt((2l+1)/4π) P_l(u·d): the response's own profile.
    bvals, bvecs = acquisition(n_b0=3, n_dwi=40, seed=3)
    d = np.array([0.2, -0.5, 0.84])
    d /= np.linalg.norm(d)
    sh = real_sh(8, d[None, :])[0]
    predicted = internals.forward_predict(bvals, bvecs, WM_ROWS, 8, sh)
    cosines = bvecs[3:] @ d
    profile = sum(WM_ROWS[1, l // 2] * math.sqrt((2 * l + 1) / (4 * math.pi)) * eval_legendre(l, cosines)
                  for l in range(0, 9, 2))
    np.testing.assert_allclose(predicted[3:], profile, rtol=0, atol=1e-6)
    np.testing.assert_allclose(predicted[:3], WM_ROWS[0, 0] / math.sqrt(4 * math.pi), rtol=1e-6)


def test_rows_beyond_the_degree_are_ignored_and_short_rows_end_at_zero():
    bvals, bvecs = acquisition(n_b0=2, n_dwi=20, seed=4)
    rows = np.array([[1.0, 0.0, 0.0], [0.5, -0.25, 0.1]])
    np.testing.assert_allclose(internals.forward_design(bvals, bvecs, rows, 2),
                               numpy_design(bvals, bvecs, rows, 2), atol=2e-6)
    short = internals.forward_design(bvals, bvecs, rows, 6)
    assert short.shape == (22, 28)
    assert np.all(short[:, 15:] == 0.0)


# --- voxel fits on noise-free signals ----------------------------------------

TWO_FIBRES = [(1.0, 0.1, 0.05), (0.1, 1.0, -0.2)]


@functools.lru_cache(maxsize=None)
def unit_fod():
    sh = fibre_fod(TWO_FIBRES)
    assert dense_basis(8).dot(sh).min() > 0.0  # a feasible truth
    return sh


def positive_fod(scale):
    return scale * unit_fod()


@pytest.mark.parametrize("wm_scale, gm, csf", [
    (1.0, 0.0, 0.0),    # WM alone
    (0.6, 0.5, 0.0),    # WM and GM
    (0.0, 0.7, 0.3),    # GM and CSF
    (0.0, 0.9, 0.0),    # GM alone
    (0.0, 0.0, 1.2),    # CSF alone
])
def test_identifiable_mixtures_are_recovered(wm_scale, gm, csf):
    bvals, bvecs = acquisition()
    wm_sh = positive_fod(wm_scale)
    data, mask = volume_of([synthetic_signal(bvals, bvecs, wm_sh, gm, csf)])
    r = _orvane.ss3t_fit(data, bvals, bvecs, mask, WM, GM, CSF, diagnostics=True)
    np.testing.assert_allclose(r["wm"][0, 0, 0], wm_sh, atol=2e-5)
    assert r["gm"][0, 0, 0] == pytest.approx(gm, abs=2e-5)
    assert r["csf"][0, 0, 0] == pytest.approx(csf, abs=2e-5)
    assert r["converged"][0, 0, 0] == 1
    assert r["residual_l2"][0, 0, 0] < 1e-5


def test_three_tissue_mixtures_are_approached_round_by_round():
    # Two shells cannot separate three isotropic parts, so a mixture of all
    # three is not recovered; each alternation round is a constrained
    # block minimisation, so the residual never grows with more rounds and
    # the fit tends to one that explains the signal within the constraints.
    bvals, bvecs = acquisition()
    y = synthetic_signal(bvals, bvecs, positive_fod(0.5), 0.3, 0.2)
    data, mask = volume_of([y])
    hemisphere_sh = real_sh(8, internals.hemisphere().astype(np.float32))
    residuals = []
    for niter in (2, 3, 5, 10, 60):
        r = _orvane.ss3t_fit(data, bvals, bvecs, mask, WM, GM, CSF, niter=niter, diagnostics=True)
        residuals.append(float(r["residual_l2"][0, 0, 0]))
        assert r["gm"][0, 0, 0] >= 0 and r["csf"][0, 0, 0] >= 0
        assert (hemisphere_sh @ r["wm"][0, 0, 0].astype(np.float64)).min() > -1e-5
        fitted = (numpy_design(bvals, bvecs, WM_ROWS, 8) @ r["wm"][0, 0, 0]
                  + r["gm"][0, 0, 0] * numpy_design(bvals, bvecs, GM[0], 0)[:, 0]
                  + r["csf"][0, 0, 0] * numpy_design(bvals, bvecs, CSF[0], 0)[:, 0])
        assert np.linalg.norm(fitted - y) == pytest.approx(residuals[-1], rel=1e-3, abs=1e-6)
    assert all(later <= earlier * (1 + 1e-6) for earlier, later in zip(residuals, residuals[1:]))
    assert residuals[-1] < 1e-4 * np.linalg.norm(y) < residuals[0]


def test_fod_amplitudes_stay_non_negative_on_the_constraint_directions():
    # A truncated (unapodised) delta rings negative: the constraints clip it.
    bvals, bvecs = acquisition()
    d = np.array([0.0, 0.3, 1.0]) / math.hypot(0.3, 1.0)
    ringing = real_sh(8, d[None, :])[0]
    hemisphere = internals.hemisphere().astype(np.float32)
    assert (real_sh(8, hemisphere) @ ringing).min() < -0.05
    rng = np.random.default_rng(9)
    signals = [synthetic_signal(bvals, bvecs, s * ringing, g, 0.1) + rng.normal(0, 0.01, len(bvals))
               for s, g in [(1.0, 0.0), (0.5, 0.3), (2.0, 0.1)]]
    data, mask = volume_of(signals)
    r = _orvane.ss3t_fit(data, bvals, bvecs, mask, WM, GM, CSF)
    amplitudes = r["wm"][:, 0, 0].astype(np.float64) @ real_sh(8, hemisphere).T
    assert amplitudes.min() > -1e-5
    assert np.all(r["gm"] >= 0) and np.all(r["csf"] >= 0)


# --- lmax choice by BIC ----------------------------------------------------------

def test_bic_picks_the_degree_the_signal_was_made_with():
    # A response with marked high degrees, so that degree-8 content shows.
    wm = (np.array([[1.0, 0.0, 0.0, 0.0, 0.0], [0.45, -0.25, 0.15, -0.1, 0.06]]), 8)
    bvals, bvecs = acquisition(n_b0=6, n_dwi=60, seed=11)
    smooth = fibre_fod(TWO_FIBRES, power=4)     # degree-4 content only
    sharp = 2.0 * fibre_fod(TWO_FIBRES, power=8)  # needs degree 8
    noise = np.random.default_rng(1).normal(0.0, 0.001, size=(2, len(bvals)))
    signals = [synthetic_signal(bvals, bvecs, np.r_[smooth, np.zeros(30)], 0.2, 0.0, wm=wm) + noise[0],
               synthetic_signal(bvals, bvecs, sharp, 0.2, 0.0, wm=wm) + noise[1]]
    data, mask = volume_of(signals)
    r = _orvane.ss3t_fit(data, bvals, bvecs, mask, wm, GM, CSF, lmax_candidates=[2, 4, 8], diagnostics=True)
    assert list(r["chosen_lmax"][:, 0, 0]) == [4, 8]
    assert np.all(r["wm"][0, 0, 0, 15:] == 0.0)  # the lmax-4 fit padded with zeros

    # The reported score is (k + 2) ln n + n ln(RSS / n) of the chosen fit,
    # and it is the lowest of the candidates' scores.
    n = len(bvals)
    scores = {}
    for lmax, k in [(2, 6), (4, 15), (8, 45)]:
        fixed = _orvane.ss3t_fit(data, bvals, bvecs, mask, wm, GM, CSF, lmax_wm=lmax, diagnostics=True)
        rss = fixed["residual_l2"][:, 0, 0].astype(np.float64) ** 2
        scores[lmax] = (k + 2) * math.log(n) + n * np.log(rss / n)
    for voxel, chosen in enumerate([4, 8]):
        assert r["bic"][voxel, 0, 0] == pytest.approx(scores[chosen][voxel], rel=1e-5)
        assert min(scores, key=lambda l: scores[l][voxel]) == chosen


def test_duplicate_degrees_report_the_earlier_request():
    bvals, bvecs = acquisition()
    data, mask = volume_of([synthetic_signal(bvals, bvecs, positive_fod(1.0), 0.2, 0.1)])
    r = _orvane.ss3t_fit(data, bvals, bvecs, mask, WM, GM, CSF, lmax_candidates=[10, 8], diagnostics=True)
    assert r["chosen_lmax"][0, 0, 0] == 10
    assert r["lmax_wm"] == 8
    assert r["warnings"] == ["WM response file declares lmax=8, requested lmax_wm=10 — clamping to 8."]


# --- the result dict -------------------------------------------------------------

def small_volume(shape=(3, 4, 2), seed=21):
    bvals, bvecs = acquisition()
    rng = np.random.default_rng(seed)
    n = int(np.prod(shape))
    wm, gm, csf = (synthetic_signal(bvals, bvecs, positive_fod(1.0), 0.0, 0.0),
                   synthetic_signal(bvals, bvecs, 0.0 * unit_fod(), 1.0, 0.0),
                   synthetic_signal(bvals, bvecs, 0.0 * unit_fod(), 0.0, 1.0))
    fractions = rng.uniform(0.0, [1.0, 0.5, 0.5], size=(n, 3))
    signals = fractions @ np.array([wm, gm, csf]) + rng.normal(0, 0.01, (n, len(bvals)))
    data = signals.astype(np.float32).reshape(*shape, len(bvals))
    mask = rng.random(shape) < 0.7
    return data, bvals, bvecs, mask


BASE_KEYS = ["warnings", "lmax_wm", "wm", "gm", "csf"]
DIAGNOSTIC_KEYS = ["iterations", "residual_l2", "converged"]


@pytest.mark.parametrize("options, keys", [
    ({}, BASE_KEYS),
    ({"diagnostics": True}, BASE_KEYS + DIAGNOSTIC_KEYS),
    ({"diagnostics": True, "lmax_candidates": [8]}, BASE_KEYS + DIAGNOSTIC_KEYS),
    ({"diagnostics": True, "lmax_candidates": [6, 6]}, BASE_KEYS + DIAGNOSTIC_KEYS + ["chosen_lmax", "bic"]),
    ({"lmax_candidates": [4, 8]}, BASE_KEYS),
])
def test_keys_in_order_with_their_types(options, keys):
    data, bvals, bvecs, mask = small_volume()
    r = _orvane.ss3t_fit(data, bvals, bvecs, mask, WM, GM, CSF, **options)
    assert list(r) == keys
    lmax = max(options.get("lmax_candidates") or [8])
    assert r["lmax_wm"] == lmax and type(r["lmax_wm"]) is int
    assert r["warnings"] == []
    expected = {"wm": (np.float32, (3, 4, 2, (lmax + 1) * (lmax + 2) // 2)), "gm": (np.float32, (3, 4, 2)),
                "csf": (np.float32, (3, 4, 2)), "iterations": (np.uint32, (3, 4, 2)),
                "residual_l2": (np.float32, (3, 4, 2)), "converged": (np.uint8, (3, 4, 2)),
                "chosen_lmax": (np.uint8, (3, 4, 2)), "bic": (np.float32, (3, 4, 2))}
    for key in keys[2:]:
        dtype, shape = expected[key]
        assert r[key].dtype == dtype and r[key].shape == shape, key
        assert np.all(r[key][~mask] == 0), key


def test_outside_the_mask_everything_reads_zero_and_inside_is_fitted():
    data, bvals, bvecs, mask = small_volume()
    r = _orvane.ss3t_fit(data, bvals, bvecs, mask, WM, GM, CSF, lmax_candidates=[4, 8], diagnostics=True)
    assert np.all(r["converged"][mask] == 1)
    assert np.all(np.isin(r["chosen_lmax"][mask], [4, 8]))
    assert np.all(np.isfinite(r["bic"][mask])) and np.all(r["bic"][mask] != 0)
    assert np.all(r["iterations"][mask] > 0)
    for key in ["wm", "gm", "csf", "iterations", "residual_l2", "converged", "chosen_lmax", "bic"]:
        assert np.all(r[key][~mask] == 0), key


ALL_MAPS = ["wm", "gm", "csf", "iterations", "residual_l2", "converged", "chosen_lmax", "bic"]


def fitted_alone(signal, bvals, bvecs):
    return _orvane.ss3t_fit(signal.reshape(1, 1, 1, -1).copy(), bvals, bvecs, np.ones((1, 1, 1), bool),
                            WM, GM, CSF, lmax_candidates=[4, 8], diagnostics=True)


def brighten(factor, where):
    def change(data, mask):
        data[where(mask)] *= np.float32(factor)
    return change


def first_voxel(mask):
    return tuple(np.argwhere(mask)[0])


def all_but_first(mask):
    others = mask.copy()
    others[first_voxel(mask)] = False
    return others


def mask_takes_in_brighter_voxels(data, mask):
    data[~mask] *= np.float32(1e9)
    mask[...] = True


# Neighbours far brighter or dimmer than a voxel, or a mask that takes in a
# voxel far brighter than the rest, leave its fit as it is.
@pytest.mark.parametrize("change", [
    lambda data, mask: None,
    brighten(1e10, first_voxel),
    brighten(1e-10, first_voxel),
    brighten(1e10, all_but_first),
    brighten(3e-9, all_but_first),
    mask_takes_in_brighter_voxels,
], ids=["as made", "one voxel brighter", "one voxel dimmer", "the others brighter", "the others dimmer",
        "mask takes in brighter voxels"])
def test_each_voxel_is_its_own_fit(change):
    data, bvals, bvecs, mask = small_volume()
    data, mask = data.copy(), mask.copy()
    change(data, mask)
    whole = _orvane.ss3t_fit(data, bvals, bvecs, mask, WM, GM, CSF, lmax_candidates=[4, 8], diagnostics=True)
    assert np.all(whole["iterations"][mask] > 0)
    for x, y, z in np.argwhere(mask):
        alone = fitted_alone(data[x, y, z], bvals, bvecs)
        for key in ALL_MAPS:
            np.testing.assert_array_equal(whole[key][x, y, z], alone[key][0, 0, 0], err_msg=f"{key} at {x, y, z}")


def test_each_voxel_scaled_by_a_power_of_two_scales_its_own_fit():
    # Every voxel is fitted in units of its own: voxels 2^-40 to 2^40 times
    # as bright as each other keep their fits, scaled exactly, with the same
    # iterations, convergence and degree.
    data, bvals, bvecs, mask = small_volume()
    base = _orvane.ss3t_fit(data, bvals, bvecs, mask, WM, GM, CSF, lmax_candidates=[4, 8], diagnostics=True)
    exponents = np.linspace(-40, 40, data[..., 0].size).round().astype(int).reshape(mask.shape)
    k = np.ldexp(np.float32(1.0), exponents).astype(np.float32)
    r = _orvane.ss3t_fit(data * k[..., None], bvals, bvecs, mask, WM, GM, CSF, lmax_candidates=[4, 8],
                         diagnostics=True)
    for key in ["iterations", "converged", "chosen_lmax"]:
        np.testing.assert_array_equal(r[key], base[key], err_msg=key)
    assert np.all(base["iterations"][mask] > 0)
    np.testing.assert_array_equal(r["wm"], base["wm"] * k[..., None], err_msg="wm")
    for key in ["gm", "csf", "residual_l2"]:
        np.testing.assert_array_equal(r[key], base[key] * k, err_msg=key)


# A NaN or infinite sample goes through the solves as NaN: the voxel's maps
# hold NaN, and it is not reported as converged. The other voxels keep their
# bits and flags.
@pytest.mark.parametrize("sample", [np.nan, np.inf, -np.inf], ids=["NaN", "+Inf", "-Inf"])
@pytest.mark.parametrize("volume", [1, 40], ids=["b=0", "DWI"])
def test_a_voxel_with_a_sample_that_is_not_finite_is_not_converged(sample, volume):
    data, bvals, bvecs, mask = small_volume()
    base = _orvane.ss3t_fit(data, bvals, bvecs, mask, WM, GM, CSF, lmax_candidates=[4, 8], diagnostics=True)
    assert np.all(base["converged"][mask] == 1)
    voxel = first_voxel(mask)
    data = data.copy()
    data[voxel + (volume,)] = sample
    r = _orvane.ss3t_fit(data, bvals, bvecs, mask, WM, GM, CSF, lmax_candidates=[4, 8], diagnostics=True)
    fit = {key: r[key][voxel] for key in ALL_MAPS}
    assert np.isnan(fit["gm"]) and np.isnan(fit["csf"]) and np.isnan(fit["residual_l2"])
    assert np.isnan(fit["wm"][:(fit["chosen_lmax"] + 1) * (fit["chosen_lmax"] + 2) // 2]).all()
    assert fit["converged"] == 0
    others = all_but_first(mask)
    for key in ALL_MAPS:
        np.testing.assert_array_equal(r[key][others], base[key][others], err_msg=key)


def analytic_responses():
    """A prolate tensor (1.7, 0.3 µm²/ms) for WM and mono-exponential GM
    (0.8 µm²/ms) and CSF (3 µm²/ms), b = 1000, unit b=0 signal: the WM row
    is the zonal SH expansion 2π ∫ f(µ) √((2l+1)/4π) P_l(µ) dµ of the
    tensor's profile, the isotropic rows √(4π) times the signal."""
    mu, w = np.polynomial.legendre.leggauss(64)
    profile = np.exp(-1000.0 * (0.3e-3 + 1.4e-3 * mu * mu))
    wm_dwi = [2 * math.pi * np.sum(w * profile * math.sqrt((2 * l + 1) / (4 * math.pi)) * eval_legendre(l, mu))
              for l in range(0, 9, 2)]
    iso = math.sqrt(4 * math.pi)
    wm = (np.array([[iso, 0.0, 0.0, 0.0, 0.0], wm_dwi]), 8)
    return wm, (np.array([[iso], [iso * math.exp(-0.8)]]), 0), (np.array([[iso], [iso * math.exp(-3.0)]]), 0)


# Two voxels of the same signal, a scanner's 0.7 WM + 0.2 GM + 0.1 CSF; one
# sample of the second set to H. Voxel 0 keeps the bits of its fit beside an
# untouched twin, constrained (iterations > 0) and converged.
@pytest.mark.parametrize("h", [1e15, 1e20, -1e20, 3e38])
def test_one_extreme_sample_leaves_the_other_voxel_as_it_was(h):
    bvals, bvecs = acquisition(n_b0=4, n_dwi=32)
    fibre = np.array([0.3, -0.4, 0.87]) / np.linalg.norm([0.3, -0.4, 0.87])
    cosines = bvecs @ fibre
    signal = 1000.0 * np.where(bvals > 0, 0.7 * np.exp(-1000.0 * (0.3e-3 + 1.4e-3 * cosines ** 2))
                               + 0.2 * math.exp(-0.8) + 0.1 * math.exp(-3.0), 1.0)
    responses = analytic_responses()

    def fitted(sample):
        data, mask = volume_of([signal, signal])
        if sample is not None:
            data[1, 0, 0, 10] = sample
        return _orvane.ss3t_fit(data, bvals, bvecs, mask, *responses, icls_max_iter=1000, diagnostics=True)

    alone, beside = fitted(None), fitted(h)
    assert alone["converged"][0, 0, 0] == 1 and alone["iterations"][0, 0, 0] > 0
    for key in ["wm", "gm", "csf", "iterations", "residual_l2", "converged"]:
        np.testing.assert_array_equal(beside[key][0], alone[key][0], err_msg=key)


def test_empty_mask_gives_zero_maps_and_the_plan_fields():
    data, bvals, bvecs, _ = small_volume()
    r = _orvane.ss3t_fit(data, bvals, bvecs, np.zeros(data.shape[:3], bool), WM, GM, CSF, lmax_wm=10,
                         diagnostics=True)
    assert r["warnings"] == ["WM response file declares lmax=8, requested lmax_wm=10 — clamping to 8."]
    assert r["lmax_wm"] == 8 and r["wm"].shape[-1] == 45
    for key in ["wm", "gm", "csf", "iterations", "residual_l2", "converged"]:
        assert not r[key].any()


def test_clamped_and_lowered_wm_degrees():
    data, bvals, bvecs, mask = small_volume()
    six = (WM_ROWS[:, :4], 6)
    clamped = _orvane.ss3t_fit(data, bvals, bvecs, mask, six, GM, CSF)
    assert clamped["warnings"] == ["WM response file declares lmax=6, requested lmax_wm=8 — clamping to 6."]
    assert clamped["lmax_wm"] == 6 and clamped["wm"].shape[-1] == 28
    lowered = _orvane.ss3t_fit(data, bvals, bvecs, mask, six, GM, CSF, lmax_wm=4)
    assert lowered["warnings"] == [] and lowered["lmax_wm"] == 4 and lowered["wm"].shape[-1] == 15
    path = _orvane.ss3t_fit(data, bvals, bvecs, mask, WM, GM, CSF, lmax_candidates=[4, 6, 8, 10])
    assert path["lmax_wm"] == 8 and len(path["warnings"]) == 1


def test_results_do_not_depend_on_the_thread_count():
    shape = (6, 5, 4)
    data, bvals, bvecs, mask = small_volume(shape, seed=33)
    runs = [_orvane.ss3t_fit(data, bvals, bvecs, mask, WM, GM, CSF, lmax_candidates=[4, 8], diagnostics=True,
                             n_threads=n) for n in (None, 0, 1, 8)]
    for other in runs[1:]:
        assert list(other) == list(runs[0])
        for key in runs[0]:
            if isinstance(runs[0][key], np.ndarray):
                np.testing.assert_array_equal(other[key], runs[0][key], err_msg=key)


def test_inputs_are_read_by_index_and_left_unchanged():
    data, bvals, bvecs, mask = small_volume()
    expected = _orvane.ss3t_fit(data, bvals, bvecs, mask, WM, GM, CSF)
    fortran = np.asfortranarray(data)
    before = fortran.copy()
    reversed_bvecs = bvecs[::-1].copy()[::-1]
    r = _orvane.ss3t_fit(fortran, bvals, reversed_bvecs, np.asfortranarray(mask),
                         (np.asfortranarray(WM_ROWS), 8), GM, CSF)
    np.testing.assert_array_equal(fortran, before)
    for key in ["wm", "gm", "csf"]:
        np.testing.assert_array_equal(r[key], expected[key])


# --- the scale of the inputs -------------------------------------------------------

@functools.lru_cache(maxsize=None)
def usual_scale():
    """A series at a scanner's scale (b=0 near a thousand) and responses at
    the same scale, as the response estimation gives them."""
    data, bvals, bvecs, mask = small_volume((4, 4, 3), seed=5)
    responses = [(WM_ROWS * 1000.0, 8), (GM[0] * 1000.0, 0), (CSF[0] * 1000.0, 0)]
    return data * np.float32(1000.0), bvals, bvecs, mask, responses


def scaled_fit(k, scale_responses):
    data, bvals, bvecs, mask, responses = usual_scale()
    kr = k if scale_responses else 1.0
    return _orvane.ss3t_fit((data * k).astype(np.float32), bvals, bvecs, mask,
                            *[(rows * kr, lmax) for rows, lmax in responses],
                            lmax_candidates=[4, 8], diagnostics=True)


# Powers of two, exact in floating point, and other factors, exact only to
# rounding; from a thousandth of the usual scale (b=0 near 1) to ten
# thousand times it (b=0 near 10⁷).
SCALES = [1e-3, 2.0 ** -7, 0.3, 3.0, 10.0, 100.0, 1024.0, 1e4]


@pytest.mark.parametrize("scale_responses", [True, False], ids=["data and responses", "data alone"])
@pytest.mark.parametrize("k", SCALES)
def test_scaling_the_inputs_scales_the_fit(k, scale_responses):
    # y ≈ Hx: scaling y by k scales the tissue amplitudes by k; scaling H
    # too leaves them as they were. The residual follows y either way.
    base = scaled_fit(1.0, scale_responses)
    r = scaled_fit(k, scale_responses)
    amplitude = 1.0 if scale_responses else k
    mask = usual_scale()[3]
    for key in ["iterations", "converged", "chosen_lmax"]:
        np.testing.assert_array_equal(r[key], base[key], err_msg=key)
    assert np.all(base["converged"][mask] == 1)
    exact = math.frexp(k)[0] == 0.5
    for key, factor in [("wm", amplitude), ("gm", amplitude), ("csf", amplitude), ("residual_l2", k)]:
        expected = base[key] * np.float32(factor)
        if exact:
            np.testing.assert_array_equal(r[key], expected, err_msg=key)
        else:
            np.testing.assert_allclose(r[key], expected, rtol=0, atol=2e-6 * np.abs(expected).max(), err_msg=key)
    n = len(usual_scale()[1])
    np.testing.assert_allclose(r["bic"][mask], base["bic"][mask] + n * math.log(k * k), rtol=1e-6, atol=1e-3)


def test_responses_far_above_the_data_stay_factorisable():
    # The regularised normal matrix and the solver's step tests see the
    # responses at one scale, whatever their size against the data's.
    data, bvals, bvecs, mask, responses = usual_scale()
    k = 2.0 ** 20
    r = _orvane.ss3t_fit(data, bvals, bvecs, mask, *[(rows * k, lmax) for rows, lmax in responses], diagnostics=True)
    base = _orvane.ss3t_fit(data, bvals, bvecs, mask, *responses, diagnostics=True)
    np.testing.assert_array_equal(r["iterations"], base["iterations"])
    np.testing.assert_array_equal(r["converged"], base["converged"])
    np.testing.assert_array_equal(r["wm"] * np.float32(k), base["wm"])
    np.testing.assert_array_equal(r["residual_l2"], base["residual_l2"])


# --- refusals ------------------------------------------------------------------

def refusal(**changes):
    data, bvals, bvecs, mask = small_volume((2, 1, 1))
    call = dict(data=data, bvals=bvals, bvecs=bvecs, mask=mask, wm=WM, gm=GM, csf=CSF)
    call.update(changes)
    return call


SHELLS = "ss3t: need exactly one b=0 shell and one DWI shell, got shells with mean b-values "


@pytest.mark.parametrize("changes, message", [
    ({"niter": 1, "gm": (np.array([[1.0, 0.0], [0.4, 0.0]]), 2)}, "ss3t: niter must be ≥ 2, got 1"),
    ({"niter": 0}, "ss3t: niter must be ≥ 2, got 0"),
    ({"bzero_pct": 0.0}, "ss3t: bzero_pct must be > 0, got 0"),
    ({"bzero_pct": -5}, "ss3t: bzero_pct must be > 0, got -5"),
    ({"bzero_pct": float("nan")}, "ss3t: bzero_pct must be > 0, got NaN"),
    ({"gm": (np.array([[1.0, 0.0], [0.4, 0.0]]), 2), "csf": (np.array([[1.0], [0.1]]), 4)},
     "response file gm response: expected isotropic tissue (lmax=0, 1 column per row), got 2 columns"),
    ({"csf": (np.array([[1.0], [0.1]]), 4)},
     "response file csf response: expected isotropic tissue (lmax=0, 1 column per row), got 3 columns"),
    # Declared isotropic, with columns the fit would ignore.
    ({"gm": (np.array([[1.0, 0.0, 0.0], [0.4, 0.0, 0.0]]), 0)},
     "response file gm response: expected isotropic tissue (lmax=0, 1 column per row), got 3 columns"),
    ({"csf": (np.array([[1.0, 0.0], [0.05, 0.0]]), 0)},
     "response file csf response: expected isotropic tissue (lmax=0, 1 column per row), got 2 columns"),
    ({"wm": (np.array([[1.0, 0.0, 1e-9], [0.4, -0.1, 0.02]]), 4)},
     "response file wm response: anisotropic WM response on the b=0 row (coefficient 1e-09 at index 2 "
     "should be 0)"),
    ({"wm": (np.vstack([WM_ROWS, WM_ROWS[1:]]), 8)},
     "ss3t: the wm response must have exactly 2 shells (b=0 and a single DWI shell), got 3"),
    ({"csf": (np.array([[1.0]]), 0)},
     "ss3t: the csf response must have exactly 2 shells (b=0 and a single DWI shell), got 1"),
    ({"gm": (np.array([[1.0], [0.4], [0.2]]), 0)},
     "ss3t: the gm response must have exactly 2 shells (b=0 and a single DWI shell), got 3"),
    # A response without columns would give its tissue a zero column in
    # every design: that tissue would read 0 everywhere.
    ({"wm": (np.zeros((2, 0)), 8)},
     "ss3t: wm response row 0 has no coefficients (each shell needs at least its l=0 one)"),
    ({"gm": (np.zeros((2, 0)), 0)},
     "ss3t: gm response row 0 has no coefficients (each shell needs at least its l=0 one)"),
    ({"csf": (np.zeros((2, 0)), 0)},
     "ss3t: csf response row 0 has no coefficients (each shell needs at least its l=0 one)"),
    # Seven names the four columns of degrees 0 to 6, as estimate_responses
    # gives them for lmax_wm=7; the fit takes even degrees only.
    ({"wm": (WM_ROWS[:, :4], 7)}, "ss3t: lmax_wm must be even, got 7"),
    ({"lmax_wm": 5}, "ss3t: lmax_wm must be even, got 5"),
    ({"lmax_candidates": []}, "ss3t: lmax_wm strategy must have at least one candidate"),
    # Normal equations the solver refuses name the inputs that made them
    # so. GM and CSF are told apart only by their ratios of b=0 to DWI
    # values: proportional responses, or a b=0 weight that rounds either
    # shell away, leave them undetermined.
    ({"icls_epsilon": 0.0, "csf": (np.array([[2.0], [0.8]]), 0)},
     "ss3t: the gm response [1, 0.4] and the csf response [2, 0.8] (l=0 values at b=0 and b=1000) with bzero_pct 10 "
     "and icls_epsilon 0 do not determine the GM and CSF amplitudes: the normal equations are singular; the two "
     "tissues differ only in their ratio of b=0 to DWI values, so give responses that are not proportional and a "
     "bzero_pct that leaves both shells a weight, or raise icls_epsilon"),
    ({"bzero_pct": 1e-300, "icls_epsilon": 0.0},
     "ss3t: the gm response [1, 0.4] and the csf response [1, 0.05] (l=0 values at b=0 and b=1000) with bzero_pct "
     "1e-300 and icls_epsilon 0 do not determine the GM and CSF amplitudes: the normal equations are singular; the "
     "two tissues differ only in their ratio of b=0 to DWI values, so give responses that are not proportional and "
     "a bzero_pct that leaves both shells a weight, or raise icls_epsilon"),
    # A WM response without a value at degrees 10 and 12 leaves those WM
    # coefficients without a column.
    ({"icls_epsilon": 0.0, "wm": (np.c_[WM_ROWS, np.zeros((2, 2))], 12), "lmax_wm": 12},
     "ss3t: the 60 DWI directions, the wm response (lmax 12), the gm response [1, 0.4], bzero_pct 10 and "
     "icls_epsilon 0 do not determine the GM amplitude and the 91 WM coefficients of lmax 12: the normal equations "
     "are singular; the wm response needs a value other than 0 at every even degree up to 12, the directions must "
     "determine SH of that degree, and the gm values must not be proportional to the wm l=0 values; or raise "
     "icls_epsilon, or lower the lmax"),
])
def test_refusals_are_value_errors_with_their_texts(changes, message):
    with pytest.raises(ValueError) as caught:
        _orvane.ss3t_fit(**refusal(**changes))
    assert str(caught.value) == message


# --- the b=0 share: one range --------------------------------------------------

def bzero_maps(bzero_pct):
    """The three maps of the 2 x 2 x 1 volume of 6 b=0 and 60 DWI volumes,
    scaled by the largest WM coefficient of the fit at the range's end."""
    data, bvals, bvecs, _ = small_volume((2, 2, 1), seed=8)
    r = _orvane.ss3t_fit(data, bvals, bvecs, np.ones((2, 2, 1), bool), WM, GM, CSF, bzero_pct=bzero_pct)
    return np.concatenate([r["wm"].ravel(), r["gm"].ravel(), r["csf"].ravel()]).astype(np.float64)


@functools.lru_cache(maxsize=None)
def bzero_limit():
    """The maps as bzero_pct grows without bound, extrapolated from 1e4 and
    1e5 (in exact arithmetic a weighted fit approaches its limit at the rate
    1/weight, so 10·m(1e5) − m(1e4) over 9 removes that term), and the
    scale of the WM maximum."""
    at_1e4, at_1e5 = bzero_maps(1e4), bzero_maps(1e5)
    limit = (10.0 * at_1e5 - at_1e4) / 9.0
    return limit, float(np.abs(limit[:4 * 45]).max())


# Accepted values from 1e3 up to the end: their maps lie within
# 15/bzero_pct of the WM maximum from the limit, the 1/bzero_pct approach of
# exact arithmetic (9.4e-3 at 1e3, 1.02e-4 at 1e5, 1.3e-5 at the end): to
# the end, rounding has added nothing that shows.
@pytest.mark.parametrize("bzero_pct", [1e3, 1e4, 3e4, 1e5, 3e5, 1e6, math.nextafter(1e6, 0.0)])
def test_accepted_b0_shares_approach_their_limit(bzero_pct):
    limit, scale = bzero_limit()
    assert np.abs(bzero_maps(bzero_pct) - limit).max() / scale <= 15.0 / bzero_pct


# Every value past the end is refused with the one message, whatever the
# solver would have made of it: singular normal equations (1e14 to 1e18),
# one that rounding made definite (1e13, 1e15, 1e20 ... 1e300: maps 2 to
# 2,400 times the WM maximum from the limit) or an overflow (1e308).
@pytest.mark.parametrize("bzero_pct, shown", [
    # Six digits would read as the end itself: shown exactly.
    (math.nextafter(1e6, math.inf), "1000000.0000000001"), (1e7, "1e+07"), (1e12, "1e+12"), (1e13, "1e+13"), (1e14, "1e+14"),
    (1e16, "1e+16"), (1e18, "1e+18"), (1e20, "1e+20"), (1e30, "1e+30"), (1e40, "1e+40"), (1e100, "1e+100"),
    (1e155, "1e+155"), (1e280, "1e+280"), (1e300, "1e+300"), (1e308, "1e+308"), (math.inf, "inf"),
])
def test_b0_shares_past_the_end_are_refused_with_one_message(bzero_pct, shown):
    with pytest.raises(ValueError) as caught:
        _orvane.ss3t_fit(**refusal(bzero_pct=bzero_pct))
    assert str(caught.value) == f"bzero_pct must lie in (0, 1e+06], got {shown}"


# --- a WM response's lmax names its columns ----------------------------------------

@pytest.mark.parametrize("wm, message", [
    ((WM_ROWS, 0), "wm lmax must lie in [8, 9] for 5 zonal coefficients per row, got 0"),
    ((WM_ROWS, 6), "wm lmax must lie in [8, 9] for 5 zonal coefficients per row, got 6"),
    ((WM_ROWS, 10), "wm lmax must lie in [8, 9] for 5 zonal coefficients per row, got 10"),
    ((WM_ROWS, 2**63), "wm lmax must lie in [8, 9] for 5 zonal coefficients per row, got 9223372036854775808"),
    ((WM_ROWS, 2**64 - 1),
     "wm lmax must lie in [8, 9] for 5 zonal coefficients per row, got 18446744073709551615"),
    ((WM_ROWS[:, :1], 2), "wm lmax must lie in [0, 1] for 1 zonal coefficients per row, got 2"),
])
def test_a_wm_lmax_that_does_not_name_its_columns_is_refused(wm, message):
    with pytest.raises(ValueError) as caught:
        _orvane.ss3t_fit(**refusal(wm=wm))
    assert str(caught.value) == message


def test_a_wm_lmax_that_names_its_columns_is_fitted_to_that_degree():
    # lmax 9 names the same five columns as 8; the fit's degree is the even
    # one below the smaller of it and lmax_wm.
    nine = _orvane.ss3t_fit(**refusal(wm=(WM_ROWS, 9), lmax_wm=8))
    eight = _orvane.ss3t_fit(**refusal())
    assert nine["lmax_wm"] == 8
    for key in ("wm", "gm", "csf"):
        np.testing.assert_array_equal(nine[key], eight[key])
    alone = _orvane.ss3t_fit(**refusal(wm=(WM_ROWS[:, :1], 0)))
    assert alone["lmax_wm"] == 0 and alone["wm"].shape[-1] == 1


def with_coefficient(response, row, index, value):
    coefficients = response[0].copy()
    coefficients[row, index] = value
    return coefficients, response[1]


# A response holding a NaN or infinite coefficient is refused before any
# fit, naming the tissue and the coefficient (the solves would find it only
# as a normal matrix that is not positive definite): the tissues in order
# WM, GM, CSF, each row in order.
@pytest.mark.parametrize("changes, named", [
    ({"wm": with_coefficient(WM, 1, 2, np.nan)}, "wm response: coefficient NaN at row 1, index 2"),
    ({"wm": with_coefficient(WM, 0, 0, np.inf)}, "wm response: coefficient inf at row 0, index 0"),
    ({"gm": with_coefficient(GM, 1, 0, np.nan)}, "gm response: coefficient NaN at row 1, index 0"),
    ({"csf": with_coefficient(CSF, 0, 0, -np.inf)}, "csf response: coefficient -inf at row 0, index 0"),
    ({"csf": with_coefficient(CSF, 0, 0, np.nan), "gm": with_coefficient(GM, 1, 0, np.inf)},
     "gm response: coefficient inf at row 1, index 0"),
    ({"wm": with_coefficient(with_coefficient(WM, 1, 4, np.nan), 1, 0, -np.inf)},
     "wm response: coefficient -inf at row 1, index 0"),
])
def test_a_response_that_is_not_finite_is_refused(changes, named):
    with pytest.raises(ValueError) as caught:
        _orvane.ss3t_fit(**refusal(**changes))
    assert str(caught.value) == (f"response file {named} is not a finite number (a response must hold finite "
                                 "coefficients only)")


def test_shell_layouts_that_are_not_single_shell():
    call = refusal()
    bvals = call["bvals"].copy()
    bvals[[0, 1]] = 0.0
    bvals[30:] = 2000.0
    with pytest.raises(ValueError, match=r"^" + SHELLS.replace("(", r"\(") + r"\[0\.0, 1000\.0, 2000\.0\]$"):
        _orvane.ss3t_fit(**refusal(bvals=bvals))
    no_b0 = np.full_like(bvals, 1000.0)
    # A zero vector reads as b=0 at any b-value: the b=0 rows get unit ones.
    unit = call["bvecs"].copy()
    unit[unit.any(axis=1) == 0] = (0.0, 0.0, 1.0)
    with pytest.raises(ValueError) as caught:
        _orvane.ss3t_fit(**refusal(bvals=no_b0, bvecs=unit))
    assert str(caught.value) == SHELLS + "[1000.0]"
    # Means that are not round are written exactly, to be read back (b-values
    # of few binary digits, so that their means are exact too).
    odd = bvals.copy()
    odd[odd > 0], odd[45:] = 993.8984375, 1989.3671875
    with pytest.raises(ValueError) as caught:
        _orvane.ss3t_fit(**refusal(bvals=odd))
    assert str(caught.value) == SHELLS + "[0.0, 993.8984375, 1989.3671875]"


def test_input_shape_refusals():
    call = refusal()
    with pytest.raises(ValueError) as caught:
        _orvane.ss3t_fit(**refusal(data=np.ascontiguousarray(call["data"][..., :65])))
    assert str(caught.value) == "data has 65 volumes but the gradient table has 66"
    with pytest.raises(ValueError) as caught:
        _orvane.ss3t_fit(**refusal(mask=np.ones((2, 1, 2), bool)))
    assert str(caught.value) == "mask shape [2, 1, 2] does not match data spatial shape [2, 1, 1]"
    with pytest.raises(ValueError) as caught:
        _orvane.ss3t_fit(**refusal(bvecs=np.zeros((66, 4))))
    assert str(caught.value) == "bvecs must have shape (N, 3), got [66, 4]"


@pytest.mark.parametrize("changes, name", [
    ({"lmax_candidates": "48"}, "lmax_candidates"),
    ({"wm": [WM_ROWS, 8]}, "wm"),
    ({"gm": (GM[0], 0, 0)}, "gm"),
    ({"csf": (CSF[0].astype(np.float32), 0)}, "csf"),
    ({"data": np.zeros((2, 1, 1, 66))}, "data"),
])
def test_binding_refusals_name_the_parameter(changes, name):
    with pytest.raises(TypeError, match=rf"^argument '{name}': "):
        _orvane.ss3t_fit(**refusal(**changes))


def test_integers_the_type_cannot_hold_are_refused_by_name():
    # Below 0 the pass count is refused by its own check; above the type's
    # range by the type's bound.
    with pytest.raises(ValueError, match="^ss3t: niter must be \u2265 2, got -1$"):
        _orvane.ss3t_fit(**refusal(niter=-1))
    with pytest.raises(ValueError, match="^niter must be an integer \u2264 4294967295, got 4294967296$"):
        _orvane.ss3t_fit(**refusal(niter=2 ** 32))


def test_a_zero_ridge_fits_sound_data():
    # The normal equations of sound responses and a single-shell table are
    # positive definite without a ridge: icls_epsilon 0 fits, within
    # rounding of the default ridge's fit.
    data, bvals, bvecs, mask = small_volume()
    bare = _orvane.ss3t_fit(data, bvals, bvecs, mask, WM, GM, CSF, icls_epsilon=0.0, diagnostics=True)
    ridged = _orvane.ss3t_fit(data, bvals, bvecs, mask, WM, GM, CSF, diagnostics=True)
    assert bare["converged"][mask].all()
    for key in ("wm", "gm", "csf"):
        np.testing.assert_allclose(bare[key], ridged[key], rtol=0, atol=1e-6, err_msg=key)


def test_candidates_replace_lmax_wm_and_any_sequence_serves():
    call = refusal()
    as_tuple = _orvane.ss3t_fit(**call, lmax_wm=7, lmax_candidates=(4, 6), diagnostics=True)
    as_list = _orvane.ss3t_fit(**call, lmax_candidates=[4, 6], diagnostics=True)
    for key in as_list:
        if isinstance(as_list[key], np.ndarray):
            np.testing.assert_array_equal(as_tuple[key], as_list[key])
    assert as_tuple["lmax_wm"] == 6
