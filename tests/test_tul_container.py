"""Element conversions of the container library against NumPy's casts."""

import numpy as np
import pytest

import _orvane_test_tul_container as tc

QUIET_BIT = np.uint32(0x00400000)


@pytest.fixture(params=["processor", "software"])
def half_path(request):
    enabled = request.param == "processor"
    if enabled and not tc.processor_half_conversion_available():
        pytest.skip("no half conversion instruction on this processor")
    tc.set_processor_half_conversion_enabled(enabled)
    assert tc.processor_half_conversion_in_use() == enabled
    yield request.param
    tc.set_processor_half_conversion_enabled(True)


def converted_bits(data: np.ndarray, dtype: str) -> np.ndarray:
    out = tc.to_f32_vec(data.astype(data.dtype.newbyteorder("<")).tobytes(), dtype)
    assert out.dtype == np.float32 and out.shape == data.shape
    return out.view(np.uint32)


def test_every_half_pattern_matches_numpy(half_path):
    patterns = np.arange(65536, dtype=np.uint32).astype(np.uint16)
    halves = patterns.view(np.float16)
    expected = halves.astype(np.float32).view(np.uint32).copy()
    # A NaN keeps its sign and fraction and comes out quiet.
    nan = np.isnan(halves)
    expected[nan] |= QUIET_BIT
    got = converted_bits(halves, "float16")
    mismatch = np.flatnonzero(got != expected)
    assert mismatch.size == 0, [hex(int(patterns[i])) for i in mismatch[:8]]
    assert nan.sum() == 2046
    # The NaN rule does keep the payload: 0x7C01 -> 0x7FC02000.
    assert got[0x7C01] == 0x7FC02000


@pytest.mark.parametrize("length", [0, 1, 7, 8, 9, 15, 16, 17, 1001])
def test_half_blocks_of_any_length(half_path, length):
    rng = np.random.default_rng(length)
    halves = rng.integers(0, 65536, size=length, dtype=np.uint32).astype(np.uint16).view(np.float16)
    halves = halves[~np.isnan(halves)]
    np.testing.assert_array_equal(converted_bits(halves, "float16"), halves.astype(np.float32).view(np.uint32))


@pytest.mark.parametrize("dtype", ["int8", "int16", "int32", "uint8", "uint16", "uint32"])
def test_integers_match_numpy(dtype):
    info = np.iinfo(dtype)
    rng = np.random.default_rng(7)
    values = rng.integers(info.min, info.max, size=5000, dtype=dtype, endpoint=True)
    edges = np.array([info.min, info.max, 0, 1, 16777216, 16777217, 16777219, 2**25 + 3], dtype=np.int64)
    edges = edges[(edges >= info.min) & (edges <= info.max)].astype(dtype)
    data = np.concatenate([values, edges])
    np.testing.assert_array_equal(converted_bits(data, dtype), data.astype(np.float32).view(np.uint32))


def test_float64_matches_numpy_for_random_bit_patterns():
    rng = np.random.default_rng(11)
    patterns = rng.integers(0, 2**64, size=20000, dtype=np.uint64, endpoint=False)
    specials = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 5e-324, 1e-46, 3.4028235677973366e38, 3.5e38, 0.1,
                         1.0 + 2.0**-24, 1.0 + 3 * 2.0**-24, -(1.0 + 2.0**-24)], dtype=np.float64)
    data = np.concatenate([patterns.view(np.float64), specials])
    with np.errstate(over="ignore", invalid="ignore"):
        expected = data.astype(np.float32).view(np.uint32)
    np.testing.assert_array_equal(converted_bits(data, "float64"), expected)


def test_float32_is_copied_bit_for_bit():
    rng = np.random.default_rng(3)
    data = rng.integers(0, 2**32, size=4096, dtype=np.uint64).astype(np.uint32)
    data[:3] = [0x7F800001, 0xFFBFFFFF, 0x00000001]  # signalling NaNs and a subnormal stay as they are
    np.testing.assert_array_equal(converted_bits(data.view(np.float32), "float32"), data)


@pytest.mark.parametrize("dtype", ["int64", "uint64"])
def test_sixty_four_bit_integers_are_refused(dtype):
    with pytest.raises(ValueError) as raised:
        tc.to_f32_vec(np.zeros(3, dtype=dtype).tobytes(), dtype)
    assert str(raised.value) == f"unsupported dtype: cannot convert array with dtype {dtype} to float32"


def test_part_elements_end_the_call_as_internal_failure():
    with pytest.raises(BaseException) as raised:
        tc.to_f32_vec(b"\x00" * 6, "float32")
    assert type(raised.value).__name__ == "InternalFailure"
    assert not isinstance(raised.value, Exception)
