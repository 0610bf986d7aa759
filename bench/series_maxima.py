"""Every maximum of an SH series on the sphere, found without the peak finder,
for the benchmarks that judge the finder's peaks (DIPY's tournier07 basis,
`real_sh_tournier(legacy=False)`, evaluated in double precision).

1. The series on 40,000 Fibonacci points. Every point of the upper half and
   a margin (z >= -0.2; the series is even) whose value is positive and
   exceeded by none of its neighbours on the points' convex hull starts a
   climb. A series with more than 300 such points ties everywhere (a
   constant ODF): it is left out (None).
2. Each start climbs by the ascent of tests/maximum_definition.py, which
   the tests' reference shares.
3. An end is a maximum when every point of a ring 0.005 rad around it (360
   bearings) lies below it. Of ends within 0.005 rad of each other or of the
   other's antipode the highest stands for them.
"""

import sys
from pathlib import Path

import numpy as np

from common import fibonacci_directions, tournier

# The definition of a maximum, shared with the tests' reference. Appended, so
# that the tests' own series_maxima never stands in for this module.
sys.path.append(str(Path(__file__).resolve().parent.parent / "tests"))
from maximum_definition import (MERGE, MOST_HALVINGS, MOST_STEPS, OFFSETS, RING_BEARINGS, RING_RADIUS,  # noqa: E402
                                SHORTEST_STEP, TRUST_MAX, TRUST_START, chart_derivatives, proposed_steps,
                                tangent_frames)

DENSE = 40000
HALF_MARGIN_Z = -0.2
TIED = 300
RING_BATCH = 256


def series_values(rows, lmax, points):
    """Row k's series at points[k, j]: rows (k, c), points (k, p, 3) -> (k, p)."""
    k, p = points.shape[:2]
    return np.einsum("kpc,kc->kp", tournier(points.reshape(-1, 3), lmax).reshape(k, p, -1), rows)


class DenseSphere:
    """The 40,000 points, each one's neighbours on their convex hull (padded
    with the point itself, which never exceeds itself), and the basis at the
    points per lmax."""

    def __init__(self):
        from scipy.spatial import ConvexHull

        self.points = fibonacci_directions(DENSE)
        faces = ConvexHull(self.points).simplices
        edges = np.vstack([faces[:, [0, 1]], faces[:, [1, 2]], faces[:, [2, 0]]])
        edges = np.unique(np.vstack([edges, edges[:, ::-1]]), axis=0)  # sorted by the first point
        degree = np.bincount(edges[:, 0], minlength=DENSE)
        first = np.concatenate([[0], np.cumsum(degree)[:-1]])
        self.neighbours = np.repeat(np.arange(DENSE)[:, None], degree.max(), axis=1)
        self.neighbours[edges[:, 0], np.arange(len(edges)) - first[edges[:, 0]]] = edges[:, 1]
        self.may_start = self.points[:, 2] >= HALF_MARGIN_Z
        self.bases = {}

    def starts(self, rows, lmax):
        """Per row the indices of the points that start a climb, or None for a
        series that ties everywhere."""
        if lmax not in self.bases:
            self.bases[lmax] = tournier(self.points, lmax)
        values = rows @ self.bases[lmax].T
        out = []
        for f in values:
            exceeded = (f[self.neighbours] > f[:, None]).any(axis=1)
            chosen = np.flatnonzero(~exceeded & (f > 0) & self.may_start)
            out.append(None if len(chosen) > TIED else chosen)
        return out


def local_model(rows, lmax, d):
    """At each unit vector of d: its tangent frame, the value, the gradient and
    the Hessian on the tangent plane by central differences."""
    e1, e2 = tangent_frames(d)
    points = d[:, None] + OFFSETS[None, :, :1] * e1[:, None] + OFFSETS[None, :, 1:] * e2[:, None]
    v = series_values(rows, lmax, points)
    return (e1, e2, v[:, 0], *chart_derivatives(v))


def climb(rows, lmax, d):
    """The monotone ascent from each unit vector of d (row k's series from
    d[k]); returns the ends and how many climbs were still moving after the
    last allowed step."""
    d = d.copy()
    moving = np.ones(len(d), bool)
    trust = np.full(len(d), TRUST_START)
    for _ in range(MOST_STEPS):
        idx = np.flatnonzero(moving)
        if len(idx) == 0:
            break
        e1, e2, here, gradient, hxx, hyy, hxy = local_model(rows[idx], lmax, d[idx])
        step = proposed_steps(gradient, hxx, hyy, hxy, trust[idx])
        scale = np.ones(len(idx))
        rose = np.zeros(len(idx), bool)
        for _ in range(MOST_HALVINGS):
            todo = np.flatnonzero(~rose)
            if len(todo) == 0:
                break
            s = scale[todo, None] * step[todo]
            trial = d[idx[todo]] + s[:, :1] * e1[todo] + s[:, 1:] * e2[todo]
            trial /= np.linalg.norm(trial, axis=1, keepdims=True)
            up = series_values(rows[idx[todo]], lmax, trial[:, None])[:, 0] > here[todo]
            d[idx[todo[up]]] = trial[up]
            rose[todo[up]] = True
            scale[todo[~up]] *= 0.5
        taken = np.hypot(step[:, 0], step[:, 1]) * np.where(rose, scale, 0.0)
        full = rose & (scale == 1.0)
        trust[idx] = np.where(full, np.minimum(2 * trust[idx], TRUST_MAX), np.maximum(taken, 1e-6))
        moving[idx] = taken > SHORTEST_STEP
    return d, int(moving.sum())


def ring_judge(rows, lmax, d):
    """(is a maximum, value) at each unit vector of d on row k's series: a
    maximum when every point of the ring around it lies below it."""
    bearings = 2 * np.pi * np.arange(RING_BEARINGS) / RING_BEARINGS
    maximum = np.zeros(len(d), bool)
    value = np.zeros(len(d))
    for at in range(0, len(d), RING_BATCH):
        part = slice(at, at + RING_BATCH)
        e1, e2 = tangent_frames(d[part])
        ring = (np.cos(RING_RADIUS) * d[part, None]
                + np.sin(RING_RADIUS) * (np.cos(bearings)[None, :, None] * e1[:, None]
                                         + np.sin(bearings)[None, :, None] * e2[:, None]))
        values = series_values(rows[part], lmax, np.concatenate([d[part, None], ring], axis=1))
        value[part] = values[:, 0]
        maximum[part] = values[:, 1:].max(axis=1) < values[:, 0]
    return maximum, value


def unit_rows(directions):
    d = np.asarray(directions, np.float64).reshape(-1, 3)
    return d / np.linalg.norm(d, axis=1, keepdims=True)


def series_maxima(rows, lmax, dense):
    """Per row (float64, tournier07) its maxima as (directions (m, 3), values
    (m,)), highest first, each direction in the upper half; None for a series
    that ties everywhere. Also the tally of the climbs: started, ended on no
    maximum of the ring, stopped by the step limit."""
    rows = np.asarray(rows, np.float64)
    starts = dense.starts(rows, lmax)
    of_row = np.concatenate([np.full(len(s), r) for r, s in enumerate(starts) if s is not None] + [np.zeros(0, int)])
    points = np.concatenate([s for s in starts if s is not None] + [np.zeros(0, int)])
    ends, unfinished = climb(rows[of_row], lmax, dense.points[points])
    is_maximum, values = ring_judge(rows[of_row], lmax, ends) if len(ends) else (np.zeros(0, bool), np.zeros(0))
    ends = np.where(ends[:, 2:] < 0, -ends, ends)
    out = [None if s is None else (np.zeros((0, 3)), np.zeros(0)) for s in starts]
    cos_merge = np.cos(MERGE)
    for r in np.unique(of_row[is_maximum]):
        mine = np.flatnonzero((of_row == r) & is_maximum)
        mine = mine[np.argsort(-values[mine], kind="stable")]
        kept = []
        for k in mine:
            if all(abs(ends[k] @ ends[j]) <= cos_merge for j in kept):
                kept.append(k)
        out[r] = (ends[kept], values[kept])
    tally = dict(climbs=len(ends), not_maxima=int((~is_maximum).sum()), unfinished=unfinished)
    return out, tally
