"""The scripts that run the tests, as a user runs them from a terminal:
Ctrl-C ends scripts/test-anywhere.sh and everything it started."""

import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

from conftest import ROOT
from example_driver import as_from_a_terminal

# Runs the examples or scripts as whole programs (see pyproject.toml's markers).
pytestmark = pytest.mark.program_runs

# A stand-in for scripts/test.sh: a shell that starts a long child, as
# test.sh starts ctest and pytest, which writes its process id into the
# file $MARK and stays.
STAND_IN = """#!/bin/sh
"$PY" -c 'import os, sys, time; open(sys.argv[1] + ".tmp", "w").write(str(os.getpid())); os.rename(sys.argv[1] + ".tmp", sys.argv[1]); time.sleep(120)' "$MARK"
"""


def alive(pid):
    """Whether the process `pid` runs (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as status:
            return status.read().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["Ctrl-C", "SIGTERM"])
def test_an_interrupt_of_test_anywhere_ends_the_runs_it_started(tmp_path, sig):
    """The script's run of test.sh, under nohup in the background, starts
    a long child; Ctrl-C at the terminal (SIGINT to the script's process
    group, which a background job of a script ignores) or SIGTERM to the
    script ends the script with status 130 and that child with it. The
    script starts as from a terminal, whatever the suite inherited: a shell
    cannot trap a signal it was started to ignore."""
    if shutil.which("setsid") is None:
        pytest.skip("no setsid command")
    scripts = tmp_path / "scripts"
    scripts.mkdir()
    for name in ("test-anywhere.sh", "npy-dispatch-targets.sh"):
        shutil.copy2(ROOT / "scripts" / name, scripts / name)
    (scripts / "test.sh").write_text(STAND_IN)
    (scripts / "test.sh").chmod(0o755)
    mark = tmp_path / "child.pid"
    env = dict(os.environ, ANYWHERE_SETTINGS="own", PYTHON=sys.executable, PY=sys.executable, MARK=str(mark))
    script = subprocess.Popen(["bash", str(scripts / "test-anywhere.sh")], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, env=env, start_new_session=True,
                              preexec_fn=as_from_a_terminal, text=True)
    child = None
    try:
        deadline = time.monotonic() + 120
        while not mark.exists() and script.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert mark.exists(), script.communicate()
        child = int(mark.read_text())
        if sig == signal.SIGINT:
            os.killpg(script.pid, sig)  # as the terminal sends Ctrl-C to its foreground job
        else:
            script.send_signal(sig)
        said, _ = script.communicate(timeout=60)
        assert script.returncode == 130, said
        deadline = time.monotonic() + 30
        while alive(child) and time.monotonic() < deadline:
            time.sleep(0.05)
        assert not alive(child)
    finally:
        if script.poll() is None:
            script.kill()
            script.communicate()
        if child is not None and alive(child):
            os.kill(child, signal.SIGKILL)
