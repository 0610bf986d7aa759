"""An integer outside the range of an unsigned parameter is an OverflowError
that names the parameter and its range, for every unsigned parameter of
every function (read from the signatures, so a new one is covered)."""

import pytest

import _orvane as ov
from signatures import FUNCTIONS
from well_typed import argument, parameters, required_arguments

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


def _unsigned_parameters():
    rows = []
    for function, signature in FUNCTIONS:
        for p in parameters(signature):
            integer_default = type(p.default) is int
            if integer_default or p.name == "n_threads" or (function, p.name) in WITHOUT_INTEGER_DEFAULT:
                rows.append((function, signature, p.name))
    return rows


UNSIGNED = _unsigned_parameters()


def _call(function, signature, **given):
    arguments = required_arguments(function, signature)
    arguments.update(given)
    return getattr(ov, function)(**arguments)


def test_the_table_holds_every_kind_of_unsigned_parameter():
    names = {(f, p) for f, _, p in UNSIGNED}
    assert WITHOUT_INTEGER_DEFAULT | THIRTY_TWO_BITS <= names
    for example in [("mtnormalise", "poly_order"), ("ss3t_fit", "niter"), ("qc_outlier_slices", "axis"),
                    ("shore_odf_sh", "lmax"), ("dti_fit_restore", "n_threads"), ("estimate_responses", "erode")]:
        assert example in names
    assert sum(p == "n_threads" for _, _, p in UNSIGNED) == 13


def _out_of_range(function, parameter):
    top = U32_MAX if (function, parameter) in THIRTY_TWO_BITS else U64_MAX
    values = [(-1, "-1"), (-(2**63) - 1, str(-(2**63) - 1)), (2**64, "18446744073709551616"),
              (2**128 - 1, str(2**128 - 1)), (2**200, "an integer of 201 bits"),
              (-(2**300), "a negative integer of 301 bits")]
    if top == U32_MAX:
        values.append((2**32, "4294967296"))
    return top, values


@pytest.mark.parametrize("function,signature,parameter", UNSIGNED, ids=[f"{f}-{p}" for f, _, p in UNSIGNED])
def test_out_of_range_integers_name_the_parameter(function, signature, parameter):
    top, values = _out_of_range(function, parameter)
    for value, shown in values:
        with pytest.raises(OverflowError) as raised:
            _call(function, signature, **{parameter: value})
        assert type(raised.value) is OverflowError
        assert str(raised.value) == f"argument '{parameter}': must be an integer from 0 to {top}, got {shown}"


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "function,given,text",
    [
        ("ss3t_fit", {"wm": (argument("ss3t_fit", "wm")[0], -1)},
         "argument 'wm': lmax must be an integer from 0 to 18446744073709551615, got -1"),
        ("ss3t_fit", {"csf": (argument("ss3t_fit", "csf")[0], Index(2**64))},
         "argument 'csf': lmax must be an integer from 0 to 18446744073709551615, got 18446744073709551616"),
        ("ss3t_export", {"gm_response": (argument("ss3t_export", "gm_response")[0], -3)},
         "argument 'gm_response': lmax must be an integer from 0 to 18446744073709551615, got -3"),
        ("ss3t_fit", {"lmax_candidates": [4, -2]},
         "argument 'lmax_candidates': item 1 must be an integer from 0 to 18446744073709551615, got -2"),
        ("qc_outlier_slices", {"axis": Index(-1)},
         "argument 'axis': must be an integer from 0 to 18446744073709551615, got -1"),
    ],
)
def test_integers_inside_arguments_name_their_place(function, given, text):
    signature = dict(FUNCTIONS)[function]
    with pytest.raises(OverflowError) as raised:
        _call(function, signature, **given)
    assert str(raised.value) == text


def test_the_tops_of_the_ranges_are_accepted():
    # Extraction passes; the bodies' own checks then refuse the values.
    coefficients = argument("shore_odf_sh", "coefficients")
    with pytest.raises(ValueError, match=f"lmax must be even .*, got {U32_MAX}$"):
        ov.shore_odf_sh(coefficients, 2, 700.0, U32_MAX)
    with pytest.raises(ValueError, match=f"slice axis must be 0, 1 or 2, got {U64_MAX}$"):
        ov.qc_outlier_slices(argument("qc_outlier_slices", "data"), axis=U64_MAX)
