#!/usr/bin/env bash
# Prints, comma-separated, every target that the numpy in use dispatches to at
# run time: the value of NPY_DISABLE_CPU_FEATURES that narrows numpy to its
# baseline. The names change between numpy releases (AVX2, AVX512F, ... before
# 2.4; X86_V3, X86_V4, ... since), and numpy refuses to start with a name it
# does not dispatch to, so they are read from numpy itself.
set -euo pipefail
${PYTHON:-python3} -c '
try:
    from numpy._core import _multiarray_umath as umath
except ImportError:
    from numpy.core import _multiarray_umath as umath
print(",".join(umath.__cpu_dispatch__))'
