"""Brute-force numpy references of the fixel QC modes.

A fixel set is (mask, counts, directions, amplitude, affine): `counts` holds
the fixel count of every masked voxel in C order of the grid, `directions`
(N, 3) float32 and `amplitude` (N,) float32 the fixels voxel after voxel.

The references follow the definitions rather than the library's layout:
thresholds from a full sort, the classification over all 26 neighbours at
once, clusters as connected components of the mutual links.
"""

from dataclasses import dataclass
from itertools import product
from math import floor

import numpy as np

STEPS26 = [s for s in product((-1, 0, 1), repeat=3) if s != (0, 0, 0)]


@dataclass
class Fixels:
    mask: np.ndarray
    counts: np.ndarray
    directions: np.ndarray
    amplitude: np.ndarray
    affine: np.ndarray

    def args(self):
        return (self.mask, self.counts, self.directions, self.amplitude, self.affine)

    def voxels(self):
        """(x, y, z) of every masked voxel and the range of its fixels."""
        coords = np.argwhere(self.mask)
        offsets = np.concatenate([[0], np.cumsum(self.counts, dtype=np.int64)])
        return [(tuple(int(c) for c in p), int(offsets[k]), int(offsets[k + 1])) for k, p in enumerate(coords)]

    def fixels_at(self):
        return {p: (a, b) for p, a, b in self.voxels()}


def random_affine(rng):
    """A sheared, rotated, anisotropic voxel-to-world matrix."""
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    linear = q @ np.diag(rng.uniform(0.8, 2.5, 3)) @ (np.eye(3) + 0.15 * rng.normal(size=(3, 3)))
    affine = np.eye(4)
    affine[:3, :3] = linear
    affine[:3, 3] = rng.normal(size=3) * 10
    return affine


def random_fixels(rng, shape=(8, 8, 8), p_mask=0.85, max_fixels=3, affine=None, unit=True):
    mask = rng.random(shape) < p_mask
    counts = rng.integers(0, max_fixels + 1, int(mask.sum())).astype(np.uint32)
    n = int(counts.sum())
    directions = rng.normal(size=(n, 3))
    if unit:
        directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    else:
        directions *= rng.uniform(0.5, 2.0, (n, 1))
    amplitude = rng.random(n).astype(np.float32)
    if affine is None:
        affine = random_affine(rng)
    return Fixels(mask, counts, directions.astype(np.float32), amplitude, np.asarray(affine, dtype=np.float64))


def otsu(values):
    v = np.asarray(values, dtype=np.float32)
    if v.size == 0:
        return np.float32(0)
    finite = v[~np.isnan(v)]
    lo = np.float32(finite.min()) if finite.size else np.float32(np.inf)
    hi = np.float32(finite.max()) if finite.size else np.float32(-np.inf)
    if not np.isfinite(lo) or not np.isfinite(hi) or lo >= hi:
        return lo if lo > 0 else np.float32(0)
    with np.errstate(all="ignore"):
        position = ((v - lo) / np.float32(hi - lo) * np.float32(255)).astype(np.float64)
    rounded = np.sign(position) * np.floor(np.abs(position) + 0.5)
    bins = np.where(np.isnan(rounded), 0, np.clip(rounded, 0, 255)).astype(int)
    hist = np.bincount(bins, minlength=256)
    total = sum(float(t) * float(hist[t]) for t in range(256))
    w_back, s_back, best, best_t = 0, 0.0, -np.inf, 0
    for t in range(256):
        w_back += int(hist[t])
        if w_back == 0:
            continue
        w_fore = v.size - w_back
        if w_fore == 0:
            break
        s_back += float(t) * float(hist[t])
        between = (s_back / w_back - (total - s_back) / w_fore) ** 2 * (float(w_fore) * float(w_back))
        if between > best:
            best, best_t = between, t
    return np.float32(lo + np.float32(hi - lo) * (np.float32(best_t) / np.float32(255)))


def quantile(values, q):
    values = np.sort(np.asarray(values, dtype=np.float32))
    if values.size == 0:
        return None
    return values[floor(values.size * float(np.float32(q)))]


def resolve(values, rule, value):
    if rule == "otsu":
        return otsu(values)
    if rule == "zero":
        return np.float32(0)
    if rule == "off":
        return None
    if rule == "override":
        return np.float32(value)
    return quantile(values, value)


def passes(rule, t, m):
    if rule == "off":
        return True
    if rule == "quantile":
        return t is not None and m >= t
    return m > (np.float32(0) if t is None else t)


def continuity(fx, rule="off", value=0.0, angle=15.0):
    shape = fx.mask.shape
    metric = np.zeros(shape, np.float32)
    dominant = np.zeros(shape + (3,), np.float64)
    with_fixels = 0
    for p, a, b in fx.voxels():
        if a == b:
            continue
        j = a + int(np.argmax(fx.amplitude[a:b]))  # the first of equal maxima
        metric[p] = fx.amplitude[j]
        dominant[p] = fx.directions[j].astype(np.float64)
        with_fixels += 1
    squared = dominant[..., 0] ** 2 + dominant[..., 1] ** 2 + dominant[..., 2] ** 2
    population = metric.ravel() if rule == "otsu" else metric[squared > 0]
    t = resolve(population, rule, value)
    cos_a = np.cos(float(np.float32(angle)) * 0.017453292519943295)
    inverse = np.linalg.inv(fx.affine[:3, :3])

    def aligned(d, q):
        if not all(0 <= q[i] < shape[i] for i in range(3)):
            return False
        nd = dominant[q]
        lengths = np.linalg.norm(d) * np.linalg.norm(nd)
        return lengths > 0 and abs(d @ nd) >= lengths * cos_a

    evaluated = connected = 0
    evaluated_sum = connected_sum = 0.0
    for p in np.ndindex(shape):
        d = dominant[p]
        if squared[p] == 0 or not passes(rule, t, metric[p]):
            continue
        evaluated += 1
        evaluated_sum += float(metric[p])
        u = inverse @ d
        u /= np.linalg.norm(u)
        step = (np.sign(u) * np.floor(np.abs(u) + 0.5)).astype(int)
        ahead = tuple(np.add(p, step))
        behind = tuple(np.subtract(p, step))
        if aligned(d, ahead) or aligned(d, behind):
            connected += 1
            connected_sum += float(metric[p])
    return {
        "coherence": connected_sum / evaluated_sum if evaluated_sum > 0 else None,
        "threshold": t,
        "evaluated_voxels": evaluated,
        "connected_voxels": connected,
        "voxels_with_fixels": with_fixels,
    }


def _unit_steps(linear, dtype):
    out = {}
    for s in STEPS26:
        w = linear @ np.asarray(s, dtype=np.float64)
        out[s] = ((w / np.linalg.norm(w)).astype(dtype), float(np.linalg.norm(w)))
    return out


def _abs_dot32(a, b):
    return abs(a[0] * b[0] + a[1] * b[1] + a[2] * b[2])


def classification(fx, rule="off", value=0.0, angle=15.0):
    """A candidate is supported when some in-mask neighbour among the 26 lies
    along its axis and holds a candidate agreeing with it."""
    t = resolve(fx.amplitude, rule, value)
    candidate = np.array([passes(rule, t, m) for m in fx.amplitude], dtype=bool)
    cos_a = np.float32(np.cos(np.float32(np.float32(angle) * np.float32(0.017453292))))
    steps = _unit_steps(fx.affine[:3, :3], np.float32)
    at = fx.fixels_at()
    classes = candidate.astype(np.uint8)
    for p, a0, a1 in fx.voxels():
        for a in range(a0, a1):
            if not candidate[a]:
                continue
            d = fx.directions[a]
            for s in STEPS26:
                q = (p[0] + s[0], p[1] + s[1], p[2] + s[2])
                if q not in at or _abs_dot32(steps[s][0], d) < cos_a:
                    continue
                b0, b1 = at[q]
                if any(candidate[b] and _abs_dot32(fx.directions[b], d) >= cos_a for b in range(b0, b1)):
                    classes[a] = 2
                    break
    m = fx.amplitude.astype(np.float64)
    supported, unsupported = m[classes == 2].sum(), m[classes == 1].sum()
    n_sup, n_unsup = int((classes == 2).sum()), int((classes == 1).sum())
    total = supported + unsupported
    return {
        "qc_class": classes,
        "threshold": t,
        "n_supported": n_sup,
        "n_unsupported": n_unsup,
        "support_ratio": n_sup / n_unsup if n_unsup else None,
        "supported_fraction": supported / total if total > 0 else None,
        "unsupported_fraction": unsupported / total if total > 0 else None,
    }


def clusters(fx, rule="off", value=0.0, angle=15.0):
    """Best links ahead and behind, the mutual ones, then connected components
    (union-find), each mutual pair's distance counted once."""
    t = resolve(fx.amplitude, rule, value)
    n = fx.amplitude.size
    passing = np.array([passes(rule, t, m) for m in fx.amplitude], dtype=bool)
    cos_a = np.cos(float(np.float32(angle)) * 0.017453292519943295)
    steps = _unit_steps(fx.affine[:3, :3], np.float64)
    at = fx.fixels_at()
    voxel = {}
    for p, a, b in fx.voxels():
        for f in range(a, b):
            voxel[f] = p
    d64 = fx.directions.astype(np.float64)
    norms = np.linalg.norm(d64, axis=1)
    unit = np.where(norms[:, None] > 0, d64 / np.where(norms > 0, norms, 1)[:, None], d64)

    def best(f, axis):
        found, score_best = None, -np.inf
        for s in STEPS26:
            e, length = steps[s]
            along = e @ axis
            if not along >= 0.8191520442889918:
                continue
            q = tuple(np.add(voxel[f], s))
            if q not in at:
                continue
            for j in range(*at[q]):
                if not passing[j]:
                    continue
                c = axis @ unit[j]
                if abs(c) >= cos_a and abs(c) * along > score_best:
                    score_best = abs(c) * along
                    found = (j, 1 if c > 0 else 0, length)
        return found

    links = {f: (best(f, unit[f]), best(f, -unit[f])) for f in range(n) if passing[f]}
    mutual = {f: [] for f in links}
    pairs = []
    for f, ends in links.items():
        for slot, link in enumerate(ends):
            if link is None:
                continue
            j, back, length = link
            other = links[j][back]
            if other is not None and other[0] == f and other[1] == slot:
                mutual[f].append(j)
                if f < j:
                    pairs.append((f, j, length))

    parent = {f: f for f in links}

    def root(f):
        while parent[f] != f:
            parent[f] = parent[parent[f]]
            f = parent[f]
        return f

    for f, j, _ in pairs:
        parent[root(f)] = root(j)
    length_of = {root(f): 0.0 for f in links}
    for f, j, length in pairs:
        length_of[root(f)] += length
    closed = {r: True for r in length_of}
    for f in links:
        if len(mutual[f]) != 2:
            closed[root(f)] = False

    m = fx.amplitude.astype(np.float64)
    weight = sum(m[f] for f in links)
    weighted = sum(m[f] * length_of[root(f)] for f in links)
    w20 = sum(m[f] for f in links if length_of[root(f)] >= 20.0)
    w40 = sum(m[f] for f in links if length_of[root(f)] >= 40.0)
    return {
        "threshold": t,
        "evaluated_fixels": len(links),
        "n_clusters": len(length_of),
        "n_closed_clusters": sum(closed.values()),
        "cluster_lengths": sorted(length_of.values()),
        "max_cluster_length": max(length_of.values()) if length_of else None,
        "mean_cluster_length": weighted / weight if weight > 0 else None,
        "fraction_20mm": w20 / weight if weight > 0 else None,
        "fraction_40mm": w40 / weight if weight > 0 else None,
    }
