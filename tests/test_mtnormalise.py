"""`mtnormalise`: multi-tissue log-domain intensity normalisation."""

import math
import re
import shutil
import subprocess

import numpy as np
import pytest

import _orvane

DEFAULT_TARGET = 0.28209479177387814


def ridge(normal_matrix):
    """1e-12 of the largest diagonal entry (not numbers left out); 1e-12
    itself when no entry is positive."""
    diagonal = normal_matrix.diagonal()
    largest = max([d for d in diagonal if d > 0.0], default=0.0)
    return 1e-12 * (largest if largest > 0.0 else 1.0)


def reference(wm, gm, csf, mask, target_sum=DEFAULT_TARGET, poly_order=3, niter=15, balance_maxiter=7,
              balanced=False):
    """The method written out in numpy: alternate tissue balancing with
    interquartile outlier rejection and a log-domain polynomial field fit."""
    shape = np.array(mask.shape)
    voxels = np.argwhere(mask)  # x outermost, z innermost
    t = np.stack([wm[..., 0][mask], gm[mask], csf[mask]], axis=1).astype(np.float64)
    t = np.where(np.isfinite(t) & (t > 0), t, 0.0)
    if target_sum is None:
        sums = np.sort(t.sum(axis=1)[t.sum(axis=1) > 0])
        target_sum = sums[len(sums) // 2]
    log_target = math.log(target_sum)

    scale = max(shape.sum() / 6.0, 1.0)
    terms = [(a, b, c) for a in range(poly_order + 1) for b in range(poly_order + 1 - a)
             for c in range(poly_order + 1 - a - b)]

    def basis(points):
        xyz = (points - (shape - 1) / 2.0) / scale
        return np.stack([xyz[:, 2] ** c * (xyz[:, 1] ** b * xyz[:, 0] ** a) for a, b, c in terms], axis=-1)

    phi = basis(voxels.astype(np.float64))
    n = len(voxels)
    field = np.ones(n)
    f = np.ones(3)

    def outliers(k):
        with np.errstate(divide="ignore"):
            r = np.log((t @ f) / field)
        ordered = np.concatenate([r[np.isnan(r)], np.sort(r[~np.isnan(r)])])
        q1 = ordered[min(n - 1, math.floor(0.25 * n + 0.5))]
        q3 = ordered[min(n - 1, math.floor(0.75 * n + 0.5))]
        iqr = q3 - q1
        new = np.isfinite(r) & (q1 - k * iqr <= r) & (r <= q3 + k * iqr)
        return new

    w = outliers(3.0)
    for _ in range(niter):
        for passes in range(1, balance_maxiter + 1):
            u = t[w] / field[w, None]
            a = u.T @ u
            a += np.eye(3) * ridge(a)
            x = np.linalg.solve(a, u.sum(axis=0))
            assert (x > 0).all()
            f = x / np.exp(np.log(x).mean())
            new = outliers(1.5)
            changed = (new != w).sum()
            w = new
            if changed == 0:
                break
        s = t[w] @ f
        rhs = np.where(s > 0, np.log(np.where(s > 0, s, 1.0)) - log_target, 0.0)
        m = phi[w].T @ phi[w]
        m += np.eye(len(terms)) * ridge(m)
        c = np.linalg.solve(m, phi[w].T @ rhs)
        field = np.exp(phi @ c)

    grid = np.argwhere(np.ones(mask.shape, bool)).astype(np.float64)
    bias = np.exp(basis(grid) @ c).reshape(mask.shape).astype(np.float32)
    applied = f if balanced else np.ones(3)
    ok = ~np.isnan(bias) & (bias.astype(np.float64) > 1e-12)
    scales = [np.where(ok, (applied[i] / bias.astype(np.float64)), 1.0).astype(np.float32) for i in range(3)]
    out = (wm * scales[0][..., None], gm * scales[1], csf * scales[2])
    return out, dict(bias_field=bias, poly_coefs=c, n_fit_voxels=int(w.sum()), target_sum=target_sum,
                     balance_factors=f, lognorm_scale=math.exp(np.log(field[w]).mean()))


def phantom(shape=(11, 10, 9), seed=0, noise=0.0, channels=4, bias=None):
    """Partial-volume tissue fractions whose balanced sum is the default
    target everywhere, times a smooth multiplicative bias field."""
    rng = np.random.default_rng(seed)
    fractions = rng.dirichlet([2.0, 2.0, 2.0], size=shape)
    truth = fractions * DEFAULT_TARGET
    if noise:
        truth = truth * np.exp(noise * rng.standard_normal(truth.shape))
    if bias is None:
        x, y, z = normalised_grid(shape)
        bias = np.exp(0.3 * x - 0.2 * y**2 + 0.1 * z**3 + 0.15 * x * y)
    wm = np.empty(shape + (channels,), np.float32)
    wm[..., 0] = truth[..., 0] * bias
    wm[..., 1:] = rng.standard_normal(shape + (channels - 1,)) * 0.01
    gm = (truth[..., 1] * bias).astype(np.float32)
    csf = (truth[..., 2] * bias).astype(np.float32)
    mask = np.zeros(shape, bool)
    mask[1:-1, 1:-1, 1:-1] = True
    return wm, gm, csf, mask, truth, bias


def normalised_grid(shape):
    scale = max(sum(shape) / 6.0, 1.0)
    axes = [(np.arange(n) - (n - 1) / 2.0) / scale for n in shape]
    return np.meshgrid(*axes, indexing="ij")


def test_a_polynomial_bias_is_removed_everywhere():
    wm, gm, csf, mask, truth, bias = phantom()
    out_wm, out_gm, out_csf, diag = _orvane.mtnormalise(wm, gm, csf, mask)
    # Inside and outside the mask: the field is evaluated on the whole grid.
    np.testing.assert_allclose(diag["bias_field"], bias, rtol=2e-6)
    np.testing.assert_allclose(out_wm[..., 0], truth[..., 0], rtol=2e-6)
    np.testing.assert_allclose(out_wm[..., 1:], wm[..., 1:] / bias[..., None], rtol=2e-6)
    np.testing.assert_allclose(out_gm, truth[..., 1], rtol=2e-6)
    np.testing.assert_allclose(out_csf, truth[..., 2], rtol=2e-6)
    np.testing.assert_allclose(diag["balance_factors"], 1.0, rtol=1e-6)
    assert diag["mean_abs_log_residual"] < 1e-6
    assert diag["iterations"] == 15 and diag["target_sum"] == DEFAULT_TARGET


def test_linear_field_gives_coefficients_in_basis_order():
    shape = (8, 7, 6)
    x, y, z = normalised_grid(shape)
    wm, gm, csf, mask, _, _ = phantom(shape, bias=np.exp(0.2 + 0.3 * x - 0.1 * y + 0.05 * z))
    *_, diag = _orvane.mtnormalise(wm, gm, csf, mask, poly_order=1)
    # Order 1, Z, Y, X.
    np.testing.assert_allclose(diag["poly_coefs"], [0.2, 0.05, -0.1, 0.3], atol=1e-6)
    *_, diag = _orvane.mtnormalise(wm, gm, csf, mask, poly_order=0)
    assert len(diag["poly_coefs"]) == 1
    *_, diag = _orvane.mtnormalise(wm, gm, csf, mask, poly_order=2)
    assert len(diag["poly_coefs"]) == 10


@pytest.mark.parametrize("options", [
    {},
    {"target_sum": None},
    {"poly_order": 2, "niter": 4, "balance_maxiter": 2},
    {"balanced": True, "target_sum": 0.5},
])
def test_matches_an_independent_numpy_implementation(options):
    wm, gm, csf, mask, _, _ = phantom(seed=4, noise=0.05)
    # A few outliers, and values that do not count (NaN, negative).
    wm[3, 4, 5, 0] *= 20
    gm[5, 5, 5] = np.nan
    csf[6, 2, 3] = -1.0
    out, expected = reference(wm, gm, csf, mask, **options)
    *ours, diag = _orvane.mtnormalise(wm, gm, csf, mask, **options)
    assert diag["n_fit_voxels"] == expected["n_fit_voxels"] < mask.sum()
    assert diag["target_sum"] == expected["target_sum"]
    np.testing.assert_allclose(diag["poly_coefs"], expected["poly_coefs"], rtol=1e-8, atol=1e-10)
    np.testing.assert_allclose(diag["balance_factors"], expected["balance_factors"], rtol=1e-10)
    np.testing.assert_allclose(diag["lognorm_scale"], expected["lognorm_scale"], rtol=1e-10)
    np.testing.assert_allclose(diag["bias_field"], expected["bias_field"], rtol=1e-6)
    for mine, theirs in zip(ours, out):
        np.testing.assert_allclose(mine, theirs, rtol=1e-6, equal_nan=True)
    assert math.prod(diag["balance_factors"]) == pytest.approx(1.0, rel=1e-12)


def test_balanced_outputs_carry_the_factors():
    wm, gm, csf, mask, _, _ = phantom(seed=2, noise=0.05)
    gm = gm * np.float32(1.8)  # a tissue out of balance
    plain = _orvane.mtnormalise(wm, gm, csf, mask)
    balanced = _orvane.mtnormalise(wm, gm, csf, mask, balanced=True)
    f = balanced[3]["balance_factors"]
    assert f == plain[3]["balance_factors"] and f[1] < 1.0 < f[0]
    np.testing.assert_allclose(balanced[0], plain[0] * np.float32(f[0]), rtol=1e-6)
    np.testing.assert_allclose(balanced[1], plain[1] * np.float32(f[1]), rtol=1e-6)
    np.testing.assert_allclose(balanced[2], plain[2] * np.float32(f[2]), rtol=1e-6)


def test_median_target_is_the_upper_middle_sum():
    wm, gm, csf, mask, _, _ = phantom(seed=6, noise=0.1)
    gm[2, 2, 2] = -1.0  # still positive: WM and CSF count
    sums = (wm[..., 0][mask].astype(np.float64) + gm[mask].clip(0) + csf[mask]).tolist()
    assert len(sums) % 2 == 0
    *_, diag = _orvane.mtnormalise(wm, gm, csf, mask, target_sum=None, niter=1)
    assert diag["target_sum"] == sorted(sums)[len(sums) // 2]
    assert diag["target_sum"] > np.median(sums)


# From a millionth of the usual FOD scale to ten thousand times it; powers
# of two and other factors.
SCALES = [1e-6, 1e-3, 2.0 ** -10, 0.3, 3.0, 10.0, 1024.0, 1e4]


@pytest.mark.parametrize("k", SCALES)
def test_scaled_maps_give_scaled_results(k):
    # Balancing and the field fit work in the log domain: a common factor on
    # the three tissues moves the median target, and so the outputs, by that
    # factor and changes nothing else. With a fixed target the field takes
    # the factor up and the outputs stay as they were.
    wm, gm, csf, mask, _, _ = phantom(seed=4, noise=0.05)
    scaled = [(v * k).astype(np.float32) for v in (wm, gm, csf)]
    for target, output_factor, field_factor in [(None, k, 1.0), (DEFAULT_TARGET, 1.0, k)]:
        *base, base_diag = _orvane.mtnormalise(wm, gm, csf, mask, target_sum=target, balanced=True)
        *ours, diag = _orvane.mtnormalise(*scaled, mask, target_sum=target, balanced=True)
        assert diag["n_fit_voxels"] == base_diag["n_fit_voxels"] < mask.sum()
        np.testing.assert_allclose(diag["balance_factors"], base_diag["balance_factors"], rtol=1e-7)
        np.testing.assert_allclose(diag["lognorm_scale"], base_diag["lognorm_scale"] * field_factor, rtol=1e-6)
        assert diag["mean_abs_log_residual"] == pytest.approx(base_diag["mean_abs_log_residual"], rel=1e-6)
        np.testing.assert_allclose(diag["bias_field"], base_diag["bias_field"] * np.float32(field_factor), rtol=1e-6)
        if target is None:
            assert diag["target_sum"] == pytest.approx(base_diag["target_sum"] * k, rel=1e-7)
        for mine, theirs in zip(ours, base):
            np.testing.assert_allclose(mine, theirs * np.float32(output_factor), rtol=2e-6)


# The scales the float32 results can hold, far beyond the usual: tissue maps
# × k with the default target, and targets from 1e-30 to 1e30 (the field is
# the tissue sum over the target, so a target of 3e11 makes it about 1e-12,
# once the bound below which a voxel was left as it was).
@pytest.mark.parametrize("maps_factor, target", [
    (1e-30, DEFAULT_TARGET), (1e-20, DEFAULT_TARGET), (1e-14, DEFAULT_TARGET), (1e-12, DEFAULT_TARGET),
    (1e12, DEFAULT_TARGET), (1e20, DEFAULT_TARGET), (1e30, DEFAULT_TARGET),
    (1.0, 1e-30), (1.0, 1e-12), (1.0, 3e11), (1.0, 1e12), (1.0, 1e30),
    (1e-20, 1e-20), (1e20, 1e25),
])
def test_far_scales_give_the_unscaled_run_scaled(maps_factor, target):
    wm, gm, csf, mask, _, _ = phantom(seed=4, noise=0.05)
    *base, base_diag = _orvane.mtnormalise(wm, gm, csf, mask, balanced=True)
    scaled = [(v.astype(np.float64) * maps_factor).astype(np.float32) for v in (wm, gm, csf)]
    *ours, diag = _orvane.mtnormalise(*scaled, mask, target_sum=target, balanced=True)
    # The field follows the maps over the target; the outputs the target.
    field_factor = maps_factor * DEFAULT_TARGET / target
    output_factor = target / DEFAULT_TARGET
    assert diag["n_fit_voxels"] == base_diag["n_fit_voxels"]
    np.testing.assert_allclose(diag["balance_factors"], base_diag["balance_factors"], rtol=1e-6)
    np.testing.assert_allclose(diag["bias_field"], base_diag["bias_field"] * field_factor, rtol=1e-5)
    for mine, theirs in zip(ours, base):
        np.testing.assert_allclose(mine, theirs * output_factor, rtol=1e-5, atol=0)
        # Every voxel was corrected: none is left as it came.
    assert not np.any(ours[1] == scaled[1])


# A target that puts the field beyond float32's normal numbers (it is about
# the tissue sum over the target) is refused before the fit, naming the
# middle tissue sum and the field it gives.
@pytest.mark.parametrize("maps_factor, target", [
    (1.0, 1e-40), (1.0, 1e40), (1.0, 1e-300), (1.0, 1e300), (1e30, 1e-10), (1e-30, 1e10),
])
def test_targets_beyond_float32_are_refused(maps_factor, target):
    wm, gm, csf, mask, _, _ = phantom(seed=4, noise=0.05)
    scaled = [(v.astype(np.float64) * maps_factor).astype(np.float32) for v in (wm, gm, csf)]
    sums = np.sort(scaled[0][..., 0][mask].astype(np.float64) + scaled[1][mask] + scaled[2][mask])
    middle = sums[len(sums) // 2]
    with pytest.raises(ValueError) as refused:
        _orvane.mtnormalise(*scaled, mask, target_sum=target, balanced=True)
    assert str(refused.value) == (
        f"mtnormalise: the middle tissue sum {middle:g} over target_sum ({target:g}) makes the bias field about "
        f"{middle / target:g}, beyond float32's normal range [1.17549e-38, 3.40282e+38], so the tissue maps and "
        "target_sum lie too many orders of magnitude apart")


# A target that suits the middle of the mask but not its ends: where the
# fitted field over the mask leaves float32's normal numbers, the call is
# refused naming the first such voxel and its field.
def test_a_field_beyond_float32_over_the_mask_is_refused():
    shape = (11, 10, 9)
    x, _, _ = normalised_grid(shape)
    wm, gm, csf, mask, _, bias = phantom(shape, bias=np.exp(40.0 * x), channels=1)
    target = 1e-26
    # The field over the mask runs from about 1e-14 to 1e14 times 2.8e25.
    with pytest.raises(ValueError) as refused:
        _orvane.mtnormalise(wm, gm, csf, mask, target_sum=target)
    match = re.fullmatch(
        r"mtnormalise: the bias field is (\S+) at voxel \[9, 1, 1\] of the mask, where it or the factor that "
        r"divides it out leaves float32's normal range \[1\.17549e-38, 3\.40282e\+38\]; the field is about the "
        r"tissue sum over target_sum \(1e-26\), so the tissue maps and target_sum lie too many orders of "
        r"magnitude apart", str(refused.value))
    assert match, str(refused.value)
    assert float(match[1]) == pytest.approx(bias[9, 1, 1] * DEFAULT_TARGET / target, rel=1e-4)
    # A target a hundred times larger brings that end inside the range, its
    # inverse too.
    *_, diag = _orvane.mtnormalise(wm, gm, csf, mask, target_sum=target * 100)
    np.testing.assert_allclose(diag["bias_field"][mask], (bias * DEFAULT_TARGET / (target * 100))[mask], rtol=1e-5)


@pytest.mark.parametrize("far_log_field, far_field", [(-30.0, "vanishing"), (90.0, "infinite")])
def test_extrapolated_field_far_from_the_mask(far_log_field, far_field):
    # A log-linear field near 1 over the mask, far beyond float32's range
    # at the other end of the grid.
    shape = (1000, 1, 1)
    index = np.arange(1000.0).reshape(shape)
    with np.errstate(over="ignore"):
        wm, gm, csf, mask, _, _ = phantom(shape, bias=np.exp(far_log_field * (index - 6) / 993), channels=1)
    mask[:] = False
    mask[:12] = True
    for volume in (wm, gm, csf):
        volume[~mask] = 1.0
    out_wm, out_gm, out_csf, diag = _orvane.mtnormalise(wm, gm, csf, mask, poly_order=1)
    field = diag["bias_field"].astype(np.float64)
    if far_field == "vanishing":
        # A field at most 1e-12 of its geometric mean over the fit voxels
        # (about 1 here) leaves the voxel as it was.
        kept = field <= 1e-12
        assert kept[-1] and not kept[0]
        np.testing.assert_array_equal(out_gm[kept], gm[kept])
        np.testing.assert_array_equal(out_wm[kept], wm[kept])
    else:
        # An infinite field is applied.
        gone = np.isinf(field)
        assert gone[-1] and not gone[0]
        assert (out_gm[gone] == 0).all() and (out_csf[gone] == 0).all()
    inside = mask
    np.testing.assert_allclose(out_gm[inside], gm[inside] / field[inside], rtol=1e-6)


def test_inputs_are_not_modified_and_results_are_new_arrays():
    wm, gm, csf, mask, _, _ = phantom(seed=1)
    copies = [a.copy() for a in (wm, gm, csf, mask)]
    out_wm, out_gm, out_csf, diag = _orvane.mtnormalise(wm, gm, csf, mask)
    for before, after in zip(copies, (wm, gm, csf, mask)):
        np.testing.assert_array_equal(before, after)
    for result, source in ((out_wm, wm), (out_gm, gm), (out_csf, csf)):
        assert result.dtype == np.float32 and result.shape == source.shape
        assert result.flags.writeable and result.flags.c_contiguous and not np.shares_memory(result, source)
    assert diag["bias_field"].dtype == np.float32 and diag["bias_field"].shape == mask.shape
    assert list(diag) == ["bias_field", "poly_coefs", "n_fit_voxels", "target_sum", "mean_abs_log_residual",
                          "balance_factors", "iterations", "lognorm_scale"]
    assert type(diag["iterations"]) is int and type(diag["n_fit_voxels"]) is int
    assert len(diag["balance_factors"]) == 3 and len(diag["poly_coefs"]) == 20
    # After an error too.
    with pytest.raises(ValueError):
        _orvane.mtnormalise(wm, gm, csf, mask, target_sum=-1.0)
    for before, after in zip(copies, (wm, gm, csf, mask)):
        np.testing.assert_array_equal(before, after)


def test_strided_inputs_are_read_by_index():
    wm, gm, csf, mask, _, _ = phantom(seed=3)
    expected = _orvane.mtnormalise(wm, gm, csf, mask, niter=3)
    fortran = [np.asfortranarray(a) for a in (wm, gm, csf, mask)]
    reversed_ = [np.ascontiguousarray(a[::-1, :, ::-1])[::-1, :, ::-1] for a in (wm, gm, csf, mask)]
    for args in (fortran, reversed_):
        result = _orvane.mtnormalise(*args, niter=3)
        for mine, theirs in zip(result[:3], expected[:3]):
            np.testing.assert_array_equal(mine, theirs)
        assert result[3]["poly_coefs"] == expected[3]["poly_coefs"]


def test_errors_in_their_order():
    wm, gm, csf, mask, _, _ = phantom(shape=(4, 5, 6))
    run = _orvane.mtnormalise
    cases = [
        ((wm[:3], gm, csf, mask), {}, "dimension mismatch: mtnormalise: WM spatial dims [3, 5, 6] \u2260 mask [4, 5, 6]"),
        ((wm, gm[:, :4], csf, mask), {},
         "dimension mismatch: mtnormalise: GM spatial dims [4, 4, 6] \u2260 mask [4, 5, 6]"),
        ((wm, gm, csf[..., :1], mask), {},
         "dimension mismatch: mtnormalise: CSF spatial dims [4, 5, 1] \u2260 mask [4, 5, 6]"),
        # The three tissue maps agree with each other: the mask is the one that differs.
        ((wm, gm, csf, mask[:, :, :5]), {},
         "dimension mismatch: mtnormalise: mask spatial dims [4, 5, 5] \u2260 WM, GM and CSF [4, 5, 6]"),
        ((wm[1:], gm[1:], csf[1:], mask), {},
         "dimension mismatch: mtnormalise: mask spatial dims [4, 5, 6] \u2260 WM, GM and CSF [3, 5, 6]"),
        ((wm, gm, csf, np.zeros_like(mask)), {"niter": 0}, "mtnormalise: niter and balance_maxiter must be \u2265 1"),
        ((wm, gm, csf, mask), {"balance_maxiter": 0}, "mtnormalise: niter and balance_maxiter must be \u2265 1"),
        ((wm, gm, csf, np.zeros_like(mask)), {"target_sum": -1.0},
         "mtnormalise: target_sum must be finite and positive, got -1"),
        ((wm, gm, csf, np.zeros_like(mask)), {}, "mtnormalise: mask contains no voxels"),
        ((wm, gm, csf, mask), {"target_sum": 0}, "mtnormalise: target_sum must be finite and positive, got 0"),
        ((wm, gm, csf, mask), {"target_sum": -0.5}, "mtnormalise: target_sum must be finite and positive, got -0.5"),
        ((wm, gm, csf, mask), {"target_sum": float("nan")}, "mtnormalise: target_sum must be finite and positive, got NaN"),
        ((np.zeros_like(wm), gm * 0, -csf, mask), {"target_sum": None},
         "mtnormalise: no masked voxels with positive l=0 sum"),
        ((np.zeros_like(wm), gm * 0, csf * 0, mask), {},
         "mtnormalise: non-positive tissue balance factor computed: [0, 0, 0]"),
        ((wm[..., :0], gm, csf, mask), {},
         "mtnormalise: WM volume has no channel; channel 0 must hold the l=0 coefficient"),
    ]
    for args, options, message in cases:
        with pytest.raises(ValueError) as e:
            run(*args, **options)
        assert type(e.value) is ValueError and str(e.value) == message


def test_a_negative_balance_factor_is_shown_in_six_significant_digits():
    # Three voxels whose tissue sums are fitted to 1 exactly by the factors
    # (1 - c, 1 - c, c) with c = -1/1.3: a negative CSF factor. The message
    # shows each factor with at most six significant digits.
    triples = np.array([[1.0, 0.0, 1.0], [0.0, 1.0, 1.0], [1.0, 1.0, 3.3]])
    factors = np.linalg.solve(triples, np.ones(3))
    assert factors[2] < 0
    shown = ", ".join("%g" % f for f in factors)
    assert shown == "1.76923, 1.76923, -0.769231"
    wm = triples[:, 0].reshape(3, 1, 1, 1).astype(np.float32)
    gm, csf = (triples[:, k].reshape(3, 1, 1).astype(np.float32) for k in (1, 2))
    with pytest.raises(ValueError) as e:
        _orvane.mtnormalise(wm, gm, csf, np.ones((3, 1, 1), bool), target_sum=1.0)
    assert str(e.value) == f"mtnormalise: non-positive tissue balance factor computed: [{shown}]"


def test_binding_and_type_errors():
    wm, gm, csf, mask, _, _ = phantom(shape=(3, 3, 3))
    run = _orvane.mtnormalise
    for args, name in (((wm.astype(np.float64), gm, csf, mask), "wm"), ((wm, wm, csf, mask), "gm"),
                       ((wm, gm, csf.astype(np.float64), mask), "csf"), ((wm, gm, csf, mask.astype(np.uint8)), "mask"),
                       ((wm, gm, csf, list(mask)), "mask")):
        with pytest.raises(TypeError, match=rf"^argument '{name}': "):
            run(*args)
    for key, value in (("target_sum", "x"), ("poly_order", 1.0), ("niter", None), ("balanced", 1)):
        with pytest.raises(TypeError, match=rf"^argument '{key}': "):
            run(wm, gm, csf, mask, **{key: value})
    with pytest.raises(ValueError, match="^poly_order must be an integer \u2265 0, got -1$"):
        run(wm, gm, csf, mask, poly_order=-1)
    with pytest.raises(TypeError, match=r"^mtnormalise\(\) takes 4 positional arguments but 5 were given$"):
        run(wm, gm, csf, mask, 0.3)
    with pytest.raises(TypeError, match=r"^mtnormalise\(\) got an unexpected keyword argument 'n_threads'$"):
        run(wm, gm, csf, mask, n_threads=1)
    with pytest.raises(TypeError, match=r"^mtnormalise\(\) missing 1 required positional argument: 'mask'$"):
        run(wm, gm, csf)
    assert run(wm, gm, csf, mask, target_sum=1, balanced=np.bool_(True), niter=2)[3]["target_sum"] == 1.0


def test_registered_with_its_signature():
    assert _orvane.mtnormalise.__text_signature__ == (
        "(wm, gm, csf, mask, *, target_sum=..., poly_order=3, niter=15, balance_maxiter=7, balanced=False)")
    assert _orvane.mtnormalise.__doc__ == (
        "Multi-tissue log-domain intensity normalization (MRtrix3 `mtnormalise`\nport). `target_sum=None` uses the "
        "median observed sum. Returns new\n`(wm, gm, csf, diagnostics)`; inputs are not modified.")


@pytest.mark.skipif(shutil.which("mtnormalise") is None, reason="MRtrix3 mtnormalise is not installed")
@pytest.mark.parametrize("options, flags", [
    ({}, []),
    ({"balanced": True}, ["-balanced"]),
    ({"poly_order": 1, "niter": 4}, ["-order", "1", "-niter", "4"]),
    ({"poly_order": 2, "target_sum": 0.5}, ["-order", "2", "-reference", "0.5"]),
])
def test_agrees_with_mrtrix3(tmp_path, options, flags):
    nib = pytest.importorskip("nibabel")
    wm, gm, csf, mask, _, _ = phantom(shape=(16, 15, 14), seed=4, noise=0.05)
    wm[3, 4, 5, 0] *= 20  # an outlier both must reject
    affine = np.diag([2.0, 2.5, 2.0, 1.0])
    command = ["mtnormalise", "-quiet", "-force"]
    for name, volume in (("wm", wm), ("gm", gm), ("csf", csf)):
        nib.save(nib.Nifti1Image(volume, affine), tmp_path / f"{name}.nii")
        command += [str(tmp_path / f"{name}.nii"), str(tmp_path / f"{name}_out.nii")]
    nib.save(nib.Nifti1Image(mask.astype(np.uint8), affine), tmp_path / "mask.nii")
    command += ["-mask", str(tmp_path / "mask.nii"), "-check_norm", str(tmp_path / "norm.nii"), *flags]
    subprocess.run(command, check=True, capture_output=True)

    *ours, diag = _orvane.mtnormalise(wm, gm, csf, mask, **options)
    # Both solve the same least-squares problems in double precision (the
    # polynomial spaces agree: voxel and scanner coordinates differ by an
    # affine map), so the float32 results differ by a few roundings at most.
    theirs = [np.asanyarray(nib.load(tmp_path / f"{name}_out.nii").dataobj) for name in ("wm", "gm", "csf")]
    for mine, peer in zip(ours, theirs):
        np.testing.assert_allclose(mine, peer.reshape(mine.shape), rtol=1e-6)
    np.testing.assert_allclose(diag["bias_field"], np.asanyarray(nib.load(tmp_path / "norm.nii").dataobj), rtol=1e-6)
