"""One run at a time in an output folder, and what runs leave there.

A run holds a lock on its output folder from the check of its outputs (for
a new folder, from its making) until it has put its outputs in place: a
second run into that folder on this host meanwhile, of either example, is
refused in one line naming the process that holds it, before it computes
anything, so that two runs never interleave their moves into place. The
lock is an flock on `.examples.lock` in the folder, a file that holds the
holder's process id for that line and that the holder removes as it lets
go. The kernel lets go of an flock when its process ends, however it ends:
the file a killed run leaves is taken over by the next run.

Each run writes into a hidden folder of its own in the output folder
(`.single_shell.tmp-PID-HOST`), which a run killed outright leaves; a later
run removes it once its process is gone. A run that could not put the
previous fixel folder back parks it in that folder, marked so: no later run
removes a parked folder, and each says where it is.

example_checks.py imports it from this folder; copy it along with the
examples.
"""

import fcntl
import itertools
import os
import re
import shutil
import socket
import stat
import sys
import time
from pathlib import Path

from example_interrupts import RunState, signals_deferred

RUN_FOLDER = re.compile(r"\.(single_shell|multi_shell)\.tmp-(\d+)-(.+?)(~\d+)?")
HOST = socket.gethostname() or "localhost"
PID_LIMIT = 1 << 22  # the largest process id Linux gives
LOCK_NAME = ".examples.lock"
# A run writes its process id into the lock file right after taking the
# lock: one that finds the lock held reads the file for this long before it
# concludes that no live process holds it.
LOCK_READ_WAIT = 1.0  # s
LOCK_READ_STEP = 0.05  # s
# The mark of a parked folder, in the run's folder that holds it: the
# parked entry's name, the output it was, then a word for whoever finds it.
PARKED_NOTE = "PARKED.txt"


def process_gone(pid):
    """True when no process of this id runs on this host."""
    if not 0 < pid < PID_LIMIT or pid == os.getpid():
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return True
    except OSError:  # it runs under another user
        return False
    return False


# --- The lock ------------------------------------------------------------------


class Held:
    """The lock this process holds: its file and the descriptor that holds it."""
    path = None
    fd = None


def same_file(fd, path):
    """Whether `path` still names the file open at `fd`: a holder removes
    the lock file as it lets go, and a run that opened it just before must
    then take the lock on the new one."""
    try:
        mine, named = os.fstat(fd), os.lstat(path)
    except OSError:
        return False
    return (mine.st_dev, mine.st_ino) == (named.st_dev, named.st_ino)


def live_holder(fd):
    """The process id in the lock file open at `fd` when a process of that
    id runs, else None once LOCK_READ_WAIT has passed."""
    deadline = time.monotonic() + LOCK_READ_WAIT
    while True:
        text = os.pread(fd, 64, 0).decode("ascii", "replace").strip()
        pid = int(text) if text.isdigit() else 0
        if 0 < pid < PID_LIMIT and (pid == os.getpid() or not process_gone(pid)):
            return pid
        if time.monotonic() >= deadline:
            return None
        time.sleep(LOCK_READ_STEP)


def lock_output_folder(out):
    """Takes the lock on the folder `out` for this run, or ends the run in
    one line naming the live process that holds it. A lock whose holder is
    gone is stale: not held at all (its process ended), or held with no live
    process named in it (by a process that inherited it from one that
    ended); the run takes it over. The run lets go with let_go, at its end
    at the latest."""
    path = Path(out) / LOCK_NAME
    if Held.path == path:
        return
    let_go()
    while True:
        try:
            fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o644)
        except OSError as error:
            raise SystemExit(f"{path}: cannot be opened to lock the output folder ({error.strerror or error}); "
                             "choose another output folder") from None
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            holder = live_holder(fd)
            if holder is not None:
                os.close(fd)
                raise SystemExit(f"{out}: another run (process {holder}) is writing its outputs into this folder; "
                                 "wait for it to end, or choose another output folder") from None
            if same_file(fd, path):
                os.unlink(path)  # its holder holds a file no run will look at again
            os.close(fd)
            continue
        if not same_file(fd, path):
            os.close(fd)
            continue
        os.ftruncate(fd, 0)
        os.write(fd, f"{os.getpid()}\n".encode("ascii"))
        Held.path, Held.fd = path, fd
        RunState.at_end.append(let_go)
        return


def let_go():
    """Removes the lock file and lets go of the lock, if this process holds
    one; removing it first means that no run takes over a file that is
    about to go."""
    if Held.fd is None:
        return
    if same_file(Held.fd, Held.path):
        try:
            os.unlink(Held.path)
        except OSError:
            pass
    os.close(Held.fd)
    Held.path = Held.fd = None


# --- The runs' folders -----------------------------------------------------------


def parked_in(folder):
    """The parked entry in a run's `folder` and the output it was, (path,
    name), or None when the folder holds none."""
    try:
        with open(Path(folder) / PARKED_NOTE, encoding="utf-8") as note:
            entry, name = note.readline().strip(), note.readline().strip()
    except (OSError, UnicodeDecodeError):
        return None
    return Path(folder) / entry, name


def park(stage, aside, out, name):
    """Marks `aside`, the previous `name` folder of `out` that the run
    could not put back, as parked in the run's folder `stage`, so that no
    later run removes it; False when the mark cannot be written."""
    try:
        with open(stage / PARKED_NOTE, "x", encoding="utf-8") as note:
            note.write(f"{aside.name}\n{name}\n\n{aside.name} is the {name} folder that stood in {out} before run "
                       f"{os.getpid()}, which could not put it back after a failed move. Later runs into {out} leave "
                       f"this folder as it is: move {aside.name} where you want it, then remove this folder.\n")
    except OSError:
        return False
    return True


def run_folder(out, program):
    """The run's own hidden folder in `out`: `.single_shell.tmp-PID-HOST`,
    or, when a folder of that name holds a parked folder (of a run that had
    this process id before), the first such name with `~N` after it that
    does not."""
    name = f".{program}.tmp-{os.getpid()}-{HOST}"
    for n in itertools.count():
        folder = Path(out) / (f"{name}~{n}" if n else name)
        if parked_in(folder) is None:
            return folder


def stale_temporaries(out, files):
    """What runs that no longer run left in `out`, each with the process
    that made it: their hidden folders (but those holding a parked folder),
    and the hidden temporaries that earlier versions of the examples wrote
    beside each of `files`; and the folders that hold a parked folder."""
    beside = [re.compile(rf"\.{re.escape(stem)}\.tmp-(\d+)-\d+{re.escape(dot + ending)}")
              for stem, dot, ending in (name.partition(".") for name in files)]
    stale, parked = [], []
    try:
        entries = list(os.scandir(out))
    except OSError:
        return stale, parked
    for entry in entries:
        folder = RUN_FOLDER.fullmatch(entry.name)
        if folder and folder[3] == HOST and entry.is_dir(follow_symlinks=False) and process_gone(int(folder[2])):
            (parked if parked_in(entry.path) else stale).append((Path(entry.path), int(folder[2])))
            continue
        for pattern in beside:
            old = pattern.fullmatch(entry.name)
            if old and entry.is_file(follow_symlinks=False) and process_gone(int(old[1])):
                stale.append((Path(entry.path), int(old[1])))
                break
    return stale, parked


def remove_stale_temporaries(out, files):
    """Removes what stale_temporaries finds in `out`, and says so in one
    line; says where each parked folder is, in one line each."""
    stale, parked = stale_temporaries(out, files)
    for folder, pid in parked:
        entry, name = parked_in(folder)
        print(f"warning: {entry} is the {name} folder that stood in {out} before a run (process {pid}) failed to put "
              f"it back; it stays there: move it where you want it, then remove {folder.name}", file=sys.stderr)
    if not stale:
        return
    removed, kept, size = [], [], 0
    with signals_deferred():
        for path, _ in stale:
            try:
                # The bytes the removal frees: a hard link to a file that
                # stays (see link_previous) frees none.
                size += sum(status.st_size for status in (part.lstat() for part in [path, *path.rglob("*")])
                            if stat.S_ISREG(status.st_mode) and status.st_nlink == 1)
                shutil.rmtree(path) if path.is_dir() else path.unlink()
                removed.append(path.name)
            except OSError as error:
                kept.append(f"{path.name} ({error.strerror or error})")
    pids = ", ".join(str(pid) for pid in sorted({pid for _, pid in stale}))
    if removed:
        amount = f"{size / 1e6:.1f} MB" if size >= 1e5 else f"{size / 1e3:.1f} kB"
        print(f"{out}: removed what a run that no longer runs (process {pids}) left there: {', '.join(removed)} "
              f"({amount})")
    if kept:
        print(f"warning: {out}: could not remove what a run that no longer runs left there: {', '.join(kept)}; "
              "remove it yourself", file=sys.stderr)
