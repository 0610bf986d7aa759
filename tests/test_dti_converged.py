"""What `converged` vouches for: never a failed tensor (a component that is
not finite, an MD that is not a number, or an eigenvalue λ with λ·b_max
below −1e-6), on every path a voxel takes (a short series' plain fit, the
reweighting, the review and its refit without spikes; voxels side by side in
vector lanes and alone). Truth: NumPy's eigenvalues of the returned tensor.

The fixtures are built from integers (directions from integer vectors, the
signal rounded to whole numbers) so that they are the same on every machine.
Each row pins two digests, taken from the build before the flag learnt of
failed tensors: that of every output but `converged` (the maps keep their
bits), and that of that build's flag with the failed tensors cleared (the
flag changed only there)."""

import hashlib

import numpy as np
import pytest

import _orvane
from fixture_bits import whole_numbers
import _orvane_test_restore as restore
from tensor_checks import failed_tensors

WM = (1.7e-3, 0.3e-3, 0.3e-3)
GM = (0.9e-3, 0.7e-3, 0.6e-3)
CLASSIC_6 = np.array([[1, 0, 1], [-1, 0, 1], [0, 1, 1], [0, 1, -1], [1, 1, 0], [-1, 1, 0]]) / np.sqrt(2.0)
MAPS = ("fa", "md", "s0", "outlier_fraction", "tensor", "principal_dir", "iterations")


def directions(n, seed):
    """Unit vectors from integer vectors (+, ×, √ only)."""
    v = np.random.default_rng(seed).integers(-60, 61, size=(n, 3)).astype(np.float64)
    v[np.all(v == 0, axis=1)] = [1.0, 2.0, 3.0]
    return v / np.sqrt((v * v).sum(axis=1))[:, None]


def scheme(n_b0, *shells):
    bvals, bvecs = [np.zeros(n_b0)], [np.zeros((n_b0, 3))]
    for k, (b, dirs) in enumerate(shells):
        d = CLASSIC_6 if dirs == "classic" else directions(dirs, 7 + k)
        bvals.append(np.full(len(d), float(b)))
        bvecs.append(d)
    return np.concatenate(bvals), np.concatenate(bvecs)


def voxels(bvals, bvecs, evals, count, sigma, seed, spikes=None):
    """Rician voxels (S0 1000) rounded to whole numbers, tensors in random
    orientations; with `spikes` (n, k), n diffusion-weighted volumes of each
    voxel × k."""
    rng = np.random.default_rng(seed)
    out = np.empty((count, len(bvals)))
    for v in range(count):
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        s = 1000.0 * np.exp(-bvals * np.einsum("ni,ij,nj->n", bvecs, q @ np.diag(evals) @ q.T, bvecs))
        out[v] = whole_numbers(np.hypot(s + rng.normal(0, sigma, s.shape), rng.normal(0, sigma, s.shape)))
    if spikes is not None:
        n, k = spikes
        dw = np.flatnonzero(bvals > 0)
        for v in range(count):
            out[v, dw[(v * np.arange(1, n + 1) * 5 + np.arange(n)) % len(dw)]] *= k
    return np.maximum(out, 1.0)


def constant_voxels(bvals, bvecs):
    return np.repeat([[1.0], [500.0], [1000.0]], len(bvals), axis=1)


# label, acquisition, signals(bvals, bvecs), digest of the maps, digest of
# the flag.
CASES = [
    ("2+8 WM σ10, two DW ×3", scheme(2, (1000, 8)), lambda b, g: voxels(b, g, WM, 120, 10, 1, (2, 3.0)),
     "fb261f340c172026", "0317fb81485914e8"),
    ("2+classic 6 GM σ10, one DW ×5", scheme(2, (1000, "classic")),
     lambda b, g: voxels(b, g, GM, 120, 10, 2, (1, 5.0)), "fcbdffa6651ed2e0", "6edd9f6f9cc92cde"),
    ("2+8 WM σ30, clean", scheme(2, (1000, 8)), lambda b, g: voxels(b, g, WM, 120, 30, 3),
     "a8f5ce518884cc27", "6ac9aea441834128"),
    ("1+10 GM σ10, two DW ×3", scheme(1, (1000, 10)), lambda b, g: voxels(b, g, GM, 120, 10, 4, (2, 3.0)),
     "312d5f1b3b4ec6c9", "d80a1359968e2105"),
    ("1+12 GM σ10, two DW ×3", scheme(1, (1000, 12)), lambda b, g: voxels(b, g, GM, 120, 10, 5, (2, 3.0)),
     "73890ae1711aef07", "2acc2dc84b21898e"),
    ("1+30+30 CSF σ30, two DW ×3", scheme(1, (1000, 30), (2000, 30)),
     lambda b, g: voxels(b, g, (3e-3, 3e-3, 3e-3), 120, 30, 6, (2, 3.0)), "f33a93ae18c34571", "ffb0b75ea60bfb1c"),
    ("3+30 constant", scheme(3, (1000, 30)), constant_voxels, "3c8b90952fe97918", "75c8fd04ad916aec"),
    ("3+30 WM σ10, clean", scheme(3, (1000, 30)), lambda b, g: voxels(b, g, WM, 120, 10, 8),
     "ef92f8fa1f22c7fa", "7b31c19fc86688a9"),
]


def digest(result, keys):
    h = hashlib.sha256()
    for key in keys:
        h.update(np.ascontiguousarray(result[key]).tobytes())
    return h.hexdigest()[:16]


def volume_fit(signals, bvals, bvecs):
    data = np.asarray(signals, np.float32).reshape(len(signals), 1, 1, -1)
    result = _orvane.dti_fit_restore(data, bvals, bvecs, np.ones(data.shape[:3], bool), diagnostics=True)
    return {key: value.reshape(len(signals), *value.shape[3:]) for key, value in result.items()}


@pytest.mark.parametrize("label, acquisition, build, maps, flag", CASES, ids=[row[0] for row in CASES])
def test_converged_never_vouches_for_a_failed_tensor(label, acquisition, build, maps, flag):
    bvals, bvecs = acquisition
    signals = build(bvals, bvecs)
    ours = volume_fit(signals, bvals, bvecs)
    failed = failed_tensors(ours["tensor"], ours["md"], bvals, bvecs)
    converged = ours["converged"].astype(bool)
    assert not (converged & failed).any()
    # The voxels fitted alone, and side by side in lanes outside the volume
    # fit, report the same flags and maps.
    as_double = np.asarray(signals, np.float32).astype(np.float64)
    for lanes in (False, True):
        other = restore.fit(as_double, bvals, bvecs, lanes=lanes)
        assert ours["converged"].tobytes() == other["converged"].tobytes(), lanes
        for key in ("fa", "md", "s0"):
            assert ours[key].tobytes() == other[key].astype(np.float32).tobytes(), (lanes, key)
    assert digest(ours, MAPS) == maps
    assert digest({"converged": ours["converged"]}, ["converged"]) == flag


def test_the_table_holds_failed_tensors_and_exact_fits():
    """The rule is exercised: short spiked series fail in many voxels (their
    fits reported with FA capped at 1, not converged), while a constant
    voxel's exact fit (MD −7e-14 for 500) and clean 3+30 data fail in none."""
    counts = {}
    for label, (bvals, bvecs), build, _, _ in CASES:
        ours = volume_fit(build(bvals, bvecs), bvals, bvecs)
        counts[label] = int(failed_tensors(ours["tensor"], ours["md"], bvals, bvecs).sum())
        if label == "3+30 constant":
            assert ours["converged"].all() and (ours["iterations"] == 0).all()
    assert counts["2+classic 6 GM σ10, one DW ×5"] == 120
    assert counts["2+8 WM σ10, two DW ×3"] > 60 and counts["1+10 GM σ10, two DW ×3"] >= 10
    assert counts["3+30 constant"] == 0 and counts["3+30 WM σ10, clean"] == 0
