#!/usr/bin/env bash
# Builds the library, the C++ unit tests and the test-only modules with
# AddressSanitizer and UndefinedBehaviorSanitizer (build tree: build/sanitize)
# and runs both suites under them. Any sanitizer report ends its process with
# a failure, and the script fails if either suite does. Needs what
# scripts/setup.sh installs.
set -euo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
BUILD=build/sanitize

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANE_BUILD_TESTS=ON -DORVANE_SANITIZE=ON -DORVANE_WERROR=ON \
  -DPython_EXECUTABLE="$($PY -c 'import sys; print(sys.executable)')"
cmake --build "$BUILD" -j "$(nproc)"
# --build-only: the tree alone, so that CI can build it while the release
# suites run.
if [ "${1:-}" = --build-only ]; then exit 0; fi

# Requests too large for memory are refused by allocations that fail, so the
# sanitizer's allocator fails them as the system's does instead of stopping.
export ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_string_checks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
status=0
ctest --test-dir "$BUILD" --output-on-failure -j "$(nproc)" || status=1

# The interpreter is not instrumented, so the runtime is preloaded to come
# first, with the C++ runtime whose exceptions it intercepts; the
# interpreter's own allocations are not ours to leak-check. pytest holds a
# crashing test's output, so reports go to files, shown here. The tests that
# run whole programs or sweep real ODFs are left to the release suites
# (pyproject.toml's markers say why): instrumented, they would take most of
# the suite's time.
REPORTS="$BUILD/sanitizer-reports"
rm -rf "$REPORTS" && mkdir -p "$REPORTS"
CXX=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
LD_PRELOAD="$("$CXX" -print-file-name=libasan.so) $("$CXX" -print-file-name=libstdc++.so.6)" \
  ASAN_OPTIONS="halt_on_error=1:detect_leaks=0:allocator_may_return_null=1:log_path=$PWD/$REPORTS/asan" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$PWD/$REPORTS/ubsan" \
  ORVANE_BUILD_DIR="$BUILD" scripts/pytest-parallel.sh -m "not program_runs and not dense_sweeps" "$@" || status=1
# An allocation refused on purpose (a request too large for memory) leaves
# only a warning; a report is a file with an error in it.
for report in "$REPORTS"/*; do
  [ -e "$report" ] || continue
  if grep -q -e 'ERROR:' -e 'runtime error:' "$report"; then
    echo "== sanitizer report $report"
    cat "$report"
    status=1
  fi
done
exit $status
