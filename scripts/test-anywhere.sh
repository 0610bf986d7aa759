#!/usr/bin/env bash
# Runs the README's test command, scripts/test.sh, as other machines and
# other ways of starting it would: numpy, SciPy and their OpenBLAS pick their
# kernels by processor, so a test that leans on a kernel's last bits passes
# on one machine and fails on the next. Each run is started as
# `nohup scripts/test.sh &` starts it (SIGHUP ignored, and SIGINT, as in any
# background job of a script), under one setting:
#   - the machine's own kernels;
#   - OPENBLAS_CORETYPE=Haswell, Sandybridge and Prescott (OpenBLAS takes
#     each where the processor has its instructions);
#   - numpy's run-time dispatch narrowed to its baseline
#     (NPY_DISABLE_CPU_FEATURES: every target this numpy dispatches to).
# The runs follow one another; each one's output goes to
# build/test-anywhere/NAME.log, a line per run says how it ended, and the
# script fails if any run does. Arguments go to pytest, as with
# scripts/test.sh. ANYWHERE_SETTINGS="haswell prescott" runs only those.
set -uo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
LOGS=build/test-anywhere
mkdir -p "$LOGS"

npy_targets=$(scripts/npy-dispatch-targets.sh)

declare -A SETTING=(
  [own]=""
  [haswell]="OPENBLAS_CORETYPE=Haswell"
  [sandybridge]="OPENBLAS_CORETYPE=Sandybridge"
  [prescott]="OPENBLAS_CORETYPE=Prescott"
  [npy-baseline]="NPY_DISABLE_CPU_FEATURES=$npy_targets"
)
ORDER=(own haswell sandybridge prescott npy-baseline)
read -r -a chosen <<< "${ANYWHERE_SETTINGS:-${ORDER[*]}}"

# What the kernels of a run are, as numpy and the OpenBLAS of numpy and of
# SciPy report them: the proof that a setting took.
PROBE='
import ctypes, glob, os, numpy, scipy
try:
    from numpy._core import _multiarray_umath as umath
except ImportError:
    from numpy.core import _multiarray_umath as umath
used = [t for t in umath.__cpu_dispatch__ if umath.__cpu_features__.get(t)]
names = []
for package in (numpy, scipy):
    for library in glob.glob(os.path.join(os.path.dirname(package.__file__) + ".libs", "*openblas*")):
        for symbol in ("scipy_openblas_get_corename64_", "scipy_openblas_get_corename", "openblas_get_corename"):
            corename = getattr(ctypes.CDLL(library), symbol, None)
            if corename is not None:
                corename.restype = ctypes.c_char_p
                names.append(f"{package.__name__} {corename().decode()}")
                break
print("numpy dispatches to", " ".join(used) or "its baseline only", "- OpenBLAS kernels:", ", ".join(names) or "none found")'

# Each run is a session and process group of its own (setsid, which takes
# the background job's own process: no fork, the dispositions kept), so that
# Ctrl-C or SIGTERM here ends the whole run, pytest and ctest with
# test.sh, and never leaves them running.
child=""
trap '[ -n "$child" ] && { kill -TERM -- "-$child" || kill -TERM "$child"; } 2>/dev/null; exit 130' INT TERM
failed=()
for name in "${chosen[@]}"; do
  if [ -z "${SETTING[$name]+set}" ]; then echo "unknown setting $name (known: ${ORDER[*]})" >&2; exit 2; fi
  read -r -a assignments <<< "${SETTING[$name]}"
  log="$LOGS/$name.log"
  shown=${SETTING[$name]}
  [ -n "$shown" ] || shown="this machine's own kernels"
  echo "== $name: $shown"
  env "${assignments[@]}" $PY -c "$PROBE" 2>&1 | sed 's/^/   /'
  started=$SECONDS
  setsid -w env "${assignments[@]}" nohup scripts/test.sh "$@" > "$log" 2>&1 < /dev/null &
  child=$!
  wait "$child"
  status=$?
  child=""
  summary=$(grep -E '^(=+ )?[0-9]+ (passed|failed)|tests passed|[0-9]+ (failed|passed|error)' "$log" | tr '\n' ' ')
  echo "   status $status after $((SECONDS - started)) s: $summary (log: $log)"
  [ "$status" -eq 0 ] || failed+=("$name")
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "failed under: ${failed[*]}" >&2
  exit 1
fi
echo "passed under every setting: ${chosen[*]}"
