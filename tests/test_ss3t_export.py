"""`ss3t_export`: SS3T tissue maps written in every output format and read
back with the formats' own peers (NumPy/json, zipfile, SciPy, h5py/DIPY and
the MRtrix3 command-line tools)."""

import gzip
import json
import math
import os
import shutil
import subprocess
import zipfile

import numpy as np
import pytest

import _orvane

needs_mrtrix = pytest.mark.skipif(shutil.which("mrinfo") is None, reason="MRtrix3 not installed")

SHAPE = (4, 3, 2)
LMAX = 4
N_SH = 15


def tournier_row(direction, lmax=LMAX):
    shm = pytest.importorskip("dipy.reconst.shm")
    x, y, z = np.asarray(direction, dtype=np.float64) / np.linalg.norm(direction)
    basis, _, _ = shm.real_sh_tournier(lmax, np.array([math.acos(z)]), np.array([math.atan2(y, x)]), legacy=False)
    return basis[0]


def inputs():
    """Single fibres along x, y or z (or none), with voxel (0, 0, 0) outside the mask."""
    mask = np.ones(SHAPE, dtype=bool)
    mask[0, 0, 0] = False
    wm = np.zeros(SHAPE + (N_SH,), dtype=np.float32)
    axes = [(1, 0, 0), (0, 1, 0), (0, 0, 1)]
    for index in np.ndindex(SHAPE):
        k = sum(index) % 4
        if k < 3:
            wm[index] = (0.5 + 0.1 * index[0]) * tournier_row(axes[k])
    rng = np.random.default_rng(3)
    gm = rng.uniform(0, 1, SHAPE).astype(np.float32)
    csf = rng.uniform(0, 1, SHAPE).astype(np.float32)
    responses = (
        (np.array([[1.0, -0.5, 0.2], [0.8, -0.3, float("nan")]]), 4),
        (np.array([[0.7], [0.4]]), 0),
        (np.array([[2.0], [1.5]]), 0),
    )
    return mask, wm, gm, csf, responses


def export(path, affine=None, mask=None, wm=None, gm=None, csf=None, lmax=LMAX, **kwargs):
    m, w, g, c, (rw, rg, rc) = inputs()
    return _orvane.ss3t_export(
        str(path),
        np.eye(4) if affine is None else affine,
        m if mask is None else mask,
        w if wm is None else wm,
        g if gm is None else gm,
        c if csf is None else csf,
        lmax,
        rw,
        rg,
        rc,
        **kwargs,
    )


EXPECTED_RESPONSES = {
    "csf": {"coefs": [[2.0], [1.5]], "lmax": 0},
    "gm": {"coefs": [[0.7], [0.4]], "lmax": 0},
    "wm": {"coefs": [[1.0, -0.5, 0.2], [0.8, -0.3, None]], "lmax": 4},
}


def read_tul_directory(root):
    def load(rel, dtype, ncols=1):
        return np.fromfile(os.path.join(root, rel), dtype=np.dtype(dtype).newbyteorder("<")).reshape(-1, ncols)

    header = json.load(open(os.path.join(root, "header.json")))
    return header, load


def test_tul_directory_contents(tmp_path):
    target = tmp_path / "out.nii.gz"  # the format name wins over the ending
    assert export(target, format="tul-directory") is None
    header, load = read_tul_directory(target)
    assert header["ss3t_responses"] == EXPECTED_RESPONSES
    assert header["SH_ORDER"] == LMAX and header["SH_BASIS"] == "tournier07"
    mask, wm, gm, csf, _ = inputs()
    assert np.array_equal(load("mask.uint8", np.uint8).ravel(), mask.ravel().astype(np.uint8))
    assert np.array_equal(load(f"sh/coefficients.{N_SH}.float32", np.float32, N_SH), wm[mask])
    assert np.array_equal(load("dpv/gm.float32", np.float32).ravel(), gm[mask])
    assert np.array_equal(load("dpv/csf.float32", np.float32).ravel(), csf[mask])

    offsets = load("offsets.uint32", np.uint32).ravel()
    directions = load("directions.3.float32", np.float32, 3)
    amplitude = load("dpf/amplitude.float32", np.float32).ravel()
    dispersion = load("dpf/dispersion.float32", np.float32).ravel()
    # One fixel per single-fibre voxel, none in the empty ones.
    counts = np.diff(offsets)
    fibre = (np.abs(wm[mask]).sum(axis=1) > 0).astype(int)
    assert np.array_equal(counts, fibre)
    assert len(directions) == len(amplitude) == len(dispersion) == fibre.sum()
    # Each fixel lies along its fibre, with the FOD's value there as amplitude.
    axes = np.eye(3)
    voxels = [index for index in np.ndindex(SHAPE) if mask[index]]
    fixel = 0
    for j, index in enumerate(voxels):
        if counts[j] == 0:
            continue
        axis = axes[sum(index) % 4]
        assert abs(directions[fixel] @ axis) == pytest.approx(1.0, abs=1e-4)
        value = tournier_row(axis) @ wm[index].astype(np.float64)
        assert amplitude[fixel] == pytest.approx(value, rel=1e-4)
        assert np.isfinite(dispersion[fixel]) and dispersion[fixel] > 0
        fixel += 1


def test_archive_holds_the_same_tree(tmp_path):
    export(tmp_path / "out.tul")
    with zipfile.ZipFile(tmp_path / "out.tul") as archive:
        names = set(archive.namelist())
        assert {"header.json", "sh/coefficients.15.float32", "dpf/amplitude.float32", "dpv/gm.float32"} <= names
        assert json.loads(archive.read("header.json"))["ss3t_responses"] == EXPECTED_RESPONSES
    assert os.listdir(tmp_path) == ["out.tul"]


def loadmat_gz(path):
    scipy_io = pytest.importorskip("scipy.io")
    with gzip.open(path) as f:
        return scipy_io.loadmat(f)


@pytest.mark.parametrize("name", ["out.fz", "out.fib.gz"])
def test_dsistudio(tmp_path, name):
    export(tmp_path / name)
    records = loadmat_gz(tmp_path / name)
    assert records["dimension"].ravel().tolist() == list(SHAPE)
    assert "fa0" in records and "index0" in records


def test_fz_block_with_an_infinite_coefficient_stays_readable(tmp_path):
    _, wm, _, _, _ = inputs()
    export(tmp_path / "clean.fz")
    wm[1, 1, 1, 0] = np.inf
    export(tmp_path / "inf.fz", wm=wm)
    clean, spoiled = loadmat_gz(tmp_path / "clean.fz"), loadmat_gz(tmp_path / "inf.fz")

    def decoded(records):
        slope, inter = records["odf0.slope"][0, 0], records["odf0.inter"][0, 0]
        assert np.isfinite(slope) and np.isfinite(inter)
        return records["odf0"] * slope + inter, slope

    a, slope_a = decoded(clean)
    b, slope_b = decoded(spoiled)
    assert a.shape == b.shape
    # Only the voxel with the infinite coefficient (one column: one voxel's
    # samples) differs by more than the two quantisation steps.
    differing = np.flatnonzero((np.abs(a - b) > slope_a + slope_b).any(axis=0))
    assert len(differing) <= 1
    assert np.isfinite(b).all() and b.max() > 0


def test_pam5(tmp_path):
    pam_io = pytest.importorskip("dipy.io.peaks")
    export(tmp_path / "out.pam5")
    pam = pam_io.load_pam(str(tmp_path / "out.pam5"))
    assert pam.shm_coeff.shape == SHAPE + (N_SH,)
    mask, wm, _, _, _ = inputs()
    # One fixel per single-fibre voxel.
    has_peak = np.abs(pam.peak_values).max(axis=-1) > 0
    assert np.array_equal(has_peak, (np.abs(wm).sum(axis=-1) > 0) & mask)


def mrinfo(path, option):
    out = subprocess.run(["mrinfo", "-quiet", str(path), option], check=True, capture_output=True, text=True)
    return out.stdout.split()


@needs_mrtrix
@pytest.mark.parametrize("name", ["out.mif", "out.mif.gz", "out.nii", "out.nii.gz"])
def test_sh_image(tmp_path, name):
    export(tmp_path / name)
    assert mrinfo(tmp_path / name, "-size") == ["4", "3", "2", "15"]
    assert os.listdir(tmp_path) == [name]


@needs_mrtrix
@pytest.mark.parametrize("container, ext", [("nifti", "nii"), ("mif", "mif")])
def test_fixel_directory(tmp_path, container, ext):
    target = tmp_path / "fixels"
    export(target, format="mrtrix-fixel-dir", fixel_container=container)
    files = set(os.listdir(target))
    assert {f"index.{ext}", f"directions.{ext}"} <= files
    data = sorted(files - {f"index.{ext}", f"directions.{ext}"})
    assert data, files
    count = tmp_path / "count.mif"
    subprocess.run(["fixel2voxel", "-quiet", str(target / data[0]), "count", str(count)], check=True,
                   capture_output=True)
    assert mrinfo(count, "-size")[:3] == ["4", "3", "2"]
    out = subprocess.run(["mrstats", "-quiet", str(count), "-output", "mean"], check=True, capture_output=True,
                         text=True)
    assert float(out.stdout.split()[0]) * 24 == pytest.approx(17)
    assert int(mrinfo(target / f"directions.{ext}", "-size")[0]) == 17


def test_empty_mask_writes_an_empty_container(tmp_path):
    export(tmp_path / "d", mask=np.zeros(SHAPE, dtype=bool), format="tul-directory")
    header, load = read_tul_directory(tmp_path / "d")
    assert header["NB_VOXELS"] == 0 and header["NB_PEAKS"] == 0
    assert load("offsets.uint32", np.uint32).ravel().tolist() == [0]


def test_overwrite(tmp_path):
    target = tmp_path / "out.tul"
    target.write_bytes(b"old")
    with pytest.raises(ValueError) as info:
        export(target)
    assert str(info.value) == f"refusing to overwrite existing {target} \u2014 pass overwrite=True to replace"
    assert target.read_bytes() == b"old"
    assert export(target, overwrite=True) is None
    assert zipfile.is_zipfile(target)


def test_permuted_affine_reports_canonical_shapes(tmp_path):
    swap = np.array([[0, 1, 0, 0], [1, 0, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]], dtype=np.float64)
    gm = np.zeros((4, 3, 1), dtype=np.float32)
    with pytest.raises(ValueError) as info:
        export(tmp_path / "x.tul", affine=swap, gm=gm)
    assert str(info.value) == (
        "tissue volumes do not share spatial shape [3, 4, 2]: wm=[3, 4, 2, 15] gm=[3, 4, 1, 1] csf=[3, 4, 2, 1]"
    )
    assert os.listdir(tmp_path) == []


def test_permuted_affine_writes_the_canonical_grid(tmp_path):
    swap = np.array([[0, 2, 0, 0], [2, 0, 0, 0], [0, 0, 2, 0], [0, 0, 0, 1]], dtype=np.float64)
    export(tmp_path / "d", affine=swap, format="tul-directory")
    header, load = read_tul_directory(tmp_path / "d")
    assert header["DIMENSIONS"] == [3, 4, 2]
    mask, _, gm, _, _ = inputs()
    canonical = np.transpose(gm, (1, 0, 2))
    assert np.array_equal(load("dpv/gm.float32", np.float32).ravel(), canonical[np.transpose(mask, (1, 0, 2))])


@pytest.mark.parametrize(
    "n_coef, lmax, prefix, detail",
    [
        (46, 8, "sphere sampling plan: ", "coefficient count 46 is not a feasible MRtrix SH cardinality"),
        (45, 6, "TUL validation failed: ", ""),
        (0, 0, "WM FOD volume has no SH coefficients", ""),
    ],
)
def test_coefficient_count_refusals(tmp_path, n_coef, lmax, prefix, detail):
    wm = np.zeros(SHAPE + (n_coef,), dtype=np.float32)
    with pytest.raises(ValueError) as info:
        export(tmp_path / "x.tul", wm=wm, lmax=lmax)
    assert str(info.value).startswith(prefix) and detail in str(info.value)
    assert os.listdir(tmp_path) == []


def test_channel_check_comes_after_canonicalisation(tmp_path):
    # A 3-D gm is required by the binding; the channel rule is reached through
    # the core only, so here a mismatching csf shape is checked instead.
    csf = np.zeros((4, 2, 2), dtype=np.float32)
    with pytest.raises(ValueError, match=r"^tissue volumes do not share spatial shape \[4, 3, 2\]"):
        export(tmp_path / "x.tul", csf=csf)


# Binding.


def bad_call(tmp_path, **override):
    m, w, g, c, (rw, rg, rc) = inputs()
    args = dict(path=str(tmp_path / "x.tul"), affine=np.eye(4), mask=m, wm=w, gm=g, csf=c, lmax_wm=LMAX,
                wm_response=rw, gm_response=rg, csf_response=rc)
    args.update(override)
    return _orvane.ss3t_export(**args)


@pytest.mark.parametrize(
    "override, name",
    [
        ({"gm": np.zeros(SHAPE + (1,), np.float32)}, "gm"),
        ({"wm": np.zeros(SHAPE + (N_SH,), np.float64)}, "wm"),
        ({"mask": np.ones(SHAPE, np.uint8)}, "mask"),
        ({"affine": np.eye(4, dtype=np.float32)}, "affine"),
        ({"wm_response": (np.ones((1, 3)), 4, 0)}, "wm_response"),
        ({"gm_response": [np.ones((1, 1)), 0]}, "gm_response"),
        ({"csf_response": (np.ones((1, 1)), 0.0)}, "csf_response"),
        ({"path": bytearray(b"x.tul")}, "path"),
        ({"fixel_container": None}, "fixel_container"),
        ({"format": 3}, "format"),
        ({"overwrite": 1}, "overwrite"),
    ],
)
def test_binding_type_errors(tmp_path, override, name):
    with pytest.raises(TypeError, match=rf"^argument '{name}': "):
        bad_call(tmp_path, **override)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("override, message", [
    ({"lmax_wm": -1}, "lmax_wm must be an integer \u2265 0, got -1"),
    ({"wm_response": (np.ones((1, 3)), -4)}, "wm_response lmax must be an integer \u2265 0, got -4"),
])
def test_negative_integers_are_refused_by_name(tmp_path, override, message):
    with pytest.raises(ValueError) as raised:
        bad_call(tmp_path, **override)
    assert str(raised.value) == message
    assert os.listdir(tmp_path) == []


# An lmax_wm whose coefficient count no 64-bit size holds is refused before
# that count is formed; a WM response's lmax must name its columns. Neither
# is left to the container's validation, which would print the count of
# 2^63 as a 38-digit number.
@pytest.mark.parametrize("override, message", [
    ({"lmax_wm": 2**63}, "lmax_wm must be an integer \u2264 6074000998, got 9223372036854775808"),
    ({"lmax_wm": 6074000999}, "lmax_wm must be an integer \u2264 6074000998, got 6074000999"),
    ({"lmax_wm": 2**64 - 1}, "lmax_wm must be an integer \u2264 6074000998, got 18446744073709551615"),
    ({"wm_response": (np.ones((2, 3)), 8)},
     "wm_response lmax must lie in [4, 5] for 3 zonal coefficients per row, got 8"),
    ({"wm_response": (np.ones((2, 3)), 0)},
     "wm_response lmax must lie in [4, 5] for 3 zonal coefficients per row, got 0"),
])
def test_degrees_that_name_no_coefficients_are_refused_by_name(tmp_path, override, message):
    with pytest.raises(ValueError) as raised:
        bad_call(tmp_path, **override)
    assert str(raised.value) == message
    assert os.listdir(tmp_path) == []


def test_the_largest_degree_a_size_holds_reaches_the_validation(tmp_path):
    # Its count fits 64 bits, and the container's check names it exactly, in
    # the SH image (the formats that hold peaks refuse it before: below).
    with pytest.raises(ValueError) as raised:
        bad_call(tmp_path, path=str(tmp_path / "x.mif"), lmax_wm=6074000998)
    assert str(raised.value) == ("TUL validation failed: format error: SH array 'coefficients' has 15 columns, expected "
                                 "18446744070963499500 for order 6074000998 (full_basis=false)")
    assert os.listdir(tmp_path) == []


def _fibre_along_z(lmax):
    wm = np.zeros(SHAPE + ((lmax + 1) * (lmax + 2) // 2,), np.float32)
    wm[...] = tournier_row((0.0, 0.0, 1.0), lmax)
    return wm


@pytest.mark.parametrize("name, options", [
    ("x.tul", {}), ("x.tuld", {"format": "tul-directory"}), ("x.fz", {}), ("x.pam5", {}),
    ("fixels", {"format": "mrtrix-fixel-dir"}),
])
@pytest.mark.parametrize("lmax", [21, 22, 1000, 6074000998])
def test_peak_degrees_past_20_are_refused_before_any_work(tmp_path, name, options, lmax):
    with pytest.raises(ValueError) as raised:
        bad_call(tmp_path, path=str(tmp_path / name), lmax_wm=lmax, wm=np.zeros(SHAPE + (1,), np.float32), **options)
    assert str(raised.value) == (f"lmax_wm must be an integer ≤ 20 where peaks are extracted, got {lmax}: the peak "
                                 "search serves SH degrees up to 20; choose format \"mrtrix-sh-image\" to write the "
                                 "FOD alone")
    assert os.listdir(tmp_path) == []


def test_degree_20_gives_its_peaks_and_the_sh_image_takes_any_degree(tmp_path):
    # A fibre along z at degree 20: one peak per voxel of the mask, along z.
    export(tmp_path / "x.tuld", wm=_fibre_along_z(20), lmax=20, format="tul-directory")
    _, load = read_tul_directory(tmp_path / "x.tuld")
    directions = load("directions.3.float32", "float32", 3)
    assert len(directions) == SHAPE[0] * SHAPE[1] * SHAPE[2] - 1
    assert np.all(np.abs(directions[:, 2]) > 1 - 1e-6)
    # The SH image holds no peak: a degree past 20 is written as it is.
    export(tmp_path / "x.mif", wm=_fibre_along_z(22), lmax=22)
    assert (tmp_path / "x.mif").exists()


def test_keyword_only_parameters(tmp_path):
    m, w, g, c, (rw, rg, rc) = inputs()
    with pytest.raises(TypeError):
        _orvane.ss3t_export(str(tmp_path / "x"), np.eye(4), m, w, g, c, LMAX, rw, rg, rc, "tul-directory")


def test_fixel_container_before_affine(tmp_path):
    with pytest.raises(ValueError) as info:
        bad_call(tmp_path, affine=np.eye(4)[:3], fixel_container="MIF")
    assert str(info.value) == "fixel_container must be 'nifti' or 'mif', got \"MIF\""
    with pytest.raises(ValueError) as info:
        bad_call(tmp_path, affine=np.eye(4)[:3])
    assert str(info.value) == "affine must be 4x4, got [3, 4]"
    with pytest.raises(ValueError, match=r"^cannot infer the output format from "):
        bad_call(tmp_path, path=str(tmp_path / "plain"))
    assert os.listdir(tmp_path) == []


def test_path_like_and_strided_inputs(tmp_path):
    m, w, g, c, (rw, rg, rc) = inputs()
    wm_f = np.asfortranarray(w)
    _orvane.ss3t_export(tmp_path / "a.tul", np.eye(4), m, wm_f, g, c, LMAX, rw, rg, rc)
    _orvane.ss3t_export(tmp_path / "b.tul", np.eye(4), m, w, g, c, LMAX, rw, rg, rc)
    a = zipfile.ZipFile(tmp_path / "a.tul")
    b = zipfile.ZipFile(tmp_path / "b.tul")
    assert a.read("sh/coefficients.15.float32") == b.read("sh/coefficients.15.float32")


CALLING_THREAD_SCRIPT = """
import os
import sys

import numpy as np

import _orvane


def threads():
    return len(os.listdir("/proc/self/task"))


shape = (40, 40, 30)  # a WM volume of several MiB
mask = np.zeros(shape, dtype=bool)
mask[:5, :4, :3] = True
wm = np.zeros(shape + (15,), dtype=np.float32)
wm[..., 0] = 1.0
wm[..., 3] = 0.5
gm = np.ones(shape, dtype=np.float32)
responses = [(np.array([[1.0, -0.5, 0.2]]), 4), (np.array([[0.7]]), 0), (np.array([[2.0]]), 0)]
before = threads()
for name in sys.argv[2:]:
    _orvane.ss3t_export(os.path.join(sys.argv[1], name), np.eye(4), mask, wm, gm, gm, 4, *responses)
print(before, threads())
"""


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="needs /proc/self/task")
def test_runs_on_the_calling_thread(tmp_path):
    """No thread is started by the export, whatever the format: the process
    has as many threads after the exports as before them."""
    import sys

    names = ["out.nii.gz", "out.mif", "out.tul", "out.fz", "out.pam5"]
    # The child imports the module under test from where this process does.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    out = subprocess.run([sys.executable, "-c", CALLING_THREAD_SCRIPT, str(tmp_path), *names], check=True,
                         capture_output=True, text=True, env=env).stdout.split()
    assert sorted(os.listdir(tmp_path)) == sorted(names)
    assert out[0] == out[1]


# A WM FOD beyond single precision.


def scaled_fod_inputs(voxel, exponent):
    """Single fibres of lmax 8 along x, y or z, one voxel's row times 2**exponent."""
    mask, _, gm, csf, _ = inputs()
    mask[:] = True
    axes = [(1, 0, 0), (0, 1, 0), (0, 0, 1)]
    wm = np.zeros(SHAPE + (45,), dtype=np.float32)
    for index in np.ndindex(SHAPE):
        wm[index] = tournier_row(axes[sum(index) % 3], 8) * (0.5 + 0.1 * index[0])
    wm[voxel] = np.ldexp(tournier_row((1, 2, 2), 8), exponent)
    return mask, wm, gm, csf


@pytest.mark.parametrize("form", ["tul-directory", "mrtrix-fixel-dir", "dipy-pam5", "dsistudio-fz"])
def test_a_fod_whose_peak_passes_float32_is_refused_naming_the_voxel(tmp_path, form):
    # Coefficients of at most 2.0e38, values up to 6.1e38 at the fibre: the
    # peak amplitude cannot be held. The voxel is named on the caller's grid
    # (here reversed along x on the way to RAS+).
    mask, wm, gm, csf = scaled_fod_inputs((2, 1, 0), 127)
    assert np.all(np.isfinite(wm))
    target = tmp_path / "out"
    with pytest.raises(ValueError, match=r"^the WM FOD of voxel \(2, 1, 0\) exceeds the float32 range"):
        export(target, affine=np.diag([-1.0, 1.0, 1.0, 1.0]), mask=mask, wm=wm, gm=gm, csf=csf, lmax=8, format=form)
    assert os.listdir(tmp_path) == []
    # The SH image holds no peak: it is written.
    export(tmp_path / "sh.mif", mask=mask, wm=wm, gm=gm, csf=csf, lmax=8, format="mrtrix-sh-image")
    assert os.listdir(tmp_path) == ["sh.mif"]


def test_a_fod_within_float32_keeps_its_peaks_at_any_scale(tmp_path):
    # A power of two scales the series' values, and so the climbs' values,
    # exactly: the peak of the voxel at 2**100 is the one at 2**0 times that,
    # bit for bit, in the same direction.
    found = {}
    for exponent in (0, 100):
        mask, wm, gm, csf = scaled_fod_inputs((2, 1, 0), exponent)
        root = tmp_path / f"e{exponent}"
        export(root, mask=mask, wm=wm, gm=gm, csf=csf, lmax=8, format="tul-directory")
        _, load = read_tul_directory(root)
        offsets = load("offsets.uint32", np.uint32).ravel()
        voxel = int(np.ravel_multi_index((2, 1, 0), SHAPE))
        rows = slice(offsets[voxel], offsets[voxel + 1])
        found[exponent] = (load("directions.3.float32", np.float32, 3)[rows],
                           load("dpf/amplitude.float32", np.float32).ravel()[rows])
    assert len(found[0][1]) == 1
    assert np.array_equal(found[100][0], found[0][0])
    assert np.array_equal(found[100][1], np.ldexp(found[0][1], 100))
