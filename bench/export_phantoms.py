"""The export bench's inputs where near-isotropic voxels take the time, made
in the child that makes a bench's inputs, with the module of its build tree.

- "phantom": a multi-shell phantom of 64 x 64 x 30 voxels (b = 0 twice,
  then 30 directions at each of b = 1000, 2000, 3000 s/mm^2; big delta
  30 ms, small delta 10 ms), every voxel in the mask and labelled by its
  kind: "fibre" (WM of one fibre, or two crossing where the left-right and
  front-back bundles meet, with 10-30 % of GM-like partial volume), "gm"
  (the cortex: nearly isotropic, 85 % diffusivity 0.8e-3 and 15 % of a weak
  tensor along a random axis), "csf" (the ventricles and the rim beneath
  the surface, diffusivity 3e-3) and "noise" (the background: Rician noise
  of no signal). Every tissue has S0 100 and Rician noise of sigma 100 / 30.
  Its SHORE coefficients are fitted by `shore_fit` with its defaults
  (radial order 6, zeta 700, the L1 fit); its SS3T inputs by the
  single-shell chain on its b = 0 and b = 3000 volumes (`dti_fit_restore`,
  `estimate_responses` on the brain's voxels, `ss3t_fit`, `mtnormalise` in
  the brain; the background keeps its fit).
  The signals are the multi-tensor model, computed here (no data is read).
- "isotropic": a 32^3 block of near-isotropic WM FODs for `ss3t_export`:
  l0 coefficient 0.28, every coefficient of degrees 2 to 6 drawn from
  N(0, s^2) with s = 0.28 times a voxel's own share, uniform in
  [0.01, 0.06]. No SHORE input.

What each saves is what make_inputs of bench_exports.py saves (mask, wm,
gm, csf as .npy) with the responses (responses.npz); the phantom also
"labels.npy" (the index of each voxel's kind in VOXEL_KINDS), "shore.npy"
and "shore_sh.npy" (the tournier07 series of its SHORE ODF, for the peers).
"""

import numpy as np

from fitted_fods import save_responses

PHANTOM_SHAPE = (64, 64, 30)
ISOTROPIC_SIDE = 32
VOXEL_KINDS = ("fibre", "gm", "csf", "noise")
B0, SIGMA = 100.0, 100.0 / 30.0
FIBRE = (1.7e-3, 0.3e-3)
GM_DIFFUSIVITY, CSF_DIFFUSIVITY = 0.8e-3, 3.0e-3
# Responses of the isotropic block's SS3T export (the header only).
ISOTROPIC_RESPONSES = [(np.array([[1.0, -0.5, 0.2, -0.1]]), 6), (np.array([[0.7]]), 0), (np.array([[2.0]]), 0)]


def acquisition(seed=5):
    """(bvals, bvecs): two b = 0 volumes, then 30 random directions at each
    of three shells."""
    rng = np.random.default_rng(seed)
    g = rng.normal(size=(90, 3))
    g /= np.linalg.norm(g, axis=1)[:, None]
    return np.r_[0.0, 0.0, np.repeat([1000.0, 2000.0, 3000.0], 30)], np.vstack([np.zeros((2, 3)), g])


def tensor_signal(bvals, bvecs, axes, parallel, perpendicular):
    """exp(-b g^T D g) of cylindrical tensors along unit axes (n, 3): (n, volumes)."""
    along = (axes @ bvecs.T) ** 2
    return np.exp(-bvals[None, :] * (perpendicular + (parallel - perpendicular) * along))


def random_axes(rng, n):
    a = rng.normal(size=(n, 3))
    return a / np.linalg.norm(a, axis=1, keepdims=True)


def phantom_volume(seed=0):
    """(data float32 (X, Y, Z, volumes), bvals, bvecs, labels (X, Y, Z))."""
    rng = np.random.default_rng(seed)
    bvals, bvecs = acquisition()
    shape = PHANTOM_SHAPE
    grid = np.indices(shape).astype(np.float64)
    centre = (np.array(shape) - 1) / 2.0
    unit = (grid - centre[:, None, None, None]) / (np.array(shape) * 0.49)[:, None, None, None]
    r = np.sqrt((unit ** 2).sum(axis=0))
    ventricles = ((unit[0] / 0.12) ** 2 + ((np.abs(unit[1]) - 0.25) / 0.3) ** 2 + (unit[2] / 0.35) ** 2) <= 1.0
    labels = np.full(shape, VOXEL_KINDS.index("fibre"), np.uint8)
    labels[(r > 0.78) & (r <= 0.93)] = VOXEL_KINDS.index("gm")
    labels[((r > 0.93) & (r <= 1.0)) | ventricles] = VOXEL_KINDS.index("csf")
    labels[r > 1.0] = VOXEL_KINDS.index("noise")

    signal = np.zeros(shape + (len(bvals),))
    kind = labels.reshape(-1)
    flat = signal.reshape(-1, len(bvals))
    iso_gm = np.exp(-bvals * GM_DIFFUSIVITY)
    # WM: a left-right bundle in the upper half, a front-back one in the
    # front half, crossing where both are; GM-like partial volume.
    fibre = np.flatnonzero(kind == 0)
    upper = unit[2].reshape(-1)[fibre] > 0.0
    front = unit[1].reshape(-1)[fibre] > 0.0
    jitter = 0.15 * rng.normal(size=(len(fibre), 2, 3))
    first = np.where(upper[:, None], [1.0, 0.0, 0.0], [0.0, 0.0, 1.0]) + jitter[:, 0]
    second = np.array([0.0, 1.0, 0.0]) + jitter[:, 1]
    first /= np.linalg.norm(first, axis=1, keepdims=True)
    second /= np.linalg.norm(second, axis=1, keepdims=True)
    crossing = front & upper
    share = np.where(crossing, rng.uniform(0.4, 0.6, len(fibre)), 1.0)
    partial = rng.uniform(0.1, 0.3, len(fibre))
    wm = share[:, None] * tensor_signal(bvals, bvecs, first, *FIBRE)
    wm += (1.0 - share)[:, None] * tensor_signal(bvals, bvecs, second, *FIBRE)
    flat[fibre] = (1.0 - partial)[:, None] * wm + partial[:, None] * iso_gm
    gm = np.flatnonzero(kind == 1)
    flat[gm] = 0.85 * iso_gm + 0.15 * tensor_signal(bvals, bvecs, random_axes(rng, len(gm)), 1.0e-3, 0.7e-3)
    csf = np.flatnonzero(kind == 2)
    flat[csf] = np.exp(-bvals * CSF_DIFFUSIVITY)
    signal *= B0
    noisy = np.hypot(signal + SIGMA * rng.normal(size=signal.shape), SIGMA * rng.normal(size=signal.shape))
    return noisy.astype(np.float32), bvals, bvecs, labels


def make_phantom(directory, radial_order, zeta, sh_lmax):
    """Fits the phantom and saves both exports' inputs."""
    import _orvane

    data, bvals, bvecs, labels = phantom_volume()
    mask = np.ones(labels.shape, bool)
    brain = labels != VOXEL_KINDS.index("noise")
    fit = _orvane.shore_fit(data, bvals, bvecs, mask, big_delta=0.03, small_delta=0.01)
    shore = np.asarray(fit["coefficients"], np.float32)
    np.save(directory / "shore.npy", shore)
    np.save(directory / "shore_sh.npy",
            np.asarray(_orvane.shore_odf_sh(shore, radial_order, zeta, sh_lmax, mask), np.float32))
    single = (bvals == 0) | (bvals == 3000)
    shell, shell_bvals, shell_bvecs = np.ascontiguousarray(data[..., single]), bvals[single], bvecs[single]
    dti = _orvane.dti_fit_restore(shell, shell_bvals, shell_bvecs, mask)
    responses = _orvane.estimate_responses(shell, shell_bvals, shell_bvecs, brain, dti, erode=0, sfwm_pct=5.0,
                                           gm_pct=10.0, csf_pct=20.0)
    chosen = {tissue: responses[tissue] for tissue in ("wm", "gm", "csf")}
    ss3t = _orvane.ss3t_fit(shell, shell_bvals, shell_bvecs, mask, *chosen.values(), icls_max_iter=1000)
    # Normalised in the brain; the background keeps its fit.
    normalised = _orvane.mtnormalise(ss3t["wm"], ss3t["gm"], ss3t["csf"], brain)[:3]
    wm, gm, csf = (np.where(brain[..., None] if raw.ndim == 4 else brain, new, raw)
                   for new, raw in zip(normalised, (ss3t["wm"], ss3t["gm"], ss3t["csf"])))
    np.save(directory / "mask.npy", mask)
    np.save(directory / "labels.npy", labels)
    for name, volume in (("wm", wm), ("gm", gm), ("csf", csf)):
        np.save(directory / f"{name}.npy", np.asarray(volume, np.float32))
    save_responses(directory, chosen)


def make_isotropic(directory, seed=4):
    """Saves the near-isotropic block's SS3T inputs."""
    rng = np.random.default_rng(seed)
    shape = (ISOTROPIC_SIDE,) * 3
    n_coef = 28  # lmax 6
    spread = 0.28 * rng.uniform(0.01, 0.06, shape + (1,))
    wm = spread * rng.normal(size=shape + (n_coef,))
    wm[..., 0] = 0.28
    np.save(directory / "mask.npy", np.ones(shape, bool))
    np.save(directory / "wm.npy", wm.astype(np.float32))
    np.save(directory / "gm.npy", rng.uniform(0, 1, shape).astype(np.float32))
    np.save(directory / "csf.npy", rng.uniform(0, 1, shape).astype(np.float32))
    save_responses(directory, dict(zip(("wm", "gm", "csf"), ISOTROPIC_RESPONSES)))


def voxels_of(directory, mask, voxels):
    """The mask of one kind of voxel ("all" the whole mask)."""
    if voxels == "all":
        return mask
    return mask & (np.load(directory / "labels.npy") == VOXEL_KINDS.index(voxels))
