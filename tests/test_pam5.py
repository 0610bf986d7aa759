"""PAM5 files written by the container library, read back with h5py and
DIPY's own loader."""

import concurrent.futures
import hashlib
import json
import os

import h5py
import numpy as np
import pytest
from dipy.core.sphere import Sphere
from dipy.io.peaks import load_pam
from dipy.reconst.shm import sh_to_sf

from container_parts import grid_parts, le_bytes, offsets_of

import _orvane_test_pam5 as pam5
from sphere_points import fibonacci_directions

# The legacy descoteaux07 basis is what the files carry by default.
pytestmark = pytest.mark.filterwarnings("ignore::PendingDeprecationWarning")

EYE2 = np.diag([2.0, 2.0, 2.0, 1.0])


def f32(values):
    return np.ascontiguousarray(values, dtype=np.float32)


def unit(v):
    v = np.asarray(v, dtype=np.float64)
    return f32(v / np.linalg.norm(v, axis=-1, keepdims=True))


class Fixture:
    """A small container: grid, mask, fixel runs and arrays."""

    def __init__(self, dims, mask, counts, directions, affine=EYE2):
        self.dims = list(dims)
        self.mask = np.asarray(mask, dtype=np.uint8).reshape(-1)
        self.counts = list(counts)
        self.offsets = offsets_of(counts)
        self.directions = f32(directions).reshape(-1, 3)
        self.affine = np.asarray(affine, dtype=np.float64)
        self.arrays = []
        self.kwargs = {}
        self.positions = np.flatnonzero(self.mask)

    def add(self, kind, name, values, dtype="float32", ncols=1):
        values = np.ascontiguousarray(values, dtype=np.dtype(dtype))
        self.arrays.append((kind, name, ncols, dtype, le_bytes(values, dtype)))
        return self

    def write(self, path, **kwargs):
        args = dict(self.kwargs, **kwargs)
        parts = grid_parts(self.affine, self.dims, self.mask, self.offsets, self.directions)
        pam5.write_pam5(os.fsencode(path) if isinstance(path, bytes) else str(path), **parts, arrays=self.arrays,
                        **args)
        return path

    def voxel_index(self, j):
        return np.unravel_index(self.positions[j], self.dims)


def rich_fixture(affine=EYE2):
    """2 x 3 x 2 grid, 4 masked voxels with 2, 0, 3 and 1 fixels."""
    mask = np.zeros(12, np.uint8)
    mask[[1, 4, 7, 10]] = [1, 2, 1, 1]  # any non-zero byte is inside
    dirs = unit([[1, 0.1, 0.2], [0.1, 1, -0.3], [0.3, 0.2, 1], [-1, 0.5, 0], [0, -0.4, 1], [0.6, 0.6, 0.5]])
    fx = Fixture((2, 3, 2), mask, [2, 0, 3, 1], dirs, affine)
    rng = np.random.default_rng(7)
    fx.amplitude = f32(rng.uniform(0.1, 1, 6))
    fx.qa = f32(rng.uniform(0, 1, 6))
    fx.afd = f32(rng.uniform(0, 1, 6))
    fx.gfa = f32(rng.uniform(0, 1, 4))
    fx.rd = f32(rng.uniform(0, 1, 4))
    fx.sh = f32(rng.normal(size=(4, 15)))
    fx.sh[:, 0] = 2.0
    fx.odf = f32(rng.uniform(0, 1, (4, 362)))
    (fx.add("dpf", "amplitude", fx.amplitude).add("dpf", "qa", fx.qa).add("dpf", "afd", fx.afd)
     .add("dpf", "two_col", rng.uniform(size=(6, 2)), ncols=2)
     .add("dpv", "rd", fx.rd).add("dpv", "gfa", fx.gfa)
     .add("dpv", "two_col", rng.uniform(size=(4, 2)), ncols=2)
     .add("sh", "coefficients", fx.sh, ncols=15)
     .add("odf", "amplitudes", fx.odf, ncols=362))
    fx.kwargs = dict(sh_order=4, sh_basis="tournier07")
    return fx


def slot_grid(fx, per_fixel, slots, fill, width=None):
    """Expected slot buffer: the fixels of each masked voxel in order."""
    shape = fx.dims + [slots] + ([width] if width else [])
    out = np.full(shape, fill, dtype=np.asarray(per_fixel).dtype)
    k = 0
    for j, n in enumerate(fx.counts):
        for t in range(n):
            out[fx.voxel_index(j) + (t,)] = per_fixel[k]
            k += 1
    return out


def voxel_grid(fx, rows):
    rows = np.asarray(rows)
    out = np.zeros(fx.dims + list(rows.shape[1:]), dtype=rows.dtype)
    for j in range(len(fx.positions)):
        out[fx.voxel_index(j)] = rows[j]
    return out


def snapped(sphere, directions):
    """Signed nearest vertex by |dot product|, lower index on ties."""
    g = (sphere[None, :, 0] * directions[:, None, 0] + sphere[None, :, 1] * directions[:, None, 1]) \
        + sphere[None, :, 2] * directions[:, None, 2]
    index = np.argmax(np.abs(g), axis=1)
    sign = np.where(g[np.arange(len(index)), index] < 0, np.float32(-1), np.float32(1))
    return index.astype(np.int32), sign[:, None] * sphere[index]


def test_file_layout_properties_and_values(tmp_path):
    fx = rich_fixture()
    path = fx.write(tmp_path / "out.pam5")
    with h5py.File(path, "r") as f:
        assert list(f.keys()) == ["pam"]
        version = f.attrs.get_id("version")
        assert version.shape == ()
        string_type = version.get_type()
        assert string_type.get_class() == h5py.h5t.STRING and string_type.is_variable_str()
        assert string_type.get_cset() == h5py.h5t.CSET_UTF8
        assert string_type.get_strpad() == h5py.h5t.STR_NULLTERM
        assert h5py.h5a.get_info(f.id, b"version").cset == h5py.h5t.CSET_UTF8  # the name's encoding
        assert f.attrs["version"] == "0.0.1"
        g = f["pam"]
        expected = {
            "sphere_vertices": ((362, 3), "f4"), "affine": ((4, 4), "f8"),
            "peak_dirs": ((2, 3, 2, 3, 3), "f4"), "peak_values": ((2, 3, 2, 3), "f4"),
            "peak_indices": ((2, 3, 2, 3), "i4"), "qa": ((2, 3, 2, 3), "f4"), "afd": ((2, 3, 2, 3), "f4"),
            "gfa": ((2, 3, 2), "f4"), "rd": ((2, 3, 2), "f4"), "shm_coeff": ((2, 3, 2, 15), "f4"),
            "odf": ((2, 3, 2, 362), "f4"), "total_weight": ((1,), "f8"), "ang_thr": ((1,), "f8"),
        }
        assert {k: (g[k].shape, g[k].dtype.str[1:]) for k in g} == expected
        assert all(g[k].dtype.byteorder in "<=" for k in g)
        for name in g:
            plist = g[name].id.get_create_plist()
            assert plist.get_layout() == h5py.h5d.CONTIGUOUS
            assert plist.get_nfilters() == 0
            assert g[name].maxshape == g[name].shape
        # Object headers are allocated as the datasets are created.
        order = ["sphere_vertices", "affine", "peak_dirs", "peak_values", "peak_indices", "qa", "afd", "gfa",
                 "rd", "shm_coeff", "odf", "total_weight", "ang_thr"]
        offsets = [h5py.h5o.get_info(g[k].id).addr for k in order]
        assert offsets == sorted(offsets)

        sphere = g["sphere_vertices"][:]
        np.testing.assert_array_equal(g["affine"][:], fx.affine)
        np.testing.assert_array_equal(g["peak_values"][:], slot_grid(fx, fx.amplitude, 3, 0))
        np.testing.assert_array_equal(g["qa"][:], slot_grid(fx, fx.qa, 3, 0))
        np.testing.assert_array_equal(g["afd"][:], slot_grid(fx, fx.afd, 3, 0))
        index, direction = snapped(sphere, fx.directions)
        np.testing.assert_array_equal(g["peak_indices"][:], slot_grid(fx, index, 3, -1))
        np.testing.assert_array_equal(g["peak_dirs"][:], slot_grid(fx, direction, 3, 0, 3))
        np.testing.assert_array_equal(g["gfa"][:], voxel_grid(fx, fx.gfa))
        np.testing.assert_array_equal(g["rd"][:], voxel_grid(fx, fx.rd))
        np.testing.assert_array_equal(g["odf"][:], voxel_grid(fx, fx.odf))
        assert g["total_weight"][0] == 0.5 and g["ang_thr"][0] == 60.0

    pam = load_pam(str(path))
    with h5py.File(path, "r") as f:
        g = f["pam"]
        for name in ["peak_dirs", "peak_values", "peak_indices", "shm_coeff", "affine", "gfa", "qa", "odf"]:
            np.testing.assert_array_equal(getattr(pam, name), g[name][:])
        # DIPY's sphere goes through spherical coordinates: equal to float32 rounding.
        np.testing.assert_allclose(pam.sphere.vertices, g["sphere_vertices"][:], atol=1e-6)
    assert pam.total_weight == 0.5 and pam.ang_thr == 60.0


@pytest.mark.parametrize("flip", [False, True])
@pytest.mark.parametrize("non_legacy", [False, True])
def test_sh_coefficients_match_the_source_series(tmp_path, flip, non_legacy):
    affine = np.diag([-2.0, 2.0, 2.0, 1.0]) if flip else EYE2
    fx = rich_fixture(affine)
    pam = load_pam(str(fx.write(tmp_path / "sh.pam5", non_legacy_sh=non_legacy)))
    u = fibonacci_directions(200)
    world = u * ([-1, 1, 1] if flip else [1, 1, 1])
    source = sh_to_sf(fx.sh.astype(np.float64), Sphere(xyz=world), sh_order_max=4, basis_type="tournier07",
                      legacy=False)
    rows = pam.shm_coeff[tuple(np.array([fx.voxel_index(j) for j in range(4)]).T)]
    ours = sh_to_sf(rows.astype(np.float64), Sphere(xyz=u), sh_order_max=4, basis_type="descoteaux07",
                    legacy=not non_legacy)
    np.testing.assert_allclose(ours, source, atol=2e-5 * np.abs(source).max())
    outside = np.ones(fx.dims, bool)
    outside[tuple(np.array([fx.voxel_index(j) for j in range(4)]).T)] = False
    assert not pam.shm_coeff[outside].any()


@pytest.mark.parametrize("flip", [False, True])
@pytest.mark.parametrize("non_legacy", [False, True])
def test_axis_aligned_sh_is_carried_exactly(tmp_path, flip, non_legacy):
    # On voxel axes that are the world's (a flip is undone by the canonical
    # grid), the rotation into DIPY's basis is a signed permutation: each
    # value is one of the voxel's coefficients or its negative, bit for bit,
    # never the near-zero rounding of a least-squares fit.
    affine = np.diag([-2.0, 2.0, 2.0, 1.0]) if flip else EYE2
    fx = rich_fixture(affine)
    with h5py.File(fx.write(tmp_path / "sh.pam5", non_legacy_sh=non_legacy), "r") as f:
        shm = f["pam/shm_coeff"][:]
    rows = shm[tuple(np.array([fx.voxel_index(j) for j in range(4)]).T)]
    source = np.asarray(fx.sh, np.float32)
    assert np.array_equal(np.sort(np.abs(rows), axis=1), np.sort(np.abs(source), axis=1))


def test_flipped_affine_negates_x_before_snapping(tmp_path):
    fx = rich_fixture(np.diag([-2.0, 2.0, 2.0, 1.0]))
    with h5py.File(fx.write(tmp_path / "flip.pam5"), "r") as f:
        sphere = f["pam/sphere_vertices"][:]
        index, direction = snapped(sphere, fx.directions * f32([-1, 1, 1]))
        np.testing.assert_array_equal(f["pam/peak_indices"][:], slot_grid(fx, index, 3, -1))
        np.testing.assert_array_equal(f["pam/peak_dirs"][:], slot_grid(fx, direction, 3, 0, 3))


def test_default_sphere_is_an_even_hemisphere(tmp_path):
    fx = Fixture((1, 1, 1), [1], [0], np.zeros((0, 3))).add("dpf", "amplitude", [])
    with h5py.File(fx.write(tmp_path / "s.pam5"), "r") as f:
        v = f["pam/sphere_vertices"][:].astype(np.float64)
    assert v.shape == (362, 3)
    assert np.abs(np.linalg.norm(v, axis=1) - 1).max() < 4e-8
    assert v[:, 2].min() > 0
    c = v @ v.T
    np.fill_diagonal(c, 0)
    assert c.min() > -0.9999  # no antipodal pairs
    nearest = np.degrees(np.arccos(np.clip(np.abs(c).max(axis=1), -1, 1)))
    assert 7.2 < nearest.min() and nearest.max() < 8.1


# SHA-256 of the first 321 lines (the upper hemisphere) of the published odf8
# table's "vertices.txt".
ODF8_UPPER_HALF_SHA256 = "41b487051009edb713d711167d1e21aa43d25cdfd0264b933fff101cac1e1411"


def odf8_text(vertices):
    """The published table's text form of loaded vertices: x y z as
    nine-significant-digit decimals with the stored signs (loading turns x and
    y half a turn). Nine digits tell every float32 apart."""
    assert vertices.dtype == np.float32
    stored = vertices * f32([-1, -1, 1])
    return "".join(" ".join(format(float(c), ".9g") for c in row) + "\n" for row in stored)


@pytest.mark.parametrize("sphere_id, explicit, count", [
    (None, None, 362), ("dsistudio_odf8", None, 321), ("DSISTUDIO_ODF8", None, 362), ("other", None, 362),
    ("dsistudio_odf8", unit([[0, 0, 1], [1, 0, 0], [0, 1, 0]]), 3),
])
def test_sphere_choice(tmp_path, sphere_id, explicit, count):
    fx = Fixture((1, 1, 1), [1], [0], np.zeros((0, 3))).add("dpf", "amplitude", [])
    path = fx.write(tmp_path / "s.pam5", sphere_id=sphere_id,
                    vertices=None if explicit is None else explicit.tobytes())
    with h5py.File(path, "r") as f:
        v = f["pam/sphere_vertices"][:]
    assert v.shape == (count, 3)
    if explicit is not None:
        np.testing.assert_array_equal(v, explicit)
    elif count == 321:
        text = odf8_text(v)
        assert hashlib.sha256(text.encode()).hexdigest() == ODF8_UPPER_HALF_SHA256
        # Equal text is equal bits, signed zeros included.
        reread = np.array([line.split() for line in text.splitlines()], dtype=np.float32) * f32([-1, -1, 1])
        assert reread.tobytes() == v.tobytes()


def test_snapping_edge_cases(tmp_path):
    sphere = unit([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0]])
    # exactly away from vertex 2; a tie between vertices 0 and 1 (equal |g|);
    # a zero direction, which every vertex ties at 0: vertex 0, sign +1; a
    # direction that is not a number matches no vertex: no index, kept as is.
    dirs = f32([[0, 0, -1], [np.sqrt(0.5), -np.sqrt(0.5), 0], [0, 0, 0], [np.nan, 0, 0]])
    fx = Fixture((1, 1, 4), [1, 1, 1, 1], [1, 1, 1, 1], dirs).add("dpf", "amplitude", [1, 2, 3, 4])
    with h5py.File(fx.write(tmp_path / "e.pam5", vertices=sphere.tobytes()), "r") as f:
        np.testing.assert_array_equal(f["pam/peak_indices"][:].ravel(), [2, 0, 0, -1])
        out = f["pam/peak_dirs"][:].reshape(4, 3)
        np.testing.assert_array_equal(out[:3], np.stack([-sphere[2], sphere[0], sphere[0]]))
        assert np.isnan(out[3]).all()


@pytest.mark.parametrize("own_sphere", [True, False])
def test_stored_vertex_indices(tmp_path, own_sphere):
    sphere = unit([[1, 0, 0], [0, 1, 0], [0, 0, 1]])
    dirs = f32(np.vstack([unit([[1, 0.2, 0], [0, 0, 1]]), [[0, 0, 0]]]))
    stored = np.array([1, 0xFFFFFFFF, 2], np.uint32)
    fx = Fixture((1, 1, 3), [1, 1, 1], [1, 1, 1], dirs)
    fx.add("dpf", "amplitude", [1, 2, 3]).add("dpf", "pam_peak_index", stored, dtype="uint32")
    kwargs = dict(vertices=sphere.tobytes()) if own_sphere else dict(sphere_id="other")
    with h5py.File(fx.write(tmp_path / "i.pam5", **kwargs), "r") as f:
        g = f["pam"]
        assert "pam_peak_index" not in g
        indices, out_dirs = g["peak_indices"][:].ravel(), g["peak_dirs"][:].reshape(3, 3)
        if own_sphere:
            # Stored indices go through as 32 bits; directions stay the fixel's own.
            np.testing.assert_array_equal(indices, [1, -1, 2])
            np.testing.assert_array_equal(out_dirs, dirs)
        else:
            index, direction = snapped(g["sphere_vertices"][:], dirs)
            np.testing.assert_array_equal(indices, index)
            np.testing.assert_array_equal(out_dirs, direction)


def test_no_fixels_gives_empty_slot_axes(tmp_path):
    fx = Fixture((2, 1, 1), [1, 0], [0], np.zeros((0, 3)))
    fx.add("dpf", "amplitude", []).add("dpf", "wide", np.zeros(0, np.int64), dtype="int64")
    with h5py.File(fx.write(tmp_path / "p0.pam5"), "r") as f:
        g = f["pam"]
        assert g["peak_dirs"].shape == (2, 1, 1, 0, 3)
        assert g["peak_values"].shape == g["peak_indices"].shape == g["wide"].shape == (2, 1, 1, 0)
        assert g["total_weight"][0] == 0.5


def test_empty_mask_holds_fill_values(tmp_path):
    fx = Fixture((2, 2, 1), [0, 0, 0, 0], [], np.zeros((0, 3)))
    fx.add("dpf", "amplitude", []).add("dpv", "gfa", []).add("sh", "coefficients", np.zeros((0, 6)), ncols=6)
    with h5py.File(fx.write(tmp_path / "m0.pam5", sh_order=2), "r") as f:
        g = f["pam"]
        assert g["gfa"].shape == (2, 2, 1) and not g["gfa"][:].any()
        assert g["shm_coeff"].shape == (2, 2, 1, 6) and not g["shm_coeff"][:].any()
        assert g["peak_dirs"].shape == (2, 2, 1, 0, 3)


def test_voxels_with_fewer_fixels_keep_empty_slots(tmp_path):
    dirs = unit([[1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 0], [1, 0, 1], [0, 1, 1], [1, 1, 1]])
    fx = Fixture((1, 1, 2), [1, 1], [2, 5], dirs).add("dpf", "amplitude", np.arange(1, 8))
    with h5py.File(fx.write(tmp_path / "p5.pam5"), "r") as f:
        g = f["pam"]
        np.testing.assert_array_equal(g["peak_values"][0, 0, 0], [1, 2, 0, 0, 0])
        np.testing.assert_array_equal(g["peak_indices"][0, 0, 0, 2:], [-1, -1, -1])
        assert not g["peak_dirs"][0, 0, 0, 2:].any()
        assert (g["peak_indices"][0, 0, 1] >= 0).all()


@pytest.mark.parametrize("metadata, extra, weight, angle", [
    ((0.8, None), {"_TUL_PAM_TOTAL_WEIGHT": 0.3}, 0.8, 60.0),
    ((None, None), {"_TUL_PAM_TOTAL_WEIGHT": 0.3, "_TUL_PAM_ANG_THR": 45}, 0.3, 45.0),
    ((None, None), {"_TUL_PAM_TOTAL_WEIGHT": "0.3", "_TUL_PAM_ANG_THR": None}, 0.5, 60.0),
    ((None, None), {"_TUL_PAM_TOTAL_WEIGHT": 2, "_TUL_PAM_ANG_THR": -3}, 2.0, -3.0),
    ((None, 30.5), {"_TUL_PAM_ANG_THR": 10, "_TUL_PAM_VERSION": "9.9"}, 0.5, 30.5),
])
def test_total_weight_and_angle_threshold(tmp_path, metadata, extra, weight, angle):
    fx = Fixture((1, 1, 1), [1], [0], np.zeros((0, 3))).add("dpf", "amplitude", [])
    path = fx.write(tmp_path / "w.pam5", total_weight=metadata[0], ang_thr=metadata[1], extra=json.dumps(extra))
    pam = load_pam(str(path))
    assert (pam.total_weight, pam.ang_thr) == (weight, angle)
    with h5py.File(path, "r") as f:
        assert f.attrs["version"] == "0.0.1"


def test_selected_arrays_only(tmp_path):
    fx = rich_fixture()
    fx.arrays = [a for a in fx.arrays if a[1] not in ("qa", "amplitudes")]
    fx.add("dpf", "qa", np.zeros((6, 2)), ncols=2).add("odf", "amplitudes", np.zeros((4, 321)), ncols=321)
    with h5py.File(fx.write(tmp_path / "sel.pam5"), "r") as f:
        assert sorted(f["pam"]) == ["afd", "affine", "ang_thr", "gfa", "peak_dirs", "peak_indices", "peak_values",
                                    "rd", "shm_coeff", "sphere_vertices", "total_weight"]


@pytest.mark.parametrize("group, name", [("dpv", "maps/fa"), ("dpv", "/abs"), ("dpv", "../escape"), ("dpv", ""),
                                         ("dpf", "sub/qa")])
def test_names_that_are_paths_are_refused_before_the_file_is_made(tmp_path, group, name):
    # HDF5 would read "/" as a path out of the group "pam": the names are
    # plain, as in every format.
    fx = rich_fixture().add(group, name, np.arange(4 if group == "dpv" else 6))
    with pytest.raises(ValueError) as error:
        fx.write(tmp_path / "g.pam5")
    assert str(error.value) == (f"invalid argument: array name '{name}' in '{group}' is not a plain file name "
                                "(empty, '.', '..', or holding '/', '\\', ':', NUL or a control character)")
    assert os.listdir(tmp_path) == []


def test_existing_file_is_replaced(tmp_path):
    path = tmp_path / "old.pam5"
    path.write_bytes(b"not an HDF5 file" * 100)
    rich_fixture().write(path)
    assert load_pam(str(path)).peak_values.shape == (2, 3, 2, 3)


def read_tree(path):
    out = {}
    with h5py.File(path, "r") as f:
        f.visititems(lambda name, obj: out.__setitem__(name, obj[()]) if isinstance(obj, h5py.Dataset) else None)
        out["@version"] = f.attrs["version"]
    return out


def test_concurrent_writers_give_equal_files(tmp_path):
    fx = rich_fixture()
    paths = [tmp_path / f"c{i}.pam5" for i in range(8)]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        list(pool.map(lambda p: [fx.write(p) for _ in range(3)], paths))
    reference = read_tree(paths[0])
    for p in paths[1:]:
        tree = read_tree(p)
        assert tree.keys() == reference.keys()
        for k in tree:
            np.testing.assert_array_equal(tree[k], reference[k])


# Failures: (setup, expected text, datasets already in the file or None for no file)
def missing_amplitude(fx):
    fx.arrays = [a for a in fx.arrays if a[1] != "amplitude"]


def extra_mask_voxel(fx):
    mask = fx.mask.copy()
    mask[0] = 1
    fx.kwargs["mask_after"] = mask.tobytes()


def int64_dpv(fx):
    fx.add("dpv", "bad", np.arange(4), dtype="int64")


def int64_dpf(fx):
    fx.add("dpf", "bad", np.arange(6), dtype="int64")


def wide_amplitude(fx):
    missing_amplitude(fx)
    fx.add("dpf", "amplitude", np.ones((6, 2)), ncols=2)


def clashing_dpv(fx):
    fx.add("dpv", "shm_coeff", np.arange(4))


@pytest.mark.parametrize("setup, text, present", [
    (missing_amplitude, "invalid argument: no DPF named 'amplitude'", ["affine", "sphere_vertices"]),
    (wide_amplitude, "invalid argument: DPF 'amplitude' has 2 columns; expected a scalar field",
     ["affine", "sphere_vertices"]),
    (extra_mask_voxel, "format error: mask contains 5 voxels but TUL reports NB_VOXELS=4", []),
    (int64_dpv, "unsupported dtype: DPV 'bad' uses unsupported scalar dtype int64",
     ["afd", "affine", "peak_dirs", "peak_indices", "peak_values", "qa", "sphere_vertices"]),
    (int64_dpf, "format error: missing sparse DPF data for 'bad'", ["affine", "sphere_vertices"]),
    (clashing_dpv, "HDF5 error: H5Dcreate2(): unable to create dataset: ",
     ["afd", "affine", "gfa", "peak_dirs", "peak_indices", "peak_values", "qa", "rd", "shm_coeff",
      "sphere_vertices"]),
])
def test_failures_leave_the_partial_file(tmp_path, setup, text, present):
    fx = rich_fixture()
    setup(fx)
    path = tmp_path / "bad.pam5"
    with pytest.raises(ValueError) as error:
        fx.write(path)
    assert str(error.value).startswith(text)
    if text.startswith("HDF5 error"):
        assert str(error.value).count(": ") >= 3  # API frame, then the innermost cause
    with h5py.File(path, "r") as f:
        assert f.attrs["version"] == "0.0.1"
        assert sorted(f["pam"]) == present


def test_a_file_name_that_is_not_utf8_is_written(tmp_path):
    # Any name the file system holds, as bytes: the same file as under a
    # plain name, and h5py opens it.
    fx = rich_fixture()
    plain = fx.write(tmp_path / "plain.pam5")
    path = fx.write(os.fsencode(tmp_path) + b"/out\xff.pam5")
    assert sorted(os.listdir(os.fsencode(tmp_path))) == [b"out\xff.pam5", b"plain.pam5"]
    with h5py.File(path, "r") as written, h5py.File(plain, "r") as expected:
        assert sorted(written["pam"]) == sorted(expected["pam"])
        for key in expected["pam"]:
            assert np.array_equal(written["pam"][key][()], expected["pam"][key][()]), key


@pytest.mark.parametrize("name, text", [
    (b"out\x00.pam5", 'HDF5 error: null byte in string: "{}/out\\0.pam5"'),
    (b"out\n\t\".pam5", 'HDF5 error: null byte in string: "{}/out\\n\\t\\"\\0.pam5"'),
])
def test_unusable_file_names_create_nothing(tmp_path, name, text):
    if name.endswith(b'".pam5'):
        name = name.replace(b'".pam5', b'"\x00.pam5')
    path = os.fsencode(tmp_path) + b"/" + name
    with pytest.raises(ValueError) as error:
        rich_fixture().write(path)
    assert str(error.value) == text.format(tmp_path)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("where", ["missing_dir", "is_dir"])
def test_unwritable_paths(tmp_path, where):
    path = tmp_path / "missing" / "out.pam5" if where == "missing_dir" else tmp_path
    with pytest.raises(ValueError) as error:
        rich_fixture().write(path)
    message = str(error.value)
    assert message.startswith("HDF5 error: H5Fcreate(): unable to create file: ")
    assert "unable to open file" in message
    assert not (tmp_path / "missing").exists()
