"""An independent judgement of a fitted tensor, for the tests of the
`converged` flag: NumPy's eigenvalues of the returned tensor."""

import numpy as np


def failed_tensors(tensor, md, bvals, bvecs):
    """Voxels whose tensor failed: a component that is not finite, an MD that
    is not a number, or an eigenvalue λ with λ·b_max below −1e-6 (b_max the
    largest b·|g|²). `tensor` is (V, 6): xx, xy, xz, yy, yz, zz."""
    t = np.asarray(tensor, np.float64).reshape(-1, 6)
    full = t[:, [0, 1, 2, 1, 3, 4, 2, 4, 5]].reshape(-1, 3, 3)
    finite = np.isfinite(t).all(axis=1)
    smallest = np.full(len(t), np.nan)
    smallest[finite] = np.linalg.eigvalsh(full[finite])[:, 0]
    # A non-finite vector on a b=0 row takes no part (the package reads it as
    # the zero vector): its NaN b·|g|² is no b-value.
    read = np.asarray(bvals) * np.sum(np.asarray(bvecs, np.float64) ** 2, axis=1)
    b_max = max(0.0, float(np.max(read, initial=0.0, where=np.isfinite(read))))
    return ~finite | np.isnan(np.asarray(md).ravel()) | ~(smallest * b_max >= -1e-6)
