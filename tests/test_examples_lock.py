"""What stands at the name of an output folder's lock file, and what a run
of the examples makes of it: it takes over in place the lock of a run that
is gone, killed at whichever step of taking it; refuses a held lock, naming
the holder as the kernel gives it (a process of another PID namespace or
host name too), and another host's lock that no process holds, in one
line; and refuses in one line anything that is not wholly a lock file of
the examples (a long file of digits, digits other than ASCII ones), which
it leaves as it is, byte for byte. Several runs that find one stale lock at
once: exactly one takes it over. A foreign flock on the output folder holds
no run up. A file system whose flock fails: one line naming the folder. A
folder above a new output folder removed by another run's clean-up while
the run makes the ones below: made again. What a run killed among its moves
into place leaves, in this PID namespace or another, and what the next run
says of it; and a refusal without --mask, in one line."""

import contextlib
import errno
import fcntl
import os
import signal
import stat
import subprocess
import sys
import textwrap
import time
from pathlib import Path

import pytest

from conftest import ROOT
from example_driver import (HOST, LOCK, MOVE_ORDER, contents, driver_command, earlier_set, run_script, runs_of,
                            start)
from example_series import example

import example_runs  # from examples/, which example_series puts on the path

# Runs the examples or scripts as whole programs (see pyproject.toml's markers).
pytestmark = pytest.mark.program_runs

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


def second_name(named):
    """The lock file of a run of an earlier version that is gone, with the
    name it was made under beside it, as such a run killed between putting
    it in place and removing that name leaves it: a file of two names, which
    no run writes into; `named(pid)` gives that run's (process id, host) in
    the name, which the file's do not match unless it is the same."""
    def make(path, elsewhere):
        pid = dead_pid()
        path.write_text(f"{pid} {HOST}\n")
        other_pid, other_host = named(pid)
        os.link(path, path.with_name(f"{LOCK}.{other_pid}-{other_host}"))
    return make


REFUSED = ("not a lock file of the examples; the run leaves it as it is: remove it yourself, or choose another output "
           "folder")
# (what stands at the lock file's name, how it is made, the refusal's
# line, None where the run takes the lock over). {out}, {lock}, {pid} and
# {host} are filled in.
KINDS = [
    ("a stale lock (its run killed)", regular(lambda _: f"{dead_pid()} {HOST}\n"), None),
    ("a stale lock of an earlier version (its process id alone)", regular(lambda _: f"{dead_pid()}\n"), None),
    ("an empty file (an earlier version's run killed before it wrote)", regular(lambda _: ""), None),
    # A host name is not a machine (a container has its own): on a file
    # system whose every flock this kernel sees, one that no process holds
    # is stale, whatever host it names (on a network file system: below).
    ("another host's lock", regular(lambda _: "4711 far.away.host\n"), None),
    ("another host's lock, a NUL in the host's name", regular(lambda _: "4711 far\0away\n"), None),
    ("a hard link to the user's file", hard_link, "{lock}: is a file of 2 names (a hard link), " + REFUSED),
    ("a symbolic link to the user's file", symbolic_link, "{lock}: is a symbolic link, " + REFUSED),
    ("a FIFO", fifo, "{lock}: is a FIFO (named pipe), " + REFUSED),
    ("a character device", character_device, "{lock}: is a character device, " + REFUSED),
    ("a folder", folder, "{lock}: is a folder, " + REFUSED),
    ("a file of the user's", regular(lambda _: "my notes\n"),
     "{lock}: holds something other than a process id and a host, " + REFUSED),
    # Wholly a lock file of the examples, or not one: every byte is read.
    ("256 digits then a line of notes", regular(lambda _: "7" * 256 + "\nmy notes, and 23 more...\n"),
     "{lock}: holds something other than a process id and a host, " + REFUSED),
    ("300 digits", regular(lambda _: "7" * 300), "{lock}: holds something other than a process id and a host, " +
     REFUSED),
    ("1 MB of digits", regular(lambda _: "7" * 1_000_000),
     "{lock}: holds something other than a process id and a host, " + REFUSED),
    ("a process id that no process has", regular(lambda _: f"{1 << 22} {HOST}\n"),
     "{lock}: holds something other than a process id and a host, " + REFUSED),
    ("a process id in Arabic-Indic digits", regular(lambda _: f"1\u0663\u0664\u0665 {HOST}\n"),
     "{lock}: holds something other than a process id and a host, " + REFUSED),
    ("an earlier version's line in fullwidth digits", regular(lambda _: "4\uff17\uff11\uff11\n"),
     "{lock}: holds something other than a process id and a host, " + REFUSED),
    ("an earlier version's stale lock under a second name of its run's", second_name(lambda pid: (pid, HOST)),
     "{lock}: is a file of 2 names (a hard link), " + REFUSED),
    ("a stale lock under a second name of another run's", second_name(lambda pid: (pid + 1, HOST)),
     "{lock}: is a file of 2 names (a hard link), " + REFUSED),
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
    before, beside, there = entry(lock), sorted(elsewhere.iterdir()), sorted(out.iterdir())
    check = example("single_shell")["check_outputs"]
    if refusal is None:
        check(str(out), ["gm.nii.gz"], {}, ())
        assert lock.read_text() == f"{os.getpid()} {HOST}\n"
        assert entry(lock)[1] == before[1]  # taken over in place
        example_runs.let_go()
        assert list(out.iterdir()) == []
        return
    with pytest.raises(SystemExit) as stop:
        check(str(out), ["gm.nii.gz"], {}, ())
    assert stop.value.code == refusal.format(out=out, lock=lock)
    assert entry(lock) == before
    assert sorted(out.iterdir()) == there  # no lock file of the run's own left beside it
    assert sorted(elsewhere.iterdir()) == beside
    if (elsewhere / "precious.txt").exists():
        assert (elsewhere / "precious.txt").read_bytes() == PRECIOUS


# (what another host's lock file holds, the host as the refusal shows it)
OTHER_HOSTS = [("4711 far.away.host\n", "far.away.host"), ("4711 far\0away\n", "far\\x00away")]


@pytest.mark.parametrize("text, host", OTHER_HOSTS, ids=["a host", "a NUL in the host's name"])
@pytest.mark.parametrize("kind", [0x6969, 0xFF534D42, None], ids=["NFS", "CIFS", "a type that cannot be read"])
def test_another_hosts_lock_on_a_network_file_system_is_refused(tmp_path, monkeypatch, text, host, kind):
    """There another machine's flock may not reach this kernel: a line
    naming another host is never taken over, and stays as it is."""
    out = tmp_path / "out"
    out.mkdir()
    lock = out / LOCK
    lock.write_text(text)
    monkeypatch.setattr(example_runs, "file_system_type", lambda where: kind)
    with pytest.raises(SystemExit) as stop:
        example("single_shell")["check_outputs"](str(out), ["gm.nii.gz"], {}, ())
    assert stop.value.code == (f"{out}: the lock file {lock} names a run (process 4711) on another host, {host}, which "
                               f"no run on this host takes over; when no run writes into this folder from {host}, "
                               f"remove {lock}, or choose another output folder")
    assert lock.read_text() == text and list(out.iterdir()) == [lock]


def test_the_file_system_type_is_the_kernels(tmp_path):
    """As statfs gives it to stat(1), of a path and of a descriptor."""
    shown = subprocess.run(["stat", "-f", "-c", "%t", str(tmp_path)], capture_output=True, text=True, check=True)
    fd = os.open(tmp_path, os.O_RDONLY)
    try:
        assert example_runs.file_system_type(fd) == example_runs.file_system_type(tmp_path) == int(shown.stdout, 16)
    finally:
        os.close(fd)
    assert example_runs.file_system_type(tmp_path / "missing") is None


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


def held_by(out, pid):
    return (f"{out}: another run (process {pid}) is writing its outputs into this folder; wait for it to end, or "
            "choose another output folder")


def held_by_another_process(out, pid):
    return (f"{out}: another process (process {pid}) holds the lock on this folder ({LOCK}); wait for it to end, or "
            "choose another output folder")


def not_visible(out):
    return (f"{out}: another process holds the lock on this folder ({LOCK}), one not visible from here: in another "
            "PID namespace (another container sharing this folder, say), or another user's; wait for it to end, or "
            "choose another output folder")


@pytest.mark.parametrize("held", [False, True], ids=["not held", "held by a process it does not name"])
def test_a_stale_lock_found_by_several_runs_at_once_is_taken_over_by_one(tmp_path, held):
    """Each round, the folder holds a killed run's lock file, and several
    runs start at the same moment: exactly one takes it over; each other is
    refused in one line naming that one's process, and none fails
    otherwise. Held still by a process that the file does not name (one that
    inherited it, say), the folder is held: every run is refused, naming
    that process as another process, not a run, and the file stays."""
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
        if held:
            assert all(stdout == f"refused: {held_by_another_process(out, inheritor.pid)}\n"
                       for stdout, _ in said.values()), said
            assert list(out.iterdir()) == [out / LOCK] and (out / LOCK).read_text() == f"{dead} {HOST}\n"
            continue
        holders = [pid for pid, (stdout, _) in said.items() if stdout == "held\n"]
        assert len(holders) == 1, said
        for pid, (stdout, _) in said.items():
            assert pid in holders or stdout == f"refused: {held_by(out, holders[0])}\n", said
        assert list(out.iterdir()) == []


# A run that takes the lock on the folder argv[2] with the examples'
# modules of argv[1], killed as the call argv[3] (of os or fcntl) returns.
KILLED_AT = textwrap.dedent("""
    import fcntl, os, signal, sys
    sys.path.insert(0, sys.argv[1])
    import example_runs
    module, name = sys.argv[3].split(".")
    real = getattr(sys.modules[module], name)
    def killed(*args, **kwargs):
        real(*args, **kwargs)
        os.kill(os.getpid(), signal.SIGKILL)
    setattr(sys.modules[module], name, killed)
    example_runs.lock_output_folder(sys.argv[2])
""")
# Each system call of taking the lock, and what the run killed there leaves
# at the lock file's name: the file made, the flock taken, the file emptied,
# the line written.
KILL_STEPS = [("os.open", ""), ("fcntl.flock", ""), ("os.ftruncate", ""), ("os.pwrite", "{pid} {host}\n")]


@pytest.mark.parametrize("call, left", KILL_STEPS, ids=[call for call, _ in KILL_STEPS])
def test_a_run_killed_while_taking_the_lock_leaves_one_the_next_run_takes_over(tmp_path, call, left):
    out = tmp_path / "out"
    killed = subprocess.Popen([sys.executable, "-c", KILLED_AT, str(ROOT / "examples"), str(out), call])
    assert killed.wait(timeout=60) == -signal.SIGKILL
    assert list(out.iterdir()) == [out / LOCK] and (out / LOCK).read_text() == left.format(pid=killed.pid, host=HOST)
    example("single_shell")["check_outputs"](str(out), ["gm.nii.gz"], {}, ())
    assert list(out.iterdir()) == [out / LOCK] and (out / LOCK).read_text() == f"{os.getpid()} {HOST}\n"
    example_runs.let_go()
    assert list(tmp_path.iterdir()) == [out] and list(out.iterdir()) == []


def unused_pid():
    """A process id that no process has here."""
    return next(pid for pid in range(30000, 1 << 22) if not os.path.exists(f"/proc/{pid}"))


def pid_namespaces():
    """Why a run cannot be started in PID and UTS namespaces of its own here,
    or None."""
    try:
        probe = subprocess.run(["unshare", "--pid", "--fork", "--mount-proc", "--uts", "true"], capture_output=True,
                               text=True)
    except FileNotFoundError:
        return "no unshare command"
    return None if probe.returncode == 0 else f"unshare --pid --uts fails here: {probe.stderr.strip()}"


def in_namespace(inner=None, host=None):
    """The words that start a command in a PID namespace of its own (as a
    container does), as its process 1, or as process `inner` there, under
    the host name `host` when given."""
    steps = ([f"hostname {host}"] if host else []) + ([f"echo {inner - 1} > /proc/sys/kernel/ns_last_pid",
                                                       '"$0" "$@"'] if inner else ['exec "$0" "$@"'])
    return ["unshare", "--pid", "--fork", "--mount-proc", *(["--uts"] if host else []), "sh", "-c", " && ".join(steps)]


def pid_here(inner, word):
    """The process id here of the process `inner` of another PID namespace
    whose command line holds `word` (its NSpid)."""
    for status in Path("/proc").glob("[0-9]*/status"):
        try:
            ids = next(line.split()[1:] for line in status.read_text().splitlines() if line.startswith("NSpid:"))
            if len(ids) > 1 and ids[-1] == str(inner) and word in (status.parent / "cmdline").read_text():
                return int(ids[0])
        except (OSError, StopIteration):
            continue
    return None


# A run that takes the lock on argv[2], says its process id, and holds the
# lock until argv[3] exists.
HOLDER = textwrap.dedent("""
    import os, sys, time
    sys.path.insert(0, sys.argv[1])
    import example_runs
    example_runs.lock_output_folder(sys.argv[2])
    print(os.getpid(), flush=True)
    deadline = time.monotonic() + 60
    while not os.path.exists(sys.argv[3]) and time.monotonic() < deadline:
        time.sleep(0.01)
    example_runs.let_go()
""")
# A run that tries the lock on argv[2] and prints its refusal.
REFUSED_RUN = textwrap.dedent("""
    import sys
    sys.path.insert(0, sys.argv[1])
    import example_runs
    try:
        example_runs.lock_output_folder(sys.argv[2])
    except SystemExit as refusal:
        print(refusal)
""")
# (where the holder runs, its process id there (None: its namespace's
# process 1), its host name, where the refused run runs): a holder in a
# namespace below is named by its process id here; from a namespace where it
# is not visible, the refusal says so, and what its lock file names.
NAMESPACES = [("its own PID namespace", None, None, "here", False),
              ("its own PID namespace", "a number no process has here", None, "here", False),
              ("a container with a host name of its own", None, "other.box", "here", False),
              ("here", None, None, "its own PID namespace", False),
              # The holder, unable to write into another user's lock file,
              # left there the line of a run that is gone.
              ("here", None, None, "its own PID namespace", True)]
# The words that start a command as root without its capabilities: another
# user's file is then open to it only as the file's mode says.
WITHOUT_CAPABILITIES = ["setpriv", "--inh-caps=-all", "--bounding-set=-all", "--"]


@pytest.mark.parametrize("holder_in, number, host, refused_in, read_only", NAMESPACES,
                         ids=[f"holder {where}{', ' + (number or 'process 1') if where != 'here' else ''}"
                              f"{', in a lock file of another user, which it can only read' if read_only else ''}, refused "
                              f"{refused}" for where, number, host, refused, read_only in NAMESPACES])
def test_a_lock_held_from_another_namespace_is_refused_naming_its_holder(tmp_path, holder_in, number, host,
                                                                          refused_in, read_only):
    """Runs that share a folder, not a PID namespace (containers sharing a
    volume): the second is refused, naming the holder as the kernel gives
    it, never as the other host's lock the first one's file names, and the
    first keeps its lock and its file. From where the holder is not
    visible, the refusal says so, and names no process: the lock file's
    line may not be the holder's."""
    why = pid_namespaces()
    if why is not None:
        pytest.skip(why)
    if read_only and (os.geteuid() != 0 or subprocess.run([*WITHOUT_CAPABILITIES, "true"]).returncode != 0):
        pytest.skip("a holder that can only read the lock file needs root and setpriv here")
    out, release = tmp_path / "out", tmp_path / "release"
    stale = f"{dead_pid()} {HOST}\n"
    if read_only:
        out.mkdir()
        (out / LOCK).write_text(stale)
        os.chown(out / LOCK, 65534, 65534)
    inner = unused_pid() if number else None
    prefix = [] if holder_in == "here" else in_namespace(inner, host)  # a run in a container
    prefix += WITHOUT_CAPABILITIES if read_only else []
    holder = subprocess.Popen([*prefix, sys.executable, "-c", HOLDER, str(ROOT / "examples"), str(out), str(release)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        said = holder.stdout.readline()
        assert said == f"{inner or 1}\n" if holder_in != "here" else said == f"{holder.pid}\n", holder.communicate()
        if refused_in == "here":
            with pytest.raises(SystemExit) as stop:
                example("single_shell")["check_outputs"](str(out), ["gm.nii.gz"], {}, ())
            assert stop.value.code == held_by(out, pid_here(said.strip(), str(out)))
        else:
            refused = subprocess.run([*in_namespace(), sys.executable, "-c", REFUSED_RUN, str(ROOT / "examples"),
                                      str(out)], capture_output=True, text=True)
            assert refused.stdout == not_visible(out) + "\n", refused.stderr
        assert list(out.iterdir()) == [out / LOCK]
        assert (out / LOCK).read_text() == (stale if read_only else f"{said.strip()} {host or HOST}\n")
        probe = os.open(out / LOCK, os.O_RDONLY)
        with pytest.raises(BlockingIOError):  # the first run holds it still
            fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
        os.close(probe)
    finally:
        release.touch()
        holder.communicate(timeout=60)
    assert holder.returncode == 0 and (list(out.iterdir()) == [] if read_only else not out.exists())


# (a holder of the lock that is not a run of the examples, the shell words
# that leave it holding the lock file $1 and print its process id): the
# refusal names the process that holds the lock now, as another process.
FOREIGN_HOLDERS = [
    # The lock outlives flock(1), which took it, and the shell: the job that
    # inherited the descriptor holds it.
    ("a job that inherited the descriptor flock(1) locked", 'exec 9>"$1"; flock 9; sleep 120 & echo $!'),
    ("flock(1) running a command", 'flock "$1" sleep 120 & echo $!'),
]


@pytest.mark.parametrize("holder, words", FOREIGN_HOLDERS, ids=[holder for holder, _ in FOREIGN_HOLDERS])
def test_a_lock_held_by_another_process_names_the_process_that_holds_it(tmp_path, holder, words):
    out = tmp_path / "out"
    out.mkdir()
    shell = subprocess.Popen(["sh", "-c", words, "sh", str(out / LOCK)], stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, start_new_session=True, text=True)
    try:
        pid = int(shell.stdout.readline())
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:  # until it holds the lock: flock(1) takes it after the shell goes on
            probe = os.open(out / LOCK, os.O_RDONLY | os.O_CREAT)
            try:
                fcntl.flock(probe, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except BlockingIOError:
                break
            finally:
                os.close(probe)
            time.sleep(0.01)
        with pytest.raises(SystemExit) as stop:
            example("single_shell")["check_outputs"](str(out), ["gm.nii.gz"], {}, ())
        assert stop.value.code == held_by_another_process(out, pid)
        assert list(out.iterdir()) == [out / LOCK] and (out / LOCK).read_bytes() == b""
    finally:
        with contextlib.suppress(ProcessLookupError):
            os.killpg(shell.pid, signal.SIGKILL)
        shell.communicate()


def test_a_folder_above_removed_by_another_runs_clean_up_is_made_again(tmp_path, monkeypatch):
    """The run into a/b/out finds a/, made by another run, which removes it,
    empty, as it lets go, just before this run makes a/b: the run makes a/
    again, takes the lock, and removes what it made as it lets go."""
    above, out = tmp_path / "a", tmp_path / "a" / "b" / "out"
    above.mkdir()
    mkdir, tries = os.mkdir, []

    def raced(path, *args, **kwargs):
        tries.append(Path(path))
        if Path(path) == above / "b" and tries.count(above / "b") == 1:
            os.rmdir(above)  # the other run's clean-up, between this run's look and its mkdir
        return mkdir(path, *args, **kwargs)

    monkeypatch.setattr(os, "mkdir", raced)
    example("single_shell")["check_outputs"](str(out), ["gm.nii.gz"], {}, ())
    monkeypatch.undo()
    assert tries.count(above / "b") == 2 and (out / LOCK).read_text() == f"{os.getpid()} {HOST}\n"
    example_runs.let_go()
    assert list(tmp_path.iterdir()) == []


def parked_line(out, aside, pid, what):
    return (f"warning: {aside} is the fixels folder that stood in {out} before a run (process {pid}) {what}; it stays "
            f"there: move it where you want it, then remove {aside.parent.name}")


def mixed_line(out, pid, name, at):
    """The warning of the run after one killed after its move `at`."""
    order = MOVE_ORDER[name]
    own = order[:at - 1] if name == "single_shell" else order[:at]  # the first move puts the previous fixels aside
    return (f"warning: {out} holds a mixed set of outputs: a run (process {pid}) ended while moving its outputs into "
            f"place; its own: {', '.join(own)}; from before it: {', '.join(order[len(own):])}")


LATE = "moved it aside, put its own in its place, and ended before moving all its other outputs in"
# (example, the move after which SIGKILL comes, whether the run is one of
# another PID namespace, a container's, and the container's host name, where
# it has one of its own): from the new fixels/ in place to the last move.
# The run in a namespace of its own has there the process id of a process
# here, so that no process id tells whether it still runs; under a host name
# of its own, it leaves a lock file naming that host, on this machine.
LATE_KILLS = [("single_shell", at, False, None) for at in range(2, 10)] + [
    ("multi_shell", at, False, None) for at in (1, 4, 6, 7)]
LATE_KILLS += [("single_shell", 4, True, None), ("multi_shell", 4, True, None), ("single_shell", 4, True, "other.box"),
               ("multi_shell", 4, True, "other.box")]


@pytest.mark.parametrize("name, at, contained, host", LATE_KILLS,
                         ids=[f"{name}-move{at}{'-another-pid-namespace' * contained}{'-host-' + host if host else ''}"
                              for name, at, contained, host in LATE_KILLS])
def test_a_run_killed_among_its_moves_leaves_no_previous_output_to_a_later_run(runs_of, tmp_path, name, at,
                                                                                contained, host):
    """SIGKILL after the at-th move into place leaves out/ a mix of the
    killed run's outputs and the earlier ones. The next run says which are
    which, once; the previous fixels/, in the killed run's folder, stays
    parked, named by every later run. Once all its outputs were in, the
    killed run's folder is what a finished run removes: the next run
    removes it. Each rerun writes its set whole. So too when the killed run
    ran in another PID namespace, under a host name of its own too: its
    lock, which no process holds, is taken over."""
    why = pid_namespaces() if contained else None
    if why is not None:
        pytest.skip(why)
    series, out, clean = earlier_set(runs_of, name, tmp_path)
    earlier = contents(out)
    command, env = driver_command(name, series, out, "move", at, "kill")
    killed = subprocess.Popen((in_namespace(os.getpid(), host) if contained else []) + command, env=env)
    killed.communicate(timeout=300)
    assert killed.returncode in ((128 + signal.SIGKILL, -signal.SIGKILL) if contained else (-signal.SIGKILL,))
    pid = os.getpid() if contained else killed.pid
    assert (out / LOCK).read_text() == f"{pid} {host or HOST}\n"
    folder = out / f".{name}.tmp-{pid}-{host or HOST}"
    finished = at == len(MOVE_ORDER[name]) + (name == "single_shell")
    parked = name == "single_shell" and not finished
    left = contents(folder)
    if parked:
        fixels = {path: data for path, data in earlier.items() if path.parts[0] == "fixels" and len(path.parts) > 1}
        assert contents(folder / "fixels.previous") == {path.relative_to("fixels"): data
                                                        for path, data in fixels.items()}
    for rerun_index in range(2 if at == 5 else 1):
        rerun = run_script(name, series, out)
        assert rerun.returncode == 0, rerun.stderr
        said = [line for line in rerun.stdout.splitlines() if "no longer runs" in line]
        warned = rerun.stderr.splitlines()
        if parked:
            assert warned == [parked_line(out, folder / "fixels.previous", pid, LATE)] + (
                [mixed_line(out, pid, name, at)] if rerun_index == 0 else [])
            assert said == []
            assert contents(folder) == {path: data for path, data in left.items() if path.name != "MOVES.txt"}
        else:
            assert warned == ([] if finished else [mixed_line(out, pid, name, at)])
            assert len(said) == 1 and said[0].startswith(f"{out}: removed what a run that no longer runs (process "
                                                         f"{pid}) left there: {folder.name} (")
        assert {path: data for path, data in contents(out).items() if path.parts[0] != folder.name} == contents(clean)


def test_without_a_mask_a_run_into_a_held_folder_is_refused_in_one_line(runs_of, tmp_path):
    """The lock is taken before the fallback mask is made: no warning about
    a mask the run never uses comes before the refusal."""
    series, out, _ = earlier_set(runs_of, "single_shell", tmp_path)
    (out / LOCK).write_text(f"{os.getpid()} {HOST}\n")
    holder = os.open(out / LOCK, os.O_RDONLY)
    fcntl.flock(holder, fcntl.LOCK_EX)
    try:
        before = contents(out)
        refused = run_script("single_shell", series, out, masked=False)
    finally:
        os.close(holder)
    assert (refused.returncode, refused.stderr.splitlines()) == (1, [
        f"{out}: another run (process {os.getpid()}) is writing its outputs into this folder; wait for it to end, or "
        "choose another output folder"])
    assert contents(out) == before


# (example, the line at which a run pauses while another process takes an
# flock on its output folder, once the run holds its lock; None: that flock
# is taken before the run starts, as `flock out python3 single_shell.py …
# out`, the usual way to keep jobs on a folder apart, takes it).
FOREIGN_FLOCKS = [("single_shell", None), ("single_shell", "ss3t_fit:"), ("multi_shell", "shore_fit:")]


@pytest.mark.parametrize("name, line", FOREIGN_FLOCKS, ids=[f"{name}-{'after ' + line if line else 'before the run'}"
                                                             for name, line in FOREIGN_FLOCKS])
def test_a_foreign_flock_on_the_output_folder_holds_no_run_up(runs_of, tmp_path, name, line):
    """Another process's flock on the output folder itself is none of the
    runs' business: the run writes its set whole and lets go of its lock,
    and the next run after it too, while that flock is held."""
    series, out, clean = earlier_set(runs_of, name, tmp_path)
    mark = tmp_path.parent / f"{tmp_path.name}.mark"
    command, env = driver_command(name, series, out)
    folder, runs = os.open(out, os.O_RDONLY | os.O_DIRECTORY), []

    def run():
        runs.append(subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))

    try:
        if line is None:
            fcntl.flock(folder, fcntl.LOCK_EX)
            run()
        else:
            runs.append(start(name, series, out, "line", (line, 1), "pause", mark=mark))
            deadline = time.monotonic() + 300
            while not mark.exists() and runs[0].poll() is None and time.monotonic() < deadline:
                time.sleep(0.02)
            fcntl.flock(folder, fcntl.LOCK_EX)
            mark.unlink()
        for turn in range(2):  # the run, then the next one into the folder
            if turn:
                run()
            _, stderr = runs[-1].communicate(timeout=60)
            assert (runs[-1].returncode, stderr) == (0, "")
            assert contents(out) == contents(clean)  # the lock file gone too
    finally:
        for run in runs:
            if run.poll() is None:
                run.kill()
            run.communicate()
        os.close(folder)


def test_a_previous_fixel_folder_an_earlier_version_left_unmarked_is_parked(tmp_path, capsys):
    """An earlier version took the parked mark away once its new fixels/
    stood in place: killed among its other moves, it left the previous
    fixels/ in its folder with no mark. A later run leaves it and names it;
    a dead run's folder without a previous output goes."""
    out, gone = tmp_path / "out", dead_pid()
    kept, removed = out / f".single_shell.tmp-{gone}-{HOST}", out / f".single_shell.tmp-{gone}-{HOST}~1"
    (kept / "fixels.previous").mkdir(parents=True)
    (kept / "fixels.previous" / "index.mif").write_bytes(PRECIOUS)
    (kept / ".gm.tmp-0.nii.gz").write_bytes(PRECIOUS)
    (removed / "fixels").mkdir(parents=True)
    before = contents(kept)
    example("single_shell")["check_outputs"](str(out), ["gm.nii.gz"], {"fixels": lambda _: None}, ())
    example_runs.let_go()
    assert sorted(out.iterdir()) == [kept] and contents(kept) == before
    said = capsys.readouterr()
    assert said.err.splitlines() == [parked_line(out, kept / "fixels.previous", gone, LATE)]
    assert said.out == (f"{out}: removed what a run that no longer runs (process {gone}) left there: {removed.name} "
                        "(0.0 kB)\n")


def test_a_run_started_under_nohup_outlasts_its_terminal(runs_of, tmp_path):
    """SIGHUP ends a run as SIGTERM does (see test_examples_interrupts.py),
    but for one started to ignore it, as nohup starts it: hung up while it
    computes, it goes on and writes its set whole."""
    series, out, clean = earlier_set(runs_of, "single_shell", tmp_path)
    mark = tmp_path.parent / f"{tmp_path.name}.mark"
    command, env = driver_command("single_shell", series, out, "line", ("ss3t_fit:", 1), "pause", mark=mark)
    running = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                               preexec_fn=lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN))
    deadline = time.monotonic() + 300
    while not mark.exists() and running.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    running.send_signal(signal.SIGHUP)
    time.sleep(0.3)  # long enough for a handler to act: the run waits in steps of 0.1 s
    mark.unlink()
    _, stderr = running.communicate(timeout=300)
    assert (running.returncode, stderr) == (0, "")
    assert contents(out) == contents(clean)
