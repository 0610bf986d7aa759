"""The module object, its function table and the frame's own bodies."""

import inspect
import os
import subprocess
import sys

import nibabel as nib
import numpy as np
import pytest

import _orvane
from signatures import NAMES, SIGNATURES


def test_module_attributes_are_the_registered_functions_in_table_order():
    registered = _orvane.__all__
    assert isinstance(registered, list)
    assert registered == NAMES
    assert _orvane.__doc__ == ""
    public = {name for name in vars(_orvane) if not name.startswith("__")}
    assert public == set(registered)


@pytest.mark.parametrize("name", [n for n in NAMES if hasattr(_orvane, n)])
def test_signature_and_doc_string(name):
    function = getattr(_orvane, name)
    signature = SIGNATURES[name]
    assert function.__module__ == "_orvane"
    assert function.__name__ == name
    assert function.__text_signature__ is not None
    assert name + str(inspect.signature(function)) == _normalised(signature)
    # The doc string is the description alone; the signature went to
    # __text_signature__.
    assert "--" not in (function.__doc__ or "")


def _normalised(signature):
    namespace = {}
    exec(f"def {signature}: pass", namespace)
    fn = namespace[signature[: signature.index("(")]]
    return fn.__name__ + str(inspect.signature(fn))


def test_version():
    assert _orvane.version() == "0.1.0"
    with pytest.raises(TypeError):
        _orvane.version(1)


def test_second_initialisation_is_refused():
    code = (
        "import importlib, sys\n"
        "import _orvane\n"
        "del sys.modules['_orvane']\n"
        "try:\n"
        "    importlib.import_module('_orvane')\n"
        "except ImportError as e:\n"
        "    print('refused:', e)\n"
    )
    # The child keeps this environment: a sanitizer runtime preloaded into this
    # interpreter (LD_PRELOAD) must be preloaded into the child as well.
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                            env={**os.environ, "PYTHONPATH": ":".join(sys.path)}, check=True)
    assert result.stdout.startswith("refused: "), result.stdout + result.stderr


def affine_rotation_reference(affine):
    block = affine[:3, :3]
    s = (block[0] * block[0] + block[1] * block[1]) + block[2] * block[2]
    with np.errstate(divide="ignore", invalid="ignore"):
        factor = np.where(s > 0, 1.0 / np.sqrt(s), 0.0)
    return block * factor


def random_affine(rng):
    q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
    affine = np.eye(4)
    affine[:3, :3] = q * rng.uniform(0.5, 3.0, size=3)
    affine[:3, 3] = rng.normal(size=3) * 50
    return affine


def test_affine_rotation_matches_the_formula_exactly():
    rng = np.random.default_rng(7)
    for _ in range(200):
        affine = random_affine(rng)
        got = _orvane.affine_rotation(affine)
        assert got.dtype == np.float64 and got.shape == (3, 3) and got.flags.c_contiguous
        np.testing.assert_array_equal(got, affine_rotation_reference(affine))
        # The column norms are nibabel's voxel sizes.
        sizes = nib.affines.voxel_sizes(affine)
        np.testing.assert_allclose(affine[:3, :3] / sizes, got, rtol=1e-15, atol=1e-15)


def test_affine_rotation_special_columns():
    assert np.array_equal(_orvane.affine_rotation(np.diag([2.0, 3.0, 4.0, 1.0])), np.eye(3))
    # A zero column or a NaN has no direction: refused (once a zero or NaN
    # column of the result).
    affine = np.eye(4)
    affine[:3, 1] = 0
    affine[1, 2] = np.nan
    affine[:3, 3] = [10, 20, 30]
    with pytest.raises(ValueError, match="^affine has a NaN or infinite value in its 3x3 part"):
        _orvane.affine_rotation(affine)
    affine[1, 2] = 1.0
    with pytest.raises(ValueError, match="^affine column 1 of its 3x3 part is zero"):
        _orvane.affine_rotation(affine)


def test_affine_rotation_reads_any_layout():
    rng = np.random.default_rng(3)
    affine = random_affine(rng)
    expected = _orvane.affine_rotation(affine)
    for view in (np.asfortranarray(affine), np.ascontiguousarray(affine.T).T, affine[::-1, ::-1].copy()[::-1, ::-1]):
        np.testing.assert_array_equal(_orvane.affine_rotation(view), expected)
    before = affine.copy()
    result = _orvane.affine_rotation(affine)
    assert not np.shares_memory(result, affine)
    np.testing.assert_array_equal(affine, before)


@pytest.mark.parametrize(
    "value,error,text",
    [
        (np.eye(3), ValueError, "affine must be 4x4, got [3, 3]"),
        (np.eye(4)[:, :2], ValueError, "affine must be 4x4, got [4, 2]"),
        (np.eye(4, dtype=np.float32), TypeError, "argument 'affine': 'ndarray' object cannot be converted to"),
        (np.eye(4)[None], TypeError, "argument 'affine': 'ndarray' object cannot be converted to"),
        (np.eye(4).tolist(), TypeError, "argument 'affine': 'list' object cannot be converted to"),
    ],
)
def test_affine_rotation_refusals(value, error, text):
    with pytest.raises(error) as info:
        _orvane.affine_rotation(value)
    assert type(info.value) is error
    assert str(info.value).startswith(text)


def test_internal_failure_is_a_base_exception():
    import _orvane_test_frame as frame
    with pytest.raises(BaseException) as info:
        frame.raise_internal("lengths do not match")
    assert not isinstance(info.value, Exception)
    assert type(info.value).__name__ == "InternalFailure"
    assert str(info.value) == "lengths do not match"
