"""One run at a time in an output folder, and what runs leave there.

A run holds a lock on its output folder from the check of its outputs (a
new folder is made there, for the lock) until it has put its outputs in
place: a second run into that folder meanwhile, of either example, is
refused in one line, within moments of its start and before it computes
anything, so that two runs never interleave their moves into place. The
lock is an flock on `.examples.lock` in the folder, and the kernel's lock
alone says whether a run holds the folder: while the flock is held, a run
is refused, whatever the file says. The file names the holder's process
and host, for that line only, and the holder removes it as it lets go. A
run makes its lock file whole under a name of its own, holding the flock
already, and puts it in place in one step: it never writes into a file
that stands at that name, and a file there that is not wholly a lock file
of the examples (a link, a hard link to another name, a FIFO or a device,
a file holding anything else) is refused in one line and left as it is.
The kernel lets go of an flock when its process ends, however it ends: the
file a killed run leaves, with the second name it had while it was put in
place should the run have been killed in that step, is taken over by the
next run on the same host, in one step, by exactly one run should several
find it at once (runs on one host judge and replace the lock file one at a
time, holding an flock on the folder itself for a few system calls). A
lock file that names another host is never taken over: no process list of
that host can be read from here.

Each run writes into a hidden folder of its own in the output folder
(`.single_shell.tmp-PID-HOST`), which a run killed outright leaves; a later
run removes it once its process is gone. A previous output in such a folder
stays: the previous fixel folder that a run moved aside and could not put
back, or that it had moved aside when it was killed before it had moved
all its outputs in, is parked there, marked so: no later run removes a
parked folder, and each says where it is. A run killed while it moved its
outputs in leaves a mix of its outputs and the ones before: the next run
says which are which (see note_moves).

example_checks.py imports it from this folder; copy it along with the
examples.
"""

import contextlib
import errno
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

from example_interrupts import NOTHING_WRITTEN, WRITER_GRACE, RunState, signals_deferred

RUN_FOLDER = re.compile(r"\.(single_shell|multi_shell)\.tmp-(\d+)-(.+?)(~\d+)?")
HOST = socket.gethostname() or "localhost"
PID_LIMIT = 1 << 22  # the largest process id Linux gives
LOCK_NAME = ".examples.lock"
# A lock file being made, under the name of its run, before it is put in
# place: `.examples.lock.PID-HOST`, with `~N` after it should that be taken.
FRESH_LOCK = re.compile(r"\.examples\.lock\.(\d+)-(.+?)(~\d+)?")
# What a lock file holds, wholly: the holder's process id and host, one
# line. (An earlier version of the examples wrote the process id alone.) A
# file of more bytes than a lock file can hold is not one: a host name has
# at most 255.
LOCK_TEXT = re.compile(r"([1-9]\d{0,6})(?: (\S{1,255}))?\n?")
LOCK_SIZE_LIMIT = 512  # bytes
# A run that finds a lock file in a passing state (another host's run between
# putting its file in place and removing its other name; an earlier
# version's run between taking the lock and writing its id) looks again for
# this long before it judges what it sees.
LOCK_READ_WAIT = 1.0  # s
LOCK_READ_STEP = 0.05  # s
# Where a file system has no hard links, a lock file is put in place by a
# rename once no lock file stands there.
NO_HARD_LINKS = (errno.EPERM, errno.EOPNOTSUPP, errno.ENOSYS, errno.EMLINK)
# The mark of a parked folder, in the run's folder that holds it: the
# parked entry's name, the output it was, what happened to it, then a word
# for whoever finds it.
PARKED_NOTE = "PARKED.txt"
# The first line of the file that an interrupted run leaves in place of its
# own folder while a write of its may still be under way (clear_run_folder).
MARKER_LINE = "In place of the folder of a run of the examples, interrupted while a write of its was under way."


# --- The lock ------------------------------------------------------------------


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


class Held:
    """The lock this process holds: its file, the descriptor that holds it,
    and the folders made for the output folder (outermost first), which go
    again as the run lets go, where they are empty."""
    path = None
    fd = None
    made = []


def same_file(fd, path):
    """Whether `path` still names the file open at `fd`."""
    try:
        mine, named = os.fstat(fd), os.lstat(path)
    except OSError:
        return False
    return (mine.st_dev, mine.st_ino) == (named.st_dev, named.st_ino)


def no_flock_here(out, error):
    return SystemExit(f"{out}: the lock that keeps two runs apart cannot be taken there "
                      f"({error.strerror or error}); choose an output folder on a file system that supports flock, "
                      "such as a local disk")


def flock(fd, out, flags):
    """fcntl.flock, which raises BlockingIOError when the lock is held; any
    other failure (ENOLCK, EOPNOTSUPP: some network file systems) ends the
    run in one line naming the folder."""
    try:
        fcntl.flock(fd, flags)
    except BlockingIOError:
        raise
    except OSError as error:
        raise no_flock_here(out, error) from None


@contextlib.contextmanager
def folder_mutex(out):
    """The output folder itself flocked, for the few system calls in which
    a run judges or replaces the lock file: runs on this host do that one at
    a time, so that two never take over one stale lock file both."""
    fd = os.open(out, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    try:
        flock(fd, out, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)  # lets go of the flock


def kind_text(mode):
    return ("a symbolic link" if stat.S_ISLNK(mode) else "a folder" if stat.S_ISDIR(mode) else
            "a FIFO (named pipe)" if stat.S_ISFIFO(mode) else "a character device" if stat.S_ISCHR(mode) else
            "a block device" if stat.S_ISBLK(mode) else "a socket" if stat.S_ISSOCK(mode) else "no regular file")


def not_a_lock(path, what):
    return SystemExit(f"{path}: {what}, not a lock file of the examples; the run leaves it as it is: remove it "
                      "yourself, or choose another output folder")


def fresh_lock(out):
    """A new lock file of this run in `out`, under a name of its own, whole
    and flocked: (its path, its descriptor)."""
    for n in itertools.count():
        fresh = out / (f"{LOCK_NAME}.{os.getpid()}-{HOST}" + (f"~{n}" if n else ""))
        try:
            fd = os.open(fresh, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
        except FileExistsError:
            continue
        break
    try:
        os.write(fd, f"{os.getpid()} {HOST}\n".encode())
        flock(fd, out, fcntl.LOCK_EX | fcntl.LOCK_NB)  # no other process has it open
    except BaseException:
        os.close(fd)
        os.unlink(fresh)
        raise
    return fresh, fd


def lock_text(fd, path):
    """What the lock file open at `fd` names, (process id, host), the host
    None for an earlier version's file, both None for an empty file (an
    earlier version's run killed before it wrote); the run ends in one line
    unless the file is wholly a lock file of the examples."""
    held = os.pread(fd, LOCK_SIZE_LIMIT + 1, 0)
    try:
        text = LOCK_TEXT.fullmatch(held.decode("utf-8")) if len(held) <= LOCK_SIZE_LIMIT else None
    except UnicodeDecodeError:
        text = None
    if held and (text is None or not int(text[1]) < PID_LIMIT):
        raise not_a_lock(path, "holds something other than a process id and a host")
    return (int(text[1]), text[2]) if text else (None, None)


def second_name(out, status):
    """The other name of the lock file of `status`, a file of two names,
    when it is the name its run made it under (FRESH_LOCK): a run killed
    between putting its lock file in place and removing that name leaves
    both. (path, process id, host), or None."""
    if status.st_nlink != 2:
        return None
    try:
        with os.scandir(out) as entries:
            named = [(Path(entry.path), fresh) for entry in entries if (fresh := FRESH_LOCK.fullmatch(entry.name))]
    except OSError:
        return None
    for path, fresh in named:
        try:
            other = os.lstat(path)
        except OSError:
            continue
        if (other.st_dev, other.st_ino) == (status.st_dev, status.st_ino):
            return path, int(fresh[1]), fresh[2]
    return None


def held_elsewhere(out, pid):
    """The line that refuses a lock held by a live process: named by the
    process id the lock file gives, when that process is visible here."""
    if pid is not None and not process_gone(pid):
        return SystemExit(f"{out}: another run (process {pid}) is writing its outputs into this folder; wait for it "
                          "to end, or choose another output folder")
    named = ("the lock file names no process" if pid is None else
             f"the process the lock file names, {pid}, is not visible from here: it may run in another PID namespace "
             "(another container sharing this folder, say), or the lock was inherited from it")
    return SystemExit(f"{out}: another run is writing its outputs into this folder: its lock is held, though {named}; "
                      "wait for it to end, or choose another output folder")


def judge(out, path, final):
    """The lock file that stands at `path`, judged holding the folder's
    mutex: when it is stale, (a descriptor of it, flocked by this run, and
    its second name, or None: see second_name); None when it is in a
    passing state (see LOCK_READ_WAIT) or gone, to be looked at again,
    unless `final`; else the run ends in one line saying why."""
    try:
        status = os.lstat(path)
    except FileNotFoundError:
        return None
    if not stat.S_ISREG(status.st_mode):
        raise not_a_lock(path, f"is {kind_text(status.st_mode)}")
    second = second_name(out, status) if status.st_nlink != 1 else None
    if status.st_nlink != 1 and second is None:
        if not final:
            return None
        raise not_a_lock(path, f"is a file of {status.st_nlink} names (a hard link)")
    try:
        fd = os.open(path, os.O_RDWR | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except FileNotFoundError:
        return None
    except OSError as error:
        raise SystemExit(f"{path}: cannot be opened to lock the output folder ({error.strerror or error}); choose "
                         "another output folder") from None
    try:
        opened = os.fstat(fd)
        if (opened.st_dev, opened.st_ino) != (status.st_dev, status.st_ino):
            os.close(fd)
            return None  # replaced between the two looks
        pid, host = lock_text(fd, path)
        if second is not None and (pid, host) != second[1:]:
            raise not_a_lock(path, f"is a file of {status.st_nlink} names (a hard link)")
        try:
            flock(fd, out, fcntl.LOCK_EX | fcntl.LOCK_NB)
            taken = False
        except BlockingIOError:
            taken = True
        if host is not None and host != HOST:
            raise SystemExit(f"{out}: the lock file {path} names a run (process {pid}) on another host, {host}, which "
                             f"no run on this host takes over; when no run writes into this folder from {host}, "
                             f"remove {path}, or choose another output folder")
        if taken and pid is None and not final:
            os.close(fd)
            return None
        if taken:  # some process holds the folder, whatever the file names
            raise held_elsewhere(out, pid)
    except BaseException:
        os.close(fd)
        raise
    # Stale: held by no process (its own ended, however it ended).
    return fd, second and second[0]


def put_in_place(out, fresh, path, final):
    """Puts the lock file `fresh` at `path`, holding the folder's mutex:
    where none stands, or over a stale one, whose second name goes too.
    True once it stands there."""
    with folder_mutex(out):
        try:
            os.link(fresh, path)  # never replaces what stands there
        except FileExistsError:
            stale = judge(out, path, final)
            if stale is None:
                return False
            try:
                os.rename(fresh, path)  # the stale file gone and this run's in its place, in one step
                if stale[1] is not None and same_file(stale[0], stale[1]):
                    os.unlink(stale[1])
            finally:
                os.close(stale[0])
            return True
        except OSError as error:
            if error.errno not in NO_HARD_LINKS:
                raise
            if os.path.lexists(path):
                stale = judge(out, path, final)
                if stale is None:
                    return False
                os.close(stale[0])
            os.rename(fresh, path)
            return True
        os.unlink(fresh)  # the lock file's other name
        return True


def make_folder(out):
    """Makes `out` and the folders missing above it, for the lock: those
    made, outermost first. A folder above that goes between its check and
    the making of the one below it (another run's clean-up removed it,
    empty) is made again."""
    made = []
    for attempt in itertools.count():
        try:
            for folder in reversed([out, *out.parents]):
                if folder.is_dir():
                    continue
                try:
                    folder.mkdir()
                    made.append(folder)
                except FileExistsError:
                    pass
            return made
        except OSError as error:
            if isinstance(error, FileNotFoundError) and attempt < 100:
                continue
            remove_made(made)
            raise SystemExit(f"{out}: cannot be made ({error.strerror or error}); choose another output "
                             "folder") from None


def remove_made(made):
    """Removes the folders in `made` (outermost first) that are empty,
    innermost first: (the first that stays, why), or None."""
    for folder in reversed(made):
        try:
            folder.rmdir()
        except FileNotFoundError:
            pass
        except OSError as error:
            return folder, error.strerror or str(error)
    return None


def lock_output_folder(out):
    """Takes the lock on the folder `out` for this run, making the folder
    where it is missing, or ends the run in one line: naming the live
    process that holds it, the host that another host's lock file names, or
    what stands at the lock file's name instead of a lock file. A lock that
    no process holds is stale (its process ended): the run takes it over.
    The run lets go with let_go, at its end at the latest."""
    out = Path(out)
    path = out / LOCK_NAME
    if Held.path == path:
        return
    let_go()
    made = []
    deadline = time.monotonic() + LOCK_READ_WAIT
    try:
        for attempt in itertools.count():
            with signals_deferred():
                made += make_folder(out)
                try:
                    fresh, fd = fresh_lock(out)
                except FileNotFoundError as error:  # the folder went (a run that had made it let go): made again
                    if attempt < 100:
                        continue
                    raise cannot_be_locked(out, error) from None
                except OSError as error:
                    raise cannot_be_locked(out, error) from None
                placed = False
                try:
                    placed = put_in_place(out, fresh, path, time.monotonic() >= deadline)
                except OSError as error:
                    raise cannot_be_locked(out, error) from None
                finally:
                    if not placed:
                        os.close(fd)
                        with contextlib.suppress(FileNotFoundError):
                            os.unlink(fresh)
                if placed:
                    Held.path, Held.fd, Held.made = path, fd, made
                    RunState.at_end.append(let_go_at_end)
                    return
            time.sleep(LOCK_READ_STEP)
    except BaseException:
        remove_made(made)
        raise


def cannot_be_locked(out, error):
    return SystemExit(f"{out}: cannot be locked ({error.strerror or error}); choose another output folder")


def let_go():
    """Removes the lock file and lets go of the lock, if this process holds
    one, then removes the folders made for the lock where they are empty:
    (the first that stays, why), or None. Removing the file before letting
    go means that no run takes over a file that is about to go."""
    if Held.fd is None:
        return None
    with contextlib.suppress(OSError, SystemExit), folder_mutex(Held.path.parent):
        if same_file(Held.fd, Held.path):
            os.unlink(Held.path)
    if same_file(Held.fd, Held.path):  # the mutex could not be had
        with contextlib.suppress(OSError):
            os.unlink(Held.path)
    os.close(Held.fd)
    made, Held.path, Held.fd, Held.made = Held.made, None, None, []
    return remove_made(made)


def let_go_at_end():
    """let_go as the run ends, however it ends; the line of an interrupt
    that says nothing was written says too what stays of the folders made
    for the lock."""
    stays = let_go()
    if stays is not None and RunState.outcome == NOTHING_WRITTEN:
        RunState.outcome = f"nothing was written, but {stays[0]}, made for the outputs, stays ({stays[1]})"


# --- The runs' folders -----------------------------------------------------------


# What happened to a parked folder, as the line of a later run says it.
FAILED_MOVE = "failed to put it back"
KILLED_MOVE = "moved it aside and ended before moving its own in"
KILLED_LATE = "moved it aside, put its own in its place, and ended before moving all its other outputs in"
# The note of the moves a run is about to make, in its folder (note_moves),
# and its last line, which says it was written whole.
MOVES_NOTE = "MOVES.txt"
MOVES_END = "end"


def note_moves(stage, moves):
    """Writes into the run's folder `stage`, before its first move into
    place, the moves it is about to make, in order: each output's name and
    the name in `stage` it moves from. Should the run end before it has
    made them all, the next run tells from what is left in `stage` which
    outputs are that run's and which still from before it (moves_in). False
    when it cannot be written: the moves go on, and a later run says less."""
    try:
        with open(stage / MOVES_NOTE, "w", encoding="utf-8") as note:
            note.write("".join(f"{name}\t{source}\n" for name, source in moves) + f"{MOVES_END}\n")
    except OSError:
        return False
    return True


def forget_moves(stage):
    """Removes the note of note_moves, once what it says is said."""
    with contextlib.suppress(FileNotFoundError):
        os.unlink(stage / MOVES_NOTE)


def moves_in(folder):
    """The moves the run of `folder` noted (note_moves): each output's name
    and whether it was moved in (its source is no longer in `folder`); None
    when the folder holds no whole note."""
    try:
        lines = (Path(folder) / MOVES_NOTE).read_text(encoding="utf-8").split("\n")
    except (OSError, UnicodeDecodeError):
        return None
    moves = [line.split("\t") for line in lines[:-2]]
    if lines[-2:] != [MOVES_END, ""] or any(len(move) != 2 for move in moves):
        return None
    return [(name, not os.path.lexists(Path(folder) / source)) for name, source in moves]


def parked_in(folder):
    """The parked entry in a run's `folder`, the output it was and what
    happened to it, (path, name, what), or None when the folder holds none:
    a previous output the run moved aside, but for one its run replaced,
    having moved all its own in. A folder that an earlier version of the
    examples left, which took the mark away once its own fixel folder stood
    in place, holds a previous folder (`fixels.previous`) with no mark."""
    folder = Path(folder)
    try:
        with open(folder / PARKED_NOTE, encoding="utf-8") as note:
            entry, name, what = (note.readline().strip() for _ in range(3))
    except (OSError, UnicodeDecodeError):
        entry = name = what = ""
    moves = moves_in(folder)
    if what != FAILED_MOVE and moves is not None and all(done for _, done in moves):
        return None
    if entry:
        if not os.path.lexists(folder / entry):  # a run that ended before its first move
            return None
        late = what == KILLED_MOVE and not os.path.lexists(folder / name)  # its own moved in
        return folder / entry, name, KILLED_LATE if late else what or FAILED_MOVE
    with contextlib.suppress(OSError), os.scandir(folder) as entries:
        for found in entries:
            if found.name.endswith(".previous") and found.is_dir(follow_symlinks=False):
                return Path(found.path), found.name.removesuffix(".previous"), KILLED_LATE
    return None


def park(stage, aside, out, name, what=FAILED_MOVE):
    """Marks `aside`, the previous `name` folder of `out`, as parked in the
    run's folder `stage`, so that no later run removes it: `what` happened
    to it (FAILED_MOVE: the run could not put it back; KILLED_MOVE: the
    mark the run makes before it moves the folder aside, which goes with
    its folder once all its outputs are in). False when the mark cannot be
    written."""
    said = ("which could not put it back after a failed move" if what == FAILED_MOVE else
            f"which moved it here to put its own {name} folder in its place. Should this note still be here, that "
            "run ended before it had moved all its outputs in")
    try:
        with open(stage / PARKED_NOTE, "w", encoding="utf-8") as note:
            note.write(f"{aside.name}\n{name}\n{what}\n\n{aside.name} is the {name} folder that stood in {out} "
                       f"before run {os.getpid()}, {said}. Later runs into {out} leave this folder as it is: move "
                       f"{aside.name} where you want it, then remove this folder.\n")
    except OSError:
        return False
    return True


def mixed_set(out, folder, pid):
    """The warning that `out` holds a mix of the outputs of the run of
    `folder`, which ended while moving them in, and those before it; None
    when it moved none or all of them in."""
    moves = moves_in(folder)
    if not moves or all(done for _, done in moves) or not any(done for _, done in moves):
        return None
    said = {"its own": [name for name, done in moves if done],
            "from before it": [name for name, done in moves if not done and os.path.lexists(out / name)],
            "not there": [name for name, done in moves if not done and not os.path.lexists(out / name)]}
    return (f"warning: {out} holds a mixed set of outputs: a run (process {pid}) ended while moving its outputs into "
            "place; " + "; ".join(f"{what}: {', '.join(names)}" for what, names in said.items() if names))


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
    the files that stand in place of one (clear_run_folder), their lock
    files not yet put in place, and the hidden temporaries that earlier
    versions of the examples wrote beside each of `files`; and the folders
    that hold a parked folder."""
    beside = [re.compile(rf"\.{re.escape(stem)}\.tmp-(\d+)-\d+{re.escape(dot + ending)}")
              for stem, dot, ending in (name.partition(".") for name in files)]
    stale, parked = [], []
    try:
        entries = list(os.scandir(out))
    except OSError:
        return stale, parked
    for entry in entries:
        folder, fresh = RUN_FOLDER.fullmatch(entry.name), FRESH_LOCK.fullmatch(entry.name)
        pid, host = (int(folder[2]), folder[3]) if folder else (int(fresh[1]), fresh[2]) if fresh else (0, None)
        if host == HOST and process_gone(pid):
            if folder and entry.is_dir(follow_symlinks=False):
                (parked if parked_in(entry.path) else stale).append((Path(entry.path), pid))
                continue
            if entry.is_file(follow_symlinks=False) and (fresh or is_marker(entry.path)):
                stale.append((Path(entry.path), pid))
                continue
        for pattern in beside:
            old = pattern.fullmatch(entry.name)
            if old and entry.is_file(follow_symlinks=False) and process_gone(int(old[1])):
                stale.append((Path(entry.path), int(old[1])))
                break
    return stale, parked


def remove_stale_temporaries(out, files):
    """Removes what stale_temporaries finds in `out`, and says so in one
    line; says where each parked folder is, in one line each, and, once,
    which outputs a run that ended while moving them in left of its own
    and which from before it (a mixed set)."""
    stale, parked = stale_temporaries(out, files)
    for folder, pid in parked:
        entry, name, what = parked_in(folder)
        print(f"warning: {entry} is the {name} folder that stood in {out} before a run (process {pid}) {what}; it "
              f"stays there: move it where you want it, then remove {folder.name}", file=sys.stderr)
    for folder, pid in parked + stale:
        mixed = mixed_set(Path(out), folder, pid) if folder.is_dir() else None
        if mixed is not None:
            print(mixed, file=sys.stderr)
            forget_moves(folder)  # said once: a later run may have replaced them all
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


# --- A run stopped while writing --------------------------------------------------


def is_marker(path):
    """Whether the file at `path` is one that clear_run_folder left."""
    try:
        with open(path, "rb") as file:
            return file.read(len(MARKER_LINE) + 1) == f"{MARKER_LINE}\n".encode()
    except OSError:
        return False


def clear_run_folder(stage):
    """Removes the run's folder `stage` as a run stopped while writing
    leaves: what of it stays, a list of paths, empty when nothing does.

    A write still under way in a worker thread cannot be stopped, and the
    package's exports make the folders missing above their target: removed
    at once, the folder could come back, holding a part of a file. So the
    folder is first moved aside and a file put at its name (a file, not a
    folder: nothing can be made under it), then removed; the run waits up to
    WRITER_GRACE for the write, which can no longer land anything, to end,
    and removes that file too. Should the write still be under way then,
    the file stays, saying what it is, and the next run removes it."""
    ended = RunState.call_ended
    if ended is None or ended.is_set():
        shutil.rmtree(stage, ignore_errors=True)
        return [stage] if os.path.lexists(stage) else []
    asides = []
    for _ in range(100):  # the writer makes the folder again at most once a file it writes
        if os.path.isdir(stage) and not os.path.islink(stage):
            aside = next(stage.with_name(f"{stage.name}~{n}") for n in itertools.count(1)
                         if not os.path.lexists(stage.with_name(f"{stage.name}~{n}")))
            try:
                os.rename(stage, aside)
                asides.append(aside)
            except OSError:
                pass
        try:
            fd = os.open(stage, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
        except FileExistsError:
            continue
        except OSError:
            break
        with os.fdopen(fd, "w", encoding="utf-8") as marker:
            marker.write(f"{MARKER_LINE}\nIts process ({os.getpid()}) has ended; the next run into this folder "
                         "removes this file.\n")
        break
    for aside in asides:
        shutil.rmtree(aside, ignore_errors=True)
    if ended.wait(WRITER_GRACE) and is_marker(stage):
        os.unlink(stage)
    return [path for path in [stage, *asides] if os.path.lexists(path)]
