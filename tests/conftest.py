"""Locate the modules under test.

The installed `_orvane` is used unless ORVANE_BUILD_DIR names a build tree;
the test-only modules `_orvane_test_*` always come from a build tree
(ORVANE_BUILD_DIR, else build/release)."""

import os
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# Reference data read in place; beside the checkout unless ORVANE_SHARED_DATA
# names it.
SHARED_DATA = Path(os.environ.get("ORVANE_SHARED_DATA", ROOT.parent / "shared" / "data"))

_build = os.environ.get("ORVANE_BUILD_DIR")
if _build:
    build = Path(_build)
    if not build.is_absolute():
        build = ROOT / build
    sys.path.insert(0, str(build / "python"))
else:
    build = ROOT / "build" / "release"
sys.path.insert(0, str(build / "tests" / "ext"))
