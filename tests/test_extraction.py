"""Conversion of bound arguments into the bodies' types."""

import os
import pathlib

import numpy as np
import pytest

import _orvane_test_frame as frame

SIGNATURE = "f(x)"


class Index:
    def __index__(self):
        return 5


class Floaty:
    def __float__(self):
        return 2.5


def extract(kind, value):
    return frame.bind(SIGNATURE, {"x": kind}, (value,), {})["x"]


@pytest.mark.parametrize(
    "kind,value,expected",
    [
        ("f64", 1.5, 1.5),
        ("f64", 10, 10.0),
        ("f64", Index(), 5.0),
        ("f64", Floaty(), 2.5),
        ("f64", np.float32(0.1), float(np.float32(0.1))),
        ("f32", 0.1, float(np.float32(0.1))),
        ("u32", 4294967295, 4294967295),
        ("u32", Index(), 5),
        ("usize", 2**64 - 1, 2**64 - 1),
        ("usize", np.int64(3), 3),
        ("bool", True, True),
        ("bool", False, False),
        ("bool", np.bool_(True), True),
        ("bool", np.bool_(False), False),
        ("text", "héllo", "héllo"),
        ("path", "out/file.tul", "out/file.tul"),
        ("path", pathlib.Path("a/b.mif"), "a/b.mif"),
        # Any name the file system holds: bytes, and a name that is not
        # UTF-8 as os.fsdecode gives it (its bytes back through os.fsencode).
        ("path", b"abc", "abc"),
        ("path", b"out-\xff/x.tul", os.fsdecode(b"out-\xff/x.tul")),
        ("path", os.fsdecode(b"out-\xff/x.tul"), os.fsdecode(b"out-\xff/x.tul")),
        ("path", pathlib.Path(os.fsdecode(b"out-\xff")), os.fsdecode(b"out-\xff")),
        ("opt_f64", None, None),
        ("opt_f64", 3, 3.0),
        ("n_threads", None, None),
        ("n_threads", 0, 0),
        ("opt_text", None, None),
        ("usize_list", [2, 4, 6], [2, 4, 6]),
        ("usize_list", (8,), [8]),
        ("usize_list", None, None),
    ],
)
def test_accepted_values(kind, value, expected):
    assert extract(kind, value) == expected


@pytest.mark.parametrize(
    "kind,value,error,text",
    [
        ("f64", None, TypeError, "argument 'x': must be real number, not NoneType"),
        ("f64", "1.0", TypeError, "argument 'x': must be real number, not str"),
        # A number the type cannot hold is refused as it is read, named.
        ("u32", 4294967296, ValueError, "x must be an integer \u2264 4294967295, got 4294967296"),
        ("u32", -1, ValueError, "x must be an integer \u2265 0, got -1"),
        ("usize", -1, ValueError, "x must be an integer \u2265 0, got -1"),
        ("usize", 2**64, ValueError, "x must be an integer \u2264 18446744073709551615, got 18446744073709551616"),
        ("usize", 1.0, TypeError, "argument 'x': 'float' object cannot be interpreted as an integer"),
        ("n_threads", -1, ValueError, "x must be an integer \u2265 0, got -1"),
        ("opt_usize", -(2**70), ValueError, "x must be an integer \u2265 0, got -1180591620717411303424"),
        ("usize_list", [1, -1], ValueError, "x item 1 must be an integer \u2265 0, got -1"),
        ("f64", 10**400, ValueError, "x must be a finite number, got an integer of 1329 bits"),
        ("f32", -(2**1024), ValueError, "x must be a finite number, got a negative integer of 1025 bits"),
        ("opt_f64", 2**1024, ValueError, "x must be a finite number, got an integer of 1025 bits"),
        ("bool", 1, TypeError, "argument 'x': 'int' object cannot be converted to 'bool'"),
        ("bool", 0, TypeError, "argument 'x': 'int' object cannot be converted to 'bool'"),
        ("bool", None, TypeError, "argument 'x': 'NoneType' object cannot be converted to 'bool'"),
        ("text", b"abc", TypeError, "argument 'x': 'bytes' object cannot be converted to 'str'"),
        ("path", bytearray(b"abc"), TypeError, "argument 'x': 'bytearray' object cannot be converted to 'path'"),
        ("path", 3, TypeError, "argument 'x': 'int' object cannot be converted to 'path'"),
        ("path", b"a\0b", ValueError, "argument 'x': embedded null byte"),
        ("path", "a\0b", ValueError, "argument 'x': embedded null byte"),
        ("dict", [], TypeError, "argument 'x': 'list' object cannot be converted to 'dict'"),
    ],
)
def test_refused_values(kind, value, error, text):
    with pytest.raises(error) as info:
        extract(kind, value)
    assert type(info.value) is error
    assert str(info.value) == text


class FsPath(os.PathLike):
    def __init__(self, form):
        self.form = form

    def __fspath__(self):
        return self.form


@pytest.mark.parametrize("form", [b"x\xff", os.fsdecode(b"x\xff")], ids=["bytes", "str"])
def test_a_path_like_gives_its_file_system_form(form):
    assert extract("path", FsPath(form)) == os.fsdecode(b"x\xff")


def test_a_path_like_of_another_form_is_refused():
    with pytest.raises(TypeError) as info:
        extract("path", FsPath(3))
    assert str(info.value) == "argument 'x': expected FsPath.__fspath__() to return str or bytes, not int"


@pytest.mark.parametrize(
    "kind,value",
    [
        ("f32_4d", np.zeros((2, 2, 2, 2), np.float64)),
        ("f32_4d", np.zeros((2, 2, 2), np.float32)),
        ("f32_4d", np.zeros((2, 2, 2, 2), np.float32).astype(">f4")),
        ("f32_4d", [[[[0.0]]]]),
        ("bool_3d", np.zeros((2, 2, 2), np.uint8)),
        ("f64_1d", np.zeros(3, np.float32)),
        ("f64_2d", np.zeros((4, 4), np.int64)),
    ],
)
def test_arrays_need_exact_type_and_dimensions(kind, value):
    with pytest.raises(TypeError) as info:
        extract(kind, value)
    assert str(info.value).startswith(f"argument 'x': '{type(value).__qualname__}' object cannot be converted to '")


def layouts(array):
    """The same values in every memory layout the frame must read by index."""
    yield "c", np.ascontiguousarray(array)
    yield "fortran", np.asfortranarray(array)
    reversed_axes = tuple(slice(None, None, -1) for _ in range(array.ndim))
    yield "negative", np.ascontiguousarray(array[reversed_axes])[reversed_axes]
    yield "transposed", np.ascontiguousarray(array.transpose()).transpose()
    padded = np.zeros(array.shape + (2,), array.dtype)
    padded[..., 0] = array
    yield "strided", padded[..., 0]
    raw = np.zeros(array.nbytes + 1, np.uint8)[1:]
    unaligned = raw.view(array.dtype).reshape(array.shape)
    unaligned[...] = array
    yield "unaligned", unaligned
    readonly = array.copy()
    readonly.flags.writeable = False
    yield "readonly", readonly


@pytest.mark.parametrize(
    "kind,array",
    [
        ("f32_4d", np.random.default_rng(1).normal(size=(5, 4, 3, 7)).astype(np.float32)),
        ("f32_4d", np.zeros((0, 4, 3, 2), np.float32)),
        ("bool_3d", np.random.default_rng(2).random((4, 6, 5)) > 0.5),
        ("f64_1d", np.arange(9.0)),
        ("f64_2d", np.arange(12.0).reshape(4, 3)),
    ],
)
def test_arrays_are_read_by_index_in_every_layout(kind, array):
    for layout, view in layouts(array):
        before = view.copy()
        got = extract(kind, view)
        assert got.dtype == array.dtype and got.shape == array.shape, layout
        assert got.flags.c_contiguous and got.flags.writeable and got.flags.owndata is False
        np.testing.assert_array_equal(got, array, err_msg=layout)
        assert not np.shares_memory(got, view)
        np.testing.assert_array_equal(view, before)


def test_bool_bytes_other_than_one_read_as_true():
    raw = np.array([[[0, 1, 2, 255]]], np.uint8).view(np.bool_)
    assert extract("bool_3d", raw).tolist() == [[[False, True, True, True]]]


def test_array_subclass_is_accepted():
    class Sub(np.ndarray):
        pass

    array = np.arange(6.0).reshape(2, 3).view(Sub)
    np.testing.assert_array_equal(extract("f64_2d", array), np.arange(6.0).reshape(2, 3))


def test_response_tuple():
    coeffs = np.arange(6.0).reshape(2, 3)
    got, lmax = extract("response", (coeffs, 4))
    np.testing.assert_array_equal(got, coeffs)
    assert lmax == 4
    with pytest.raises(TypeError, match="^argument 'x': "):
        extract("response", [coeffs, 4])


def test_empty_slots_take_their_defaults():
    got = frame.bind("f(a, b=2.0, *, c=None, d=5)", {"b": "f64", "c": "opt_f64", "d": "usize"}, (1,), {})
    assert got == {"a": 1, "b": 2.0, "c": None, "d": 5}
