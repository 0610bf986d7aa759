#!/usr/bin/env bash
# Runs every test: the C++ unit tests (ctest) and the Python tests (pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
ctest --test-dir build/release --output-on-failure -j "$(nproc)"
$PY -m pytest -q tests "$@"
