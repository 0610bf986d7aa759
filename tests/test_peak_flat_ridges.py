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
the 72 bearings the finder probes.

Steps on a ridge: a point where the series has a strict maximum, but whose
ring rises along an arc of bearings narrower than those 72 bearings' 5
degree spacing, because the ridge goes on rising past a step. The climbs'
curvature, or the 72 bearings, took such points for maxima: one on an SS3T
fit (3 b=0 + 30 directions, a dropout, rotated; its ring rises by 9e-9 of
the largest value over 2.2 degrees of bearing), where it took the place of
a kept maximum at 0.028 of the largest under five peaks, and one on the
ripple ring of a sharp lobe near the rim (rising by 2e-10 at one bearing
in 360)."""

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


RIDGE_STEPS = {
    "fitted": (8, [
        0.25197646, -0.0443199314, -0.0724189058, -0.0223128684, -0.0781304911, -0.0508807003, -0.155334935,
        0.121736579, -0.0711610466, -0.0357440002, -0.00720158033, 0.0365756378, -0.0738448948, 0.0266409777,
        0.0769352391, 0.00741935289, -0.00270846114, 0.0380436778, 0.0264660474, -0.0167153291, -0.0142900478,
        -0.0464199223, -0.00851928908, -0.0329370983, -0.00101789262, -0.00491821626, -0.0101551125, -0.0159746595,
        -0.0464707315, 0.00820139609, 0.00131104956, -0.0251118094, 0.00182171329, 0.0317910053, -0.00640870025,
        0.0176087543, -0.00144641649, 0.0118363025, 0.00376240886, -0.0149038499, 0.0152793014, 0.0132300323,
        -0.0189702138, 0.0316791311, -0.0360295698]),
    "ripple near the rim": (8, [
        1.18434715, -2.0, 0.0515366644, -1.16429138, -0.0589590855, 0.269913197, -0.454984576, 0.0785664618,
        1.28289461, -0.0702501833, 0.867738724, 0.0803677663, -0.173135087, 0.0519448183, -1.65496838, 1.07968652,
        -0.0343053937, 0.228868172, -0.0767437816, -0.779301226, 0.0637910664, -0.542233765, -0.0729783922,
        0.105171844, -0.0507397428, 0.832488835, 0.0710116029, -0.459590584, 0.33816275, -0.0487958267,
        -0.442156374, 0.026382437, -0.114051513, 0.054290019, 0.405612707, -0.0440894626, 0.285147071, 0.0504393205,
        -0.054740116, 0.0358942635, -0.414852858, -0.0546112061, 0.188212857, -0.0159479734, 0.568535447]),
}


@pytest.mark.parametrize("name", RIDGE_STEPS)
@pytest.mark.parametrize("npeaks", [5, 8])
def test_no_step_on_a_ridge_is_written_as_a_maximum(name, npeaks):
    lmax, coefficients = RIDGE_STEPS[name]
    c = np.asarray(coefficients, np.float32)
    vertices = peaks.hemisphere()
    odf = (tournier(vertices, lmax) @ c.astype(np.float64)).astype(np.float32)
    offsets, directions, values = peaks.find_refined_peaks(odf[None], c[None], lmax, npeaks=npeaks,
                                                           relative_threshold=0.02, min_separation_deg=0.0)
    assert len(directions) > 0
    bad = not_maxima(directions, np.repeat(c[None], len(directions), axis=0), lmax)
    assert bad == [], [(directions[k].tolist(), float(values[k])) for k in bad]
