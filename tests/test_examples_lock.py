"""What stands at the name of an output folder's lock file, and what a run
of the examples makes of it: it takes over the lock of a run that is gone,
refuses a live run's and another host's lock in one line naming them, and
refuses in one line anything that is no lock file of the examples, which it
leaves as it is, byte for byte: it never writes into a file at that name.
Several runs that find one stale lock at once: exactly one takes it over. A
file system whose flock fails: one line naming the folder."""

import errno
import fcntl
import os
import stat
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import ROOT
from example_driver import HOST, LOCK
from example_series import example

import example_runs  # from examples/, which example_series puts on the path

PRECIOUS = b"the user's precious bytes\n"


def dead_pid():
    gone = subprocess.Popen([sys.executable, "-c", ""])
    gone.wait()
    return gone.pid


def regular(text):
    def make(path, elsewhere):
        path.write_text(text(elsewhere))
    return make


def hard_link(path, elsewhere):
    (elsewhere / "precious.txt").write_bytes(PRECIOUS)
    os.link(elsewhere / "precious.txt", path)


def symbolic_link(path, elsewhere):
    (elsewhere / "precious.txt").write_bytes(PRECIOUS)
    path.symlink_to(elsewhere / "precious.txt")


def fifo(path, elsewhere):
    os.mkfifo(path)


def character_device(path, elsewhere):
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(1, 3))  # as /dev/null
    except PermissionError:
        pytest.skip("making a device file needs CAP_MKNOD")


def folder(path, elsewhere):
    path.mkdir()


REFUSED = ("not a lock file of the examples; the run leaves it as it is: remove it yourself, or choose another output "
           "folder")
# (what stands at the lock file's name, how it is made, the refusal's
# line, None where the run takes the lock over). {out}, {lock}, {pid} and
# {host} are filled in.
KINDS = [
    ("a stale lock (its run killed)", regular(lambda _: f"{dead_pid()} {HOST}\n"), None),
    ("a stale lock of an earlier version (its process id alone)", regular(lambda _: f"{dead_pid()}\n"), None),
    ("an empty file (an earlier version's run killed before it wrote)", regular(lambda _: ""), None),
    ("another host's lock", regular(lambda _: "4711 far.away.host\n"),
     "{out}: the lock file {lock} names a run (process 4711) on another host, far.away.host, which no run on this "
     "host takes over; when no run writes into this folder from far.away.host, remove {lock}, or choose another "
     "output folder"),
    ("a hard link to the user's file", hard_link, "{lock}: is a file of 2 names (a hard link), " + REFUSED),
    ("a symbolic link to the user's file", symbolic_link, "{lock}: is a symbolic link, " + REFUSED),
    ("a FIFO", fifo, "{lock}: is a FIFO (named pipe), " + REFUSED),
    ("a character device", character_device, "{lock}: is a character device, " + REFUSED),
    ("a folder", folder, "{lock}: is a folder, " + REFUSED),
    ("a file of the user's", regular(lambda _: "my notes\n"),
     "{lock}: holds something other than a process id and a host, " + REFUSED),
]


def entry(path):
    """What stands at `path`, as far as a run could change it."""
    status = os.lstat(path)
    kept = (stat.S_IFMT(status.st_mode), status.st_ino, status.st_nlink)
    if stat.S_ISREG(status.st_mode):
        return kept + (path.read_bytes(),)
    if stat.S_ISLNK(status.st_mode):
        return kept + (os.readlink(path),)
    return kept


@pytest.mark.parametrize("kind, make, refusal", KINDS, ids=[kind for kind, _, _ in KINDS])
def test_what_stands_at_the_lock_files_name(tmp_path, kind, make, refusal):
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    out.mkdir()
    elsewhere.mkdir()
    lock = out / LOCK
    make(lock, elsewhere)
    before, beside = entry(lock), sorted(elsewhere.iterdir())
    check = example("single_shell")["check_outputs"]
    if refusal is None:
        check(str(out), ["gm.nii.gz"], {}, ())
        assert lock.read_text() == f"{os.getpid()} {HOST}\n"
        assert entry(lock)[1] != before[1]  # this run's own file, put in place of the stale one
        example_runs.let_go()
        assert list(out.iterdir()) == []
        return
    with pytest.raises(SystemExit) as stop:
        check(str(out), ["gm.nii.gz"], {}, ())
    assert stop.value.code == refusal.format(out=out, lock=lock)
    assert entry(lock) == before
    assert sorted(out.iterdir()) == [lock]  # no lock file of the run's own left beside it
    assert sorted(elsewhere.iterdir()) == beside
    if (elsewhere / "precious.txt").exists():
        assert (elsewhere / "precious.txt").read_bytes() == PRECIOUS


@pytest.mark.parametrize("code", [errno.ENOLCK, errno.EOPNOTSUPP], ids=errno.errorcode.get)
@pytest.mark.parametrize("new", [False, True], ids=["existing folder", "new folder"])
def test_a_file_system_without_flock_is_said_in_one_line(tmp_path, monkeypatch, code, new):
    """flock fails as on some network file systems: one line naming the
    folder; nothing of the run stays, and a folder made for it goes."""
    out = tmp_path / "out"
    if not new:
        out.mkdir()

    def failing(fd, flags):
        raise OSError(code, os.strerror(code))

    monkeypatch.setattr(fcntl, "flock", failing)
    with pytest.raises(SystemExit) as stop:
        example("single_shell")["check_outputs"](str(out), ["gm.nii.gz"], {}, ())
    assert stop.value.code == (f"{out}: the lock that keeps two runs apart cannot be taken there "
                               f"({os.strerror(code)}); choose an output folder on a file system that supports flock, "
                               "such as a local disk")
    assert list(tmp_path.iterdir()) == ([] if new else [out])
    assert new or list(out.iterdir()) == []


# One of several runs started at once into one folder: it prints what came
# of its try to take the lock and, when it has it, holds it until the file
# `release` is there.
CONTENDER = textwrap.dedent("""
    import os, sys, time
    sys.path.insert(0, sys.argv[1])
    import example_runs
    out, release, start = sys.argv[2], sys.argv[3], float(sys.argv[4])
    while time.time() < start:
        pass
    try:
        example_runs.lock_output_folder(out)
    except SystemExit as refusal:
        print("refused:", refusal, flush=True)
    else:
        print("held", flush=True)
        deadline = time.monotonic() + 60
        while not os.path.exists(release) and time.monotonic() < deadline:
            time.sleep(0.01)
        example_runs.let_go()
""")
CONTENDERS = 6
ROUNDS = 8


# Holds an flock on the file argv[1] until it is killed, as a process that
# inherited a run's lock may.
INHERITOR = "import fcntl, os, sys, time; fcntl.flock(os.open(sys.argv[1], os.O_RDONLY), fcntl.LOCK_EX); print(1); " \
            "sys.stdout.flush(); time.sleep(120)"


@pytest.mark.parametrize("held", [False, True], ids=["not held", "held by a process it does not name"])
def test_a_stale_lock_found_by_several_runs_at_once_is_taken_over_by_one(tmp_path, held):
    """Each round, the folder holds a killed run's lock file, or one still
    held by a process that does not name itself in it, and several runs
    start at the same moment: exactly one takes it over; each other is
    refused in one line naming that one's process, and none fails
    otherwise. (Two that judge the stale file at once could otherwise both
    remove it and take a lock each, or one end in FileNotFoundError.)"""
    dead = dead_pid()
    for round_ in range(ROUNDS):
        out, release = tmp_path / f"out{round_}", tmp_path / f"release{round_}"
        out.mkdir()
        (out / LOCK).write_text(f"{dead} {HOST}\n")
        inheritor = subprocess.Popen([sys.executable, "-c", INHERITOR, str(out / LOCK)], stdout=subprocess.PIPE,
                                     text=True) if held else None
        if inheritor:
            inheritor.stdout.readline()
        start = f"{time.time() + 0.3:.6f}"
        runs = [subprocess.Popen([sys.executable, "-c", CONTENDER, str(ROOT / "examples"), str(out), str(release),
                                  start], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for _ in range(CONTENDERS)]
        deadline = time.monotonic() + 60
        while sum(run.poll() is None for run in runs) > 1 and time.monotonic() < deadline:
            time.sleep(0.01)  # the refused runs end; the holder waits
        release.touch()
        said = {run.pid: run.communicate(timeout=60) for run in runs}
        if inheritor:
            inheritor.kill()
            inheritor.communicate()
        assert all(stderr == "" for _, stderr in said.values()), said
        holders = [pid for pid, (stdout, _) in said.items() if stdout == "held\n"]
        assert len(holders) == 1, said
        for pid, (stdout, _) in said.items():
            assert pid in holders or stdout == (
                f"refused: {out}: another run (process {holders[0]}) is writing its outputs into this folder; wait "
                "for it to end, or choose another output folder\n"), said
        assert list(out.iterdir()) == []
