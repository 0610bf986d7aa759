"""Peaks of broad lobes near the rim of the sampled half, through both
exports and every fixel format: each fibre written once, where the ODF has
its maximum (DIPY's peak_directions on a dense sphere), and every per-peak
value (amplitude, QA, dispersion) beside its own peak, as each format's peer
reads it back (our directory by its layout, nibabel after mrconvert, DIPY's
PAM5 reader, scipy.io for DSI Studio)."""

import gzip
import json
import shutil
import subprocess

import numpy as np
import pytest

import _orvane
from sphere_points import fibonacci_directions

needs_mrtrix = pytest.mark.skipif(shutil.which("mrconvert") is None, reason="MRtrix3 not installed")

# Fibre axes (polar, azimuth in degrees) per voxel: single fibres 20-35
# degrees above the rim, whose lobes rise towards the rim on the far side of
# the half too, a crossing with one such fibre, and a fibre along z.
FIBRES = [[(55, 17)], [(60, 71)], [(65, 200)], [(70, 300)], [(60, 40), (20, 150)], [(0, 0)]]


def axis(theta_deg, phi_deg):
    t, p = np.radians(theta_deg), np.radians(phi_deg)
    return np.array([np.sin(t) * np.cos(p), np.sin(t) * np.sin(p), np.cos(t)])


def axial_deg(a, b):
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    c = abs(np.dot(a, b)) / (np.linalg.norm(a) * np.linalg.norm(b))
    return np.degrees(np.arccos(min(1.0, c)))


def tournier(directions, lmax):
    from dipy.reconst.shm import real_sh_tournier

    d = np.asarray(directions, np.float64).reshape(-1, 3)
    d = d / np.linalg.norm(d, axis=1, keepdims=True)
    basis, _, _ = real_sh_tournier(lmax, np.arccos(np.clip(d[:, 2], -1, 1)), np.arctan2(d[:, 1], d[:, 0]),
                                   legacy=False)
    return basis


def dense_maxima(sh_row, lmax):
    """The ODF's maxima on a dense sphere under the finder's rule."""
    from dipy.data import get_sphere
    from dipy.direction import peak_directions

    sphere = get_sphere(name="repulsion724").subdivide(n=1)
    odf = tournier(sphere.vertices, lmax) @ np.asarray(sh_row, np.float64)
    directions, _, _ = peak_directions(odf, sphere, relative_peak_threshold=0.5, min_separation_angle=25)
    return directions


def shore_inputs():
    from dipy.core.gradients import gradient_table
    from dipy.sims.voxel import multi_tensor

    rng = np.random.default_rng(3)
    g = rng.normal(size=(90, 3))
    g /= np.linalg.norm(g, axis=1)[:, None]
    bvals = np.r_[0.0, 0.0, np.repeat([1000.0, 2000.0, 3000.0], 30)]
    bvecs = np.vstack([np.zeros((2, 3)), g])
    table = gradient_table(bvals, bvecs=bvecs, big_delta=0.03, small_delta=0.01, b0_threshold=50)
    evals = np.array([[0.0017, 0.0003, 0.0003]] * 2)
    data = []
    for fibres in FIBRES:
        signal, _ = multi_tensor(table, evals, S0=100.0, angles=(fibres * 2)[:2], fractions=[50, 50], snr=None)
        data.append(signal)
    data = np.asarray(data, np.float32).reshape(len(FIBRES), 1, 1, -1)
    fit = _orvane.shore_fit(data, bvals, bvecs, np.ones(data.shape[:3], bool), big_delta=0.03, small_delta=0.01,
                            radial_order=6, zeta=700.0, regularization="l2")
    return np.ascontiguousarray(fit["coefficients"], dtype=np.float32)


SS3T_LMAX = 4


def ss3t_wm():
    """Each voxel's lobes (u . d)^4 as an exact series of degree 4, each
    voxel's scaled apart from the others'."""
    dense = fibonacci_directions(2000)
    basis = tournier(dense, SS3T_LMAX)
    rows = []
    for j, fibres in enumerate(FIBRES):
        weights = [(1.0 + 0.1 * j) * w for w in (1.0, 0.8)][: len(fibres)]
        samples = sum(w * (dense @ axis(*f)) ** 4 for w, f in zip(weights, fibres))
        rows.append(np.linalg.lstsq(basis, samples, rcond=None)[0])
    return np.asarray(rows, np.float32).reshape(len(FIBRES), 1, 1, -1)


def export(kind, path, **options):
    if kind == "shore":
        _orvane.shore_export(str(path), EXPORT_INPUTS["shore"], np.eye(4), 6, 700.0, global_normalize=False,
                             microstructure=False, **options)
    else:
        wm = EXPORT_INPUTS["ss3t"]
        shape = wm.shape[:3]
        tissue = np.full(shape, 0.1, np.float32)
        _orvane.ss3t_export(str(path), np.eye(4), np.ones(shape, bool), wm, tissue, tissue, SS3T_LMAX,
                            (np.array([[1.0, -0.5, 0.2]]), 4), (np.array([[0.7]]), 0), (np.array([[2.0]]), 0),
                            **options)


EXPORT_INPUTS = {}


@pytest.fixture(scope="module", params=["shore", "ss3t"])
def kind(request):
    if request.param not in EXPORT_INPUTS:
        EXPORT_INPUTS[request.param] = shore_inputs() if request.param == "shore" else ss3t_wm()
    return request.param


def read_array(path):
    parts = path.name.split(".")
    values = np.fromfile(path, dtype=np.dtype(parts[-1]).newbyteorder("<"))
    return values.reshape(-1, int(parts[1])) if len(parts) == 3 else values


def directory_fixels(root):
    """Per voxel: (directions, {dpf name: values}) from the directory, and
    the SH rows with their degree."""
    header = json.loads((root / "header.json").read_text())
    offsets = read_array(root / "offsets.uint32")
    directions = read_array(root / "directions.3.float32")
    dpf = {p.name.split(".")[0]: read_array(p) for p in (root / "dpf").iterdir()}
    sh_file = next((root / "sh").iterdir())
    voxels = []
    for j in range(len(offsets) - 1):
        s = slice(offsets[j], offsets[j + 1])
        voxels.append((directions[s], {name: values[s] for name, values in dpf.items()}))
    return voxels, read_array(sh_file), header["SH_ORDER"]


@pytest.fixture(scope="module")
def reference(kind, tmp_path_factory):
    root = tmp_path_factory.mktemp(kind) / "c.tuld"
    export(kind, root, format="tul-directory")
    return directory_fixels(root)


def test_each_fibre_once_at_the_maxima_of_the_odf(kind, reference):
    voxels, sh, lmax = reference
    assert len(voxels) == len(FIBRES)
    scales = []
    for j, ((directions, values), fibres) in enumerate(zip(voxels, FIBRES)):
        truth = dense_maxima(sh[j], lmax)
        assert len(directions) == len(truth) == len(fibres), j
        for d in directions:
            # The dense sphere's vertices lie up to about 2.5 degrees apart.
            assert min(axial_deg(d, t) for t in truth) < 3.0, j
            # Broad lobes that overlap pull each other's maxima off their axes.
            assert min(axial_deg(d, axis(*f)) for f in fibres) < 10.0, j
        # Each value belongs to its own peak: the series there.
        series = tournier(directions, lmax) @ sh[j].astype(np.float64)
        np.testing.assert_allclose(values["amplitude"], series, rtol=1e-4, err_msg=str(j))
        if "qa" in values:
            # QA: the amplitude over the voxel's smallest sample on the
            # half, all over one scale.
            import _orvane_test_peaks as peaks

            smallest = (tournier(peaks.hemisphere(), lmax) @ sh[j].astype(np.float64)).min()
            scales.extend((values["amplitude"] - smallest) / values["qa"])
        assert np.all(np.isfinite(values["dispersion"]) & (values["dispersion"] > 0))
    if kind == "shore":
        assert len(scales) == 7
        np.testing.assert_allclose(scales, scales[0], rtol=1e-4)
    # The crossing's two lobes have dispersions of their own.
    assert voxels[4][1]["dispersion"][0] != voxels[4][1]["dispersion"][1]


def same_fixels(voxel, directions, values, names, tolerance_deg=1e-5):
    """Each written fixel matches one directory fixel in direction (within
    the tolerance) and in every named value."""
    ref_directions, ref_values = voxel
    assert len(directions) == len(ref_directions)
    used = set()
    for k, d in enumerate(directions):
        match = min(range(len(ref_directions)), key=lambda i: axial_deg(d, ref_directions[i]))
        assert axial_deg(d, ref_directions[match]) < tolerance_deg
        used.add(match)
        for name, ref_name in names.items():
            assert values[name][k] == pytest.approx(ref_values[ref_name][match], rel=1e-6), name
    assert len(used) == len(ref_directions)


def test_pam5_peaks_and_values(kind, reference, tmp_path):
    from dipy.io.peaks import load_pam

    export(kind, tmp_path / "c.pam5")
    pam = load_pam(str(tmp_path / "c.pam5"))
    voxels = reference[0]
    dirs = pam.peak_dirs.reshape(len(FIBRES), -1, 3)
    peak_values = pam.peak_values.reshape(len(FIBRES), -1)
    indices = pam.peak_indices.reshape(len(FIBRES), -1)
    for j, voxel in enumerate(voxels):
        n = int(np.count_nonzero(indices[j] >= 0))
        assert np.all(peak_values[j, n:] == 0) and np.all(dirs[j, n:] == 0)
        # Each peak is stored as the sphere vertex its index names, the vertex
        # nearest the refined direction.
        np.testing.assert_allclose(dirs[j, :n], pam.sphere.vertices[indices[j, :n]], rtol=0, atol=1e-6)
        for d in voxel[0]:
            assert np.argmax(np.abs(pam.sphere.vertices @ d)) in indices[j, :n]
        same_fixels(voxel, dirs[j, :n], {"amplitude": peak_values[j, :n]}, {"amplitude": "amplitude"},
                    tolerance_deg=10.0)


@needs_mrtrix
def test_fixel_folder_peaks_and_values(kind, reference, tmp_path):
    nib = pytest.importorskip("nibabel")
    folder = tmp_path / "fixels"
    export(kind, folder, format="mrtrix-fixel-dir", fixel_container="nifti")

    def read(name, strides):
        plain = tmp_path / f"plain_{name}"
        subprocess.run(["mrconvert", "-quiet", "-strides", strides, str(folder / name), str(plain)], check=True)
        return np.asanyarray(nib.load(str(plain)).dataobj)

    index = read("index.nii", "1,2,3,4").reshape(len(FIBRES), 2)
    directions = read("directions.nii", "1,2,3").reshape(-1, 3)
    data = {p.name[:-4]: read(p.name, "1,2,3").ravel() for p in folder.iterdir()
            if p.name not in ("index.nii", "directions.nii")}
    assert {"peak_amp", "dispersion"} <= set(data)
    names = {"peak_amp": "amplitude", "dispersion": "dispersion"}
    if kind == "shore":
        names["qa"] = "qa"
    for j, voxel in enumerate(reference[0]):
        count, first = index[j]
        s = slice(first, first + count)
        same_fixels(voxel, directions[s], {name: values[s] for name, values in data.items()}, names)


def test_dsistudio_peaks_and_values(kind, reference, tmp_path):
    import scipy.io

    export(kind, tmp_path / "c.fib.gz")
    with gzip.open(tmp_path / "c.fib.gz") as f:
        fib = scipy.io.loadmat(f)
    vertices = fib["odf_vertices"].T
    n_ranks = len([k for k in fib if k.startswith("index")])
    per_rank = {name: [fib[f"{name}{r}"].ravel() for r in range(n_ranks)]
                for name in ("fa", "index", "dispersion", "qa") if f"{name}0" in fib}
    lps = np.array([-1.0, -1.0, 1.0])
    for j, (ref_directions, ref_values) in enumerate(reference[0]):
        # The records' voxel order is their own: find this voxel by its
        # largest peak (distinct in every voxel here).
        where = np.flatnonzero(per_rank["fa"][0] == ref_values["amplitude"].max())
        assert len(where) == 1, j
        v = where[0]
        ranks = [r for r in range(n_ranks) if per_rank["fa"][r][v] > 0]
        assert len(ranks) == len(ref_directions), j
        # Largest first, each value with the fixel whose direction is stored.
        order = np.argsort(-ref_values["amplitude"], kind="stable")
        for r, k in zip(ranks, order):
            assert per_rank["fa"][r][v] == ref_values["amplitude"][k]
            if "dispersion" in per_rank:
                assert per_rank["dispersion"][r][v] == ref_values["dispersion"][k]
            if "qa" in per_rank and "qa" in ref_values:
                assert per_rank["qa"][r][v] == ref_values["qa"][k]
            d = ref_directions[k] * lps
            assert per_rank["index"][r][v] == np.argmax(np.abs(vertices @ d)), (j, r)
