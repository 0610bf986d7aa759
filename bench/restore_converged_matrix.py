"""Which voxels `dti_fit_restore` calls converged, over the shared matrix of
acquisitions (schemes × tissues × σ × artefacts), from two builds: the share
of voxels whose flag changed, per scheme and tissue, clean and with
artefacts, and whether any other output moved (bit for bit). Also the count
of voxels reported converged with a failed tensor (an eigenvalue λ with
λ·b_max below −1e-6, a component that is not finite, or an MD that is not a
number), from numpy.linalg.eigvalsh of the returned tensor.

Not a test: run it by hand from the project root, once per build, then
compare the two runs:

    python3 bench/restore_converged_matrix.py run before.npz       # installed module
    ORVANE_BUILD_DIR=build/dev python3 bench/restore_converged_matrix.py run after.npz
    python3 bench/restore_converged_matrix.py compare before.npz after.npz

`run` needs ../shared/acquisitions/schemes.py (the matrix) beside the
project. With the build tree's test-only module at hand it also checks that
the voxels fitted one at a time get the flags of the voxels fitted side by
side. `cases` prints the converged-with-a-failed-tensor counts of a few
short series (300 voxels each) for the build it runs on.

Matrix: every scheme and tissue of schemes.py, σ = 10 and 30, 200 voxels a
cell (S0 1000, Rician), seed fixed per cell; artefacts: none, one
diffusion-weighted volume × 5, two × 3, one × 0.2 (dropout), one × 0 (zeroed),
one b=0 volume × 5, and the gradient vectors ×1.01, rounded to 3 decimals,
or one diffusion-weighted vector set to 0.
"""

import hashlib
import sys
import zlib
from pathlib import Path

import numpy as np

from common import ROOT, use_build_tree

use_build_tree()
import _orvane  # noqa: E402

try:
    import _orvane_test_restore as restore_internals
except ImportError:
    restore_internals = None

sys.path.insert(0, str(ROOT.parent / "shared" / "acquisitions"))

SIGMAS = (10.0, 30.0)
VOXELS = 200
MAPS = ("fa", "md", "s0", "outlier_fraction", "tensor", "principal_dir", "iterations")
ARTEFACTS = ("clean", "dw 1 x5", "dw 2 x3", "dw 1 x0.2", "dw 1 x0", "b0 1 x5", "vectors x1.01", "vectors rounded3",
             "vectors zero")


def seed_of(*parts):
    return zlib.crc32("|".join(map(str, parts)).encode())


def fit(signals, bvals, bvecs):
    data = np.asarray(signals, np.float32).reshape(len(signals), 1, 1, -1)
    result = _orvane.dti_fit_restore(data, bvals, bvecs, np.ones(data.shape[:3], bool), diagnostics=True)
    return {key: value.reshape(len(signals), *value.shape[3:]) for key, value in result.items()}


def failed_tensors(result, bvals, bvecs):
    """Voxels whose returned tensor failed, judged independently of the fit."""
    t = result["tensor"].astype(np.float64)
    full = np.empty((len(t), 3, 3))
    full[:, 0, 0], full[:, 0, 1], full[:, 0, 2] = t[:, 0], t[:, 1], t[:, 2]
    full[:, 1, 1], full[:, 1, 2], full[:, 2, 2] = t[:, 3], t[:, 4], t[:, 5]
    full[:, 1, 0], full[:, 2, 0], full[:, 2, 1] = t[:, 1], t[:, 2], t[:, 4]
    finite = np.isfinite(t).all(axis=1)
    smallest = np.full(len(t), np.nan)
    smallest[finite] = np.linalg.eigvalsh(full[finite])[:, 0]
    b_max = max(0.0, float(np.max(np.asarray(bvals) * np.sum(np.asarray(bvecs) ** 2, axis=1))))
    return ~finite | np.isnan(result["md"]) | ~(smallest * b_max >= -1e-6)


def cells():
    import schemes

    for name, (bvals, bvecs) in schemes.schemes().items():
        for tissue in schemes.TISSUES:
            for sigma in SIGMAS:
                rng = np.random.default_rng(seed_of(name, tissue, sigma))
                clean = schemes.simulate(bvals, bvecs, tissue, VOXELS, sigma=sigma, rng=rng)
                for artefact in ARTEFACTS:
                    signal, g = clean, bvecs
                    kind, _, rest = artefact.partition(" ")
                    if kind in ("dw", "b0"):
                        count, factor = rest.split(" x")
                        signal, _ = schemes.spike(clean, bvals, int(count), float(factor), rng, b0=kind == "b0")
                    elif kind == "vectors":
                        g = schemes.vector_lengths(bvals, bvecs, rest, rng)
                    yield name, tissue, sigma, artefact, signal, bvals, g


def run(path):
    keys, converged, failed, digests = [], [], [], []
    disagree = 0
    for name, tissue, sigma, artefact, signal, bvals, bvecs in cells():
        result = fit(signal, bvals, bvecs)
        keys.append(f"{name}\t{tissue}\t{sigma:g}\t{artefact}")
        converged.append(result["converged"].astype(bool))
        failed.append(failed_tensors(result, bvals, bvecs))
        digest = hashlib.sha256()
        for key in MAPS:
            digest.update(np.ascontiguousarray(result[key]).tobytes())
        digests.append(digest.hexdigest())
        if restore_internals is not None:
            alone = restore_internals.fit(np.asarray(signal, np.float32).astype(np.float64), bvals, bvecs)
            disagree += int(np.sum(alone["converged"].astype(bool) != converged[-1]))
    np.savez_compressed(path, keys=np.array(keys), converged=np.array(converged), failed=np.array(failed),
                        digests=np.array(digests))
    cells_run = len(keys)
    print(f"{cells_run} cells, {cells_run * VOXELS} voxels; converged with a failed tensor: "
          f"{int(np.sum(np.array(converged) & np.array(failed)))}")
    if restore_internals is None:
        print("one voxel at a time: not checked (no _orvane_test_restore in this build tree)")
    else:
        print(f"one voxel at a time against side by side: {disagree} flags differ")


def compare(before_path, after_path):
    before, after = np.load(before_path), np.load(after_path)
    assert np.array_equal(before["keys"], after["keys"]), "the two runs cover different cells"
    keys = [k.split("\t") for k in before["keys"]]
    moved = before["digests"] != after["digests"]
    changed = before["converged"] != after["converged"]
    print(f"cells whose maps moved (any output besides converged, bit for bit): {int(moved.sum())} of {len(keys)}")
    for k in np.flatnonzero(moved):
        print("  moved:", " | ".join(keys[k]))
    print(f"voxels whose flag changed: {int(changed.sum())} of {changed.size} "
          f"(1 → 0: {int(np.sum(before['converged'] & ~after['converged']))}, "
          f"0 → 1: {int(np.sum(~before['converged'] & after['converged']))})")
    print(f"converged with a failed tensor: before {int(np.sum(before['converged'] & before['failed']))}, "
          f"after {int(np.sum(after['converged'] & after['failed']))}")
    changed_not_failed = changed & ~(before["failed"] & before["converged"] & ~after["converged"])
    print(f"flags changed other than a failed tensor losing it: {int(changed_not_failed.sum())}")
    print()
    print("scheme | tissue | flag changed, clean | with artefacts | converged with a failed tensor before → after "
          "(clean; artefacts)")
    print("---|---|---|---|---")
    order = []
    for name, tissue, _, _ in keys:
        if (name, tissue) not in order:
            order.append((name, tissue))
    for name, tissue in order:
        rows = [i for i, k in enumerate(keys) if k[0] == name and k[1] == tissue]
        clean = [i for i in rows if keys[i][3] == "clean"]
        dirty = [i for i in rows if keys[i][3] != "clean"]

        def share(index):
            return f"{changed[index].mean():.1%}"

        def bad(run, index):
            return int(np.sum(run["converged"][index] & run["failed"][index]))

        print(f"{name} | {tissue} | {share(clean)} | {share(dirty)} | {bad(before, clean)} → {bad(after, clean)}; "
              f"{bad(before, dirty)} → {bad(after, dirty)}")


# Short series where a failed tensor used to pass as converged: (label, n_b0, directions, tissue, σ,
# spikes: (count, factor) or None).
CASES = (
    ("2+8, WM σ 10, two DW volumes ×3", 2, 8, "WM", 10.0, (2, 3.0)),
    ("2+classic 6, GM σ 10, one DW volume ×5", 2, "classic", "GM", 10.0, (1, 5.0)),
    ("2+8, WM σ 30, clean", 2, 8, "WM", 30.0, None),
    ("1+10, GM σ 10, two DW volumes ×3", 1, 10, "GM", 10.0, (2, 3.0)),
    ("3+9, WM σ 10, one DW volume ×5", 3, 9, "WM", 10.0, (1, 5.0)),
    ("3+9, GM σ 10, two DW volumes ×3", 3, 9, "GM", 10.0, (2, 3.0)),
    ("2+10, WM σ 10, one DW volume ×5", 2, 10, "WM", 10.0, (1, 5.0)),
    ("2+10, GM σ 10, two DW volumes ×3", 2, 10, "GM", 10.0, (2, 3.0)),
    ("1+12, WM σ 10, one DW volume ×5", 1, 12, "WM", 10.0, (1, 5.0)),
    ("1+12, GM σ 10, two DW volumes ×3", 1, 12, "GM", 10.0, (2, 3.0)),
    ("3+30, GM σ 10, clean", 3, 30, "GM", 10.0, None),
    ("6+60, WM σ 10, clean", 6, 60, "WM", 10.0, None),
)


def cases():
    import schemes

    print("case | converged | converged with a failed tensor")
    print("---|---|---")
    for label, n_b0, dirs, tissue, sigma, spikes in CASES:
        bvals, bvecs = schemes.shells(n_b0, (1000, schemes.CLASSIC_6 if dirs == "classic" else dirs))
        rng = np.random.default_rng(seed_of(label))
        signal = schemes.simulate(bvals, bvecs, tissue, 300, sigma=sigma, rng=rng)
        if spikes is not None:
            signal, _ = schemes.spike(signal, bvals, spikes[0], spikes[1], rng)
        result = fit(signal, bvals, bvecs)
        converged = result["converged"].astype(bool)
        bad = converged & failed_tensors(result, bvals, bvecs)
        print(f"{label} | {converged.sum()} | {bad.sum()}")


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "run":
        run(Path(sys.argv[2]))
    elif len(sys.argv) == 4 and sys.argv[1] == "compare":
        compare(sys.argv[2], sys.argv[3])
    elif len(sys.argv) == 2 and sys.argv[1] == "cases":
        cases()
    else:
        sys.exit(__doc__)
