"""A gradient table that cannot determine a tensor is refused by
`dti_fit_restore` before any work, with one message; a sound one is fitted.
Truth: NumPy's singular values of DIPY's tensor design of the table as the
package reads it (b·|g|² along g/|g|), its b-values in units of the largest:
a table is refused exactly when the smallest is below 1e-3 of the largest."""

import re
import warnings

import numpy as np
import pytest

import _orvane
from sphere_points import fibonacci_directions

WM = (1.7e-3, 0.3e-3, 0.3e-3)
CLASSIC_6 = np.array([[1, 0, 1], [-1, 0, 1], [0, 1, 1], [0, 1, -1], [1, 1, 0], [-1, 1, 0]]) / np.sqrt(2.0)
REFUSAL = re.compile(
    r"^the gradient table cannot determine a diffusion tensor: the smallest singular value of its tensor design "
    r"\(b·\|g\|² in units of the largest b-value\) is (\S+) of the largest, below 0\.001\. The tensor's 7 unknowns "
    r"need a b=0 volume or a second b-value, and at least 6 diffusion directions on distinct axes \(none repeated "
    r"or opposite\) that lie neither in one plane nor on one cone; this table has (\d+) volumes, (\d+) of them "
    r"diffusion-weighted \(b > 50\)$")


def cone(n, degrees, decimals=None):
    t, phi = np.radians(degrees), 2 * np.pi * np.arange(n) / n
    g = np.column_stack([np.sin(t) * np.cos(phi), np.sin(t) * np.sin(phi), np.full(n, np.cos(t))])
    return g if decimals is None else np.round(g, decimals)


def in_plane(n):
    phi = np.pi * np.arange(n) / n
    return np.column_stack([np.cos(phi), np.sin(phi), np.zeros(n)])


def turned(angle):
    """Classic direction 0 turned by `angle` about the y axis, across it."""
    c, s = np.cos(angle), np.sin(angle)
    return np.array([[c, 0, s], [0, 1, 0], [-s, 0, c]]) @ CLASSIC_6[0]


def replaced(index, g):
    out = CLASSIC_6.copy()
    out[index] = g
    return out


def table(n_b0, *shells):
    bvals, bvecs = [np.zeros(n_b0)], [np.zeros((n_b0, 3))]
    for b, directions in shells:
        bvals.append(np.full(len(directions), float(b)))
        bvecs.append(np.asarray(directions, float))
    return np.concatenate(bvals), np.concatenate(bvecs)


def one_shell_read_as_two():
    """One b-value given, but half the vectors of length √2: b·|g|² reads
    two shells (1000 and 2000) and no b=0 volume."""
    bvals, bvecs = table(0, (1000, fibonacci_directions(30)), (1000, fibonacci_directions(30)))
    bvecs[30:] *= np.sqrt(2.0)
    return bvals, bvecs


def two_shells_read_as_one():
    """Two b-values given, but the vectors of the second shell of length
    1/√2: b·|g|² reads one shell and no b=0 volume."""
    bvals, bvecs = table(0, (1000, fibonacci_directions(30)), (2000, fibonacci_directions(30)))
    bvecs[30:] /= np.sqrt(2.0)
    return bvals, bvecs


def five_read_as_b0():
    """Seven vectors given with b = 1000, one of them zero: read as b=0, it
    leaves 5 directions with the b=0 volume it becomes."""
    bvals, bvecs = table(0, (1000, np.vstack([fibonacci_directions(5), [[0.0, 0.0, 0.0]], fibonacci_directions(5)[:1]])))
    return bvals, bvecs


UNDETERMINED = [
    ("1 b=0 and 5 directions", table(1, (1000, fibonacci_directions(5)))),
    ("one direction repeated", table(1, (1000, replaced(5, CLASSIC_6[0])))),
    ("one direction opposite another", table(1, (1000, replaced(5, -CLASSIC_6[0])))),
    ("30 in one plane", table(1, (1000, in_plane(30)))),
    ("30 on one cone", table(1, (1000, cone(30, 54.7)))),
    ("two shells on one cone", table(1, (1000, cone(20, 40.0)), (2000, cone(20, 40.0)))),
    ("one shell without b=0", table(0, (1000, fibonacci_directions(30)))),
    ("two shells given, one read", two_shells_read_as_one()),
    ("a zero vector read as b=0 leaves 5", five_read_as_b0()),
    ("8 on a cone at 30°, 3 decimals", table(1, (1000, cone(8, 30.0, 3)))),
    ("8 on a cone at 30°, 6 decimals", table(1, (1000, cone(8, 30.0, 6)))),
    ("8 on a cone at 30°, 8 decimals", table(1, (1000, cone(8, 30.0, 8)))),
    ("one axis 1e-3 rad from another", table(1, (1000, replaced(5, turned(1e-3))))),
    ("b=0 only", table(8)),
]

DETERMINED = [
    ("1 b=0 and the classic six", table(1, (1000, CLASSIC_6))),
    ("2 b=0 and 8", table(2, (1000, fibonacci_directions(8)))),
    ("1 b=0 and 30", table(1, (1000, fibonacci_directions(30)))),
    ("two shells without b=0", table(0, (1000, fibonacci_directions(30)), (2000, fibonacci_directions(30)))),
    ("one shell given, two read", one_shell_read_as_two()),
    ("a cone and one more", table(1, (1000, np.vstack([cone(30, 20.0), [[1.0, 0.0, 0.0]]])))),
    ("one axis 1e-2 rad from another", table(1, (1000, replaced(5, turned(1e-2))))),
    ("b=0 written as b=5, with directions", table(0, (5, fibonacci_directions(3)), (1000, fibonacci_directions(30)))),
]


def dipy_ratio(bvals, bvecs):
    """The smallest singular value over the largest of DIPY's tensor design
    of the table as the package reads it, in units of the largest b-value."""
    from dipy.core.gradients import gradient_table
    from dipy.reconst.dti import design_matrix

    g = np.asarray(bvecs, np.float64)
    squared = np.sum(g * g, axis=1)
    read = np.asarray(bvals, np.float64) * squared
    directions = np.divide(g, np.sqrt(squared)[:, None], out=np.zeros_like(g), where=squared[:, None] > 0)
    if len(read) < 7 or read.max() <= 0:
        return 0.0
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        design = design_matrix(gradient_table(read / read.max(), bvecs=directions, b0_threshold=0.0))
    singular = np.linalg.svd(design, compute_uv=False)
    return singular[-1] / singular[0]


def wm_series(bvals, bvecs, count=20, seed=3):
    """Noise-free WM (FA 0.80) in random orientations, as the package reads
    the vectors; (count, 1, 1, N) float32."""
    rng = np.random.default_rng(seed)
    g = np.asarray(bvecs, np.float64)
    read_b = bvals * np.sum(g * g, axis=1)
    out = np.empty((count, len(bvals)))
    for v in range(count):
        q, _ = np.linalg.qr(rng.normal(size=(3, 3)))
        d = q @ np.diag(WM) @ q.T
        unit = np.divide(g, np.linalg.norm(g, axis=1)[:, None], out=np.zeros_like(g),
                         where=np.linalg.norm(g, axis=1)[:, None] > 0)
        out[v] = 1000.0 * np.exp(-read_b * np.einsum("ni,ij,nj->n", unit, d, unit))
    return out.astype(np.float32).reshape(count, 1, 1, -1)


def fit(data, bvals, bvecs, **options):
    return _orvane.dti_fit_restore(data, bvals, bvecs, np.ones(data.shape[:3], bool), **options)


@pytest.mark.parametrize("label, acquisition", UNDETERMINED, ids=[row[0] for row in UNDETERMINED])
def test_a_table_that_cannot_determine_a_tensor_is_refused(label, acquisition):
    bvals, bvecs = acquisition
    ratio = dipy_ratio(bvals, bvecs)
    assert ratio < 1e-3
    data = wm_series(bvals, bvecs)
    with pytest.raises(ValueError) as refusal:
        fit(data, bvals, bvecs)
    match = REFUSAL.match(str(refusal.value))
    assert match, str(refusal.value)
    assert float(match.group(1)) == pytest.approx(ratio, rel=1e-5, abs=1e-15)
    weighted = bvals * np.sum(bvecs * bvecs, axis=1) > 50
    assert (int(match.group(2)), int(match.group(3))) == (len(bvals), int(weighted.sum()))


@pytest.mark.parametrize("label, acquisition", DETERMINED, ids=[row[0] for row in DETERMINED])
def test_a_table_that_determines_a_tensor_is_fitted(label, acquisition):
    bvals, bvecs = acquisition
    assert dipy_ratio(bvals, bvecs) >= 1e-3
    result = fit(wm_series(bvals, bvecs), bvals, bvecs, diagnostics=True)
    assert result["fa"] == pytest.approx(0.8, abs=2e-3)
    assert result["md"] == pytest.approx(np.mean(WM), rel=1e-3)
    assert result["converged"].all()


def test_the_rule_does_not_depend_on_the_b_values_scale():
    """In units of the largest b-value: the same ratio, and the same
    judgement, at b = 1e-300 and at b = 1e300."""
    messages = {}
    for b in (1e-300, 1.0, 1e3, 1e300):
        bvals, bvecs = table(1, (b, cone(8, 30.0, 3)))
        with pytest.raises(ValueError) as refusal:
            fit(np.ones((1, 1, 1, 9), np.float32), bvals, bvecs)
        messages[b] = float(REFUSAL.match(str(refusal.value)).group(1))
    assert max(messages.values()) == pytest.approx(min(messages.values()), rel=1e-9)


def test_the_b_values_are_checked_first_and_the_table_before_the_data():
    """After the one check of the b-values, and before the data and the mask
    are looked at (a wrong volume count, a mask of another shape)."""
    bvals, bvecs = table(1, (1000, fibonacci_directions(5)))
    data = np.ones((2, 2, 2, 6), np.float32)
    with pytest.raises(ValueError, match=r"^b-value of volume 3 must be"):
        _orvane.dti_fit_restore(data, np.where(np.arange(6) == 3, -1.0, bvals), bvecs, np.ones((2, 2, 2), bool))
    for wrong_data, wrong_mask in ((np.ones((2, 2, 2, 9), np.float32), np.ones((2, 2, 2), bool)),
                                   (data, np.ones((3, 2, 2), bool))):
        with pytest.raises(ValueError, match=REFUSAL):
            _orvane.dti_fit_restore(wrong_data, bvals, bvecs, wrong_mask)


def test_dipys_small_sets_are_fitted():
    """DIPY's gradient sets determine a tensor, far from the rule's edge."""
    dipy_data = pytest.importorskip("dipy.data")
    from dipy.io.gradients import read_bvals_bvecs

    for name in ("small_64D", "small_101D", "small_25"):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            _, bval_file, bvec_file = dipy_data.get_fnames(name=name)
            bvals, bvecs = read_bvals_bvecs(str(bval_file), str(bvec_file))
        finite = np.where(np.isfinite(bvecs), bvecs, 0.0)  # small_64D's b=0 row is NaN: no part in any model
        assert dipy_ratio(bvals, finite) > 0.05, name
        result = fit(wm_series(bvals, finite, count=4), bvals.astype(np.float64), bvecs.astype(np.float64))
        assert result["fa"] == pytest.approx(0.8, abs=5e-3), name
