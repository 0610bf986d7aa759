"""The figures behind the multi-shell example's choice of SHORE fits (the
README quotes them): the maps from the ridge fit (regularization="l2"),
the ODFs and peaks of shore.fib.gz from the default L1 fit.

Not a test: run it by hand (python3 bench/example_multi_shell_fits.py) with
the module on the path (ORVANE_BUILD_DIR=build/release, or build/dev of a
development build; without it the installed one). Needs DIPY (its
multi_tensor and its ShoreModel). About half a minute.

The acquisition of the examples' tests: 3 b=0 volumes and 30 directions at
each of b = 1000, 2000 and 3000 s/mm² (golden-angle spirals, the shell k one
turned by 0.37·k rad about z), fitted as the example fits it: radial order
6, zeta 700, the timing estimated by shore_fit from the largest b-value.
S0 = 1000, Rician noise of σ.

RTOP: 300 voxels of pure WM (eigenvalues 1.7, 0.3, 0.3 × 1e-3 mm²/s, each
along a random axis) and 300 of pure GM, isotropic of 0.6e-3 mm²/s, or
anisotropic (0.9, 0.7, 0.6 × 1e-3 mm²/s); the median RTOP (µm⁻³, with
shore_microstructure's defaults) of each fit and of DIPY's ShoreModel
(ridge, lambdaN = lambdaL = 1e-8, the same tau). The true ratio WM/GM of a
Gaussian voxel is sqrt(det D_GM / det D_WM): 1.19 for the isotropic GM.

Peaks: what shore_export writes (at most 5 peaks a voxel, each at least 0.5
of the largest, 25° apart; read from its PAM5 form, whose directions are
world axes for an identity affine) for 300 voxels of each kind: one fibre
(that tensor, a random axis), and two of them crossing at 90°, 60° and 45°
with equal weights, or at 60° with weights 0.6 and 0.4 (DIPY's
multi_tensor). Single fibre: the angle of the first peak to the fibre
(median, 95th percentile) and the mean number of peaks; crossings: the
share of voxels where each fibre has a peak within 15°, and the median
angle of each fibre to its nearest peak.
"""

import tempfile
from pathlib import Path

import numpy as np

from common import fibonacci_directions, use_build_tree

use_build_tree()
import _orvane  # noqa: E402

RADIAL_ORDER, ZETA, S0 = 6, 700.0, 1000.0
WM = (1.7e-3, 0.3e-3, 0.3e-3)
FITS = [("default (L1)", {}), ('regularization="l2"', dict(regularization="l2"))]


def acquisition():
    bvals, bvecs = [np.zeros(3)], [np.zeros((3, 3))]
    for k, b in enumerate((1000.0, 2000.0, 3000.0)):
        c, s = np.cos(0.37 * k), np.sin(0.37 * k)
        bvecs.append(fibonacci_directions(30) @ np.array([[c, s, 0.0], [-s, c, 0.0], [0.0, 0.0, 1.0]]))
        bvals.append(np.full(30, b))
    return np.concatenate(bvals), np.concatenate(bvecs)


BVALS, BVECS = acquisition()


def unit(v):
    return v / np.linalg.norm(v)


def rician(signal, sigma, rng):
    if sigma == 0:
        return signal
    return np.hypot(signal + rng.normal(0, sigma, signal.shape), rng.normal(0, sigma, signal.shape))


def tensor_voxels(eigenvalues, n, sigma, rng):
    out = []
    for _ in range(n):
        q, r = np.linalg.qr(rng.normal(size=(3, 3)))
        rotation = q * np.sign(np.diag(r))
        tensor = rotation @ np.diag(eigenvalues) @ rotation.T
        out.append(rician(S0 * np.exp(-BVALS * np.einsum("ni,ij,nj->n", BVECS, tensor, BVECS)), sigma, rng))
    return np.asarray(out, np.float32)[:, None, None, :]


def fit(data, options):
    mask = np.ones(data.shape[:3], bool)
    return _orvane.shore_fit(data, BVALS, BVECS, mask, radial_order=RADIAL_ORDER, zeta=ZETA, **options), mask


def rtop_table(sigma, rng):
    from dipy.core.gradients import gradient_table
    from dipy.reconst.shore import ShoreModel

    wm = tensor_voxels(WM, 300, sigma, rng)
    for gm_label, gm_eigenvalues in (("GM 0.6 isotropic", (0.6e-3,) * 3), ("GM 0.9/0.7/0.6", (0.9e-3, 0.7e-3, 0.6e-3))):
        gm = tensor_voxels(gm_eigenvalues, 300, sigma, rng)
        row = []
        for label, options in FITS:
            medians = []
            for data in (wm, gm):
                result, mask = fit(data, options)
                axes = _orvane.dti_fit_restore(data, BVALS, BVECS, mask)["principal_dir"]
                rtop = _orvane.shore_microstructure(result["coefficients"], RADIAL_ORDER, ZETA, mask, axes)["rtop"]
                medians.append(np.median(rtop[np.isfinite(rtop) & (rtop > 0)]))
            timing = result["sidecar"]
            row.append(f"{label} {medians[0]:.2e} / {medians[1]:.2e}")
        gtab = gradient_table(BVALS, bvecs=BVECS, big_delta=timing["big_delta_seconds"],
                              small_delta=timing["small_delta_seconds"])
        model = ShoreModel(gtab, radial_order=RADIAL_ORDER, zeta=ZETA, lambdaN=1e-8, lambdaL=1e-8)
        dipy = [np.median(model.fit(data[:, 0, 0]).rtop_signal()) * 1e-9 for data in (wm, gm)]
        row.append(f"DIPY ridge {dipy[0]:.2e} / {dipy[1]:.2e}")
        print(f"  σ {sigma:g}, WM / {gm_label} RTOP (µm⁻³): " + "; ".join(row))


def crossing_voxels(kind, n, sigma, rng):
    from dipy.core.gradients import gradient_table
    from dipy.sims.voxel import multi_tensor

    gtab = gradient_table(BVALS, bvecs=BVECS)
    signals, truth = [], []
    for _ in range(n):
        first = unit(rng.normal(size=3))
        if kind == "single":
            axes, weights = [first], [100.0]
        else:
            degrees, weight = kind
            side = unit(np.cross(first, unit(rng.normal(size=3))))
            axes = [first, np.cos(np.radians(degrees)) * first + np.sin(np.radians(degrees)) * side]
            weights = [100.0 * weight, 100.0 * (1.0 - weight)]
        angles = [(np.degrees(np.arccos(a[2])), np.degrees(np.arctan2(a[1], a[0]))) for a in axes]
        signal, _ = multi_tensor(gtab, np.array([WM] * len(axes)), S0=S0, angles=angles, fractions=weights, snr=None)
        signals.append(rician(signal, sigma, rng))
        truth.append(axes)
    return np.asarray(signals, np.float32)[:, None, None, :], truth


def exported_peaks(data, options):
    import h5py

    result, mask = fit(data, options)
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "peaks.pam5"
        _orvane.shore_export(path, result["coefficients"], np.eye(4), RADIAL_ORDER, ZETA, mask)
        with h5py.File(path) as f:
            directions, values = np.array(f["pam/peak_dirs"]), np.array(f["pam/peak_values"])
    n = len(data)
    return directions.reshape(n, -1, 3), values.reshape(n, -1)


def angle(a, b):
    return np.degrees(np.arccos(min(1.0, abs(float(a @ b)) / np.linalg.norm(a) / np.linalg.norm(b))))


def peak_table(sigma, rng):
    for kind in ("single", (90, 0.5), (60, 0.5), (45, 0.5), (60, 0.6)):
        data, truth = crossing_voxels(kind, 300, sigma, rng)
        row = []
        for label, options in FITS:
            directions, values = exported_peaks(data, options)
            peaks = [[d for d, v in zip(directions[i], values[i]) if v > 0] for i in range(len(data))]
            counts = np.mean([len(p) for p in peaks])
            if kind == "single":
                errors = [angle(p[0], t[0]) for p, t in zip(peaks, truth)]
                row.append(f"{label} {np.median(errors):.1f}°, {np.percentile(errors, 95):.1f}°, "
                           f"{counts:.2f} peaks")
            else:
                nearest = [[min((angle(d, axis) for d in p), default=90.0) for axis in t] for p, t in zip(peaks, truth)]
                found = np.mean([max(m) < 15.0 for m in nearest])
                row.append(f"{label} {found:.0%} found, {np.median(nearest):.1f}°")
        name = "one fibre" if kind == "single" else f"{kind[0]}° {kind[1]:g}/{1 - kind[1]:g}"
        print(f"  σ {sigma:g}, {name}: " + "; ".join(row))


def main():
    rng = np.random.default_rng(0)
    print("RTOP medians, WM / GM (default L1, ridge, DIPY's ridge):")
    for sigma in (10.0, 20.0, 40.0):
        rtop_table(sigma, rng)
    print("Peaks of the export (single fibre: median, p95, mean count; crossings: both found, median error):")
    for sigma in (0.0, 20.0, 40.0):
        peak_table(sigma, rng)


if __name__ == "__main__":
    main()
