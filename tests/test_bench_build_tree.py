"""The benchmarks take `_orvane` from the build tree that ORVANE_BUILD_DIR
names; a named tree that is not there, or holds no built module, stops the
run with a message instead of timing the installed module."""

import os
import subprocess
import sys

import pytest

from conftest import ROOT, build

# The scripts, not the modules they share (common.py, the inputs they make):
# a benchmark runs as a program.
BENCHMARKS = sorted(p.name for p in (ROOT / "bench").glob("*.py")
                    if 'if __name__ == "__main__":' in p.read_text(encoding="utf-8"))


def run_bench(script, build_dir, timeout=120):
    env = {**os.environ, "ORVANE_BUILD_DIR": str(build_dir)}
    return subprocess.run([sys.executable, str(ROOT / "bench" / script)], cwd=ROOT, env=env, capture_output=True,
                          text=True, timeout=timeout)


def test_every_benchmark_is_covered():
    assert len(BENCHMARKS) >= 15 and "bench_dti.py" in BENCHMARKS and "ss3t_convergence.py" in BENCHMARKS


@pytest.mark.parametrize("script", BENCHMARKS)
def test_a_named_build_tree_that_is_not_there_is_refused(tmp_path, script):
    missing = tmp_path / "build" / "dev"
    result = run_bench(script, missing)
    assert result.returncode != 0
    assert f"ORVANE_BUILD_DIR={missing}: there is no build tree at {missing}." in result.stderr, result.stderr
    assert "scripts/setup.sh builds build/release" in result.stderr
    assert "Traceback" not in result.stderr


def test_a_relative_name_is_read_from_the_repository_root():
    result = run_bench("bench_frame.py", "build/no-such-tree")
    assert result.returncode != 0
    assert f"there is no build tree at {ROOT / 'build' / 'no-such-tree'}." in result.stderr


def test_a_build_tree_without_the_module_is_refused(tmp_path):
    (tmp_path / "python").mkdir()
    result = run_bench("bench_qc.py", tmp_path)
    assert result.returncode != 0
    assert f"the build tree {tmp_path} holds no built _orvane in {tmp_path / 'python'}" in result.stderr


def test_a_named_build_tree_is_the_one_imported():
    """The tree of this test run: the module the benchmarks import is its own,
    not the installed one."""
    if not os.environ.get("ORVANE_BUILD_DIR"):
        pytest.skip("the tests run on the installed module")
    probe = ("import sys; sys.path.insert(0, 'bench'); import common; common.use_build_tree(); import _orvane; "
             "print(_orvane.__file__)")
    env = {**os.environ, "ORVANE_BUILD_DIR": str(build)}
    result = subprocess.run([sys.executable, "-c", probe], cwd=ROOT, env=env, capture_output=True, text=True,
                            check=True)
    assert os.path.dirname(result.stdout.strip()) == str(build / "python")
