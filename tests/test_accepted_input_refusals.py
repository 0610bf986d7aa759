"""Inputs that once came back as a wrong result without a word, each refused
now with its message before any work: SHORE coefficients read with another
basis or mask, affines without a rotation, numbers beyond float64 (above its
largest, or non-zero below its least) in a response text, a signal floor
beyond float32, output names longer than a file system holds, and range
messages whose six digits would read as a value inside the range."""

import numpy as np
import pytest

import _orvane

ZETA = 700.0


def shore_count(radial_order):
    """Coefficients of a SHORE basis: (n, l, m) for n ≤ N, even l ≤ n."""
    return sum((n // 2 + 1) * (2 * (n // 2) + 1) for n in range(radial_order + 1))


def test_shore_count_closed_form():
    assert [shore_count(n) for n in (0, 1, 2, 4, 6, 8)] == [1, 2, 8, 29, 72, 145]


def coefficient_volume(shape=(4, 4, 2), radial_order=6, seed=0):
    rng = np.random.default_rng(seed)
    return rng.normal(size=shape + (shore_count(radial_order),)).astype(np.float32)


# Every function that reads a coefficient volume refuses coefficients of
# another radial order with one message, whatever the order (fewer channels
# than given as much as more).
@pytest.mark.parametrize("radial_order", [0, 1, 2, 3, 4, 5, 7, 8])
@pytest.mark.parametrize("call", [
    lambda c, n: _orvane.shore_microstructure(c, n, ZETA, np.ones(c.shape[:3], bool)),
    lambda c, n: _orvane.shore_odf_sh(c, n, ZETA, 0),
    lambda c, n: _orvane.shore_predict(c, n, ZETA, np.array([0.0, 1000.0]), np.array([[0, 0, 1.0], [1.0, 0, 0]])),
], ids=["shore_microstructure", "shore_odf_sh", "shore_predict"])
def test_coefficients_of_another_radial_order(call, radial_order):
    coefficients = coefficient_volume()
    with pytest.raises(ValueError) as refused:
        call(coefficients, radial_order)
    assert str(refused.value) == (f"coefficients have 72 channels but a radial-order-{radial_order} SHORE basis "
                                  f"has {shore_count(radial_order)}")


def test_microstructure_at_the_fit_order_reads_the_fit_channels():
    # The order of the fit is accepted, and each channel is read as the
    # coefficient of its (n, l, m): RTOP and MSD are DIPY's of the same
    # coefficients, placed in DIPY's basis (a subset of ours), divided by
    # the signal at q = 0 as ours are.
    import warnings

    from dipy.core.gradients import gradient_table
    from dipy.reconst.shore import ShoreFit, ShoreModel, shore_matrix

    from shore_reference import BIG_DELTA, SMALL_DELTA, dipy_column_order, to_our_coefficients

    rng = np.random.default_rng(6)
    theirs = rng.normal(size=(8, sum(1 for _ in dipy_column_order(6)))) * 0.1
    theirs[:, 0] = 1.0
    theirs = theirs.astype(np.float32).astype(np.float64)  # what the float32 volume holds
    coefficients = to_our_coefficients(theirs, 6).astype(np.float32).reshape(2, 4, 1, -1)
    maps = _orvane.shore_microstructure(coefficients, 6, ZETA, np.ones((2, 4, 1), bool), units="mm",
                                        outlier_factor=None)
    bvals = np.r_[0.0, np.full(6, 1000.0)]
    bvecs = np.vstack([[1.0, 0.0, 0.0], np.eye(3), -np.eye(3)])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        table = gradient_table(bvals, bvecs=bvecs, big_delta=BIG_DELTA, small_delta=SMALL_DELTA)
        model = ShoreModel(table, radial_order=6, zeta=ZETA)
        e0 = shore_matrix(6, ZETA, table)[0] @ theirs.T
    for voxel, (c, scale) in enumerate(zip(theirs, e0)):
        fit = ShoreFit(model, c)
        assert maps["rtop"].ravel()[voxel] == pytest.approx(fit.rtop_signal() / scale, rel=1e-6)
        assert maps["msd"].ravel()[voxel] == pytest.approx(fit.msd() / scale, rel=1e-6)


# A mask of another grid, larger or smaller, shifted or not, is refused by
# both functions that take one with coefficients.
@pytest.mark.parametrize("mask_shape", [(5, 4, 2), (4, 7, 2), (8, 8, 4), (3, 4, 2), (4, 4, 1), (4, 4, 3)])
@pytest.mark.parametrize("call", [
    lambda c, m: _orvane.shore_odf_sh(c, 6, ZETA, 4, m),
    lambda c, m: _orvane.shore_microstructure(c, 6, ZETA, m),
], ids=["shore_odf_sh", "shore_microstructure"])
def test_mask_of_another_grid(call, mask_shape):
    with pytest.raises(ValueError) as refused:
        call(coefficient_volume(), np.ones(mask_shape, bool))
    assert str(refused.value) == "mask does not match the coefficient grid"


def test_odf_mask_of_the_grid_selects_its_voxels():
    coefficients = coefficient_volume()
    mask = np.zeros(coefficients.shape[:3], bool)
    mask[1, 2, 0] = mask[3, 0, 1] = True
    masked = _orvane.shore_odf_sh(coefficients, 6, ZETA, 4, mask)
    full = _orvane.shore_odf_sh(coefficients, 6, ZETA, 4)
    np.testing.assert_array_equal(masked[mask], full[mask])
    assert not masked[~mask].any()


def affine_with(block):
    affine = np.eye(4)
    affine[:3, :3] = block
    return affine


NAN_OR_INF = "affine has a NaN or infinite value in its 3x3 part, so it has no rotation"


@pytest.mark.parametrize("affine, message", [
    (np.zeros((4, 4)), "affine column 0 of its 3x3 part is zero, so voxel axis 0 has no direction to normalise"),
    (affine_with(np.diag([2.0, 0.0, 1.0])),
     "affine column 1 of its 3x3 part is zero, so voxel axis 1 has no direction to normalise"),
    (affine_with(np.diag([2.0, 3.0, -0.0])),
     "affine column 2 of its 3x3 part is zero, so voxel axis 2 has no direction to normalise"),
    (np.full((4, 4), np.nan), NAN_OR_INF),
    (affine_with([[1.0, 0, 0], [0, np.nan, 0], [0, 0, 1]]), NAN_OR_INF),
    (affine_with([[1.0, 0, 0], [0, 1, 0], [np.inf, 0, 1]]), NAN_OR_INF),
    (affine_with([[1.0, 0, 0], [0, 1, 0], [0, 0, -np.inf]]), NAN_OR_INF),
])
def test_affine_without_a_rotation(affine, message):
    with pytest.raises(ValueError) as refused:
        _orvane.affine_rotation(affine)
    assert str(refused.value) == message


@pytest.mark.parametrize("scale", [1e-200, 1e-160, 1e160, 1e300])
def test_affine_columns_whose_squares_leave_the_doubles(scale):
    # The column's direction does not depend on its length: a column whose
    # square sum overflows or underflows is normalised like any other.
    rng = np.random.default_rng(5)
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    expected = _orvane.affine_rotation(affine_with(q * [1.0, 2.0, 3.0]))
    got = _orvane.affine_rotation(affine_with(q * scale))
    np.testing.assert_allclose(got, expected, rtol=1e-15, atol=1e-15)
    np.testing.assert_allclose(np.linalg.norm(got, axis=0), 1.0, rtol=1e-15)


def test_translation_is_still_ignored():
    affine = np.diag([2.0, 3.0, 4.0, 1.0])
    affine[:3, 3] = np.nan
    np.testing.assert_array_equal(_orvane.affine_rotation(affine), np.eye(3))


@pytest.mark.parametrize("text, row, column, token", [
    ("1e400", 1, 1, "1e400"),
    ("-1e400", 1, 1, "-1e400"),
    # Below the least subnormal, a non-zero decimal would read as a zero.
    ("1e-400", 1, 1, "1e-400"),
    ("2 -1e-400", 1, 2, "-1e-400"),
    ("1 2\n0.5 17976931348623159e292\n", 2, 2, "17976931348623159e292"),
    ("# comment\n\n3 +1.8e308", 3, 2, "+1.8e308"),
])
def test_response_number_beyond_float64(text, row, column, token):
    with pytest.raises(ValueError) as refused:
        _orvane.response_from_text(text)
    assert str(refused.value) == f"response file <text>: row {row} column {column} lies beyond the float64 range ({token})"


@pytest.mark.parametrize("text, value", [
    ("inf", np.inf), ("-Infinity", -np.inf), ("1.7976931348623157e308", 1.7976931348623157e308),
    # A subnormal is a number the doubles hold, and zeros are zeros.
    ("5e-324", 5e-324), ("-0e-400", -0.0),
])
def test_response_numbers_that_float64_holds(text, value):
    coeffs, lmax = _orvane.response_from_text(text)
    assert lmax == 0 and coeffs[0, 0] == value and np.signbit(coeffs[0, 0]) == np.signbit(value)


def dti_series():
    rng = np.random.default_rng(2)
    g = rng.normal(size=(12, 3))
    g /= np.linalg.norm(g, axis=1)[:, None]
    bvals = np.r_[0.0, np.full(12, 1000.0)]
    bvecs = np.vstack([[0.0, 0.0, 0.0], g])
    data = (1000.0 * np.exp(-bvals * 0.0008) * rng.uniform(0.9, 1.1, (2, 2, 1, 13))).astype(np.float32)
    return data, bvals, bvecs, np.ones((2, 2, 1), bool)


@pytest.mark.parametrize("min_signal, shown", [
    (1e39, "1e+39"), (3.4028235677973366e38, "3.4028235677973366e38"), (np.inf, "inf"),
])
def test_signal_floor_beyond_float32(min_signal, shown):
    with pytest.raises(ValueError) as refused:
        _orvane.dti_fit_restore(*dti_series(), min_signal=min_signal, diagnostics=True)
    assert str(refused.value) == f"min_signal must lie in (0, 3.40282e+38], got {shown}"


def test_largest_signal_floor_gives_a_finite_s0():
    largest = float(np.finfo(np.float32).max)
    maps = _orvane.dti_fit_restore(*dti_series(), min_signal=largest)
    # Every signal floored to the largest float32: a constant voxel, S0 the
    # floor itself.
    np.testing.assert_allclose(maps["s0"], largest, rtol=1e-6)
    assert np.all(np.abs(maps["md"]) < 1e-10)


# A refused value whose six digits would read as inside the range is shown
# exactly, in its shortest round-trip digits (an exponent below 1e-4 and from
# 1e16 on); one whose six digits read outside keeps them.
@pytest.mark.parametrize("call, message", [
    (lambda: _orvane.shore_odf_sh(coefficient_volume(), 6, 99.99999999999999, 4),
     "zeta must lie in [100, 1e+20], got 99.99999999999999"),
    (lambda: _orvane.shore_odf_sh(coefficient_volume(), 6, 1.0000000000000002e20, 4),
     "zeta must lie in [100, 1e+20], got 1.0000000000000002e20"),
    (lambda: _orvane.shore_odf_sh(coefficient_volume(), 6, 99.9999, 4),
     "zeta must lie in [100, 1e+20], got 99.9999"),
    (lambda: _orvane.shore_odf_sh(coefficient_volume(), 6, 99.99999, 4),
     "zeta must lie in [100, 1e+20], got 99.99999"),
    (lambda: _orvane.dti_fit_restore(*dti_series(), outlier_threshold=1.0000001),
     "outlier_threshold must lie in [0, 1], got 1.0000001"),
    (lambda: _orvane.dti_fit_restore(*dti_series(), outlier_threshold=1.5),
     "outlier_threshold must lie in [0, 1], got 1.5"),
    (lambda: _orvane.dti_fit_restore(*dti_series(), min_signal=3.402824e38),
     "min_signal must lie in (0, 3.40282e+38], got 3.402824e38"),
])
def test_range_message_shows_a_value_outside_the_range(call, message):
    with pytest.raises(ValueError) as refused:
        call()
    assert str(refused.value) == message


def test_bzero_pct_just_above_its_range():
    # The range is checked before the data are looked at.
    wm = (np.array([[1.0, 0.0, 0.0], [0.5, -0.2, 0.05]]), 4)
    gm, csf = (np.array([[1.0], [0.4]]), 0), (np.array([[1.0], [0.05]]), 0)
    data = np.ones((1, 1, 1, 2), np.float32)
    arguments = (data, np.array([0.0, 1000.0]), np.array([[0.0, 0, 0], [0, 0, 1]]), np.ones((1, 1, 1), bool),
                 wm, gm, csf)
    with pytest.raises(ValueError) as refused:
        _orvane.ss3t_fit(*arguments, lmax_wm=4, bzero_pct=1000000.0000000001)
    assert str(refused.value) == "bzero_pct must lie in (0, 1e+06], got 1000000.0000000001"
    with pytest.raises(ValueError) as refused:
        _orvane.ss3t_fit(*arguments, lmax_wm=4, bzero_pct=2e6)
    assert str(refused.value) == "bzero_pct must lie in (0, 1e+06], got 2e+06"


def shore_export_call(path):
    _orvane.shore_export(str(path), coefficient_volume((2, 2, 1)), np.eye(4), 6, ZETA)


def ss3t_export_call(path):
    wm = np.zeros((2, 2, 1, 15), np.float32)
    wm[..., 0] = 1.0
    response = (np.array([[1.0, 0, 0], [0.5, -0.2, 0.05]]), 4)
    iso = (np.array([[1.0], [0.4]]), 0)
    _orvane.ss3t_export(str(path), np.eye(4), np.ones((2, 2, 1), bool), wm, np.zeros((2, 2, 1), np.float32),
                        np.zeros((2, 2, 1), np.float32), 4, response, iso, iso)


# The name of a file or folder holds at most 255 bytes: a longer one in the
# output's path is refused before anything is computed or created.
@pytest.mark.parametrize("export", [shore_export_call, ss3t_export_call], ids=["shore_export", "ss3t_export"])
@pytest.mark.parametrize("name, folder, shown, where", [
    ("a" * 252 + ".tul", None, 256, "its last name"),
    ("é" * 126 + ".tul", None, 256, "its last name"),
    ("x.tul", "f" * 256, 256, "a folder name in it"),
    ("b" * 296 + ".mif.gz", None, 303, "its last name"),
])
def test_output_name_longer_than_a_file_system_holds(tmp_path, export, name, folder, shown, where):
    path = tmp_path / folder / name if folder else tmp_path / name
    with pytest.raises(ValueError) as refused:
        export(path)
    assert str(refused.value) == (f"refusing to write to {path}: {where} holds {shown} bytes, and a file system "
                                  "holds at most 255 bytes in one name")
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("export", [shore_export_call, ss3t_export_call], ids=["shore_export", "ss3t_export"])
def test_output_name_of_255_bytes_is_written(tmp_path, export):
    path = tmp_path / ("c" * 251 + ".tul")
    export(path)
    assert path.is_file()
