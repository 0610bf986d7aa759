#pragma once
// NumPy's C API, shared by every translation unit of a module. Each module
// calls `import_numpy` once in its initialiser.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#define PY_ARRAY_UNIQUE_SYMBOL orvane_ARRAY_API
#ifndef ORVANE_NUMPY_API_DEFINITION
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>
#include <numpy/arrayscalars.h>

namespace orvane::py {
// Loads NumPy's C API; false with a Python exception set on failure.
bool import_numpy();
}  // namespace orvane::py
