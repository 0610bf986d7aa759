"""The SHORE microstructure scalars against DIPY, closed forms and numerical
integration of the signal; the maps' units, outlier rejection, statistics,
notes and container records; and `shore_microstructure` itself."""

import json
import warnings

import numpy as np
import pytest

import _orvane
import _orvane_test_microstructure as _micro
import _orvane_test_shore as _shore

NAMES = ["rtop", "rtap", "rtpp", "msd", "qiv", "ng"]
UM_FACTORS = {"rtop": 1e-9, "rtap": 1e-6, "rtpp": 1e-3, "msd": 1e6, "qiv": 1e15, "ng": 1.0}
BIG_DELTA, SMALL_DELTA = 0.03, 0.012
TAU = BIG_DELTA - SMALL_DELTA / 3


def _indices(radial_order):
    return [tuple(int(v) for v in row) for row in _shore.basis_indices(radial_order)]


def _random_coefficients(rng, radial_order, count, spread=0.15):
    """Coefficient vectors near a Gaussian: c0 = 1, the rest small."""
    c = rng.normal(size=(count, len(_indices(radial_order)))) * spread
    c[:, 0] = 1.0
    return c


def _signal(points, c, radial_order, zeta):
    """E(q) of coefficients `c` at q-space points (mm⁻¹), via the design matrix."""
    points = np.asarray(points, float).reshape(-1, 3)
    r = np.linalg.norm(points, axis=1)
    directions = np.where(r[:, None] > 0, points / np.where(r > 0, r, 1.0)[:, None], [0.0, 0.0, 1.0])
    bvals = r**2 * 4 * np.pi**2 * TAU
    design = _shore.design_matrix(bvals, directions, BIG_DELTA, SMALL_DELTA, -1.0, radial_order, zeta)
    return design @ c


# --- per-voxel scalars -------------------------------------------------------


def _dipy_column_order(radial_order):
    for l in range(0, radial_order + 1, 2):
        for n in range(l, (radial_order + l) // 2 + 1):
            for m in range(-l, l + 1):
                yield n, l, m


@pytest.mark.parametrize("radial_order,zeta", [(4, 700.0), (6, 400.0), (8, 900.0)])
def test_rtop_and_msd_match_dipy(radial_order, zeta):
    from dipy.core.gradients import gradient_table
    from dipy.reconst.shore import ShoreFit, ShoreModel

    rng = np.random.default_rng(radial_order)
    position = {index: k for k, index in enumerate(_indices(radial_order))}
    bvals = np.r_[0.0, np.repeat([1000.0, 2500.0], 12)]
    bvecs = rng.normal(size=(25, 3))
    bvecs /= np.linalg.norm(bvecs, axis=1)[:, None]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        table = gradient_table(bvals, bvecs=bvecs, big_delta=BIG_DELTA, small_delta=SMALL_DELTA)
        model = ShoreModel(table, radial_order=radial_order, zeta=zeta, tau=TAU)

    checked = {True: 0, False: 0}
    for _ in range(8):
        # DIPY's basis is a subset of ours; its positive even orders carry
        # the opposite sign.
        theirs = rng.normal(size=sum(1 for _ in _dipy_column_order(radial_order))) * 0.2
        theirs[0] = 1.0
        ours = np.zeros(len(position))
        for value, (n, l, m) in zip(theirs, _dipy_column_order(radial_order)):
            ours[position[(n, l, m)]] = -value if m > 0 and m % 2 == 0 else value
        fit = ShoreFit(model, theirs)
        got = _micro.scalars(ours[None, :], radial_order, zeta, np.array([[0.0, 0.0, 1.0]]))
        got = {name: values[0] for name, values in got.items()}
        # DIPY does not normalise by E0, nor clamp negative sums to 0.
        for ours_value, theirs_value in [(got["rtop"], fit.rtop_signal()), (got["rtop"], fit.rtop_pdf()),
                                         (got["msd"], fit.msd())]:
            expected = theirs_value / got["e0"]
            if expected > 0:
                assert ours_value == pytest.approx(expected, rel=1e-10)
            else:
                assert ours_value == 0.0
            checked[expected > 0] += 1
    assert checked[True] >= 10


def _sphere_rule(n_theta=10, n_phi=20):
    cos_theta, w_theta = np.polynomial.legendre.leggauss(n_theta)
    phi = np.arange(n_phi) * 2 * np.pi / n_phi
    sin_theta = np.sqrt(1 - cos_theta**2)
    directions = np.stack(
        [np.outer(sin_theta, np.cos(phi)), np.outer(sin_theta, np.sin(phi)), np.outer(cos_theta, np.ones(n_phi))], -1
    ).reshape(-1, 3)
    return directions, np.outer(w_theta, np.full(n_phi, 2 * np.pi / n_phi)).ravel()


@pytest.mark.parametrize("radial_order,zeta,seed", [(4, 700.0, 1), (6, 500.0, 2), (7, 300.0, 5)])
def test_scalars_match_numerical_integration(radial_order, zeta, seed):
    """RTOP = ∫E d³q, RTAP = ∫E over the plane normal to the axis, RTPP = ∫E
    along the axis, QIV = 1/∫q²E d³q (E normalised by E(0)); NG is the sine
    of the angle between E and its projection on the orthonormal (0, 0, 0)
    function."""
    rng = np.random.default_rng(seed)
    c = _random_coefficients(rng, radial_order, 1, spread=0.04)[0]
    axis = rng.normal(size=3)
    axis /= np.linalg.norm(axis)

    q_max = 12 * np.sqrt(zeta)
    x, w = np.polynomial.legendre.leggauss(90)
    q, wq = (x + 1) / 2 * q_max, w * q_max / 2
    directions, w_dir = _sphere_rule()
    points = (q[:, None, None] * directions[None]).reshape(-1, 3)
    e = _signal(points, c, radial_order, zeta).reshape(len(q), -1)
    first = np.zeros_like(c)
    first[0] = 1.0
    phi0 = _signal(points, first, radial_order, zeta).reshape(len(q), -1)
    e0 = _signal([[0.0, 0.0, 0.0]], c, radial_order, zeta)[0]

    e1 = np.cross(axis, [1.0, 0.0, 0.0])
    e1 /= np.linalg.norm(e1)
    e2 = np.cross(axis, e1)
    psi = np.arange(64) * 2 * np.pi / 64
    ring = np.cos(psi)[:, None] * e1 + np.sin(psi)[:, None] * e2
    plane = _signal((q[:, None, None] * ring[None]).reshape(-1, 3), c, radial_order, zeta).reshape(len(q), -1)
    xl, wl = np.polynomial.legendre.leggauss(200)
    line = _signal(xl[:, None] * q_max * axis[None], c, radial_order, zeta)

    expected = {
        "e0": e0,
        "rtop": np.sum(wq * q**2 * (e @ w_dir)) / e0,
        "rtap": np.sum(wq * q * plane.sum(1) * (2 * np.pi / 64)) / e0,
        "rtpp": np.sum(wl * q_max * line) / e0,
        "qiv": 1.0 / (np.sum(wq * q**4 * (e @ w_dir)) / e0),
        "ng": np.sqrt(1 - np.sum(wq * q**2 * ((e * phi0) @ w_dir)) ** 2 / np.sum(wq * q**2 * ((e * e) @ w_dir))),
    }
    got = _micro.scalars(c[None, :], radial_order, zeta, axis[None, :])
    for name, value in expected.items():
        assert value > 0 and got[name][0] == pytest.approx(value, rel=1e-9), name
    # The scalars do not depend on the scale of the coefficients.
    scaled = _micro.scalars(-3.0 * c[None, :], radial_order, zeta, 5.0 * axis[None, :])
    for name in ["rtop", "rtap", "rtpp", "msd", "qiv", "ng"]:
        assert scaled[name][0] == pytest.approx(got[name][0], rel=1e-12), name


# --- isotropic Gaussian through the Python function --------------------------

D = 0.7e-3  # mm²/s
ZETA_GAUSSIAN = 1.0 / (8 * np.pi**2 * TAU * D)  # E(q) = exp(−4π²τDq²) is the (0, 0, 0) function


def _gaussian_volume(radial_order, shape=(3, 2, 2), scale=2.0):
    k = len(_indices(radial_order))
    coefficients = np.zeros(shape + (k,), np.float32)
    coefficients[..., 0] = scale
    return coefficients


def _gaussian_closed_forms():
    length2 = 4 * np.pi * D * TAU  # 4πDτ, mm²
    a = 4 * np.pi**2 * TAU * D
    return {
        "rtop": length2**-1.5,
        "rtap": length2**-1.0,
        "rtpp": length2**-0.5,
        "msd": 6 * D * TAU,
        "qiv": 2.0 / 3.0 * np.pi**-1.5 * a**2.5,  # 1 / ∫ q² E(q) d³q
        "ng": 0.0,
    }


def test_isotropic_gaussian_closed_forms_in_both_units():
    coefficients = _gaussian_volume(4)
    mask = np.ones(coefficients.shape[:3], bool)
    directions = np.zeros(coefficients.shape[:3] + (3,), np.float32)
    directions[..., 0] = 1.0
    mm = _orvane.shore_microstructure(coefficients, 4, ZETA_GAUSSIAN, mask, directions, units="mm")
    um = _orvane.shore_microstructure(coefficients, 4, ZETA_GAUSSIAN, mask, directions, units="um")
    um_default = _orvane.shore_microstructure(coefficients, 4, ZETA_GAUSSIAN, mask, directions)
    for name, value in _gaussian_closed_forms().items():
        assert mm[name].dtype == np.float32 and mm[name].shape == mask.shape
        np.testing.assert_allclose(mm[name], value, rtol=2e-6, atol=0, err_msg=name)
        # "um" multiplies in single precision by a single-precision factor.
        np.testing.assert_array_equal(um[name], mm[name] * np.float32(UM_FACTORS[name]), err_msg=name)
        np.testing.assert_array_equal(um_default[name], um[name], err_msg=name)
    assert um["msd"][0, 0, 0] == pytest.approx(6 * D * TAU * 1e6, rel=1e-6)  # µm²


# --- maps: rejection, statistics, notes, container records -------------------


def _volume(rng, radial_order, count, spread=0.15):
    c = _random_coefficients(rng, radial_order, count, spread).astype(np.float32)
    return c.reshape(count, 1, 1, -1), np.ones((count, 1, 1), bool)


def _expected_lists(coefficients, radial_order, zeta, axes, units):
    raw = _micro.scalars(coefficients.reshape(len(coefficients), -1).astype(np.float64), radial_order, zeta, axes)
    out = {}
    for name in NAMES:
        values = raw[name].astype(np.float32)
        if units == "um":
            values = values * np.float32(UM_FACTORS[name])
        out[name] = values
    return out


def _index(n, q):
    position = (n - 1) * q
    return min(n - 1, int(np.floor(position + 0.5)))  # halves away from zero (positions are ≥ 0)


def _fixed3(v):
    return f"{v:.3f}"


@pytest.mark.parametrize("units", ["um", "mm"])
def test_rejection_statistics_notes_and_records(units):
    rng = np.random.default_rng(7)
    radial_order, zeta, count = 6, 700.0, 120
    coefficients, mask = _volume(rng, radial_order, count, spread=0.4)
    axes = rng.normal(size=(count, 3)).astype(np.float32)
    present = np.ones(count, bool)
    present[::9] = False  # a few voxels without an axis
    factor = 1.5
    got = _micro.maps(coefficients, radial_order, zeta, mask, axes, present, units=units, outlier_factor=factor)

    axes_used = np.where(present[:, None], axes, 0.0).astype(np.float64)
    lists = _expected_lists(coefficients, radial_order, zeta, axes_used, units)
    display, outliers = json.loads(got["extra"]["orvane_microstructure_display"]), json.loads(
        got["extra"]["orvane_microstructure_outliers"])
    rejection_notes, statistics_notes = [], []
    for name in NAMES:
        values = lists[name].copy()
        finite = np.sort(values[np.isfinite(values)])
        p99 = finite[_index(len(finite), 0.99)]
        threshold = np.float32(factor) * p99
        rejected = np.isfinite(values) & (values > threshold)
        values[rejected] = np.nan
        np.testing.assert_array_equal(got[name], values, err_msg=name)
        assert np.frombuffer(got["dpv_" + name], "<f4").tobytes() == got[name].astype("<f4").tobytes()
        assert outliers["scalars"][name] == {
            "finite_count_before": len(finite), "rejected_count": int(rejected.sum()),
            "threshold": float(threshold), "p99": float(p99)}
        percentage = rejected.sum() * 100.0 / max(len(finite), 1)
        rejection_notes.append(
            f"[microstructure] {name}: rejected {rejected.sum()}/{len(finite)} ({percentage:.3f}%) as fit failures "
            f"above {_fixed3(threshold)} (1.5\u00d7 p99={_fixed3(p99)})")

        kept = np.sort(values[np.isfinite(values)])
        n = len(kept)
        stats = {"finite_count": n, "min": float(kept[0]), "max": float(kept[-1]),
                 "median": float(kept[_index(n, 0.5)]), "p95": float(kept[_index(n, 0.95)]),
                 "p99": float(kept[_index(n, 0.99)])}
        stats["suggested_max"] = min(stats["p99"], 1.0) if name == "ng" else stats["p99"]
        assert display["scalars"][name] == stats, name
        statistics_notes.append(
            f"[microstructure] {name}: median={_fixed3(stats['median'])} p99={_fixed3(stats['p99'])} "
            f"max={_fixed3(stats['max'])} (suggested colormap [0, {_fixed3(stats['p99'])}]; finite {n}/{count})")
    assert sum(outliers["scalars"][name]["rejected_count"] for name in NAMES) > 0
    assert np.isnan(got["rtap"][::9]).all() and np.isnan(got["rtpp"][::9]).all()
    assert display["n_voxels"] == count and outliers["n_voxels"] == count and outliers["p99_factor"] == 1.5
    assert got["notes"] == "\n".join(rejection_notes + statistics_notes) + "\n"
    # Keys in ascending byte order, as the container stores them.
    text = got["extra"]["orvane_microstructure_display"]
    assert text.index('"msd"') < text.index('"ng"') < text.index('"qiv"') < text.index('"rtap"') < text.index('"rtop"')
    assert got["stream_error"] is None


def test_without_factor_or_axes_nothing_is_rejected_and_rtap_has_no_statistics():
    rng = np.random.default_rng(8)
    coefficients, mask = _volume(rng, 4, 40, spread=0.4)
    got = _micro.maps(coefficients, 4, 700.0, mask)
    lists = _expected_lists(coefficients, 4, 700.0, np.zeros((40, 3)), "um")
    for name in NAMES:
        np.testing.assert_array_equal(got[name], lists[name], err_msg=name)
    assert np.isnan(got["rtap"]).all() and np.isnan(got["rtpp"]).all()
    assert set(got["extra"]) == {"orvane_microstructure_display"}
    display = json.loads(got["extra"]["orvane_microstructure_display"])
    assert display["scalars"]["rtap"] == {"finite_count": 0, "max": None, "median": None, "min": None, "p95": None,
                                          "p99": None, "suggested_max": None}
    notes = got["notes"].splitlines()
    assert len(notes) == 6 and notes[1] == "[microstructure] rtap: no finite values (e.g. RTAP/RTPP without peaks)"
    with_factor = _micro.maps(coefficients, 4, 700.0, mask, outlier_factor=10.0)
    outliers = json.loads(with_factor["extra"]["orvane_microstructure_outliers"])
    assert outliers["scalars"]["rtpp"] == {"finite_count_before": 0, "p99": None, "rejected_count": 0,
                                           "threshold": None}
    assert with_factor["notes"].splitlines()[2] == (
        "[microstructure] rtpp: no finite values (e.g. RTAP/RTPP without peaks); skipped rejection")
    assert "10\u00d7 p99=" in with_factor["notes"]
    assert _micro.maps(coefficients, 4, 700.0, mask, outlier_factor=10.0, quiet=True)["notes"] == ""


@pytest.mark.parametrize("count,median,p95,p99", [(1, 0, 0, 0), (2, 1, 1, 1), (3, 1, 2, 2), (6, 3, 5, 5),
                                                  (51, 25, 48, 50), (101, 50, 95, 99)])
def test_quantile_positions_round_halves_up(count, median, p95, p99):
    rng = np.random.default_rng(count)
    coefficients, mask = _volume(rng, 4, count, spread=0.05)
    values = np.sort(_expected_lists(coefficients, 4, 700.0, np.zeros((count, 3)), "mm")["rtop"])
    assert np.isfinite(values).all()
    plain = json.loads(_micro.maps(coefficients, 4, 700.0, mask, units="mm")["extra"]["orvane_microstructure_display"])
    stats = plain["scalars"]["rtop"]
    assert (stats["min"], stats["median"], stats["p95"], stats["p99"], stats["max"]) == (
        float(values[0]), float(values[median]), float(values[p95]), float(values[p99]), float(values[-1]))
    # With factor 1 the threshold is p99 itself: it stays, every value
    # above it goes.
    rejected = _micro.maps(coefficients, 4, 700.0, mask, units="mm", outlier_factor=1.0)
    assert np.count_nonzero(np.isnan(rejected["rtop"])) == count - 1 - p99
    assert np.nanmax(rejected["rtop"]) == values[p99]


@pytest.mark.parametrize("factor", [None, 0.6, 1.0, 1.5, 4.0])
def test_statistics_of_a_long_list_with_ties_are_the_sorted_lists(factor):
    # Coefficients on a coarse grid: many voxels share their scalars exactly,
    # so the quantile positions fall inside runs of equal values.
    rng = np.random.default_rng(31)
    count = 3000
    coefficients, mask = _volume(rng, 4, count, spread=0.3)
    coefficients[..., 1:] = np.round(coefficients[..., 1:] * 4) / 4
    got = _micro.maps(coefficients, 4, 700.0, mask, units="mm", outlier_factor=factor, quiet=True)
    lists = _expected_lists(coefficients, 4, 700.0, np.zeros((count, 3)), "mm")
    display = json.loads(got["extra"]["orvane_microstructure_display"])
    if factor is not None:
        outliers = json.loads(got["extra"]["orvane_microstructure_outliers"])
    for name in ["rtop", "msd", "qiv", "ng"]:
        values = lists[name].copy()
        finite = np.sort(values[np.isfinite(values)])
        assert len(np.unique(finite)) < len(finite) // 2, name  # ties are common
        if factor is not None:
            p99 = finite[_index(len(finite), 0.99)]
            threshold = np.float32(factor) * p99
            rejected = np.isfinite(values) & (values > threshold)
            values[rejected] = np.nan
            assert outliers["scalars"][name] == {
                "finite_count_before": len(finite), "rejected_count": int(rejected.sum()),
                "threshold": float(threshold), "p99": float(p99)}, name
        np.testing.assert_array_equal(got[name], values, err_msg=name)
        kept = np.sort(values[np.isfinite(values)])
        n = len(kept)
        if n == 0:  # a factor below 1 can reject every value
            expected = {"finite_count": 0, "max": None, "median": None, "min": None, "p95": None, "p99": None,
                        "suggested_max": None}
        else:
            expected = {"finite_count": n, "min": float(kept[0]), "max": float(kept[-1]),
                        "median": float(kept[_index(n, 0.5)]), "p95": float(kept[_index(n, 0.95)]),
                        "p99": float(kept[_index(n, 0.99)])}
            expected["suggested_max"] = min(expected["p99"], 1.0) if name == "ng" else expected["p99"]
        assert display["scalars"][name] == expected, name


def test_single_precision_statistic_is_widened_exactly():
    # A Gaussian volume of radial order 0: ng is exactly 0 and rtop the same
    # everywhere; the stored number is the float32 value widened.
    coefficients = np.ones((2, 1, 1, 1), np.float32)
    got = _micro.maps(coefficients, 0, 700.0, np.ones((2, 1, 1), bool), units="mm")
    display = json.loads(got["extra"]["orvane_microstructure_display"])
    rtop = float(np.float32((2 * np.pi * 700.0) ** 1.5))
    assert display["scalars"]["rtop"]["max"] == rtop
    assert display["scalars"]["ng"]["max"] == 0.0


@pytest.mark.parametrize("factor,rejects", [(0.0, "positive"), (-1.0, "all"), (float("nan"), "none")])
def test_unusual_factors(factor, rejects):
    rng = np.random.default_rng(11)
    coefficients, mask = _volume(rng, 4, 30, spread=0.3)
    got = _micro.maps(coefficients, 4, 700.0, mask, units="mm", outlier_factor=factor)
    plain = _micro.maps(coefficients, 4, 700.0, mask, units="mm")
    if rejects == "none":
        np.testing.assert_array_equal(got["rtop"], plain["rtop"])
        assert json.loads(got["extra"]["orvane_microstructure_outliers"])["p99_factor"] is None
    elif rejects == "all":
        assert np.isnan(got["rtop"]).all()
    else:
        positive = np.isfinite(plain["rtop"]) & (plain["rtop"] > 0)
        assert positive.any() and (~positive).any()
        np.testing.assert_array_equal(np.isnan(got["rtop"]), positive)
        np.testing.assert_array_equal(got["rtop"][~positive], plain["rtop"][~positive])


def test_overflowing_values_stay_infinite():
    # ζ so small that qiv in µm⁻⁵ overflows single precision.
    coefficients = np.ones((3, 1, 1, 1), np.float32)
    got = _micro.maps(coefficients, 0, 1e-11, np.ones((3, 1, 1), bool), outlier_factor=1.0)
    assert np.isposinf(got["qiv"]).all()
    outliers = json.loads(got["extra"]["orvane_microstructure_outliers"])["scalars"]["qiv"]
    assert outliers["finite_count_before"] == 0 and outliers["rejected_count"] == 0


def test_empty_voxel_list_records():
    got = _micro.maps(np.ones((2, 2, 2, 1), np.float32), 0, 700.0, np.zeros((2, 2, 2), bool), outlier_factor=10.0)
    for name in NAMES:
        assert got["dpv_" + name] == b"" and got[name].size == 0
    display = json.loads(got["extra"]["orvane_microstructure_display"])
    assert display["n_voxels"] == 0 and display["scalars"]["ng"]["finite_count"] == 0
    assert got["stream_error"] is None


# --- shore_microstructure ----------------------------------------------------


def _fixture(rng, radial_order=4, shape=(4, 3, 5), spread=0.3):
    k = len(_indices(radial_order))
    coefficients = rng.normal(size=shape + (k,)).astype(np.float32) * np.float32(spread)
    coefficients[..., 0] = 1.0
    mask = rng.random(shape) < 0.7
    directions = rng.normal(size=shape + (3,)).astype(np.float32)
    return coefficients, mask, directions


def test_function_scatters_the_maps_into_grids():
    rng = np.random.default_rng(20)
    coefficients, mask, directions = _fixture(rng)
    got = _orvane.shore_microstructure(coefficients, 4, 700.0, mask, directions, units="mm", outlier_factor=3.0)
    assert list(got) == NAMES
    axes = directions[mask]
    expected = _micro.maps(coefficients, 4, 700.0, mask, axes, np.ones(len(axes), bool), units="mm",
                           outlier_factor=3.0, quiet=True)
    for name in NAMES:
        assert got[name].dtype == np.float32 and got[name].flags.c_contiguous
        np.testing.assert_array_equal(got[name][mask], expected[name], err_msg=name)
        assert (got[name][~mask] == 0).all()


def test_directions_omitted_zero_or_nan():
    rng = np.random.default_rng(21)
    coefficients, mask, directions = _fixture(rng)
    mask[0, 0, 0] = mask[1, 1, 1] = mask[2, 2, 2] = True
    directions[0, 0, 0] = 0.0
    directions[1, 1, 1, 2] = np.nan
    with_axes = _orvane.shore_microstructure(coefficients, 4, 700.0, mask, directions, outlier_factor=None)
    without = _orvane.shore_microstructure(coefficients, 4, 700.0, mask, outlier_factor=None)
    for name in ["rtap", "rtpp"]:
        assert np.isnan(without[name][mask]).all() and (without[name][~mask] == 0).all()
        assert np.isnan(with_axes[name][0, 0, 0]) and np.isnan(with_axes[name][1, 1, 1])
        assert np.isfinite(with_axes[name][2, 2, 2])
    for name in ["rtop", "msd", "qiv", "ng"]:
        np.testing.assert_array_equal(with_axes[name], without[name])


def test_default_factor_rejects_and_none_disables():
    rng = np.random.default_rng(22)
    coefficients, mask, _ = _fixture(rng, spread=0.05)
    mask[:] = True
    # A single voxel far from the Gaussian: a huge RTOP.
    # A single voxel whose E0 nearly cancels: an RTOP about 100 times the
    # others'.
    coefficients[1, 1, 1] = 0.0
    coefficients[1, 1, 1, 0] = 1.0
    coefficients[1, 1, 1, 1] = -0.8  # (1, 0, 0)
    default = _orvane.shore_microstructure(coefficients, 4, 700.0, mask, units="mm")
    disabled = _orvane.shore_microstructure(coefficients, 4, 700.0, mask, units="mm", outlier_factor=None)
    assert np.isfinite(disabled["rtop"]).all()
    assert np.isnan(default["rtop"][1, 1, 1])
    values = disabled["rtop"][mask]
    p99 = np.sort(values)[_index(values.size, 0.99)]
    np.testing.assert_array_equal(np.isnan(default["rtop"]), disabled["rtop"] > np.float32(10.0) * p99)


def test_thread_counts_give_identical_maps():
    rng = np.random.default_rng(23)
    coefficients, mask, directions = _fixture(rng, radial_order=6, shape=(12, 10, 8))
    runs = [_orvane.shore_microstructure(coefficients, 6, 600.0, mask, directions, n_threads=n)
            for n in (None, 0, 1, 8)]
    for run in runs[1:]:
        for name in NAMES:
            assert run[name].tobytes() == runs[0][name].tobytes(), name


def test_strided_inputs_and_fresh_arrays():
    rng = np.random.default_rng(24)
    coefficients, mask, directions = _fixture(rng)
    wide = np.concatenate([coefficients, rng.normal(size=coefficients.shape[:3] + (4,)).astype(np.float32)], -1)
    # Extra channels are refused, as by every function reading coefficients;
    # a view of the basis' channels is read by index.
    with pytest.raises(ValueError, match="^coefficients have 33 channels but a radial-order-4 SHORE basis has 29$"):
        _orvane.shore_microstructure(wide, 4, 700.0, mask, directions)
    fortran = np.asfortranarray(wide)[..., :29]
    flipped_directions = np.ascontiguousarray(directions[::-1])[::-1]
    before = wide.copy()
    reference = _orvane.shore_microstructure(coefficients, 4, 700.0, mask, directions)
    got = _orvane.shore_microstructure(fortran, 4, 700.0, np.asfortranarray(mask), flipped_directions)
    for name in NAMES:
        np.testing.assert_array_equal(got[name], reference[name])
    got["rtop"][...] = 5.0
    np.testing.assert_array_equal(wide, before)
    again = _orvane.shore_microstructure(coefficients, 4, 700.0, mask, directions)
    np.testing.assert_array_equal(again["rtop"], reference["rtop"])


def test_empty_mask_gives_zero_grids():
    rng = np.random.default_rng(25)
    coefficients, mask, directions = _fixture(rng)
    got = _orvane.shore_microstructure(coefficients, 4, 700.0, np.zeros_like(mask), directions)
    for name in NAMES:
        assert got[name].shape == mask.shape and (got[name] == 0).all()


@pytest.mark.parametrize("units,shown", [
    ("UM", '"UM"'), ("\u00b5m", '"\u00b5m"'), ("", '""'), ('u"m', '"u\\"m"'), ("u\\m", '"u\\\\m"'),
    ("u\nm\t", '"u\\nm\\t"'), ("u\x01", '"u\\u{1}"'), (" um", '" um"')])
def test_units_error(units, shown):
    coefficients = np.ones((1, 1, 1, 1), np.float32)
    with pytest.raises(ValueError) as raised:
        _orvane.shore_microstructure(coefficients, 0, 700.0, np.ones((1, 1, 1), bool), units=units)
    assert str(raised.value) == "units must be 'um' or 'mm', got " + shown


def test_shape_errors_in_order():
    coefficients = np.ones((2, 2, 2, 4), np.float32)
    with pytest.raises(ValueError, match="^mask does not match the coefficient grid$"):
        _orvane.shore_microstructure(coefficients, 2, 700.0, np.ones((2, 2, 3), bool), units="UM")
    with pytest.raises(ValueError, match="^coefficients have 4 channels but a radial-order-4 SHORE basis has 29$"):
        _orvane.shore_microstructure(coefficients, 4, 700.0, np.ones((2, 2, 2), bool))
    with pytest.raises(ValueError, match="^coefficients have 4 channels"):
        _orvane.shore_microstructure(coefficients, 4_000_000_000, 700.0, np.ones((2, 2, 2), bool))
    for shape in [(2, 2, 1, 3), (2, 2, 2, 2)]:
        with pytest.raises(ValueError, match="^directions must cover the coefficient grid"):
            _orvane.shore_microstructure(coefficients[..., :2], 1, 700.0, np.ones((2, 2, 2), bool),
                                         np.ones(shape, np.float32))


@pytest.mark.parametrize("kwargs,name", [
    ({"coefficients": np.ones((1, 1, 1, 1))}, "coefficients"),
    ({"mask": np.ones((1, 1, 1), np.uint8)}, "mask"),
    ({"directions": np.ones((1, 1, 1, 3))}, "directions"),
    ({"units": 3}, "units"),
    ({"outlier_factor": "x"}, "outlier_factor"),
    ({"radial_order": 1.5}, "radial_order"),
])
def test_wrong_kinds_name_the_parameter(kwargs, name):
    arguments = {"coefficients": np.ones((1, 1, 1, 1), np.float32), "radial_order": 0, "zeta": 700.0,
                 "mask": np.ones((1, 1, 1), bool)}
    arguments.update(kwargs)
    with pytest.raises(TypeError, match=f"^argument '{name}'"):
        _orvane.shore_microstructure(**arguments)
