"""Fixtures whose bits no processor changes, for the tests that pin bytes:
values computed with a library's kernels (an exponential, a matrix product)
differ between machines in their last bits, so they are rounded to whole
numbers, and only where no such difference can round them otherwise."""

import numpy as np

# A value this far from a half (relative to its size) rounds the same after
# any change of a few units in its last place, the difference between two
# machines' kernels (about 1e-15 of the value): ten thousand times that.
HALF_MARGIN = 1e-11


def whole_numbers(values):
    """`values` rounded to whole numbers, each checked to lie more than
    HALF_MARGIN (relative to its size) from a half, where a last-bit change
    would decide how it rounds, or exactly on one: a half comes out of exact
    operations only (a rounding error lands on one no more often than on any
    other of the values near it), and rounds to the even neighbour
    everywhere."""
    values = np.asarray(values, dtype=np.float64)
    rounded = np.round(values)
    gap = 0.5 - np.abs(values - rounded)
    assert np.all((gap == 0.0) | (gap > HALF_MARGIN * np.maximum(np.abs(values), 1.0))), \
        "a fixture value lies next to a half, where the machine's kernels decide how it rounds"
    return rounded
