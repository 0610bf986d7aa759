"""Locate the modules under test.

The installed `_orvane` is used unless ORVANE_BUILD_DIR names a build tree;
the test-only modules `_orvane_test_*` always come from a build tree
(ORVANE_BUILD_DIR, else build/release). When any of them cannot be found the
run stops before collection with one message saying how to build them."""

import importlib.util
import os
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent

_build = os.environ.get("ORVANE_BUILD_DIR")
if _build:
    build = Path(_build)
    if not build.is_absolute():
        build = ROOT / build
    sys.path.insert(0, str(build / "python"))
else:
    build = ROOT / "build" / "release"
TEST_MODULE_DIR = build / "tests" / "ext"
sys.path.insert(0, str(TEST_MODULE_DIR))

# One test-only module per source file in tests/ext.
TEST_MODULES = sorted(f"_orvane_test_{source.stem}" for source in (ROOT / "tests" / "ext").glob("*.cpp"))


def missing_modules_message():
    """Why the modules under test cannot be imported, and how to build them;
    None when they all can."""
    lines = []
    spec = importlib.util.find_spec("_orvane")
    if _build and (spec is None or Path(spec.origin).parent != build / "python"):
        # Not the installed module in its place: that would test another build.
        lines.append(f"The module under test `_orvane` is not in {build / 'python'}.")
    elif spec is None:
        lines.append("The module under test `_orvane` is not installed.")
    missing = [name for name in TEST_MODULES if importlib.util.find_spec(name) is None]
    if len(missing) == len(TEST_MODULES):
        lines.append(f"The test-only modules are missing from {TEST_MODULE_DIR}.")
    elif missing:
        lines.append(f"Test-only modules are missing from {TEST_MODULE_DIR}: {', '.join(missing)}.")
    if not lines:
        return None
    try:
        shown = build.relative_to(ROOT)
    except ValueError:
        shown = build
    lines += [
        "The Python tests import the test-only modules `_orvane_test_*` from a build tree configured with",
        "ORVANE_BUILD_TESTS=ON; they are never installed. Build them (and `_orvane`) with",
        f"    cmake -S . -B {shown} -G Ninja -DORVANE_BUILD_TESTS=ON && cmake --build {shown}",
        f"and run ORVANE_BUILD_DIR={shown} python3 -m pytest tests, or run scripts/setup.sh once",
        "(it builds into build/release and installs `_orvane`) and then scripts/test.sh.",
    ]
    return "\n".join(lines)


def pytest_configure(config):
    message = missing_modules_message()
    if message is not None:
        raise pytest.UsageError(message)
