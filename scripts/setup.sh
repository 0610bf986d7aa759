#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine: system packages, Python build and test
# dependencies, then builds and installs the extension module with the C++
# unit tests and the test-only modules (build tree: build/release). Under CI
# (CI=true) a compiler warning in the library code fails the build;
# ORVANE_WERROR=ON/OFF chooses explicitly.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends \
  build-essential cmake ninja-build pkg-config git \
  python3 python3-dev python3-pip \
  libeigen3-dev libtbb-dev nlohmann-json3-dev libhdf5-dev zlib1g-dev libgtest-dev \
  mrtrix3

PY=${PYTHON:-python3}
WERROR=${ORVANE_WERROR:-$([ "${CI:-}" = true ] && echo ON || echo OFF)}
# Debian's own interpreter is marked as managed by apt: pip then installs
# beside the system's packages (under /usr/local) only when told to, and
# Debian's pip, which apt owns, is left as it is.
PIP=($PY -m pip install -q)
if $PY -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_path("stdlib"), "EXTERNALLY-MANAGED")))'; then
  PIP+=(--break-system-packages)
else
  "${PIP[@]}" --upgrade pip
fi
"${PIP[@]}" -r requirements-dev.txt
"${PIP[@]}" --no-build-isolation \
  --config-settings=build-dir=build/release \
  --config-settings=cmake.define.ORVANE_BUILD_TESTS=ON \
  --config-settings=cmake.define.ORVANE_WERROR="$WERROR" \
  .
