"""Whether every peak the exports write is a maximum of its ODF's SH series,
for two build trees side by side ("before" and "after"), and what skipping
the rim climbs near a kept peak loses.

    ORVANE_BUILD_DIR=build/dev python3 bench/peaks_maxima.py --before build/base [--voxels 200]

Each tree runs in its own process (the module of one tree per process).

- DIPY's small_64D, small_101D and small_25, masks from `b0_mask`, SHORE
  (radial order 6, zeta 700) fitted with `regularization="l2"` and with the
  default, exported by `shore_export` to a tul directory; and SS3T on
  small_64D as the single-shell example runs it. Per run: the peaks written;
  those that are not maxima by the ring test (some point of a ring 0.005 rad
  around the written direction, 72 bearings, not below it on the same SH) and
  by DIPY's dense-sphere maxima (`peak_directions` 0.5 / 25 degrees on
  repulsion724 subdivided twice: a peak more than 3 degrees from every
  maximum); the peaks written for isotropic ODFs (every l > 0 coefficient 0);
  and the pairs of one voxel closer than 25 degrees.
- The screened rim climbs (after only): the peaks of every SH row above, of
  the acquisition matrix (WM, 60 and 90 degree crossings, sigma 0 and 30)
  and of the whole-brain phantom of bench_exports.py, found with every rim
  candidate climbed to its end and as the exports find them (screened, and
  stopped near a maximum reached before); the voxels with a peak lost or
  gained must be 0.
"""

import argparse
import pickle
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from common import results_of_both_trees, use_build_tree  # noqa: E402

use_build_tree()
ROOT = HERE.parent
SETS = ("small_64D", "small_101D", "small_25")
RING_RADIUS = 0.005
RING_POINTS = 72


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
    dti = _orvane.dti_fit_restore(data, bvals, bvecs, mask)
    resp = _orvane.estimate_responses(data, bvals, bvecs, mask, dti, erode=0, sfwm_pct=5.0, gm_pct=10.0,
                                      csf_pct=20.0)
    responses = (resp["wm"], resp["gm"], resp["csf"])
    fit = _orvane.ss3t_fit(data, bvals, bvecs, mask, *responses, icls_max_iter=1000)
    wm, gm, csf, _ = _orvane.mtnormalise(fit["wm"], fit["gm"], fit["csf"], mask)
    _orvane.ss3t_export(str(scratch / "ss3t"), np.eye(4), mask, wm, gm, csf, fit["lmax_wm"], *responses,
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
    from peaks_rim import tournier

    values = tournier(np.vstack([np.asarray(direction, np.float64)[None], ring(direction)]), lmax) @ sh_row
    return bool(np.any(values[1:] >= values[0]))


def dense_maxima(sh_row, lmax, sphere):
    from dipy.direction import peak_directions
    from peaks_rim import tournier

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


# --- the rim skip ----------------------------------------------------------------------------------------------


def skip_losses(results, n_voxels):
    """Voxels whose peaks differ between every rim candidate climbed to its
    end and the exports' screened climbs, over the runs' SH rows, the
    acquisition matrix and the whole-brain phantom of bench_exports.py: by
    more than 0.5 degrees (a maximum lost or gained), and in any bit (the
    same maximum reached from another sample, or as its antipode)."""
    import _orvane_test_peaks as peaks
    import _orvane_test_sh as sh
    from bench_exports import make_inputs
    from peaks_rim import ACQUISITIONS, matrix_runs

    rows = [(tul["sh"].astype(np.float32), tul["lmax"]) for tul in results.values() if isinstance(tul, dict)]
    with tempfile.TemporaryDirectory() as tmp:
        for sigma in (0.0, 30.0):
            if not ACQUISITIONS.is_dir():
                break
            for entry in matrix_runs(Path(tmp), n_voxels, sigma).values():
                if "tul" in entry:
                    rows.append((entry["tul"]["sh"].astype(np.float32), entry["tul"]["lmax"]))
        make_inputs(Path(tmp))
        phantom = np.load(Path(tmp) / "wm.npy")[np.load(Path(tmp) / "mask.npy")].astype(np.float32)
        rows.extend((phantom[i:i + 20000], 8) for i in range(0, len(phantom), 20000))
    hemi = peaks.hemisphere()
    voxels = moved = bits = 0
    cos_apart = np.cos(np.radians(0.5))
    for coefficients, lmax in rows:
        coefficients = np.ascontiguousarray(coefficients)
        odf = np.ascontiguousarray(sh.tournier07_amplitudes(hemi, lmax, coefficients), np.float32)
        every = peaks.find_refined_peaks(odf, coefficients, lmax, climb_every_rim_sample=True)
        skip = peaks.find_refined_peaks(odf, coefficients, lmax)
        voxels += len(coefficients)
        for v in range(len(coefficients)):
            a = every[1][every[0][v]:every[0][v + 1]].astype(np.float64)
            b = skip[1][skip[0][v]:skip[0][v + 1]].astype(np.float64)
            if a.shape == b.shape and np.array_equal(a, b):
                continue
            bits += 1
            near = np.abs(a @ b.T) > cos_apart if len(a) and len(b) else np.zeros((len(a), len(b)), bool)
            moved += bool(len(a) != len(b) or not near.any(axis=1).all() or not near.any(axis=0).all())
    return voxels, moved, bits


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True, help="the build tree before the change")
    parser.add_argument("--voxels", type=int, default=200, help="matrix voxels per scheme and tissue (default 200)")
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
    voxels, moved, bits = skip_losses(results["after"], args.voxels)
    print(f"\nScreened rim climbs against every rim climb to its end, over {voxels} voxels: {moved} with a peak "
          f"lost or gained (more than 0.5 deg apart); {bits} with any bit different")


if __name__ == "__main__":
    main()
