"""Every numeric option of every function is checked against its range before
any other work, with one message naming the option, its value and its range
("tol must be a finite number ≥ 0, got NaN"). NaN lies in no range. Options
that had a check of their own keep its message for the values it refused.
Values in range, the ends of closed ranges included, pass the check. A
number the option's type cannot hold (a negative int, one above the type's
largest, an int beyond the doubles) is refused as it is read, with the same
pattern: its option's range when that refuses it, else the type's bound."""

import functools
import inspect
import math

import numpy as np
import pytest

import _orvane
from signatures import FUNCTIONS, SIGNATURES
from well_typed import parameters, required_arguments

INF = math.inf
NAN = math.nan

# (functions, option, low, low_open, high, high_open, requirement): the range
# of each numeric option as the reference of the options states it, and its
# requirement as the one message pattern shows it. An infinite end is never
# admitted.
RANGES = [
    (None, "b0_threshold", 0, False, INF, True, "be a finite number ≥ 0"),
    (("qc_assess",), "slice_threshold", 0, True, INF, True, "be a finite number > 0"),
    (("qc_outlier_slices",), "threshold", 0, True, INF, True, "be a finite number > 0"),
    (("dti_fit_restore",), "tol", 0, False, INF, True, "be a finite number ≥ 0"),
    (("dti_fit_restore",), "outlier_threshold", 0, False, 1, False, "lie in [0, 1]"),
    # The signal is float32: a floor above its largest value floors every
    # signal and puts S0 beyond float32.
    (("dti_fit_restore",), "min_signal", 0, True, float(np.finfo(np.float32).max), False, "lie in (0, 3.40282e+38]"),
    (None, "big_delta", 0, True, INF, True, "be a finite number > 0"),
    (None, "small_delta", 0, False, INF, True, "be a finite number ≥ 0"),
    # Within it the SHORE functions' results on real series are finite.
    (None, "zeta", 100, False, 1e20, False, "lie in [100, 1e+20]"),
    (("shore_fit",), "alpha", 0, False, INF, True, "be a finite number ≥ 0"),
    (("shore_fit",), "alpha_ratio", 0, True, 1, True, "lie in (0, 1)"),
    (("shore_fit",), "path_n_alphas", 2, False, INF, True, "be an integer ≥ 2"),
    (("shore_fit",), "path_eps", 0, True, 1, True, "lie in (0, 1)"),
    (("shore_fit",), "slack", 0, False, INF, True, "be a finite number ≥ 0"),
    (("shore_fit",), "tol", 0, False, INF, True, "be a finite number ≥ 0"),
    (("shore_fit",), "lambda_n", 0, False, INF, True, "be a finite number ≥ 0"),
    (("shore_fit",), "lambda_l", 0, False, INF, True, "be a finite number ≥ 0"),
    (("shore_fit",), "nonneg_tol", 0, False, INF, True, "be a finite number ≥ 0"),
    (("shore_fit",), "nonneg_epsilon", 0, False, INF, True, "be a finite number ≥ 0"),
    (None, "outlier_factor", 0, True, INF, True, "be a finite number > 0"),
    (("shore_export",), "npeaks", 1, False, INF, True, "be an integer ≥ 1"),
    (("shore_export",), "peak_relative_threshold", 0, False, 1, False, "lie in [0, 1]"),
    (("shore_export",), "peak_min_separation_deg", 0, False, 90, False, "lie in [0, 90]"),
    (("estimate_responses",), "fa", 0, False, 1, False, "lie in [0, 1]"),
    (("estimate_responses",), "sfwm_pct", 0, True, 100, False, "lie in (0, 100]"),
    (("estimate_responses",), "gm_pct", 0, True, 100, False, "lie in (0, 100]"),
    (("estimate_responses",), "csf_pct", 0, True, 100, False, "lie in (0, 100]"),
    (("estimate_responses",), "fa_wm_threshold", 0, False, 1, False, "lie in [0, 1]"),
    (("estimate_responses",), "fiber_dominance_ratio", 1, False, INF, True, "be a finite number ≥ 1"),
    (("estimate_responses",), "md_csf_pct", 0, False, 100, False, "lie in [0, 100]"),
    (("ss3t_fit",), "niter", 2, False, INF, True, None),
    # Past 1e6 a larger b=0 share adds only rounding.
    (("ss3t_fit",), "bzero_pct", 0, True, 1e6, False, "lie in (0, 1e+06]"),
    (("ss3t_fit",), "icls_tol", 0, False, INF, True, "be a finite number ≥ 0"),
    (("ss3t_fit",), "icls_epsilon", 0, False, INF, True, "be a finite number ≥ 0"),
    (("qc_assess",), "slice_axis", 0, False, 2, False, None),
    (("qc_outlier_slices",), "axis", 0, False, 2, False, None),
    (("qc_assess",), "slice_smoothing_sigma", 0, False, 1024, False, None),
    (("qc_outlier_slices",), "smoothing_sigma", 0, False, 1024, False, None),
    (("qc_fixel_coherence",), "quantile", 0, False, 1, True, None),
    (("qc_fixel_coherence",), "angle_degrees", 0, False, 90, False, None),
    (("mtnormalise",), "target_sum", 0, True, INF, True, None),
    (("mtnormalise",), "niter", 1, False, INF, True, None),
    (("mtnormalise",), "balance_maxiter", 1, False, INF, True, None),
]

INTEGER_OPTIONS = {"path_n_alphas", "npeaks", "niter", "balance_maxiter", "slice_axis", "axis"}

# Counts whose every value is meaningful (0 included: no iteration, no
# erosion, a constant field): any non-negative integer, as converted.
FREE_INTEGERS = {"max_iter", "min_slice_voxels", "min_voxels", "erode", "nonneg_max_iter", "icls_max_iter",
                 "poly_order"}

# The messages kept from the checks these options had before: a value they
# refused keeps its text; one refused only by the range (an infinity) gets
# the one pattern.
KEPT = {
    ("qc_assess", "slice_axis"): lambda v: f"slice axis must be 0, 1 or 2, got {v}",
    ("qc_outlier_slices", "axis"): lambda v: f"slice axis must be 0, 1 or 2, got {v}",
    ("qc_fixel_coherence", "quantile"):
        lambda v: f"fixel coherence: invalid argument: threshold quantile must be within [0, 1), found {v}",
    ("qc_fixel_coherence", "angle_degrees"):
        lambda v: f"fixel coherence: invalid argument: angle_degrees must be finite and within [0, 90], found {v}",
    ("mtnormalise", "target_sum"): lambda v: f"mtnormalise: target_sum must be finite and positive, got {v}",
    ("mtnormalise", "niter"): lambda v: "mtnormalise: niter and balance_maxiter must be ≥ 1",
    ("mtnormalise", "balance_maxiter"): lambda v: "mtnormalise: niter and balance_maxiter must be ≥ 1",
    ("ss3t_fit", "niter"): lambda v: f"ss3t: niter must be ≥ 2, got {v}",
}


def kept_message(function, option, value, shown):
    """The refusal of an option with a check of its own, or None when the
    one pattern refuses the value."""
    if (function, option) in KEPT:
        return KEPT[(function, option)](shown)
    if option in ("slice_smoothing_sigma", "smoothing_sigma"):
        return (f"smoothing sigma must be ≥ 0, got {shown}" if not value >= 0
                else f"smoothing sigma must be ≤ 1024, got {shown}")
    if option == "big_delta" and not math.isfinite(value):
        return f"big_delta must be a finite number, got {shown}"
    if option == "slack" and not value >= 0:
        return f"slack must be ≥ 0, got {shown}"
    if option == "bzero_pct" and not value > 0:
        return f"ss3t: bzero_pct must be > 0, got {shown}"
    return None


def shown(value):
    """A number as messages show it: at most six significant digits."""
    if isinstance(value, int):
        return str(value)
    return "NaN" if math.isnan(value) else "%g" % value


def inside(row, value):
    _, _, low, low_open, high, high_open, _ = row
    return (value > low if low_open else value >= low) and (value < high if high_open else value <= high)


def shown_refused(row, value):
    """A refused value as its message shows it: six digits, or its shortest
    exact form where six digits would read as a value inside the range."""
    text = shown(value)
    if isinstance(value, int) or math.isnan(value) or not inside(row, float(text)):
        return text
    exact = repr(float(value))  # shortest round-trip digits
    if "e" in exact:
        mantissa, exponent = exact.split("e")
        return f"{mantissa}e{int(exponent)}"
    return exact


def numeric_options(function):
    """The numeric parameters of a function's signature: those with a float
    or int default, the optional floats, and the SHORE scale."""
    names = []
    for p in parameters(SIGNATURES[function]):
        if p.name in ("n_threads", "lmax", "lmax_wm", "radial_order", "lmax_candidates"):
            continue  # counts and orders with checks of their own kind
        if p.default is Ellipsis and p.name in ("outlier_factor", "target_sum"):
            names.append(p.name)
        elif p.name in FREE_INTEGERS:
            continue
        elif isinstance(p.default, (int, float)) and not isinstance(p.default, bool):
            names.append(p.name)
        elif p.name in ("big_delta", "small_delta", "path_eps", "zeta"):
            names.append(p.name)
    return names


def row_of(function, option):
    named = [r for r in RANGES if r[1] == option and r[0] and function in r[0]]
    general = [r for r in RANGES if r[1] == option and r[0] is None]
    return (named or general)[0]


def past(end, step):
    """A value beyond a closed end: half a unit, or the next double where
    half a unit is lost in rounding."""
    value = float(end) + step
    return value if value != end else math.nextafter(float(end), step * INF)


def bad_values(row):
    """NaN and the infinities (of a float option) and a value past each
    finite end."""
    _, option, low, low_open, high, high_open, _ = row
    if option in INTEGER_OPTIONS:
        values = []
        if low > 0:
            values.append(low - 1)
        if high < INF:
            values.append(high + 1)
        return values
    values = [NAN, INF, -INF]
    values.append(float(low) if low_open else past(low, -0.5))
    if high < INF:
        values.append(float(high) if high_open else past(high, 0.5))
    return values


# Options the functions read in single precision: a value just inside an
# open end must be so as a float32 too.
SINGLE = {"quantile", "angle_degrees", "peak_relative_threshold", "peak_min_separation_deg"}


def just_inside(end, towards, option):
    if option in SINGLE:
        return float(np.nextafter(np.float32(end), np.float32(towards)))
    return math.nextafter(float(end), towards)


def good_values(row):
    """The ends of a closed range, and values just inside an open end."""
    _, option, low, low_open, high, high_open, _ = row
    if option in INTEGER_OPTIONS:
        return [low] + ([high] if high < INF else [])
    values = [just_inside(low, INF, option) if low_open else float(low)]
    if high < INF:
        values.append(just_inside(high, -INF, option) if high_open else float(high))
    else:
        values.append(1e300)
    return values


CASES = [(f, o) for f, _ in FUNCTIONS for o in numeric_options(f)]


def call(function, tmp_path, **options):
    arguments = required_arguments(function, SIGNATURES[function])
    if "path" in arguments:
        arguments["path"] = str(tmp_path / "out.tul")
    arguments.update(options)
    return getattr(_orvane, function)(**arguments)


def test_every_numeric_option_has_a_range():
    assert len(CASES) == 59, len(CASES)
    for function, option in CASES:
        row_of(function, option)  # raises IndexError for an option without a range


@pytest.mark.parametrize("function,option", CASES, ids=[f"{f}-{o}" for f, o in CASES])
def test_values_out_of_range_are_refused_first(function, option, tmp_path):
    row = row_of(function, option)
    for value in bad_values(row):
        text = shown_refused(row, value)
        expected = kept_message(function, option, value, text)
        if expected is None:
            expected = f"{option} must {row[6]}, got {text}"
        with pytest.raises(ValueError) as error:
            call(function, tmp_path, **{option: value})
        assert str(error.value) == expected, (value, str(error.value))
        # The refusal comes before any work: an export writes nothing.
        assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("function,option", CASES, ids=[f"{f}-{o}" for f, o in CASES])
def test_values_in_range_pass_the_check(function, option, tmp_path):
    row = row_of(function, option)
    for value in good_values(row):
        # The well-typed arguments need not pass the bodies' later checks;
        # what is asked here is only that the range check lets the value by.
        try:
            call(function, tmp_path, **{option: value})
        except ValueError as error:
            text = str(error)
            assert not text.startswith(f"{option} must"), (value, text)
            assert text != kept_message(function, option, value, shown(value)), (value, text)
            assert "got " + shown(value) not in text or option not in text, (value, text)


def test_a_refusal_names_the_first_option_out_of_range():
    bvals = np.zeros(3)
    with pytest.raises(ValueError, match=r"^tol must be a finite number ≥ 0, got -1$"):
        _orvane.dti_fit_restore(np.zeros((1, 1, 1, 3), np.float32), bvals, np.zeros((3, 3)),
                                np.ones((1, 1, 1), bool), tol=-1.0, min_signal=math.nan)
    # Right after the b-values, before the shapes of the arrays.
    with pytest.raises(ValueError, match=r"^b-value of volume 0 must be a finite number ≥ 0, got -1$"):
        _orvane.b0_mask(np.zeros((1, 1, 1, 2), np.float32), np.array([-1.0, math.nan]), b0_threshold=INF)
    with pytest.raises(ValueError, match=r"^b0_threshold must be a finite number ≥ 0, got inf$"):
        _orvane.b0_mask(np.zeros((1, 1, 1, 2), np.float32), np.zeros(3), b0_threshold=INF)


def test_numbers_in_messages_are_short():
    # A refused b-value as small as a double gets: six significant digits.
    with pytest.raises(ValueError) as error:
        _orvane.b0_mask(np.zeros((1, 1, 1, 2), np.float32), np.array([0.0, -1e-300]))
    assert str(error.value) == "b-value of volume 1 must be a finite number ≥ 0, got -1e-300"
    with pytest.raises(ValueError) as error:
        _orvane.qc_outlier_slices(np.zeros((2, 2, 2, 2), np.float32), threshold=-1.0 / 3.0)
    assert str(error.value) == "threshold must be a finite number > 0, got -0.333333"
    with pytest.raises(ValueError) as error:
        _orvane.shore_fit(np.zeros((1, 1, 1, 2), np.float32), np.zeros(2), np.zeros((2, 3)),
                          np.ones((1, 1, 1), bool), zeta=-123456789.0)
    assert str(error.value) == "zeta must lie in [100, 1e+20], got -1.23457e+08"


def test_legacy_selection_options_are_checked_without_legacy_selection(tmp_path):
    for option in ("fa_wm_threshold", "fiber_dominance_ratio", "md_csf_pct"):
        with pytest.raises(ValueError, match=f"^{option} must "):
            call("estimate_responses", tmp_path, legacy_selection=False, **{option: NAN})


FREE = [(f, p.name) for f, _ in FUNCTIONS for p in parameters(SIGNATURES[f]) if p.name in FREE_INTEGERS]


@pytest.mark.parametrize("function,option", FREE, ids=[f"{f}-{o}" for f, o in FREE])
def test_free_counts_take_any_non_negative_integer(function, option, tmp_path):
    with pytest.raises(ValueError) as error:
        call(function, tmp_path, **{option: -1})
    assert str(error.value) == f"{option} must be an integer \u2265 0, got -1"
    try:
        call(function, tmp_path, **{option: 0})
    except ValueError as error:
        assert option not in str(error)


# --- numbers the option's type cannot hold ---------------------------------------

U64_MAX = 2**64 - 1
U32_MAX = 2**32 - 1

# Unsigned parameters whose signature shows no integer default.
WITHOUT_INTEGER_DEFAULT = {
    ("shore_odf_sh", "radial_order"),
    ("shore_odf_sh", "lmax"),
    ("shore_predict", "radial_order"),
    ("shore_microstructure", "radial_order"),
    ("shore_export", "radial_order"),
    ("shore_export", "lmax"),
    ("response_to_text", "lmax"),
    ("ss3t_export", "lmax_wm"),
}

# Unsigned parameters of 32 bits; every other one has 64.
THIRTY_TWO_BITS = {
    ("shore_fit", "radial_order"),
    ("shore_fit", "max_iter"),
    ("shore_odf_sh", "radial_order"),
    ("shore_odf_sh", "lmax"),
    ("shore_predict", "radial_order"),
    ("shore_microstructure", "radial_order"),
    ("shore_export", "radial_order"),
    ("shore_export", "lmax"),
    ("ss3t_fit", "niter"),
}

UNSIGNED = [(f, p.name) for f, signature in FUNCTIONS for p in parameters(signature)
            if type(p.default) is int or p.name == "n_threads" or (f, p.name) in WITHOUT_INTEGER_DEFAULT]


def test_the_sweep_holds_every_kind_of_unsigned_parameter():
    names = set(UNSIGNED)
    assert WITHOUT_INTEGER_DEFAULT | THIRTY_TWO_BITS <= names
    for example in [("mtnormalise", "poly_order"), ("ss3t_fit", "niter"), ("qc_outlier_slices", "axis"),
                    ("shore_odf_sh", "lmax"), ("dti_fit_restore", "n_threads"), ("estimate_responses", "erode")]:
        assert example in names
    assert sum(p == "n_threads" for _, p in UNSIGNED) == 13


# Ints no integer type of the module holds, as messages show them: exactly,
# or by their size beyond 128 bits.
NEGATIVE = [(-1, "-1"), (-(2**63) - 1, str(-(2**63) - 1)), (-(2**300), "a negative integer of 301 bits")]
TOO_LARGE = [(2**64, "18446744073709551616"), (2**128 - 1, str(2**128 - 1)), (2**200, "an integer of 201 bits"),
             (10**400, "an integer of 1329 bits")]


def unheld_integer_message(function, option, negative, shown):
    """A negative int is refused by the option's range when it has one (or by
    its own check), else by the type's bound 0; one above the type's largest
    by the range when that ends below it, else by the type's bound."""
    top = U32_MAX if (function, option) in THIRTY_TWO_BITS else U64_MAX
    rows = [r for r in RANGES if r[1] == option and (r[0] is None or function in r[0])]
    if rows:
        row = rows[0]
        if negative or row[4] < INF:
            value = -1 if negative else top + 1
            return kept_message(function, option, value, shown) or f"{option} must {row[6]}, got {shown}"
    if negative:
        return f"{option} must be an integer \u2265 0, got {shown}"
    return f"{option} must be an integer \u2264 {top}, got {shown}"


@pytest.mark.parametrize("function,option", UNSIGNED, ids=[f"{f}-{o}" for f, o in UNSIGNED])
def test_integers_the_type_cannot_hold_are_refused_by_name(function, option, tmp_path):
    top = U32_MAX if (function, option) in THIRTY_TWO_BITS else U64_MAX
    values = [(v, text, True) for v, text in NEGATIVE] + [(v, text, False) for v, text in TOO_LARGE]
    if top == U32_MAX:
        values.append((2**32, "4294967296", False))
    for value, text, negative in values:
        with pytest.raises(ValueError) as raised:
            call(function, tmp_path, **{option: value})
        assert type(raised.value) is ValueError
        assert str(raised.value) == unheld_integer_message(function, option, negative, text), value
        assert list(tmp_path.iterdir()) == []


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def response_argument(function, parameter, lmax):
    return (required_arguments(function, SIGNATURES[function])[parameter][0], lmax)


@pytest.mark.parametrize("function,given,text", [
    ("ss3t_fit", {"wm": response_argument("ss3t_fit", "wm", -1)}, "wm lmax must be an integer \u2265 0, got -1"),
    ("ss3t_fit", {"csf": response_argument("ss3t_fit", "csf", Index(2**64))},
     "csf lmax must be an integer \u2264 18446744073709551615, got 18446744073709551616"),
    ("ss3t_export", {"gm_response": response_argument("ss3t_export", "gm_response", -3)},
     "gm_response lmax must be an integer \u2265 0, got -3"),
    ("ss3t_fit", {"lmax_candidates": [4, -2]}, "lmax_candidates item 1 must be an integer \u2265 0, got -2"),
    ("qc_outlier_slices", {"axis": Index(-1)}, "slice axis must be 0, 1 or 2, got -1"),
    ("mtnormalise", {"niter": -1}, "mtnormalise: niter and balance_maxiter must be \u2265 1"),
])
def test_integers_inside_arguments_name_their_place(function, given, text, tmp_path):
    with pytest.raises(ValueError) as raised:
        call(function, tmp_path, **given)
    assert str(raised.value) == text


def test_the_tops_of_the_integer_types_are_accepted():
    # Extraction passes; the bodies' own checks then refuse the values.
    coefficients = required_arguments("shore_odf_sh", SIGNATURES["shore_odf_sh"])["coefficients"]
    with pytest.raises(ValueError, match=f"lmax must be even .*, got {U32_MAX}$"):
        _orvane.shore_odf_sh(coefficients, 2, 700.0, U32_MAX)
    data = required_arguments("qc_outlier_slices", SIGNATURES["qc_outlier_slices"])["data"]
    with pytest.raises(ValueError, match=f"slice axis must be 0, 1 or 2, got {U64_MAX}$"):
        _orvane.qc_outlier_slices(data, axis=U64_MAX)


# Every floating-point option given an int beyond the doubles: refused as
# its infinity would be, showing the int.
FLOATS = [(f, o) for f, o in CASES if o not in INTEGER_OPTIONS]


@pytest.mark.parametrize("function,option", FLOATS, ids=[f"{f}-{o}" for f, o in FLOATS])
def test_floats_given_an_int_beyond_the_doubles(function, option, tmp_path):
    row = row_of(function, option)
    for value, infinity, text in [(10**400, INF, "an integer of 1329 bits"),
                                  (-(2**1024), -INF, "a negative integer of 1025 bits")]:
        expected = kept_message(function, option, infinity, text) or f"{option} must {row[6]}, got {text}"
        with pytest.raises(ValueError) as raised:
            call(function, tmp_path, **{option: value})
        assert str(raised.value) == expected, value
        assert list(tmp_path.iterdir()) == []


# --- one rule of zeta for every SHORE function --------------------------------------

ZETA_FUNCTIONS = ["shore_fit", "shore_odf_sh", "shore_predict", "shore_microstructure", "shore_export"]


@pytest.mark.parametrize("function", ZETA_FUNCTIONS)
@pytest.mark.parametrize("zeta, shown", [
    # Six digits would show the two values next to the ends as the ends
    # themselves: they are shown exactly.
    (1e-300, "1e-300"), (1e308, "1e+308"), (math.nextafter(100.0, 0), "99.99999999999999"),
    (math.nextafter(1e20, INF), "1.0000000000000002e20"),
    (1e-51, "1e-51"), (1.0, "1"), (99.0, "99"), (1e21, "1e+21"), (1e63, "1e+63"), (1e84, "1e+84"), (1e87, "1e+87"),
    (0.0, "0"), (-700.0, "-700"), (NAN, "NaN"), (INF, "inf"),
])
def test_every_shore_function_refuses_a_zeta_out_of_reach(function, zeta, shown, tmp_path):
    # Beyond these ends the fit of a real series is refused, or its
    # coefficients, projection, prediction or maps are NaN, inf or 0.
    with pytest.raises(ValueError) as raised:
        call(function, tmp_path, zeta=zeta)
    assert str(raised.value) == f"zeta must lie in [100, 1e+20], got {shown}"
    assert list(tmp_path.iterdir()) == []



@functools.lru_cache(maxsize=None)
def dipy_series(name):
    """One of the small series shipped inside DIPY's package, its b=0 mask."""
    data_module = pytest.importorskip("dipy.data")
    from dipy.io.gradients import read_bvals_bvecs
    nib = pytest.importorskip("nibabel")
    image, bval, bvec = data_module.get_fnames(name=name)
    data = np.asarray(nib.load(image).dataobj, dtype=np.float32)
    bvals, bvecs = read_bvals_bvecs(bval, bvec)
    return data, bvals.astype(float), bvecs.astype(float), data[..., bvals < 50].mean(-1) > 0


# At both ends of zeta's range a real series fitted and evaluated at that
# zeta gives finite coefficients, ODFs, predictions and maps (QIV aside: it
# is NaN wherever its denominator is not positive, at any zeta). The
# outputs first stop being finite at 10^1.5 (L1 maps of voxels left without
# signal at q = 0) and at 10^24.1 (RTOP past single precision).
@pytest.mark.parametrize("zeta", [100.0, 1e20])
@pytest.mark.parametrize("regularization, radial_order", [("l1", 4), ("l2", 6), ("nonneg", 8)])
@pytest.mark.parametrize("name", ["small_25", "small_64D", "small_101D"])
def test_shore_outputs_are_finite_at_the_ends_of_zeta(name, regularization, radial_order, zeta):
    data, bvals, bvecs, mask = dipy_series(name)
    fit = _orvane.shore_fit(data, bvals, bvecs, mask, zeta=zeta, radial_order=radial_order,
                            regularization=regularization)
    coefficients, sidecar = fit["coefficients"], fit["sidecar"]
    assert np.isfinite(coefficients[mask]).all()
    assert np.isfinite(_orvane.shore_odf_sh(coefficients, radial_order, zeta, radial_order)[mask]).all()
    predicted = _orvane.shore_predict(coefficients, radial_order, zeta, bvals, bvecs,
                                      big_delta=sidecar["big_delta_seconds"],
                                      small_delta=sidecar["small_delta_seconds"])
    assert np.isfinite(predicted[mask]).all()
    directions = np.zeros(mask.shape + (3,), np.float32)
    directions[..., 2] = 1.0
    maps = _orvane.shore_microstructure(coefficients, radial_order, zeta, mask, directions, outlier_factor=None)
    for key in ("rtop", "rtap", "rtpp", "msd", "ng"):
        assert np.isfinite(maps[key][mask]).all(), key
