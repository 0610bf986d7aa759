#!/usr/bin/env bash
# Runs the Python suite as PYTEST_SHARDS processes at once (default 3): the
# test files dealt out in name order, one to each in turn, so that the slow
# runs of the examples are spread over all of them. Each has a temporary
# folder of its own (two pytest runs must not share one). Its arguments go
# to every process; each one's output is printed when all have ended, and
# the script fails if any did.
set -uo pipefail
cd "$(dirname "$0")/.."
PY=${PYTHON:-python3}
shards=${PYTEST_SHARDS:-3}
files=(tests/test_*.py)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
for ((s = 0; s < shards; s++)); do
  part=()
  for ((i = s; i < ${#files[@]}; i += shards)); do part+=("${files[i]}"); done
  $PY -m pytest -q -p no:cacheprovider --basetemp="$work/tmp$s" "${part[@]}" "$@" > "$work/log$s" 2>&1 &
  pids+=($!)
done
status=0
for ((s = 0; s < shards; s++)); do
  wait "${pids[s]}" || status=1
  echo "== pytest, shard $((s + 1)) of $shards"
  cat "$work/log$s"
done
exit $status
