"""SHORE coefficients and signals from DIPY, shared by the SHORE tests.

DIPY's SHORE basis keeps a subset of our (n, l, m) indices (n up to
(N + l) / 2 for each l) and its positive even orders carry the opposite sign
of ours, so its coefficients are placed at our positions with that sign
applied. Its ODF is our ODF scaled by one constant, sqrt(32 π³): the two
differ only in the normalisation of the radial integral."""

import numpy as np

ODF_SCALE = np.sqrt(32 * np.pi**3)
BIG_DELTA, SMALL_DELTA = 0.03, 0.01


def dipy_column_order(radial_order):
    for l in range(0, radial_order + 1, 2):
        for n in range(l, (radial_order + l) // 2 + 1):
            for m in range(-l, l + 1):
                yield n, l, m


def our_indices(radial_order):
    return [(n, l, m) for n in range(radial_order + 1) for l in range(0, n + 1, 2) for m in range(-l, l + 1)]


def to_our_coefficients(dipy_coefficients, radial_order):
    """DIPY's SHORE coefficients (..., K_dipy) in our basis order and sign."""
    position = {index: k for k, index in enumerate(our_indices(radial_order))}
    ours = np.zeros(dipy_coefficients.shape[:-1] + (len(position),))
    for column, (n, l, m) in enumerate(dipy_column_order(radial_order)):
        sign = -1.0 if m > 0 and m % 2 == 0 else 1.0
        ours[..., position[(n, l, m)]] = sign * dipy_coefficients[..., column]
    return ours


def acquisition():
    from dipy.core.gradients import gradient_table
    from dipy.data import get_sphere

    directions = get_sphere(name="repulsion100").vertices
    bvals = np.r_[np.zeros(3), np.repeat([1000.0, 2000.0, 3000.0], len(directions))]
    bvecs = np.vstack([np.tile([1.0, 0.0, 0.0], (3, 1)), np.tile(directions, (3, 1))])
    table = gradient_table(bvals, bvecs=bvecs, big_delta=BIG_DELTA, small_delta=SMALL_DELTA, b0_threshold=50)
    return bvals, bvecs, table


def multi_tensor_signals(table, seed, snr=None):
    """One, two and three crossing fibres and an isotropic voxel."""
    from dipy.sims.voxel import multi_tensor

    rng = np.random.default_rng(seed)
    wm = [0.0017, 0.0003, 0.0003]
    configurations = [
        ([wm], [(20, 30)], [100]),
        ([wm, wm], [(0, 0), (90, 40)], [55, 45]),
        ([wm, wm, wm], [(0, 0), (90, 0), (90, 90)], [34, 33, 33]),
        ([[0.0009] * 3], [(0, 0)], [100]),
    ]
    signals = []
    for mevals, angles, fractions in configurations:
        signal, _ = multi_tensor(table, np.array(mevals), S0=100.0, angles=angles, fractions=fractions, snr=snr,
                                 rng=rng)
        signals.append(signal)
    return np.array(signals)


def dipy_fit(radial_order, zeta, seed=0, snr=None):
    """DIPY's SHORE fit of the multi-tensor voxels, with the diffusion time
    Δ − δ/3 of the acquisition."""
    from dipy.reconst.shore import ShoreModel

    bvals, bvecs, table = acquisition()
    signals = multi_tensor_signals(table, seed, snr)
    model = ShoreModel(table, radial_order=radial_order, zeta=zeta, lambdaN=1e-8, lambdaL=1e-8,
                       tau=BIG_DELTA - SMALL_DELTA / 3)
    fit = model.fit(signals)
    return bvals, bvecs, table, signals, fit
