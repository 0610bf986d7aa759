"""The long calls of an example's run, computed once and stood in for.

The tests that run an example in an interpreter of its own, to stop it at a
chosen point, need its outputs to the last bit, not its fits computed anew
for every case: one run in the tests' own interpreter records what the
package's long calls returned (`recording`), and each later run takes those
results for a call with the same arguments (`stand_in`), in its own
interpreter. The exports are not stood in for: they write the outputs, and
the outputs are what those tests interrupt and compare. A call whose
arguments differ in any bit runs for real.

Imported by the runs themselves too, so it imports nothing heavier than
NumPy."""

import contextlib
import hashlib
import pickle

import numpy as np

# What takes time in a run of either example on the tests' series; an
# export is never among them.
LONG_CALLS = ("qc_assess", "dti_fit_restore", "estimate_responses", "ss3t_fit", "mtnormalise", "shore_fit",
              "shore_microstructure")


def digest(args, kwargs):
    """A digest of a call's arguments: every array's type, shape and bytes,
    every other value's repr, in order (a dict's items by key)."""
    hashed = hashlib.sha256()

    def add(value):
        if isinstance(value, np.ndarray):
            hashed.update(repr((value.dtype.str, value.shape)).encode())
            hashed.update(np.ascontiguousarray(value).tobytes())
        elif isinstance(value, (tuple, list)):
            hashed.update(b"(")
            for item in value:
                add(item)
            hashed.update(b")")
        elif isinstance(value, dict):
            hashed.update(b"{")
            for key in sorted(value, key=str):
                add(key)
                add(value[key])
            hashed.update(b"}")
        else:
            hashed.update(repr(value).encode())
            hashed.update(b",")

    add(tuple(args))
    add(kwargs)
    return hashed.hexdigest()


@contextlib.contextmanager
def recording(module, path):
    """Within it, the long calls of `module` (the package) record their
    results by the digest of their arguments; at its end the record is
    written to `path`."""
    record = {name: {} for name in LONG_CALLS if hasattr(module, name)}
    real = {name: getattr(module, name) for name in record}

    def recorded(name):
        def call(*args, **kwargs):
            result = real[name](*args, **kwargs)
            # Pickled now: the run may change what it was given (a dict
            # it takes items out of) once the call has returned.
            record[name][digest(args, kwargs)] = pickle.dumps(result)
            return result
        call.__name__ = name
        return call

    for name in record:
        setattr(module, name, recorded(name))
    try:
        yield
    finally:
        for name, function in real.items():
            setattr(module, name, function)
    with open(path, "wb") as file:
        pickle.dump(record, file)


def stand_in(module, path):
    """Makes each long call of `module` recorded at `path` return its
    recorded result when given the same arguments; other calls run."""
    with open(path, "rb") as file:
        record = pickle.load(file)
    for name, results in record.items():
        real = getattr(module, name)

        def call(*args, _real=real, _results=results, **kwargs):
            key = digest(args, kwargs)
            return pickle.loads(_results[key]) if key in _results else _real(*args, **kwargs)
        call.__name__ = name
        setattr(module, name, call)
