"""`dti_fit_restore` on the series that its reweighting alone gets wrong: a
volume spiked upwards (weighted by its own squared signal, it used to win
the fit), a constant signal (no residual to reweight), and fits with a
negative mean diffusivity. Truth: our fit of the series without the spiked
volume, and DIPY's RESTORE given the true noise level as a peer."""

import numpy as np
import pytest
from dipy.core.gradients import gradient_table
from dipy.reconst.dti import TensorModel

import _orvane
from sphere_points import fibonacci_directions

SIGMA = 10.0
WM = np.diag([1.7e-3, 0.3e-3, 0.3e-3])  # FA 0.80, MD 7.67e-4 mm²/s


BVALS = np.r_[np.zeros(3), np.full(30, 1000.0)]
BVECS = np.r_[np.zeros((3, 3)), fibonacci_directions(30)]


def white_matter(count, seed):
    """Rician-noisy white-matter voxels (σ = 1 % of S0) in random orientations."""
    rng = np.random.default_rng(seed)
    out = np.empty((count, len(BVALS)))
    for v in range(count):
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        s = 1000.0 * np.exp(-BVALS * np.einsum("ni,ij,nj->n", BVECS, q @ WM @ q.T, BVECS))
        out[v] = np.hypot(s + rng.normal(0, SIGMA, s.shape), rng.normal(0, SIGMA, s.shape))
    return out


def fit(signals, bvals=BVALS, bvecs=BVECS, **options):
    data = np.asarray(signals, np.float32).reshape(len(signals), 1, 1, -1)
    result = _orvane.dti_fit_restore(data, bvals, bvecs, np.ones(data.shape[:3], bool), diagnostics=True, **options)
    return {key: value.reshape(len(signals), *value.shape[3:]) for key, value in result.items()}


@pytest.fixture(scope="module")
def spike_table():
    """300 voxels, voxel v with volume 3 + v mod 30 spiked; each voxel's fit
    without that volume."""
    clean = white_matter(300, seed=0)
    spiked = 3 + np.arange(300) % 30
    without = {"fa": np.empty(300), "md": np.empty(300)}
    for j in range(3, 33):
        rows, keep = spiked == j, np.arange(33) != j
        reference = fit(clean[rows][:, keep], BVALS[keep], BVECS[keep])
        without["fa"][rows], without["md"][rows] = reference["fa"], reference["md"]
    return clean, spiked, without


@pytest.mark.parametrize("k", [2, 3, 5, 10, 100, 1000])
def test_spiked_volume_does_not_win_the_fit(spike_table, k):
    clean, spiked, without = spike_table
    signals = clean.copy()
    signals[np.arange(300), spiked] *= k
    ours = fit(signals)
    off = np.abs(ours["fa"] - without["fa"]) > 0.1
    assert off.mean() <= 0.01
    assert (ours["md"] > 0).all()
    assert np.median(np.abs(ours["fa"] / without["fa"] - 1)) < 0.005
    assert (ours["outlier_fraction"] * 33 >= 1).all()  # the spike among them
    theirs = TensorModel(gradient_table(BVALS, bvecs=BVECS), fit_method="RESTORE", sigma=SIGMA).fit(
        signals.reshape(300, 1, 1, -1))
    assert off.mean() <= np.mean(np.abs(theirs.fa.ravel() - without["fa"]) > 0.1)


@pytest.mark.parametrize("k", [2, 5, 1000])
def test_any_spiked_volume_of_one_voxel_is_rejected(k):
    clean = white_matter(1, seed=7)[0]
    for j in range(3, 33):
        signal = clean.copy()
        signal[j] *= k
        keep = np.arange(33) != j
        ours, reference = fit(signal[None]), fit(clean[None, keep], BVALS[keep], BVECS[keep])
        assert ours["fa"][0] == pytest.approx(reference["fa"][0], rel=0.02), j
        assert ours["md"][0] == pytest.approx(reference["md"][0], rel=0.02), j
        assert ours["outlier_fraction"][0] * 33 >= 1, j
        if k == 1000:
            # Refitted without the spike: that fit, bit for bit, and the
            # spike counted as an outlier.
            for key in ("fa", "md", "s0", "tensor", "iterations", "converged"):
                assert ours[key].tobytes() == reference[key].tobytes(), (j, key)
            assert round(ours["outlier_fraction"][0] * 33) == round(reference["outlier_fraction"][0] * 32) + 1


@pytest.mark.parametrize("level", [500.0, 1000.0])
def test_constant_signal_is_done_at_once(level):
    ours = fit(np.full((1, 33), level))
    plain = fit(np.full((1, 33), level), max_iter=0)
    assert ours["s0"][0] == np.float32(level)
    assert abs(ours["md"][0]) < 1e-12
    assert ours["iterations"][0] == 0
    for key in ("fa", "md", "s0", "tensor", "principal_dir"):
        assert ours[key].tobytes() == plain[key].tobytes(), key
    # The rounding of the solve leaves the MD a hair below zero.
    assert ours["converged"][0] == (ours["md"][0] >= 0)


def test_negative_md_is_never_converged(spike_table):
    """Series whose diffusion-weighted signals lie above their b=0 signal
    (noise only, or a faulty b=0 scaling) give a negative MD."""
    rng = np.random.default_rng(5)
    noise_only = np.hypot(30.0 + rng.normal(0, 10, (60, 33)), rng.normal(0, 10, (60, 33)))
    inverted = white_matter(60, seed=9)
    inverted[:, :3] *= 0.3
    clean, spiked, _ = spike_table
    spiked_signals = clean.copy()
    spiked_signals[np.arange(300), spiked] *= 5
    for signals in (noise_only, inverted, spiked_signals):
        ours = fit(signals)
        assert not ours["converged"][ours["md"] < 0].any()
    assert (fit(inverted)["md"] < 0).mean() > 0.5  # the table does exercise the rule


def test_review_is_the_same_at_every_thread_count(spike_table):
    clean, spiked, _ = spike_table
    signals = clean.copy()
    signals[np.arange(300), spiked] *= np.array([2, 3, 5, 10, 100, 1000])[np.arange(300) % 6]
    data = signals.astype(np.float32).reshape(10, 6, 5, 33)
    mask = np.ones((10, 6, 5), bool)
    runs = [_orvane.dti_fit_restore(data, BVALS, BVECS, mask, diagnostics=True, n_threads=n) for n in (None, 1, 3, 8)]
    for other in runs[1:]:
        for key in runs[0]:
            assert runs[0][key].tobytes() == other[key].tobytes(), key
