"""The peaks the finder writes against the documented rules applied to the
maxima of each ODF's SH series, found without the finder: for one build tree,
with MRtrix3's `sh2peaks` on the same ODFs beside it.

    ORVANE_BUILD_DIR=build/dev python3 bench/peaks_selection.py [--synthetic 400] [--rotations 4]

The reference: the series on 40,000 points spread over the sphere, every
point not below its neighbours (on the points' convex hull) refined by a
derivative-free search on a chart around it to 1e-8 rad, the ends within
0.005 rad of each other merged; then the rules (at least 0.5 of the largest,
ranked by value, each 25 degrees from those kept before it, at most 5).
An ODF where a maximum lies within 1e-4 of the threshold, two values within
1e-5 of the largest of each other, or two axes within 0.1 degrees of the
separation is left out (the rules cannot be told apart there).

Inputs: DIPY's small_64D, small_101D and small_25 fitted by SHORE (radial
order 6, zeta 700, l2 and the default) and small_64D by SS3T, as
bench/peaks_maxima.py exports them (the peaks read from the tul directory),
each in its own frame and in --rotations random rotations of its gradient
table (seed 57); and synthetic ODFs of two to four apodised lobes of random
weights (0.5 to 1) and axes, lmax 4 to 12 (the finder through the test
module). Per input: the ODFs compared, the expected peaks, those missing
from what was written, and of those the ones no climb reaches (the finder
with no rule: threshold 0, separation 0, 64 peaks, does not find them
either); the written peaks that are not expected, and of those the ones
that are no maximum (some point of the ring 0.005 rad around them, at 360
bearings, not below them: a saddle or a slope). The same for `sh2peaks`
(MRtrix3, 60 seeds, `-num 5`, one thread), the rules applied to its output
(amplitude the vector's length). CPU time an ODF: ours the refined finder
on the ODF's samples (through the test module; the samples made before),
the peer's the whole command (reading and writing its images included).
"""

import argparse
import resource
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
from common import fibonacci_directions, single_shell_chain, use_build_tree  # noqa: E402

use_build_tree()

DENSE = 40000
MERGE = 0.005
TOLERANCE_DEG = 0.1


def tournier_at(directions, lmax):
    from peaks_rim import tournier

    return tournier(np.asarray(directions, np.float64).reshape(-1, 3), lmax)


class Dense:
    def __init__(self):
        from scipy.spatial import ConvexHull

        self.points = fibonacci_directions(DENSE)
        hull = ConvexHull(self.points)
        pairs = np.vstack([hull.simplices[:, [0, 1]], hull.simplices[:, [1, 2]], hull.simplices[:, [2, 0]]])
        self.pairs = np.vstack([pairs, pairs[:, ::-1]])
        self.bases = {}

    def local_maxima(self, row, lmax):
        if lmax not in self.bases:
            self.bases[lmax] = tournier_at(self.points, lmax)
        values = self.bases[lmax] @ row
        below = np.zeros(DENSE, bool)
        np.logical_or.at(below, self.pairs[:, 0], values[self.pairs[:, 1]] > values[self.pairs[:, 0]])
        return self.points[~below & (values > 0)]


def refined(row, lmax, start):
    """From `start` uphill on a chart around it: the best of a 5 x 5 grid of
    spacing h while it is not the centre, h shrinking to 1e-8 rad."""
    d = start / np.linalg.norm(start)
    helper = np.eye(3)[int(np.argmin(np.abs(d)))]
    e1 = np.cross(d, helper)
    e1 /= np.linalg.norm(e1)
    e2 = np.cross(d, e1)
    steps = np.array([(a, b) for a in range(-2, 3) for b in range(-2, 3)], np.float64)
    x = np.zeros(2)
    value = None
    h = 0.01
    while h > 1e-8:
        for _ in range(100):
            grid = x + h * steps
            points = d + grid[:, :1] * e1 + grid[:, 1:] * e2
            points /= np.linalg.norm(points, axis=1, keepdims=True)
            values = tournier_at(points, lmax) @ row
            best = int(np.argmax(values))
            value = values[best]
            if best == 12:
                break
            x = grid[best]
        h /= 3.0
    p = d + x[0] * e1 + x[1] * e2
    return p / np.linalg.norm(p), float(value)


def axial_deg(a, b):
    a = np.asarray(a, np.float64) / np.linalg.norm(a)
    b = np.asarray(b, np.float64) / np.linalg.norm(b)
    return float(np.degrees(np.arccos(min(1.0, abs(float(a @ b))))))


def series_maxima(row, lmax, dense):
    ends = []
    starts = dense.local_maxima(row, lmax)
    if len(starts) == 0:
        return []
    values = tournier_at(starts, lmax) @ row
    # The rules look no lower than half the largest; a dense point lies well
    # within 0.1 of its maximum's value.
    for start in starts[values >= 0.3 * values.max()]:
        d, value = refined(row, lmax, start)
        if all(np.radians(axial_deg(d, e)) >= MERGE for e, _ in ends):
            ends.append((d, value))
    return sorted(ends, key=lambda m: -m[1])


def expected(maxima, relative=0.5, separation=25.0, npeaks=5):
    """The rules on the maxima, or None where they cannot be told apart."""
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
            angle = axial_deg(k, d)
            if abs(angle - separation) < 0.1:
                return None
            apart &= angle >= separation
        if apart and len(out) < npeaks:
            out.append((d, value))
    return out


def every_maximum_reached(rows, lmax):
    """The finder with no rule: every maximum a climb reaches, per row."""
    import _orvane_test_peaks as peaks

    odf = np.maximum(rows @ tournier_at(peaks.hemisphere(), lmax).T, 0).astype(np.float32)
    offsets, directions, _ = unpack(peaks.find_refined_peaks(odf, rows.astype(np.float32), lmax, npeaks=64,
                                                             relative_threshold=0.0, min_separation_deg=0.0))
    return [directions[offsets[v]:offsets[v + 1]] for v in range(len(rows))]


def unpack(found):
    offsets, directions, values = found
    return np.asarray(offsets), np.asarray(directions, np.float64).reshape(-1, 3), np.asarray(values)


def judge(rows, lmax, written, dense, wanted=None):
    """Counts of one finder's peaks against the rules on the maxima; the
    expected peaks per row are computed into `wanted` (a dict) once."""
    wanted = {} if wanted is None else wanted
    reached = every_maximum_reached(rows, lmax)
    counts = dict(odfs=0, skipped=0, expected=0, missing=0, unreached=0, extra=0, voxels_missing=0, saddles=0)
    examples = []
    for v, row in enumerate(rows):
        if not np.any(row[1:] != 0):
            continue
        if v not in wanted:
            wanted[v] = expected(series_maxima(row, lmax, dense))
        want = wanted[v]
        if want is None:
            counts["skipped"] += 1
            continue
        counts["odfs"] += 1
        counts["expected"] += len(want)
        got = written[v]
        missing = [(d, value) for d, value in want if all(axial_deg(d, g) > TOLERANCE_DEG for g in got)]
        counts["missing"] += len(missing)
        counts["voxels_missing"] += bool(missing)
        for d, value in missing:
            if all(axial_deg(d, r) > TOLERANCE_DEG for r in reached[v]):
                counts["unreached"] += 1
            elif len(examples) < 3:
                examples.append((v, np.round(d, 5).tolist(), round(value, 6)))
        extra = [g for g in got if all(axial_deg(g, d) > TOLERANCE_DEG for d, _ in want)]
        counts["extra"] += len(extra)
        counts["saddles"] += sum(not_maximum(row, lmax, g) for g in extra)
    return counts, examples


def not_maximum(row, lmax, direction):
    from peaks_maxima import not_on_ring_maximum

    return not_on_ring_maximum(row, lmax, direction)


def synthetic(n, rng):
    for lmax in (4, 6, 8, 10, 12):
        rows = []
        width = 0.5 * lmax * (lmax + 1)
        taper = np.concatenate([np.full(2 * l + 1, np.exp(-l * (l + 1) / width)) for l in range(0, lmax + 1, 2)])
        for _ in range(n):
            count = rng.integers(2, 5)
            axes = rng.normal(size=(count, 3))
            weights = rng.uniform(0.5, 1.0, count)
            rows.append((weights[:, None] * tournier_at(axes / np.linalg.norm(axes, axis=1, keepdims=True), lmax)
                         ).sum(axis=0) * taper)
        yield f"synthetic lmax {lmax}", np.asarray(rows, np.float32), lmax


def rotation(rng):
    q = rng.normal(size=4)
    q /= np.linalg.norm(q)
    w, x, y, z = q
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def fitted_runs(scratch, rotations):
    """As peaks_maxima.runs, in each set's own frame and in `rotations`
    random rotations of its gradient table."""
    import _orvane
    from peaks_maxima import SETS, load_set
    from peaks_rim import read_tul

    rng = np.random.default_rng(57)
    frames = [("", np.eye(3))] + [(f" rot{k + 1}", rotation(rng)) for k in range(rotations)]
    out = {}
    for name in SETS:
        data, bvals, bvecs0 = load_set(name)
        mask = np.asarray(_orvane.b0_mask(data, bvals), bool)
        for frame, turn in frames:
            bvecs = np.ascontiguousarray(bvecs0 @ turn.T)
            for fit_name, options in (("l2", dict(regularization="l2")), ("default", {})):
                try:
                    fit = _orvane.shore_fit(data, bvals, bvecs, mask, radial_order=6, zeta=700.0, **options)
                except ValueError:
                    continue
                folder = scratch / f"{name}-{fit_name}{frame.strip()}"
                _orvane.shore_export(str(folder), np.ascontiguousarray(fit["coefficients"], np.float32), np.eye(4),
                                     6, 700.0, mask, format="tul-directory", microstructure=False)
                out[f"{name} SHORE {fit_name}{frame}"] = read_tul(folder)
    data, bvals, bvecs0 = load_set("small_64D")
    mask = np.asarray(_orvane.b0_mask(data, bvals), bool)
    for frame, turn in frames:
        bvecs = np.ascontiguousarray(bvecs0 @ turn.T)
        wm, gm, csf, lmax_wm, responses = single_shell_chain(_orvane, data, bvals, bvecs, mask)
        folder = scratch / f"ss3t{frame.strip()}"
        _orvane.ss3t_export(str(folder), np.eye(4), mask, wm, gm, csf, lmax_wm, *responses,
                            format="tul-directory")
        out[f"small_64D SS3T example{frame}"] = read_tul(folder)
    return out


def rules_on(peaks, relative=0.5, separation=25.0, npeaks=5):
    """The rules on a peer's (direction, amplitude) list."""
    peaks = sorted(peaks, key=lambda p: -p[1])
    if not peaks:
        return []
    out = []
    for d, value in peaks:
        if value < relative * peaks[0][1]:
            continue
        if all(axial_deg(d, k) >= separation for k in out) and len(out) < npeaks:
            out.append(d)
    return out


def sh2peaks_written(rows, scratch):
    """The peer's peaks of each row (sh2peaks, 60 seeds, -num 5, one thread),
    the rules applied, and its CPU seconds."""
    import nibabel as nib

    source, target = scratch / "sh.nii", scratch / "peaks.nii"
    nib.save(nib.Nifti1Image(np.asarray(rows, np.float32).reshape(len(rows), 1, 1, -1), np.eye(4)), str(source))
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run(["sh2peaks", "-quiet", "-force", "-num", "5", "-nthreads", "1", str(source), str(target)],
                   check=True)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    found = np.asarray(nib.load(str(target)).dataobj, np.float64).reshape(len(rows), -1, 3)
    written = []
    for voxel in found:
        peaks = [(v / np.linalg.norm(v), float(np.linalg.norm(v))) for v in voxel
                 if np.all(np.isfinite(v)) and np.linalg.norm(v) > 0]
        written.append(rules_on(peaks))
    return written, cpu


def our_cpu(rows, lmax):
    import _orvane_test_peaks as peaks

    odf = np.maximum(rows @ tournier_at(peaks.hemisphere(), lmax).T, 0).astype(np.float32)
    sh = np.asarray(rows, np.float32)
    start = time.process_time()
    peaks.find_refined_peaks(odf, sh, lmax)
    return time.process_time() - start


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--synthetic", type=int, default=400, help="synthetic ODFs per lmax")
    parser.add_argument("--no-real", action="store_true", help="only the synthetic ODFs")
    parser.add_argument("--rotations", type=int, default=4, help="random rotations of each real set")
    parser.add_argument("--no-peer", action="store_true", help="leave sh2peaks out")
    args = parser.parse_args()
    import _orvane_test_peaks as peaks

    peer = not args.no_peer and shutil.which("sh2peaks") is not None
    dense = Dense()
    inputs = []
    with tempfile.TemporaryDirectory() as tmp:
        scratch = Path(tmp)
        if not args.no_real:
            for name, tul in fitted_runs(scratch, args.rotations).items():
                o = tul["offsets"]
                written = [tul["directions"][o[v]:o[v + 1]] for v in range(len(o) - 1)]
                inputs.append((name, tul["sh"].astype(np.float64), tul["lmax"], written))
        for name, rows, lmax in synthetic(args.synthetic, np.random.default_rng(52)):
            odf = np.maximum(rows.astype(np.float64) @ tournier_at(peaks.hemisphere(), lmax).T, 0).astype(np.float32)
            offsets, directions, _ = unpack(peaks.find_refined_peaks(odf, rows, lmax))
            written = [directions[offsets[v]:offsets[v + 1]] for v in range(len(rows))]
            inputs.append((name, rows.astype(np.float64), lmax, written))
        print("| input | finder | ODFs compared (left out) | expected peaks | missing (no climb reaches) "
              "| ODFs missing one | written, not expected (no maximum) | CPU µs an ODF |")
        print("|---|---|---|---|---|---|---|---|")
        notes = []
        totals = {}
        for name, rows, lmax, written in inputs:
            finders = [("_orvane", written, our_cpu(rows, lmax))]
            if peer:
                finders.append(("sh2peaks", *sh2peaks_written(rows, scratch)))
            wanted = {}
            for finder, found, cpu in finders:
                c, examples = judge(rows, lmax, found, dense, wanted)
                total = totals.setdefault(finder, dict(expected=0, missing=0, extra=0, saddles=0, cpu=0.0, n=0))
                for key in ("expected", "missing", "extra", "saddles"):
                    total[key] += c[key]
                total["cpu"] += cpu
                total["n"] += len(rows)
                print(f"| {name} | {finder} | {c['odfs']} ({c['skipped']}) | {c['expected']} "
                      f"| {c['missing']} ({c['unreached'] if finder == '_orvane' else '–'}) | {c['voxels_missing']} "
                      f"| {c['extra']} ({c['saddles']}) | {1e6 * cpu / max(len(rows), 1):.0f} |", flush=True)
                if finder == "_orvane":
                    notes += [f"{name}: ODF {v} maximum {d} value {value} reached but not written"
                              for v, d, value in examples]
        for finder, t in totals.items():
            print(f"| all | {finder} | | {t['expected']} | {t['missing']} | | {t['extra']} ({t['saddles']}) "
                  f"| {1e6 * t['cpu'] / max(t['n'], 1):.0f} |")
        for line in notes:
            print("-", line)


if __name__ == "__main__":
    main()
