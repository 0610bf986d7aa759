"""Every peak an export writes is a maximum of its ODF's SH series, on real
acquisitions: DIPY's three small sets fitted by SHORE (l2 and the default)
and SS3T as the single-shell example runs it. A maximum is judged as a
reader would: no point of a ring 0.005 rad around the written direction
lies at or above it, on the same SH. The peaks are read back from the tul
directory, from the MRtrix fixel folder (through mrconvert and nibabel),
and from PAM5 and DSI Studio's .fib.gz, which store each peak as a sphere
vertex: there each stored vertex must be the nearest one to a peak that
passes. Nearly flat maxima too: girdles with bumps of 1e-3 of l0, whose
rings rise only along a narrow arc where a peak stands aside."""

import gzip
import json
import shutil
import subprocess

import numpy as np
import pytest

import _orvane
from test_export_peaks_rim import read_array, tournier

# Sweeps real ODFs against a dense reference (see pyproject.toml's markers).
pytestmark = pytest.mark.dense_sweeps

needs_mrtrix = pytest.mark.skipif(shutil.which("mrconvert") is None, reason="MRtrix3 not installed")

RING_RADIUS = 0.005
RING_POINTS = 360


def rings(directions):
    """(n, RING_POINTS, 3): the ring around each unit direction."""
    d = np.asarray(directions, np.float64)
    d = d / np.linalg.norm(d, axis=1, keepdims=True)
    helper = np.eye(3)[np.argmin(np.abs(d), axis=1)]
    e1 = np.cross(d, helper)
    e1 /= np.linalg.norm(e1, axis=1, keepdims=True)
    e2 = np.cross(d, e1)
    b = 2 * np.pi * np.arange(RING_POINTS) / RING_POINTS
    return (np.cos(RING_RADIUS) * d[:, None, :]
            + np.sin(RING_RADIUS) * (np.cos(b)[None, :, None] * e1[:, None, :] + np.sin(b)[None, :, None] * e2[:, None, :]))


def not_maxima(directions, sh_rows, lmax):
    """Indices of the peaks (one SH row each) with a ring point not below them."""
    directions = np.asarray(directions, np.float64).reshape(-1, 3)
    if len(directions) == 0:
        return []
    sh_rows = np.asarray(sh_rows, np.float64)
    centre = np.einsum("nc,nc->n", tournier(directions, lmax), sh_rows)
    around = np.einsum("npc,nc->np", tournier(rings(directions).reshape(-1, 3), lmax).reshape(
        len(directions), RING_POINTS, -1), sh_rows)
    return list(np.flatnonzero(np.any(around >= centre[:, None], axis=1)))


def load_set(name):
    import nibabel as nib
    from dipy.data import get_fnames

    fdata, fbval, fbvec = get_fnames(name=name)
    data = np.asarray(nib.load(str(fdata)).get_fdata(), np.float32)
    bvals = np.loadtxt(fbval)
    bvecs = np.loadtxt(fbvec)
    return data, bvals, np.ascontiguousarray(bvecs.T if bvecs.shape[0] == 3 else bvecs)


def shore_run(name, options):
    data, bvals, bvecs = load_set(name)
    mask = np.asarray(_orvane.b0_mask(data, bvals), bool)
    fit = _orvane.shore_fit(data, bvals, bvecs, mask, radial_order=6, zeta=700.0, **options)
    coefficients = np.ascontiguousarray(fit["coefficients"], np.float32)
    return lambda path, **kw: _orvane.shore_export(str(path), coefficients, np.eye(4), 6, 700.0, mask,
                                                   microstructure=False, **kw), mask


def ss3t_run():
    data, bvals, bvecs = load_set("small_64D")
    mask = np.asarray(_orvane.b0_mask(data, bvals), bool)
    dti = _orvane.dti_fit_restore(data, bvals, bvecs, mask)
    resp = _orvane.estimate_responses(data, bvals, bvecs, mask, dti, erode=0, sfwm_pct=5.0, gm_pct=10.0,
                                      csf_pct=20.0)
    responses = (resp["wm"], resp["gm"], resp["csf"])
    fit = _orvane.ss3t_fit(data, bvals, bvecs, mask, *responses, icls_max_iter=1000)
    wm, gm, csf, _ = _orvane.mtnormalise(fit["wm"], fit["gm"], fit["csf"], mask)
    return lambda path, **kw: _orvane.ss3t_export(str(path), np.eye(4), mask, wm, gm, csf, fit["lmax_wm"],
                                                  *responses, **kw), mask


RUNS = [("small_64D", "l2"), ("small_64D", "default"), ("small_101D", "l2"), ("small_101D", "default"),
        ("small_25", "l2"), ("small_25", "default"), ("small_64D", "ss3t")]


@pytest.fixture(scope="module", params=RUNS, ids=[f"{s}-{f}" for s, f in RUNS])
def run(request, tmp_path_factory):
    name, fit = request.param
    if fit == "ss3t":
        export, mask = ss3t_run()
    else:
        export, mask = shore_run(name, dict(regularization="l2") if fit == "l2" else {})
    root = tmp_path_factory.mktemp(f"{name}-{fit}")
    export(root / "c.tuld", format="tul-directory")
    header = json.loads((root / "c.tuld" / "header.json").read_text())
    offsets = read_array(root / "c.tuld" / "offsets.uint32")
    return dict(export=export, mask=mask, root=root, lmax=header["SH_ORDER"], offsets=offsets,
                directions=read_array(root / "c.tuld" / "directions.3.float32"),
                sh=read_array(next((root / "c.tuld" / "sh").iterdir())))


def per_peak_rows(run):
    counts = np.diff(run["offsets"])
    return np.repeat(run["sh"], counts, axis=0)


def test_every_peak_of_the_directory_is_a_maximum(run):
    assert len(run["directions"]) > 0
    bad = not_maxima(run["directions"], per_peak_rows(run), run["lmax"])
    assert bad == [], [run["directions"][k].tolist() for k in bad[:5]]
    # Within a voxel, largest first by the refined value.
    amplitude = read_array(run["root"] / "c.tuld" / "dpf" / "amplitude.float32")
    for first, last in zip(run["offsets"][:-1], run["offsets"][1:]):
        assert np.all(np.diff(amplitude[first:last]) <= 0), amplitude[first:last]
    # No peak from an isotropic ODF: its series has no maximum.
    isotropic = np.flatnonzero(np.all(run["sh"][:, 1:] == 0, axis=1))
    assert np.all(np.diff(run["offsets"])[isotropic] == 0)


@needs_mrtrix
def test_every_fixel_is_a_maximum(run):
    import nibabel as nib

    folder = run["root"] / "fixels"
    run["export"](folder, format="mrtrix-fixel-dir", fixel_container="mif")

    def read(name, strides):
        plain = run["root"] / f"plain_{name[:-4]}.nii"
        subprocess.run(["mrconvert", "-quiet", "-force", "-strides", strides, str(folder / name), str(plain)],
                       check=True)
        return np.asanyarray(nib.load(str(plain)).dataobj)

    index = read("index.mif", "1,2,3,4")
    directions = read("directions.mif", "1,2,3").reshape(-1, 3)
    # The masked voxels in C order, as the directory holds them.
    voxels = np.argwhere(run["mask"])
    counts = index[voxels[:, 0], voxels[:, 1], voxels[:, 2], 0]
    firsts = index[voxels[:, 0], voxels[:, 1], voxels[:, 2], 1]
    np.testing.assert_array_equal(counts, np.diff(run["offsets"]))
    order = np.concatenate([np.arange(f, f + c) for f, c in zip(firsts, counts)]).astype(int)
    bad = not_maxima(directions[order], per_peak_rows(run), run["lmax"])
    assert bad == []


def nearest_vertex(directions, vertices):
    return np.argmax(np.abs(np.asarray(directions, np.float64) @ np.asarray(vertices, np.float64).T), axis=1)


def test_pam5_and_fib_hold_the_vertices_of_those_maxima(run):
    from dipy.io.peaks import load_pam
    import scipy.io

    run["export"](run["root"] / "c.pam5")
    pam = load_pam(str(run["root"] / "c.pam5"))
    flat = np.flatnonzero(run["mask"].ravel())
    n = pam.peak_indices.shape[-1]
    indices = pam.peak_indices.reshape(-1, n)[flat]
    counts = np.diff(run["offsets"])
    np.testing.assert_array_equal((indices >= 0).sum(axis=1), np.minimum(counts, n))
    expected = nearest_vertex(run["directions"], pam.sphere.vertices)
    for j, (first, count) in enumerate(zip(run["offsets"][:-1], counts)):
        kept = min(count, n)
        assert sorted(indices[j, :kept]) == sorted(expected[first:first + kept]), j

    run["export"](run["root"] / "c.fib.gz")
    with gzip.open(run["root"] / "c.fib.gz") as f:
        fib = scipy.io.loadmat(f)
    vertices = fib["odf_vertices"].T * np.array([-1.0, -1.0, 1.0])  # LPS to the directory's RAS
    ranks = len([k for k in fib if k.startswith("index") and k[5:].isdigit()])
    fa = np.stack([fib[f"fa{r}"].ravel() for r in range(ranks)], axis=1)
    index = np.stack([fib[f"index{r}"].ravel() for r in range(ranks)], axis=1)
    shape = run["mask"].shape
    half = len(vertices) // 2
    assert np.allclose(vertices[:half], -vertices[half:])
    # Records in LPS voxel order, x fastest.
    for j, (x, y, z) in enumerate(np.argwhere(run["mask"])):
        record = (shape[0] - 1 - x) + shape[0] * ((shape[1] - 1 - y) + shape[1] * z)
        stored = index[record][fa[record] > 0]
        first, count = run["offsets"][j], counts[j]
        kept = min(count, ranks)
        assert len(stored) == kept, j
        # A vertex or its antipode (the sphere's second half): one axis.
        mine = nearest_vertex(run["directions"][first:first + count], vertices) % half
        assert set(stored.astype(int) % half) <= set(mine), j


def girdle_fods(n, lmax, seed):
    """Girdles (an apodised negative spike on a constant) around random axes,
    with two to five bumps of 1e-3 of l0 along the girdle: maxima nearly
    flat along it."""
    rng = np.random.default_rng(seed)
    degrees = np.concatenate([[l] * (2 * l + 1) for l in range(0, lmax + 1, 2)])
    out = np.zeros((n, len(degrees)))
    for i in range(n):
        axis = rng.normal(size=3)
        axis /= np.linalg.norm(axis)
        c = -tournier(axis[None], lmax)[0] * np.exp(-degrees * (degrees + 1) / 30.0)
        c[0] += 2.0
        bumps = rng.normal(size=(rng.integers(2, 6), 3))
        bumps -= np.outer(bumps @ axis, axis)
        spikes = tournier(bumps, lmax) * np.exp(-degrees * (degrees + 1) / 60.0)
        c += 1e-3 * c[0] * spikes.sum(axis=0) / spikes[:, 0].mean()
        out[i] = c
    return out.astype(np.float32)


def test_nearly_flat_maxima_are_written_at_the_maximum(tmp_path):
    lmax = 8
    wm = girdle_fods(300, lmax, 7)
    mask = np.ones((len(wm), 1, 1), bool)
    zeros = np.zeros(mask.shape, np.float32)
    responses = ((np.array([[1.0, -0.5, 0.25, -0.1, 0.05], [0.75, -0.25, 0.125, -0.05, 0.02]]), lmax),
                 (np.array([[0.5], [0.375]]), 0), (np.array([[2.0], [1.5]]), 0))
    _orvane.ss3t_export(str(tmp_path / "c.tuld"), np.eye(4), mask, wm.reshape(len(wm), 1, 1, -1), zeros, zeros,
                        lmax, *responses, format="tul-directory")
    offsets = read_array(tmp_path / "c.tuld" / "offsets.uint32")
    directions = read_array(tmp_path / "c.tuld" / "directions.3.float32")
    sh = read_array(next((tmp_path / "c.tuld" / "sh").iterdir()))
    assert len(directions) > len(wm)
    assert not_maxima(directions, np.repeat(sh, np.diff(offsets), axis=0), lmax) == []
