"""Requests whose sizes follow from an argument and do not fit: an overflowing
count is a ValueError naming the argument, a sound request too large for
memory is a MemoryError saying so, and neither ends as InternalFailure.

Each request runs in a child interpreter under an address-space limit, so a
regression that starts allocating cannot take the machine down."""

import json
import math
import os
import re
import subprocess
import sys
import textwrap

import pytest

LIMIT_BYTES = 3 << 30

# AddressSanitizer reserves terabytes of address space for its shadow memory,
# so under it the limit is its allocator's: any single allocation above the
# limit fails as the system's would.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")

# Run in the child before the request: the limit, then small valid inputs.
PRELUDE = textwrap.dedent(
    f"""
    import resource
    if not {UNDER_ASAN}:
        resource.setrlimit(resource.RLIMIT_AS, ({LIMIT_BYTES}, {LIMIT_BYTES}))
    import json, os, sys, tempfile
    import numpy as np
    import _orvane

    SHAPE = (3, 3, 2)
    rng = np.random.default_rng(0)
    directions = rng.standard_normal((30, 3))
    directions /= np.linalg.norm(directions, axis=1, keepdims=True)
    bvecs = np.vstack([np.zeros((2, 3)), directions])
    bvals = np.r_[0.0, 0.0, np.full(30, 1000.0)]
    tensor = np.diag([1.7e-3, 0.3e-3, 0.3e-3])
    signal = 1000.0 * np.exp(-bvals * np.einsum("ni,ij,nj->n", bvecs, tensor, bvecs))
    data = np.ascontiguousarray(np.broadcast_to(signal, SHAPE + (32,)), dtype=np.float32)
    mask = np.ones(SHAPE, dtype=bool)
    coefficients = np.zeros(SHAPE + (15,), dtype=np.float32)
    coefficients[..., 0] = 1.0
    wm45 = np.zeros(SHAPE + (45,), dtype=np.float32)
    wm45[..., 0] = 1.0
    gm = np.ones(SHAPE, dtype=np.float32)
    csf = np.full(SHAPE, 0.5, dtype=np.float32)
    WM_ROWS = np.array([[1.0, 0.0, 0.0, 0.0, 0.0], [0.45, -0.2, 0.08, -0.02, 0.005]])
    wm = (WM_ROWS, 8)

    def wide(lmax):
        # A WM response whose columns reach degree lmax, zero beyond 8.
        rows = np.zeros((2, lmax // 2 + 1))
        rows[:, :5] = WM_ROWS
        return rows
    gm_response = (np.array([[1.0], [0.4]]), 0)
    csf_response = (np.array([[1.0], [0.05]]), 0)
    out = tempfile.mkdtemp()
    """
)

REPORT = textwrap.dedent(
    """
    try:
        request()
        outcome = ["returned", ""]
    except BaseException as error:
        outcome = [type(error).__name__, str(error)]
    print(json.dumps(outcome))
    """
)


def run_limited(call):
    """The exception type name and text of `call` (an expression over the
    prelude's names) run in a child under the memory limit."""
    script = PRELUDE + f"\ndef request():\n    {call}\n" + REPORT
    # Few malloc arenas, so that the limit is spent on the request and not on
    # per-thread reservations on a machine with many cores.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path), MALLOC_ARENA_MAX="2")
    if UNDER_ASAN:
        env["ASAN_OPTIONS"] = ":".join(filter(None, [
            env.get("ASAN_OPTIONS", ""), "allocator_may_return_null=1", f"max_allocation_size_mb={LIMIT_BYTES >> 20}"]))
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, timeout=300)
    assert child.returncode == 0, child.stderr[-2000:]
    return json.loads(child.stdout.strip().splitlines()[-1])


def sh_count(lmax):
    return (lmax + 1) * (lmax + 2) // 2


def shore_count(order):
    """K by its defining sum: (h + 1)(2h + 1) entries for each n, h = n // 2."""
    return sum((n // 2 + 1) * (2 * (n // 2) + 1) for n in range(order + 1))


SHORE_HUGE = 2**32 - 2
# K for radial order 2H: (H + 1)(H + 2)(4H + 3) / 3 - (H + 1)(2H + 1).
SHORE_HUGE_COUNT = (lambda h: (h + 1) * (h + 2) * (4 * h + 3) // 3 - (h + 1) * (2 * h + 1))(SHORE_HUGE // 2)
SHORE_400 = shore_count(400)
ALLOCATE = r"more than can be allocated"

# (id, request, exception type, words naming the cause)
CASES = [
    # shore_fit: the coefficient count, the solver matrices and the weight path.
    ("shore_fit radial_order 2**32-2",
     "_orvane.shore_fit(data, bvals, bvecs, mask, radial_order=2**32 - 2)",
     "ValueError", r"^shore fit: radial_order 4294967294 gives more SHORE coefficients than a size can hold$"),
    ("shore_fit radial_order 400",
     "_orvane.shore_fit(data, bvals, bvecs, mask, radial_order=400)",
     "MemoryError", rf"^shore fit: radial_order 400 \({SHORE_400} coefficients per voxel\) and path_n_alphas 20 "
                    rf"need [\d.]+ PB, {ALLOCATE}$"),
    ("shore_fit radial_order 400 l2",
     "_orvane.shore_fit(data, bvals, bvecs, mask, radial_order=400, regularization='l2')",
     "MemoryError", rf"^shore fit: radial_order 400 \({SHORE_400} coefficients per voxel\) needs [\d.]+ PB, {ALLOCATE}$"),
    ("shore_fit radial_order 400 nonneg",
     "_orvane.shore_fit(data, bvals, bvecs, mask, radial_order=400, regularization='nonneg')",
     "MemoryError", rf"radial_order 400 \({SHORE_400} coefficients per voxel\) needs .*{ALLOCATE}"),
    ("shore_fit radial_order 2**16 fixed alpha",
     "_orvane.shore_fit(data, bvals, bvecs, mask, radial_order=2**16, alpha_mode='fixed')",
     "ValueError", rf"^shore fit: radial_order 65536 \({shore_count(2**16)} coefficients per voxel\) gives solver "
                   r"matrices too large to address$"),
    ("shore_fit radial_order 2**20",
     "_orvane.shore_fit(data, bvals, bvecs, mask, radial_order=2**20)",
     "ValueError", r"^shore fit: radial_order 1048576 \(\d+ coefficients per voxel\) gives a coefficient volume too "
                   r"large to address$"),
    ("shore_fit path_n_alphas 2**62 path-bic",
     "_orvane.shore_fit(data, bvals, bvecs, mask, radial_order=4, alpha_mode='path-bic', path_n_alphas=2**62)",
     "ValueError", r"^shore fit: path_n_alphas 4611686018427387904 gives a weight path too large to address$"),
    ("shore_fit path_n_alphas 2**62 l2-anchored",
     "_orvane.shore_fit(data, bvals, bvecs, mask, radial_order=4, path_n_alphas=2**62)",
     "ValueError", r"^shore fit: path_n_alphas 4611686018427387904 gives a weight path too large to address$"),
    ("shore_fit path_n_alphas 2**40",
     "_orvane.shore_fit(data, bvals, bvecs, mask, radial_order=4, alpha_mode='path-bic', path_n_alphas=2**40)",
     "MemoryError", rf"^shore fit: radial_order 4 \(29 coefficients per voxel\) and path_n_alphas 1099511627776 "
                    rf"need [\d.]+ TB, {ALLOCATE}$"),
    # The coefficient-reading SHORE functions compare the count with the channels.
    ("shore_export radial_order 2**32-2",
     "_orvane.shore_export(os.path.join(out, 'a.tul'), coefficients, np.eye(4), 2**32 - 2, 700.0)",
     "ValueError", rf"^coefficients have 15 channels, but SHORE\(radial_order=4294967294, ζ=700\) "
                   rf"expects {SHORE_HUGE_COUNT}$"),
    ("shore_export radial_order 400",
     "_orvane.shore_export(os.path.join(out, 'a.tul'), coefficients, np.eye(4), 400, 700.0)",
     "ValueError", rf"^coefficients have 15 channels, but SHORE\(radial_order=400, ζ=700\) expects {SHORE_400}$"),
    ("shore_odf_sh radial_order 2**32-2",
     "_orvane.shore_odf_sh(coefficients, 2**32 - 2, 700.0, 4)",
     "ValueError", rf"coefficients have 15 channels but a radial-order-4294967294 SHORE basis has {SHORE_HUGE_COUNT}"),
    ("shore_predict radial_order 400",
     "_orvane.shore_predict(coefficients, 400, 700.0, bvals, bvecs)",
     "ValueError", rf"coefficients have 15 channels but a radial-order-400 SHORE basis has {SHORE_400}"),
    ("shore_microstructure radial_order 2**32-2",
     "_orvane.shore_microstructure(coefficients, 2**32 - 2, 700.0, mask)",
     "ValueError", r"15 channels.*radial.order.*4294967294"),
    # ss3t_export: the WM degree must be the one the coefficients hold.
    ("ss3t_export lmax_wm 10 with 45 channels",
     "_orvane.ss3t_export(os.path.join(out, 's.tul'), np.eye(4), mask, wm45, gm, csf, 10, wm, gm_response, csf_response)",
     "ValueError", r"^TUL validation failed: format error: SH array 'coefficients' has 45 columns, expected 66 "
                   r"for order 10 \(full_basis=false\)$"),
    ("ss3t_export lmax_wm 2**40",
     "_orvane.ss3t_export(os.path.join(out, 's.tul'), np.eye(4), mask, wm45, gm, csf, 2**40, wm, gm_response, csf_response)",
     "ValueError", r"^lmax_wm must be an integer ≤ 6074000998, got 1099511627776$"),
    ("ss3t_export lmax_wm 2**64-1",
     "_orvane.ss3t_export(os.path.join(out, 's.tul'), np.eye(4), mask, wm45, gm, csf, 2**64 - 1, wm, gm_response, "
     "csf_response)",
     "ValueError", r"^lmax_wm must be an integer ≤ 6074000998, got 18446744073709551615$"),
    ("ss3t_export lmax_wm 6 with 45 channels",
     "_orvane.ss3t_export(os.path.join(out, 's.tul'), np.eye(4), mask, wm45, gm, csf, 6, wm, gm_response, csf_response)",
     "ValueError", r"has 45 columns, expected 28 for order 6 "),
    # mtnormalise: the polynomial terms and the field fit's matrices.
    ("mtnormalise poly_order 60",
     "_orvane.mtnormalise(wm45, gm, csf, mask, poly_order=60)",
     "MemoryError", rf"^mtnormalise: poly_order 60 gives 39711 polynomial terms; the field fit needs 25.2 GB, {ALLOCATE}$"),
    ("mtnormalise poly_order 2**21",
     "_orvane.mtnormalise(wm45, gm, csf, mask, poly_order=2**21)",
     "ValueError", rf"^mtnormalise: poly_order 2097152 gives {math.comb(2**21 + 3, 3)} polynomial terms, too many "
                   r"for the field fit's matrices to be addressed$"),
    ("mtnormalise poly_order 2**62",
     "_orvane.mtnormalise(wm45, gm, csf, mask, poly_order=2**62)",
     "ValueError", r"^mtnormalise: poly_order 4611686018427387904 gives too many polynomial terms$"),
    # ss3t_fit: the WM degree of the response and of the request.
    ("ss3t_fit lmax 300",
     "_orvane.ss3t_fit(data, bvals, bvecs, mask, (wide(300), 300), gm_response, csf_response, lmax_wm=300)",
     "MemoryError", rf"^ss3t: lmax_wm 300 gives 45451 WM coefficients; the fit needs [\d.]+ GB, {ALLOCATE}$"),
    ("ss3t_fit candidates above 255",
     "_orvane.ss3t_fit(data, bvals, bvecs, mask, (wide(300), 300), gm_response, csf_response, lmax_candidates=[8, 300])",
     "ValueError", r"^lmax_candidates entries must be ≤ 255 \(chosen_lmax is stored in 8 bits\), got 300$"),
    ("ss3t_fit lmax 2**20",
     "_orvane.ss3t_fit(data, bvals, bvecs, mask, (wide(2**20), 2**20), gm_response, csf_response, lmax_wm=2**20)",
     "ValueError", rf"^ss3t: lmax_wm 1048576 gives {sh_count(2**20)} WM coefficients, too many for the fit's "
                   r"matrices to be addressed$"),
    ("ss3t_fit lmax 2**40",
     # No array holds the columns such a degree names: refused as a degree
     # that does not name its response's columns.
     "_orvane.ss3t_fit(data, bvals, bvecs, mask, (WM_ROWS, 2**40), gm_response, csf_response, lmax_wm=2**40)",
     "ValueError", r"^wm lmax must lie in \[8, 9\] for 5 zonal coefficients per row, got 1099511627776$"),
    ("ss3t_fit candidates 2**40",
     "_orvane.ss3t_fit(data, bvals, bvecs, mask, (WM_ROWS, 8), gm_response, csf_response, lmax_candidates=[2**40])",
     "ValueError", r"^lmax_candidates entries must be ≤ 255 \(chosen_lmax is stored in 8 bits\), got 1099511627776$"),
]


@pytest.mark.parametrize("call, kind, words", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_an_oversized_request_is_refused_naming_its_cause(call, kind, words):
    raised, text = run_limited(call)
    assert raised == kind, text
    assert re.search(words, text), text


def test_the_sizes_just_below_the_refusals_still_compute():
    """The checks refuse only what does not fit: the default requests and a
    larger but sound one run to their results under the same limit."""
    raised, text = run_limited(
        "r = _orvane.shore_fit(data, bvals, bvecs, mask, radial_order=8, path_n_alphas=40); "
        "assert r['coefficients'].shape == SHAPE + (145,)"
    )
    assert raised == "returned", text
    raised, text = run_limited(
        "r = _orvane.ss3t_fit(data, bvals, bvecs, mask, (wide(12), 12), gm_response, csf_response, lmax_wm=12); "
        "assert r['wm'].shape == SHAPE + (91,)"
    )
    assert raised == "returned", text
    raised, text = run_limited("r = _orvane.mtnormalise(wm45, gm, csf, mask, poly_order=8); assert r[0].shape == wm45.shape")
    assert raised == "returned", text


@pytest.mark.parametrize(
    "kind, words",
    [
        ("bad_alloc", r"^the request needs more memory than can be allocated \(std::bad_alloc\)$"),
        ("refused", r"^test: 5\.0 TB for the test, more than can be allocated$"),
        ("length", r"^the request needs more memory than can be allocated \(vector::reserve\)$"),
    ],
)
def test_an_allocation_failure_inside_a_computation_is_a_memory_error(kind, words):
    """Raised on a worker of a per-call pool, with the interpreter lock
    released: the call ends with MemoryError and the interpreter goes on."""
    frame = pytest.importorskip("_orvane_test_frame")
    with pytest.raises(MemoryError) as info:
        frame.raise_allocation_failure(kind)
    assert re.search(words, str(info.value)), str(info.value)
    values, _ = frame.run_threads(8, n_threads=2)
    assert len(values) == 8


def test_a_result_too_large_for_memory_is_a_memory_error():
    frame = pytest.importorskip("_orvane_test_frame")
    with pytest.raises(MemoryError):
        frame.run_threads(2**62)


def test_broken_invariants_stay_internal_failures():
    frame = pytest.importorskip("_orvane_test_frame")
    with pytest.raises(BaseException) as info:
        frame.raise_internal("lengths do not match")
    assert type(info.value).__name__ == "InternalFailure"
