"""`dti_fit_restore`: the robust tensor fit from Python, on closed-form
signals (DIPY's single-tensor simulation) and on its contract."""

import numpy as np
import pytest
from dipy.core.gradients import gradient_table
from dipy.sims.voxel import single_tensor

import _orvane
from sphere_points import fibonacci_directions

EVALS = np.array([1.7e-3, 0.3e-3, 0.3e-3])
KEYS = ["fa", "md", "s0", "outlier_fraction", "tensor", "principal_dir"]


def rotation(angle, axis):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    k = np.array([[0, -axis[2], axis[1]], [axis[2], 0, -axis[0]], [-axis[1], axis[0], 0]])
    return np.eye(3) + np.sin(angle) * k + (1 - np.cos(angle)) * k @ k


EVECS = rotation(0.7, [1, 2, 3])


def shell(n_dirs=64, bval=1000.0):
    bvals = np.r_[0.0, np.full(n_dirs, bval)]
    bvecs = np.r_[np.zeros((1, 3)), fibonacci_directions(n_dirs)]
    return bvals, bvecs


def simulate(bvals, bvecs, evals=EVALS, evecs=EVECS, s0=100.0):
    gtab = gradient_table(bvals, bvecs=bvecs, b0_threshold=0)
    return single_tensor(gtab, S0=s0, evals=evals, evecs=evecs, snr=None)


def voxel(signal, shape=(1, 1, 1)):
    data = np.broadcast_to(np.asarray(signal, np.float32), shape + (len(signal),)).copy()
    return data, np.ones(shape, bool)


def tensor_matrix(channels):
    xx, xy, xz, yy, yz, zz = np.asarray(channels, np.float64)
    return np.array([[xx, xy, xz], [xy, yy, yz], [xz, yz, zz]])


TRUTH = EVECS @ np.diag(EVALS) @ EVECS.T


def halving_acquisition(n_volumes=64, s0=100.0):
    """One b=0 volume and directions whose b-values make every signal an
    exact halving or quartering of S0: float32 holds them without rounding,
    so the clean volumes fit to double precision."""
    dirs = fibonacci_directions(n_volumes - 1)
    adc = np.einsum("ij,jk,ik->i", dirs, TRUTH, dirs)
    steps = np.where(np.arange(len(dirs)) % 2 == 0, 1.0, 2.0)
    bvals = np.r_[0.0, steps * np.log(2.0) / adc]
    bvecs = np.r_[np.zeros((1, 3)), dirs]
    signal = simulate(bvals, bvecs, s0=s0).astype(np.float32)
    assert set(np.unique(signal)) == {s0, s0 / 2, s0 / 4}
    return bvals, bvecs, signal


# ---- recovery ------------------------------------------------------------------


def test_noise_free_single_tensor_is_recovered():
    bvals, bvecs = shell()
    data, mask = voxel(simulate(bvals, bvecs))
    fit = _orvane.dti_fit_restore(data, bvals, bvecs, mask, diagnostics=True)
    tensor = tensor_matrix(fit["tensor"][0, 0, 0])
    assert np.linalg.norm(tensor - TRUTH) / np.linalg.norm(TRUTH) < 1e-6
    assert fit["fa"][0, 0, 0] == pytest.approx(0.79902, abs=5e-6)
    assert fit["md"][0, 0, 0] == pytest.approx(7.667e-4, rel=1e-4)
    assert fit["s0"][0, 0, 0] == pytest.approx(100.0, rel=1e-6)
    assert abs(fit["principal_dir"][0, 0, 0] @ EVECS[:, 0]) == pytest.approx(1.0, abs=1e-6)
    assert fit["iterations"][0, 0, 0] <= 2 and fit["converged"][0, 0, 0] == 1


@pytest.mark.parametrize("corrupted", [(5, 40), (3, 17, 60)])
def test_corrupted_volumes_are_outliers(corrupted):
    bvals, bvecs, signal = halving_acquisition()
    signal = signal.copy()
    for i, v in enumerate(corrupted):
        signal[v] *= 3.0 if i % 2 == 0 else 0.2
    data, mask = voxel(signal)
    fit = _orvane.dti_fit_restore(data, bvals, bvecs, mask)
    assert fit["outlier_fraction"][0, 0, 0] == np.float32(len(corrupted) / 64)
    tensor = tensor_matrix(fit["tensor"][0, 0, 0])
    assert np.abs(tensor - TRUTH).max() < 0.01 * np.abs(TRUTH).max()
    # The plain weighted fit, for contrast, is pulled away by the outliers.
    plain = tensor_matrix(_orvane.dti_fit_restore(data, bvals, bvecs, mask, max_iter=0)["tensor"][0, 0, 0])
    assert np.abs(plain - TRUTH).max() > 0.05 * np.abs(TRUTH).max()


def noisy_volume(shape=(6, 5, 4), seed=11):
    """Random tensors with Rician noise and a few corrupted volumes."""
    rng = np.random.default_rng(seed)
    bvals, bvecs = shell(30)
    bvals = np.r_[0.0, 0.0, bvals]
    bvecs = np.r_[np.zeros((2, 3)), bvecs]
    data = np.empty(shape + (len(bvals),), np.float32)
    for idx in np.ndindex(shape):
        evecs = rotation(rng.uniform(0, np.pi), rng.normal(size=3))
        evals = np.sort(rng.uniform(0.2e-3, 2.0e-3, 3))[::-1]
        s = simulate(bvals, bvecs, evals=evals, evecs=evecs, s0=rng.uniform(80, 300))
        s = np.hypot(s + rng.normal(0, 4, s.shape), rng.normal(0, 4, s.shape))
        s[rng.random(len(s)) < 0.03] *= 0.3
        data[idx] = s
    mask = rng.random(shape) < 0.85
    return data, bvals, bvecs, mask


def test_results_identical_for_any_thread_count():
    data, bvals, bvecs, mask = noisy_volume()
    runs = [_orvane.dti_fit_restore(data, bvals, bvecs, mask, diagnostics=True, n_threads=n) for n in (None, 0, 1, 8)]
    for other in runs[1:]:
        assert list(other) == list(runs[0])
        for key in runs[0]:
            assert runs[0][key].tobytes() == other[key].tobytes(), key


def test_s0_scaling_leaves_the_tensor():
    bvals, bvecs, signal = halving_acquisition()
    signal = signal.copy()
    signal[[5, 40]] *= [3.0, 0.2]
    data, mask = voxel(signal, shape=(1, 1, 2))
    data[0, 0, 1] *= np.float32(37.0)
    fit = _orvane.dti_fit_restore(data, bvals, bvecs, mask)
    np.testing.assert_allclose(fit["tensor"][0, 0, 1], fit["tensor"][0, 0, 0], rtol=1e-5, atol=1e-10)
    np.testing.assert_allclose(fit["fa"][0, 0, 1], fit["fa"][0, 0, 0], rtol=1e-5)
    assert fit["s0"][0, 0, 1] == pytest.approx(37.0 * fit["s0"][0, 0, 0], rel=1e-5)
    assert fit["outlier_fraction"][0, 0, 1] == fit["outlier_fraction"][0, 0, 0] == np.float32(2 / 64)


def test_rotating_the_bvecs_rotates_the_tensor():
    bvals, bvecs, signal = halving_acquisition()
    signal = signal.copy()
    signal[12] *= 4.0
    data, mask = voxel(signal)
    r = rotation(1.1, [0.3, -1.0, 0.4])
    base = _orvane.dti_fit_restore(data, bvals, bvecs, mask)
    turned = _orvane.dti_fit_restore(data, bvals, bvecs @ r.T, mask)
    expected = r @ tensor_matrix(base["tensor"][0, 0, 0]) @ r.T
    np.testing.assert_allclose(tensor_matrix(turned["tensor"][0, 0, 0]), expected, atol=1e-8)
    assert abs(turned["principal_dir"][0, 0, 0] @ (r @ base["principal_dir"][0, 0, 0])) == pytest.approx(1.0, abs=1e-6)
    for key in ("fa", "md", "s0", "outlier_fraction"):
        assert turned[key][0, 0, 0] == pytest.approx(base[key][0, 0, 0], rel=1e-5)


# ---- the result's form -------------------------------------------------------


def test_result_keys_types_and_shapes():
    data, bvals, bvecs, mask = noisy_volume(shape=(3, 4, 2))
    plain = _orvane.dti_fit_restore(data, bvals, bvecs, mask)
    assert list(plain) == KEYS
    full = _orvane.dti_fit_restore(data, bvals, bvecs, mask, diagnostics=True)
    assert list(full) == KEYS + ["iterations", "converged"]
    for key, shape in [("fa", ()), ("tensor", (6,)), ("principal_dir", (3,))]:
        assert full[key].shape == (3, 4, 2) + shape and full[key].dtype == np.float32
    assert full["iterations"].dtype == np.uint32 and full["converged"].dtype == np.uint8
    assert set(np.unique(full["converged"])) <= {0, 1}
    for array in full.values():
        assert array.flags.c_contiguous and array.flags.writeable and array.flags.owndata is False
    for key in KEYS:
        assert not full[key][~mask].any(), key
    assert (full["iterations"][mask] > 0).all()


def test_tensor_channels_are_the_upper_triangle():
    d = np.array([[1.0, 0.2, -0.3], [0.2, 0.8, 0.1], [-0.3, 0.1, 0.5]]) * 1e-3
    evals, evecs = np.linalg.eigh(d)
    bvals, bvecs = shell()
    data, mask = voxel(simulate(bvals, bvecs, evals=evals, evecs=evecs))
    channels = _orvane.dti_fit_restore(data, bvals, bvecs, mask)["tensor"][0, 0, 0]
    np.testing.assert_allclose(channels, [d[0, 0], d[0, 1], d[0, 2], d[1, 1], d[1, 2], d[2, 2]], atol=1e-9)


def test_empty_mask_and_single_voxel():
    data, bvals, bvecs, mask = noisy_volume(shape=(2, 2, 2))
    fit = _orvane.dti_fit_restore(data, bvals, bvecs, np.zeros_like(mask), diagnostics=True)
    assert all(not array.any() for array in fit.values())
    one = _orvane.dti_fit_restore(data[:1, :1, :1], bvals, bvecs, np.ones((1, 1, 1), bool))
    assert one["fa"].shape == (1, 1, 1) and one["tensor"].shape == (1, 1, 1, 6)
    assert one["principal_dir"].shape == (1, 1, 1, 3)


def test_b0_threshold_has_no_effect_and_inputs_are_untouched():
    data, bvals, bvecs, mask = noisy_volume(shape=(2, 3, 2))
    before = data.copy()
    base = _orvane.dti_fit_restore(data, bvals, bvecs, mask)
    for threshold in (0.0, 1000.0):
        other = _orvane.dti_fit_restore(data, bvals, bvecs, mask, b0_threshold=threshold)
        for key in KEYS:
            assert other[key].tobytes() == base[key].tobytes()
    assert data.tobytes() == before.tobytes()


def test_strided_inputs_are_read_by_index():
    data, bvals, bvecs, mask = noisy_volume(shape=(3, 2, 2))
    base = _orvane.dti_fit_restore(data, bvals, bvecs, mask)
    fortran = _orvane.dti_fit_restore(
        np.asfortranarray(data), bvals, np.asfortranarray(bvecs), np.ascontiguousarray(mask.T).T
    )
    for key in KEYS:
        assert fortran[key].tobytes() == base[key].tobytes()


def test_iteration_options():
    data, bvals, bvecs, mask = noisy_volume(shape=(2, 2, 2))
    capped = _orvane.dti_fit_restore(data, bvals, bvecs, mask, tol=0.0, max_iter=3, diagnostics=True)
    assert (capped["iterations"][mask] == 3).all() and not capped["converged"].any()
    plain = _orvane.dti_fit_restore(data, bvals, bvecs, mask, max_iter=0, diagnostics=True)
    assert not plain["iterations"].any() and not plain["outlier_fraction"].any()
    # Robust weights lie in (0, 1]: the plain fit's are all 1, so even the
    # largest threshold counts none; one above 1 is no weight level at all.
    top = _orvane.dti_fit_restore(data, bvals, bvecs, mask, max_iter=0, outlier_threshold=1.0)
    assert not top["outlier_fraction"].any()
    with pytest.raises(ValueError, match=r"^outlier_threshold must lie in \[0, 1\], got 1\.5$"):
        _orvane.dti_fit_restore(data, bvals, bvecs, mask, max_iter=0, outlier_threshold=1.5)


# ---- errors ----------------------------------------------------------------------


@pytest.fixture
def small():
    data, bvals, bvecs, mask = noisy_volume(shape=(2, 3, 4))
    return data, bvals, bvecs, mask


def test_argument_type_errors(small):
    data, bvals, bvecs, mask = small
    cases = [
        ("data", dict(data=data.astype(np.float64))),
        ("data", dict(data=data.tolist())),
        ("bvals", dict(bvals=bvals.astype(np.float32))),
        ("bvecs", dict(bvecs=bvecs[None])),
        ("mask", dict(mask=mask.astype(np.uint8))),
        ("diagnostics", dict(diagnostics=1)),
        ("max_iter", dict(max_iter=1.5)),
        ("tol", dict(tol="small")),
    ]
    for name, change in cases:
        arguments = dict(data=data, bvals=bvals, bvecs=bvecs, mask=mask) | change
        positional = [arguments.pop(k) for k in ("data", "bvals", "bvecs", "mask")]
        with pytest.raises(TypeError, match=rf"^argument '{name}': "):
            _orvane.dti_fit_restore(*positional, **arguments)


def test_binding_errors(small):
    data, bvals, bvecs, mask = small
    with pytest.raises(TypeError) as e:
        _orvane.dti_fit_restore(data, bvals)
    assert str(e.value) == "dti_fit_restore() missing 2 required positional arguments: 'bvecs' and 'mask'"
    with pytest.raises(TypeError) as e:
        _orvane.dti_fit_restore(data, bvals, bvecs, mask, 50.0)
    assert str(e.value) == "dti_fit_restore() takes 4 positional arguments but 5 were given"
    with pytest.raises(ValueError) as e:
        _orvane.dti_fit_restore(data, bvals, bvecs, mask, n_threads=-1)
    assert str(e.value) == "n_threads must be an integer \u2265 0, got -1"
    with pytest.raises(ValueError, match="^max_iter must be an integer \u2265 0, got -1$"):
        _orvane.dti_fit_restore(data, bvals, bvecs, mask, max_iter=-1)
    # NumPy's boolean scalar is a bool.
    assert "iterations" in _orvane.dti_fit_restore(data, bvals, bvecs, mask, diagnostics=np.bool_(True))


def test_value_errors(small):
    data, bvals, bvecs, mask = small
    with pytest.raises(ValueError) as e:
        _orvane.dti_fit_restore(data, bvals, np.c_[bvecs, bvecs[:, :1]], mask)
    assert str(e.value) == f"bvecs must have shape (N, 3), got [{len(bvals)}, 4]"
    with pytest.raises(ValueError) as e:
        _orvane.dti_fit_restore(data[..., :5], bvals[:5], bvecs[:6], mask)
    assert str(e.value) == "dimension mismatch: bvals (5) and bvecs (6) must have the same length"
    with pytest.raises(ValueError) as e:
        _orvane.dti_fit_restore(data[..., :-1], bvals, bvecs, mask)
    assert str(e.value) == f"data has {len(bvals) - 1} volumes but the gradient table has {len(bvals)}"
    with pytest.raises(ValueError) as e:
        _orvane.dti_fit_restore(data, bvals, bvecs, np.ones((3, 2, 4), bool))
    assert str(e.value) == "mask shape [3, 2, 4] does not match data spatial shape [2, 3, 4]"


def test_registered_with_its_signature():
    assert _orvane.dti_fit_restore.__text_signature__ == (
        "(data, bvals, bvecs, mask, *, b0_threshold=50.0, max_iter=50, tol=1e-6, "
        "outlier_threshold=0.04, min_signal=1e-6, diagnostics=False, n_threads=None)"
    )
    assert _orvane.dti_fit_restore.__doc__.startswith("RESTORE tensor fit.")
