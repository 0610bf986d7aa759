"""Gradient tables, shells, DWI inputs, voxel walks, JSON results, thread
pools and progress lines."""

import math
import os
import threading

import numpy as np
import pytest

import _orvane_test_frame as frame

GAMMA = 267515320.0


def table(bvals, **kwargs):
    bvals = np.asarray(bvals, dtype=np.float64)
    bvecs = np.tile([1.0, 0.0, 0.0], (len(bvals), 1))
    return frame.gradient_table(bvals, bvecs, **kwargs)


def estimated_timing(b_max, g=0.08):
    x = b_max / GAMMA / GAMMA / g / g * 0.5 * 1000000
    small_ms = math.pow(x, 0.3333333333333333) * 1000
    return (3 * small_ms) * 0.001, small_ms * 0.001


@pytest.mark.parametrize(
    "bvals,big,small",
    [
        ([], 0.003, 0.001),
        ([0.0, -0.0], 0.003, 0.001),
        ([3000.0, 5.0], *estimated_timing(3000.0)),
    ],
)
def test_estimated_timing(bvals, big, small):
    got = table(bvals)
    assert got["timing_estimated"] is True
    assert got["big_delta"] == big and got["small_delta"] == small


def test_timing_closed_form():
    got = table([1000.0])
    assert got["small_delta"] == pytest.approx(0.0102967, abs=5e-8)
    assert got["big_delta"] == pytest.approx(0.0308901, abs=5e-8)


def test_given_timing_and_a_lone_delta():
    got = table([1000.0], big_delta=0.04, small_delta=0.01, b0_threshold=20.0)
    assert (got["big_delta"], got["small_delta"], got["timing_estimated"], got["b0_threshold"]) == (0.04, 0.01, False, 20.0)
    lone = table([1000.0], big_delta=0.04)
    assert lone["timing_estimated"] is True and lone["big_delta"] == estimated_timing(1000.0)[0]


@pytest.mark.parametrize(
    "bvals,message",
    [
        # Once a timing estimate read these as no b-value, and the shells a
        # NaN b-value as a shell of its own: they are no b-values, and come
        # before every other check of the table.
        ([0.0, -5.0], "b-value of volume 1 must be a finite number ≥ 0, got -5"),
        ([math.nan, math.nan], "b-value of volume 0 must be a finite number ≥ 0, got NaN"),
        ([0.0, 1000.0, math.nan, 700.0], "b-value of volume 2 must be a finite number ≥ 0, got NaN"),
        ([1000, math.nan, 0], "b-value of volume 1 must be a finite number ≥ 0, got NaN"),
    ],
)
def test_bad_b_values_are_refused_before_the_table(bvals, message):
    with pytest.raises(ValueError) as info:
        table(bvals)
    assert str(info.value) == message
    with pytest.raises(ValueError) as info:
        frame.gradient_table(np.asarray(bvals, dtype=np.float64), np.zeros((len(bvals) + 1, 4)))
    assert str(info.value) == message


def test_table_shape_errors():
    with pytest.raises(ValueError) as info:
        frame.gradient_table(np.zeros(5), np.zeros((6, 3)))
    assert str(info.value) == "dimension mismatch: bvals (5) and bvecs (6) must have the same length"
    with pytest.raises(ValueError) as info:
        frame.gradient_table(np.zeros(5), np.zeros((5, 4)))
    assert str(info.value) == "bvecs must have shape (N, 3), got [5, 4]"


def shells_reference(bvals, threshold=50.0, tolerance=50.0):
    b0 = [i for i, b in enumerate(bvals) if b <= threshold]
    shells = []
    for i, b in enumerate(bvals):
        if b <= threshold:
            continue
        for s in shells:
            if abs(s[1] - b) <= tolerance:
                n = len(s[0])
                s[1] = (b + s[1] * n) / (n + 1.0)
                s[0].append(i)
                break
        else:
            shells.append([[i], b])
    shells.sort(key=lambda s: (math.isnan(s[1]), 0.0 if math.isnan(s[1]) else s[1]))
    return ([(b0, 0.0)] if b0 else []) + [(s[0], s[1]) for s in shells]


@pytest.mark.parametrize(
    "bvals,expected",
    [
        ([], []),
        ([0, 0, 5], [([0, 1, 2], 0.0)]),
        ([3000, 1000, 2000], [([1], 1000.0), ([2], 2000.0), ([0], 3000.0)]),
        ([1000, 1040, 1080, 1120], [([0, 1], 1020.0), ([2, 3], 1100.0)]),
        ([50, 51], [([0], 0.0), ([1], 51.0)]),
        # A volume joins the first matching shell; running means move.
        ([1000, 900, 1100, 960, 1040], [([1], 900.0), ([0, 3], 980.0), ([4], 1040.0), ([2], 1100.0)]),
    ],
)
def test_group_shells_cases(bvals, expected):
    got = table(bvals)["shells"]
    assert [s[0] for s in got] == [s[0] for s in expected]
    for (_, mean), (_, want) in zip(got, expected):
        assert mean == want or (math.isnan(mean) and math.isnan(want))


def test_group_shells_against_reference_on_random_tables():
    rng = np.random.default_rng(11)
    for _ in range(50):
        n = rng.integers(1, 60)
        # Folded at 0: a b-value below 0 is refused.
        bvals = np.abs(rng.choice([0.0, 5.0, 1000.0, 2000.0, 3000.0], size=n) + rng.normal(0, 30, size=n))
        tolerance = float(rng.choice([20.0, 50.0, 100.0]))
        got = table(bvals, tolerance=tolerance)["shells"]
        expected = shells_reference(list(bvals), tolerance=tolerance)
        assert [tuple(s[0]) for s in got] == [tuple(s[0]) for s in expected]
        assert [s[1] for s in got] == [s[1] for s in expected]


def dwi_call(data, mask, n=None, **kwargs):
    n = data.shape[3] if n is None else n
    return frame.dwi_input(data, mask, np.zeros(n), np.zeros((n, 3)), **kwargs)


def test_dwi_input_checks_in_order():
    data = np.zeros((2, 3, 4, 5), np.float32)
    with pytest.raises(ValueError) as info:
        dwi_call(data, np.zeros((3, 2, 4), bool), n=6)
    assert str(info.value) == "data has 5 volumes but the gradient table has 6"
    with pytest.raises(ValueError) as info:
        dwi_call(data, np.zeros((3, 2, 4), bool))
    assert str(info.value) == "mask shape [3, 2, 4] does not match data spatial shape [2, 3, 4]"


@pytest.mark.parametrize("n_threads", [None, 1, 3])
def test_dwi_input_copies_by_index(n_threads):
    rng = np.random.default_rng(5)
    data = rng.normal(size=(6, 5, 4, 7)).astype(np.float32)
    mask = rng.random((6, 5, 4)) > 0.4
    for d, m in [(data, mask), (np.asfortranarray(data), np.asfortranarray(mask)), (data[::-1].copy()[::-1], mask.T.copy().T)]:
        got_data, got_mask, voxels = dwi_call(d, m, n_threads=n_threads)
        np.testing.assert_array_equal(got_data, data)
        np.testing.assert_array_equal(got_mask, mask)
        np.testing.assert_array_equal(voxels, np.argwhere(mask))


def test_voxel_walks():
    assert frame.voxel_walk(0, 3, 4).shape == (0, 3)
    everything = frame.voxel_walk(2, 3, 4)
    np.testing.assert_array_equal(everything, np.argwhere(np.ones((2, 3, 4), bool)))
    assert everything[:2].tolist() == [[0, 0, 0], [0, 0, 1]]
    mask = np.random.default_rng(4).random((4, 3, 5)) > 0.5
    np.testing.assert_array_equal(frame.voxel_walk(4, 3, 5, mask), np.argwhere(mask))
    np.testing.assert_array_equal(frame.voxel_walk(4, 3, 5, np.asfortranarray(mask)), np.argwhere(mask))
    assert frame.voxel_walk(4, 3, 5, np.zeros((4, 3, 5), bool)).shape == (0, 3)


def test_json_results_sorted_and_non_finite_as_none():
    got = frame.json_to_py('{"b": [1, -2, 2.5, true, null, "x"], "a": {"z": 1, "y": 18446744073709551615}}')
    assert list(got) == ["a", "b"] and list(got["a"]) == ["y", "z"]
    assert got["b"] == [1, -2, 2.5, True, None, "x"]
    assert isinstance(got["a"]["y"], float) and got["a"]["y"] == 2.0**64
    special = frame.json_non_finite()
    assert list(special) == ["big", "inf", "nan", "one"]
    assert special["nan"] is None and special["inf"] is None
    assert isinstance(special["big"], float) and special["big"] == 2.0**63
    assert special["one"] == 0.10000000149011612


@pytest.mark.parametrize(
    "value,text",
    [(50.0, "50"), (1e-7, "0.0000001"), (0.5, "0.5"), (-3.25, "-3.25"), (1e16, "10000000000000000"),
     (0.1, "0.1"), (math.nan, "NaN"), (math.inf, "inf"), (-math.inf, "-inf"), (5e-324, "0." + "0" * 323 + "5")],
)
def test_number_format(value, text):
    assert frame.format_number(value) == text
    assert float(text.replace("NaN", "nan")) == value or math.isnan(value)


def test_results_identical_for_every_pool_and_pools_are_released():
    expected, _ = frame.run_threads(10000)
    for n in (None, 0, 1, 8):
        values, concurrency = frame.run_threads(10000, n_threads=n)
        np.testing.assert_array_equal(values, expected)
        if n is not None:
            assert concurrency == min(max(n, 1), len(os.sched_getaffinity(0)))
    before = threading.active_count()
    tasks_before = len(os.listdir("/proc/self/task"))
    for _ in range(300):
        frame.run_threads(64, n_threads=4)
    assert threading.active_count() == before
    assert len(os.listdir("/proc/self/task")) <= tasks_before + os.cpu_count() + 2


def test_progress_lines_with_a_scripted_clock():
    lines = frame.progress_lines("fit", 10, 1.0, [(3.0, 0), (7.0, 5)], False)
    assert lines == [
        "[fit] 0/10 (0.0%) elapsed=00:00:03 eta=--:--:--\n",
        "[fit] 5/10 (50.0%) elapsed=00:00:10 eta=00:00:10\n",
        "[fit] done 5/10 (50.0%) elapsed=00:00:10\n",
    ]


def test_progress_waits_for_its_interval():
    lines = frame.progress_lines("x", 4, 1.0, [(0.2, 1), (0.2, 1), (0.2, 2), (0.2, 2), (0.2, 3), (0.2, 4)], False)
    assert lines == [
        "[x] 3/4 (75.0%) elapsed=00:00:01 eta=00:00:00\n",
        "[x] done 4/4 (100.0%) elapsed=00:00:01\n",
    ]


def test_progress_quiet_and_empty():
    assert frame.progress_lines("q", 10, 1.0, [(5.0, 3)], True) == []
    assert frame.progress_lines("e", 0, 1.0, [], False) == ["[e] done 0/0 (100.0%) elapsed=00:00:00\n"]
    assert frame.progress_lines("h", 2, 1.0, [(360000.0, 1)], False)[-1] == "[h] done 1/2 (50.0%) elapsed=100:00:00\n"
