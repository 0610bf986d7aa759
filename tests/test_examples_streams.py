"""A run of an example whose standard output or error is closed, or is a
pipe that no one reads, as a job that a scheduler or a service starts may
be: what it prints goes nowhere, and its exit status says what happened to
its outputs: 0 once they are written whole, 130 when it is interrupted,
with its one line where stderr is open. Run as a user runs it, in a shell
that closes the streams (`>&-`). A stream whose reader has stalled holds no
interrupted run up."""

import os
import signal
import subprocess
import time

import pytest

from example_driver import as_from_a_terminal, contents, driver_command, runs_of
from example_series import tree

# Runs the examples or scripts as whole programs (see pyproject.toml's markers).
pytestmark = pytest.mark.program_runs

# (what is closed, the shell's redirection)
CLOSED = [("stdout", ">&-"), ("stderr", "2>&-"), ("stdout and stderr", ">&- 2>&-")]


def in_shell(command, redirection):
    """`command` run by a shell with `redirection` applied."""
    return ["sh", "-c", f'exec "$@" {redirection}', "sh", *command]


@pytest.mark.parametrize("name", ["single_shell", "multi_shell"])
@pytest.mark.parametrize("closed, redirection", CLOSED, ids=[closed for closed, _ in CLOSED])
def test_a_run_with_a_closed_stream_writes_its_outputs_and_exits_0(runs_of, tmp_path, name, closed, redirection):
    series, _, clean = runs_of(name)
    out = tmp_path / "out"
    command, env = driver_command(name, series, out)
    done = subprocess.run(in_shell(command, redirection), capture_output=True, text=True, env=env)
    assert (done.returncode, done.stderr) == (0, "")
    if "stdout" not in closed:
        assert done.stdout.startswith("bvecs: read")
    assert contents(out) == contents(clean)


def test_a_run_whose_output_no_one_reads_writes_its_outputs_and_exits_0(runs_of, tmp_path):
    """stdout a pipe whose reader has gone: every print meets a broken
    pipe."""
    series, _, clean = runs_of("single_shell")
    out = tmp_path / "out"
    command, env = driver_command("single_shell", series, out)
    running = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    running.stdout.close()
    stderr = running.stderr.read()
    assert (running.wait(timeout=300), stderr) == (0, "")
    assert contents(out) == contents(clean)


@pytest.mark.parametrize("closed, redirection", CLOSED, ids=[closed for closed, _ in CLOSED])
def test_an_interrupt_with_a_closed_stream_exits_130(runs_of, tmp_path, closed, redirection):
    """SIGINT in a long step (a stand-in that never returns): status 130,
    the one line on stderr where it is open, nothing made."""
    series, _, _ = runs_of("single_shell")
    out = tmp_path / "out"
    mark = tmp_path.parent / f"{tmp_path.name}.mark"
    before = tree(tmp_path)
    command, env = driver_command("single_shell", series, out, "call", "ss3t_fit", "mark", mark=mark)
    running = subprocess.Popen(in_shell(command, redirection), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, env=env, preexec_fn=as_from_a_terminal)
    deadline = time.monotonic() + 300
    while not mark.exists() and running.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    assert mark.exists(), running.communicate()
    running.send_signal(signal.SIGINT)
    _, stderr = running.communicate(timeout=60)
    mark.unlink()
    assert running.returncode == 130
    assert stderr.splitlines() == ([] if "stderr" in closed else
                                   ["interrupted (SIGINT) during ss3t_fit: nothing was written"])
    assert tree(tmp_path) == before


def fill(pipe_end):
    """Fills the pipe of the write end `pipe_end` to the brim, through a
    descriptor of its own (O_NONBLOCK on `pipe_end` would be the run's too)."""
    fd = os.open(f"/proc/self/fd/{pipe_end}", os.O_WRONLY | os.O_NONBLOCK)
    try:
        while True:
            os.write(fd, b"x" * 4096)
    except BlockingIOError:
        pass
    finally:
        os.close(fd)


# (the streams whose reader has stalled, the signal)
STALLED = [(("stderr",), signal.SIGTERM), (("stderr",), signal.SIGINT), (("stdout", "stderr"), signal.SIGTERM)]


@pytest.mark.parametrize("stalled, sig", STALLED, ids=[f"{' and '.join(stalled)}-{sig.name}" for stalled, sig in STALLED])
def test_an_interrupt_ends_the_run_at_once_whatever_its_streams_do(runs_of, tmp_path, stalled, sig):
    """The run's stdout or stderr a pipe whose reader has stalled, full to
    the brim, when the signal comes in a long step: the run ends within
    moments all the same, with status 130, its last line dropped, nothing
    made, and its lock let go."""
    series, _, _ = runs_of("single_shell")
    out = tmp_path / "out"
    mark = tmp_path.parent / f"{tmp_path.name}.mark"
    before = tree(tmp_path)
    command, env = driver_command("single_shell", series, out, "call", "ss3t_fit", "mark", mark=mark)
    pipes = {name: os.pipe() for name in ("stdout", "stderr")}
    running = subprocess.Popen(command, stdout=pipes["stdout"][1], stderr=pipes["stderr"][1], env=env,
                               preexec_fn=as_from_a_terminal)
    try:
        deadline = time.monotonic() + 300
        while not mark.exists() and running.poll() is None and time.monotonic() < deadline:
            time.sleep(0.05)
        assert mark.exists()
        for name in stalled:
            fill(pipes[name][1])
        sent = time.monotonic()
        running.send_signal(sig)
        status = running.wait(timeout=30)
        took = time.monotonic() - sent
    finally:
        if running.poll() is None:
            running.kill()
            running.wait()
        for read_end, write_end in pipes.values():
            os.close(read_end)
            os.close(write_end)
    mark.unlink()
    assert status == 130
    assert took < 10.0  # blocked on its stream, the run would stay until the pipe is drained
    assert tree(tmp_path) == before
