"""The peaks the exports write, against the maxima of the same ODF on a
dense sphere, for two build trees side by side ("before" and "after").

    ORVANE_BUILD_DIR=build/dev python3 bench/peaks_rim.py --before build/base [--voxels 200]

Each tree runs in its own process (the module of one tree per process).

- DIPY's small_64D: mask from `b0_mask`; SHORE (radial order 6, zeta 700)
  fitted with `regularization="l2"` and with the default (L1), exported by
  `shore_export` with its defaults; SS3T as the single-shell example runs it
  (`dti_fit_restore`, `estimate_responses` with relaxed selection options
  --erode 0 --sfwm-pct 5 --gm-pct 10 --csf-pct 20, `ss3t_fit` with
  icls_max_iter=1000, `mtnormalise`), exported by `ss3t_export`. Per format
  (tul directory, MRtrix fixel folder, PAM5, DSI Studio .fib.gz): the peaks
  written, the pairs of one voxel within 25 and within 1 degree (axially) and
  the exact opposites among them, and the maxima on a dense sphere (DIPY's
  `peak_directions` on the ODF's SH series: relative 0.5, 25 degrees,
  repulsion724 subdivided once).
- The acquisition matrix of ../shared/acquisitions (WM, 60 and 90 degree
  crossings; single-shell schemes with SS3T and analytic responses,
  multi-shell schemes with SHORE l2): the angle of each WM voxel's largest
  peak from the fibre, the share of WM voxels with more than one peak, and
  the share of crossing voxels where both fibres are found (a peak within
  20 degrees of each). With --artefact, each voxel's signal also takes the
  matrix's artefact: two diffusion-weighted volumes multiplied by 5
  ("spike"), by 0.2 ("dropout") or by 0 ("zeroed"), or one b=0 volume by 5
  ("b0-spike"). With --vectors, the fits read the gradient vectors scaled
  or rounded as the matrix's `vector_lengths` gives them (the signal is
  still that of unit vectors).
- What must not move: each voxel's largest peak (direction and value, bit for
  bit), every peak of the voxels whose ODF has no rim candidate (a sample
  that is a maximum over the faces within the half but not over its folded
  neighbours), and the SH rows, compared between the two trees.
"""

import argparse
import gzip
import json
import pickle
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from common import results_of_both_trees, single_shell_chain, tournier, use_build_tree  # noqa: E402

# The tree named by ORVANE_BUILD_DIR: "after" in the parent, the side it
# runs in a child.
use_build_tree()
ROOT = HERE.parent
ACQUISITIONS = ROOT.parent / "shared" / "acquisitions"
FORMATS = ("tul", "fixels", "pam5", "fib")


# --- reading what an export wrote ------------------------------------------------------------------------------


def read_array(path):
    parts = path.name.split(".")
    values = np.fromfile(path, dtype=np.dtype(parts[-1]).newbyteorder("<"))
    return values.reshape(-1, int(parts[1])) if len(parts) == 3 else values


def read_tul(root):
    offsets = read_array(root / "offsets.uint32")
    directions = read_array(root / "directions.3.float32")
    dpf = {p.name.split(".")[0]: read_array(p) for p in (root / "dpf").iterdir()}
    sh = read_array(next((root / "sh").iterdir()))
    mask = read_array(root / "mask.uint8")
    return dict(offsets=offsets, directions=directions, dpf=dpf, sh=sh, mask=mask,
                lmax=json.loads((root / "header.json").read_text())["SH_ORDER"])


def read_fixels(folder, scratch):
    import nibabel as nib

    def read(name, strides):
        plain = scratch / f"plain_{name[:-4]}.nii"
        subprocess.run(["mrconvert", "-quiet", "-force", "-strides", strides, str(folder / name), str(plain)],
                       check=True)
        return np.asanyarray(nib.load(str(plain)).dataobj)

    index = read("index.mif", "1,2,3,4")
    directions = read("directions.mif", "1,2,3").reshape(-1, 3)
    values = read("peak_amp.mif", "1,2,3").ravel()
    return dict(index=index.reshape(-1, 2, order="F"), directions=directions, values=values, shape=index.shape[:3])


def read_pam(path):
    from dipy.io.peaks import load_pam

    pam = load_pam(str(path))
    n = pam.peak_indices.shape[-1]
    return dict(dirs=pam.peak_dirs.reshape(-1, n, 3), values=pam.peak_values.reshape(-1, n),
                indices=pam.peak_indices.reshape(-1, n))


def read_fib(path):
    import scipy.io

    with gzip.open(path) as f:
        fib = scipy.io.loadmat(f)
    vertices = fib["odf_vertices"].T
    ranks = len([k for k in fib if k.startswith("index") and k[5:].isdigit()])
    fa = np.stack([fib[f"fa{r}"].ravel() for r in range(ranks)], axis=1)
    index = np.stack([fib[f"index{r}"].ravel() for r in range(ranks)], axis=1)
    return dict(fa=fa, index=index, vertices=vertices, faces=fib["odf_faces"].T)


def per_voxel_lists(kind, data, n_voxels, voxel_of_mask):
    """(directions, values) of every masked voxel, in the tul directory's order."""
    out = []
    if kind == "tul":
        o = data["offsets"]
        for j in range(len(o) - 1):
            out.append((data["directions"][o[j]:o[j + 1]], data["dpf"]["amplitude"][o[j]:o[j + 1]]))
    elif kind == "fixels":
        # index in x-fastest order over the grid; masked voxels in C order.
        shape = data["shape"]
        for x, y, z in voxel_of_mask:
            count, first = data["index"][x + shape[0] * (y + shape[1] * z)]
            out.append((data["directions"][first:first + count], data["values"][first:first + count]))
    elif kind == "pam5":
        for flat in voxel_of_mask.flat_c:
            keep = data["indices"][flat] >= 0
            out.append((data["dirs"][flat][keep], data["values"][flat][keep]))
    elif kind == "fib":
        # Records in LPS voxel order, x fastest; directions by vertex.
        shape = voxel_of_mask.shape
        lps = np.array([-1.0, -1.0, 1.0])
        for x, y, z in voxel_of_mask:
            flat = (shape[0] - 1 - x) + shape[0] * ((shape[1] - 1 - y) + shape[1] * z)
            keep = data["fa"][flat] > 0
            out.append((data["vertices"][data["index"][flat][keep]] * lps, data["fa"][flat][keep]))
    assert len(out) == n_voxels, (kind, len(out), n_voxels)
    return out


class MaskedVoxels(list):
    def __init__(self, mask):
        super().__init__(map(tuple, np.argwhere(mask)))
        self.shape = mask.shape
        self.flat_c = np.flatnonzero(mask.ravel())


def export_all(export, scratch, mask):
    """Every format's per-voxel peaks, and the tul directory."""
    export(scratch / "c.tuld", format="tul-directory")
    export(scratch / "fx", format="mrtrix-fixel-dir", fixel_container="mif")
    export(scratch / "c.pam5")
    export(scratch / "c.fib.gz")
    tul = read_tul(scratch / "c.tuld")
    fib = read_fib(scratch / "c.fib.gz")
    voxels = MaskedVoxels(mask)
    n = int(mask.sum())
    lists = {"tul": per_voxel_lists("tul", tul, n, voxels),
             "fixels": per_voxel_lists("fixels", read_fixels(scratch / "fx", scratch), n, voxels),
             "pam5": per_voxel_lists("pam5", read_pam(scratch / "c.pam5"), n, voxels),
             "fib": per_voxel_lists("fib", fib, n, voxels)}
    return lists, tul, dict(vertices=fib["vertices"], faces=fib["faces"])


# --- one build tree's runs -------------------------------------------------------------------------------------


def small_64d_runs(scratch):
    import nibabel as nib
    from dipy.data import get_fnames

    import _orvane

    fdata, fbval, fbvec = get_fnames(name="small_64D")
    data = np.asarray(nib.load(str(fdata)).get_fdata(), np.float32)
    bvals = np.loadtxt(fbval)
    bvecs = np.loadtxt(fbvec)
    bvecs = np.ascontiguousarray(bvecs.T if bvecs.shape[0] == 3 else bvecs)
    mask = np.asarray(_orvane.b0_mask(data, bvals), bool)
    affine = np.eye(4)
    runs = {}
    for name, options in (("SHORE l2", dict(regularization="l2")), ("SHORE L1 (default)", {})):
        fit = _orvane.shore_fit(data, bvals, bvecs, mask, radial_order=6, zeta=700.0, **options)
        coefficients = np.ascontiguousarray(fit["coefficients"], np.float32)
        folder = scratch / name.split()[1].lower().strip("()")
        folder.mkdir()
        runs[name] = export_all(
            lambda path, **kw: _orvane.shore_export(str(path), coefficients, affine, 6, 700.0, mask, **kw),
            folder, mask)
    wm, gm, csf, lmax_wm, responses = single_shell_chain(_orvane, data, bvals, bvecs, mask)
    folder = scratch / "ss3t"
    folder.mkdir()
    runs["SS3T"] = export_all(
        lambda path, **kw: _orvane.ss3t_export(str(path), affine, mask, wm, gm, csf, lmax_wm, *responses,
                                               **kw), folder, mask)
    return runs


def single_fibre_responses(b, lmax=8):
    from scipy.special import eval_legendre

    ax, rad = 1.7e-3, 0.3e-3
    mu, w = np.polynomial.legendre.leggauss(64)
    f = np.exp(-b * (rad + (ax - rad) * mu * mu))
    wm_dwi = np.array([2.0 * np.pi * np.sum(w * f * np.sqrt((2 * l + 1) / (4 * np.pi)) * eval_legendre(l, mu))
                       for l in range(0, lmax + 1, 2)])
    wm_b0 = np.zeros_like(wm_dwi)
    wm_b0[0] = np.sqrt(4 * np.pi)
    iso = np.sqrt(4 * np.pi)
    gm = np.array([[iso], [iso * np.exp(-b * 0.8e-3)]])
    csf = np.array([[iso], [iso * np.exp(-b * 3.0e-3)]])
    return (np.vstack([wm_b0, wm_dwi]), lmax), (gm, 0), (csf, 0)


def matrix_runs(scratch, n_voxels, sigma, artefact=None, vectors=None):
    import _orvane

    sys.path.insert(0, str(ACQUISITIONS))
    import schemes as acq

    tissues = ("WM", "WM 60deg crossing", "WM 90deg crossing")
    out = {}
    for scheme, (bvals, bvecs) in acq.schemes().items():
        bvals = np.asarray(bvals, float)
        bvecs = np.ascontiguousarray(bvecs, float)
        shells = np.unique(np.round(bvals[bvals > 50], -2))
        method = "SS3T" if len(shells) == 1 else "SHORE l2"
        for tissue in tissues:
            signal, axes = simulate_with_axes(acq, bvals, bvecs, tissue, n_voxels, sigma)
            if artefact is not None:
                count, factor, b0 = ARTEFACTS[artefact]
                signal, _ = acq.spike(signal, bvals, count, factor, np.random.default_rng(13), b0=b0)
            data = signal.reshape(n_voxels, 1, 1, -1).astype(np.float32)
            # The signal is acquired with unit vectors; the fit reads them as a
            # file may give them.
            fit_bvecs = bvecs if vectors is None else np.ascontiguousarray(
                acq.vector_lengths(bvals, bvecs, vectors, np.random.default_rng(17)), float)
            mask = np.ones(data.shape[:3], bool)
            folder = Path(tempfile.mkdtemp(dir=scratch))
            try:
                if method == "SS3T":
                    responses = single_fibre_responses(float(shells[0]))
                    fit = _orvane.ss3t_fit(data, bvals, fit_bvecs, mask, *responses, icls_max_iter=1000)
                    _orvane.ss3t_export(str(folder / "c.tuld"), np.eye(4), mask, fit["wm"], fit["gm"], fit["csf"],
                                        fit["lmax_wm"], *responses, format="tul-directory")
                else:
                    fit = _orvane.shore_fit(data, bvals, fit_bvecs, mask, radial_order=6, zeta=700.0,
                                            regularization="l2")
                    _orvane.shore_export(str(folder / "c.tuld"), np.ascontiguousarray(fit["coefficients"],
                                                                                     np.float32),
                                         np.eye(4), 6, 700.0, mask, format="tul-directory", microstructure=False)
            except (ValueError, RuntimeError) as failure:
                out[(scheme, tissue)] = dict(method=method, failure=str(failure))
                continue
            tul = read_tul(folder / "c.tuld")
            shutil.rmtree(folder)
            out[(scheme, tissue)] = dict(method=method, tul=tul, axes=axes)
    return out


def simulate_with_axes(acq, bvals, bvecs, tissue, n_voxels, sigma):
    """The matrix's signals, voxel after voxel from one stream, with the
    fibre axes `simulate` drew: each voxel's rotation is drawn again from a
    copy of the stream (its first column is the fibre; the crossing's second
    fibre is the first turned about the rotated z)."""
    import copy

    rng = np.random.default_rng(11)
    signals, axes = [], []
    for _ in range(n_voxels):
        r = acq._rotation(copy.deepcopy(rng))
        voxel = [r[:, 0]]
        if tissue in acq.CROSSING:
            a = np.radians(acq.CROSSING[tissue])
            rz = np.array([[np.cos(a), -np.sin(a), 0], [np.sin(a), np.cos(a), 0], [0, 0, 1]])
            voxel.append((r @ rz)[:, 0])
        axes.append(voxel)
        signals.append(acq.simulate(bvals, bvecs, tissue, 1, sigma, rng)[0])
    return np.asarray(signals), axes


# The lengths of --vectors (the matrix's `vector_lengths`).
VECTOR_MODES = ("x1.01", "x0.99", "random1%", "rounded3", "zero")

# The artefacts of --artefact: volumes per voxel, the factor, b=0 volumes.
ARTEFACTS = {"spike": (2, 5.0, False), "dropout": (2, 0.2, False), "zeroed": (2, 0.0, False),
             "b0-spike": (1, 5.0, True)}


def child(out_path, n_voxels, sigma, artefact=None, vectors=None):
    with tempfile.TemporaryDirectory() as tmp:
        scratch = Path(tmp)
        (scratch / "small").mkdir()
        (scratch / "matrix").mkdir()
        matrix = matrix_runs(scratch / "matrix", n_voxels, sigma, artefact, vectors)
        result = dict(small=small_64d_runs(scratch / "small"), matrix=matrix)
    with open(out_path, "wb") as f:
        pickle.dump(result, f)


# --- tables ----------------------------------------------------------------------------------------------------


def axial_cos(a, b):
    a = np.asarray(a, np.float64)
    b = np.asarray(b, np.float64)
    return abs(a @ b) / (np.linalg.norm(a) * np.linalg.norm(b))


def pair_counts(lists):
    within25 = within1 = opposite = voxels = 0
    cos25, cos1 = np.cos(np.radians(25.0)), np.cos(np.radians(1.0))
    for directions, _ in lists:
        hit = False
        for i in range(len(directions)):
            for k in range(i + 1, len(directions)):
                c = axial_cos(directions[i], directions[k])
                if c > cos25:
                    within25 += 1
                    hit = True
                if c > cos1:
                    within1 += 1
                if np.all(directions[i] == -directions[k]):
                    opposite += 1
        voxels += hit
    return within25, within1, opposite, voxels


def dense_maxima(tul):
    from dipy.data import get_sphere
    from dipy.direction import peak_directions

    sphere = get_sphere(name="repulsion724").subdivide(n=1)
    basis = tournier(sphere.vertices, tul["lmax"])
    odfs = tul["sh"].astype(np.float64) @ basis.T
    return [peak_directions(odf, sphere, relative_peak_threshold=0.5, min_separation_angle=25)[0] for odf in odfs]


def against_dense(lists, dense):
    """Voxels whose count matches the dense sphere's; peaks more and fewer."""
    same = more = fewer = 0
    for (directions, _), truth in zip(lists, dense):
        same += len(directions) == len(truth)
        more += max(0, len(directions) - len(truth))
        fewer += max(0, len(truth) - len(directions))
    return same, more, fewer


def small_tables(before, after):
    print("\n## small_64D: peaks per format (before -> after)\n")
    print("| run | format | peaks | pairs < 25 deg | pairs < 1 deg | exact opposites | voxels with a pair |"
          " dense-sphere maxima | voxels with the dense count | peaks over / under the dense maxima |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    for run in after:
        dense = dense_maxima(after[run][1])
        n_dense = sum(len(d) for d in dense)
        for fmt in FORMATS:
            cells = []
            for side in (before, after):
                lists = side[run][0][fmt]
                w25, w1, opp, vox = pair_counts(lists)
                same, more, fewer = against_dense(lists, dense)
                cells.append((sum(len(d) for d, _ in lists), w25, w1, opp, vox, same, f"+{more} / -{fewer}"))
            row = [f"{b} -> {a}" for b, a in zip(*cells)]
            print(f"| {run} | {fmt} | {row[0]} | {row[1]} | {row[2]} | {row[3]} | {row[4]} | {n_dense} | {row[5]} |"
                  f" {row[6]} |")


def rim_candidate_voxels(tul, sphere):
    """Voxels where the finder before the change accepted a rim candidate: a
    sample that is a maximum over the faces within the half but not over its
    neighbours on the whole sphere, folded onto the half. The finder before
    is replayed here: positive maxima over the faces within the half, largest
    first, at least half the largest, 25 degrees apart as axes, at most 5."""
    import _orvane_test_peaks as peaks
    import _orvane_test_sh as sh

    hemi = peaks.hemisphere()
    amplitudes = sh.tournier07_amplitudes(hemi, tul["lmax"], tul["sh"])
    n = len(hemi)
    vertices = sphere["vertices"]
    stand_in = np.array([j if j < n else int(np.argmax(np.abs(hemi.astype(np.float64) @ vertices[j])))
                         for j in range(len(vertices))])
    cut, folded = [set() for _ in range(n)], [set() for _ in range(n)]
    for face in sphere["faces"]:
        for a in face:
            for b in face:
                if a == b:
                    continue
                if a < n and b < n:
                    cut[a].add(b)
                if stand_in[a] != stand_in[b]:
                    folded[stand_in[a]].add(stand_in[b])
    cut_max = np.zeros(amplitudes.shape, bool)
    rim_only = np.zeros(amplitudes.shape, bool)
    for i in range(n):
        here = amplitudes[:, i]
        cut_max[:, i] = (here > 0) & np.all(here[:, None] >= amplitudes[:, sorted(cut[i])], axis=1)
        extra = sorted(folded[i] - cut[i])
        if extra:
            rim_only[:, i] = cut_max[:, i] & ~np.all(here[:, None] >= amplitudes[:, extra], axis=1)
    cos25 = np.float32(np.cos(np.float32(25.0) * np.float32(np.pi / 180)))
    rim = np.zeros(len(amplitudes), bool)
    for v in range(len(amplitudes)):
        candidates = np.flatnonzero(cut_max[v])
        if len(candidates) == 0:
            continue
        candidates = candidates[np.lexsort((candidates, -amplitudes[v, candidates]))]
        threshold = np.float32(0.5) * amplitudes[v, candidates[0]]
        accepted = []
        for c in candidates:
            if not amplitudes[v, c] >= threshold:
                continue
            if any(abs(float(hemi[c] @ hemi[a])) > cos25 for a in accepted):
                continue
            accepted.append(c)
            if len(accepted) >= 5:
                break
        rim[v] = any(rim_only[v, a] for a in accepted)
    return rim


def unchanged_table(before, after):
    print("\n## small_64D: what must not move (before against after, bit for bit)\n")
    print("| run | format | voxels | largest peak same | voxels without a rim candidate | their peaks all same |"
          " voxels whose peaks moved | of them with a rim candidate | SH rows same |")
    print("|---|---|---|---|---|---|---|---|---|")
    notes = []
    for run in after:
        tul = after[run][1]
        rim = rim_candidate_voxels(tul, after[run][2])
        for fmt in FORMATS:
            b, a = before[run][0][fmt], after[run][0][fmt]
            first = sum(1 for (db, vb), (da, va) in zip(b, a)
                        if (len(db) == len(da) == 0) or (len(db) and len(da) and np.array_equal(db[0], da[0])
                                                        and vb[0] == va[0]))
            same_all = np.array([len(db) == len(da) and np.array_equal(db, da) and np.array_equal(vb, va)
                                 for (db, vb), (da, va) in zip(b, a)])
            quiet_same = int(same_all[~rim].sum())
            moved = ~same_all
            sh_same = np.array_equal(before[run][1]["sh"], tul["sh"])
            print(f"| {run} | {fmt} | {len(a)} | {first} | {int((~rim).sum())} | {quiet_same} |"
                  f" {int(moved.sum())} | {int((moved & rim).sum())} | {sh_same} |")
            quiet_moved = np.flatnonzero(moved & ~rim)
            if len(quiet_moved):
                # Each such voxel: the peaks after are those before less some,
                # and each peak left out lies near one kept (a fibre twice).
                subset = all(all(any(np.array_equal(d, e) for e in b[j][0]) for d in a[j][0]) for j in quiet_moved)
                left_out = sum(len(b[j][0]) - len(a[j][0]) for j in quiet_moved)
                farthest = max(min(angle_deg(d, e) for e in a[j][0]) for j in quiet_moved for d in b[j][0])
                notes.append(f"{run}, {fmt}: {len(quiet_moved)} voxels without a rim candidate moved: {left_out} "
                             f"peaks fewer, the peaks after {'a subset' if subset else 'NOT a subset'} of those "
                             f"before, every peak before within {farthest:.3g} deg of one after")
            if first < len(a):
                changed = [j for j, ((db, vb), (da, va)) in enumerate(zip(b, a))
                           if len(db) and len(da) and not (np.array_equal(db[0], da[0]) and vb[0] == va[0])]
                worst_angle = max(angle_deg(b[j][0][0], a[j][0][0]) for j in changed)
                worst_value = max(abs(float(b[j][1][0]) - float(a[j][1][0])) / abs(float(a[j][1][0]))
                                  for j in changed)
                notes.append(f"{run}, {fmt}: the first peak differs in {len(changed)} voxels, by at most "
                             f"{worst_angle:.3g} deg (axially) and {worst_value:.3g} in value (relative)")
    for line in notes:
        print("-", line)


def angle_deg(a, b):
    return np.degrees(np.arccos(min(1.0, axial_cos(a, b))))


def matrix_tables(before, after):
    print("\n## The acquisition matrix (before -> after)\n")
    print("| scheme | method | WM: largest peak error, mean / median / p95 (deg) | WM: voxels with > 1 peak |"
          " 60 deg: both found | 90 deg: both found | 60/90 deg: voxels with > 2 peaks |")
    print("|---|---|---|---|---|---|---|")
    for (scheme, tissue) in [k for k in after if k[1] == "WM"]:
        cells = {}
        for side_name, side in (("before", before), ("after", after)):
            row = {}
            for t in ("WM", "WM 60deg crossing", "WM 90deg crossing"):
                entry = side[(scheme, t)]
                if "failure" in entry:
                    row[t] = None
                    continue
                tul, axes = entry["tul"], entry["axes"]
                o = tul["offsets"]
                lists = [tul["directions"][o[j]:o[j + 1]] for j in range(len(o) - 1)]
                if t == "WM":
                    errors = np.array([angle_deg(d[0], ax[0]) for d, ax in zip(lists, axes) if len(d)])
                    row[t] = (errors, sum(len(d) > 1 for d in lists), len(lists))
                else:
                    both = sum(all(any(angle_deg(p, f) < 20 for p in d) for f in ax) and len(d) >= 2
                               for d, ax in zip(lists, axes))
                    row[t] = (both, sum(len(d) > 2 for d in lists), len(lists))
            cells[side_name] = row
        b, a = cells["before"], cells["after"]
        if b["WM"] is None or a["WM"] is None:
            print(f"| {scheme} | {after[(scheme, 'WM')]['method']} | fit refused | | | | |")
            continue

        def err(r):
            e = r[0]
            return f"{e.mean():.2f} / {np.median(e):.2f} / {np.percentile(e, 95):.2f}"

        def frac(r, k=0):
            return "–" if r is None else f"{r[k]}/{r[-1]}"

        more = lambda r: "–" if r is None else str(r[1])  # noqa: E731
        print(f"| {scheme} | {after[(scheme, 'WM')]['method']} | {err(b['WM'])} -> {err(a['WM'])} |"
              f" {b['WM'][1]}/{b['WM'][2]} -> {a['WM'][1]}/{a['WM'][2]} |"
              f" {frac(b['WM 60deg crossing'])} -> {frac(a['WM 60deg crossing'])} |"
              f" {frac(b['WM 90deg crossing'])} -> {frac(a['WM 90deg crossing'])} |"
              f" {more(b['WM 60deg crossing'])}, {more(b['WM 90deg crossing'])} -> "
              f"{more(a['WM 60deg crossing'])}, {more(a['WM 90deg crossing'])} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--before", required=True, help="the build tree before the change")
    parser.add_argument("--voxels", type=int, default=200, help="voxels per scheme and tissue (default 200)")
    parser.add_argument("--sigma", type=float, default=0.0, help="noise sigma at S0 1000 (default 0)")
    parser.add_argument("--artefact", choices=sorted(ARTEFACTS), help="an artefact of the matrix in every voxel")
    parser.add_argument("--vectors", choices=VECTOR_MODES,
                        help="the matrix's gradient vectors, as the fits read them, not of unit length")
    parser.add_argument("--child", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(args.child, args.voxels, args.sigma, args.artefact, args.vectors)
        return
    extra = ["--artefact", args.artefact] if args.artefact else []
    extra += ["--vectors", args.vectors] if args.vectors else []
    results = results_of_both_trees(__file__, args.before, ["--before", args.before, "--voxels", str(args.voxels),
                                                              "--sigma", str(args.sigma)] + extra)
    before, after = results["before"], results["after"]
    small_tables(before["small"], after["small"])
    unchanged_table(before["small"], after["small"])
    matrix_tables(before["matrix"], after["matrix"])


if __name__ == "__main__":
    main()
