"""How far `ss3t_fit` gets with its default `icls_max_iter`, and whether its
results follow the scale of the inputs, on two simulated single-shell series:

- "slabs": 24 x 12 x 12 voxels of WM, GM and CSF slabs (prolate tensor along
  a turning axis, isotropic GM and CSF), 3 b=0 + 30 volumes at b=1000, b=0
  near 1000 to 3000, 1 % noise; responses estimated from it
  (`dti_fit_restore`, `estimate_responses`), so at the data's scale. Fewer
  volumes than lmax-8 coefficients, as in many clinical series.
- "mixtures": the series of bench_ss3t.py (512 voxels of one or two fibres
  with GM and CSF partial volume, 6 b=0 + 60 volumes at b=1000, 1 % noise)
  with analytic responses of b=0 coefficient √(4π)·S0.

Not a test: run it by hand (python3 bench/ss3t_convergence.py) with the
module on the path (ORVANE_BUILD_DIR=build/release, the build tree scripts/setup.sh
makes, or build/dev of a development build; without it the installed one).
Prints, per series, the share of voxels whose every solve converged at
several `icls_max_iter` values with the largest FOD difference from the
answer at the largest value, the time of a fit at `icls_max_iter=1000`
against one at the default (same series, best of three interleaved calls
each, at one thread and at all cores), then tables of data and responses both
multiplied by k against k = 1, with the default `icls_max_iter` and with
1000.
"""

import sys
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import fibonacci_directions, use_build_tree  # noqa: E402

use_build_tree()
import _orvane  # noqa: E402
import bench_ss3t  # noqa: E402

B = 1000.0
GRID = (24, 12, 12)  # x < 8 WM, 8 <= x < 16 GM, x >= 16 CSF


def tensor_signal(s0, evals, axis, bvals, bvecs):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    d = evals[1] * np.eye(3) + (evals[0] - evals[1]) * np.outer(axis, axis)
    return s0 * np.exp(-bvals * np.einsum("ni,ij,nj->n", bvecs, d, bvecs))


def slabs(seed=1):
    bvals = np.r_[np.zeros(3), np.full(30, B)]
    bvecs = np.vstack([np.zeros((3, 3)), fibonacci_directions(30, hemisphere=True)])
    rng = np.random.default_rng(seed)
    data = np.zeros(GRID + (len(bvals),))
    for y in range(GRID[1]):
        for z in range(GRID[2]):
            angle = 0.3 * np.sin(0.5 * y + 0.7 * z)
            md = 0.05e-3 * ((y + z) % 5)
            data[:8, y, z] = tensor_signal(1000.0, (1.7e-3, 0.3e-3), [np.cos(angle), np.sin(angle), 0], bvals, bvecs)
            data[8:16, y, z] = tensor_signal(1100.0, (0.8e-3 + md,) * 2, [1, 0, 0], bvals, bvecs)
            data[16:, y, z] = tensor_signal(3000.0, (3.0e-3 + md,) * 2, [1, 0, 0], bvals, bvecs)
    data *= 1.0 + 0.01 * rng.standard_normal(data.shape)
    data = data.astype(np.float32)
    mask = np.ones(GRID, bool)
    dti = _orvane.dti_fit_restore(data, bvals, bvecs, mask)
    r = _orvane.estimate_responses(data, bvals, bvecs, mask, dti, sfwm_pct=5.0)
    return data, bvals, bvecs, mask, (r["wm"], r["gm"], r["csf"])


def mixtures():
    data, bvals, bvecs, mask = bench_ss3t.series(512)
    return data, bvals, bvecs, mask, bench_ss3t.responses()


def fit(series, k=1.0, **options):
    data, bvals, bvecs, mask, responses = series
    scaled = [(rows * k, lmax) for rows, lmax in responses]
    return _orvane.ss3t_fit((data * k).astype(np.float32), bvals, bvecs, mask, *scaled, diagnostics=True,
                            **options)


def convergence(name, series, limits=(200, 500, 1000, 2000)):
    runs = {limit: fit(series, icls_max_iter=limit) for limit in limits}
    mask = series[3]
    last = runs[limits[-1]]
    peak = np.abs(last["wm"]).max()
    for limit, r in runs.items():
        share = r["converged"][mask].mean()
        gap = np.abs(r["wm"] - last["wm"]).max() / peak
        print(f"{name:9} icls_max_iter {limit:5}: {100 * share:5.1f} % of voxels converged, "
              f"FOD within {100 * gap:.2g} % of its maximum from the answer at {limits[-1]}")


def time_ratio(name, series, limit=1000, rounds=3):
    """Wall time of the fit at icls_max_iter=limit over that at the default,
    on the same series: best of `rounds` calls each, the two alternating."""
    for threads in (1, None):
        best = {"default": float("inf"), limit: float("inf")}
        for _ in range(rounds):
            for key in best:
                options = {} if key == "default" else {"icls_max_iter": key}
                start = time.perf_counter()
                fit(series, n_threads=threads, **options)
                best[key] = min(best[key], time.perf_counter() - start)
        where = "1 thread" if threads == 1 else "all cores"
        print(f"{name:9} time at icls_max_iter {limit} / at the default: {best[limit] / best['default']:.2f} "
              f"({best[limit]:.3f} s against {best['default']:.3f} s, best of {rounds}, {where})")


def scale_table(name, series, factors=(1e-3, 0.3, 2.0, 3.0, 10.0, 100.0, 1024.0, 1e4), **options):
    base = fit(series, **options)
    mask = series[3]
    print(f"{name}: data and responses times k against k = 1 (the maps should not change), {options or 'defaults'}")
    print("        k   FOD max diff / max   GM max diff / max   converged   voxels with other iterations")
    print(f"{1:9g}   {'':18}   {'':17}   {base['converged'][mask].mean():9.2f}")
    for k in factors:
        try:
            r = fit(series, k, **options)
        except ValueError as error:
            print(f"{k:9g}   refused: {error}")
            continue
        fod = np.abs(r["wm"] - base["wm"]).max() / np.abs(base["wm"]).max()
        gm = np.abs(r["gm"] - base["gm"]).max() / np.abs(base["gm"]).max()
        other = int((r["iterations"] != base["iterations"])[mask].sum())
        print(f"{k:9g}   {fod:18.2g}   {gm:17.2g}   {r['converged'][mask].mean():9.2f}   {other}")


def main():
    for name, build in [("slabs", slabs), ("mixtures", mixtures)]:
        series = build()
        convergence(name, series)
        time_ratio(name, series)
        scale_table(name, series)
        scale_table(name, series, icls_max_iter=1000)
        print()


if __name__ == "__main__":
    main()
