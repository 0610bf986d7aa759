"""Argument binding of every signature, checked against the interpreter's own
binding of a pure-Python twin with the same signature."""

import inspect

import pytest

from signatures import FUNCTIONS

import _orvane_test_frame as frame

WITH_ARGUMENTS = [(n, s) for n, s in FUNCTIONS if not s.endswith("()")]


def twin(signature):
    """A Python function with the same parameters, returning what it bound."""
    name = signature[: signature.index("(")]
    namespace = {}
    exec(f"def {signature}:\n    return dict(locals())", namespace)
    return namespace[name]


def parameters(signature):
    params = inspect.signature(twin(signature)).parameters.values()
    positional = [p.name for p in params if p.kind == p.POSITIONAL_OR_KEYWORD]
    required = [p.name for p in params if p.kind == p.POSITIONAL_OR_KEYWORD and p.default is p.empty]
    keyword_only = [p.name for p in params if p.kind == p.KEYWORD_ONLY]
    return positional, required, keyword_only


def ours(signature, args, kwargs):
    return frame.bind(signature, {}, tuple(args), dict(kwargs))


def outcome(fn, *call):
    try:
        return ("ok", fn(*call))
    except TypeError as e:
        return ("TypeError", str(e))


def without_serial_comma(text):
    """Missing names are listed as 'a', 'b' and 'c' (own row below)."""
    return text.replace("', and '", "' and '")


def calls(signature):
    """Calls whose binding our frame and the interpreter agree on."""
    positional, required, keyword_only = parameters(signature)
    yield [], {}
    yield list(range(len(required))), {}
    yield list(range(len(positional))), {}
    yield [], {name: name for name in required}
    yield [], {name: name for name in positional + keyword_only}
    yield list(range(len(required) // 2)), {name: name for name in required[len(required) // 2 :]}
    yield list(range(len(required))), {"not_a_parameter": 1}
    yield [0], {positional[0]: 1}
    if keyword_only:
        yield list(range(len(required))), {keyword_only[-1]: 3}
    if len(required) > 1:
        yield [0], {}
        yield [], {required[-1]: 1}
    if len(positional) > 1:
        # Too many positional arguments without keywords: identical texts,
        # except the plural kept for a single parameter (own row below).
        yield list(range(len(positional) + 2)), {}


@pytest.mark.parametrize("name,signature", WITH_ARGUMENTS, ids=[n for n, _ in WITH_ARGUMENTS])
def test_binding_matches_the_interpreter(name, signature):
    python = twin(signature)
    for args, kwargs in calls(signature):
        expected = outcome(lambda: python(*args, **kwargs))
        got = outcome(lambda: ours(signature, args, kwargs))
        if expected[0] == "ok":
            bound = dict(zip(parameters(signature)[0], args)) | kwargs
            expected = ("ok", {k: v for k, v in expected[1].items() if k in bound})
        else:
            expected = (expected[0], without_serial_comma(expected[1]))
        assert got == expected, (args, kwargs)


@pytest.mark.parametrize(
    "signature,args,kwargs,text",
    [
        # The count of positional parameters is always written in the plural.
        ("affine_rotation(affine)", [1, 2], {}, "affine_rotation() takes 1 positional arguments but 2 were given"),
        ("response_from_text(text)", [1, 2, 3], {}, "response_from_text() takes 1 positional arguments but 3 were given"),
        # Three or more missing names have no comma before the last.
        ("qc_assess(data, bvals, bvecs, mask=None, *, b0_threshold=50.0)", [], {},
         "qc_assess() missing 3 required positional arguments: 'data', 'bvals' and 'bvecs'"),
        # The positional count is checked before any keyword.
        ("b0_mask(data, bvals, *, b0_threshold=50.0)", [1, 2, 3], {"data": 1},
         "b0_mask() takes 2 positional arguments but 3 were given"),
        ("qc_outlier_slices(data, mask=None, *, axis=2, min_voxels=100, smoothing_sigma=2.0, threshold=2.5, n_threads=None)",
         [1, 2, 3], {"axis": 1, "bogus": 2},
         "qc_outlier_slices() takes from 1 to 2 positional arguments but 3 were given"),
    ],
)
def test_deliberate_differences_from_the_interpreter(signature, args, kwargs, text):
    with pytest.raises(TypeError) as ours_error:
        ours(signature, args, kwargs)
    assert str(ours_error.value) == text
    with pytest.raises(TypeError) as python_error:
        twin(signature)(*args, **kwargs)
    assert str(python_error.value) != text


@pytest.mark.parametrize(
    "signature,args,kwargs,text",
    [
        ("dti_fit_restore(data, bvals, bvecs, mask, *, b0_threshold=50.0, max_iter=50, tol=1e-6, outlier_threshold=0.04, min_signal=1e-6, diagnostics=False, n_threads=None)",
         [1, 2], {}, "dti_fit_restore() missing 2 required positional arguments: 'bvecs' and 'mask'"),
        ("ss3t_export(path, affine, mask, wm, gm, csf, lmax_wm, wm_response, gm_response, csf_response, *, format=None, fixel_container=\"nifti\", overwrite=False)",
         [], {"mask": 1}, "ss3t_export() missing 9 required positional arguments: 'path', 'affine', 'wm', 'gm', 'csf', 'lmax_wm', 'wm_response', 'gm_response' and 'csf_response'"),
        ("qc_outlier_slices(data, mask=None, *, axis=2, min_voxels=100, smoothing_sigma=2.0, threshold=2.5, n_threads=None)",
         [1, 2, 3], {}, "qc_outlier_slices() takes from 1 to 2 positional arguments but 3 were given"),
        ("b0_mask(data, bvals, *, b0_threshold=50.0)", [1], {"data": 2},
         "b0_mask() got multiple values for argument 'data'"),
        ("b0_mask(data, bvals, *, b0_threshold=50.0)", [1, 2], {"foo": 2},
         "b0_mask() got an unexpected keyword argument 'foo'"),
    ],
)
def test_binding_texts(signature, args, kwargs, text):
    with pytest.raises(TypeError) as error:
        ours(signature, args, kwargs)
    assert str(error.value) == text
