"""What a maximum of an SH series is, for the dense references that find
every maximum without the peak finder: the tests' (tests/series_maxima.py)
and the bench's (bench/series_maxima.py), which differ only in how many
points start their climbs and how they batch them.

A maximum is the end of an ascent in which every step rises, which goes on
until its steps fall below 1e-11 rad (so that it never stops on a slope),
every point of whose ring of 0.005 rad (at 360 bearings) lies lower. The
ascent's derivatives come from central differences 1e-4 rad apart on the
plane tangent to each point; its step is `proposed_steps`, at most the
trust radius (0.02 rad at first, doubled after a full step up to 0.3 rad,
else the step taken) and halved until the value rises; it ends at a step
shorter than 1e-11 rad, at a step that no halving makes rise, or after
2,000 steps. Of ends within 0.005 rad of each other or of the other's
antipode the highest stands for them."""

import numpy as np

DIFFERENCE = 1e-4
TRUST_START = 0.02
TRUST_MAX = 0.3
SHORTEST_STEP = 1e-11
MOST_STEPS = 2000
MOST_HALVINGS = 40
MERGE = 0.005
RING_RADIUS = 0.005
RING_BEARINGS = 360
# The points of the central differences on a tangent plane, in steps of
# DIFFERENCE along (e1, e2): the point, then +-e1, +-e2, +-(e1 + e2) and
# +-(e1 - e2).
OFFSETS = DIFFERENCE * np.array([(0, 0), (1, 0), (-1, 0), (0, 1), (0, -1), (1, 1), (-1, -1), (1, -1), (-1, 1)],
                                np.float64)


def tangent_frames(d):
    """Two unit vectors spanning the plane tangent at each unit vector of d
    (n, 3); the first lies across the axis d is least along."""
    helper = np.eye(3)[np.argmin(np.abs(d), axis=1)]
    e1 = np.cross(d, helper)
    e1 /= np.linalg.norm(e1, axis=1, keepdims=True)
    return e1, np.cross(d, e1)


def chart_derivatives(v):
    """The gradient (n, 2) and the Hessian's entries hxx, hyy, hxy on the
    tangent plane from the values v (n, 9) at the OFFSETS."""
    h = DIFFERENCE
    gradient = np.column_stack([v[:, 1] - v[:, 2], v[:, 3] - v[:, 4]]) / (2 * h)
    hxx = (v[:, 1] + v[:, 2] - 2 * v[:, 0]) / h**2
    hyy = (v[:, 3] + v[:, 4] - 2 * v[:, 0]) / h**2
    hxy = (v[:, 5] + v[:, 6] - v[:, 7] - v[:, 8]) / (4 * h * h)
    return gradient, hxx, hyy, hxy


def proposed_steps(gradient, hxx, hyy, hxy, trust):
    """Each climb's step on its tangent plane, within its trust radius:
    Newton's where the Hessian is negative definite, elsewhere Newton's on
    the Hessian shifted down by its larger eigenvalue (if positive) plus
    |gradient| / trust, which makes the shifted Hessian negative definite
    and the step no longer than the trust radius."""
    gx, gy = gradient[:, 0], gradient[:, 1]
    concave = (hxx < 0) & (hxx * hyy - hxy**2 > 0)
    larger = 0.5 * (hxx + hyy) + np.hypot(0.5 * (hxx - hyy), hxy)
    shift = np.where(concave, 0.0, np.maximum(larger, 0.0) + np.hypot(gx, gy) / trust)
    a, b = hxx - shift, hyy - shift
    det = a * b - hxy**2
    with np.errstate(divide="ignore", invalid="ignore"):
        step = np.column_stack([-(b * gx - hxy * gy), -(a * gy - hxy * gx)]) / det[:, None]
    step = np.nan_to_num(step)
    length = np.hypot(step[:, 0], step[:, 1])
    return step * np.minimum(1.0, trust / np.maximum(length, 1e-300))[:, None]
