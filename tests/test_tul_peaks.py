"""Peaks and FMLS lobes on the built-in hemisphere against peers: DIPY's
peak_directions on the same mesh, MRtrix3's sh2peaks and fod2fixel on the
same SH image."""

import shutil
import subprocess

import numpy as np
import pytest

import _orvane_test_peaks as peaks
import _orvane_test_sh as sh
from sphere_points import fibonacci_directions

LMAX = 8
N_COEF = 45


def axis(theta_deg, phi_deg):
    t, p = np.radians(theta_deg), np.radians(phi_deg)
    return np.array([np.sin(t) * np.cos(p), np.sin(t) * np.sin(p), np.cos(t)])


def axial_angle_deg(a, b):
    c = abs(np.dot(a, b)) / (np.linalg.norm(a) * np.linalg.norm(b))
    return np.degrees(np.arccos(min(1.0, c)))


def random_lobes(rng, n_lobes, max_polar_deg, min_separation_deg):
    """Lobe axes at least `min_separation_deg` apart as axes, amplitudes with
    the largest 1."""
    axes = []
    while len(axes) < n_lobes:
        a = axis(rng.uniform(0, max_polar_deg), rng.uniform(0, 360))
        if all(axial_angle_deg(a, b) >= min_separation_deg for b in axes):
            axes.append(a)
    amplitudes = np.concatenate([[1.0], rng.uniform(0.3, 1.0, n_lobes - 1)])
    return list(zip(amplitudes, axes))


def sample(directions, lobes, power):
    d = directions.astype(np.float64)
    return sum(a * (d @ ax) ** power for a, ax in lobes)


@pytest.mark.parametrize(
    "seed, n_odfs, lobes_per_odf, max_polar_deg, min_separation_deg, powers, least_found",
    [
        # Lobes away from the rim of the half, often two or three a voxel.
        (7, 40, (1, 4), 60.0, 40.0, (12, 16, 24), None),
        # Broad lobes anywhere, many across the rim: a vertex there is judged
        # against its neighbours on the whole sphere, folded onto the half,
        # as DIPY judges it, so no false maxima appear at the rim.
        (37, 120, (1, 3), 90.0, 45.0, (2, 4, 6, 8), 130),
    ],
    ids=["inside", "across-the-rim"],
)
def test_peaks_match_dipy_peak_directions(seed, n_odfs, lobes_per_odf, max_polar_deg, min_separation_deg, powers,
                                          least_found):
    from dipy.core.sphere import HemiSphere
    from dipy.direction import peak_directions

    hemi = peaks.hemisphere()
    dipy_hemi = HemiSphere(xyz=hemi.astype(np.float64))
    rng = np.random.default_rng(seed)
    odfs = []
    for _ in range(n_odfs):
        lobes = random_lobes(rng, int(rng.integers(*lobes_per_odf)), max_polar_deg, min_separation_deg)
        odfs.append(sample(hemi, lobes, int(rng.choice(powers))))
    odfs = np.asarray(odfs, np.float32)
    offsets, directions, values = peaks.find_peaks(odfs)
    found, second_peaks = 0, 0
    for v, odf in enumerate(odfs):
        theirs, their_values, _ = peak_directions(
            odf.astype(np.float64), dipy_hemi, relative_peak_threshold=0.5, min_separation_angle=25
        )
        ours = directions[offsets[v] : offsets[v + 1]]
        assert len(ours) == len(theirs), v
        np.testing.assert_allclose(ours, theirs, rtol=0, atol=1e-7)
        np.testing.assert_allclose(values[offsets[v] : offsets[v + 1]], their_values, rtol=1e-6)
        found += len(ours)
        second_peaks += len(ours) > 1
    assert second_peaks >= 10
    if least_found is not None:
        assert found >= least_found


def test_refined_peaks_climb_from_a_shoulder_at_the_rim():
    """A 60-degree crossing whose weaker fibre lies about 16 degrees above
    the rim: its lobe has no sample that is a maximum over its neighbours on
    the whole sphere, only a rim sample that is one over its neighbours
    within the half (a mesh cut at the rim finds it there). The ODF has the
    maximum all the same (DIPY's peak_directions on a dense sphere), and the
    refined peaks climb to it from that shoulder: both fibres, each once."""
    from dipy.data import get_sphere
    from dipy.direction import peak_directions
    from dipy.reconst.shm import real_sh_tournier
    from scipy.spatial import ConvexHull

    def tournier(directions):
        d = np.asarray(directions, np.float64)
        d = d / np.linalg.norm(d, axis=1, keepdims=True)
        basis, _, _ = real_sh_tournier(LMAX, np.arccos(np.clip(d[:, 2], -1, 1)), np.arctan2(d[:, 1], d[:, 0]),
                                       legacy=False)
        return basis

    fibres = [(1.0, axis(56, 198)), (0.6, axis(77, 260))]
    dense = fibonacci_directions(3000)
    series = np.linalg.lstsq(tournier(dense), sample(dense, fibres, 6), rcond=None)[0].astype(np.float32)
    hemi = peaks.hemisphere()
    odf = (tournier(hemi) @ series.astype(np.float64)).astype(np.float32)

    sphere = get_sphere(name="repulsion724").subdivide(n=1)
    truth, truth_values, _ = peak_directions(tournier(sphere.vertices) @ series.astype(np.float64), sphere,
                                             relative_peak_threshold=0.5, min_separation_angle=25)
    assert len(truth) == 2 and truth_values[1] > 0.6 * truth_values[0]
    assert 10 < np.degrees(np.arcsin(abs(truth[1][2]))) < 25

    # The samples: one maximum over the folded neighbourhoods; on the mesh
    # cut at the rim (the hull's faces within the half), a second one at a
    # rim vertex near the weaker fibre's far end.
    assert len(peaks.find_peaks(odf[None])[1]) == 1
    n = len(hemi)
    hull = ConvexHull(np.vstack([hemi, -hemi]).astype(np.float64))
    within = [set() for _ in range(n)]
    for face in hull.simplices:
        if np.all(face < n):
            for a in face:
                within[a].update(int(b) for b in face if b != a)
    cut_maxima = [i for i in range(n) if odf[i] > 0 and all(odf[i] >= odf[j] for j in within[i])]
    shoulders = [i for i in cut_maxima if odf[i] >= 0.5 * odf.max() and axial_angle_deg(hemi[i], truth[0]) > 25]
    assert len(shoulders) == 1 and abs(hemi[shoulders[0]][2]) < 1e-6
    assert axial_angle_deg(hemi[shoulders[0]], truth[1]) > 10

    offsets, directions, values = peaks.find_refined_peaks(odf[None], series[None], LMAX)
    assert list(offsets) == [0, 2]
    # The dense sphere's vertices lie up to about 2.5 degrees apart.
    for d, t in zip(directions, truth):
        assert axial_angle_deg(d, t) < 2.5
    assert axial_angle_deg(directions[0], directions[1]) > 25
    np.testing.assert_allclose(values, tournier(directions) @ series.astype(np.float64), rtol=1e-5)
    assert values[1] >= 0.5 * values[0]


def crossing_fods(rng, n_voxels, power=16):
    """Least-squares tournier07 fits (lmax 8) of crossing lobes, with the
    lobes of each voxel."""
    dense = fibonacci_directions(3000).astype(np.float32)
    basis = sh.tournier07_matrix(dense, LMAX).astype(np.float64)
    coefficients, configurations = [], []
    for v in range(n_voxels):
        lobes = random_lobes(rng, 1 + v % 3, 90.0, 60.0)
        lobes = [(max(a, 0.6), ax) for a, ax in lobes]
        fit = np.linalg.lstsq(basis, sample(dense, lobes, power), rcond=None)[0]
        coefficients.append(fit)
        configurations.append(lobes)
    return np.asarray(coefficients, np.float32), configurations


def write_sh_image(path, coefficients):
    nib = pytest.importorskip("nibabel")
    image = coefficients.reshape(len(coefficients), 1, 1, N_COEF)
    nib.save(nib.Nifti1Image(image, np.eye(4)), str(path))


def read_image(path):
    nib = pytest.importorskip("nibabel")
    return np.asanyarray(nib.load(str(path)).dataobj)


@pytest.mark.skipif(shutil.which("sh2peaks") is None, reason="MRtrix3 is not installed")
def test_refined_peaks_match_mrtrix_sh2peaks(tmp_path):
    coefficients, configurations = crossing_fods(np.random.default_rng(3), 12)
    write_sh_image(tmp_path / "fod.nii", coefficients)
    subprocess.run(
        ["sh2peaks", "-quiet", "-nthreads", "1", "-num", "3", str(tmp_path / "fod.nii"), str(tmp_path / "peaks.nii")],
        check=True,
    )
    theirs = read_image(tmp_path / "peaks.nii").reshape(len(coefficients), 3, 3)
    amplitudes = sh.tournier07_amplitudes(peaks.hemisphere(), LMAX, coefficients)
    offsets, directions, values = peaks.find_refined_peaks(amplitudes, coefficients, LMAX)
    for v, lobes in enumerate(configurations):
        ours = directions[offsets[v] : offsets[v + 1]]
        ours_values = values[offsets[v] : offsets[v + 1]]
        assert len(ours) == len(lobes), v
        for d, value in zip(ours, ours_values):
            # sh2peaks writes each peak as its direction scaled by its amplitude.
            vectors = theirs[v][np.isfinite(theirs[v][:, 0])]
            lengths = np.linalg.norm(vectors, axis=1)
            match = int(np.argmin([axial_angle_deg(d, w) for w in vectors]))
            assert axial_angle_deg(d, vectors[match]) < 0.05, v
            assert value == pytest.approx(lengths[match], rel=1e-4), v
            assert np.linalg.norm(d) == pytest.approx(1.0, abs=1e-6)


@pytest.mark.skipif(shutil.which("fod2fixel") is None, reason="MRtrix3 is not installed")
def test_lobes_match_mrtrix_fod2fixel(tmp_path):
    # Sharp lobes: where lobes overlap, the coarser mesh draws the border
    # between them a little differently, moving mass from one to the other.
    coefficients, configurations = crossing_fods(np.random.default_rng(11), 24, power=24)
    write_sh_image(tmp_path / "fod.nii", coefficients)
    # The same thresholds on both sides: lobes peaking below 0.1 are the
    # ringing of the truncated series.
    subprocess.run(
        ["fod2fixel", "-quiet", "-nthreads", "1", "-nii", "-fmls_peak_value", "0.1", "-fmls_integral", "0",
         "-fmls_lobe_merge_ratio", "1", "-afd", "afd.nii", str(tmp_path / "fod.nii"), str(tmp_path / "fixels")],
        check=True,
    )
    index = read_image(tmp_path / "fixels" / "index.nii").reshape(len(coefficients), 2)
    afd = read_image(tmp_path / "fixels" / "afd.nii").ravel()
    fixel_directions = read_image(tmp_path / "fixels" / "directions.nii").reshape(-1, 3)

    amplitudes = sh.tournier07_amplitudes(peaks.hemisphere(), LMAX, coefficients)
    lobes = peaks.fmls(amplitudes, peak_threshold=0.1)
    weights = peaks.quadrature_weights()
    assert weights.sum() == pytest.approx(4 * np.pi, rel=1e-6)
    for v, expected in enumerate(configurations):
        count, first = index[v]
        assert len(lobes[v]) == count == len(expected), v
        theirs = list(zip(afd[first : first + count], fixel_directions[first : first + count]))
        for _, _, integral, _, mean_direction in lobes[v]:
            match = min(theirs, key=lambda t: axial_angle_deg(mean_direction, t[1]))
            assert axial_angle_deg(mean_direction, match[1]) < 3.0, v
            assert integral == pytest.approx(match[0], rel=0.02), v
        total = sum(lobe[2] for lobe in lobes[v])
        assert total == pytest.approx(afd[first : first + count].sum(), rel=0.005), v
