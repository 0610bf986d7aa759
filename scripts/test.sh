#!/usr/bin/env bash
# Runs every test: the C++ unit tests (ctest) and the Python tests (pytest).
# Both run even when the first fails; the script fails if either does.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
status=0
ctest --test-dir build/release --output-on-failure -j "$(nproc)" || status=1
scripts/pytest-parallel.sh "$@" || status=1
exit $status
