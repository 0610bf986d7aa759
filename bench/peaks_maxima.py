"""Whether every peak the exports write is a maximum of its ODF's SH series,
for two build trees side by side ("before" and "after").

    ORVANE_BUILD_DIR=build/dev python3 bench/peaks_maxima.py --before build/base

Each tree runs in its own process (the module of one tree per process).

- DIPY's small_64D, small_101D and small_25, masks from `b0_mask`, SHORE
  (radial order 6, zeta 700) fitted with `regularization="l2"` and with the
  default, exported by `shore_export` to a tul directory; and SS3T on
  small_64D as the single-shell example runs it. Per run: the peaks written;
  those that are not maxima by the ring test (some point of a ring 0.005 rad
  around the written direction, 360 bearings, not below it on the same SH) and
  by DIPY's dense-sphere maxima (`peak_directions` 0.5 / 25 degrees on
  repulsion724 subdivided twice: a peak more than 3 degrees from every
  maximum); the peaks written for isotropic ODFs (every l > 0 coefficient 0);
  and the pairs of one voxel closer than 25 degrees.
"""

import argparse
import pickle
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from common import results_of_both_trees, single_shell_chain, tournier, use_build_tree  # noqa: E402

use_build_tree()
ROOT = HERE.parent
SETS = ("small_64D", "small_101D", "small_25")
RING_RADIUS = 0.005
RING_POINTS = 360


def load_set(name):
    import nibabel as nib
    from dipy.data import get_fnames

    fdata, fbval, fbvec = get_fnames(name=name)
    data = np.asarray(nib.load(str(fdata)).get_fdata(), np.float32)
    bvals = np.loadtxt(fbval)
    bvecs = np.loadtxt(fbvec)
    bvecs = np.ascontiguousarray(bvecs.T if bvecs.shape[0] == 3 else bvecs)
    return data, bvals, bvecs


def runs(scratch):
    import _orvane
    from peaks_rim import read_tul

    out = {}
    for name in SETS:
        data, bvals, bvecs = load_set(name)
        mask = np.asarray(_orvane.b0_mask(data, bvals), bool)
        for fit_name, options in (("l2", dict(regularization="l2")), ("default", {})):
            try:
                fit = _orvane.shore_fit(data, bvals, bvecs, mask, radial_order=6, zeta=700.0, **options)
            except ValueError as refusal:
                out[f"{name} SHORE {fit_name}"] = str(refusal)
                continue
            coefficients = np.ascontiguousarray(fit["coefficients"], np.float32)
            folder = scratch / f"{name}-{fit_name}"
            _orvane.shore_export(str(folder), coefficients, np.eye(4), 6, 700.0, mask, format="tul-directory",
                                 microstructure=False)
            out[f"{name} SHORE {fit_name}"] = read_tul(folder)
    data, bvals, bvecs = load_set("small_64D")
    mask = np.asarray(_orvane.b0_mask(data, bvals), bool)
    wm, gm, csf, lmax_wm, responses = single_shell_chain(_orvane, data, bvals, bvecs, mask)
    _orvane.ss3t_export(str(scratch / "ss3t"), np.eye(4), mask, wm, gm, csf, lmax_wm, *responses,
                        format="tul-directory")
    out["small_64D SS3T example"] = read_tul(scratch / "ss3t")
    return out


def child(out_path):
    with tempfile.TemporaryDirectory() as tmp:
        result = runs(Path(tmp))
    with open(out_path, "wb") as f:
        pickle.dump(result, f)


# --- judging the peaks -----------------------------------------------------------------------------------------


def ring(direction, radius=RING_RADIUS, points=RING_POINTS):
    d = np.asarray(direction, np.float64)
    d = d / np.linalg.norm(d)
    e1 = np.cross(d, np.eye(3)[int(np.argmin(np.abs(d)))])
    e1 /= np.linalg.norm(e1)
    e2 = np.cross(d, e1)
    b = 2 * np.pi * np.arange(points) / points
    return np.cos(radius) * d + np.sin(radius) * (np.cos(b)[:, None] * e1 + np.sin(b)[:, None] * e2)


def not_on_ring_maximum(sh_row, lmax, direction):
    values = tournier(np.vstack([np.asarray(direction, np.float64)[None], ring(direction)]), lmax) @ sh_row
    return bool(np.any(values[1:] >= values[0]))


def dense_maxima(sh_row, lmax, sphere):
    from dipy.direction import peak_directions
    odf = tournier(sphere.vertices, lmax) @ sh_row
    return peak_directions(odf, sphere, relative_peak_threshold=0.5, min_separation_angle=25)[0]


def axial_deg(a, b):
    a = np.asarray(a, np.float64) / np.linalg.norm(a)
    b = np.asarray(b, np.float64) / np.linalg.norm(b)
    return np.degrees(np.arccos(min(1.0, abs(float(a @ b)))))


def judge(tul):
    """Counts of one run's written peaks."""
    from dipy.data import get_sphere

    sphere = get_sphere(name="repulsion724").subdivide(n=2)
    lmax = tul["lmax"]
    sh = tul["sh"].astype(np.float64)
    o = tul["offsets"]
    total = ring_fail = dense_fail = isotropic = pairs = 0
    examples = []
    for v in range(len(o) - 1):
        peaks = tul["directions"][o[v]:o[v + 1]]
        total += len(peaks)
        if len(peaks) == 0:
            continue
        if np.all(sh[v, 1:] == 0):
            isotropic += len(peaks)
            continue
        maxima = dense_maxima(sh[v], lmax, sphere)
        for i, p in enumerate(peaks):
            bad_ring = not_on_ring_maximum(sh[v], lmax, p)
            bad_dense = len(maxima) == 0 or min(axial_deg(p, m) for m in maxima) > 3.0
            ring_fail += bad_ring
            dense_fail += bad_dense
            if (bad_ring or bad_dense) and len(examples) < 3:
                examples.append((v, np.round(p, 4).tolist(), bad_ring, bad_dense))
            pairs += sum(axial_deg(p, q) < 25.0 for q in peaks[i + 1:])
    return dict(total=total, ring=ring_fail, dense=dense_fail, isotropic=isotropic, pairs=pairs, examples=examples)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True, help="the build tree before the change")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child)
        return
    results = results_of_both_trees(__file__, args.before, ["--before", args.before])
    print("| input | written peaks | not maxima: ring / dense | on isotropic ODFs | pairs < 25 deg |")
    print("|---|---|---|---|---|")
    notes = []
    for run in results["after"]:
        cells = []
        for side in ("before", "after"):
            tul = results[side][run]
            if not isinstance(tul, dict):
                cells.append(None)
                continue
            cells.append(judge(tul))
        if cells[1] is None:
            print(f"| {run} | fit refused: {results['after'][run]} | | | |")
            continue
        b, a = cells
        b = b or dict(total="-", ring="-", dense="-", isotropic="-", pairs="-", examples=[])
        print(f"| {run} | {b['total']} -> {a['total']} | {b['ring']} / {b['dense']} -> {a['ring']} / {a['dense']} |"
              f" {b['isotropic']} -> {a['isotropic']} | {b['pairs']} -> {a['pairs']} |")
        for side, c in (("before", b), ("after", a)):
            for example in c["examples"]:
                notes.append(f"{run}, {side}: voxel {example[0]} peak {example[1]} ring {example[2]} "
                             f"dense {example[3]}")
    for line in notes:
        print("-", line)


if __name__ == "__main__":
    main()
