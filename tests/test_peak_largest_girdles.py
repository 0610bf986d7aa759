"""The largest maximum of girdle-shaped ODFs is written. Girdles are flat
along a great circle but for small bumps: the vertex nearest the largest
maximum often lies off the ridge's crest, below a neighbour nearer it, and
is neither a maximum of the samples nor a seed, so the climbs from those
ended at lesser maxima of the ridge. Each fixture's maxima are found here
without the finder (`series_maxima`: dense sampling, a monotone ascent
from every dense local maximum near the top, a 360-bearing ring), and the
finder's largest peak must be the largest of them."""

import numpy as np
import pytest
from scipy.special import eval_legendre

peaks = pytest.importorskip("_orvane_test_peaks")

from series_maxima import DenseMaxima  # noqa: E402
from test_export_peaks_maxima import not_maxima  # noqa: E402
from test_export_peaks_rim import tournier  # noqa: E402


def degrees(lmax):
    return np.concatenate([[l] * (2 * l + 1) for l in range(0, lmax + 1, 2)]).astype(float)


def on_circle(axis, angles):
    """Points of the great circle normal to `axis` at `angles`."""
    e1 = np.cross(axis, np.eye(3)[np.argmin(np.abs(axis))])
    e1 /= np.linalg.norm(e1)
    e2 = np.cross(axis, e1)
    return np.cos(angles)[:, None] * e1 + np.sin(angles)[:, None] * e2


def girdle(kind, lmax, seed):
    """A zonal band (the SH of a ring at z = 0 of a random axis, apodised)
    with bumps of 1e-5 to 1e-3 of its height on the circle ("band"), or
    noise of 1e-6 to 1e-3 of l0 on every coefficient ("noisy"); or many
    equal apodised lobes along a great circle, weights 1 + eps N(0, 1)
    ("lobes")."""
    rng = np.random.default_rng(seed)
    axis = rng.normal(size=3)
    axis /= np.linalg.norm(axis)
    l = degrees(lmax)
    taper = np.exp(-l * (l + 1) / ((lmax + 1) * (lmax + 2)))
    if kind == "lobes":
        n = int(rng.integers(lmax // 2, 4 * lmax + 1))
        u = on_circle(axis, rng.uniform(0, np.pi) + np.pi * np.arange(n) / n)
        c = (1 + 10.0 ** rng.uniform(-6, -2) * rng.normal(size=n)) @ (tournier(u, lmax) * taper)
    else:
        c = 2 * np.pi * eval_legendre(l.astype(int), 0.0) * taper * tournier(axis[None], lmax)[0]
        if kind == "band":
            u = on_circle(axis, rng.uniform(0, 2 * np.pi, rng.integers(1, 7)))
            spikes = tournier(u, lmax) * taper ** 2
            top = tournier(u[:1], lmax)[0] @ c
            heights = np.einsum("kn,kn->k", tournier(u, lmax), spikes)
            c = c + (10.0 ** rng.uniform(-5, -3, len(u)) * top / heights) @ spikes
        else:
            c = c + 10.0 ** rng.uniform(-6, -3) * c[0] * rng.normal(size=len(c))
    return (c / abs(c[0])).astype(np.float32)


def largest_two(c, lmax):
    """The two largest maxima of the series (direction, value), each a
    maximum on its 360-bearing ring of 0.005 rad."""
    found = DenseMaxima(lmax, 10000).maxima(c[None], least=0.9)[0]
    assert found is not None and len(found) >= 2
    return found[:2]


# Fixtures the finder lost the largest maximum of before it climbed from the
# vertices that may be nearest a maximum above the largest reached.
FIXTURES = [("band", 16, 34), ("lobes", 16, 18), ("noisy", 12, 50), ("noisy", 16, 22)]


@pytest.mark.parametrize("kind, lmax, seed", FIXTURES, ids=lambda x: str(x))
def test_the_largest_maximum_of_a_girdle_is_written(kind, lmax, seed):
    c = girdle(kind, lmax, seed)
    (top, value), (_, second) = largest_two(c.astype(np.float64), lmax)
    # Far beyond the rounding of a float value: which maximum is the largest
    # is no matter of the last bits (an ascent's end lies at most as high as
    # its maximum, which the finder's value would show).
    assert value - second > 1e-5 * value
    samples = np.maximum(tournier(np.asarray(peaks.hemisphere(), np.float64), lmax) @ c.astype(np.float64), 0)
    for rule in (dict(npeaks=1), dict(npeaks=5, relative_threshold=0.5, min_separation_deg=25.0)):
        for floor in (True, False):
            offsets, directions, values = (np.asarray(x) for x in peaks.find_refined_peaks(
                samples[None].astype(np.float32), c[None], lmax, floor=floor, **rule))
            assert len(values) >= 1
            d = directions[0].astype(np.float64) / np.linalg.norm(directions[0])
            assert abs(d @ top) > np.cos(0.005), (rule, floor)
            assert abs(values[0] - value) < 1e-6 * value
            assert not_maxima(directions, np.repeat(c[None], len(values), 0), lmax) == []
