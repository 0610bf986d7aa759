"""Element conversion of stored container arrays to float32.

`to_f32_vec` on 8 Mi elements of float16 (with the processor's conversion
instruction and with the software rule), float64 and int32, against NumPy's
`astype(np.float32)` on the same values. Both times include the allocation of
the result; ours is taken inside the test module around the conversion only.
"""

import numpy as np

from common import best_time, peak_rss_mib, report, use_build_tree

use_build_tree()
import _orvane_test_tul_container as tc  # noqa: E402


def main():
    n = 8 * 2**20
    rng = np.random.default_rng(0)
    halves = rng.standard_normal(n).astype(np.float16)
    half_bytes = halves.tobytes()
    peer = best_time(lambda: halves.astype(np.float32))
    if tc.processor_half_conversion_available():
        tc.set_processor_half_conversion_enabled(True)
        report("float16, processor instruction", tc.time_to_f32_vec(half_bytes, "float16"), peer, "numpy")
    tc.set_processor_half_conversion_enabled(False)
    report("float16, software rule", tc.time_to_f32_vec(half_bytes, "float16"), peer, "numpy")
    tc.set_processor_half_conversion_enabled(True)

    doubles = rng.standard_normal(n)
    double_bytes = doubles.tobytes()
    report("float64", tc.time_to_f32_vec(double_bytes, "float64"),
           best_time(lambda: doubles.astype(np.float32)), "numpy")

    ints = rng.integers(-(2**31), 2**31, size=n, dtype=np.int32)
    int_bytes = ints.tobytes()
    report("int32", tc.time_to_f32_vec(int_bytes, "int32"),
           best_time(lambda: ints.astype(np.float32)), "numpy")
    print(f"{n} elements per conversion, peak RSS {peak_rss_mib():.0f} MiB")


if __name__ == "__main__":
    main()
