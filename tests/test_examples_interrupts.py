"""Ctrl-C (SIGINT), SIGTERM, SIGHUP and SIGKILL on a run of an example, run
as a user runs it: its own Python, stopped at a chosen point by a signal it
sends itself (or, in a long step, by one from outside once it says it is
there), so that each case stops at the same place every time.

An interrupt ends the run in one line on stderr that says what the output
folder holds, with exit status 130, from the script's first statement to
the process's exit: while the outputs are written, the previous set whole
(or, for a new folder, nothing), and the one file that stays while a write
is still under way; from the moves into place on, this run's set whole; in
a long step, at once, nothing made. A run killed outright leaves its hidden
folder, which the next run into the same folder removes, saying so; a
previous fixel folder parked there, by a run that could not put it back or
that was killed before moving its own in, stays, named by every later run.
A second run into the folder of a run still running is refused before it
computes anything. Each case compares the folder's every entry (hidden
ones too) byte for byte. The runs take the long calls' results recorded
once (see example_driver.py)."""

import errno
import fcntl
import os
import signal
import subprocess
import sys
import time

import pytest

from example_driver import (HOST, LOCK, N_MOVES, N_WRITES, arguments, contents, earlier_set, run_script, run_stopped,
                            runs_of, start)
from example_series import example, tree

import example_runs  # from examples/, which example_series puts on the path

# Runs the examples or scripts as whole programs (see pyproject.toml's markers).
pytestmark = pytest.mark.program_runs

# (example, the write after which the signal comes, the signal). The last
# write is the fixel folder's export, or the sixth map.
WRITE_CASES = [("single_shell", at, signal.SIGINT) for at in range(1, N_WRITES["single_shell"] + 1)] + [
    ("multi_shell", 1, signal.SIGINT), ("multi_shell", 4, signal.SIGINT), ("multi_shell", 7, signal.SIGINT),
    ("single_shell", 8, signal.SIGTERM), ("multi_shell", 1, signal.SIGTERM), ("single_shell", 3, signal.SIGHUP),
    ("multi_shell", 4, signal.SIGHUP)]


def left_for_a_write(out, pid, name):
    """How the line of a run stopped while a write of its was still under
    way names the file it leaves in place of its own folder."""
    return (f".{name}.tmp-{pid}-{HOST}, left in place of the run's own folder while a write of its was still under "
            f"way; the next run into {out} removes it")


@pytest.mark.parametrize("name, at, sig", WRITE_CASES,
                         ids=[f"{name}-write{at}-{sig.name}" for name, at, sig in WRITE_CASES])
def test_an_interrupt_while_writing_leaves_the_previous_set_whole(runs_of, tmp_path, name, at, sig):
    """The signal comes while a write is still under way in its worker,
    which never ends: the run removes everything it wrote and leaves, once
    it has waited a moment for the write, which can no longer land anything
    in the folder. A file in place of the run's own folder, which says what
    it is, stays beside the previous set, and the line names it."""
    series, out, _ = earlier_set(runs_of, name, tmp_path)
    before = tree(tmp_path)
    running = start(name, series, out, "write", at, "signal and stay", sig)
    _, stderr = running.communicate(timeout=300)
    assert running.returncode == 130
    assert stderr.splitlines() == [f"interrupted ({sig.name}) during the writing of the outputs: nothing in {out} was "
                                   f"replaced; its previous outputs stand whole, beside "
                                   f"{left_for_a_write(out, running.pid, name)}"]
    marker = out / f".{name}.tmp-{running.pid}-{HOST}"
    assert example_runs.is_marker(marker)
    marker.unlink()
    assert tree(tmp_path) == before


# (example, the write after which the signal comes): the write ends just
# after the signal, as most do, before the run has cleared its folder.
ENDED_WRITE_CASES = [("single_shell", 1), ("single_shell", 8), ("multi_shell", 1), ("multi_shell", 7)]


@pytest.mark.parametrize("name, at", ENDED_WRITE_CASES, ids=[f"{name}-write{at}" for name, at in ENDED_WRITE_CASES])
@pytest.mark.parametrize("folder", ["earlier", "new"])
def test_an_interrupt_while_writing_leaves_nothing_of_the_run_once_the_write_ends(runs_of, tmp_path, name, at,
                                                                                   folder):
    """Then nothing of the run stays: the previous set whole, byte for byte,
    or, for a new folder, no folder at all; and the line says just that."""
    if folder == "new":
        series, _, _ = runs_of(name)
        out = tmp_path / "new" / "out"
    else:
        series, out, _ = earlier_set(runs_of, name, tmp_path)
    before = tree(tmp_path)
    status, _, stderr = run_stopped(name, series, out, "write", at, "signal")
    assert status == 130
    assert stderr.splitlines() == ["interrupted (SIGINT) during the writing of the outputs: " + (
        f"{out} and {out.parent}, made for the outputs, were removed again; nothing was written" if folder == "new" else
        f"nothing in {out} was replaced; its previous outputs stand whole")]
    assert tree(tmp_path) == before


@pytest.mark.parametrize("name, at", [("single_shell", 1), ("single_shell", 8), ("multi_shell", 7)])
def test_an_interrupt_while_writing_into_a_new_folder_leaves_only_what_it_names(runs_of, tmp_path, name, at):
    """A write still under way, as above, into a new folder: the folder
    holds the file that the line names, and the next run removes it."""
    series, _, clean = runs_of(name)
    out = tmp_path / "new" / "out"
    running = start(name, series, out, "write", at, "signal and stay")
    _, stderr = running.communicate(timeout=300)
    assert running.returncode == 130
    assert stderr.splitlines() == [f"interrupted (SIGINT) during the writing of the outputs: nothing was written into "
                                   f"{out} but {left_for_a_write(out, running.pid, name)}"]
    marker = f".{name}.tmp-{running.pid}-{HOST}"
    assert [entry.name for entry in out.iterdir()] == [marker]
    rerun = run_script(name, series, out)
    assert rerun.returncode == 0, rerun.stderr
    said = f"{out}: removed what a run that no longer runs (process {running.pid}) left there: {marker} ("
    assert said in rerun.stdout
    assert contents(out) == contents(clean)


MOVE_CASES = [("single_shell", at, signal.SIGINT) for at in range(1, N_MOVES["single_shell"] + 1)] + [
    ("multi_shell", 1, signal.SIGINT), ("multi_shell", 7, signal.SIGINT), ("single_shell", 1, signal.SIGTERM),
    ("multi_shell", 4, signal.SIGTERM), ("single_shell", 3, signal.SIGHUP), ("multi_shell", 5, signal.SIGHUP)]


@pytest.mark.parametrize("name, at, sig", MOVE_CASES,
                         ids=[f"{name}-move{at}-{sig.name}" for name, at, sig in MOVE_CASES])
def test_an_interrupt_during_the_moves_leaves_the_new_set_whole(runs_of, tmp_path, name, at, sig):
    """The signal comes after the at-th rename into place: the moves run to
    their end first, and the folder holds exactly the clean rerun's set."""
    series, out, clean = earlier_set(runs_of, name, tmp_path)
    status, stdout, stderr = run_stopped(name, series, out, "move", at, "signal", sig)
    assert status == 130
    assert stderr.splitlines() == [f"interrupted ({sig.name}) during the moves of the outputs into place, which were "
                                   f"finished first: {out} holds this run's outputs, whole"]
    assert contents(out) == contents(clean)
    assert "wrote " not in stdout  # the run ended there


# (example, kind of event, at which, the signal): a line printed after the
# moves, or the flush of the last line, once main has returned.
AFTER_CASES = [("single_shell", "line", ("wrote ", 1), signal.SIGINT),
               ("single_shell", "line", ("note: ", 1), signal.SIGINT),
               ("multi_shell", "line", ("wrote ", 1), signal.SIGINT),
               ("single_shell", "end", "note: fixels/", signal.SIGINT),
               ("multi_shell", "end", "wrote ", signal.SIGINT),
               ("single_shell", "end", "note: fixels/", signal.SIGTERM),
               ("multi_shell", "end", "wrote ", signal.SIGHUP)]


def case_id(name, kind, at, sig):
    return f"{name}-{kind}-{(at[0] if kind == 'line' else at).strip()}-{sig.name}"


@pytest.mark.parametrize("name, kind, at, sig", AFTER_CASES, ids=[case_id(*case) for case in AFTER_CASES])
def test_an_interrupt_after_the_moves_says_the_new_set_is_whole(runs_of, tmp_path, name, kind, at, sig):
    """Up to the process's very end: the last flush of stdout comes after
    main has returned, where Python's own ending would run."""
    series, out, clean = earlier_set(runs_of, name, tmp_path)
    status, _, stderr = run_stopped(name, series, out, kind, at, "signal", sig)
    assert status == 130
    assert stderr.splitlines() == [f"interrupted ({sig.name}): {out} holds this run's outputs, whole"]
    assert contents(out) == contents(clean)


# (example, kind of event, at which, the signal): a line printed while the
# series is read, or the first import of a module, while the script imports
# what it needs before main runs; example_interrupts is imported by the
# script's first statement, before its handlers are in place.
READING_CASES = [("single_shell", "line", ("bvecs: read", 1), signal.SIGINT),
                 ("multi_shell", "line", ("bvecs: read", 1), signal.SIGINT),
                 ("single_shell", "import", "example_interrupts", signal.SIGINT),
                 ("multi_shell", "import", "example_interrupts", signal.SIGTERM),
                 ("single_shell", "import", "nibabel", signal.SIGINT),
                 ("single_shell", "import", "numpy", signal.SIGTERM),
                 ("single_shell", "import", "_orvane", signal.SIGINT),
                 ("multi_shell", "import", "example_checks", signal.SIGINT),
                 ("single_shell", "import", "numpy", signal.SIGHUP)]


@pytest.mark.parametrize("name, kind, at, sig", READING_CASES, ids=[case_id(*case) for case in READING_CASES])
def test_an_interrupt_while_reading_writes_nothing(runs_of, tmp_path, name, kind, at, sig):
    """From the script's first statement on, before main runs: the package,
    NumPy and nibabel take a while to import."""
    series, out, _ = earlier_set(runs_of, name, tmp_path)
    before = tree(tmp_path)
    status, _, stderr = run_stopped(name, series, out, kind, at, "signal", sig)
    assert (status, stderr.splitlines()) == (130, [f"interrupted ({sig.name}): nothing was written"])
    assert tree(tmp_path) == before


def wait_for(mark, running):
    """Waits until the run started as `running` has marked the file `mark`."""
    deadline = time.monotonic() + 300
    while not mark.exists() and running.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    assert mark.exists(), running.communicate()


# (example, the long call, the signal, into a new folder or over an
# earlier set)
LONG_CASES = [("single_shell", "ss3t_fit", signal.SIGINT, "new"), ("single_shell", "ss3t_fit", signal.SIGTERM, "new"),
              ("single_shell", "estimate_responses", signal.SIGINT, "earlier"),
              ("multi_shell", "shore_fit", signal.SIGINT, "earlier"),
              ("multi_shell", "shore_microstructure", signal.SIGTERM, "new"),
              ("single_shell", "ss3t_fit", signal.SIGHUP, "new"),
              ("multi_shell", "shore_fit", signal.SIGHUP, "earlier")]


@pytest.mark.parametrize("name, step, sig, folder", LONG_CASES,
                         ids=[f"{name}-{step}-{sig.name}-{folder}" for name, step, sig, folder in LONG_CASES])
def test_an_interrupt_in_a_long_step_ends_the_run_at_once(runs_of, tmp_path, name, step, sig, folder):
    """The step never returns (a stand-in that sleeps with the lock
    released, as the package's C++ does): the signal from outside ends the
    run at once all the same, in one line, with nothing made."""
    if folder == "new":
        series, _, _ = runs_of(name)
        out = tmp_path / "out"
    else:
        series, out, _ = earlier_set(runs_of, name, tmp_path)
    before = tree(tmp_path)
    mark = tmp_path.parent / f"{tmp_path.name}.mark"
    running = start(name, series, out, "call", step, "mark", mark=mark)
    wait_for(mark, running)
    sent = time.monotonic()
    running.send_signal(sig)
    _, stderr = running.communicate(timeout=60)
    took = time.monotonic() - sent
    mark.unlink()
    assert running.returncode == 130
    assert stderr.splitlines() == [f"interrupted ({sig.name}) during {step}: nothing was written"]
    assert took < 10.0  # the stand-in would take 600 s; the run waits on it in steps of 0.1 s
    assert tree(tmp_path) == before


def dead_pid():
    """The id of a process that ran and is gone."""
    gone = subprocess.Popen([sys.executable, "-c", ""])
    gone.wait()
    return gone.pid


# (example, where SIGKILL comes, at which event): the kill leaves the run's
# hidden folder, and during the moves some outputs of each set. (A kill
# between the two moves of the fixel folder: below; a kill after them, in
# test_examples_lock.py: its folder holds the previous fixel folder.)
KILL_CASES = [("single_shell", "write", 1), ("single_shell", "write", 8), ("multi_shell", "write", 4),
              ("multi_shell", "move", 3)]


@pytest.mark.parametrize("name, kind, at", KILL_CASES, ids=[f"{name}-{kind}{at}" for name, kind, at in KILL_CASES])
def test_a_later_run_removes_what_a_killed_run_left(runs_of, tmp_path, name, kind, at):
    series, out, clean = earlier_set(runs_of, name, tmp_path)
    earlier = contents(out)
    killed = start(name, series, out, kind, at, "kill")
    killed.communicate(timeout=300)
    assert killed.returncode == -signal.SIGKILL
    left = f".{name}.tmp-{killed.pid}-{HOST}"
    assert (out / left).is_dir()
    if kind == "write":  # nothing was moved: the earlier set stands, beside the run's folder and its lock
        assert {path: data for path, data in contents(out).items() if path.parts[0] not in (left, LOCK)} == earlier
    rerun = run_script(name, series, out)
    assert rerun.returncode == 0, rerun.stderr
    said = [line for line in rerun.stdout.splitlines() if "no longer runs" in line]
    assert len(said) == 1 and said[0].startswith(f"{out}: removed what a run that no longer runs (process "
                                                 f"{killed.pid}) left there: {left} (")
    assert contents(out) == contents(clean)


def test_a_previous_fixel_folder_of_a_run_killed_between_its_moves_is_kept_and_named(runs_of, tmp_path):
    """SIGKILL right after the previous fixel folder went aside into the
    run's folder, before the new one came in: out/ has no fixels/, and the
    previous one, the only copy of that output, is in the dead run's folder.
    No later run removes it: each says where it is and leaves it as it was,
    and writes its own outputs whole."""
    series, out, clean = earlier_set(runs_of, "single_shell", tmp_path)
    earlier = contents(out / "fixels")
    killed = start("single_shell", series, out, "move", 1, "kill")
    killed.communicate(timeout=300)
    assert killed.returncode == -signal.SIGKILL
    folder = out / f".single_shell.tmp-{killed.pid}-{HOST}"
    aside = folder / "fixels.previous"
    assert not os.path.lexists(out / "fixels") and contents(aside) == earlier
    parked = contents(folder)
    for _ in range(2):
        rerun = run_script("single_shell", series, out)
        assert rerun.returncode == 0, rerun.stderr
        assert rerun.stderr.splitlines() == [
            f"warning: {aside} is the fixels folder that stood in {out} before a run (process {killed.pid}) moved it "
            f"aside and ended before moving its own in; it stays there: move it where you want it, then remove "
            f"{folder.name}"]
        assert "no longer runs" not in rerun.stdout
        assert contents(folder) == parked
        assert {path: data for path, data in contents(out).items() if path.parts[0] != folder.name} == contents(clean)


def test_only_the_examples_own_temporaries_of_gone_runs_are_removed(tmp_path, capsys):
    """Each entry planted in a previous output folder, and whether the
    check of the output folder removes it."""
    gone, also_gone, alive = dead_pid(), dead_pid(), os.getpid()
    planted = {
        f".single_shell.tmp-{gone}-{HOST}/": True,
        f".multi_shell.tmp-{gone}-{HOST}/": True,
        f".single_shell.tmp-{alive}-{HOST}/": False,  # its run still runs
        # A host name is not a machine: a run under a host name of its own (a
        # container's) is judged by its flock as any other on this file system.
        f".single_shell.tmp-{gone}-another.host/": True,
        f".single_shell.tmp-{alive}-another.host/": False,
        f".single_shell.tmp-{also_gone}-{HOST}": False,  # a file, not a run's folder
        f".gm.tmp-{gone}-0.nii.gz": True,  # an earlier version's temporary of an output
        f".wmfod.tmp-{gone}-3.mif.gz": True,
        f".gm.tmp-{alive}-0.nii.gz": False,
        f".rtop.tmp-{gone}-0.nii.gz": False,  # not an output of this example
        f".orvane-tmp-{gone}-0.mif.gz": False,  # the package's own name
        ".gm.tmp-notes.nii.gz": False,
        f"gm.tmp-{gone}-0.nii.gz": False,
        ".single_shell.tmp-0-" + HOST + "/": False,
        f".single_shell.tmp-{gone}-{HOST}~2/": True,  # moved aside as the run cleared its folder
        f".multi_shell.tmp-{gone}-{HOST}~1=": True,  # in place of its folder while a write was under way
        f".multi_shell.tmp-{alive}-{HOST}=": False,
        f".multi_shell.tmp-{gone}-another.host=": True,
        f".examples.lock.{gone}-{HOST}": True,  # a lock file not yet put in place
        f".examples.lock.{gone}-{HOST}~1": True,
        f".examples.lock.{alive}-{HOST}": False,
        f".examples.lock.{gone}-another.host": True,
    }
    out = tmp_path / "out"
    out.mkdir()
    marker = f"{example_runs.MARKER_LINE}\nthe rest\n".encode()
    for name in planted:
        if name.endswith("/"):
            (out / name).mkdir()
            (out / name / "gm.nii.gz").write_bytes(b"x" * 2000)
        else:
            (out / name.rstrip("=")).write_bytes(marker if name.endswith("=") else b"the user's bytes")
    # A live run holds an flock on its folder, or on the file in its place.
    holding = [os.open(out / name, os.O_RDONLY) for name in (f".single_shell.tmp-{alive}-{HOST}",
                                                             f".single_shell.tmp-{alive}-another.host",
                                                             f".multi_shell.tmp-{alive}-{HOST}",
                                                             f".examples.lock.{alive}-{HOST}")]
    for fd in holding:
        fcntl.flock(fd, fcntl.LOCK_EX)
    files = ["qc.json", "response_wm.txt", "wmfod.mif.gz", "gm.nii.gz", "csf.nii.gz"]
    example("single_shell")["check_outputs"](str(out), files, {}, ())
    example_runs.let_go()  # the lock that the check took, which the run's end would let go of
    for fd in holding:
        os.close(fd)
    assert sorted(entry.name for entry in out.iterdir()) == sorted(
        name.rstrip("/=") for name, removed in planted.items() if not removed)
    (line,) = capsys.readouterr().out.splitlines()
    said, size = line.removeprefix(f"{out}: removed what a run that no longer runs (process {gone}) left there: "
                                   ).rsplit(" (", 1)
    assert sorted(said.split(", ")) == sorted(name.rstrip("/=") for name, removed in planted.items() if removed)
    # Four folders of a 2,000-byte file, five files of 16 bytes and two of the marker's.
    assert size == f"{(8000 + 5 * 16 + 2 * len(marker)) / 1e3:.1f} kB)"


# (the first run, the event at which it pauses, into a new folder or over an
# earlier set, the second run): the first about to compute, computing,
# writing its outputs in its own folder, or half-way through its moves into
# place.
CONCURRENT_CASES = [("single_shell", "line", ("ss3t_fit:", 1), "earlier", "single_shell"),
                    ("single_shell", "write", 3, "earlier", "multi_shell"),
                    ("single_shell", "move", 4, "earlier", "single_shell"),
                    ("single_shell", "line", ("qc_assess:", 1), "new", "single_shell"),
                    ("multi_shell", "line", ("shore_fit:", 1), "new", "single_shell"),
                    ("single_shell", "write", 1, "new", "single_shell"),
                    ("multi_shell", "move", 2, "earlier", "multi_shell")]
# The lines with which a run starts a step that computes or writes.
STEP_LINES = ("qc_assess:", "dti_fit_restore:", "estimate_responses:", "ss3t_fit:", "mtnormalise:", "shore_fit:",
              "shore_microstructure:", "writing the outputs")


@pytest.mark.parametrize("first, kind, at, folder, second", CONCURRENT_CASES,
                         ids=[f"{first}-{kind}{at if kind != 'line' else ''}-{folder}-{second}"
                              for first, kind, at, folder, second in CONCURRENT_CASES])
def test_a_second_run_into_the_folder_of_a_live_run_is_refused(runs_of, tmp_path, first, kind, at, folder, second):
    """A run pauses while a second one starts into its output folder: the
    second is refused in one line naming the first one's process, before it
    computes anything, and changes nothing, into a new folder too; the
    first, resumed, ends with its set whole."""
    if folder == "new":
        series, _, clean = runs_of(first)
        out = tmp_path / "out"
    else:
        series, out, clean = earlier_set(runs_of, first, tmp_path)
    mark = tmp_path.parent / f"{tmp_path.name}.mark"
    running = start(first, series, out, kind, at, "pause", mark=mark)
    wait_for(mark, running)
    before = contents(out)
    refused = run_script(second, runs_of(second)[0], out)
    during = contents(out)
    mark.unlink()
    _, stderr = running.communicate(timeout=300)
    assert (refused.returncode, refused.stderr.splitlines()) == (1, [
        f"{out}: another run (process {running.pid}) is writing its outputs into this folder; wait for it to end, or "
        "choose another output folder"])
    assert not [line for line in refused.stdout.splitlines() if line.startswith(STEP_LINES)]
    assert during == before
    assert running.returncode == 0, stderr
    assert contents(out) == contents(clean)


# (what the lock file names, whether a process holds the lock, whether a new
# run takes it): a lock is stale once no process holds it (a killed run
# leaves it not held), whatever process it names; a held one is refused,
# even when the process it names is gone (a process that inherited it, or a
# run in another PID namespace, holds it), naming the holder, which is not
# the process the file names, as another process.
LOCK_CASES = [("a process that is gone", False, True), ("a live process", False, True),
              ("a process that is gone", True, False), ("a live process", True, False)]


@pytest.mark.parametrize("names, held, taken", LOCK_CASES,
                         ids=[f"{names}-{'held' if held else 'not held'}" for names, held, _ in LOCK_CASES])
def test_a_lock_left_by_a_run_that_is_gone_is_taken_over(tmp_path, names, held, taken):
    out = tmp_path / "out"
    out.mkdir()
    living = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"])
    pid = living.pid if names == "a live process" else dead_pid()
    (out / LOCK).write_text(f"{pid}\n")
    holder = os.open(out / LOCK, os.O_RDONLY)
    try:
        if held:
            fcntl.flock(holder, fcntl.LOCK_EX)
        check = example("single_shell")["check_outputs"]
        if not taken:
            with pytest.raises(SystemExit) as stop:
                check(str(out), ["gm.nii.gz"], {}, ())
            assert stop.value.code == (  # the holder, this process, whatever the file names
                f"{out}: another process (process {os.getpid()}) holds the lock on this folder ({LOCK}); wait for it "
                "to end, or choose another output folder")
            assert (out / LOCK).read_text() == f"{pid}\n"
            return
        check(str(out), ["gm.nii.gz"], {}, ())
        assert (out / LOCK).read_text() == f"{os.getpid()} {HOST}\n"
        other = os.open(out / LOCK, os.O_RDONLY)
        with pytest.raises(BlockingIOError):  # this run holds it now
            fcntl.flock(other, fcntl.LOCK_EX | fcntl.LOCK_NB)
        os.close(other)
        example_runs.let_go()
        assert list(out.iterdir()) == []
    finally:
        os.close(holder)
        living.kill()
        living.wait()


EIO = os.strerror(errno.EIO)


@pytest.mark.parametrize("later", ["single_shell", "multi_shell"])
def test_a_parked_fixel_folder_is_left_and_named_by_every_later_run(runs_of, tmp_path, capsys, later):
    """A run can neither move its new fixel folder in nor put the previous
    one back (every rename from the second on fails, as on a failing disk):
    it says where the previous one is, in its own folder. No later run, of
    either example, removes it as a dead run's leftover: each says where it
    is and leaves it as it was."""
    series, out, _ = earlier_set(runs_of, "single_shell", tmp_path)
    failed = start("single_shell", series, out, "move", 2, "fail")
    _, stderr = failed.communicate(timeout=300)
    folder = out / f".single_shell.tmp-{failed.pid}-{HOST}"
    aside = folder / "fixels.previous"
    assert failed.returncode == 1
    assert stderr.splitlines() == [
        f"moving the outputs into {out}: fixels: {EIO}; nothing else in {out} was replaced, and the previous fixels "
        f"folder could not be put back: it is at {aside}, where later runs leave it; move it back yourself"]
    assert contents(aside) == contents(runs_of("single_shell")[1] / "fixels")
    parked = contents(folder)
    later_series, _, clean = runs_of(later)
    for _ in range(2):
        example(later)["main"](arguments(later, later_series, out))
        said = [line for line in capsys.readouterr().err.splitlines() if str(aside) in line]
        assert len(said) == 1 and said[0].startswith(f"warning: {aside} is the fixels folder that stood in {out} "
                                                     f"before a run (process {failed.pid}) failed to put it back")
        assert contents(folder) == parked
        assert {path: data for path, data in contents(out).items() if path.parts[0] != folder.name
                and (path.parts[0] in {entry.name for entry in clean.iterdir()})} == contents(clean)
