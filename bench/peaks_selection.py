"""The peaks our finder writes, and those of MRtrix3's `sh2peaks`, against the
documented rules applied to every maximum of each ODF's SH series, found
without either finder: for one build tree.

    ORVANE_BUILD_DIR=build/dev python3 bench/peaks_selection.py [--rules default|sweep] [--jobs N]
        [--synthetic 400] [--rotations 4] [--no-real] [--no-peer]

The reference (bench/series_maxima.py): the series (tournier07, DIPY's
`real_sh_tournier(legacy=False)`, in double precision) on 40,000 Fibonacci
points; every point that no neighbour on their convex hull exceeds starts a
climb in which every step rises (Newton steps where the series is concave,
else Newton steps on its Hessian shifted down until it is, within a trust
radius, each halved until the value rises, to steps under 1e-11 rad); an end
is a maximum when every point of a ring 0.005 rad around it (360 bearings)
lies below it, and ends within 0.005 rad (axially) are one. A series whose
dense values tie at more than 300 points (a constant ODF) is left out, as is
one whose coefficients above l = 0 are all zero. Then the rules (at least
0.5 of the largest, ranked by value, each 25 degrees from those kept before
it, at most 5). An ODF where a maximum lies within 1e-4 of the threshold (as
a share of the largest), two maxima at or above it within 1e-5 of the
largest of each other, or a maximum within 0.1 degrees of the separation
from one kept before it is left out too (the rules cannot be told apart
there).

Inputs: DIPY's small_64D, small_101D and small_25 fitted by SHORE (radial
order 6, zeta 700, l2 and the default) and small_64D by SS3T, as
bench/peaks_maxima.py exports them (the peaks read from the tul directory),
each in its own frame and in --rotations random rotations of its gradient
table (seed 57); and synthetic ODFs of two to four apodised lobes of random
weights (0.5 to 1) and axes, lmax 4 to 12 (the finder through the test
module).

Per input and finder: the ODFs compared (and left out); the expected peaks;
those missing from what was written (a written peak within 0.1 degrees of
one, axially, finds it), and of those the ones no climb of ours reaches (the
finder with no rule and every start climbed: threshold 0, separation 0, 64
peaks, no floor, does not find them either); the ODFs missing one; the
written peaks that are not expected, and of those the ones that are no
maximum (some point of the ring, as above, not below them: a saddle or a
slope) and the ones that are maxima on the ring but more than 0.005 rad
from every maximum of the reference (maxima the reference lacks, such as a
very flat one no dense point climbs to; a point nearer a maximum than half
the ring's radius along a flat ridge can pass the ring, so a peak within
0.005 rad of one is that maximum, placed 0.1 degrees or more off it). `sh2peaks` runs with its 60 seeds,
`-num 5` and one thread, the rules applied to its output (amplitude the
vector's length). CPU time an ODF: ours the refined finder on the ODF's
samples (through the test module; the samples made before), the peer's the
whole command (reading and writing its images included).

--rules sweep repeats the comparison for ours alone over npeaks {1, 3, 8},
thresholds {0, 0.3, 0.5, 0.9} and separations {0, 25, 90} degrees, with the
finder through the test module on every input (the real ones' samples made
from their SH rows), and totals per threshold; there the missing maxima
under 1 % of the largest, and those of ODFs some of whose samples the
finder reads clamped at zero, are counted apart.

The work runs in a pool of --jobs processes (the CPU count by default), each
with one OpenBLAS thread; the reference is computed once per chunk of ODFs.
"""

import argparse
import multiprocessing as mp
import os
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
from common import peak_rss_mib, single_shell_chain, tournier, use_build_tree  # noqa: E402
from series_maxima import MERGE, DenseSphere, ring_judge, series_maxima, unit_rows  # noqa: E402

use_build_tree()

CHUNK = 100
TOLERANCE_DEG = 0.1
DEFAULT_RULES = (5, 0.5, 25.0)
SWEEP_RULES = [(n, t, s) for n in (1, 3, 8) for t in (0.0, 0.3, 0.5, 0.9) for s in (0.0, 25.0, 90.0)]
SMALL_SHARE = 0.01
EXAMPLES = 3
COUNTS = ("odfs", "left_out", "expected", "missing", "unreached", "small", "clamped", "odfs_missing", "extra",
          "no_maximum", "lacking", "cpu", "rows")

_DENSE = None


def dense_sphere():
    """The dense points of this process, made at its first use."""
    global _DENSE
    if _DENSE is None:
        _DENSE = DenseSphere()
    return _DENSE


# --- the rules -------------------------------------------------------------------------------------------------


def axial_cosines(a, b):
    """|cos| of the angle between every row of a and every row of b."""
    return np.abs(unit_rows(a) @ unit_rows(b).T)


def expected(maxima, rules):
    """The directions the rules keep among a row's maxima (highest first), or
    None where the rules cannot be told apart."""
    npeaks, relative, separation = rules
    directions, values = maxima
    kept = []
    if len(values) == 0:
        return np.zeros((0, 3))
    largest = values[0]
    for i, value in enumerate(values):
        share = value / largest
        if abs(share - relative) < 1e-4:
            return None
        if share < relative:
            continue
        if i > 0 and values[i - 1] - value < 1e-5 * largest:
            return None
        angles = np.degrees(np.arccos(np.minimum(1.0, axial_cosines(directions[i], directions[kept])[0])))
        if np.any(np.abs(angles - separation) < TOLERANCE_DEG):
            return None
        if np.all(angles >= separation) and len(kept) < npeaks:
            kept.append(i)
    return directions[kept]


def rules_on(directions, values, rules):
    """The rules on a finder's own (directions, values): those of at least
    `relative` of its largest, by value, each `separation` degrees from
    those kept before it, at most `npeaks`."""
    npeaks, relative, separation = rules
    order = np.argsort(-values, kind="stable")
    kept = []
    for i in order:
        if values[i] < relative * values[order[0]]:
            continue
        angles = np.degrees(np.arccos(np.minimum(1.0, axial_cosines(directions[i], directions[kept])[0])))
        if np.all(angles >= separation) and len(kept) < npeaks:
            kept.append(i)
    return directions[kept]


# --- judging ---------------------------------------------------------------------------------------------------


def judge(rows, lmax, maxima, written, rules, reached=None, first=0, clamped=None):
    """The counts of one finder's peaks (per row an (m, 3) array) against the
    rules on the reference's maxima, and a few examples of each fault (ODF
    numbers from `first`). With `reached` (per row, every maximum a climb of
    ours reaches), the missing ones no climb reaches are counted; with
    `clamped` (per row, whether a sample of the ODF was clamped at zero), the
    missing ones of such ODFs."""
    c = dict.fromkeys(COUNTS, 0)
    c["examples"] = []
    near = np.cos(np.radians(TOLERANCE_DEG))
    extras = []
    for r, row in enumerate(rows):
        want = None if maxima[r] is None or not np.any(row[1:] != 0) else expected(maxima[r], rules)
        if want is None:
            c["left_out"] += 1
            continue
        got = unit_rows(written[r])
        c["odfs"] += 1
        c["expected"] += len(want)
        found = axial_cosines(want, got) >= near
        missing = want[~found.any(axis=1)]
        c["missing"] += len(missing)
        c["odfs_missing"] += bool(len(missing))
        if len(missing):
            directions, values = maxima[r]
            value = values[np.argmax(axial_cosines(missing, directions), axis=1)]
            c["small"] += int(np.sum(value < SMALL_SHARE * values[0]))
            c["clamped"] += len(missing) if clamped is not None and clamped[r] else 0
            unreached = np.zeros(len(missing), bool)
            if reached is not None:
                unreached = ~(axial_cosines(missing, reached[r]) >= near).any(axis=1)
                c["unreached"] += int(unreached.sum())
            kinds = (("missing, no climb of ours reaches it", "missing, a climb of ours reaches it")
                     if reached is not None else ("missing", "missing"))
            c["examples"] += [(kinds[0] if far else kinds[1], first + r, d, v / values[0])
                              for d, v, far in zip(missing, value, unreached)]
        extras += [(r, g) for g in got[~found.any(axis=0)]]
    c["extra"] = len(extras)
    if extras:
        of_row = np.array([r for r, _ in extras])
        points = np.array([g for _, g in extras])
        is_maximum, _ = ring_judge(np.asarray(rows, np.float64)[of_row], lmax, points)
        c["no_maximum"] = int(np.sum(~is_maximum))
        for (r, g), ok in zip(extras, is_maximum):
            nearest = axial_cosines(g, maxima[r][0]).max(initial=0.0)
            lacking = bool(ok and nearest < np.cos(MERGE))
            c["lacking"] += lacking
            kind = ("no maximum" if not ok else "a maximum the reference lacks" if lacking
                    else "not kept by the rules" if nearest >= near else "off its maximum by 0.1 degrees or more")
            largest = maxima[r][1][0] if len(maxima[r][1]) else np.nan
            share = series_row(rows[r], lmax, g) / largest
            c["examples"].append((kind, first + r, g, share))
    return c


def series_row(row, lmax, direction):
    return float(tournier(direction, lmax)[0] @ np.asarray(row, np.float64))


def peak_directions(found):
    """The directions of the test module's (offsets, directions, values), per
    row."""
    offsets, directions = np.asarray(found[0]), np.asarray(found[1], np.float64).reshape(-1, 3)
    return [directions[offsets[v]:offsets[v + 1]] for v in range(len(offsets) - 1)]


def samples_of(rows, lmax):
    """The ODFs' samples on the finder's hemisphere, clamped at zero, and per
    ODF whether any sample was clamped."""
    import _orvane_test_peaks as peaks

    values = np.asarray(rows, np.float64) @ tournier(peaks.hemisphere(), lmax).T
    return np.maximum(values, 0).astype(np.float32), (values < 0).any(axis=1)


def ours(samples, rows, lmax, rules, floor=True):
    """Our refined finder on the samples: per-row directions, and CPU seconds."""
    import _orvane_test_peaks as peaks

    npeaks, relative, separation = rules
    start = time.process_time()
    found = peaks.find_refined_peaks(samples, rows, lmax, npeaks=npeaks, relative_threshold=relative,
                                     min_separation_deg=separation, floor=floor)
    cpu = time.process_time() - start
    return peak_directions(found), cpu


def chunk_task(task):
    """One chunk of an input: the reference's maxima, every maximum a climb of
    ours reaches, and our counts under each of the rules. `written` holds the
    exports' peaks (judged in place of the finder's, under the default rules
    alone), or None."""
    name, first, rows, lmax, written, rules_list = task
    rows32 = np.ascontiguousarray(rows, np.float32)
    rows64 = rows32.astype(np.float64)
    maxima, tally = series_maxima(rows64, lmax, dense_sphere())
    samples, clamped = samples_of(rows64, lmax)
    reached, _ = ours(samples, rows32, lmax, (64, 0.0, 0.0), floor=False)
    counts = {}
    for rules in rules_list:
        found, cpu = ours(samples, rows32, lmax, rules)
        chosen = found if written is None else written
        c = judge(rows64, lmax, maxima, chosen, rules, reached, first, clamped)
        c["cpu"], c["rows"] = cpu, len(rows)
        counts[rules] = c
    return dict(kind="chunk", name=name, first=first, maxima=maxima, tally=tally, counts=counts)


def peer_task(task):
    """`sh2peaks` on every row of an input: per-row (directions, amplitudes),
    and the command's CPU seconds."""
    import nibabel as nib

    name, rows = task
    with tempfile.TemporaryDirectory() as tmp:
        source, target = Path(tmp) / "sh.nii", Path(tmp) / "peaks.nii"
        nib.save(nib.Nifti1Image(np.asarray(rows, np.float32).reshape(len(rows), 1, 1, -1), np.eye(4)), str(source))
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        subprocess.run(["sh2peaks", "-quiet", "-force", "-num", "5", "-nthreads", "1", str(source), str(target)],
                       check=True)
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        found = np.asarray(nib.load(str(target)).dataobj, np.float64).reshape(len(rows), -1, 3)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    peaks = []
    for voxel in found:
        vectors = voxel[np.all(np.isfinite(voxel), axis=1)]
        amplitude = np.linalg.norm(vectors, axis=1)
        peaks.append((vectors[amplitude > 0] / amplitude[amplitude > 0, None], amplitude[amplitude > 0]))
    return dict(kind="peer", name=name, peaks=peaks, cpu=cpu)


def run_task(task):
    kind, payload = task
    return chunk_task(payload) if kind == "chunk" else peer_task(payload)


# --- inputs ----------------------------------------------------------------------------------------------------


def synthetic(n, rng):
    for lmax in (4, 6, 8, 10, 12):
        rows = []
        width = 0.5 * lmax * (lmax + 1)
        taper = np.concatenate([np.full(2 * l + 1, np.exp(-l * (l + 1) / width)) for l in range(0, lmax + 1, 2)])
        for _ in range(n):
            count = rng.integers(2, 5)
            axes = rng.normal(size=(count, 3))
            weights = rng.uniform(0.5, 1.0, count)
            rows.append((weights[:, None] * tournier(axes / np.linalg.norm(axes, axis=1, keepdims=True), lmax)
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


def all_inputs(args):
    """(name, rows float32, lmax, the exports' peaks per row or None)."""
    inputs = []
    if not args.no_real:
        with tempfile.TemporaryDirectory() as tmp:
            for name, tul in fitted_runs(Path(tmp), args.rotations).items():
                o = tul["offsets"]
                written = [tul["directions"][o[v]:o[v + 1]].astype(np.float64) for v in range(len(o) - 1)]
                inputs.append((name, np.asarray(tul["sh"], np.float32), int(tul["lmax"]), written))
    for name, rows, lmax in synthetic(args.synthetic, np.random.default_rng(52)):
        inputs.append((name, rows, lmax, None))
    return inputs


# --- the run ---------------------------------------------------------------------------------------------------


def computed(inputs, rules_list, peer, jobs):
    """Per input: the reference's maxima, the tally of its climbs, our counts
    per rules (summed over its chunks) and, with `peer`, the peer's peaks."""
    tasks = [("peer", (name, rows)) for name, rows, _, _ in inputs] if peer else []
    for name, rows, lmax, written in inputs:
        for first in range(0, len(rows), CHUNK):
            part = None if written is None or rules_list != [DEFAULT_RULES] else written[first:first + CHUNK]
            tasks.append(("chunk", (name, first, rows[first:first + CHUNK], lmax, part, rules_list)))
    results = {name: dict(chunks=[], peer=None) for name, _, _, _ in inputs}
    saved = os.environ.get("OPENBLAS_NUM_THREADS")
    os.environ["OPENBLAS_NUM_THREADS"] = "1"  # read by each worker's numpy as it starts
    try:
        with mp.get_context("spawn").Pool(jobs) as pool:
            for done in pool.imap_unordered(run_task, tasks):
                entry = results[done["name"]]
                if done["kind"] == "peer":
                    entry["peer"] = done
                else:
                    entry["chunks"].append(done)
            pool.close()
            pool.join()
    finally:
        if saved is None:
            os.environ.pop("OPENBLAS_NUM_THREADS")
        else:
            os.environ["OPENBLAS_NUM_THREADS"] = saved
    for entry in results.values():
        entry["chunks"].sort(key=lambda c: c["first"])
        entry["maxima"] = [m for c in entry["chunks"] for m in c["maxima"]]
        entry["tally"] = {k: sum(c["tally"][k] for c in entry["chunks"]) for k in ("climbs", "not_maxima",
                                                                                   "unfinished")}
        entry["counts"] = {rules: added(c["counts"][rules] for c in entry["chunks"]) for rules in rules_list}
    return results


def added(counts):
    total = dict.fromkeys(COUNTS, 0)
    total["examples"] = []
    for c in counts:
        for key in COUNTS:
            total[key] += c[key]
        total["examples"] += c["examples"]
    return total


def cells(c, with_unreached=True):
    unreached = c["unreached"] if with_unreached else "–"
    per_odf = 1e6 * c["cpu"] / max(c["rows"], 1)
    return (f"{c['odfs']} ({c['left_out']}) | {c['expected']} | {c['missing']} ({unreached}) | {c['odfs_missing']} "
            f"| {c['extra']} | {c['no_maximum']} | {c['lacking']} | {per_odf:.0f}")


def default_table(inputs, results, peer):
    print("| input | finder | ODFs compared (left out) | expected peaks | missing (no climb of ours reaches) "
          "| ODFs missing one | written, not expected | of those no maximum | of those maxima the reference lacks "
          "| CPU µs an ODF |")
    print("|---|---|---|---|---|---|---|---|---|---|")
    totals = {"_orvane": [], "sh2peaks": []}
    examples = {}
    for name, rows, lmax, _ in inputs:
        entry = results[name]
        c = entry["counts"][DEFAULT_RULES]
        totals["_orvane"].append(c)
        print(f"| {name} | _orvane | {cells(c)} |")
        collect(examples, "_orvane", name, c["examples"])
        if peer:
            found = entry["peer"]
            written = [rules_on(d, v, DEFAULT_RULES) for d, v in found["peaks"]]
            p = judge(rows.astype(np.float64), lmax, entry["maxima"], written, DEFAULT_RULES)
            p["cpu"], p["rows"] = found["cpu"], len(rows)
            totals["sh2peaks"].append(p)
            print(f"| {name} | sh2peaks | {cells(p, False)} |", flush=True)
            collect(examples, "sh2peaks", name, p["examples"])
    for finder, counts in totals.items():
        if counts:
            print(f"| all | {finder} | {cells(added(counts), finder == '_orvane')} |")
    print_examples(examples)


def collect(examples, label, name, found):
    """At most EXAMPLES examples of each kind of fault of one finder."""
    for kind, odf, direction, share in found:
        listed = examples.setdefault((label, kind), [])
        if len(listed) < EXAMPLES:
            listed.append(f"{name}, ODF {odf}: {np.round(direction, 5).tolist()}, {share:.4g} of the largest")


def print_examples(examples):
    if examples:
        print()
    for (label, kind), listed in examples.items():
        for line in listed:
            print(f"- {label}, {kind}: {line}")


def sweep_table(inputs, results):
    print("| npeaks | threshold | separation | ODFs compared (left out) | expected peaks "
          "| missing (no climb of ours reaches) | of those under 1 % of the largest "
          "| of those in ODFs with samples clamped at zero | ODFs missing one "
          "| written, not expected | of those no maximum | of those maxima the reference lacks | CPU µs an ODF |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
    by_threshold = {}
    examples = {}
    for rules in SWEEP_RULES:
        c = added(results[name]["counts"][rules] for name, _, _, _ in inputs)
        by_threshold.setdefault(rules[1], []).append(c)
        print(f"| {rules[0]} | {rules[1]:g} | {rules[2]:g} | {sweep_cells(c)} |")
        for name, _, _, _ in inputs:
            collect(examples, f"_orvane, threshold {rules[1]:g}", f"{name} (rules {rules[0]} / {rules[1]:g} / "
                    f"{rules[2]:g})", results[name]["counts"][rules]["examples"])
    for threshold, counts in by_threshold.items():
        print(f"| all | {threshold:g} | all | {sweep_cells(added(counts))} |")
    print_examples(examples)


def sweep_cells(c):
    per_odf = 1e6 * c["cpu"] / max(c["rows"], 1)
    return (f"{c['odfs']} ({c['left_out']}) | {c['expected']} | {c['missing']} ({c['unreached']}) | {c['small']} "
            f"| {c['clamped']} | {c['odfs_missing']} | {c['extra']} | {c['no_maximum']} | {c['lacking']} "
            f"| {per_odf:.0f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rules", choices=("default", "sweep"), default="default",
                        help="the default rules (ours and sh2peaks), or ours over the sweep of rules")
    parser.add_argument("--jobs", type=int, default=os.cpu_count(), help="worker processes")
    parser.add_argument("--synthetic", type=int, default=400, help="synthetic ODFs per lmax")
    parser.add_argument("--no-real", action="store_true", help="only the synthetic ODFs")
    parser.add_argument("--rotations", type=int, default=4, help="random rotations of each real set")
    parser.add_argument("--no-peer", action="store_true", help="leave sh2peaks out")
    args = parser.parse_args()
    if args.jobs < 1:
        parser.error("--jobs must be at least 1")
    started = time.perf_counter()
    sweep = args.rules == "sweep"
    peer = not sweep and not args.no_peer and shutil.which("sh2peaks") is not None
    inputs = all_inputs(args)
    results = computed(inputs, SWEEP_RULES if sweep else [DEFAULT_RULES], peer, args.jobs)
    if sweep:
        sweep_table(inputs, results)
    else:
        default_table(inputs, results, peer)
    tally = {k: sum(results[name]["tally"][k] for name, _, _, _ in inputs) for k in ("climbs", "not_maxima",
                                                                                    "unfinished")}
    print(f"\nReference: {tally['climbs']} climbs, {tally['not_maxima']} ended on no maximum of the ring, "
          f"{tally['unfinished']} stopped by the step limit.")
    children = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss / 1024.0
    print(f"Wall {time.perf_counter() - started:.0f} s with {args.jobs} jobs; peak memory {peak_rss_mib():.0f} MiB "
          f"(this process), {children:.0f} MiB (the largest worker or command).")


if __name__ == "__main__":
    main()
