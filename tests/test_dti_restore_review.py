"""`dti_fit_restore` on the series that its reweighting alone gets wrong:
volumes spiked upwards (weighted by their own squared signal, they used to
win the fit), a constant signal (no residual to reweight), and fits with a
negative mean diffusivity; and on clean series of every kind, which the
review must leave as the reweighting fitted them. Truth: our fit of the
series without the spiked volumes, the reweighting's own fit (the test-only
module), and DIPY's RESTORE given the true noise level as a peer."""

import nibabel as nib
import numpy as np
import pytest
from dipy.core.gradients import gradient_table
from dipy.data import get_fnames
from dipy.reconst.dti import TensorModel

import _orvane
import _orvane_test_restore as restore
from sphere_points import fibonacci_directions
from tensor_checks import failed_tensors

SIGMA = 10.0
WM = (1.7e-3, 0.3e-3, 0.3e-3)  # FA 0.80, MD 7.67e-4 mm²/s
GM = (0.9e-3, 0.75e-3, 0.7e-3)
CSF = (3.0e-3, 3.0e-3, 3.0e-3)


def acquisition(shells=(1000.0,)):
    """3 b=0 volumes and 30 directions on each shell."""
    bvals = np.r_[np.zeros(3), np.repeat(shells, 30)]
    bvecs = np.r_[np.zeros((3, 3)), np.tile(fibonacci_directions(30), (len(shells), 1))]
    return bvals, bvecs


BVALS, BVECS = acquisition()


def tissue(evals, count, seed, bvals=BVALS, bvecs=BVECS, sigma=SIGMA, free_water=False):
    """Rician-noisy voxels (S0 1000) of tensors in random orientations; with
    `free_water`, half the signal is free water (MD 3e-3)."""
    rng = np.random.default_rng(seed)
    out = np.empty((count, len(bvals)))
    for v in range(count):
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        s = np.exp(-bvals * np.einsum("ni,ij,nj->n", bvecs, q @ np.diag(evals) @ q.T, bvecs))
        if free_water:
            s = 0.5 * s + 0.5 * np.exp(-3e-3 * bvals)
        s *= 1000.0
        out[v] = np.hypot(s + rng.normal(0, sigma, s.shape), rng.normal(0, sigma, s.shape))
    return out


def fit(signals, bvals=BVALS, bvecs=BVECS, **options):
    data = np.asarray(signals, np.float32).reshape(len(signals), 1, 1, -1)
    result = _orvane.dti_fit_restore(data, bvals, bvecs, np.ones(data.shape[:3], bool), diagnostics=True, **options)
    return {key: value.reshape(len(signals), *value.shape[3:]) for key, value in result.items()}


def fit_without(signals, volumes, bvals=BVALS, bvecs=BVECS):
    """Each voxel's fit of its series without its own `volumes`."""
    out = {"fa": [], "md": [], "s0": []}
    for signal, drop in zip(signals, volumes):
        keep = np.ones(len(bvals), bool)
        keep[drop] = False
        one = fit(signal[None, keep], bvals[keep], bvecs[keep])
        for key in out:
            out[key].append(one[key][0])
    return {key: np.array(value) for key, value in out.items()}


def dipy_fa(signals, bvals=BVALS, bvecs=BVECS, sigma=SIGMA):
    model = TensorModel(gradient_table(bvals, bvecs=bvecs), fit_method="RESTORE", sigma=sigma)
    return model.fit(np.asarray(signals).reshape(len(signals), 1, 1, -1)).fa.ravel()


@pytest.fixture(scope="module")
def white_matter():
    return tissue(WM, 200, seed=0)


@pytest.mark.parametrize("spikes, k, allowed", [
    (1, 2, 0.01), (1, 1000, 0.01), (2, 5, 0.01), (3, 2, 0.01), (3, 5, 0.01), (3, 100, 0.01), (3, 1000, 0.01),
    (5, 3, 0.02)])
def test_spiked_volumes_do_not_win_the_fit(white_matter, spikes, k, allowed):
    rng = np.random.default_rng(100 * spikes + k)
    volumes = [3 + rng.choice(30, spikes, replace=False) for _ in white_matter]
    signals = white_matter.copy()
    for v, drop in enumerate(volumes):
        signals[v, drop] *= k
    ours, without = fit(signals), fit_without(white_matter, volumes)
    off = np.abs(ours["fa"] - without["fa"]) > 0.1
    assert off.mean() <= allowed
    assert (ours["md"] > 0).all()
    assert (ours["outlier_fraction"] * 33 >= spikes - 0.5).all()  # the spikes among them
    assert not (ours["converged"] & (ours["fa"] >= 1)).any()
    assert off.mean() <= np.mean(np.abs(dipy_fa(signals) - without["fa"]) > 0.1)


@pytest.mark.parametrize("k", [2, 5, 100])
def test_a_spiked_b0_volume_does_not_carry_s0(white_matter, k):
    volumes = [[v % 3] for v in range(len(white_matter))]
    signals = white_matter.copy()
    signals[np.arange(len(signals)), [v[0] for v in volumes]] *= k
    ours, without = fit(signals), fit_without(white_matter, volumes)
    assert np.mean(np.abs(ours["s0"] / without["s0"] - 1) <= 0.05) >= 0.99
    assert (ours["md"] > 0).all()


def test_three_spikes_in_a_noise_free_voxel():
    """Volumes 3, 4 and 5 × 5 used to give FA 1 through a negative
    eigenvalue, reported converged: the fit without them, bit for bit."""
    signal = 1000.0 * np.exp(-BVALS * (BVECS**2 @ np.array(WM)))
    spiked = signal.copy()
    spiked[[3, 4, 5]] *= 5
    keep = np.ones(33, bool)
    keep[[3, 4, 5]] = False
    ours, without = fit(spiked[None]), fit(signal[None, keep], BVALS[keep], BVECS[keep])
    for key in ("fa", "md", "s0", "tensor", "iterations", "converged"):
        assert ours[key].tobytes() == without[key].tobytes(), key
    assert ours["fa"][0] == pytest.approx(0.799, abs=1e-3)
    assert round(ours["outlier_fraction"][0] * 33) >= 3


@pytest.fixture(scope="module")
def small_64d():
    fdata, fbvals, fbvecs = get_fnames(name="small_64D")
    data = np.asarray(nib.load(fdata).dataobj).astype(np.float64)
    bvals = np.loadtxt(fbvals)
    bvecs = np.nan_to_num(np.loadtxt(fbvecs))  # the b=0 direction is stored as NaN
    signals = data.reshape(-1, data.shape[-1])
    return data, signals[signals[:, bvals < 50].mean(axis=1) > 50], bvals, bvecs


def test_small_64d_voxel_with_a_spike_is_the_fit_without_it(small_64d):
    data, _, bvals, bvecs = small_64d
    signal = data[8, 6, 2].copy()
    keep = np.arange(len(bvals)) != 34
    without = fit(signal[None, keep], bvals[keep], bvecs[keep])
    signal[34] *= 5
    ours = fit(signal[None], bvals, bvecs)
    for key in ("fa", "md", "s0", "tensor", "iterations", "converged"):
        assert ours[key].tobytes() == without[key].tobytes(), key
    assert ours["fa"][0] < 0.3


@pytest.mark.parametrize("k, allowed", [(2, 0.035), (5, 0.01), (10, 0.01)])
def test_small_64d_with_one_spiked_volume_in_each_voxel(small_64d, k, allowed):
    """A × 2 of a volume at a signal-to-noise ratio of 2 to 4 cannot be told
    from noise, yet moves this low-SNR data's FA by 0.1 in some voxels: the
    review catches it where it stands out, and does better than DIPY."""
    _, signals, bvals, bvecs = small_64d
    rng = np.random.default_rng(0)
    volumes = rng.choice(np.flatnonzero(bvals >= 50), len(signals))[:, None]
    spiked = signals.copy()
    spiked[np.arange(len(signals)), volumes[:, 0]] *= k
    ours, without = fit(spiked, bvals, bvecs), fit_without(signals, volumes, bvals, bvecs)
    off = np.abs(ours["fa"] - without["fa"]) > 0.1
    assert off.mean() <= allowed
    model = TensorModel(gradient_table(bvals, bvecs=bvecs), fit_method="RESTORE", sigma=10.0)
    theirs = model.fit(spiked.reshape(len(spiked), 1, 1, -1)).fa.ravel()
    assert off.mean() < np.mean(np.abs(theirs - without["fa"]) > 0.1)


CLEAN = [(shells, name, sigma)
         for shells in ((1000.0,), (1000.0, 2000.0, 3000.0))
         for name in ("WM", "GM", "CSF", "WM-CSF")
         for sigma in (10.0, 20.0, 50.0)]


@pytest.mark.parametrize("shells, name, sigma", CLEAN)
def test_clean_voxels_keep_the_reweighted_fit(shells, name, sigma):
    """Without artefacts the review leaves the reweighting's fit as it was
    (bit for bit where it finds nothing) in at least 99 % of voxels, or
    within 2 % of it; S0 stays near the b=0 signal."""
    bvals, bvecs = acquisition(shells)
    evals = {"WM": WM, "GM": GM, "CSF": CSF, "WM-CSF": WM}[name]
    signals = tissue(evals, 300, seed=len(shells) + int(sigma), bvals=bvals, bvecs=bvecs, sigma=sigma,
                     free_water=name == "WM-CSF")
    ours = fit(signals, bvals, bvecs)
    plain = restore.fit(signals.astype(np.float32).astype(np.float64), bvals, bvecs, review=False)
    same = np.ones(len(signals), bool)
    near = np.ones(len(signals), bool)
    for key in ("fa", "md", "s0"):
        same &= ours[key] == plain[key].astype(np.float32)
        near &= np.abs(ours[key] - plain[key]) <= 0.02 * np.abs(plain[key])
    assert (same | near).mean() >= 0.99
    assert same.mean() >= 0.97
    b0 = signals[:, :3].mean(axis=1)
    bright = b0 > 20 * sigma
    assert (np.abs(ours["s0"][bright] / b0[bright] - 1) <= 0.2).all()


@pytest.mark.parametrize("level", [1.0, 500.0, 1000.0])
def test_constant_signal_is_exact_and_converged(level):
    ours = fit(np.full((1, 33), level))
    plain = fit(np.full((1, 33), level), max_iter=0)
    assert ours["s0"][0] == np.float32(level)
    assert abs(ours["md"][0]) < 1e-12
    assert ours["iterations"][0] == 0
    for key in ("fa", "md", "s0", "tensor", "principal_dir"):
        assert ours[key].tobytes() == plain[key].tobytes(), key
    # Exact whatever sign the rounding of the solve gives the MD.
    assert ours["converged"][0] == 1


def test_negative_md_is_never_converged(white_matter):
    """Series whose diffusion-weighted signals lie above their b=0 signal
    (noise only, or a faulty b=0 scaling) give a negative MD."""
    rng = np.random.default_rng(5)
    noise_only = np.hypot(30.0 + rng.normal(0, 10, (60, 33)), rng.normal(0, 10, (60, 33)))
    inverted = tissue(WM, 60, seed=9)
    inverted[:, :3] *= 0.3
    for signals in (noise_only, inverted):
        ours = fit(signals)
        assert not ours["converged"][ours["md"] < 0].any()
    assert (fit(inverted)["md"] < 0).mean() > 0.5  # the table does exercise the rule


def spiked_table(white_matter):
    signals = white_matter.copy()
    k = np.array([2, 3, 5, 10, 100, 1000])
    signals[np.arange(len(signals)), 3 + np.arange(len(signals)) % 30] *= k[np.arange(len(signals)) % 6]
    signals[::7, 3 + np.arange(0, len(signals), 7) % 17] *= 4  # a second spike in some
    signals[::11, 1] *= 3  # and a spiked b=0 volume in others
    return signals


def test_review_is_the_same_at_every_thread_count(white_matter):
    data = spiked_table(white_matter).astype(np.float32).reshape(10, 4, 5, 33)
    mask = np.ones((10, 4, 5), bool)
    runs = [_orvane.dti_fit_restore(data, BVALS, BVECS, mask, diagnostics=True, n_threads=n) for n in (None, 1, 3, 8)]
    for other in runs[1:]:
        for key in runs[0]:
            assert runs[0][key].tobytes() == other[key].tobytes(), key


def test_voxels_side_by_side_and_alone_agree(white_matter):
    """The volume fit runs voxels side by side in vector lanes; each voxel's
    reviewed fit has the bits of that voxel fitted alone."""
    signals = np.r_[spiked_table(white_matter), white_matter[:40]].astype(np.float32)
    ours = fit(signals)
    alone = restore.fit(signals.astype(np.float64), BVALS, BVECS)
    for key in ("fa", "md", "s0"):
        assert ours[key].tobytes() == alone[key].astype(np.float32).tobytes(), key
    assert ours["iterations"].tobytes() == alone["iterations"].tobytes()
    assert ours["converged"].tobytes() == alone["converged"].tobytes()
    assert np.array_equal(np.round(ours["outlier_fraction"] * 33), alone["n_outliers"])


# Acquisitions beyond the usual ones: few volumes (the median residual of a
# 7-coefficient fit with 1 to 4 degrees of freedom is no noise scale), one
# b=0 volume with several shells (the shells fix S0 on their own), and
# q-space grids (whose first shell lies at 4 % of the largest b).
CLASSIC_6 = np.array([[1, 0, 1], [-1, 0, 1], [0, 1, 1], [0, 1, -1], [1, 1, 0], [-1, 1, 0]]) / np.sqrt(2)


def scheme(n_b0, *shells):
    """n_b0 b=0 volumes, then (b, directions) shells: a count of golden-angle
    directions, or the classic six."""
    bvals, bvecs = [np.zeros(n_b0)], [np.zeros((n_b0, 3))]
    for b, dirs in shells:
        d = CLASSIC_6 if dirs == 6 else fibonacci_directions(dirs)
        bvals.append(np.full(len(d), float(b)))
        bvecs.append(d)
    return np.concatenate(bvals), np.concatenate(bvecs)


def q_grid(b_max, half=False):
    """Every integer q within radius 5 (515 points, one b=0 at the centre),
    b = b_max·|q|²/25; `half` keeps one of each ±q pair."""
    r = range(-5, 6)
    q = np.array([(i, j, k) for i in r for j in r for k in r if i * i + j * j + k * k <= 25], float)
    if half:
        q = q[[tuple(v) <= tuple(-v) for v in q]]
    n2 = (q**2).sum(axis=1)
    bvecs = np.zeros_like(q)
    bvecs[n2 > 0] = q[n2 > 0] / np.sqrt(n2[n2 > 0])[:, None]
    return b_max * n2 / 25.0, bvecs


def off(ours, reference):
    return (np.abs(ours["fa"] - reference["fa"]) > 0.1) | (np.abs(ours["md"] / reference["md"] - 1) > 0.1)


SCHEMES = [
    # few volumes, clean: the plain fit, bit for bit, converged unless its tensor failed
    ("2+6", scheme(2, (1000, 6)), WM, 20, "plain", None),
    ("3+6", scheme(3, (1000, 6)), GM, 10, "plain", None),
    ("4+6", scheme(4, (1000, 6)), WM, 30, "plain", None),
    ("1+8", scheme(1, (1000, 8)), GM, 20, "plain", None),
    ("1+9", scheme(1, (1000, 9)), WM, 10, "plain", None),
    ("1+10", scheme(1, (1000, 10)), GM, 30, "plain", None),
    ("2+8", scheme(2, (1000, 8)), WM, 20, "plain", None),
    ("2+9", scheme(2, (1000, 9)), GM, 20, "plain", None),
    # one b=0 volume and two or three shells, that volume × k: the fit without it
    ("1+30+30 b=0 x1.5", scheme(1, (1000, 30), (2000, 30)), GM, 10, "without b=0", 1.5),
    ("1+30+30 b=0 x2", scheme(1, (1000, 30), (2000, 30)), GM, 10, "without b=0", 2.0),
    ("1+30+30 b=0 x6", scheme(1, (1000, 30), (2000, 30)), WM, 30, "without b=0", 6.0),
    ("1+20x3 b=0 x10", scheme(1, (700, 20), (1500, 20), (2800, 20)), GM, 20, "without b=0", 10.0),
    # one of two b=0 volumes × 3 (one shell): the start's S0 is the lower of the two;
    # few volumes too (their plain fit is reviewed like any other)
    ("2+30 first b=0 x3", scheme(2, (1000, 30)), WM, 20, "without b=0", 3.0),
    ("2+8 first b=0 x3", scheme(2, (1000, 8)), GM, 20, "without b=0", 3.0),
    # ... and clean, also where the shells near the noise cannot fix S0 (CSF): the b=0 volume stays
    ("1+30+30 clean WM", scheme(1, (1000, 30), (2000, 30)), WM, 20, "b=0 kept", 1.0),
    ("1+30+30 clean CSF", scheme(1, (1000, 30), (2000, 30)), CSF, 20, "b=0 kept", 1.0),
    # q-space grids, clean: the b=0 volume stays, the reweighting's fit as it was
    ("grid b4000 CSF", q_grid(4000.0), CSF, 30, "b=0 kept", 1.0),
    ("grid b7000 CSF", q_grid(7000.0), CSF, 30, "b=0 kept", 1.0),
    ("half grid b5000 CSF", q_grid(5000.0, half=True), CSF, 30, "b=0 kept", 1.0),
    ("grid b7000 WM", q_grid(7000.0), WM, 10, "b=0 kept", 1.0),
]


@pytest.mark.parametrize("label, acquisition, evals, sigma, expected, k", SCHEMES, ids=[row[0] for row in SCHEMES])
def test_schemes_beyond_the_usual(label, acquisition, evals, sigma, expected, k):
    bvals, bvecs = acquisition
    signals = tissue(evals, 100, seed=len(bvals) + sigma, bvals=bvals, bvecs=bvecs, sigma=sigma)
    b0 = np.flatnonzero(bvals == 0)
    spiked = signals.copy()
    spiked[:, b0[0]] *= 1.0 if k is None else k
    # Voxels side by side in lanes (the volume fit) and alone: the same bits.
    ours = fit(spiked, bvals, bvecs)
    alone = restore.fit(spiked.astype(np.float32).astype(np.float64), bvals, bvecs)
    for key in ("fa", "md", "s0"):
        assert ours[key].tobytes() == alone[key].astype(np.float32).tobytes(), key
    assert ours["converged"].tobytes() == alone["converged"].tobytes()
    if expected == "plain":
        plain = fit(signals, bvals, bvecs, max_iter=0)
        for key in ("fa", "md", "s0", "tensor"):
            assert ours[key].tobytes() == plain[key].tobytes(), key
        assert not ((ours["md"] < 0) & (plain["md"] > 0)).any()
        sound = ~failed_tensors(ours["tensor"], ours["md"], bvals, bvecs)
        assert np.array_equal(ours["converged"], sound.astype(np.uint8))
        assert (ours["iterations"] == 0).all() and (ours["outlier_fraction"] == 0).all()
        return
    keep = np.arange(len(bvals)) != b0[0]
    without = fit(signals[:, keep], bvals[keep], bvecs[keep])
    # With a lone b=0 volume, never converged with 40 % of the volumes rejected.
    if len(b0) == 1:
        assert not (ours["converged"].astype(bool) & (ours["outlier_fraction"] >= 0.4)).any()
    if expected == "without b=0":
        assert off(ours, without).mean() <= 0.02
        return
    # Clean: the b=0 volume is dropped in at most 1 % of voxels (a dropped
    # volume gives the fit without it, bit for bit), and the review leaves
    # the reweighting's own fit as it was.
    dropped = (ours["fa"] == without["fa"]) & (ours["md"] == without["md"]) & (ours["s0"] == without["s0"])
    assert dropped.mean() <= 0.01
    plain = restore.fit(signals.astype(np.float32).astype(np.float64), bvals, bvecs, review=False)
    same = np.ones(len(signals), bool)
    for key in ("fa", "md", "s0"):
        same &= ours[key] == plain[key].astype(np.float32)
    assert same.mean() >= 0.99


SHORT = [("2+6", scheme(2, (1000, 6))), ("3+6", scheme(3, (1000, 6))), ("4+6", scheme(4, (1000, 6))),
         ("1+8", scheme(1, (1000, 8))), ("1+9", scheme(1, (1000, 9))), ("2+8", scheme(2, (1000, 8))),
         ("1+10", scheme(1, (1000, 10))), ("2+9", scheme(2, (1000, 9)))]


@pytest.mark.parametrize("label, acquisition", SHORT, ids=[row[0] for row in SHORT])
def test_a_short_series_is_judged_by_the_failed_tensor_rule(label, acquisition):
    """Below 12 volumes the plain fit is kept, converged unless its tensor
    failed, as in longer series: the exact fit of a constant voxel, whose
    MD rounds to about −3e-14, is converged (λ·b_max far above −1e-6),
    while a series whose b=0 signal lies below its diffusion-weighted
    signal (MD well below 0) is not."""
    bvals, bvecs = acquisition
    constant = np.repeat([[1.0], [500.0], [1000.0]], len(bvals), axis=1)
    ours = fit(constant, bvals, bvecs)
    assert (np.abs(ours["md"]) < 1e-12).all() and (ours["s0"] == constant[:, 0]).all()
    assert (ours["md"] < 0).any()  # the rounding the rule must not take for a failure
    assert not failed_tensors(ours["tensor"], ours["md"], bvals, bvecs).any()
    assert (ours["converged"] == 1).all() and (ours["iterations"] == 0).all()
    inverted = tissue(WM, 20, seed=11, bvals=bvals, bvecs=bvecs, sigma=0.0)
    inverted[:, bvals == 0] *= 0.3
    ours = fit(inverted, bvals, bvecs)
    assert (ours["md"] < 0).all() and failed_tensors(ours["tensor"], ours["md"], bvals, bvecs).all()
    assert (ours["converged"] == 0).all()


def test_two_b0_and_six_directions_give_the_plain_fit():
    """Noise-free but for the two b=0 signals (1005 and 995): the reweighting
    once rejected both b=0 volumes, leaving S0 to the solve's nudge (MD
    −4.0e-3, s0 8.4). The plain fit, as DIPY's RESTORE gives it."""
    bvals, bvecs = scheme(2, (1000, 6))
    signal = 1000.0 * np.exp(-bvals * (bvecs**2 @ np.array(WM)))
    signal[:2] = 1005.0, 995.0
    ours, plain = fit(signal[None], bvals, bvecs), fit(signal[None], bvals, bvecs, max_iter=0)
    for key in ("fa", "md", "s0", "tensor"):
        assert ours[key].tobytes() == plain[key].tobytes(), key
    theirs = dipy_fa(signal[None], bvals, bvecs, sigma=5.0)
    assert ours["fa"][0] == pytest.approx(theirs[0], abs=1e-3)
    assert ours["fa"][0] == pytest.approx(0.799, abs=2e-3)
    assert ours["md"][0] == pytest.approx(7.667e-4, rel=2e-3)
    assert ours["converged"][0] == 1 and ours["iterations"][0] == 0


def test_twelve_volumes_are_reweighted():
    """The plain fit is kept below 12 volumes only: 12 are reweighted."""
    bvals, bvecs = scheme(1, (1000, 11))
    signals = tissue(WM, 20, seed=4, bvals=bvals, bvecs=bvecs)
    ours = fit(signals, bvals, bvecs)
    assert (ours["iterations"] > 0).all()
