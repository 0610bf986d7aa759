"""Fixed results of the heavy kernels, bit for bit: the outputs of
`ss3t_fit`, `dti_fit_restore`, `qc_assess` and the non-negative `shore_fit`
on small fixed inputs, hashed, against the digests their plain (unvectorised)
forms gave. A faster kernel must reproduce every bit, at every thread count.

The inputs are built from integers with +, −, ×, ÷ and √ only, so that they
are the same on every machine."""

import hashlib

import numpy as np
import pytest

import _orvane
from fixture_bits import whole_numbers


def digest(result):
    h = hashlib.sha256()

    def add(obj):
        if isinstance(obj, dict):
            for key, value in obj.items():
                h.update(repr(key).encode())
                add(value)
        elif isinstance(obj, (list, tuple)):
            h.update(b"[")
            for value in obj:
                add(value)
        elif isinstance(obj, np.ndarray):
            h.update(f"{obj.dtype}{obj.shape}".encode())
            h.update(np.ascontiguousarray(obj).tobytes())
        elif isinstance(obj, float):
            h.update(np.float64(obj).tobytes())
        else:
            h.update(repr(obj).encode())

    add(result)
    return h.hexdigest()[:16]


def directions(n, seed):
    """Unit vectors from integer vectors (+, ×, √ only)."""
    v = np.random.default_rng(seed).integers(-60, 61, size=(n, 3)).astype(np.float64)
    v[np.all(v == 0, axis=1)] = [1.0, 2.0, 3.0]
    return v / np.sqrt((v * v).sum(axis=1))[:, None]


def series(shape, shells, n_b0, seed):
    """An integer-valued series: per voxel an anisotropic and an isotropic
    part, a signal falling as a rational function of b, and integer noise."""
    rng = np.random.default_rng(seed)
    n_dwi = sum(count for _, count in shells)
    bvals = np.r_[np.zeros(n_b0), np.concatenate([np.full(count, b) for b, count in shells])]
    bvecs = np.r_[np.zeros((n_b0, 3)), directions(n_dwi, seed + 1)]
    n = int(np.prod(shape))
    fibres = directions(n, seed + 2)
    anisotropy = rng.integers(0, 9, size=n) / 8.0
    s0 = rng.integers(600, 1400, size=n).astype(np.float64)
    cos2 = (fibres @ bvecs.T) ** 2
    adc = 1e-3 * (0.5 + anisotropy[:, None] * (2.5 * cos2 - 0.6))
    signal = s0[:, None] / (1.0 + bvals[None, :] * np.maximum(adc, 1e-5))
    signal = whole_numbers(signal + rng.integers(-20, 21, size=signal.shape))
    data = np.maximum(signal, 1.0).reshape(*shape, len(bvals)).astype(np.float32)
    return data, bvals, bvecs


def ss3t_case():
    data, bvals, bvecs = series((5, 4, 4), [(1000.0, 60)], 6, seed=11)
    mask = np.ones(data.shape[:3], bool)
    mask[0, 0, :2] = False
    wm = (np.array([[3.5, 0.0, 0.0, 0.0, 0.0], [1.5, -0.75, 0.25, -0.0625, 0.015625]]), 8)
    gm = (np.array([[3.5], [1.25]]), 0)
    csf = (np.array([[3.5], [0.125]]), 0)
    return data, bvals, bvecs, mask, wm, gm, csf


CASES = {
    "ss3t": (lambda threads: _orvane.ss3t_fit(*ss3t_case(), diagnostics=True, n_threads=threads),
             "65e2ea3744872b83"),
    "ss3t path": (lambda threads: _orvane.ss3t_fit(*ss3t_case(), lmax_candidates=[2, 4, 8], niter=4,
                                                   diagnostics=True, n_threads=threads), "2a40d427bc7367e5"),
    "dti even": (lambda threads: _orvane.dti_fit_restore(
        *series((6, 5, 4), [(1000.0, 30), (2000.0, 32)], 4, seed=21), np.ones((6, 5, 4), bool),
        diagnostics=True, n_threads=threads), "70fc26f81975bae6"),
    "dti odd": (lambda threads: _orvane.dti_fit_restore(
        *series((6, 5, 4), [(800.0, 40), (2500.0, 20)], 5, seed=22), np.ones((6, 5, 4), bool),
        diagnostics=True, max_iter=9, n_threads=threads), "0fd6c2fb165ce966"),
    "qc": (lambda threads: _orvane.qc_assess(
        *series((20, 18, 14), [(1000.0, 30), (2000.0, 33)], 3, seed=31), n_threads=threads,
        min_slice_voxels=20, slice_smoothing_sigma=1.5), "487efca51face9d1"),
    "shore non-negative": (lambda threads: _orvane.shore_fit(
        *series((3, 3, 2), [(1000.0, 30), (2000.0, 30), (3000.0, 30)], 4, seed=41), np.ones((3, 3, 2), bool),
        regularization="l2", non_negative=True, diagnostics=True, n_threads=threads), "896cbcffc96447d5"),
}


@pytest.mark.parametrize("name", list(CASES))
@pytest.mark.parametrize("threads", [1, 4])
def test_results_keep_their_bits(name, threads):
    run, expected = CASES[name]
    assert digest(run(threads)) == expected
