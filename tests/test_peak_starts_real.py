"""The floor that leaves peak starts out, on real acquisitions turned: DIPY's
small_64D fitted by SHORE (l2) and SS3T as the single-shell example runs
it, each with its gradient table in two random rotations. Under every rule
(npeaks 1 to 8, thresholds 0 to 0.9, separations 0 to 90 degrees) the
finder with the floor writes the maxima it writes without it, and every
peak written is a maximum on the ring 0.005 rad around it; and it writes
every maximum that the rules keep of those found without it."""

import numpy as np
import pytest

import _orvane

pytest.importorskip("dipy.data")
peaks = pytest.importorskip("_orvane_test_peaks")

from test_export_peaks_maxima import load_set, not_maxima  # noqa: E402
from test_export_peaks_rim import tournier  # noqa: E402
from series_maxima import DenseMaxima, axial_degrees, kept_by_rules  # noqa: E402

# Sweeps real ODFs against a dense reference (see pyproject.toml's markers).
pytestmark = pytest.mark.dense_sweeps


def turned(seed):
    q = np.random.default_rng(seed).normal(size=4)
    w, x, y, z = q / np.linalg.norm(q)
    return np.array([[1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w)],
                     [2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w)],
                     [2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y)]])


def shore_rows(bvecs_turn):
    data, bvals, bvecs = load_set("small_64D")
    mask = np.asarray(_orvane.b0_mask(data, bvals), bool)
    fit = _orvane.shore_fit(data, bvals, np.ascontiguousarray(bvecs @ bvecs_turn.T), mask, radial_order=6,
                            zeta=700.0, regularization="l2")
    sh = _orvane.shore_odf_sh(np.ascontiguousarray(fit["coefficients"], np.float32), 6, 700.0, 6, mask)
    return np.asarray(sh, np.float32)[mask]


def ss3t_rows(bvecs_turn):
    data, bvals, bvecs = load_set("small_64D")
    bvecs = np.ascontiguousarray(bvecs @ bvecs_turn.T)
    mask = np.asarray(_orvane.b0_mask(data, bvals), bool)
    dti = _orvane.dti_fit_restore(data, bvals, bvecs, mask)
    resp = _orvane.estimate_responses(data, bvals, bvecs, mask, dti, erode=0, sfwm_pct=5.0, gm_pct=10.0,
                                      csf_pct=20.0)
    fit = _orvane.ss3t_fit(data, bvals, bvecs, mask, resp["wm"], resp["gm"], resp["csf"], icls_max_iter=1000)
    wm, _, _, _ = _orvane.mtnormalise(fit["wm"], fit["gm"], fit["csf"], mask)
    return np.asarray(wm, np.float32)[mask]


@pytest.fixture(scope="module", params=[("shore", 1), ("shore", 2), ("ss3t", 3), ("ss3t", 4)],
                ids=lambda p: f"{p[0]}-turn{p[1]}")
def odfs(request):
    kind, seed = request.param
    rows = (shore_rows if kind == "shore" else ss3t_rows)(turned(seed))
    rows = rows[np.any(rows[:, 1:] != 0, axis=1)][:400]
    lmax = int(round((np.sqrt(8 * rows.shape[1] + 1) - 3) / 2))
    samples = np.maximum(rows.astype(np.float64) @ tournier(np.asarray(peaks.hemisphere(), np.float64), lmax).T, 0)
    return rows, samples.astype(np.float32), lmax


def split(found):
    offsets, directions, values = (np.asarray(x) for x in found)
    return [(directions[offsets[v]:offsets[v + 1]].astype(np.float64), values[offsets[v]:offsets[v + 1]])
            for v in range(len(offsets) - 1)]


def test_the_floor_writes_what_the_finder_writes_without_it(odfs):
    rows, samples, lmax = odfs
    compared = skipped = 0
    for npeaks in (1, 3, 8):
        for threshold in (0.0, 0.2, 0.5, 0.9):
            for separation in (0.0, 25.0, 90.0):
                rule = dict(npeaks=npeaks, relative_threshold=threshold, min_separation_deg=separation)
                floored, tally = peaks.find_refined_peaks(samples, rows, lmax, counts=True, **rule)
                every = peaks.find_refined_peaks(samples, rows, lmax, floor=False, **rule)
                skipped += int(np.asarray(tally)[:, 2].sum())
                for (d, v), (e, w) in zip(split(floored), split(every)):
                    assert len(v) == len(w), rule
                    if len(v) == 0:
                        continue
                    # The same maxima: a start the floor leaves out can climb to a
                    # kept maximum too, its end a few 1e-6 rad from another's.
                    cosines = np.abs(np.einsum("kc,kc->k", d / np.linalg.norm(d, axis=1)[:, None],
                                               e / np.linalg.norm(e, axis=1)[:, None]))
                    assert np.all(np.degrees(np.arccos(np.minimum(cosines, 1.0))) < 0.05), rule
                    assert np.allclose(v, w, rtol=1e-5), rule
                    compared += 1
    assert compared > 1000
    # The case is the floor's: it leaves starts out.
    assert skipped > len(rows)
    # Every peak written is a maximum.
    offsets, directions, _ = (np.asarray(x) for x in peaks.find_refined_peaks(samples, rows, lmax))
    assert not_maxima(directions, np.repeat(rows, np.diff(offsets), axis=0), lmax) == []


def test_every_maximum_the_rules_keep_is_written(odfs):
    """Against the maxima found without the finder, under every rule. Not at
    a threshold near 0: there the rules keep maxima of the series' ripple,
    a few thousandths of the largest, that may lie between the vertices
    (docs/usage.md, "Known limits")."""
    rows, samples, lmax = odfs
    reference = DenseMaxima(lmax).maxima(rows, least=0.02)
    expected = written_extra = 0
    for npeaks in (1, 3, 8):
        for threshold in (0.05, 0.2, 0.5, 0.9):
            for separation in (0.0, 25.0, 90.0):
                rule = dict(npeaks=npeaks, relative_threshold=threshold, min_separation_deg=separation)
                for v, (d, _) in enumerate(split(peaks.find_refined_peaks(samples, rows, lmax, **rule))):
                    if reference[v] is None:
                        continue
                    kept = kept_by_rules(reference[v], threshold, separation, npeaks)
                    if kept is None:
                        continue
                    expected += len(kept)
                    lost = [m for m, _ in kept if all(axial_degrees(m, g) > 0.1 for g in d)]
                    assert lost == [], (v, rule)
                    # A written peak the reference lacks must still be a maximum
                    # (a very flat one the dense search can miss).
                    extra = [g for g in d if all(axial_degrees(m, g) > 0.1 for m, _ in kept)]
                    written_extra += len(extra)
                    assert not_maxima(extra, np.repeat(rows[v:v + 1], len(extra), axis=0), lmax) == [], (v, rule)
    assert expected > 10000
    assert written_extra < expected / 1000
