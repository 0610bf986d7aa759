"""The GFA of `shore_export`: 0 for a constant ODF (a voxel with only l = 0
SHORE coefficients), and DIPY's `gfa` of the ODF the export sampled, on the
hemisphere of the built-in sphere that the DSI Studio files carry, and of
samples given directly, nearly constant ones among them."""

import gzip

import numpy as np
import pytest

import _orvane
import _orvane_test_voxel_peaks as _voxel_peaks

RADIAL_ORDER, ZETA = 6, 700.0


def isotropic_columns():
    """The SHORE columns whose ODF projection has only the l = 0 SH term."""
    n = 72
    unit = np.eye(n, dtype=np.float32).reshape(n, 1, 1, n)
    sh = _orvane.shore_odf_sh(unit, RADIAL_ORDER, ZETA, 6)[:, 0, 0, :]
    columns = np.flatnonzero(~np.any(sh[:, 1:] != 0, axis=1))
    assert len(columns) == RADIAL_ORDER + 1  # one l = 0 term per radial degree
    return columns


def read_tul_array(path):
    parts = path.name.split(".")
    values = np.fromfile(path, dtype=np.dtype(parts[-1]).newbyteorder("<"))
    return values.reshape(-1, int(parts[1])) if len(parts) == 3 else values


@pytest.mark.parametrize("global_normalize", [True, False])
def test_a_constant_odf_has_no_anisotropy(tmp_path, global_normalize):
    # 1000 isotropic voxels of random l = 0 coefficients, beside one
    # anisotropic voxel that sets the global normalisation.
    rng = np.random.default_rng(11)
    shape = (10, 10, 10)
    coefficients = np.zeros(shape + (72,), np.float32)
    iso = isotropic_columns()
    coefficients[..., iso] = rng.normal(size=shape + (len(iso),)) * rng.uniform(0.1, 100.0, shape + (1,))
    coefficients[..., iso[0]] = np.abs(coefficients[..., iso[0]]) + 1.0
    coefficients[0, 0, 0] = rng.normal(size=72)
    out = tmp_path / "iso"
    _orvane.shore_export(str(out), coefficients, np.eye(4), RADIAL_ORDER, ZETA, format="tul-directory",
                         microstructure=False, global_normalize=global_normalize)
    gfa = read_tul_array(out / "dpv" / "gfa.float32")
    sh = read_tul_array(out / "sh" / "coefficients.28.float32")
    constant = ~np.any(sh[:, 1:] != 0, axis=1)
    assert constant.sum() == 999
    np.testing.assert_array_equal(gfa[constant], 0.0)
    assert gfa[~constant][0] > 0.0


def test_gfa_is_dipys_gfa_of_the_sampled_odf(tmp_path):
    import scipy.io
    from dipy.reconst.odf import gfa as dipy_gfa
    from dipy.reconst.shm import sh_to_sf
    from dipy.core.sphere import Sphere

    rng = np.random.default_rng(4)
    shape = (6, 5, 4)
    coefficients = rng.normal(size=shape + (72,)).astype(np.float32)
    coefficients[..., 0] = np.abs(coefficients[..., 0]) + 3.0
    tul, fz = tmp_path / "c.tuld", tmp_path / "c.fz"
    options = dict(microstructure=False, global_normalize=False)
    _orvane.shore_export(str(tul), coefficients, np.eye(4), RADIAL_ORDER, ZETA, format="tul-directory", **options)
    _orvane.shore_export(str(fz), coefficients, np.eye(4), RADIAL_ORDER, ZETA, **options)
    with gzip.open(fz) as f:
        vertices = scipy.io.loadmat(f)["odf_vertices"].T
    # The first half of the built-in sphere is a hemisphere: the second
    # half holds the antipodes.
    half = len(vertices) // 2
    np.testing.assert_allclose(vertices[half:], -vertices[:half], atol=1e-6)
    # The file holds the vertices as (-x, -y, z) of the RAS+ frame.
    hemisphere = Sphere(xyz=vertices[:half].astype(np.float64) * [-1.0, -1.0, 1.0])

    sh = read_tul_array(tul / "sh" / "coefficients.28.float32").astype(np.float64)
    odf = sh_to_sf(sh, hemisphere, sh_order_max=6, basis_type="tournier07", legacy=False)
    expected = dipy_gfa(np.clip(odf, 0.0, None))
    gfa = read_tul_array(tul / "dpv" / "gfa.float32")
    assert len(gfa) == np.prod(shape) and np.ptp(expected) > 0.05
    # The export samples the ODF in float32.
    np.testing.assert_allclose(gfa, expected, rtol=2e-5, atol=2e-6)


def test_gfa_of_given_samples_is_dipys_gfa():
    from dipy.reconst.odf import gfa as dipy_gfa

    rng = np.random.default_rng(3)
    # Functions a few parts in 10⁶ to a few in 1 away from constant (where a
    # variance taken as a difference of two sums would cancel to noise),
    # sparse spikes on zeros, as the clamped ODFs of the exports have, and
    # the sample counts of the hemisphere (321) and of two.
    rows = [2.0 + spread * rng.random(321) for spread in 10.0 ** -rng.uniform(0.0, 6.0, 60)]
    rows += [np.where(rng.random(321) < 0.1, rng.exponential(5.0, 321), 0.0) for _ in range(20)]
    samples = np.array(rows, np.float32)
    pairs = np.array([[1.0, 3.0], [2.5, 2.5 + 2.0**-20], [0.0, 7.0]], np.float32)
    for given in (samples, pairs):
        # DIPY's GFA, in double, of the very float32 samples.
        expected = dipy_gfa(given.astype(np.float64))
        np.testing.assert_allclose(_voxel_peaks.gfa(given), expected, rtol=1e-6, atol=0)
    nearly_constant = _voxel_peaks.gfa(samples[:60])
    assert 0 < nearly_constant.min() < 1e-5 and nearly_constant.max() > 0.1
