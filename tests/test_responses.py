"""`response_to_text` and `response_from_text`: the plain-text response form
(comment lines starting with '#', one line of space-separated values per
shell)."""

import math
import re

import numpy as np
import pytest

import _orvane

to_text = _orvane.response_to_text
from_text = _orvane.response_from_text


def read_response_text(text):
    """An independent reader: skip '#' comments and blank lines, one row of
    floats per remaining line."""
    rows = []
    for line in text.split("\n"):
        line = line.split("#", 1)[0].strip()
        if line:
            rows.append([float(v) for v in line.split()])
    return np.array(rows)


def sixteen_digits(value):
    """Python's correctly rounded %.15e, with the exponent written bare."""
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "inf" if value > 0 else "-inf"
    mantissa, exponent = f"{value:.15e}".split("e")
    return f"{mantissa}e{int(exponent)}"


def test_header_and_number_form():
    coeffs = np.array([[0.0, 1234.5, 0.00123], [-2.0, -0.0, np.nan], [-np.nan, np.inf, -np.inf]])
    assert to_text(coeffs, 4) == (
        "# orvane Dhollander-2016 response (lmax=4, 3 shells)\n"
        "0.000000000000000e0 1.234500000000000e3 1.230000000000000e-3\n"
        "-2.000000000000000e0 -0.000000000000000e0 NaN\n"
        "NaN inf -inf\n"
    )


def test_numbers_are_correctly_rounded_to_sixteen_digits():
    rng = np.random.default_rng(5)
    values = np.concatenate([
        rng.standard_normal(200) * 10.0 ** rng.integers(-300, 300, 200),
        [5e-324, -5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 0.1, 1 / 3, 9.9999999999999995e-1],
    ])
    text = to_text(values.reshape(-1, 1), 0)
    lines = text.split("\n")
    assert lines[-1] == "" and len(lines) == values.size + 2
    assert lines[1:-1] == [sixteen_digits(v) for v in values]


def test_round_trip_through_both_readers():
    rng = np.random.default_rng(11)
    coeffs = rng.standard_normal((4, 5)) * np.array([1e3, 1e-2, 1.0, 1e-7, 1e12])
    text = to_text(coeffs, 8)
    parsed, lmax = from_text(text)
    assert lmax == 8 and parsed.dtype == np.float64 and parsed.shape == (4, 5) and parsed.flags.c_contiguous
    # Each value comes back as the double nearest its 16-digit form.
    expected = np.vectorize(lambda v: float(f"{v:.15e}"))(coeffs)
    np.testing.assert_array_equal(parsed, expected)
    np.testing.assert_array_equal(read_response_text(text), expected)
    np.testing.assert_allclose(parsed, coeffs, rtol=1e-15, atol=0)


def test_lmax_comes_from_the_width_not_the_header():
    # `response_to_text` writes no header its rows contradict; a text from
    # elsewhere may hold one.
    for width in (1, 2, 5):
        rows = "".join(" ".join(["1"] * width) + "\n" for _ in range(3))
        parsed, lmax = from_text("# orvane Dhollander-2016 response (lmax=12, 3 shells)\n" + rows)
        assert lmax == 2 * (width - 1) and parsed.shape == (3, width)


def test_special_values_round_trip():
    parsed, _ = from_text(to_text(np.array([[-0.0, np.inf, -np.inf, np.nan]]), 6))
    assert math.copysign(1.0, parsed[0, 0]) == -1.0 and parsed[0, 0] == 0.0
    assert parsed[0, 1] == np.inf and parsed[0, 2] == -np.inf and np.isnan(parsed[0, 3])


def test_written_text_of_edge_shapes():
    # Arrays without a row or a column, whose text would read back as empty,
    # are refused (tests/test_unsupported_results.py); the smallest that
    # remains is one shell of its l=0 coefficient.
    assert to_text(np.full((1, 1), 2.0), 0) == (
        "# orvane Dhollander-2016 response (lmax=0, 1 shells)\n2.000000000000000e0\n")
    text = to_text(np.ones((2, 3)), 4)
    assert text.startswith("# orvane Dhollander-2016 response (lmax=4, 2 shells)\n")
    assert [len(line.split(" ")) for line in text.split("\n")[1:-1]] == [3, 3]
    with pytest.raises(ValueError) as e:
        from_text("# orvane Dhollander-2016 response (lmax=0, 0 shells)\n")
    assert str(e.value) == "response file <text> is empty"


def test_strided_arrays_are_read_by_index():
    coeffs = np.arange(12.0).reshape(3, 4) / 7.0
    expected = to_text(coeffs, 6)
    assert to_text(np.asfortranarray(coeffs), 6) == expected
    assert to_text(np.ascontiguousarray(coeffs.T).T, 6) == expected
    assert to_text(np.ascontiguousarray(coeffs[::-1, ::-1])[::-1, ::-1], 6) == expected


@pytest.mark.parametrize(
    "text, rows",
    [
        ("1 2\n3 4\n", [[1, 2], [3, 4]]),
        ("1 2\r\n3 4\r\n", [[1, 2], [3, 4]]),  # CR LF like LF
        ("1 2\n3 4", [[1, 2], [3, 4]]),  # a final line without a line feed
        ("1\r2\r3\n", [[1, 2, 3]]),  # lone carriage returns are white space
        ("# header\n\n  1.5\t2 # trailing comment\n#\n \n-3 4e1\n", [[1.5, 2], [-3, 40]]),
        ("1\u00a02\u30003\u20284\u20095\x0b6\x0c7\x858\n", [[1, 2, 3, 4, 5, 6, 7, 8]]),
        ("+.5e-3 5. 12 12.5 .5 1E+2 -1e-2\n", [[0.0005, 5, 12, 12.5, 0.5, 100, -0.01]]),
        ("-Inf INFINITY +inf iNfInItY\n", [[-np.inf, np.inf, np.inf, np.inf]]),
        # The least subnormal and the largest double, each the nearest to
        # its digits (a number beyond the largest, or a non-zero one below
        # half the least, is refused: see test_accepted_input_refusals.py).
        ("4.9406564584124654e-324 2.4703282292062328e-324 1.7976931348623158e308 0e-9999\n",
         [[5e-324, 5e-324, 1.7976931348623157e308, 0.0]]),
    ],
)
def test_accepted_texts(text, rows):
    parsed, lmax = from_text(text)
    np.testing.assert_array_equal(parsed, np.array(rows, dtype=np.float64))
    assert lmax == 2 * (len(rows[0]) - 1)


def test_nan_words_and_signed_zeros():
    parsed, _ = from_text("nan NaN -nAn -0e-400 0.000e-400\n")
    assert np.isnan(parsed[0, :3]).all()
    assert parsed[0, 3] == 0.0 and math.copysign(1, parsed[0, 3]) == -1
    assert parsed[0, 4] == 0.0 and math.copysign(1, parsed[0, 4]) == 1


def test_long_decimals_are_correctly_rounded():
    rng = np.random.default_rng(2)
    fields = []
    for _ in range(300):
        digits = "".join(rng.choice(list("0123456789"), rng.integers(1, 40)))
        point = rng.integers(0, len(digits) + 1)
        fields.append(f"{digits[:point]}.{digits[point:]}e{rng.integers(-330, 310)}")
    fields += ["2.4703282292062327e-324", "2.4703282292062328e-324", "1.7976931348623158e308", "0.1e-322"]

    def held(field):
        """Whether a double holds the number: its nearest double is finite,
        and not a zero unless every digit is."""
        value = float(field)
        return math.isfinite(value) and (value != 0.0 or not any(c in "123456789" for c in field.split("e")[0]))

    # A number no double holds is refused (on its own line, so that the
    # others are read); every other is correctly rounded.
    kept = [f for f in fields if held(f)]
    assert any(math.isinf(float(f)) for f in fields) and any(float(f) == 0.0 and not held(f) for f in fields)
    parsed, _ = from_text(" ".join(kept))
    np.testing.assert_array_equal(parsed[0], [float(f) for f in kept])
    for f in fields:
        if not held(f):
            with pytest.raises(ValueError, match=r"lies beyond the float64 range"):
                from_text(f)


@pytest.mark.parametrize("field", ["1,5", "0x10", "1e", "1e+", ".", "--1", "+-1", "1_000", "1..2", "nan(1)",
                                   "in", "infinit", "1.2.3", "e5", "1e5.0", "١", "1x", "+", "-"])
def test_rejected_fields(field):
    with pytest.raises(ValueError) as e:
        from_text(f"1 {field} 3\n")
    assert str(e.value) == f"response file <text>: row 1 column 2 is not a number ({field})"


@pytest.mark.parametrize(
    "text, message",
    [
        ("", "response file <text> is empty"),
        ("# only a comment\n\n   \n", "response file <text> is empty"),
        ("1 2\n\n3 x\n", "response file <text>: row 3 column 2 is not a number (x)"),
        ("# c\n1 2\n3\n", "response file <text>: row 2 has 1 columns, expected 2"),
        ("1\n2\n3 4 5\n6 7\n", "response file <text>: row 3 has 3 columns, expected 1"),
        # A bad number anywhere is reported before any width check.
        ("1 2\n3\n4 5\n6 y\n", "response file <text>: row 4 column 2 is not a number (y)"),
        ("1 2\r\n\r\n3 z\r\n", "response file <text>: row 3 column 2 is not a number (z)"),
        ("1 2\n\u00e9t\u00e9 3\n", "response file <text>: row 2 column 1 is not a number (\u00e9t\u00e9)"),
    ],
)
def test_parse_errors(text, message):
    with pytest.raises(ValueError) as e:
        from_text(text)
    assert type(e.value) is ValueError and str(e.value) == message


def test_binding_and_type_errors():
    with pytest.raises(TypeError, match=r"^argument 'coeffs': "):
        to_text(np.ones((2, 2), np.float32), 0)
    with pytest.raises(TypeError, match=r"^argument 'coeffs': "):
        to_text(np.ones(3), 0)
    with pytest.raises(TypeError, match=r"^argument 'coeffs': "):
        to_text([[1.0]], 0)
    with pytest.raises(TypeError, match=r"^argument 'lmax': "):
        to_text(np.ones((1, 1)), 2.0)
    with pytest.raises(ValueError) as e:
        to_text(np.ones((1, 1)), -1)
    assert str(e.value) == "lmax must be an integer \u2265 0, got -1"
    with pytest.raises(TypeError, match=r"^argument 'text': "):
        from_text(b"1 2\n")
    with pytest.raises(TypeError, match=r"^argument 'text': "):
        from_text(None)
    with pytest.raises(TypeError, match=re.escape("response_to_text() missing 1 required positional argument: 'lmax'")):
        to_text(np.ones((1, 1)))
    with pytest.raises(TypeError, match=re.escape("response_from_text() got an unexpected keyword argument 'txt'")):
        from_text(txt="1")
    assert from_text(text="1 2")[1] == 2
    assert to_text(lmax=0, coeffs=np.ones((1, 1))).endswith("\n1.000000000000000e0\n")


def test_registered_with_their_signatures():
    assert _orvane.response_from_text.__text_signature__ == "(text)"
    assert _orvane.response_to_text.__text_signature__ == "(coeffs, lmax)"
    assert _orvane.response_from_text.__doc__ == (
        "Parse an MRtrix response `.txt` body: `(coeffs (n_shells, n_coef), lmax)`.")
    assert _orvane.response_to_text.__doc__ == "Format a response as MRtrix `.txt` (what `response_from_text` reads)."
