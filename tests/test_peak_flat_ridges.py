"""Peaks on ridges flat to parts in 1e7 of the largest value: a zonal band
around an axis near z (its crest the rim of the sampled half), apodised,
with one to three bumps of 1e-7 to 1e-3 of its height on the crest, at lmax
16 and 20 and a relative threshold of 0.02 (the band's lower side rings
hold maxima too). The coefficients are rounded to whole multiples of
2^-24, so the fixtures' bits are the same on every machine. Every written point
must be a maximum as a reader judges one (no point of a ring 0.005 rad
around it, at 360 bearings, in double precision, at or above it), and no
two written peaks may lie at one maximum: where both pass the ring test,
each holds a maximum within 0.005 rad of it, so two more than 0.01 rad
apart hold two. An ascent that stopped where it rose by less than a share
of the coefficients' magnitudes left ends 0.3 to 7 degrees short of the
maximum on such ridges, with a ring that rises along an arc narrower than
the 72 bearings the finder probes."""

import numpy as np
import pytest
from scipy.special import eval_legendre

peaks = pytest.importorskip("_orvane_test_peaks")

from fixture_bits import whole_numbers  # noqa: E402
from test_export_peaks_maxima import not_maxima  # noqa: E402
from test_export_peaks_rim import tournier  # noqa: E402

RING_RADIUS = 0.005


def degrees(lmax):
    return np.concatenate([[l] * (2 * l + 1) for l in range(0, lmax + 1, 2)]).astype(float)


def flat_ridge(lmax, seed):
    rng = np.random.default_rng(seed)
    l = degrees(lmax)
    axis = np.array([*rng.normal(size=2) * 0.05, 1.0])
    axis /= np.linalg.norm(axis)
    taper = np.exp(-rng.uniform(0.5, 2) * l * (l + 1) / ((lmax + 1) * (lmax + 2)))
    c = 2 * np.pi * eval_legendre(l.astype(int), 0.0) * taper * tournier(axis[None], lmax)[0]
    e1 = np.cross(axis, [1.0, 0.0, 0.0])
    e1 /= np.linalg.norm(e1)
    e2 = np.cross(axis, e1)
    angles = rng.uniform(0, 2 * np.pi, rng.integers(1, 4))
    u = np.cos(angles)[:, None] * e1 + np.sin(angles)[:, None] * e2
    bumps = tournier(u, lmax) * taper**2
    top = tournier(u[:1], lmax)[0] @ c
    heights = np.einsum("kn,kn->k", tournier(u, lmax), bumps)
    c = c + (10.0 ** rng.uniform(-7, -3, len(u)) * top / heights) @ bumps
    # Whole multiples of 2^-24, then the float32 nearest: no machine's
    # kernels change them.
    return (whole_numbers(c / abs(c[0]) * 2.0**24) / 2.0**24).astype(np.float32)


# (lmax, seed): each wrote a point whose ring rises by 1e-11 to 1e-9 of the
# largest value (or, for (16, 33), two peaks within 0.01 rad), before the
# ascent followed a ridge's crest to its maximum.
DESIGNS = [(16, 2), (16, 20), (16, 31), (16, 33), (16, 69), (20, 20), (20, 29), (20, 43), (20, 93)]


@pytest.mark.parametrize("lmax, seed", DESIGNS, ids=lambda x: str(x))
def test_every_peak_on_a_flat_ridge_is_a_maximum_of_its_own(lmax, seed):
    c = flat_ridge(lmax, seed)
    vertices = peaks.hemisphere()
    odf = (tournier(vertices, lmax) @ c.astype(np.float64)).astype(np.float32)
    offsets, directions, values = peaks.find_refined_peaks(odf[None], c[None], lmax, npeaks=8,
                                                           relative_threshold=0.02, min_separation_deg=0.0)
    assert len(directions) > 0
    bad = not_maxima(directions, np.repeat(c[None], len(directions), axis=0), lmax)
    assert bad == [], [(directions[k].tolist(), float(values[k])) for k in bad]
    u = np.asarray(directions, np.float64)
    u /= np.linalg.norm(u, axis=1, keepdims=True)
    cosines = np.abs(u @ u.T)
    np.fill_diagonal(cosines, 0.0)
    assert cosines.max() < np.cos(2 * RING_RADIUS), "two peaks within 0.01 rad"
