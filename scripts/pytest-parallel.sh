#!/usr/bin/env bash
# Runs the Python suite in PYTEST_WORKERS processes at once (default: the
# processors, at most 4, at least 2), pytest-xdist handing each test file
# whole to whichever process is free, so that the slow files (the runs of
# the examples, the dense peak references) spread over all of them and a
# file's module fixtures are made once. Its arguments go to pytest (they may
# name tests); the script fails if any test does.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
workers=${PYTEST_WORKERS:-$(n=$(nproc); echo $((n > 4 ? 4 : (n < 2 ? 2 : n))))}
exec $PY -m pytest -q -p no:cacheprovider -n "$workers" --dist loadfile "$@"
