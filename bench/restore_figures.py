"""The figures that docs/usage.md quotes for the robust tensor fit, from
phantoms built here deterministically (fixed seeds, NumPy's generator).

Not a test: run it by hand (python3 bench/restore_figures.py) with the module
on the path (ORVANE_BUILD_DIR=build/release, the build tree scripts/setup.sh
makes, or build/dev of a development build; without it the installed one).
The review's cost needs the test-only module `_orvane_test_restore` of that
build tree. DIPY, when installed, is run on the same series (its RESTORE,
given the noise level) and gives small_64D.

Phantoms (3 b=0 volumes and 30 directions per shell, b = 1000 s/mm² or
1000/2000/3000, S0 = 1000, Rician noise; tensors in random orientations):
- spike tables: 300 white-matter voxels (eigenvalues 1.7, 0.3, 0.3 × 1e-3
  mm²/s: FA 0.80, MD 7.67e-4), σ = 10, seed 0. Each voxel has s
  diffusion-weighted volumes (drawn with seed 100·s + k) multiplied by k, or
  its b=0 volume v mod 3 by k; it is compared with our fit of its series
  without them;
- DIPY's small_64D: every voxel whose mean b=0 signal is above 50, one
  diffusion-weighted volume of each (seed 0) multiplied by k;
- clean voxels: 300 each of WM, GM (0.9, 0.75, 0.7), CSF (3.0, 3.0, 3.0)
  and 50/50 WM and free water, σ = 10, 20, 50 (seed: the shell count + σ),
  each compared with the reweighting's own fit (without the review);
- three tissues: 600 voxels each of WM, GM and CSF (S0 2000, σ 10), σ = 10
  (1 % of S0), seed 3: the share of volumes the fit down-weights;
- three tissues for the cost: 1000 voxels each of WM, GM and CSF, σ = 10,
  seed 0, single and three shells;
- one white-matter voxel with each of its 30 diffusion-weighted volumes
  spiked in turn (seed 7), and constant voxels;
- few volumes: 2, 3 or 4 b=0 volumes and the six classic directions, 1+8,
  1+9, 1+10, 2+8 and 2+9 (golden-angle directions, b = 1000), WM and GM,
  σ = 10, 20, 30, 200 voxels a row (seed 11 + σ), against the plain fit;
- one b=0 volume with shells 1000/2000 (30 directions each) or
  700/1500/2800 (32 each), WM and GM, σ = 10, 30 (seed 21 + σ), that
  volume × 1.5 … 10, against our fit without it;
- Cartesian q-space grids (radius 5: 515 points, b_max 4000 and 7000; the
  half grid of 257 points, b_max 5000), WM, GM and CSF, σ = 10, 20, 30
  (seed 31 + σ), clean.
"""

import time
import warnings

import numpy as np

from common import best_time, fibonacci_directions, use_build_tree

use_build_tree()
import _orvane  # noqa: E402

try:
    import _orvane_test_restore as restore_internals
except ImportError:
    restore_internals = None

SIGMA = 10.0
WM = (1.7e-3, 0.3e-3, 0.3e-3)
GM = (0.9e-3, 0.75e-3, 0.7e-3)
CSF = (3.0e-3, 3.0e-3, 3.0e-3)
SPIKES = (2, 3, 5, 10, 100, 1000)


def acquisition(shells=(1000.0,)):
    bvals = np.r_[np.zeros(3), np.repeat(shells, 30)]
    bvecs = np.r_[np.zeros((3, 3)), np.tile(fibonacci_directions(30), (len(shells), 1))]
    return bvals, bvecs


def voxels(evals, count, rng, bvals, bvecs, sigma=SIGMA, free_water=False, s0=1000.0):
    """Noisy signals (count, N) of tensors with eigenvalues `evals` in random
    orientations; with `free_water`, half of it free water."""
    out = np.empty((count, len(bvals)))
    for v in range(count):
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        s = np.exp(-bvals * np.einsum("ni,ij,nj->n", bvecs, q @ np.diag(evals) @ q.T, bvecs))
        if free_water:
            s = 0.5 * s + 0.5 * np.exp(-3e-3 * bvals)
        s *= s0
        out[v] = np.hypot(s + rng.normal(0, sigma, s.shape), rng.normal(0, sigma, s.shape))
    return out


def fit(signals, bvals, bvecs, n_threads=None, **options):
    data = np.asarray(signals, np.float32).reshape(len(signals), 1, 1, -1)
    result = _orvane.dti_fit_restore(data, bvals, bvecs, np.ones(data.shape[:3], bool), diagnostics=True,
                                     n_threads=n_threads, **options)
    return {key: value.reshape(len(signals), *value.shape[3:]) for key, value in result.items()}


def fit_without(signals, volumes, bvals, bvecs):
    """Each voxel's fit of its series without its own `volumes`."""
    out = {"fa": [], "md": [], "s0": []}
    for signal, drop in zip(signals, volumes):
        keep = np.ones(len(bvals), bool)
        keep[drop] = False
        one = fit(signal[None, keep], bvals[keep], bvecs[keep])
        for key in out:
            out[key].append(one[key][0])
    return {key: np.array(value) for key, value in out.items()}


def dipy_restore(signals, bvals, bvecs, sigma=SIGMA, s0=False):
    try:
        from dipy.core.gradients import gradient_table
        from dipy.reconst.dti import TensorModel
    except ImportError:
        return None
    model = TensorModel(gradient_table(bvals, bvecs=bvecs), fit_method="RESTORE", sigma=sigma, return_S0_hat=s0)
    with np.errstate(all="ignore"), warnings.catch_warnings():
        warnings.simplefilter("ignore")  # its notes of voxels it fitted by ordinary least squares
        result = model.fit(np.asarray(signals).reshape(len(signals), 1, 1, -1))
    out = {"fa": result.fa.ravel(), "md": result.md.ravel()}
    if s0:
        out["s0"] = np.asarray(result.S0_hat).ravel()
    return out


def peer_off(theirs, reference):
    if theirs is None:
        return "DIPY not installed"
    return (f"{np.mean(np.abs(theirs['fa'] - reference['fa']) > 0.1):6.1%}, "
            f"{np.mean(theirs['md'] < 0):6.1%}")


def print_three_tissues(count=600, seed=3):
    bvals, bvecs = acquisition()
    rng = np.random.default_rng(seed)
    tissues = {"WM": voxels(WM, count, rng, bvals, bvecs), "GM": voxels(GM, count, rng, bvals, bvecs),
               "CSF": voxels(CSF, count, rng, bvals, bvecs, s0=2000.0)}
    print("Three-tissue phantom (600 voxels a tissue, 33 volumes, σ = 1 % of S0): robust against plain weighted fit")
    for name, signals in tissues.items():
        robust = fit(signals, bvals, bvecs)
        plain = fit(signals, bvals, bvecs, max_iter=0)
        relative = np.abs(robust["md"] / plain["md"] - 1)
        print(f"  {name:3s}: down-weighted {robust['outlier_fraction'].mean():5.1%} of volumes; "
              f"mean MD {robust['md'].mean():.3e} vs {plain['md'].mean():.3e} mm²/s; "
              f"per voxel |ΔMD| mean {relative.mean():.2%}, max {relative.max():.2%}")


def print_spike_tables(count=300):
    bvals, bvecs = acquisition()
    clean = voxels(WM, count, np.random.default_rng(0), bvals, bvecs)
    print(f"Spike tables: {count} white-matter voxels, s diffusion-weighted volumes × k, against our fit without them")
    print(" s |    k | FA off > 0.1 | FA or MD off > 2 % | MD < 0 | converged | converged with FA 1 | "
          "DIPY RESTORE: FA off > 0.1, MD < 0")
    for spikes, factors in ((1, SPIKES), (2, SPIKES), (3, SPIKES), (5, (2, 3, 5))):
        for k in factors:
            rng = np.random.default_rng(100 * spikes + k)
            volumes = [3 + rng.choice(30, spikes, replace=False) for _ in range(count)]
            signals = clean.copy()
            for v, drop in enumerate(volumes):
                signals[v, drop] *= k
            ours, without = fit(signals, bvals, bvecs), fit_without(clean, volumes, bvals, bvecs)
            off = np.abs(ours["fa"] - without["fa"]) > 0.1
            strayed = (np.abs(ours["fa"] / without["fa"] - 1) > 0.02) | (np.abs(ours["md"] / without["md"] - 1) > 0.02)
            print(f"{spikes:2d} | {k:4d} | {off.mean():12.1%} | {strayed.mean():18.1%} | {np.mean(ours['md'] < 0):6.1%} | "
                  f"{ours['converged'].mean():9.1%} | {np.mean(ours['converged'] & (ours['fa'] >= 1)):19.1%} | "
                  f"{peer_off(dipy_restore(signals, bvals, bvecs), without)}")
    print("One of the three b=0 volumes × k (volume v mod 3): s0 within 5 % of our fit without it, MD < 0")
    volumes = [[v % 3] for v in range(count)]
    without = fit_without(clean, volumes, bvals, bvecs)
    for k in (2, 5, 10, 100):
        signals = clean.copy()
        signals[np.arange(count), np.arange(count) % 3] *= k
        ours = fit(signals, bvals, bvecs)
        within = np.abs(ours["s0"] / without["s0"] - 1) <= 0.05
        print(f"  k = {k:3d}: {within.mean():6.1%}, {np.mean(ours['md'] < 0):5.1%}")


def small_64d():
    try:
        import nibabel as nib
        from dipy.data import get_fnames
    except ImportError:
        return None
    fdata, fbvals, fbvecs = get_fnames(name="small_64D")
    data = np.asarray(nib.load(fdata).dataobj).astype(np.float64)
    bvals = np.loadtxt(fbvals)
    bvecs = np.nan_to_num(np.loadtxt(fbvecs))  # the b=0 direction is stored as NaN
    signals = data.reshape(-1, data.shape[-1])
    return signals[signals[:, bvals < 50].mean(axis=1) > 50], bvals, bvecs


def print_small_64d():
    loaded = small_64d()
    if loaded is None:
        print("small_64D: DIPY not installed")
        return
    signals, bvals, bvecs = loaded
    rng = np.random.default_rng(0)
    volumes = rng.choice(np.flatnonzero(bvals >= 50), len(signals))[:, None]
    without = fit_without(signals, volumes, bvals, bvecs)
    print(f"DIPY's small_64D: {len(signals)} voxels (mean b=0 signal above 50), one diffusion-weighted volume × k")
    print("   k | FA off > 0.1 | MD < 0 (without the spike: "
          f"{np.mean(without['md'] < 0):.1%}) | DIPY RESTORE (σ = 10): FA off > 0.1, MD < 0")
    for k in (2, 5, 10):
        spiked = signals.copy()
        spiked[np.arange(len(signals)), volumes[:, 0]] *= k
        ours = fit(spiked, bvals, bvecs)
        off = np.abs(ours["fa"] - without["fa"]) > 0.1
        print(f"{k:4d} | {off.mean():12.1%} | {np.mean(ours['md'] < 0):6.1%} | "
              f"{peer_off(dipy_restore(spiked, bvals, bvecs, sigma=10.0), without)}")
    clean = fit(signals, bvals, bvecs)
    print(f"  without a spike: {np.sum(clean['md'] < 0)} voxels with a negative MD, "
          f"{np.sum((clean['md'] < 0) & (clean['converged'] == 1))} of them reported converged")


def print_clean_table():
    if restore_internals is None:
        print("Clean voxels: the test-only module _orvane_test_restore is not built")
        return
    print("Clean voxels (no artefact): the reviewed fit against the reweighting's own, 300 voxels a row")
    print("shells | tissue | σ  | same bits | within 2 % (FA, MD, s0) | s0 off the b=0 mean by > 20 % (b=0 > 20 σ)")
    for shells in ((1000.0,), (1000.0, 2000.0, 3000.0)):
        bvals, bvecs = acquisition(shells)
        for name, evals, free_water in (("WM", WM, False), ("GM", GM, False), ("CSF", CSF, False),
                                        ("WM-CSF", WM, True)):
            for sigma in (10.0, 20.0, 50.0):
                rng = np.random.default_rng(len(shells) + int(sigma))
                signals = voxels(evals, 300, rng, bvals, bvecs, sigma=sigma, free_water=free_water)
                ours = fit(signals, bvals, bvecs)
                plain = restore_internals.fit(signals.astype(np.float32).astype(np.float64), bvals, bvecs,
                                              review=False)
                same = np.ones(300, bool)
                near = np.ones(300, bool)
                for key in ("fa", "md", "s0"):
                    same &= ours[key] == plain[key].astype(np.float32)
                    near &= np.abs(ours[key] - plain[key]) <= 0.02 * np.abs(plain[key])
                b0 = signals[:, :3].mean(axis=1)
                bright = b0 > 20 * sigma
                s0_off = np.abs(ours["s0"] / b0 - 1) > 0.2
                print(f"{len(shells):6d} | {name:6s} | {sigma:2.0f} | {same.mean():9.1%} | {(same | near).mean():23.1%} | "
                      f"{np.mean(s0_off[bright]) if bright.any() else 0.0:6.1%}")


CLASSIC_6 = np.array([[1, 0, 1], [-1, 0, 1], [0, 1, 1], [0, 1, -1], [1, 1, 0], [-1, 1, 0]]) / np.sqrt(2)


def scheme(n_b0, *shells):
    """n_b0 b=0 volumes, then (b, directions) shells: a count of golden-angle
    directions, or "classic" for the six of (±1, 0, 1), (0, 1, ±1), (±1, 1, 0)."""
    bvals, bvecs = [np.zeros(n_b0)], [np.zeros((n_b0, 3))]
    for b, dirs in shells:
        d = CLASSIC_6 if dirs == "classic" else fibonacci_directions(dirs)
        bvals.append(np.full(len(d), float(b)))
        bvecs.append(d)
    return np.concatenate(bvals), np.concatenate(bvecs)


def q_grid(b_max, half=False):
    """A Cartesian q-space grid: every integer q within radius 5 (515 points,
    one b=0 at the centre), b = b_max·|q|²/25; `half` keeps one of each ±q
    pair (257 points)."""
    r = range(-5, 6)
    q = np.array([(i, j, k) for i in r for j in r for k in r if i * i + j * j + k * k <= 25], float)
    if half:
        q = q[[tuple(v) <= tuple(-v) for v in q]]
    n2 = (q**2).sum(axis=1)
    bvecs = np.zeros_like(q)
    bvecs[n2 > 0] = q[n2 > 0] / np.sqrt(n2[n2 > 0])[:, None]
    return b_max * n2 / 25.0, bvecs


def off(ours, reference):
    """FA more than 0.1 or MD more than 10 % from the reference."""
    with np.errstate(all="ignore"):
        return (np.abs(ours["fa"] - reference["fa"]) > 0.1) | (np.abs(ours["md"] / reference["md"] - 1) > 0.1)


def print_few_volumes(count=200):
    print(f"Few volumes ({count} voxels a row, seed 11 + σ): against the plain fit (max_iter=0)")
    print("scheme  | tissue | σ  | off the plain fit | MD < 0 where the plain fit's > 0 | converged | "
          "DIPY RESTORE: off the plain fit, MD < 0")
    rows = (("2+6", scheme(2, (1000, "classic"))), ("3+6", scheme(3, (1000, "classic"))),
            ("4+6", scheme(4, (1000, "classic"))), ("1+8", scheme(1, (1000, 8))), ("1+9", scheme(1, (1000, 9))),
            ("1+10", scheme(1, (1000, 10))), ("2+8", scheme(2, (1000, 8))), ("2+9", scheme(2, (1000, 9))))
    for label, (bvals, bvecs) in rows:
        for name, evals in (("WM", WM), ("GM", GM)):
            for sigma in (10.0, 20.0, 30.0):
                rng = np.random.default_rng(11 + int(sigma))
                signals = voxels(evals, count, rng, bvals, bvecs, sigma=sigma)
                ours, plain = fit(signals, bvals, bvecs), fit(signals, bvals, bvecs, max_iter=0)
                theirs = dipy_restore(signals, bvals, bvecs, sigma=sigma)
                peer = "DIPY not installed" if theirs is None else \
                    f"{off(theirs, plain).mean():6.1%}, {np.mean(theirs['md'] < 0):6.1%}"
                print(f"{label:7s} | {name:6s} | {sigma:2.0f} | {off(ours, plain).mean():17.1%} | "
                      f"{np.mean((ours['md'] < 0) & (plain['md'] > 0)):32.1%} | {ours['converged'].mean():9.1%} | {peer}")


def print_one_b0_shells(count=200):
    print(f"One b=0 volume and several shells, that volume × k ({count} voxels a row, seed 21 + σ): "
          "against our fit without it")
    print("scheme         | tissue | σ  |    k | off | converged with ≥ 40 % outliers | DIPY RESTORE: off")
    for label, (bvals, bvecs) in (("1+30+30", scheme(1, (1000, 30), (2000, 30))),
                                  ("1+32+32+32", scheme(1, (700, 32), (1500, 32), (2800, 32)))):
        keep = bvals > 0
        for name, evals in (("WM", WM), ("GM", GM)):
            for sigma in (10.0, 30.0):
                rng = np.random.default_rng(21 + int(sigma))
                signals = voxels(evals, count, rng, bvals, bvecs, sigma=sigma)
                without = fit(signals[:, keep], bvals[keep], bvecs[keep])
                for k in (1.5, 2, 3, 6, 10):
                    spiked = signals.copy()
                    spiked[:, ~keep] *= k
                    ours = fit(spiked, bvals, bvecs)
                    carried = ours["converged"].astype(bool) & (ours["outlier_fraction"] >= 0.4)
                    theirs = dipy_restore(spiked, bvals, bvecs, sigma=sigma)
                    peer = "DIPY not installed" if theirs is None else f"{off(theirs, without).mean():6.1%}"
                    print(f"{label:14s} | {name:6s} | {sigma:2.0f} | {k:4.1f} | {off(ours, without).mean():5.1%} | "
                          f"{carried.mean():30.1%} | {peer}")


def print_q_grids(count=200):
    print(f"Q-space grids, clean ({count} voxels a row, seed 31 + σ): the b=0 volume dropped (the fit is that "
          "without it, bit for bit); s0 / b=0 signal (median)")
    print("grid             | tissue | σ  | b=0 dropped | s0 / b=0 | DIPY RESTORE: s0 / b=0")
    for label, (bvals, bvecs) in (("515, b_max 4000", q_grid(4000.0)), ("515, b_max 7000", q_grid(7000.0)),
                                  ("257, b_max 5000", q_grid(5000.0, half=True))):
        keep = bvals > 0
        for name, evals in (("WM", WM), ("GM", GM), ("CSF", CSF)):
            for sigma in (10.0, 20.0, 30.0):
                rng = np.random.default_rng(31 + int(sigma))
                signals = voxels(evals, count, rng, bvals, bvecs, sigma=sigma)
                ours, without = fit(signals, bvals, bvecs), fit(signals[:, keep], bvals[keep], bvecs[keep])
                dropped = (ours["fa"] == without["fa"]) & (ours["md"] == without["md"]) & (ours["s0"] == without["s0"])
                b0 = signals[:, ~keep][:, 0]
                peer = "DIPY not installed"
                theirs = dipy_restore(signals[:50], bvals, bvecs, sigma=sigma, s0=True)
                if theirs is not None:
                    peer = f"{np.median(theirs['s0'] / b0[:50]):.3f} (50 voxels)"
                print(f"{label:16s} | {name:6s} | {sigma:2.0f} | {dropped.mean():11.1%} | "
                      f"{np.median(ours['s0'] / b0):8.3f} | {peer}")


def best_of_pair(first, second, repeat=15):
    """Best times of two calls taken in turn, so that a busy machine slows
    both alike."""
    best = [float("inf"), float("inf")]
    for _ in range(repeat):
        for slot, fn in enumerate((first, second)):
            start = time.perf_counter()
            fn()
            best[slot] = min(best[slot], time.perf_counter() - start)
    return best


def print_cost():
    print("Cost on clean data (1000 voxels each of WM, GM, CSF; σ = 10), one thread, µs per voxel")
    for shells in ((1000.0,), (1000.0, 2000.0, 3000.0)):
        bvals, bvecs = acquisition(shells)
        rng = np.random.default_rng(0)
        signals = np.concatenate([voxels(evals, 1000, rng, bvals, bvecs) for evals in (WM, GM, CSF)])
        count = len(signals)
        ours = best_time(lambda: fit(signals, bvals, bvecs, n_threads=1), repeat=7) / count
        line = f"  {len(shells)} shell(s): ours {ours * 1e6:7.2f}"
        if restore_internals is not None:
            # The same voxels side by side in vector lanes on this thread, as
            # a volume fit runs them, with and without the review.
            as_double = signals.astype(np.float32).astype(np.float64)
            reviewed, unreviewed = best_of_pair(
                lambda: restore_internals.fit(as_double, bvals, bvecs, lanes=True),
                lambda: restore_internals.fit(as_double, bvals, bvecs, lanes=True, review=False))
            reviewed, unreviewed = reviewed / count, unreviewed / count
            line += f" (lanes alone: {reviewed * 1e6:6.2f} reviewed, {unreviewed * 1e6:6.2f} not: " \
                    f"{reviewed / unreviewed:5.3f}× the time without the review)"
        theirs = dipy_restore(signals[:300], bvals, bvecs)
        if theirs is not None:
            peer = best_time(lambda: dipy_restore(signals[:300], bvals, bvecs), repeat=2) / 300
            line += f"; DIPY RESTORE {peer * 1e6:8.1f}: ours {peer / ours:5.1f}× faster"
        print(line)


def print_single_voxel():
    bvals, bvecs = acquisition()
    clean = voxels(WM, 1, np.random.default_rng(7), bvals, bvecs)[0]
    print("One white-matter voxel (FA, MD, converged) with diffusion-weighted volume 12 × k;")
    print("worst relative FA / MD difference from the fit without the spiked volume over all 30 positions")
    for k in (1,) + SPIKES:
        signal = clean.copy()
        signal[12] *= k
        one = fit(signal[None], bvals, bvecs)
        worst_fa = worst_md = 0.0
        if k > 1:
            for j in range(3, 33):
                spiked = clean.copy()
                spiked[j] *= k
                keep = np.arange(33) != j
                a = fit(spiked[None], bvals, bvecs)
                b = fit(clean[None, keep], bvals[keep], bvecs[keep])
                worst_fa = max(worst_fa, abs(a["fa"][0] / b["fa"][0] - 1))
                worst_md = max(worst_md, abs(a["md"][0] / b["md"][0] - 1))
        print(f"  k = {k:4d}: FA {one['fa'][0]:.3f}, MD {one['md'][0]:.3e}, converged {one['converged'][0]}"
              + (f"; worst over positions: FA {worst_fa:.2%}, MD {worst_md:.2%}" if k > 1 else ""))
    for level in (1.0, 500.0, 1000.0):
        one = fit(np.full((1, 33), level), bvals, bvecs)
        print(f"  constant {level:.0f}: s0 {one['s0'][0]:.6g}, MD {one['md'][0]:.2e}, "
              f"iterations {one['iterations'][0]}, converged {one['converged'][0]}")


if __name__ == "__main__":
    print_three_tissues()
    print()
    print_spike_tables()
    print()
    print_small_64d()
    print()
    print_clean_table()
    print()
    print_single_voxel()
    print()
    print_few_volumes()
    print()
    print_one_b0_shells()
    print()
    print_q_grids()
    print()
    print_cost()
