"""Container parts as the test-only modules take them: the affine as 16
numbers row by row, the grid as three sizes, the mask, fixel offsets and
directions as little-endian bytes, and arrays as (map, name, ncols, dtype
name, bytes) tuples."""

import numpy as np


def le_bytes(values, dtype):
    """The values as contiguous little-endian bytes of `dtype`."""
    return np.ascontiguousarray(values, dtype=np.dtype(dtype).newbyteorder("<")).tobytes()


def affine16(affine=None):
    """A 4x4 affine (identity when None) as 16 floats, row by row."""
    affine = np.eye(4) if affine is None else affine
    return [float(x) for x in np.asarray(affine, float).ravel()]


def offsets_of(counts):
    """The uint32 fixel offsets of per-voxel fixel counts: 0, then their running sum."""
    return np.concatenate([[0], np.cumsum(counts)]).astype(np.uint32)


def array_entry(where, name, values, dtype=None):
    """One array tuple; a 1-D array has one column. `dtype` defaults to the
    values' own."""
    dtype = np.dtype(dtype if dtype is not None else np.asarray(values).dtype)
    values = np.asarray(values, dtype=dtype)
    ncols = 1 if values.ndim == 1 else values.shape[1]
    return (where, name, ncols, dtype.name, le_bytes(values, dtype))


def grid_parts(affine, dims, mask, offsets, directions):
    """The parts every container has: affine, dims, mask, offsets, directions."""
    return dict(
        affine=affine16(affine),
        dims=[int(d) for d in dims],
        mask=np.ascontiguousarray(mask, np.uint8).tobytes(),
        offsets=le_bytes(offsets, np.uint32),
        directions=le_bytes(np.asarray(directions, np.float32).reshape(-1, 3), np.float32),
    )
