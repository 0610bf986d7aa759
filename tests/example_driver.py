"""How the tests of the examples run one as a user runs it, in a Python of
its own, stopped at a chosen point (`start`, `run_stopped`) or to its end
(`run_script`), on the series of `runs_of`: an earlier run's output set to
rerun over, and the clean output set of the rerun's series to compare with.
The package's long calls of those runs are computed once, in the tests' own
interpreter, and stood in for in every later run (see stand_ins.py): each
case costs an interpreter's start and the exports, which are what it
interrupts, not the fits."""

import os
import shutil
import signal
import socket
import subprocess
import sys

import pytest

import _orvane
from conftest import ROOT
from example_series import AFFINES, INPUT_GRID, example, write_series
from stand_ins import recording

OPTIONS = {"single_shell": ["--erode", "1", "--sfwm-pct", "5"], "multi_shell": []}
SHELLS = {"single_shell": (1000.0,), "multi_shell": (1000.0, 2000.0, 3000.0)}
GRIDS = {"single_shell": INPUT_GRID, "multi_shell": (6, 4, 4)}
# The writes of a run, in order (see test_examples_failed_rerun.py): seven
# files and the fixel folder, or the .fib.gz file and six maps.
N_WRITES = {"single_shell": 8, "multi_shell": 7}
# The moves into place: the previous fixel folder aside, the new one in,
# then each file; or each file.
N_MOVES = {"single_shell": 9, "multi_shell": 7}
# The outputs in the order they go in: after the move at which a run is
# killed, those before it in out/ are that run's, the others from before.
MOVE_ORDER = {"single_shell": ["fixels", "wmfod.mif.gz", "qc.json", "response_wm.txt", "response_gm.txt",
                               "response_csf.txt", "gm.nii.gz", "csf.nii.gz"],
              "multi_shell": ["shore.fib.gz", *(f"{name}.nii.gz" for name in ("rtop", "rtap", "rtpp", "msd", "qiv",
                                                                              "ng"))]}
# A long step of each, which the stand-in below keeps busy.
LONG_STEP = {"single_shell": "ss3t_fit", "multi_shell": "shore_fit"}
HOST = socket.gethostname() or "localhost"
LOCK = ".examples.lock"  # the output folder's lock, which a run holds while it may write there

# Runs an example as its script runs it, stopping at the AT-th event of a
# kind: "write" (an output written whole: a text, a NIfTI map or an export),
# "move" (a rename into place), "call" (a call of the package, which then
# never returns, as a long step in C++ with the lock released), "line" (a
# line printed), "import" (the first import of the module AT, before the
# script has imported the package) or "end" (a flush of stdout once a line
# beginning with AT is written: after main, as the process ends). There it
# sends itself SIG, or SIGKILL, and goes on (in the main thread) or stays (in
# a worker, as a write still under way); or it marks the file MARK and
# stays, for the test to send the signal, or until the test removes MARK
# ("pause"); or, for "fail", that move and every later one fails with EIO.
# Of kind "none", it runs to its end. The long calls recorded at RECORD
# (when not None) are stood in for.
DRIVER = """
import builtins, errno, os, pathlib, runpy, signal, sys, time
KIND, AT, ACTION, SIG, MARK, SCRIPT, ARGV, RECORD = {plan!r}
count = {{"write": 0, "move": 0, "line": 0}}

def act():
    if ACTION == "kill":
        os.kill(os.getpid(), signal.SIGKILL)
    if ACTION in ("mark", "pause"):
        with open(MARK, "w") as mark:
            mark.write("here")
    else:
        os.kill(os.getpid(), SIG)
    if ACTION in ("mark", "signal and stay"):
        time.sleep(600)
    deadline = time.monotonic() + 300
    while ACTION == "pause" and os.path.exists(MARK) and time.monotonic() < deadline:
        time.sleep(0.02)

def counted(kind, real, starts=None):
    def wrapper(*args, **kwargs):
        if ACTION == "fail" and kind == KIND and count[kind] + 1 >= AT:
            count[kind] += 1
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        result = real(*args, **kwargs)
        if starts is None or (args and str(args[0]).startswith(starts)):
            count[kind] += 1
            if kind == KIND and count[kind] == AT:
                act()
        return result
    return wrapper

def stays(*args, **kwargs):
    act()

class Importing:
    def find_spec(self, name, path=None, target=None):
        if name == AT:
            act()

class Ending:
    def __init__(self, stream):
        self.stream, self.seen, self.sent = stream, False, False
    def write(self, text):
        self.seen = self.seen or text.startswith(AT)
        return self.stream.write(text)
    def flush(self):
        self.stream.flush()
        if self.seen and not self.sent:
            self.sent = True
            act()
    def __getattr__(self, name):
        return getattr(self.stream, name)

if KIND == "import":
    sys.meta_path.insert(0, Importing())
else:
    import nibabel, _orvane
    if RECORD:
        import stand_ins
        stand_ins.stand_in(_orvane, RECORD)
    pathlib.Path.write_text = counted("write", pathlib.Path.write_text)
    nibabel.save = counted("write", nibabel.save)
    for name in ("ss3t_export", "shore_export"):
        export = counted("write", getattr(_orvane, name))
        export.__name__ = name
        setattr(_orvane, name, export)
os.replace = counted("move", os.replace)
os.rename = counted("move", os.rename)
if KIND == "line":
    builtins.print = counted("line", builtins.print, AT[0])
    AT = AT[1]
if KIND == "call":
    stays.__name__ = AT
    setattr(_orvane, AT, stays)
if KIND == "end":
    sys.stdout = Ending(sys.stdout)
sys.argv = ARGV
runpy.run_path(SCRIPT, run_name="__main__")
"""


# The record of the long calls of the runs on each series of runs_of, by
# the series' folder.
RECORDS = {}


def driver_command(name, series, out, kind="none", at=None, action=None, sig=signal.SIGINT, mark=None, masked=True):
    """The command and environment of the example `name` run by DRIVER
    (without --mask unless `masked`)."""
    script = str(ROOT / "examples" / f"{name}.py")
    argv = [script, *arguments(name, series, out, masked)]
    record = RECORDS.get(series)
    plan = (kind, at, action, int(sig), str(mark), script, argv, record and str(record))
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "examples"), *sys.path]))
    return [sys.executable, "-c", DRIVER.format(plan=plan)], env


def as_from_a_terminal():
    """Run in the child before it executes the example: the dispositions of
    a run started from a terminal, each ending signal at its default. A
    child inherits the ignored ones of the suite's own start (SIGHUP under
    nohup, SIGINT in a shell's background job), and the cases of a run that
    a signal ends test a run that was not started to ignore it (a run under
    nohup has its own test, which starts it so)."""
    for number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(number, signal.SIG_DFL)


def start(name, series, out, kind, at, action, sig=signal.SIGINT, mark=None):
    command, env = driver_command(name, series, out, kind, at, action, sig, mark)
    return subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                            preexec_fn=as_from_a_terminal)


def arguments(name, series, out, masked=True):
    return [str(series / "dwi.nii.gz"), str(series / "dwi.bval"), str(series / "dwi.bvec"), str(out),
            *(["--mask", str(series / "mask.nii.gz")] if masked else []), *OPTIONS[name]]


def run_script(name, series, out, masked=True):
    """The example run as a user runs it, to its end (its long calls stood
    in for, on a series of runs_of); without --mask unless `masked`."""
    command, env = driver_command(name, series, out, masked=masked)
    return subprocess.run(command, capture_output=True, text=True, env=env, preexec_fn=as_from_a_terminal)


def run_stopped(name, series, out, kind, at, action, sig=signal.SIGINT):
    done = start(name, series, out, kind, at, action, sig)
    stdout, stderr = done.communicate(timeout=300)
    return done.returncode, stdout, stderr


def contents(folder):
    """Every entry under `folder`, hidden ones too, by its path within it:
    a file's bytes, or that it is a folder."""
    return {path.relative_to(folder): "folder" if path.is_dir() else path.read_bytes()
            for path in sorted(folder.rglob("*"))}


def run_in_process(name, series):
    """The example run in the tests' own interpreter on `series`, into
    series/out."""
    example(name)["main"]([str(series / f) for f in ("dwi.nii.gz", "dwi.bval", "dwi.bvec", "out")]
                          + ["--mask", str(series / "mask.nii.gz"), *OPTIONS[name]])


@pytest.fixture(scope="module")
def runs_of(tmp_path_factory):
    """runs_of(example): (series of the rerun, output of an earlier run on
    another series, output of the rerun's series written cleanly). The
    clean run records its long calls, which the runs of the tests on that
    series then take."""
    made = {}

    def runs(name):
        if name not in made:
            root = tmp_path_factory.mktemp(name)
            for seed, folder in ((0, "earlier"), (7, "rerun")):
                write_series(root / folder, AFFINES["oblique"], shells=SHELLS[name], grid=GRIDS[name], seed=seed)
            run_in_process(name, root / "earlier")
            with recording(_orvane, root / "rerun.calls"):
                run_in_process(name, root / "rerun")
            RECORDS[root / "rerun"] = root / "rerun.calls"
            made[name] = root / "rerun", root / "earlier" / "out", root / "rerun" / "out"
        return made[name]
    return runs


def earlier_set(runs_of, name, tmp_path):
    series, earlier, clean = runs_of(name)
    out = tmp_path / "out"
    shutil.copytree(earlier, out)
    return series, out, clean


