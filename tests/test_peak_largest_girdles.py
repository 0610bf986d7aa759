"""The largest maximum of girdle-shaped ODFs is written. Girdles are flat
along a great circle but for small bumps: the vertex nearest the largest
maximum often lies off the ridge's crest, below a neighbour nearer it, and
is neither a maximum of the samples nor a seed, so the climbs from those
ended at lesser maxima of the ridge. Each fixture's maxima are found here
without the finder (dense sampling, a monotone ascent from every dense
local maximum near the top, a 360-bearing ring), and the finder's largest
peak must be the largest of them."""

import numpy as np
import pytest
from scipy.special import eval_legendre
from scipy.spatial import ConvexHull

peaks = pytest.importorskip("_orvane_test_peaks")

from sphere_points import fibonacci_directions  # noqa: E402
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


POINTS = fibonacci_directions(10000)
_hull = ConvexHull(POINTS).simplices
_pairs = np.unique(np.vstack([_hull[:, [0, 1]], _hull[:, [1, 2]], _hull[:, [2, 0]],
                              _hull[:, [1, 0]], _hull[:, [2, 1]], _hull[:, [0, 2]]]), axis=0)


def frames(d):
    e1 = np.cross(d, np.eye(3)[np.argmin(np.abs(d), axis=1)])
    e1 /= np.linalg.norm(e1, axis=1, keepdims=True)
    return e1, np.cross(d, e1)


def series(c, lmax, d):
    return tournier(d, lmax) @ c


def ascend(c, lmax, d):
    """From each point uphill: Newton steps where the series is concave, else
    along the gradient, within a trust radius, each halved until it rises
    (derivatives by central differences on the tangent plane)."""
    h = 1e-4
    offsets = np.array([(0, 0), (h, 0), (-h, 0), (0, h), (0, -h), (h, h), (-h, -h), (h, -h), (-h, h)])
    out = d.copy()
    trust_all = np.full(len(d), 0.02)
    active = np.arange(len(d))
    for _ in range(200):
        d, trust = out[active], trust_all[active]
        e1, e2 = frames(d)
        pts = d[:, None] + offsets[None, :, :1] * e1[:, None] + offsets[None, :, 1:] * e2[:, None]
        v = series(c, lmax, pts.reshape(-1, 3)).reshape(len(d), 9)
        gx, gy = (v[:, 1] - v[:, 2]) / (2 * h), (v[:, 3] - v[:, 4]) / (2 * h)
        hxx, hyy = (v[:, 1] + v[:, 2] - 2 * v[:, 0]) / h**2, (v[:, 3] + v[:, 4] - 2 * v[:, 0]) / h**2
        hxy = (v[:, 5] + v[:, 6] - v[:, 7] - v[:, 8]) / (4 * h * h)
        det = hxx * hyy - hxy**2
        with np.errstate(all="ignore"):
            newton = np.stack([-(hyy * gx - hxy * gy) / det, -(hxx * gy - hxy * gx) / det], 1)
            g2 = np.maximum(gx * gx + gy * gy, 1e-300)
            bend = (gx * gx * hxx + 2 * gx * gy * hxy + gy * gy * hyy) / g2
            t = np.where(bend < 0, -1.0 / bend, 0.01 / np.sqrt(g2))
        step = np.nan_to_num(np.where(((hxx < 0) & (det > 0))[:, None], newton, t[:, None] * np.stack([gx, gy], 1)))
        step *= np.minimum(1.0, trust / np.maximum(np.linalg.norm(step, axis=1), 1e-300))[:, None]
        scale = np.ones(len(d))
        moved = np.zeros(len(d), bool)
        for _ in range(45):
            todo = np.flatnonzero(~moved)
            if len(todo) == 0:
                break
            trial = d[todo] + (scale[todo] * step[todo, 0])[:, None] * e1[todo] + \
                (scale[todo] * step[todo, 1])[:, None] * e2[todo]
            trial /= np.linalg.norm(trial, axis=1, keepdims=True)
            up = series(c, lmax, trial) > v[todo, 0]
            d[todo[up]] = trial[up]
            moved[todo[up]] = True
            scale[todo[~up]] *= 0.5
        length = np.linalg.norm(step, axis=1) * np.where(moved, scale, 0.0)
        out[active] = d
        trust_all[active] = np.where(moved & (scale == 1.0), np.minimum(2 * trust, 0.3), np.maximum(length, 1e-6))
        active = active[length >= 1e-12]
        if len(active) == 0:
            break
    return out


def largest_two(c, lmax):
    """The largest maximum of the series (direction, value), a maximum on
    its 360-bearing ring of 0.005 rad, and the largest value of the other
    ends."""
    f = series(c, lmax, POINTS)
    lower = np.zeros(len(POINTS), bool)
    np.logical_or.at(lower, _pairs[:, 0], f[_pairs[:, 1]] > f[_pairs[:, 0]])
    starts = np.flatnonzero(~lower & (f > 0.9 * f.max()))
    ends = ascend(c, lmax, POINTS[starts])
    values = series(c, lmax, ends)
    found = []
    for k in np.argsort(-values):
        if all(abs(ends[k] @ e) < np.cos(0.005) for e, _ in found):
            found.append((ends[k], values[k]))
    assert not_maxima(found[0][0][None], c[None], lmax) == []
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
