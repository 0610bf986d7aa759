"""The figures that docs/usage.md quotes for SHORE's regularisation options:
how far each option puts the ODF peak of a single fibre from the fibre, and
how its maps and ODFs compare with DIPY's SHORE on DIPY's small_101D.

Not a test: run it by hand (python3 bench/shore_regularization.py) with the
module on the path (ORVANE_BUILD_DIR=build/release, the build tree
scripts/setup.sh makes, or build/dev of a development build; without it the
installed one). Needs DIPY (its small_101D and its ShoreModel). About a
minute at all cores.

Options compared, each with radial order 6 and zeta 700:
- "default (L1)": regularization="l1" with its "l2-anchored" weight;
- "l2": regularization="l2" (Tikhonov, lambda_n = lambda_l = 1e-8);
- "nonneg": regularization="nonneg" (least squares, ODF >= 0 on the
  built-in hemisphere);
- "non_negative (L1)": the default with non_negative=True (each coefficient
  clamped at 0).

Single fibres: 3 b=0 volumes and 30 directions at each of b = 1000, 2000 and
3000 s/mm² (golden-angle spirals, the shell k one turned by 0.37·k rad about
z), Δ = 0.03 s and δ = 0.01 s given; a tensor of eigenvalues 1.7, 0.3, 0.3 ×
1e-3 mm²/s, S0 = 1000. Noise-free: the fibre along x, y, z and 50 random
orientations (seed 1); σ = 10 and 30 (Rician): 300 random orientations each
(seeds 10 and 30). The peak is the maximum of the ODF (tournier07 SH of
`shore_odf_sh`, lmax 6) over a dense hemisphere, refined by a local grid
search; its error is its angle to the fibre.

small_101D: the voxels of `b0_mask`, Δ = 0.03 s and δ = 0.01 s given to both
fits (DIPY's tau = Δ − δ/3); DIPY's ShoreModel with radial order 6, zeta
700, lambdaN = lambdaL = 1e-8. RTOP in mm⁻³ with outlier_factor=None; the
ratio is the median over the voxels where both are positive. ODF
correlation: the median over voxels of Pearson's r of the two ODFs on
DIPY's repulsion724 sphere; peak: each ODF's maximum on that sphere.
"""

import warnings

import numpy as np

from common import fibonacci_directions, use_build_tree

use_build_tree()
import _orvane  # noqa: E402

BIG_DELTA, SMALL_DELTA = 0.03, 0.01
RADIAL_ORDER, ZETA = 6, 700.0
FIBRE = (1.7e-3, 0.3e-3, 0.3e-3)
S0 = 1000.0

OPTIONS = [
    ("default (L1)", {}),
    ("l2", dict(regularization="l2")),
    ("nonneg", dict(regularization="nonneg")),
    ("non_negative (L1)", dict(non_negative=True)),
]


def acquisition():
    bvals, bvecs = [np.zeros(3)], [np.zeros((3, 3))]
    for k, b in enumerate((1000.0, 2000.0, 3000.0)):
        d = fibonacci_directions(30)
        c, s = np.cos(0.37 * k), np.sin(0.37 * k)
        bvecs.append(d @ np.array([[c, s, 0.0], [-s, c, 0.0], [0.0, 0.0, 1.0]]))
        bvals.append(np.full(30, b))
    return np.concatenate(bvals), np.concatenate(bvecs)


def random_directions(n, rng):
    v = rng.normal(size=(n, 3))
    return v / np.linalg.norm(v, axis=1, keepdims=True)


def fibres(bvals, bvecs, axes, sigma, rng):
    """(n, 1, 1, N) float32 signals of one fibre along each of `axes`."""
    signals = []
    for axis in axes:
        projection = bvecs @ axis
        adc = FIBRE[1] + (FIBRE[0] - FIBRE[1]) * projection**2
        s = S0 * np.exp(-bvals * adc)
        if sigma > 0:
            s = np.hypot(s + rng.normal(0, sigma, s.shape), rng.normal(0, sigma, s.shape))
        signals.append(s)
    return np.asarray(signals, np.float32)[:, None, None, :]


class Odf:
    """tournier07 SH series (lmax = the radial order) evaluated anywhere."""

    def __init__(self):
        from dipy.reconst.shm import real_sh_tournier

        self.basis = real_sh_tournier
        self.grid = fibonacci_directions(20000, hemisphere=True)
        self.grid_rows = self.rows(self.grid)

    def rows(self, directions):
        r = np.linalg.norm(directions, axis=-1)
        theta = np.arccos(np.clip(directions[..., 2] / r, -1, 1))
        phi = np.arctan2(directions[..., 1], directions[..., 0])
        return self.basis(RADIAL_ORDER, theta, phi, full_basis=False, legacy=False)[0]

    def peaks(self, sh):
        """(n, 3) directions of the ODFs' maxima: the best point of the grid,
        then three rounds of a 9 x 9 patch of tangent steps around the best
        so far, each round's steps a quarter of the last (to 0.004°)."""
        best = self.grid[np.argmax(sh @ self.grid_rows.T, axis=1)]
        steps = np.linspace(-1.0, 1.0, 9)
        a, b = [g.ravel() for g in np.meshgrid(steps, steps)]
        step = np.radians(1.0)
        for _ in range(4):
            t1 = np.cross(best, np.where(np.abs(best[:, :1]) < 0.9, [[1.0, 0.0, 0.0]], [[0.0, 1.0, 0.0]]))
            t1 /= np.linalg.norm(t1, axis=1, keepdims=True)
            t2 = np.cross(best, t1)
            patch = best[:, None] + step * (a[None, :, None] * t1[:, None] + b[None, :, None] * t2[:, None])
            patch /= np.linalg.norm(patch, axis=2, keepdims=True)
            rows = self.rows(patch.reshape(-1, 3)).reshape(len(sh), len(a), -1)
            values = np.einsum("nkc,nc->nk", rows, sh)
            best = patch[np.arange(len(sh)), np.argmax(values, axis=1)]
            step /= 4.0
        return best


def angle(a, b):
    cos = np.abs(np.sum(a * b, axis=-1)) / (np.linalg.norm(a, axis=-1) * np.linalg.norm(b, axis=-1))
    return np.degrees(np.arccos(np.clip(cos, 0.0, 1.0)))


def peak_errors(odf, bvals, bvecs, axes, sigma, rng, options):
    data = fibres(bvals, bvecs, axes, sigma, rng)
    mask = np.ones(data.shape[:3], bool)
    fit = _orvane.shore_fit(data, bvals, bvecs, mask, big_delta=BIG_DELTA, small_delta=SMALL_DELTA,
                            radial_order=RADIAL_ORDER, zeta=ZETA, diagnostics=True, **options)
    sh = _orvane.shore_odf_sh(fit["coefficients"], RADIAL_ORDER, ZETA, RADIAL_ORDER).reshape(len(axes), -1)
    return angle(odf.peaks(sh.astype(np.float64)), np.asarray(axes)), fit["r2"].ravel()


def single_fibres(odf):
    bvals, bvecs = acquisition()
    named = np.eye(3)
    spread = random_directions(50, np.random.default_rng(1))
    print("Single fibres, 3 b=0 + 3 x 30 directions (b = 1000, 2000, 3000), Δ/δ given; peak error in degrees")
    print(f"{'option':<20} {'noise-free x / y / z':<24} {'noise-free, 53 axes':<22} {'σ 10: median, p90':<20} "
          f"{'σ 30: median, p90':<20}")
    for label, options in OPTIONS:
        axes_err, r2 = peak_errors(odf, bvals, bvecs, np.vstack([named, spread]), 0.0, None, options)
        cells = [" / ".join(f"{e:.1f}" for e in axes_err[:3]), f"{axes_err.min():.1f}–{axes_err.max():.1f}"]
        for sigma, seed in ((10.0, 10), (30.0, 30)):
            rng = np.random.default_rng(seed)
            err, _ = peak_errors(odf, bvals, bvecs, random_directions(300, rng), sigma, rng, options)
            cells.append(f"{np.median(err):.1f}, {np.percentile(err, 90):.1f}")
        print(f"{label:<20} {cells[0]:<24} {cells[1]:<22} {cells[2]:<20} {cells[3]:<20}")
        print(f"{'':<20} noise-free r2: x {r2[0]:.3f}, y {r2[1]:.3f}, z {r2[2]:.3f}, median of all {np.median(r2):.3f}")


def small_101d(odf):
    import nibabel as nib
    from dipy.core.gradients import gradient_table
    from dipy.data import get_fnames, get_sphere
    from dipy.reconst.shm import sh_to_sf
    from dipy.reconst.shore import ShoreModel

    fdata, fbvals, fbvecs = get_fnames(name="small_101D")
    data = nib.load(fdata).get_fdata().astype(np.float32)
    bvals = np.loadtxt(fbvals)
    bvecs = np.nan_to_num(np.loadtxt(fbvecs))
    bvecs = bvecs.T if bvecs.shape[0] == 3 else bvecs
    mask = _orvane.b0_mask(data, bvals)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        table = gradient_table(bvals, bvecs=bvecs, big_delta=BIG_DELTA, small_delta=SMALL_DELTA, b0_threshold=50)
        dipy_fit = ShoreModel(table, radial_order=RADIAL_ORDER, zeta=ZETA, lambdaN=1e-8, lambdaL=1e-8,
                              tau=BIG_DELTA - SMALL_DELTA / 3).fit(data.astype(np.float64)[mask])
        sphere = get_sphere(name="repulsion724")
        theirs_odf = dipy_fit.odf(sphere)
        theirs_rtop = dipy_fit.rtop_signal()
    theirs_peak = sphere.vertices[np.argmax(theirs_odf, axis=1)]
    n = int(mask.sum())
    print(f"\nDIPY's small_101D, {n} voxels of b0_mask, against DIPY's SHORE (l2, lambdas 1e-8)")
    print(f"{'option':<20} {'RTOP / DIPY':<12} {'RTOP 0':<8} {'QIV NaN':<8} {'ODF corr.':<10} {'peak > 20° off DIPY':<20}")
    for label, options in OPTIONS:
        fit = _orvane.shore_fit(data, bvals, bvecs, mask, big_delta=BIG_DELTA, small_delta=SMALL_DELTA,
                                radial_order=RADIAL_ORDER, zeta=ZETA, **options)
        maps = _orvane.shore_microstructure(fit["coefficients"], RADIAL_ORDER, ZETA, mask, units="mm",
                                            outlier_factor=None)
        rtop, qiv = maps["rtop"][mask].astype(np.float64), maps["qiv"][mask]
        both = (rtop > 0) & (theirs_rtop > 0)
        sh = _orvane.shore_odf_sh(fit["coefficients"], RADIAL_ORDER, ZETA, RADIAL_ORDER)[mask].astype(np.float64)
        ours_odf = sh_to_sf(sh, sphere, sh_order_max=RADIAL_ORDER, basis_type="tournier07", legacy=False)
        a = ours_odf - ours_odf.mean(axis=1, keepdims=True)
        b = theirs_odf - theirs_odf.mean(axis=1, keepdims=True)
        r = np.sum(a * b, axis=1) / np.sqrt(np.sum(a * a, axis=1) * np.sum(b * b, axis=1))
        off = angle(sphere.vertices[np.argmax(ours_odf, axis=1)], theirs_peak) > 20.0
        print(f"{label:<20} {np.median(rtop[both] / theirs_rtop[both]):<12.2f} {np.mean(rtop == 0):<8.0%} "
              f"{np.mean(np.isnan(qiv)):<8.0%} {np.nanmedian(r):<10.3f} {np.mean(off):<20.0%}")


def main():
    odf = Odf()
    single_fibres(odf)
    small_101d(odf)


if __name__ == "__main__":
    main()
