"""Without the test-only modules a run stops at once with one message
saying how to build them, instead of a collection error per file."""

import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent


def test_run_without_a_build_tree_says_how_to_build(tmp_path):
    env = {**os.environ, "ORVANE_BUILD_DIR": str(tmp_path)}
    result = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "tests"],
                            cwd=ROOT, env=env, capture_output=True, text=True)
    output = result.stdout + result.stderr
    assert result.returncode == 4, output  # a usage error: nothing collected, nothing skipped
    assert output.count("ERROR:") == 1, output
    assert f"`_orvane` is not in {tmp_path / 'python'}" in output
    assert f"test-only modules are missing from {tmp_path / 'tests' / 'ext'}" in output
    assert f"cmake -S . -B {tmp_path} -G Ninja -DORVANE_BUILD_TESTS=ON && cmake --build {tmp_path}" in output
    assert "ModuleNotFoundError" not in output and "skipped" not in output
