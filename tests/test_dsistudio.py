"""DSI Studio fibre files: the record builder (output grid, per-rank peak
records, ODF chunks, scalar maps) and the export (sphere, sampled ODF, peak
order and values, z0), read back with SciPy's loadmat and checked against
NumPy, DIPY's tournier07 basis and the MATLAB level-4 byte layout."""

import gzip
import io
import json
import struct

import numpy as np
import pytest
import scipy.io
from dipy.reconst.shm import real_sh_tournier

import _orvane_test_dsistudio as dsi
from container_parts import array_entry, grid_parts, offsets_of

GZIP_HEADER = bytes([0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF])
SCALAR_NAMES = ["dti_fa", "gfa", "md", "ad", "rd", "iso", "rdi", "ha", "rd1", "rd2"]
HEMISPHERE = 321


def container(dims, fixels=None, mask=None, affine=None, arrays=(), extra=None, vertices=None, faces=None):
    """A container description: `fixels` lists, per masked voxel in container
    order, its fixel directions; arrays are (map, name, values[, dtype])."""
    dims = tuple(dims)
    if mask is None:
        mask = np.ones(dims, bool)
    n_masked = int(np.count_nonzero(mask))
    fixels = fixels if fixels is not None else [[] for _ in range(n_masked)]
    assert len(fixels) == n_masked
    directions = np.array([d for f in fixels for d in f], "<f4").reshape(-1, 3)
    spec = grid_parts(affine, dims, mask, offsets_of([len(f) for f in fixels]), directions)
    spec["arrays"] = [array_entry(*entry[:3], entry[3] if len(entry) > 3 else "float32") for entry in arrays]
    spec["extra"] = json.dumps(extra or {})
    if vertices is not None:
        spec["vertices"] = np.asarray(vertices, "<f4").tobytes()
    if faces is not None:
        spec["faces"] = np.asarray(faces, "<u4").tobytes()
    return spec


def loadmat_gz(path):
    with gzip.open(path, "rb") as f:
        return scipy.io.loadmat(io.BytesIO(f.read()))


def names_of(records):
    out = []
    for name, _, _, _, _, children in records:
        out.append(name)
        out.extend(names_of(children))
    return out


def record_bytes(records):
    """The MATLAB level-4 layout of the records and their children."""
    out = b""
    for name, code, rows, cols, data, children in records:
        out += struct.pack("<iIIII", code, rows, cols, 0, len(name) + 1) + name.encode() + b"\x00" + data
        out += record_bytes(children)
    return out


def written(tmp_path, spec, sparse, name="out.fib.gz", **options):
    path = tmp_path / name
    dsi.export_dsistudio(str(path), spec, sparse, **options)
    return loadmat_gz(path)


def builder_output(tmp_path, spec, sparse):
    path = tmp_path / ("b.fz" if sparse else "b.fib.gz")
    dsi.write_fib_records(str(path), spec, sparse)
    return loadmat_gz(path)


def as_grid(record, dims):
    """A full-grid record (first axis fastest) as an array indexed [c0, c1, c2]."""
    return np.asarray(record).reshape(-1, order="F").reshape(dims, order="F")


# --- output grid -------------------------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "dims, perm, flips",
    [((2, 3, 4), (0, 1, 2), (0, 0, 0)), ((2, 3, 4), (0, 1, 2), (1, 1, 0)), ((2, 3, 4), (1, 2, 0), (1, 0, 1)),
     ((3, 1, 2), (2, 0, 1), (0, 1, 1)), ((0, 3, 2), (0, 1, 2), (0, 0, 0))],
)
def test_index_map_matches_numpy_transpose(dims, perm, flips):
    out_dims = [dims[p] for p in perm]
    mapping = dsi.reoriented_index_map(dims, out_dims, perm, flips)
    source = np.arange(int(np.prod(dims))).reshape(dims)
    out = np.transpose(source, perm)
    for w in range(3):
        if flips[w]:
            out = np.flip(out, axis=w)
    expected = np.empty(source.size, np.int64)
    expected[out.ravel(order="F")] = np.arange(source.size)
    assert mapping == expected.tolist()


def test_kept_axes_grid(tmp_path):
    dims = (2, 3, 4)
    affine = np.array([[1.5, 0, 0, -3], [0, 2, 0, 4], [0, 0, 2.5, 5], [0, 0, 0, 1]])
    gfa = np.arange(24, dtype=np.float32) + 1
    spec = container(dims, affine=affine, arrays=[("dpv", "gfa", gfa)])
    mat = builder_output(tmp_path, spec, sparse=False)
    assert mat["dimension"].dtype == np.int32 and mat["dimension"].tolist() == [[2, 3, 4]]
    np.testing.assert_array_equal(mat["voxel_size"], [[1.5, 2, 2.5]])
    np.testing.assert_array_equal(mat["trans"].T, affine.astype(np.float32))
    assert mat["mask"].dtype == np.uint8 and mat["mask"].shape == (6, 4) and mat["mask"].all()
    # Container voxel (x0, x1, x2) lands at x0 + 2 * (x1 + 3 * x2).
    assert mat["gfa"].shape == (6, 4)
    np.testing.assert_array_equal(as_grid(mat["gfa"], dims), gfa.reshape(dims))


def oblique(code_axes, signs, sizes, angle=0.2):
    """An affine whose voxel axis i points mostly along world axis code_axes[i]."""
    a = np.zeros((4, 4))
    for i, (w, s, size) in enumerate(zip(code_axes, signs, sizes)):
        a[w, i] = s * size
    c, sn = np.cos(angle), np.sin(angle)
    rot = np.array([[c, -sn, 0], [sn, c, 0], [0, 0, 1]])
    a[:3, :3] = rot @ a[:3, :3]
    a[:3, 3] = [10, -20, 30]
    a[3, 3] = 1
    return a


@pytest.mark.parametrize(
    "affine, perm, flip",
    [
        (np.diag([2.0, 2, 2, 1]) + np.array([[0, 0, 0, 5], [0, 0, 0, -6], [0, 0, 0, 7], [0, 0, 0, 0]]), [0, 1, 2],
         [True, True, False]),
        (np.diag([-2.0, -2, 2, 1]), [0, 1, 2], [False, False, False]),
        (np.array([[0, 3.0, 0, 1], [0, 0, 4, 2], [2, 0, 0, 3], [0, 0, 0, 1]]), [1, 2, 0], [True, True, False]),
        (oblique((1, 0, 2), (-1, 1, -1), (1, 2, 3)), [1, 0, 2], [True, False, True]),
    ],
)
def test_reoriented_grid(affine, perm, flip):
    dims = [3, 4, 5]
    grid = dsi.fib_grid([float(x) for x in affine.ravel()], dims, True)
    assert grid["perm"] == perm and grid["flip"] == flip
    assert grid["dims"] == [dims[p] for p in perm]
    sizes = np.sqrt((affine[:3, :3] ** 2).sum(axis=0)).astype(np.float32)
    np.testing.assert_array_equal(grid["voxel_size"], sizes[perm])
    trans = np.array(grid["trans"]).reshape(4, 4)
    np.testing.assert_array_equal(trans[3], [0, 0, 0, 1])
    # Every output voxel maps to the world point of the container voxel it came from.
    mapping = np.array(dsi.reoriented_index_map(dims, grid["dims"], perm, flip))
    source = np.stack(np.unravel_index(np.arange(np.prod(dims)), dims), axis=1)
    output = np.stack(np.unravel_index(mapping, grid["dims"], order="F"), axis=1)
    world_a = (affine[:3, :3] @ source.T).T + affine[:3, 3]
    world_t = (trans[:3, :3] @ output.T).T + trans[:3, 3]
    np.testing.assert_allclose(world_t, world_a, atol=1e-12)
    # Output axes grow towards left, posterior and superior.
    for w, sign in enumerate((-1, -1, 1)):
        column = trans[:3, w]
        assert np.argmax(np.abs(column)) == w and np.sign(column[w]) == sign


def test_reoriented_diag_translation():
    affine = np.diag([2.0, 2, 2, 1])
    affine[:3, 3] = [5, -6, 7]
    grid = dsi.fib_grid([float(x) for x in affine.ravel()], [3, 4, 5], True)
    expected = [[-2, 0, 0, 5 + 2 * 2], [0, -2, 0, -6 + 2 * 3], [0, 0, 2, 7], [0, 0, 0, 1]]
    assert np.array(grid["trans"]).reshape(4, 4).tolist() == expected


@pytest.mark.parametrize("policy, reoriented", [("reorient_to_lps_fortran", True), ("flip_xy_to_lps_fortran", True),
                                                (True, False), ("lps", False), (None, False)])
def test_voxel_policy(policy, reoriented):
    dims = (2, 3, 2)
    extra = {} if policy is None else {"_TUL_DSISTUDIO_VOXEL_POLICY": policy}
    gfa = np.arange(12, dtype=np.float32)
    records = dsi.fib_records(container(dims, extra=extra, arrays=[("dpv", "gfa", gfa)]), False)
    reference = dsi.fib_records(container(dims, arrays=[("dpv", "gfa", gfa)],
                                          extra={"_TUL_DSISTUDIO_VOXEL_POLICY": "reorient_to_lps_fortran"}), False)
    kept = dsi.fib_records(container(dims, arrays=[("dpv", "gfa", gfa)]), False)
    assert records == (reference if reoriented else kept)
    assert reference != kept


def test_singular_affine_keeps_axes():
    dims = (2, 2, 2)
    extra = {"_TUL_DSISTUDIO_VOXEL_POLICY": "reorient_to_lps_fortran"}
    zero = dsi.fib_records(container(dims, affine=np.zeros((4, 4)), extra=extra), True)
    kept = dsi.fib_records(container(dims, affine=np.zeros((4, 4))), True)
    assert zero == kept


# --- records of the builder --------------------------------------------------------------------------------------


def odf8_frame_vertices(mat):
    """The sphere in the container's frame: the written vertices with x and y negated back."""
    v = mat["odf_vertices"].T.astype(np.float32)
    return np.stack([-v[:, 0], -v[:, 1], v[:, 2]], axis=1)


def nearest(vertices, d):
    d = np.asarray(d, np.float32)
    dots = (d[1] * vertices[:, 1] + d[0] * vertices[:, 0]) + d[2] * vertices[:, 2]
    return int(np.argmax(dots)) if np.isfinite(dots).any() else 0


def test_sphere_records(tmp_path):
    mat = builder_output(tmp_path, container((1, 1, 1)), True)
    assert mat["odf_vertices"].shape == (3, 642) and mat["odf_vertices"].dtype == np.float32
    assert mat["odf_faces"].shape == (3, 1280) and mat["odf_faces"].dtype == np.int16
    v = mat["odf_vertices"].T
    np.testing.assert_allclose(np.linalg.norm(v, axis=1), 1, atol=1e-6)
    np.testing.assert_array_equal(v[321:], -v[:321])
    assert mat["odf_faces"].min() == 0 and mat["odf_faces"].max() == 641
    # An explicit sphere is written as the container holds it, x and y negated.
    verts = np.array([[1, 0, 0], [0, 1, 0], [0, 0, 1]], np.float32)
    mat = builder_output(tmp_path, container((1, 1, 1), vertices=verts, faces=[[0, 1, 2]]), True)
    np.testing.assert_array_equal(mat["odf_vertices"].T, verts * [-1, -1, 1])
    assert mat["odf_faces"].tolist() == [[0], [1], [2]]


def fixel_fixture():
    """A 2x2x2 grid with six masked voxels and up to three fixels each."""
    dims = (2, 2, 2)
    mask = np.ones(dims, bool)
    mask[0, 1, 0] = mask[1, 1, 1] = False
    rng = np.random.default_rng(3)
    counts = [2, 0, 3, 1, 2, 1]
    fixels = []
    for c in counts:
        d = rng.normal(size=(c, 3))
        fixels.append((d / np.linalg.norm(d, axis=1, keepdims=True)).tolist())
    n = sum(counts)
    arrays = [
        ("dpf", "amplitude", rng.uniform(0.1, 1, n)),
        ("dpf", "qa", rng.uniform(0, 1, n)),
        ("dpf", "afd", rng.integers(0, 100, n), "int16"),
        ("dpf", "pam_peak_index", rng.integers(0, 9, n), "int32"),
        ("dpf", "vec", rng.normal(size=(n, 3))),
        ("dpf", "wide", rng.integers(0, 9, n), "int64"),
    ]
    return dims, mask, fixels, arrays


@pytest.mark.parametrize("sparse", [True, False])
def test_per_rank_records(tmp_path, sparse):
    dims, mask, fixels, arrays = fixel_fixture()
    extra = {"_TUL_DSISTUDIO_WRITE_DIR_RECORDS": True}
    spec = container(dims, fixels, mask=mask, arrays=arrays, extra=extra)
    mat = builder_output(tmp_path, spec, sparse)
    records = dsi.fib_records(spec, sparse)
    names = [r[0] for r in records]
    assert names == ["dimension", "voxel_size", "trans", "odf_vertices", "odf_faces", "mask",
                     "fa0", "index0", "fa1", "index1", "fa2", "index2", "dir0", "dir1", "dir2",
                     "afd0", "afd1", "afd2", "qa0", "qa1", "qa2"]
    vertices = odf8_frame_vertices(mat)
    amplitude = np.asarray(arrays[0][2], np.float32)
    qa = np.asarray(arrays[1][2], np.float32)
    afd = np.asarray(arrays[2][2], np.float32)
    # Expected per-rank values on the output grid (kept axes: index x0 + 2 (x1 + 2 x2)).
    n = 8
    fa = np.zeros((3, n), np.float32)
    index = np.zeros((3, n), np.int16)
    dirs = np.zeros((3, n, 3), np.float32)
    extra_vals = {"qa": np.zeros((3, n), np.float32), "afd": np.zeros((3, n), np.float32)}
    masked = np.flatnonzero(mask.ravel())
    f = 0
    for j, src in enumerate(masked):
        o = np.ravel_multi_index(np.unravel_index(src, dims), dims, order="F")
        for k, d in enumerate(fixels[j]):
            fa[k, o] = amplitude[f]
            index[k, o] = nearest(vertices, d)
            dirs[k, o] = np.float32(d) * [-1, -1, 1]
            extra_vals["qa"][k, o], extra_vals["afd"][k, o] = qa[f], afd[f]
            f += 1
    out_mask = as_grid(mat["mask"], dims).ravel(order="F")
    keep = np.flatnonzero(out_mask) if sparse else np.arange(n)
    for k in range(3):
        assert mat[f"fa{k}"].dtype == np.float32 and mat[f"fa{k}"].shape == (1, keep.size)
        np.testing.assert_array_equal(mat[f"fa{k}"][0], fa[k, keep])
        assert mat[f"index{k}"].dtype == np.int16
        np.testing.assert_array_equal(mat[f"index{k}"][0], index[k, keep])
        assert mat[f"dir{k}"].shape == (3, keep.size)
        np.testing.assert_array_equal(mat[f"dir{k}"].T, dirs[k, keep])
        for name, values in extra_vals.items():
            np.testing.assert_array_equal(mat[f"{name}{k}"][0], values[k, keep])


def test_nearest_vertex_edge_cases(tmp_path):
    mat = builder_output(tmp_path, container((1, 1, 1)), True)
    vertices = odf8_frame_vertices(mat)
    fixels = [[vertices[5].tolist(), (-vertices[5]).tolist(), [float("nan"), 0, 0]]]
    mat = builder_output(tmp_path, container((1, 1, 1), fixels), True)
    assert [mat[f"index{k}"][0, 0] for k in range(3)] == [5, 5 + HEMISPHERE, 0]


def test_no_fixels_and_record_count(tmp_path):
    dims = (2, 2, 1)
    spec = container(dims, arrays=[("dpv", "gfa", [1, 2, 3, 4]), ("dpv", "rtop", [1, 1, 1, 1]),
                                   ("odf", "amplitudes", np.ones((4, 3)))],
                     extra={"Z0": 3})
    records = dsi.fib_records(spec, True)
    assert [r[0] for r in records] == ["dimension", "voxel_size", "trans", "odf_vertices", "odf_faces", "mask", "z0",
                                       "odf0", "gfa"]
    assert names_of(records)[6:] == ["z0", "odf0", "odf0.slope", "odf0.inter", "gfa", "gfa.slope", "gfa.inter"]
    z0 = [r for r in records if r[0] == "z0"][0]
    assert z0[1:4] == (10, 1, 1) and struct.unpack("<f", z0[4]) == (3.0,)
    for value in ("3", None, [1]):
        extra = {} if value is None else {"Z0": value}
        assert "z0" not in [r[0] for r in dsi.fib_records(container(dims, extra=extra), True)]


def test_excluded_and_duplicate_per_fixel_names():
    spec = container((1, 1, 1), [[[0, 0, 1]]], arrays=[("dpf", "fa", [7.0]), ("dpf", "amplitude", [2.0])])
    names = [r[0] for r in dsi.fib_records(spec, False)]
    # A per-fixel array named fa adds a second fa0; amplitude adds none of its own.
    assert names[6:] == ["fa0", "index0", "fa0"]


@pytest.mark.parametrize("n_masked, chunks", [(20001, [20000, 1]), (20000, [20000]), (0, [])])
def test_odf_chunks(n_masked, chunks):
    dims = (3, 59, 113)  # 20,001 voxels
    mask = np.zeros(dims, bool).ravel()
    mask[:n_masked] = True
    mask = mask.reshape(dims)
    rows = np.stack([np.arange(n_masked), -np.arange(n_masked)], axis=1).astype(np.float32)
    spec = container(dims, mask=mask, arrays=[("odf", "amplitudes", rows)])
    records = [r for r in dsi.fib_records(spec, False) if r[0].startswith("odf") and r[0] != "odf_vertices"
               and r[0] != "odf_faces"]
    assert [r[0] for r in records] == [f"odf{c}" for c in range(len(chunks))]
    assert [(r[1], r[2], r[3]) for r in records] == [(10, 2, c) for c in chunks]
    # Voxels follow the output order (first axis fastest), each with its own row.
    masked = np.flatnonzero(mask.ravel())
    out_index = np.ravel_multi_index(np.unravel_index(masked, dims), dims, order="F")
    expected = rows[np.argsort(out_index, kind="stable")]
    got = np.concatenate([np.frombuffer(r[4], "<f4") for r in records]) if records else np.zeros(0)
    np.testing.assert_array_equal(got, expected.ravel())
    if n_masked == 20001:
        sparse = [r for r in dsi.fib_records(spec, True) if r[0] in ("odf0", "odf1")]
        assert [(r[1], r[2], r[3], [c[0] for c in r[5]]) for r in sparse] == [
            (50, 2, 20000, ["odf0.slope", "odf0.inter"]), (50, 2, 1, ["odf1.slope", "odf1.inter"])]


@pytest.mark.parametrize("sparse", [True, False])
def test_scalar_maps(tmp_path, sparse):
    dims = (3, 2, 2)
    mask = np.ones(dims, bool)
    mask[1, 0, 1] = False
    rng = np.random.default_rng(1)
    md, gfa = rng.uniform(0, 3, 11), rng.uniform(0, 1, 11)
    spec = container(dims, mask=mask, arrays=[("dpv", "md", md), ("dpv", "rtop", md), ("dpv", "gfa", gfa),
                                              ("dpv", "ha", np.ones((11, 2)))])
    mat = builder_output(tmp_path, spec, sparse)
    assert [k for k in mat if not k.startswith("__")][-6 if sparse else -2:] == (
        ["gfa", "gfa.slope", "gfa.inter", "md", "md.slope", "md.inter"] if sparse else ["gfa", "md"])
    masked = np.flatnonzero(mask.ravel())
    order = np.argsort(np.ravel_multi_index(np.unravel_index(masked, dims), dims, order="F"))
    for name, values in (("gfa", gfa), ("md", md)):
        values = values.astype(np.float32)
        if sparse:
            assert mat[name].dtype == np.uint8 and mat[name].shape == (1, 11)
            slope, inter = mat[f"{name}.slope"][0, 0], mat[f"{name}.inter"][0, 0]
            assert inter == values.min() and slope == (values.max() - values.min()) / np.float32(255.99)
            np.testing.assert_allclose(mat[name][0] * slope + inter, values[order], atol=float(slope))
        else:
            assert mat[name].dtype == np.float32 and mat[name].shape == (6, 2)
            full = np.zeros(dims, np.float32)
            full[mask] = values
            np.testing.assert_array_equal(as_grid(mat[name], dims), full)


def test_sparse_without_masked_voxels():
    spec = container((2, 1, 1), [], mask=np.zeros((2, 1, 1), bool), arrays=[("dpv", "gfa", np.zeros(0))])
    records = dsi.fib_records(spec, True)
    gfa = records[-1]
    assert gfa[:5] == ("gfa", 50, 1, 0, b"")
    assert [(c[0], struct.unpack("<f", c[4])[0]) for c in gfa[5]] == [("gfa.slope", np.float32(1e-12)),
                                                                        ("gfa.inter", 0.0)]


# --- export ------------------------------------------------------------------------------------------------------


def tournier_amplitudes(coefficients, directions, lmax):
    d = np.asarray(directions, np.float64)
    theta = np.arccos(np.clip(d[:, 2], -1, 1))
    phi = np.arctan2(d[:, 1], d[:, 0])
    basis, _, _ = real_sh_tournier(lmax, theta, phi, legacy=False)
    return np.maximum(coefficients @ basis.T, 0)


def shore_like(sh=True, with_fixels=True, seed=0):
    dims = (3, 2, 2)
    mask = np.ones(dims, bool)
    mask[2, 1, 1] = False
    n = int(mask.sum())
    rng = np.random.default_rng(seed)
    coefficients = rng.normal(scale=0.3, size=(n, 15))
    coefficients[:, 0] = 1.5
    counts = rng.integers(0, 4, n) * int(with_fixels)
    fixels = []
    for c in counts:
        d = rng.normal(size=(c, 3))
        fixels.append((d / np.linalg.norm(d, axis=1, keepdims=True)).tolist())
    nf = int(counts.sum())
    arrays = [("dpf", "qa", rng.uniform(0, 1, nf)), ("dpf", "amplitude", rng.uniform(0.2, 2, nf)),
              ("dpf", "dispersion", rng.uniform(0, 1, nf)), ("dpv", "gfa", rng.uniform(0, 1, n))]
    if sh:
        arrays.append(("sh", "coefficients", coefficients))
    affine = np.diag([2.0, 2, 2, 1])
    return container(dims, fixels, mask=mask, affine=affine, arrays=arrays, extra={"Z0": 9}), dims, mask, arrays, fixels


def output_voxel_order(dims, mask, flips=(True, True, False)):
    """Masked container voxels listed in output order, for the RAS+ diagonal grids."""
    src = np.flatnonzero(mask.ravel())
    idx = np.stack(np.unravel_index(src, dims), axis=1)
    for w, f in enumerate(flips):
        if f:
            idx[:, w] = dims[w] - 1 - idx[:, w]
    out = np.ravel_multi_index(idx.T, dims, order="F")
    return np.argsort(out)  # position in output order -> masked voxel number


def test_full_export_of_shore_container(tmp_path):
    spec, dims, mask, arrays, fixels = shore_like()
    mat = written(tmp_path, spec, False)
    vertices = odf8_frame_vertices(mat)
    # The dense ODF: the SH series at the built-in hemisphere, voxels in output order.
    coefficients = np.asarray(arrays[4][2], np.float32)
    order = output_voxel_order(dims, mask)
    odf = mat["odf0"]
    assert odf.dtype == np.float32 and odf.shape == (HEMISPHERE, order.size)
    expected = tournier_amplitudes(coefficients[order].astype(np.float64), vertices[:HEMISPHERE], 4)
    np.testing.assert_allclose(odf.T, expected, rtol=1e-4, atol=1e-5)
    # Peaks by descending amplitude; qa and dispersion follow their fixels.
    amplitude, qa, dispersion = (np.asarray(a[2], np.float32) for a in arrays[1:2] + arrays[0:1] + arrays[2:3])
    start = np.cumsum([0] + [len(f) for f in fixels])
    full_order = np.ravel_multi_index(np.stack(np.unravel_index(np.flatnonzero(mask.ravel()), dims)), dims)
    k_max = max(len(f) for f in fixels)
    for j in range(len(fixels)):
        run = np.arange(start[j], start[j + 1])
        run = run[np.argsort(-amplitude[run], kind="stable")]
        idx = np.array(np.unravel_index(full_order[j], dims))
        idx[:2] = np.array(dims[:2]) - 1 - idx[:2]
        o = np.ravel_multi_index(idx, dims, order="F")
        for k in range(k_max):
            f = run[k] if k < run.size else None
            assert mat[f"fa{k}"][0, o] == (amplitude[f] if f is not None else 0)
            assert mat[f"qa{k}"][0, o] == (qa[f] if f is not None else 0)
            assert mat[f"dispersion{k}"][0, o] == (dispersion[f] if f is not None else 0)
            want = nearest(vertices, np.float32(fixels[j][f - start[j]])) if f is not None else 0
            assert mat[f"index{k}"][0, o] == want
    assert mat["z0"][0, 0] == np.float32(1) / amplitude.max()
    assert "amplitude0" not in mat and "dir0" not in mat
    np.testing.assert_array_equal(mat["voxel_size"], [[2, 2, 2]])


def test_sparse_export_of_shore_container(tmp_path):
    spec, dims, mask, arrays, _ = shore_like()
    mat = written(tmp_path, spec, True, "out.fz")
    assert "z0" not in mat
    n = int(mask.sum())
    assert mat["odf0"].dtype == np.uint8 and mat["odf0"].shape == (HEMISPHERE, n)
    assert mat["fa0"].shape == (1, n) and mat["gfa"].shape == (1, n) and mat["gfa"].dtype == np.uint8
    full = written(tmp_path, spec, False)
    restored = mat["odf0"] * mat["odf0.slope"][0, 0] + mat["odf0.inter"][0, 0]
    np.testing.assert_allclose(restored, full["odf0"], atol=float(mat["odf0.slope"][0, 0]) * 1.0001)
    keep = np.flatnonzero(as_grid(full["mask"], dims).ravel(order="F"))
    np.testing.assert_array_equal(mat["fa1"][0], full["fa1"][0][keep])


def test_peaks_from_sampled_odf_without_fixels(tmp_path):
    spec, dims, mask, _, _ = shore_like(with_fixels=False)
    mat = written(tmp_path, spec, False)
    odf = mat["odf0"]
    keep = np.flatnonzero(as_grid(mat["mask"], dims).ravel(order="F"))
    assert "fa0" in mat and "fa5" not in mat
    for col, o in enumerate(keep):
        fa = [mat[f"fa{k}"][0, o] for k in range(5) if f"fa{k}" in mat]
        idx = [mat[f"index{k}"][0, o] for k in range(5) if f"index{k}" in mat]
        peaks = [(v, i) for v, i in zip(fa, idx) if v != 0]
        assert peaks, "every voxel of a positive ODF has a peak"
        assert peaks[0][0] == odf[:, col].max()
        for v, i in peaks:
            assert v == odf[i, col] and v >= 0.5 * peaks[0][0]
    assert mat["z0"][0, 0] == np.float32(1) / max(mat["fa0"][0].max(), 0)


def test_fixels_without_sh(tmp_path):
    spec, dims, _, _, _ = shore_like(sh=False)
    mat = written(tmp_path, spec, False)
    assert not any(k.startswith("odf") and k[3:].isdigit() for k in mat)
    assert mat["odf_vertices"].shape == (3, 642)


@pytest.mark.parametrize(
    "peak_arrays, option, expected",
    [
        ([("afd", [3.0, 1.0, 2.0])], None, "afd"),
        ([("qa", [1.0, 2.0, 3.0]), ("dispersion", [3.0, 2.0, 5.0])], None, "dispersion"),
        ([("qa", [1.0, 2.0, 3.0]), ("amplitude", [0.5, 0.7, 0.1])], "qa", "qa"),
        ([], None, None),
    ],
)
def test_peak_value_choice(tmp_path, peak_arrays, option, expected):
    fixels = [[[1, 0, 0], [0, 1, 0], [0, 0, 1]]]
    arrays = [("dpf", name, values) for name, values in peak_arrays]
    spec = container((1, 1, 1), fixels, arrays=arrays)
    mat = written(tmp_path, spec, False, peak_value_dpf=option)
    values = dict(peak_arrays)[expected] if expected else [1.0, 1.0, 1.0]
    want = sorted(values, reverse=True)
    assert [mat[f"fa{k}"][0, 0] for k in range(3)] == want
    assert mat["z0"][0, 0] == np.float32(1) / np.float32(want[0])
    if expected == "afd":
        assert [mat[f"afd{k}"][0, 0] for k in range(3)] == want


def test_total_order_of_peak_values(tmp_path):
    neg_nan = struct.unpack("<f", struct.pack("<I", 0xFFC00000))[0]
    values = [1.0, -0.0, float("nan"), 0.0, float("inf"), neg_nan, -float("inf"), 1.0]
    fixels = [[[1, 0, 0]] * 8, [[0, 1, 0]]]
    spec = container((2, 1, 1), fixels,
                     arrays=[("dpf", "amplitude", values + [0.25]), ("dpf", "tag", np.arange(9))])
    mat = written(tmp_path, spec, False)
    o = 1  # the container's first voxel is output voxel 1 after the x flip
    got = [mat[f"fa{k}"][0, o] for k in range(8)]
    bits = [struct.pack("<f", v) for v in got]
    assert bits == [struct.pack("<f", v) for v in [float("nan"), float("inf"), 1.0, 1.0, 0.0, -0.0,
                                                   -float("inf"), neg_nan]]
    assert [mat[f"tag{k}"][0, o] for k in range(8)] == [2, 4, 0, 7, 3, 1, 6, 5]
    # The voxel led by a NaN adds nothing to z0.
    assert mat["z0"][0, 0] == np.float32(4.0)


@pytest.mark.parametrize(
    "values, sparse, mode, z0",
    [
        ([-1.0, 0.0], False, 0, None),
        ([-1.0, 0.0], False, 2, 9.0),
        ([2.0, 4.0], False, 1, None),
        ([2.0, 4.0], True, 0, None),
        ([2.0, 4.0], True, 2, 0.25),
        ([1e-39, 1e-40], False, 0, 0.0),
    ],
)
def test_z0_modes(tmp_path, values, sparse, mode, z0):
    spec = container((2, 1, 1), [[[1, 0, 0]], [[0, 1, 0]]], arrays=[("dpf", "amplitude", values)], extra={"Z0": 9})
    mat = written(tmp_path, spec, sparse, z0_mode=mode)
    if z0 is None:
        assert "z0" not in mat
    else:
        assert mat["z0"][0, 0] == np.float32(z0)


def test_z0_of_a_container():
    spec = container((2, 1, 1), [[[1, 0, 0], [0, 1, 0]], [[0, 0, 1]]], arrays=[("dpf", "amplitude", [1.0, 8.0, 4.0])])
    assert dsi.dsistudio_z0(spec) == np.float32(0.25)  # first fixels only: 1 and 4
    assert dsi.dsistudio_z0(container((1, 1, 1), [[[1, 0, 0]]])) is None


def test_direction_records_option(tmp_path):
    spec = container((2, 1, 1), [[[0.6, 0.8, 0.0]], [[0.0, 0.6, 0.8]]], arrays=[("dpf", "amplitude", [1.0, 2.0])])
    mat = written(tmp_path, spec, True, write_dir_records=True)
    # Sparse output lists the voxels in output order: x is flipped, so the second voxel comes first.
    np.testing.assert_array_equal(mat["dir0"].T, np.float32([[-0.0, -0.6, 0.8], [-0.6, -0.8, 0.0]]))


@pytest.mark.parametrize(
    "spec_kwargs, options, message",
    [
        ({"sh": False, "with_fixels": False}, {},
         "invalid argument: cannot export DSI Studio peaks: the input has no fixels and no SH coefficients to derive "
         "them from"),
        ({}, {"peak_source": 1, "dense_odf_from_sh": False},
         "invalid argument: PeakSource::SampledOdf requires SH-driven dense ODF export"),
        ({}, {"peak_value_dpf": "missing"}, "invalid argument: no DPF named 'missing'"),
        ({}, {"peak_value_dpf": "wide"}, "unsupported dtype: DPF 'wide' uses unsupported scalar dtype int64"),
        ({"no_defaults": True}, {}, "unsupported dtype: DPF 'a_wide' uses unsupported scalar dtype int64"),
    ],
)
def test_export_failures_write_nothing(tmp_path, spec_kwargs, options, message):
    spec_kwargs = dict(spec_kwargs)
    no_defaults = spec_kwargs.pop("no_defaults", False)
    spec = shore_like(**spec_kwargs)[0]
    nf = len(np.frombuffer(spec["directions"], "<f4")) // 3
    spec["arrays"].append(("dpf", "wide", 1, "int64", np.zeros(nf, "<i8").tobytes()))
    if no_defaults:
        # Without "amplitude" or "afd" the one-column array of the smallest name gives the values.
        spec["arrays"] = [a for a in spec["arrays"] if a[1] != "amplitude"]
        spec["arrays"].append(("dpf", "a_wide", 1, "int64", np.zeros(nf, "<i8").tobytes()))
    path = tmp_path / "x.fib.gz"
    with pytest.raises(ValueError) as raised:
        dsi.export_dsistudio(str(path), spec, False, **options)
    assert str(raised.value) == message
    assert not path.exists()


def test_infeasible_sh_width(tmp_path):
    spec = container((1, 1, 1), [[[1, 0, 0]]], arrays=[("sh", "coefficients", np.ones((1, 7)))])
    with pytest.raises(ValueError, match="^format error: coefficient count 7 is not a feasible MRtrix SH cardinality$"):
        dsi.export_dsistudio(str(tmp_path / "x.fz"), spec, True)


def test_unwritable_path(tmp_path):
    spec = shore_like()[0]
    with pytest.raises(ValueError, match="^I/O error: No such file or directory"):
        dsi.export_dsistudio(str(tmp_path / "missing" / "x.fz"), spec, True)


def test_sampled_odf_peaks_replace_container_fixels(tmp_path):
    spec = shore_like()[0]
    from_odf = written(tmp_path, spec, False, "a.fib.gz", peak_source=1)
    without = written(tmp_path, shore_like(with_fixels=False)[0], False, "b.fib.gz")
    peaks = sorted(k for k in from_odf if k[:2] in ("fa", "in"))
    assert peaks == sorted(k for k in without if k[:2] in ("fa", "in"))
    for k in peaks:
        np.testing.assert_array_equal(from_odf[k], without[k])
    # The container's per-fixel arrays describe other fixels: none is written.
    assert not any(k.startswith(("qa", "dispersion")) for k in from_odf)


@pytest.mark.parametrize("sparse", [True, False])
def test_file_bytes(tmp_path, sparse):
    spec = shore_like()[0]
    first, second = tmp_path / "a", tmp_path / "b"
    dsi.export_dsistudio(str(first), spec, sparse)
    dsi.export_dsistudio(str(second), spec, sparse)
    raw = first.read_bytes()
    assert raw[:10] == GZIP_HEADER and raw == second.read_bytes()
    content = gzip.decompress(raw)
    assert struct.unpack("<II", raw[-8:]) == (gzip.zlib.crc32(content), len(content))
    # The uncompressed stream is the level-4 layout of the builder's records for the export's working copy.
    head = struct.pack("<iIIII", 20, 1, 3, 0, len("dimension") + 1) + b"dimension\x00" + struct.pack("<iii", 3, 2, 2)
    assert content.startswith(head)
    mat = scipy.io.loadmat(io.BytesIO(content))
    reference = dict(spec, extra=json.dumps({"_TUL_DSISTUDIO_VOXEL_POLICY": "reorient_to_lps_fortran"}))
    records = dsi.fib_records(reference, sparse)
    assert record_bytes(records[:6]) == content[: len(record_bytes(records[:6]))]
    names = [k for k in mat if not k.startswith("__")]
    assert names[:6] == ["dimension", "voxel_size", "trans", "odf_vertices", "odf_faces", "mask"]
