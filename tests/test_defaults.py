"""Argument defaults come from the one text signature of each function: an
empty slot reads the value the signature shows (or, for one shown as `...`,
the value recorded beside it), the same as the interpreter's own reading of a
pure-Python twin."""

import inspect
import math

import numpy as np
import pytest

import _orvane
from signatures import FUNCTIONS

frame = pytest.importorskip("_orvane_test_frame")

# The values of the defaults the signatures show as `...`, from their
# definitions: the l=0 value of a unit sphere's constant, and two literals.
SHOWN_AS_ELLIPSIS = {
    "target_sum": 1.0 / math.sqrt(4.0 * math.pi),
    "outlier_factor": 10.0,
    "field_name": "coefficients",
}


def kind_of(value):
    if value is None:
        return "opt_f64"
    if isinstance(value, bool):
        return "bool"
    if isinstance(value, int):
        return "usize"
    if isinstance(value, float):
        return "f64"
    return "text"


def recorded(signature):
    """The "name=value" list of the defaults shown as `...`, in the row's notation."""
    names = [n for n in SHOWN_AS_ELLIPSIS if f"{n}=..." in signature]
    return ", ".join(f"{n}={SHOWN_AS_ELLIPSIS[n]!r}".replace("'", '"') for n in names)


WITH_DEFAULTS = [(n, s) for n, s in FUNCTIONS if "=" in s]


@pytest.mark.parametrize("name,signature", WITH_DEFAULTS, ids=[n for n, _ in WITH_DEFAULTS])
def test_empty_slots_read_the_signature_defaults(name, signature):
    namespace = {}
    exec(f"def {signature}:\n    pass", namespace)
    params = inspect.signature(namespace[name]).parameters.values()
    expected = {p.name: SHOWN_AS_ELLIPSIS.get(p.name, p.default) if p.default is Ellipsis else p.default
                for p in params if p.default is not p.empty}
    required = {p.name: None for p in params if p.default is p.empty}
    kinds = {n: kind_of(v) for n, v in expected.items()}
    got = frame.bind(signature, kinds, (), required, recorded(signature))
    assert {n: got[n] for n in expected} == expected
    # Floats to the last bit, not merely equal.
    for n, v in expected.items():
        if isinstance(v, float):
            assert got[n].hex() == v.hex(), n


@pytest.mark.parametrize(
    "signature,kinds,expected",
    [
        ("f(a=1e-6, b=0.1, *, c=\"image-axis\", d=None, e=None)",
         {"a": "f64", "b": "f32", "c": "opt_text", "d": "opt_text", "e": "opt_usize"},
         {"a": 1e-6, "b": float(np.float32(0.1)), "c": "image-axis", "d": None, "e": None}),
        ("f(a=4294967295, b=8, c=True)", {"a": "u32", "b": "opt_usize", "c": "bool"},
         {"a": 4294967295, "b": 8, "c": True}),
        # A keyword-only parameter shown without a default reads as None.
        ("f(*, a)", {"a": "opt_f64"}, {"a": None}),
    ],
)
def test_default_notations(signature, kinds, expected):
    assert frame.bind(signature, kinds, (), {}) == expected


@pytest.mark.parametrize(
    "signature,shown,kinds,text",
    [
        ("f(a=...)", "", {"a": "f64"}, "a default shown as ... has no recorded value"),
        ("f(a=1.0)", "a=2.0", {}, "a recorded default names no parameter shown with ..."),
        ("f(a=...)", "b=2.0", {}, "a recorded default names no parameter shown with ..."),
        ("f(a=\"x\")", "", {"a": "f64"}, "a default is not a number"),
        ("f(a=2.5)", "", {"a": "usize"}, "a default is not an integer"),
        ("f(a=1)", "", {"a": "bool"}, "a default is not a bool"),
        ("f(a=None)", "", {"a": "text"}, "a default is not a str"),
        ("f(a=4294967296)", "", {"a": "u32"}, "a default is out of range"),
        ("f(*, a)", "", {"a": "f64"}, "required argument slot is empty after binding"),
    ],
)
def test_malformed_defaults_are_internal_failures(signature, shown, kinds, text):
    # A malformed row is the developer's fault: it ends the call as an
    # InternalFailure, never as a value some argument could have had.
    with pytest.raises(BaseException) as raised:
        frame.bind(signature, kinds, (), {}, shown)
    assert type(raised.value).__name__ == "InternalFailure"
    assert str(raised.value) == text


def test_outlier_factor_default_is_the_recorded_value():
    # Broad random fits, one of which (voxel 88) lies beyond ten times the
    # 99th percentile of RTOP.
    rng = np.random.default_rng(3)
    count = 120
    coefficients = (rng.normal(size=(count, 1, 1, 72)) * 0.4).astype(np.float32)
    coefficients[..., 0] = 1.0
    mask = np.ones((count, 1, 1), bool)
    directions = rng.normal(size=(count, 1, 1, 3)).astype(np.float32)
    call = lambda **kw: _orvane.shore_microstructure(coefficients, 6, 700.0, mask, directions, **kw)
    omitted, explicit, without = call(), call(outlier_factor=10.0), call(outlier_factor=None)
    for key in omitted:
        np.testing.assert_array_equal(omitted[key], explicit[key], err_msg=key)
    assert np.isnan(omitted["rtop"][88, 0, 0]) and np.isfinite(without["rtop"][88, 0, 0])
