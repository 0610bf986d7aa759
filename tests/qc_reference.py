"""Independent NumPy/SciPy computations of the DWI quality metrics, written
from their definitions, for the QC tests to compare against."""

import math

import numpy as np
from scipy.ndimage import gaussian_filter1d


def _norm(v):
    return math.sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2])


def _dot(a, b):
    return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]


def q_vectors(bvals, bvecs):
    return [tuple(math.sqrt(b if b > 0 else 0.0) * float(c) for c in g) for b, g in zip(bvals, bvecs)]


def dwi_indices(bvals, bvecs, threshold):
    """The volumes whose b·|g|² is above the threshold (a NaN one never is)."""
    return [k for k, (b, g) in enumerate(zip(bvals, bvecs)) if b * _dot(g, g) > threshold]


def _pick(candidates):
    """First candidate, replaced only by a strictly smaller distance."""
    best = None
    for j, d in candidates:
        if best is None or d < best[1]:
            best = (j, d)
    return best


def neighbor_pairs(bvals, bvecs, threshold=50.0):
    q = q_vectors(bvals, bvecs)
    dwi = dwi_indices(bvals, bvecs, threshold)
    pairs = []
    for i in dwi:
        cands = []
        for j in dwi:
            if j == i:
                continue
            dm = _norm([q[i][k] - q[j][k] for k in range(3)])
            dp = _norm([q[i][k] + q[j][k] for k in range(3)])
            cands.append((j, float(np.fmin(dm, dp))))
        best = _pick(cands)
        if best is not None:
            pairs.append((i, best[0]))
    return pairs


def contrast_pairs(bvals, bvecs, threshold=50.0):
    q = q_vectors(bvals, bvecs)
    dwi = dwi_indices(bvals, bvecs, threshold)
    pairs = []
    with np.errstate(all="ignore"):
        for i in dwi:
            qi = np.array(q[i])
            s = np.float64(_dot(qi, qi))
            m = np.sqrt(s)
            tol = np.fmax(m, 1.0) * 1e-8
            cands = []
            for j in dwi:
                if j == i:
                    continue
                qj = np.array(q[j])
                t = np.float64(_dot(qi, qj)) / s
                p = qj - t * qi
                length = np.sqrt((p[0] * p[0] + p[1] * p[1]) + p[2] * p[2])
                if length <= tol:
                    continue
                c = p * m / length
                cands.append((j, _norm(qj - c)))
            best = _pick(cands)
            if best is not None:
                pairs.append((i, best[0]))
    return pairs


def corr(data, mask, a, b):
    x = data[..., a][mask].astype(np.float64)
    y = data[..., b][mask].astype(np.float64)
    return np.corrcoef(x, y)[0, 1]


def ndc(data, bvals, bvecs, mask=None, threshold=50.0):
    mask = np.ones(data.shape[:3], bool) if mask is None else mask
    pairs = neighbor_pairs(bvals, bvecs, threshold)
    if not pairs:
        return None
    return float(np.mean([corr(data, mask, i, j) for i, j in pairs]))


def contrast_means(data, bvals, bvecs, mask=None, threshold=50.0):
    """(mean correlation with the neighbour, mean correlation with the
    contrast volume) over the triples, or None without a triple."""
    mask = np.ones(data.shape[:3], bool) if mask is None else mask
    neighbor = dict(neighbor_pairs(bvals, bvecs, threshold))
    triples = [(i, neighbor[i], c) for i, c in contrast_pairs(bvals, bvecs, threshold) if i in neighbor]
    if not triples:
        return None
    rn = np.mean([corr(data, mask, i, n) for i, n, _ in triples])
    rc = np.mean([corr(data, mask, i, c) for i, _, c in triples])
    return float(rn), float(rc)


def contrast_ratio(data, bvals, bvecs, mask=None, threshold=50.0):
    means = contrast_means(data, bvals, bvecs, mask, threshold)
    return None if means is None else means[0] / means[1]


def smooth_in_plane(volume, axis, sigma):
    """Gaussian smoothing along the two axes other than `axis`, ascending,
    each pass in double precision and stored as float32."""
    out = volume.astype(np.float32)
    if sigma == 0 or int(4.0 * sigma + 0.5) == 0:
        return out
    for a in (k for k in range(3) if k != axis):
        out = gaussian_filter1d(out.astype(np.float64), sigma, axis=a, mode="reflect", truncate=4.0)
        out = out.astype(np.float32)
    return out


def outlier_ratios(data, mask=None, axis=2, min_voxels=100, sigma=2.0):
    n_vol = data.shape[3]
    n_sl = data.shape[axis]
    mask = np.ones(data.shape[:3], bool) if mask is None else mask
    ratio = np.full((n_vol, n_sl), np.nan)
    for v in range(n_vol):
        sm = np.moveaxis(smooth_in_plane(data[..., v], axis, sigma), axis, 0).astype(np.float64)
        mk = np.moveaxis(mask, axis, 0)
        for s in range(1, n_sl - 1):
            sel = mk[s]
            if sel.sum() < min_voxels or sel.sum() == 0:
                continue
            c, p, n = sm[s][sel], sm[s - 1][sel], sm[s + 1][sel]
            num = np.abs(c - (p + n) * 0.5).sum()
            den = (np.abs(n - p) * 0.5).sum()
            ratio[v, s] = num / den if den > 0 else np.nan
    return ratio


def random_table(rng, n_b0, shells, unit=True):
    """b-values and directions: `n_b0` b=0 volumes, then shells {b: count}."""
    bvals = [0.0] * n_b0
    for b, count in shells.items():
        bvals += [float(b)] * count
    g = rng.normal(size=(len(bvals), 3))
    if unit:
        g /= np.linalg.norm(g, axis=1)[:, None]
    g[:n_b0] = 0.0
    return np.array(bvals), g


def smooth_phantom(shape, n_volumes, rng):
    """Smooth, positive volumes whose slices vary gently."""
    grids = np.meshgrid(*[np.linspace(-1, 1, n) for n in shape], indexing="ij")
    r2 = sum(g * g for g in grids)
    vols = []
    for v in range(n_volumes):
        w = rng.uniform(0.5, 1.5, size=3)
        vols.append(100.0 * np.exp(-(w[0] * grids[0] ** 2 + w[1] * grids[1] ** 2 + w[2] * grids[2] ** 2)) + 20.0 * (1 - r2 / 3))
    data = np.stack(vols, axis=-1).astype(np.float32)
    data += rng.normal(scale=0.05, size=data.shape).astype(np.float32)
    return data
