"""Gradient directions spread evenly over the sphere, shared by the tests
that simulate an acquisition."""

import numpy as np


def fibonacci_directions(n):
    """n unit vectors placed by the golden angle on the whole sphere."""
    i = np.arange(n) + 0.5
    z = 1.0 - 2.0 * i / n
    phi = np.pi * (1.0 + 5.0**0.5) * i
    r = np.sqrt(1.0 - z * z)
    return np.column_stack([r * np.cos(phi), r * np.sin(phi), z])
