"""`shore_export` of coefficients fitted by `shore_fit` to a synthetic
crossing: every output form read back by its peers, the container's SH equal
to `shore_odf_sh`, peaks along the two simulated fibres, microstructure
scalars equal to `shore_microstructure`, refusals and overwrite behaviour."""

import gzip
import json
import os
import pathlib
import shutil
import subprocess
import zipfile

import numpy as np
import pytest

import _orvane

RADIAL_ORDER, ZETA = 6, 700.0
SHAPE = (2, 2, 1)


def _crossing_coefficients():
    from dipy.core.gradients import gradient_table
    from dipy.sims.voxel import multi_tensor

    rng = np.random.default_rng(3)
    g = rng.normal(size=(90, 3))
    g /= np.linalg.norm(g, axis=1)[:, None]
    bvals = np.r_[0.0, 0.0, np.repeat([1000.0, 2000.0, 3000.0], 30)]
    bvecs = np.vstack([np.zeros((2, 3)), g])
    table = gradient_table(bvals, bvecs=bvecs, big_delta=0.03, small_delta=0.01, b0_threshold=50)
    evals = np.array([[0.0017, 0.0003, 0.0003], [0.0017, 0.0003, 0.0003]])
    # Fibres along x and y in every voxel.
    signal, _ = multi_tensor(table, evals, S0=100.0, angles=[(90, 0), (90, 90)], fractions=[50, 50], snr=None)
    data = np.broadcast_to(signal.astype(np.float32), SHAPE + (len(bvals),)).copy()
    mask = np.ones(SHAPE, bool)
    fit = _orvane.shore_fit(data, bvals, bvecs, mask, big_delta=0.03, small_delta=0.01, radial_order=RADIAL_ORDER,
                            zeta=ZETA, regularization="l2")
    coefficients = np.ascontiguousarray(fit["coefficients"], dtype=np.float32)
    coefficients[1, 1, 0] = 0.0  # an empty voxel, left out without a mask
    return coefficients


@pytest.fixture(scope="module")
def coefficients():
    return _crossing_coefficients()


def _read_array(path):
    parts = path.name.split(".")
    values = np.fromfile(path, dtype=np.dtype(parts[-1]).newbyteorder("<"))
    return values.reshape(-1, int(parts[1])) if len(parts) == 3 else values


def _export(path, coefficients, **options):
    _orvane.shore_export(str(path), coefficients, np.eye(4), RADIAL_ORDER, ZETA, **options)


def _kept(coefficients):
    return np.any(coefficients != 0, axis=-1)


def test_directory_holds_projected_sh_peaks_and_scalars(tmp_path, coefficients):
    out = tmp_path / "c.tuld"
    _export(out, coefficients, format="tul-directory", global_normalize=False, dpvs={"extra": np.arange(4, dtype=np.float32).reshape(SHAPE)})
    header = json.loads((out / "header.json").read_text())
    assert header["SH_ORDER"] == 6 and header["SH_BASIS"] == "tournier07"
    assert header["DIMENSIONS"] == list(SHAPE)
    kept = _kept(coefficients)
    np.testing.assert_array_equal(_read_array(out / "mask.uint8").reshape(SHAPE), kept)
    assert header["NB_VOXELS"] == 3

    expected_sh = _orvane.shore_odf_sh(coefficients, RADIAL_ORDER, ZETA, 6)[kept]
    np.testing.assert_array_equal(_read_array(out / "sh" / "coefficients.28.float32"), expected_sh)
    np.testing.assert_array_equal(_read_array(out / "dpv" / "extra.float32"), np.arange(4, dtype=np.float32)[kept.ravel()])

    offsets = _read_array(out / "offsets.uint32")
    directions = _read_array(out / "directions.3.float32")
    assert len(offsets) == 4 and offsets[-1] == len(directions) == header["NB_PEAKS"]
    for j in range(3):
        fixels = directions[offsets[j]:offsets[j + 1]]
        assert len(fixels) == 2
        axes = np.abs(fixels)
        # One fixel along x, one along y, each within 5 degrees.
        assert sorted(np.argmax(axes, axis=1)) == [0, 1]
        assert np.all(axes.max(axis=1) > np.cos(np.radians(5)))

    qa = _read_array(out / "dpf" / "qa.float32")
    assert qa.max() == pytest.approx(1.0, abs=1e-6)
    assert len(_read_array(out / "dpf" / "amplitude.float32")) == len(directions)
    assert np.all(np.isfinite(_read_array(out / "dpf" / "dispersion.float32")))
    gfa = _read_array(out / "dpv" / "gfa.float32")
    assert np.all((gfa > 0) & (gfa < 1))

    # The microstructure maps equal shore_microstructure with each voxel's
    # first fixel as its axis.
    axes = np.zeros(SHAPE + (3,), np.float32)
    axes[kept] = directions[offsets[:-1]]
    reference = _orvane.shore_microstructure(coefficients, RADIAL_ORDER, ZETA, kept, axes)
    for name in ("rtop", "rtap", "rtpp", "msd", "qiv", "ng"):
        np.testing.assert_allclose(_read_array(out / "dpv" / f"{name}.float32"), reference[name][kept], rtol=1e-5,
                                   err_msg=name)
    assert "orvane_microstructure_display" in header and "orvane_microstructure_outliers" in header

    # Anisotropic power of the stored rows.
    sh = expected_sh.astype(np.float64)
    s = sum((sh[:, l * (l + 1) // 2 - l:l * (l + 1) // 2 + l + 1] ** 2).sum(axis=1) / (2 * l + 1) for l in (2, 4, 6))
    np.testing.assert_allclose(_read_array(out / "dpv" / "anisotropic_power.float32"),
                               np.maximum(np.log(s) - np.log(1e-5), 0), rtol=1e-5)


def test_global_normalisation_scales_the_largest_spread_to_one(tmp_path, coefficients):
    from dipy.core.sphere import HemiSphere  # noqa: F401  (peer installed)

    plain, scaled = tmp_path / "plain", tmp_path / "scaled"
    _export(plain, coefficients, format="tul-directory", global_normalize=False, microstructure=False)
    _export(scaled, coefficients, format="tul-directory", microstructure=False)
    a = _read_array(plain / "sh" / "coefficients.28.float32")
    b = _read_array(scaled / "sh" / "coefficients.28.float32")
    ratio = b[a != 0] / a[a != 0]
    assert np.ptp(ratio) < 1e-5 * ratio.mean()
    np.testing.assert_allclose(_read_array(plain / "dpv" / "gfa.float32"), _read_array(scaled / "dpv" / "gfa.float32"),
                               rtol=1e-4)
    ap_a = _read_array(plain / "dpv" / "anisotropic_power.float32")
    ap_b = _read_array(scaled / "dpv" / "anisotropic_power.float32")
    np.testing.assert_allclose(ap_a - ap_b, 2 * np.log(1 / ratio.mean()), rtol=1e-4)


def test_archive_fz_pam5_and_mrtrix_forms(tmp_path, coefficients):
    import scipy.io
    from dipy.io.peaks import load_pam

    _export(tmp_path / "c.tul", coefficients)
    with zipfile.ZipFile(tmp_path / "c.tul") as z:
        names = set(z.namelist())
        assert {"header.json", "sh/coefficients.28.float32", "dpf/qa.float32", "dpv/rtop.float32"} <= names
        assert json.loads(z.read("header.json"))["NB_VOXELS"] == 3

    _export(tmp_path / "c.fz", coefficients)
    with gzip.open(tmp_path / "c.fz") as f:
        fib = scipy.io.loadmat(f)
    assert "dimension" in fib and list(fib["dimension"].ravel()) == list(SHAPE)

    _export(tmp_path / "c.pam5", coefficients)
    pam = load_pam(str(tmp_path / "c.pam5"))
    assert pam.shm_coeff.shape == SHAPE + (28,)
    assert np.count_nonzero(np.abs(pam.peak_dirs).sum(-1) > 0) == 6

    mrinfo = shutil.which("mrinfo")
    for name in ("c.mif", "c.nii.gz"):
        _export(tmp_path / name, coefficients)
        if mrinfo:
            size = subprocess.run([mrinfo, "-size", str(tmp_path / name)], capture_output=True, text=True, check=True)
            assert size.stdout.split() == ["2", "2", "1", "28"]

    _export(tmp_path / "fixels", coefficients, format="mrtrix-fixel-dir", fixel_container="mif")
    assert (tmp_path / "fixels" / "directions.mif").exists()


@pytest.mark.parametrize("given", [os.fsdecode, os.fsencode, pathlib.Path], ids=["str", "bytes", "PathLike"])
def test_a_folder_whose_name_is_not_utf8_takes_the_same_files(tmp_path, coefficients, given):
    # Any path the file system takes: the files written there are those of
    # a plain path, byte for byte, and DIPY reads the PAM5 file.
    from dipy.io.peaks import load_pam

    folder = os.path.join(os.fsdecode(tmp_path), os.fsdecode(b"out-\xff"))
    for name in ("c.tul", "c.pam5", "c.fz"):
        _orvane.shore_export(given(os.path.join(folder, name)), coefficients, np.eye(4), RADIAL_ORDER, ZETA)
        _export(tmp_path / name, coefficients)
        assert open(os.path.join(folder, name), "rb").read() == (tmp_path / name).read_bytes(), name
    assert load_pam(os.path.join(folder, "c.pam5")).shm_coeff.shape == SHAPE + (28,)


def test_lmax_field_name_and_switches(tmp_path, coefficients):
    out = tmp_path / "c.tuld"
    _export(out, coefficients, format="tul-directory", lmax=2, field_name="odf_sh", peaks=False,
            anisotropic_power=False, microstructure=False, mask=np.ones(SHAPE, bool))
    header = json.loads((out / "header.json").read_text())
    assert header["SH_ORDER"] == 2 and header["NB_PEAKS"] == 0 and header["NB_VOXELS"] == 4
    files = {p.relative_to(out).as_posix() for p in out.rglob("*") if p.is_file()}
    assert "sh/odf_sh.6.float32" in files
    assert not any(f.startswith("dpf/") or f.startswith("dpv/") for f in files)
    assert "orvane_microstructure_display" not in header


def test_reoriented_grid_is_ras(tmp_path, coefficients):
    lps = np.diag([-2.0, -2.0, 2.0, 1.0])
    out = tmp_path / "c.tuld"
    _orvane.shore_export(str(out), coefficients, lps, RADIAL_ORDER, ZETA, format="tul-directory",
                         microstructure=False, global_normalize=False)
    header = json.loads((out / "header.json").read_text())
    affine = np.array(header["VOXEL_TO_RASMM"])
    assert np.all(np.diag(affine)[:3] > 0)
    flipped = coefficients[::-1, ::-1]
    np.testing.assert_array_equal(_read_array(out / "mask.uint8").reshape(SHAPE), _kept(flipped))


def test_overwrite(tmp_path, coefficients):
    target = tmp_path / "c.tul"
    _export(target, coefficients)
    with pytest.raises(ValueError) as info:
        _export(target, coefficients)
    assert str(info.value) == f"refusing to overwrite existing {target} — pass overwrite=True to replace"
    before = target.stat().st_mtime_ns
    _export(target, coefficients, overwrite=True, microstructure=False)
    assert target.stat().st_mtime_ns >= before
    with zipfile.ZipFile(target) as z:
        assert "dpv/rtop.float32" not in z.namelist()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["c.tul"]


@pytest.mark.parametrize("options, message", [
    (dict(units="UM"), "units must be 'um' or 'mm', got \"UM\""),
    (dict(units="", microstructure=False), "units must be 'um' or 'mm', got \"\""),
    (dict(lmax=3), "lmax must be even, got 3"),
    (dict(lmax=8), "lmax 8 exceeds radial_order 6; the SHORE basis has no ℓ > radial_order blocks"),
    (dict(mask=np.ones((2, 2, 2), bool)), "mask canonical shape [2, 2, 2] does not match coefficient spatial shape [2, 2, 1]"),
    (dict(dpvs={"bad": np.zeros((2, 2, 2), np.float32)}),
     "diagnostic DPV bad shape [2, 2, 2] does not match coefficient spatial shape [2, 2, 1]"),
    # The mask and every map agree with each other: the coefficients are the ones that differ.
    (dict(mask=np.ones((2, 2, 2), bool), dpvs={"fa": np.zeros((2, 2, 2), np.float32)}),
     "coefficient spatial shape [2, 2, 1] does not match the canonical shape [2, 2, 2] that the mask and every "
     "diagnostic DPV share"),
    (dict(format="TUL-ARCHIVE"), "unknown output format \"TUL-ARCHIVE\"; expected one of tul-archive, tul-directory, "
                                 "dsistudio-fz, dsistudio-fibgz, dipy-pam5, mrtrix-sh-image, mrtrix-fixel-dir"),
    (dict(fixel_container="MIF"), "fixel_container must be 'nifti' or 'mif', got \"MIF\""),
])
def test_refusals_leave_nothing(tmp_path, coefficients, options, message):
    with pytest.raises(ValueError) as info:
        _export(tmp_path / "c.tul", coefficients, **options)
    assert str(info.value) == message
    assert list(tmp_path.iterdir()) == []


def _shore_count(radial_order):
    return sum((n // 2 + 1) * (2 * (n // 2) + 1) for n in range(radial_order + 1))


PEAK_DEGREE_REFUSAL = " must be an integer ≤ 20 where peaks are extracted, got {}: the peak search serves SH degrees " \
                      "up to 20; pass a smaller lmax, or peaks=False"


@pytest.mark.parametrize("radial_order, options, refused", [
    # The SH order that lmax=None takes, radial_order rounded down to even.
    (22, dict(), "the SH order (lmax=None: radial_order rounded down to even)" + PEAK_DEGREE_REFUSAL.format(22)),
    (22, dict(format="dipy-pam5"),
     "the SH order (lmax=None: radial_order rounded down to even)" + PEAK_DEGREE_REFUSAL.format(22)),
    (24, dict(lmax=22, format="mrtrix-fixel-dir"), "lmax" + PEAK_DEGREE_REFUSAL.format(22)),
    (22, dict(lmax=22, format="dsistudio-fz"), "lmax" + PEAK_DEGREE_REFUSAL.format(22)),
    # No peaks to find: the SH image holds none (nor the maps that need them),
    # and peaks=False finds none.
    (22, dict(format="mrtrix-sh-image"), None),
    (22, dict(peaks=False), None),
    (22, dict(lmax=20), None),
])
def test_peaks_are_found_on_degrees_up_to_20(tmp_path, radial_order, options, refused):
    coefficients = np.zeros((1, 1, 1, _shore_count(radial_order)), np.float32)
    coefficients[..., 0] = 1.0
    names = {"mrtrix-sh-image": "c.mif", "dipy-pam5": "c.pam5", "mrtrix-fixel-dir": "fixels", "dsistudio-fz": "c.fz"}
    target = tmp_path / names.get(options.get("format"), "c.tul")
    call = lambda: _orvane.shore_export(str(target), coefficients, np.eye(4), radial_order, ZETA, **options)  # noqa: E731
    if refused is None:
        call()
        assert target.exists()
        return
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == refused
    assert list(tmp_path.iterdir()) == []


def test_value_refusals_of_the_inputs(tmp_path, coefficients):
    with pytest.raises(ValueError, match=r"^affine must be 4x4, got \[3, 4\]$"):
        _orvane.shore_export(str(tmp_path / "c.tul"), coefficients, np.eye(4)[:3], RADIAL_ORDER, ZETA)
    with pytest.raises(ValueError) as info:
        _orvane.shore_export(str(tmp_path / "c.tul"), coefficients[..., :27], np.eye(4), RADIAL_ORDER, ZETA)
    k = coefficients.shape[-1]
    assert str(info.value) == f"coefficients have 27 channels, but SHORE(radial_order=6, ζ=700) expects {k}"
    with pytest.raises(ValueError, match=r"^cannot infer the output format from \"c\.xyz\""):
        _orvane.shore_export("c.xyz", coefficients, np.eye(4), RADIAL_ORDER, ZETA)
    assert list(tmp_path.iterdir()) == []


@pytest.mark.parametrize("options, message", [
    (dict(field_name=None), "argument 'field_name': 'NoneType' object cannot be converted to 'str'"),
    (dict(dpvs={1: np.zeros(SHAPE, np.float32)}), "argument 'dpvs': 'int' object cannot be converted to 'str'"),
    (dict(dpvs=[]), "argument 'dpvs': 'list' object cannot be converted to 'dict'"),
    (dict(peaks=1), None),
])
def test_binding_errors(tmp_path, coefficients, options, message):
    with pytest.raises(TypeError) as info:
        _export(tmp_path / "c.tul", coefficients, **options)
    if message:
        assert str(info.value) == message
    with pytest.raises(TypeError, match="^argument 'dpvs': "):
        _export(tmp_path / "c.tul", coefficients, dpvs={"x": np.zeros(SHAPE, np.float64)})
    with pytest.raises(ValueError, match="^lmax must be an integer \u2265 0, got -1$"):
        _export(tmp_path / "c.tul", coefficients, lmax=-1)
    with pytest.raises(TypeError, match="^argument 'coefficients': "):
        _orvane.shore_export(str(tmp_path / "c.tul"), coefficients.astype(np.float64), np.eye(4), 6, 700.0)


def test_thread_counts_give_identical_archives(tmp_path, coefficients):
    outs = []
    for n in (None, 0, 3):
        out = tmp_path / f"c{n}"
        _export(out, coefficients, format="tul-directory", n_threads=n)
        outs.append({p.relative_to(out).as_posix(): p.read_bytes() for p in out.rglob("*") if p.is_file()})
    assert outs[0] == outs[1] == outs[2]


def test_default_mask_keeps_non_finite_voxels_and_empty_mask_is_valid(tmp_path, coefficients):
    odd = coefficients.copy()
    odd[1, 1, 0, 5] = np.nan
    odd[0, 0, 0] = -0.0
    out = tmp_path / "odd"
    _export(out, odd, format="tul-directory", microstructure=False)
    np.testing.assert_array_equal(_read_array(out / "mask.uint8").reshape(SHAPE), [[[0], [1]], [[1], [1]]])

    empty = tmp_path / "empty"
    _export(empty, coefficients, format="tul-directory", mask=np.zeros(SHAPE, bool))
    header = json.loads((empty / "header.json").read_text())
    assert header["NB_VOXELS"] == 0 and header["NB_PEAKS"] == 0
    assert _read_array(empty / "sh" / "coefficients.28.float32").shape == (0, 28)


@pytest.mark.parametrize("options", [dict(), dict(alpha_mode="path-bic")], ids=["l1", "l1-path-bic"])
def test_a_fit_failed_for_a_nan_sample_is_kept_without_a_mask_as_with_one(tmp_path, options):
    """A voxel whose fit failed is a voxel without a fit, not one outside the mask: the default mask keeps it, as the
    full mask does, with its SH row NaN, as it keeps the voxels that the ridge and non-negative fits mark."""
    rng = np.random.default_rng(4)
    g = rng.normal(size=(60, 3))
    g /= np.linalg.norm(g, axis=1)[:, None]
    bvals = np.r_[0.0, 0.0, np.repeat([1000.0, 2000.0], 30)]
    bvecs = np.vstack([np.zeros((2, 3)), g])
    signal = 1000.0 * np.exp(-bvals * (bvecs**2 @ [1.7e-3, 0.3e-3, 0.3e-3]))
    data = np.tile(signal, SHAPE + (1,)).astype(np.float32)
    data[0, 0, 0, 7] = np.nan
    mask = np.ones(SHAPE, bool)
    fit = _orvane.shore_fit(data, bvals, bvecs, mask, big_delta=0.03, small_delta=0.01, **options)
    outputs = []
    for given in (None, mask):
        out = tmp_path / f"mask-{given is not None}"
        _export(out, fit["coefficients"], format="tul-directory", mask=given)
        outputs.append({p.relative_to(out).as_posix(): p.read_bytes() for p in out.rglob("*") if p.is_file()})
    assert outputs[0] == outputs[1]
    assert _read_array(tmp_path / "mask-False" / "mask.uint8").all()
    header = json.loads((tmp_path / "mask-False" / "header.json").read_text())
    assert header["NB_VOXELS"] == 4
    rows = _read_array(tmp_path / "mask-False" / "sh" / "coefficients.28.float32")
    assert np.isnan(rows[0]).all() and np.isfinite(rows[1:]).all()


@pytest.mark.parametrize("factor, present", [("omitted", 10.0), (None, None), (0.5, 0.5)])
def test_outlier_factor(tmp_path, coefficients, factor, present):
    out = tmp_path / "c.tuld"
    options = {} if factor == "omitted" else {"outlier_factor": factor}
    _export(out, coefficients, format="tul-directory", units="mm", **options)
    header = json.loads((out / "header.json").read_text())
    kept = _kept(coefficients)
    reference_options = {} if factor == "omitted" else {"outlier_factor": factor}
    reference = _orvane.shore_microstructure(coefficients, RADIAL_ORDER, ZETA, kept, units="mm", **reference_options)
    np.testing.assert_allclose(_read_array(out / "dpv" / "rtop.float32"), reference["rtop"][kept], rtol=1e-5)
    outliers = header.get("orvane_microstructure_outliers")
    if present is None:
        assert outliers is None
    else:
        assert outliers["p99_factor"] == present
