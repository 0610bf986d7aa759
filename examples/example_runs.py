"""One run at a time in an output folder, and what runs leave there.

A run holds a lock on its output folder from the check of its outputs (a
new folder is made there, for the lock) until it has put its outputs in
place: a second run into that folder meanwhile, of either example, is
refused in one line, within moments of its start and before it computes
anything, so that two runs never interleave their moves into place. The
lock is the kernel's flock on `.examples.lock` in the folder, taken without
waiting: while any process holds it, a run is refused, naming the holder as
the kernel gives it (/proc/locks, and the descriptors of the processes that
share the holder's), and calling it a run of the examples only where it is
the process that the file names. The kernel lets go of an flock when the
last descriptor that holds it is closed, however its processes end, so the
file a killed run leaves is taken over in place by the next run: that file
holds the holder's process and host, one line, and a run takes over only a
file that is wholly such a line, or empty (a run killed before it wrote
it). Anything else at that name (a link, a file of two names, a FIFO, a
device, a folder, a file holding anything else) is refused in one line and
left as it is. A host name is not a machine (a container has one of its
own): where this kernel sees every flock on the file, the flock alone
decides. Only on a network file system, where another machine's flock may
not reach here, is a line naming another host never taken over.

Each run writes into a hidden folder of its own in the output folder
(`.single_shell.tmp-PID-HOST`), which it holds an flock on for its life:
one that no process holds is what a killed run left, in whatever PID
namespace or under whatever host name it ran (on a network file system,
only this host's are judged), and a later run removes it. A previous output
in such a folder stays: the previous fixel folder that a run moved aside
and could not put back, or that it had moved aside when it was killed
before it had moved all its outputs in, is parked there, marked so: no
later run removes a parked folder, and each says where it is. A run killed
while it moved its outputs in leaves a mix of its outputs and the ones
before: the next run says which are which (see note_moves).

example_checks.py imports it from this folder; copy it along with the
examples.
"""

import contextlib
import ctypes
import fcntl
import itertools
import os
import re
import shutil
import socket
import stat
import sys
from pathlib import Path

from example_interrupts import NOTHING_WRITTEN, WRITER_GRACE, RunState, signals_deferred

RUN_FOLDER = re.compile(r"\.(single_shell|multi_shell)\.tmp-([1-9][0-9]*)-(.+?)(~[0-9]+)?")
HOST = socket.gethostname() or "localhost"
PID_LIMIT = 1 << 22  # the largest process id Linux gives
LOCK_NAME = ".examples.lock"
# A lock file an earlier version of the examples made under the name of its
# run before it put it in place: `.examples.lock.PID-HOST`, maybe with `~N`.
FRESH_LOCK = re.compile(r"\.examples\.lock\.([1-9][0-9]*)-(.+?)(~[0-9]+)?")
# What a lock file holds, wholly: the holder's process id and host, one line,
# in ASCII digits (an earlier version wrote the process id alone). A file of
# more bytes than a lock file can hold is not one: a host name has at most
# 255.
LOCK_TEXT = re.compile(rb"([1-9][0-9]{0,6})(?: (\S{1,255}))?\n?")
LOCK_SIZE_LIMIT = 512  # bytes
# The mark of a parked folder, in the run's folder that holds it: the
# parked entry's name, the output it was, what happened to it, then a word
# for whoever finds it.
PARKED_NOTE = "PARKED.txt"
# The first line of the file that an interrupted run leaves in place of its
# own folder while a write of its may still be under way (clear_run_folder).
MARKER_LINE = "In place of the folder of a run of the examples, interrupted while a write of its was under way."
# The file systems (statfs's f_type) on which an flock taken on another
# machine may not reach this kernel: network file systems, and FUSE, which
# may be one (sshfs).
NETWORK_FILE_SYSTEMS = {
    0x6969: "NFS", 0x517B: "SMB", 0xFF534D42: "CIFS", 0xFE534D42: "SMB2", 0x01021997: "9P", 0x00C36400: "Ceph",
    0x73757245: "Coda", 0x5346414F: "AFS", 0x6B414653: "AFS", 0x65735546: "FUSE", 0x0BD00BD0: "Lustre",
    0x47504653: "GPFS",
}


# --- The lock ------------------------------------------------------------------


class Held:
    """The lock this process holds: its file, the descriptor that holds it,
    the folders made for the output folder (outermost first), which go
    again as the run lets go, where they are empty, and the descriptor that
    holds the run's own folder (hold_run_folder)."""
    path = None
    fd = None
    made = []
    folder_fd = None


def same_file(fd, path):
    """Whether `path` still names the file open at `fd`."""
    try:
        mine, named = os.fstat(fd), os.lstat(path)
    except OSError:
        return False
    return (mine.st_dev, mine.st_ino) == (named.st_dev, named.st_ino)


def file_system_type(where):
    """statfs's f_type of the file system holding `where` (a descriptor or a
    path), or None when it cannot be read."""
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        status = ctypes.create_string_buffer(256)  # a struct statfs: 120 bytes on 64-bit Linux
        if isinstance(where, int):
            failed = libc.fstatfs(where, status)
        else:
            failed = libc.statfs(os.fsencode(where), status)
    except (OSError, AttributeError, ValueError):
        return None
    if failed:
        return None
    # f_type, a word of the machine's, comes first; every type is 32 bits.
    return ctypes.c_ulong.from_buffer(status).value & 0xFFFFFFFF


def flocks_may_not_reach(where):
    """Whether an flock taken on another machine may not reach this kernel
    on the file system holding `where` (a descriptor or a path): a network
    file system, or one whose type cannot be read."""
    kind = file_system_type(where)
    return kind is None or kind in NETWORK_FILE_SYSTEMS


def proc_lines(path, size=1 << 16):
    """The lines of a file of /proc of at most `size` bytes, read in one read
    (a table read in parts can miss a row, should one before it go
    meanwhile); [] when it cannot be read."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
        try:
            return os.read(fd, size).decode("ascii", "replace").splitlines()
        finally:
            os.close(fd)
    except OSError:
        return []


def flock_rows(lines, status):
    """The rows of `lines` (of /proc/locks, or the "lock:" lines of an
    fdinfo) that are flocks on the file of `status`, split into fields from
    the kind on: matched by device and inode, or by the inode alone where
    no device matches (a file system, such as overlayfs or btrfs, that
    stats a file on another device than it locks)."""
    rows = [fields[fields.index("FLOCK"):] for fields in map(str.split, lines)
            if "FLOCK" in fields[:3] and "->" not in fields[:3]]  # "->": a process waiting for it
    rows = [row for row in rows if len(row) > 4 and row[4].rpartition(":")[2] == str(status.st_ino)]
    device = f"{os.major(status.st_dev):02x}:{os.minor(status.st_dev):02x}:{status.st_ino}"
    return [row for row in rows if row[4] == device] or rows


def holds(pid, status):
    """Whether a descriptor of the process `pid` holds the flock on the file
    of `status`, or None when its descriptors cannot be read (another
    user's, or it has ended)."""
    try:
        names = os.listdir(f"/proc/{pid}/fdinfo")
    except OSError:
        return None
    for name in names:
        try:
            opened = os.stat(f"/proc/{pid}/fd/{name}")
        except OSError:
            continue
        if (opened.st_dev, opened.st_ino) == (status.st_dev, status.st_ino) and flock_rows(
                [line for line in proc_lines(f"/proc/{pid}/fdinfo/{name}") if line.startswith("lock:")], status):
            return True
    return False


def holders(status):
    """The processes holding an flock on the file of `status`, in this PID
    namespace's numbers; none when no holder is visible from here. The
    kernel's table (/proc/locks) gives the process that took the lock,
    which may have ended while processes that share its descriptor hold it
    still (`exec 9>lock; flock 9; job &`): those are then sought among the
    descriptors of every process this user may read."""
    taken = sorted({int(row[3]) for row in flock_rows(proc_lines("/proc/locks", 1 << 26), status) if row[3].isdigit()})
    judged = {pid: holds(pid, status) for pid in taken}
    if any(judged.values()):
        return [pid for pid, holding in judged.items() if holding]
    sharing = [int(pid) for pid in os.listdir("/proc") if pid.isdigit() and int(pid) not in judged
               and int(pid) != os.getpid() and holds(pid, status)]
    # A taker whose descriptors cannot be read is named while it lives.
    return sorted(sharing) or [pid for pid, holding in judged.items() if holding is None
                               and os.path.exists(f"/proc/{pid}")]


def own_pid(pid):
    """The process id of the process `pid` in its own PID namespace (the
    last of its NSpid), as it would write it into a lock file."""
    for line in proc_lines(f"/proc/{pid}/status"):
        if line.startswith("NSpid:") and line.split()[1:]:
            return int(line.split()[-1])
    return pid


def shown(text):
    """Bytes of a lock file as a line may show them: control characters
    (a NUL, a line break) escaped."""
    text = text.decode("utf-8", "backslashreplace")
    return "".join(char if char.isprintable() else char.encode("unicode_escape").decode() for char in text)


def lock_line(fd):
    """What the lock file open at `fd` names, (process id, host), the host
    None for an earlier version's line; (None, None) for an empty file;
    None when it is not wholly a lock line."""
    data = os.pread(fd, LOCK_SIZE_LIMIT + 1, 0)
    line = LOCK_TEXT.fullmatch(data) if len(data) <= LOCK_SIZE_LIMIT else None
    if not data or line is None or int(line[1]) >= PID_LIMIT:
        return (None, None) if not data else None
    return int(line[1]), line[2] and shown(line[2])


def kind_text(mode):
    return ("a symbolic link" if stat.S_ISLNK(mode) else "a folder" if stat.S_ISDIR(mode) else
            "a FIFO (named pipe)" if stat.S_ISFIFO(mode) else "a character device" if stat.S_ISCHR(mode) else
            "a block device" if stat.S_ISBLK(mode) else "a socket" if stat.S_ISSOCK(mode) else "no regular file")


def not_a_lock(path, what):
    return SystemExit(f"{path}: {what}, not a lock file of the examples; the run leaves it as it is: remove it "
                      "yourself, or choose another output folder")


def held_elsewhere(out, fd, status):
    """The line that refuses a lock another process holds, saying only what
    the kernel gives: the holders, a run of the examples where one is the
    process that the lock file names (a run that could open the file only
    to read it, another user's, wrote no line there, and is another
    process), or that the holder is not visible from here; None when the
    holder let go meanwhile and this run has the lock now."""
    pids = holders(status)
    if pids:
        named = (lock_line(fd) or (None, None))[0]
        if named is not None and any(own_pid(pid) == named for pid in pids):
            return SystemExit(f"{out}: another run (process {', '.join(map(str, pids))}) is writing its outputs "
                              "into this folder; wait for it to end, or choose another output folder")
        return SystemExit(f"{out}: another process (process{'es' * (len(pids) > 1)} {', '.join(map(str, pids))}) "
                          f"holds the lock on this folder ({LOCK_NAME}); wait for it to end, or choose another "
                          "output folder")
    with contextlib.suppress(BlockingIOError):
        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        return None
    return SystemExit(f"{out}: another process holds the lock on this folder ({LOCK_NAME}), one not visible from "
                      "here: in another PID namespace (another container sharing this folder, say), or another "
                      "user's; wait for it to end, or choose another output folder")


def take(out, path):
    """The lock on `out`, taken at `path`: the descriptor that holds it,
    the file made, or one that no process holds taken over in place; None
    when the file went or was replaced meanwhile (a run let go), to be
    tried again; else the run ends in one line saying why."""
    try:
        mode = os.lstat(path).st_mode
    except FileNotFoundError:
        mode = None
    if mode is not None and not stat.S_ISREG(mode):  # not opened: a device could act on it
        raise not_a_lock(path, f"is {kind_text(mode)}")
    flags = os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC
    try:
        try:
            fd, access = os.open(path, os.O_RDWR | flags, 0o644), os.O_RDWR
        except PermissionError:  # another user's: locked all the same, its line left as it is
            fd, access = os.open(path, os.O_RDONLY | flags, 0o644), os.O_RDONLY
    except FileNotFoundError:
        return None  # the folder went: a run that had made it let go
    except OSError as error:
        raise SystemExit(f"{path}: cannot be opened to lock the output folder ({error.strerror or error}); choose "
                         "another output folder") from None
    try:
        status = os.fstat(fd)
        if status.st_nlink > 1:
            raise not_a_lock(path, f"is a file of {status.st_nlink} names (a hard link)")
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            if (refusal := held_elsewhere(out, fd, status)) is not None:
                raise refusal from None
        except OSError as error:  # ENOLCK, EOPNOTSUPP: some network file systems; the file made goes again
            if mode is None and same_file(fd, path):
                os.unlink(path)
            raise SystemExit(f"{out}: the lock that keeps two runs apart cannot be taken there "
                             f"({error.strerror or error}); choose an output folder on a file system that supports "
                             "flock, such as a local disk") from None
        if not stat.S_ISREG(status.st_mode) or not same_file(fd, path):
            os.close(fd)
            return None
        named = lock_line(fd)
        if named is None:
            raise not_a_lock(path, "holds something other than a process id and a host")
        if named[1] not in (None, HOST) and flocks_may_not_reach(fd):
            raise SystemExit(f"{out}: the lock file {path} names a run (process {named[0]}) on another host, "
                             f"{named[1]}, which no run on this host takes over; when no run writes into this folder "
                             f"from {named[1]}, remove {path}, or choose another output folder")
        if access == os.O_RDWR:
            os.ftruncate(fd, 0)  # killed here, a run leaves an empty file, which the next one takes over
            os.pwrite(fd, f"{os.getpid()} {HOST}\n".encode(), 0)
        return fd
    except BaseException:
        os.close(fd)
        raise


def make_folder(out):
    """Makes `out` and the folders missing above it, for the lock: those
    made, outermost first. A folder above that goes between its check and
    the making of the one below it (another run's clean-up removed it,
    empty) is made again."""
    made = []
    for _ in range(100):
        try:
            for folder in reversed([out, *out.parents]):
                with contextlib.suppress(FileExistsError):
                    if not folder.is_dir():
                        folder.mkdir()
                        made.append(folder)
            return made
        except OSError as failure:
            error = failure
            if not isinstance(error, FileNotFoundError):
                break
    remove_made(made)
    raise SystemExit(f"{out}: cannot be made ({error.strerror or error}); choose another output folder")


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
    where it is missing, or ends the run in one line: naming the process
    that holds it, the host that another host's lock file names, or what
    stands at the lock file's name instead of a lock file. Nothing waits:
    a file that goes or is replaced meanwhile is opened again, a bounded
    number of times. The run lets go with let_go, at its end at the latest."""
    out = Path(out)
    path = out / LOCK_NAME
    if Held.path == path:
        return
    let_go()
    made = []
    try:
        with signals_deferred():
            for _ in range(100):
                made += make_folder(out)
                fd = take(out, path)
                if fd is not None:
                    Held.path, Held.fd, Held.made = path, fd, made
                    RunState.at_end.append(let_go_at_end)
                    return
            raise OSError("its lock file went each time it was opened")
    except BaseException as error:
        remove_made(made)
        if isinstance(error, OSError):
            raise SystemExit(f"{out}: cannot be locked ({error.strerror or error}); choose another output "
                             "folder") from None
        raise


def hold_run_folder(stage):
    """Makes the run's own folder `stage` and holds an flock on it until the
    run lets go: a run's folder that no process holds is one that a run
    which no longer runs left (stale_temporaries)."""
    stage.mkdir()
    Held.folder_fd = os.open(stage, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    fcntl.flock(Held.folder_fd, fcntl.LOCK_EX | fcntl.LOCK_NB)


def let_go():
    """Removes the lock file and lets go of the lock, if this process holds
    one, and of its own folder, then removes the folders made for the lock
    where they are empty: (the first that stays, why), or None. The file
    goes while the lock is held: a run that opened it meanwhile finds it no
    longer at its name once it has the lock, and opens the name again."""
    if Held.folder_fd is not None:
        os.close(Held.folder_fd)
        Held.folder_fd = None
    if Held.fd is None:
        return None
    if same_file(Held.fd, Held.path):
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
        with open(stage / PARKED_NOTE, "w", encoding="utf-8", errors="backslashreplace") as note:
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


def held(path):
    """Whether some process holds an flock on what stands at `path` (not
    followed, should it be a link), as a run holds its own folder
    (hold_run_folder)."""
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError:
        return False
    try:
        fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)  # never in the way of a holder: it is let go at once
    except OSError:
        return True  # held, or not to be judged: left as it is
    finally:
        os.close(fd)
    return False


def stale_temporaries(out, files):
    """What runs that no longer run left in `out`, each with the process
    that made it: their hidden folders that no process holds (but those
    holding a parked folder), the files that stand in place of one
    (clear_run_folder) and the lock files that an earlier version made
    before it put them in place, which no process holds, and the hidden
    temporaries that earlier versions of the examples wrote beside each of
    `files`, which no process visible here made; and the folders that hold a
    parked folder. Those a run under another host name left are judged so
    too, but on a network file system, where that host's flocks may not
    reach here: there they are left."""
    beside = [re.compile(rf"\.{re.escape(stem)}\.tmp-([1-9][0-9]*)-[0-9]+{re.escape(dot + ending)}")
              for stem, dot, ending in (name.partition(".") for name in files)]
    stale, parked = [], []
    any_host = not flocks_may_not_reach(out)
    try:
        entries = list(os.scandir(out))
    except OSError:
        return stale, parked
    for entry in entries:
        folder, fresh = RUN_FOLDER.fullmatch(entry.name), FRESH_LOCK.fullmatch(entry.name)
        pid, host = (int(folder[2]), folder[3]) if folder else (int(fresh[1]), fresh[2]) if fresh else (0, None)
        if host is not None and (any_host or host == HOST) and not held(entry.path):
            if folder and entry.is_dir(follow_symlinks=False):
                (parked if parked_in(entry.path) else stale).append((Path(entry.path), pid))
                continue
            if entry.is_file(follow_symlinks=False) and (fresh or is_marker(entry.path)):
                stale.append((Path(entry.path), pid))
                continue
        for pattern in beside:
            old = pattern.fullmatch(entry.name)
            if old and entry.is_file(follow_symlinks=False) and not os.path.exists(f"/proc/{old[1]}"):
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
    asides, fd = [], None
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
        with contextlib.suppress(OSError):  # held while this process lives: no later run removes it meanwhile
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            os.write(fd, f"{MARKER_LINE}\nIts process ({os.getpid()}) has ended; the next run into this folder "
                         "removes this file.\n".encode())
        break
    for aside in asides:
        shutil.rmtree(aside, ignore_errors=True)
    if ended.wait(WRITER_GRACE) and fd is not None:
        if is_marker(stage):
            os.unlink(stage)
        os.close(fd)
    return [path for path in [stage, *asides] if os.path.lexists(path)]
