"""The fixel QC modes against brute-force numpy references and closed forms."""

from math import log

import numpy as np
import pytest

import fixel_qc_reference as ref

import _orvane_test_fixel_qc as qc

SEEDS = [1, 2, 3, 4]
RULES = [("off", 0.0), ("quantile", 0.3), ("otsu", 0.0), ("override", 0.4), ("zero", 0.0)]


def fixel_set(seed, unit=True):
    return ref.random_fixels(np.random.default_rng(seed), unit=unit)


def assert_close(ours, expected, tol=1e-12):
    if expected is None:
        assert ours is None
    else:
        assert ours == pytest.approx(float(expected), rel=tol, abs=tol)


def assert_threshold(ours, expected):
    assert (ours is None) == (expected is None)
    if expected is not None:
        assert np.float32(ours) == np.float32(expected)


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("rule,value", RULES)
def test_continuity_matches_reference(seed, rule, value):
    fx = fixel_set(seed, unit=seed % 2 == 0)
    ours = qc.continuity(*fx.args(), rule=rule, value=value, angle=25.0)
    expected = ref.continuity(fx, rule, value, 25.0)
    for key in ("evaluated_voxels", "connected_voxels", "voxels_with_fixels"):
        assert ours[key] == expected[key], key
    assert ours["evaluated_voxels"] > 50 and 0 < ours["connected_voxels"] < ours["evaluated_voxels"]
    assert_threshold(ours["threshold"], expected["threshold"])
    assert_close(ours["coherence"], expected["coherence"])


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("rule,value", RULES)
def test_classification_matches_reference(seed, rule, value):
    fx = fixel_set(seed, unit=seed % 2 == 1)
    ours = qc.classification(*fx.args(), rule=rule, value=value, angle=30.0)
    expected = ref.classification(fx, rule, value, 30.0)
    np.testing.assert_array_equal(np.asarray(ours["qc_class"], dtype=np.uint8), expected["qc_class"])
    assert ours["n_supported"] == expected["n_supported"] > 0
    assert ours["n_unsupported"] == expected["n_unsupported"] > 0
    assert ours["n_fixels"] == fx.amplitude.size
    assert ours["n_excluded"] == fx.amplitude.size - ours["n_candidates"]
    assert_threshold(ours["threshold"], expected["threshold"])
    for key in ("support_ratio", "supported_fraction", "unsupported_fraction"):
        assert_close(ours[key], expected[key])


@pytest.mark.parametrize("seed", SEEDS)
@pytest.mark.parametrize("rule,value", RULES)
def test_clusters_match_reference(seed, rule, value):
    fx = fixel_set(seed, unit=seed % 2 == 0)
    ours = qc.clusters(*fx.args(), rule=rule, value=value, angle=35.0)
    expected = ref.clusters(fx, rule, value, 35.0)
    for key in ("evaluated_fixels", "n_clusters", "n_closed_clusters"):
        assert ours[key] == expected[key], key
    # Some fixels link up, into clusters of more than one link.
    assert ours["n_clusters"] < ours["evaluated_fixels"]
    assert_threshold(ours["threshold"], expected["threshold"])
    for key in ("mean_cluster_length", "max_cluster_length", "fraction_20mm", "fraction_40mm"):
        assert_close(ours[key], expected[key])


@pytest.mark.parametrize("seed", SEEDS)
def test_uniform_field_is_fully_coherent(seed):
    rng = np.random.default_rng(seed)
    shape = (6, 7, 5)
    direction = rng.normal(size=3)
    n = int(np.prod(shape))
    directions = np.tile(direction / np.linalg.norm(direction), (n, 1)).astype(np.float32)
    fx = ref.Fixels(np.ones(shape, bool), np.ones(n, np.uint32), directions,
                    rng.uniform(0.1, 1.0, n).astype(np.float32), ref.random_affine(rng))
    for rule, value in RULES:
        r = qc.continuity(*fx.args(), rule=rule, value=value, angle=0.0)
        assert r["evaluated_voxels"] > 0
        assert r["connected_voxels"] == r["evaluated_voxels"]
        assert r["coherence"] == 1.0


@pytest.mark.parametrize("seed", SEEDS)
def test_elasticity_is_the_log_slope_of_the_reruns(seed):
    fx = fixel_set(seed)
    t = ref.continuity(fx, "quantile", 0.4, 30.0)["threshold"]
    low = ref.continuity(fx, "override", np.float32(0.8) * t, 30.0)["coherence"]
    high = ref.continuity(fx, "override", t * np.float32(1.25), 30.0)["coherence"]
    ours = qc.elasticity(*fx.args(), rule="quantile", value=0.4, angle=30.0)
    assert ours == pytest.approx(log(high / low) / log(1.5625), rel=1e-12, abs=1e-12)
    # The dispatcher keeps each mode's threshold and headline value.
    for mode, key in (("continuity", "coherence"), ("classification", "supported_fraction"),
                      ("clusters", "mean_cluster_length")):
        threshold, value = qc.run_mode(*fx.args(), rule="quantile", value=0.4, angle=30.0, mode=mode)
        full = getattr(qc, mode)(*fx.args(), rule="quantile", value=0.4, angle=30.0)
        assert threshold == full["threshold"] and value == full[key]
        assert qc.elasticity(*fx.args(), rule="quantile", value=0.4, angle=30.0, mode=mode) is not None


@pytest.mark.parametrize("seed", SEEDS)
def test_classification_ignores_direction_signs(seed):
    fx = fixel_set(seed)
    base = qc.classification(*fx.args(), rule="otsu", angle=30.0)["qc_class"]
    flips = np.where(np.random.default_rng(seed + 100).random(fx.amplitude.size) < 0.5, -1, 1)
    flipped = ref.Fixels(fx.mask, fx.counts, (fx.directions * flips[:, None]).astype(np.float32),
                         fx.amplitude, fx.affine)
    assert qc.classification(*flipped.args(), rule="otsu", angle=30.0)["qc_class"] == base


@pytest.mark.parametrize("shape,voxel", [((5, 3, 2), (1.0, 1.0, 1.0)), ((7, 2, 4), (2.5, 1.0, 1.5)),
                                         ((2, 4, 4), (0.7, 3.0, 3.0))])
def test_uniform_x_field_gives_one_line_cluster_per_row(shape, voxel):
    length, ny, nz = shape
    n = int(np.prod(shape))
    fx = ref.Fixels(np.ones(shape, bool), np.ones(n, np.uint32), np.tile([1, 0, 0], (n, 1)).astype(np.float32),
                    np.ones(n, np.float32), np.diag([*voxel, 1.0]))
    r = qc.clusters(*fx.args(), angle=10.0)
    assert r["n_clusters"] == ny * nz
    assert r["n_closed_clusters"] == 0
    assert r["max_cluster_length"] == pytest.approx((length - 1) * voxel[0], rel=1e-15)
    assert r["mean_cluster_length"] == pytest.approx((length - 1) * voxel[0], rel=1e-15)
    assert ref.clusters(fx, angle=10.0)["cluster_lengths"] == pytest.approx([(length - 1) * voxel[0]] * (ny * nz))


def discrete_loop(radius):
    """The voxels of a circle in the xy-plane, in order around it, thinned so
    that each touches exactly its two neighbours on the loop."""
    centre = radius + 1
    path = []
    for theta in np.linspace(0, 2 * np.pi, 8000, endpoint=False):
        p = (int(round(centre + radius * np.cos(theta))), int(round(centre + radius * np.sin(theta))))
        if not path or path[-1] != p:
            path.append(p)
    if path[-1] == path[0]:
        path.pop()
    thinned = True
    while thinned:
        thinned = False
        for i in range(len(path)):
            a, b = path[i - 1], path[(i + 1) % len(path)]
            if max(abs(a[0] - b[0]), abs(a[1] - b[1])) <= 1:
                path.pop(i)
                thinned = True
                break
    return path, 2 * radius + 3


@pytest.mark.parametrize("radius", [3, 6, 10])
def test_discretised_circle_is_one_closed_cluster(radius):
    path, size = discrete_loop(radius)
    mask = np.zeros((size, size, 1), bool)
    tangent = {}
    for i, p in enumerate(path):
        mask[p[0], p[1], 0] = True
        before, after = path[i - 1], path[(i + 1) % len(path)]
        t = np.array([after[0] - before[0], after[1] - before[1], 0.0])
        tangent[p] = t / np.linalg.norm(t)
    coords = [tuple(c[:2]) for c in np.argwhere(mask)]
    n = len(coords)
    voxel = 1.5
    fx = ref.Fixels(mask, np.ones(n, np.uint32), np.array([tangent[p] for p in coords], np.float32),
                    np.ones(n, np.float32), np.diag([voxel, voxel, voxel, 1.0]))
    r = qc.clusters(*fx.args(), angle=30.0)
    assert r["n_clusters"] == 1
    assert r["n_closed_clusters"] == 1
    perimeter = sum(np.hypot(path[i][0] - path[i - 1][0], path[i][1] - path[i - 1][1]) for i in range(n)) * voxel
    assert r["max_cluster_length"] == pytest.approx(perimeter, rel=1e-12)
    assert r["mean_cluster_length"] == pytest.approx(perimeter, rel=1e-12)


def test_thresholds_against_sorting_and_reference_otsu():
    rng = np.random.default_rng(5)
    for n in (1, 2, 7, 100, 1001):
        values = rng.choice(rng.random(max(n // 3, 1)), n).astype(np.float32)  # with ties
        for q in (0.0, 0.1, 0.25, 0.5, 0.7, 0.9, 0.999):
            assert np.float32(qc.threshold(values, "quantile", q)) == ref.quantile(values, q)
        assert np.float32(qc.threshold(values, "otsu")) == ref.otsu(values)
        with_nan = np.concatenate([values, np.full(n // 4, np.nan, np.float32)])
        assert np.float32(qc.threshold(with_nan, "otsu")) == ref.otsu(with_nan)
    # Positions exactly half way between two bins round away from zero.
    halves = np.array([0, 255, *np.arange(0.5, 255, 1.0)], np.float32)
    assert np.float32(qc.threshold(halves, "otsu")) == ref.otsu(halves)
    assert qc.threshold(np.zeros(0, np.float32), "quantile", 0.5) is None


def test_summaries_against_numpy():
    rng = np.random.default_rng(9)
    for n in (1, 2, 3, 10, 11, 500):
        values = rng.normal(size=n).astype(np.float32)
        total = float(values.astype(np.float64).sum())
        s = qc.summarize(values, total)
        assert s["count"] == n
        assert s["mean"] == total / n
        ordered = np.sort(values)
        median = ordered[n // 2] if n % 2 else (ordered[n // 2] + ordered[n // 2 - 1]) * np.float32(0.5)
        assert np.float32(s["median"]) == median
