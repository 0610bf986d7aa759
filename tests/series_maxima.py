"""Every maximum of a tournier07 SH series, found without the peak finder,
with the definition of a maximum that the bench's reference
(bench/series_maxima.py) shares (maximum_definition.py): a point every
point of whose ring of 0.005 rad, at 360 bearings, lies lower, reached by an
ascent in which every step rises and which goes on until its steps fall
below 1e-11 rad, so that it never stops on a slope. Vectorised over all
starts of all rows at once; rows whose starts lie below a share of their
largest sample may be left unrefined (`DenseMaxima.maxima`).

1. The series on a dense Fibonacci set of points. Every point of the upper
   half and a margin (z >= -0.2; the series is even) whose value is positive
   and exceeded by none of its neighbours on the points' convex hull starts a
   climb. A series with more than 300 such points ties everywhere (a
   constant ODF): it is left out (None).
2. Each start climbs by the ascent of maximum_definition.py.
3. An end is a maximum when every point of the ring around it lies below it.
   Of ends within 0.005 rad of each other or of the other's antipode the
   highest stands for them."""

import numpy as np

from maximum_definition import (MERGE, MOST_HALVINGS, MOST_STEPS, OFFSETS, RING_BEARINGS, RING_RADIUS, SHORTEST_STEP,
                                TRUST_MAX, TRUST_START, chart_derivatives, proposed_steps, tangent_frames)
from test_export_peaks_rim import tournier

HALF_MARGIN_Z = -0.2
TIED = 300


def fibonacci(n):
    i = np.arange(n) + 0.5
    z = 1.0 - 2.0 * i / n
    phi = np.pi * (1.0 + 5.0**0.5) * i
    r = np.sqrt(1.0 - z * z)
    return np.stack([r * np.cos(phi), r * np.sin(phi), z], axis=1)


class DenseMaxima:
    """The maxima of rows of one degree `lmax`, from `n_points` points."""

    def __init__(self, lmax, n_points=20000):
        from scipy.spatial import ConvexHull

        self.lmax = lmax
        self.points = fibonacci(n_points)
        simplices = ConvexHull(self.points).simplices
        pairs = np.vstack([simplices[:, [0, 1]], simplices[:, [1, 2]], simplices[:, [2, 0]]])
        pairs = np.unique(np.vstack([pairs, pairs[:, ::-1]]), axis=0)
        degree = np.bincount(pairs[:, 0], minlength=n_points)
        first = np.concatenate([[0], np.cumsum(degree)[:-1]])
        # Each point's neighbours, padded with itself.
        self.neighbours = np.tile(np.arange(n_points)[:, None], (1, degree.max()))
        for k in range(degree.max()):
            has = degree > k
            self.neighbours[has, k] = pairs[first[has] + k, 1]
        self.basis = tournier(self.points, lmax)

    def values(self, rows, directions):
        return np.einsum("kc,kc->k", tournier(directions, self.lmax), rows)

    def jets(self, rows, d):
        """Value, gradient and Hessian on each point's chart."""
        e1, e2 = tangent_frames(d)
        points = d[:, None, :] + OFFSETS[None, :, :1] * e1[:, None, :] + OFFSETS[None, :, 1:] * e2[:, None, :]
        v = np.einsum("kpc,kc->kp", tournier(points.reshape(-1, 3), self.lmax).reshape(len(d), 9, -1), rows)
        return (e1, e2, v[:, 0], *chart_derivatives(v))

    def ascend(self, rows, d):
        d = d.copy()
        trust = np.full(len(d), TRUST_START)
        moving = np.ones(len(d), bool)
        for _ in range(MOST_STEPS):
            at = np.flatnonzero(moving)
            if len(at) == 0:
                break
            e1, e2, f, g, hxx, hyy, hxy = self.jets(rows[at], d[at])
            step = proposed_steps(g, hxx, hyy, hxy, trust[at])
            scale = np.ones(len(at))
            rose = np.zeros(len(at), bool)
            for _ in range(MOST_HALVINGS):
                todo = np.flatnonzero(~rose)
                if len(todo) == 0:
                    break
                s = scale[todo, None] * step[todo]
                trial = d[at[todo]] + s[:, :1] * e1[todo] + s[:, 1:] * e2[todo]
                trial /= np.linalg.norm(trial, axis=1, keepdims=True)
                up = self.values(rows[at[todo]], trial) > f[todo]
                d[at[todo[up]]] = trial[up]
                rose[todo[up]] = True
                scale[todo[~up]] *= 0.5
            taken = np.hypot(step[:, 0], step[:, 1]) * np.where(rose, scale, 0.0)
            full = rose & (scale == 1.0)
            trust[at] = np.where(full, np.minimum(2.0 * trust[at], TRUST_MAX), np.maximum(taken, 1e-6))
            moving[at] = taken > SHORTEST_STEP
        return d

    def on_ring_maximum(self, rows, d):
        e1, e2 = tangent_frames(d)
        b = 2 * np.pi * np.arange(RING_BEARINGS) / RING_BEARINGS
        ring = (np.cos(RING_RADIUS) * d[:, None, :] + np.sin(RING_RADIUS) * (
            np.cos(b)[None, :, None] * e1[:, None, :] + np.sin(b)[None, :, None] * e2[:, None, :]))
        around = np.einsum("kpc,kc->kp", tournier(ring.reshape(-1, 3), self.lmax).reshape(len(d), RING_BEARINGS, -1),
                           rows)
        return around.max(axis=1) < self.values(rows, d)

    def maxima(self, rows, least=0.0):
        """Per row, its maxima as (unit direction on the upper half, value),
        largest first; None for a row whose samples tie across the sphere.
        Starts below `least` times the row's largest sample are not refined
        (for rules that keep nothing that low: a maximum lies no more than a
        few 1e-4 of the magnitudes above its nearest dense point)."""
        rows = np.asarray(rows, np.float64)
        values = rows @ self.basis.T
        row_of, starts, out = [], [], []
        for r, f in enumerate(values):
            top = ~(f[self.neighbours] > f[:, None]).any(axis=1) & (f > 0) & (self.points[:, 2] >= HALF_MARGIN_Z)
            top &= f >= least * f.max()
            index = np.flatnonzero(top)
            out.append(None if len(index) > TIED else [])
            if out[-1] is not None:
                row_of += [r] * len(index)
                starts.append(self.points[index])
        if not row_of:
            return out
        row_of = np.asarray(row_of)
        ends = self.ascend(rows[row_of], np.vstack(starts))
        kept = self.on_ring_maximum(rows[row_of], ends)
        reached = self.values(rows[row_of], ends)
        # Highest first, so that of ends at one maximum the highest stands.
        for k in np.argsort(-reached, kind="stable"):
            r, d, value = row_of[k], ends[k], reached[k]
            d = d if d[2] >= 0 else -d
            if kept[k] and all(abs(float(d @ e)) <= np.cos(MERGE) for e, _ in out[r]):
                out[r].append((d, float(value)))
        return out


def axial_degrees(a, b):
    a = np.asarray(a, np.float64) / np.linalg.norm(a)
    b = np.asarray(b, np.float64) / np.linalg.norm(b)
    return float(np.degrees(np.arccos(min(1.0, abs(float(a @ b))))))


def kept_by_rules(maxima, relative, separation, npeaks):
    """The documented rules on a row's maxima; None where they cannot be told
    apart (a maximum within 1e-4 of the threshold, two values within 1e-5 of
    the largest, an axis pair within 0.1 degrees of the separation)."""
    if not maxima:
        return []
    largest = maxima[0][1]
    out = []
    for i, (d, value) in enumerate(maxima):
        share = value / largest
        if abs(share - relative) < 1e-4:
            return None
        if share < relative:
            continue
        if i > 0 and maxima[i - 1][1] - value < 1e-5 * largest:
            return None
        apart = True
        for k, _ in out:
            angle = axial_degrees(k, d)
            if abs(angle - separation) < 0.1:
                return None
            apart &= angle >= separation
        if apart and len(out) < max(npeaks, 1):
            out.append((d, value))
    return out
