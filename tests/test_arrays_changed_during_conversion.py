"""Arrays are read in place, and converting a later argument can run the
caller's Python code (`__index__`, `__float__`, a dict key's `__eq__`). Code
that resizes or reshapes an array the call has already borrowed ends the call
with a RuntimeError naming that array, before its stale view is read; an
array the call holds stays alive when its container is emptied. Run under the
sanitizer build, these calls read no freed memory."""

import numpy as np
import pytest

import _orvane as ov
import _orvane_test_frame as frame
from signatures import FUNCTIONS
from well_typed import argument, required_arguments

SIGNATURES = dict(FUNCTIONS)


def changed(name):
    return f"argument '{name}': the array was changed while the call's arguments were being read"


class Resizes:
    """A number whose conversion first resizes an array, freeing its buffer."""

    def __init__(self, array, value):
        self.array, self.value = array, value

    def _resize(self):
        self.array.resize((1,), refcheck=False)

    def __index__(self):
        self._resize()
        return int(self.value)

    def __float__(self):
        self._resize()
        return float(self.value)


def _arguments(function, extra=()):
    arguments = required_arguments(function, SIGNATURES[function])
    for name in extra:
        arguments[name] = argument(function, name)
    return arguments


# (function, the array resized, the argument whose conversion resizes it,
# the value it converts to, optional arrays given as well). The array comes
# before the argument in parameter order, so it is already borrowed.
ROWS = [
    ("qc_assess", "data", "b0_threshold", 50.0, ()),
    ("qc_assess", "mask", "slice_axis", 2, ("mask",)),
    ("qc_neighboring_dwi_correlation", "data", "b0_threshold", 50.0, ()),
    ("qc_neighboring_dwi_correlation", "bvecs", "n_threads", 1, ()),
    ("qc_dwi_contrast_ratio", "bvals", "b0_threshold", 50.0, ()),
    ("qc_outlier_slices", "data", "axis", 2, ()),
    ("qc_outlier_slices", "mask", "smoothing_sigma", 2.0, ("mask",)),
    ("qc_fixel_coherence", "principal_dir", "quantile", 0.1, ()),
    ("qc_fixel_coherence", "affine", "angle_degrees", 15.0, ()),
    ("qc_neighbor_pairs", "bvecs", "b0_threshold", 50.0, ()),
    ("qc_contrast_pairs", "bvals", "b0_threshold", 50.0, ()),
    ("dti_fit_restore", "data", "tol", 1e-6, ()),
    ("dti_fit_restore", "mask", "max_iter", 50, ()),
    ("b0_mask", "data", "b0_threshold", 50.0, ()),
    ("shore_fit", "data", "tol", 1e-6, ()),
    ("shore_fit", "bvecs", "big_delta", 0.03, ()),
    ("shore_odf_sh", "coefficients", "radial_order", 2, ()),
    ("shore_odf_sh", "mask", "n_threads", 1, ("mask",)),
    ("shore_predict", "coefficients", "radial_order", 2, ()),
    ("shore_predict", "bvecs", "big_delta", 0.03, ()),
    ("shore_microstructure", "coefficients", "zeta", 700.0, ()),
    ("shore_microstructure", "mask", "outlier_factor", 10.0, ()),
    ("shore_export", "coefficients", "radial_order", 2, ()),
    ("shore_export", "affine", "npeaks", 5, ()),
    ("response_to_text", "coeffs", "lmax", 0, ()),
    ("estimate_responses", "data", "b0_threshold", 50.0, ()),
    ("estimate_responses", "mask", "erode", 3, ()),
    ("ss3t_fit", "data", "b0_threshold", 50.0, ()),
    ("ss3t_fit", "bvecs", "niter", 3, ()),
    ("mtnormalise", "wm", "poly_order", 3, ()),
    ("mtnormalise", "mask", "target_sum", 0.28, ()),
    ("ss3t_export", "wm", "lmax_wm", 0, ()),
]


@pytest.mark.parametrize("function,array,argument_name,value,extra", ROWS,
                         ids=[f"{r[0]}-{r[2]}-{r[1]}" for r in ROWS])
def test_an_array_resized_by_a_later_conversion_is_refused(function, array, argument_name, value, extra):
    arguments = _arguments(function, extra)
    arguments[argument_name] = Resizes(arguments[array], value)
    with pytest.raises(RuntimeError) as raised:
        getattr(ov, function)(**arguments)
    assert str(raised.value) == changed(array)


def test_every_function_taking_arrays_and_numbers_has_a_row():
    covered = {row[0] for row in ROWS}
    # Without a number after an array: nothing of the caller's runs while an
    # array is borrowed.
    without = {"version", "qc_columns", "affine_rotation", "response_from_text"}
    assert covered | without == set(SIGNATURES)


def test_an_array_changed_before_it_is_borrowed_is_read_as_it_then_is():
    arguments = _arguments("shore_odf_sh", ["mask"])
    arguments["radial_order"] = Resizes(arguments["mask"], 2)
    with pytest.raises(TypeError) as raised:
        ov.shore_odf_sh(**arguments)
    assert str(raised.value) == "argument 'mask': 'ndarray' object cannot be converted to 'numpy.ndarray[bool, 3-D]'"


@pytest.mark.parametrize(
    "function,given,array",
    [
        # The lmax of a response tuple resizes the tuple's own coefficients.
        ("ss3t_fit", lambda a: {"wm": (a["wm"][0], Resizes(a["wm"][0], 0))}, "wm"),
        ("ss3t_fit", lambda a: {"csf": (a["csf"][0], Resizes(a["data"], 0))}, "data"),
        ("ss3t_export", lambda a: {"gm_response": (a["gm_response"][0], Resizes(a["mask"], 0))}, "mask"),
        ("ss3t_fit", lambda a: {"lmax_candidates": [2, Resizes(a["bvals"], 4)]}, "bvals"),
    ],
    ids=["response-own-coefficients", "response-data", "export-response-mask", "candidate-list"],
)
def test_numbers_inside_tuples_and_lists(function, given, array):
    arguments = _arguments(function)
    arguments.update(given(arguments))
    with pytest.raises(RuntimeError) as raised:
        getattr(ov, function)(**arguments)
    assert str(raised.value) == changed(array)


def _export_arguments(tmp_path):
    arguments = _arguments("shore_export")
    arguments["path"] = str(tmp_path / "out.tul")
    return arguments


def test_a_dpvs_array_resized_by_a_later_conversion_is_refused(tmp_path):
    arguments = _export_arguments(tmp_path)
    volume = np.ones((2, 2, 2), np.float32)
    arguments["dpvs"] = {"v": volume}
    arguments["npeaks"] = Resizes(volume, 5)
    with pytest.raises(RuntimeError) as raised:
        ov.shore_export(**arguments)
    assert str(raised.value) == changed("dpvs")


class Empties:
    """A number whose conversion empties a dict, dropping its arrays."""

    def __init__(self, container, value):
        self.container, self.value = container, value

    def __index__(self):
        self.container.clear()
        return self.value


def test_a_dpvs_array_dropped_from_its_dict_stays_alive_for_the_call(tmp_path):
    arguments = _export_arguments(tmp_path)
    # The dict holds the only reference to the volume, large enough for its
    # buffer to go back to the system allocator rather than NumPy's cache.
    arguments["dpvs"] = {"v": np.ones((16, 16, 16), np.float32)}
    arguments["npeaks"] = Empties(arguments["dpvs"], 5)
    # The refusal of `units` comes after the volume is copied: the copy read
    # the held array.
    arguments["units"] = "furlongs"
    with pytest.raises(ValueError, match="^units must be 'um' or 'mm'"):
        ov.shore_export(**arguments)
    assert arguments["dpvs"] == {}
    assert not (tmp_path / "out.tul").exists()


def _acquisition():
    bvals = np.r_[np.zeros(2), np.full(30, 1000.0)]
    g = np.random.default_rng(4).normal(size=(30, 3))
    bvecs = np.vstack([np.zeros((2, 3)), g / np.linalg.norm(g, axis=1)[:, None]])
    d = np.diag([0.0017, 0.0003, 0.0003])
    signal = 100.0 * np.exp(-bvals * np.einsum("ij,jk,ik->i", bvecs, d, bvecs))
    data = np.broadcast_to(signal.astype(np.float32), (2, 2, 1, len(bvals))).copy()
    return data, bvals, bvecs, np.ones((2, 2, 1), bool)


class CollidesWith:
    """A dict key with the hash of `name` whose comparison, once armed,
    resizes an array."""

    def __init__(self, name, array):
        self.name, self.array, self.armed = name, array, False

    def __hash__(self):
        return hash(self.name)

    def __eq__(self, other):
        if self.armed:
            self.array.resize((1,), refcheck=False)
        return False


def test_a_tensor_fit_key_that_resizes_a_borrowed_array_is_refused():
    data, bvals, bvecs, mask = _acquisition()
    dti = ov.dti_fit_restore(data, bvals, bvecs, mask)
    # Put first on the path of "md", so that looking "md" up compares this
    # key with it and resizes the data.
    key = CollidesWith("md", data)
    md = dti.pop("md")
    dti[key] = None
    dti["md"] = md
    key.armed = True
    with pytest.raises(RuntimeError) as raised:
        ov.estimate_responses(data, bvals, bvecs, mask, dti)
    assert str(raised.value) == changed("data")


class Changes:
    """A float whose conversion applies `change` to an array."""

    def __init__(self, array, change):
        self.array, self.change = array, change

    def __float__(self):
        self.change(self.array)
        return 1.0


def _set_shape(a):
    a.shape = (4, 2, 1, 1)


def _set_dtype(a):
    a.dtype = np.int32


@pytest.mark.parametrize(
    "change,refused",
    [
        (lambda a: a.resize((1,), refcheck=False), True),
        (lambda a: a.resize((2, 2, 2, 2), refcheck=False), True),
        (_set_shape, True),
        (_set_dtype, True),
        (lambda a: a.fill(3.0), False),
    ],
    ids=["resize-smaller", "resize-larger", "shape", "dtype", "values-only"],
)
def test_each_kind_of_change_to_a_borrowed_array(change, refused):
    array = np.zeros((2, 2, 2, 1), np.float32)
    call = lambda: frame.bind("f(a, b)", {"a": "f32_4d", "b": "f64"}, (array, Changes(array, change)), {})
    if refused:
        with pytest.raises(RuntimeError) as raised:
            call()
        assert str(raised.value) == changed("a")
    else:
        # A change of values alone leaves the view valid: nothing is refused.
        assert call()["b"] == 1.0
