"""Where an export may write and how it replaces what stands there: targets
that name no new entry or hold the caller's working folder are refused,
only previous exports are replaced, a failure between the steps of a
replacement leaves the old target where it was, and writers racing for one
target lose nothing."""

import errno
import json
import os
import re
import stat
import subprocess
import sys
import threading
import zipfile

import numpy as np
import pytest

import _orvane
import _orvane_test_export_io as io

FIXEL_NIFTI, FIXEL_MIF, TUL_ARCHIVE, TUL_DIRECTORY, FZ, FIBGZ, PAM5, SH_IMAGE = range(8)
NAMES = {FIXEL_NIFTI: "mrtrix-fixel-dir", FIXEL_MIF: "mrtrix-fixel-dir", TUL_DIRECTORY: "tul-directory"}

SENTINEL = b"the caller's own data"


def snapshot(root):
    """Every entry under `root` with the bytes of its files."""
    out = {}
    for base, dirs, files in os.walk(root):
        for name in dirs:
            out[os.path.relpath(os.path.join(base, name), root)] = None
        for name in files:
            path = os.path.join(base, name)
            out[os.path.relpath(path, root)] = open(path, "rb").read()
    return out


def ss3t_tissues():
    mask = np.ones((2, 2, 2), bool)
    wm = np.ones((2, 2, 2, 1), np.float32)
    iso = np.zeros((2, 2, 2), np.float32)
    response = (np.array([[1.0], [0.5]]), 0)
    return mask, wm, iso, response


def ss3t_export(path, fmt, overwrite=True):
    mask, wm, iso, r = ss3t_tissues()
    _orvane.ss3t_export(str(path), np.eye(4), mask, wm, iso, iso, 0, r, r, r, format=fmt, overwrite=overwrite)


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    """A working folder inside tmp_path holding the caller's files."""
    work = tmp_path / "work"
    (work / "x" / "y").mkdir(parents=True)
    (work / "keep.txt").write_bytes(SENTINEL)
    (work / "x" / "keep.txt").write_bytes(SENTINEL)
    (work / "project").mkdir()
    (work / "project" / "notes.txt").write_bytes(SENTINEL)
    monkeypatch.chdir(work)
    return work


def no_name(target):
    return (f"refusing to write to {target}: the path must end in the name of a file or folder, "
            'not in ".", ".." or a separator alone')


def holds_working_folder(target):
    return f"refusing to write to {target}: it is the working folder or one of its ancestors"


def foreign(target, fmt, reason):
    return (f"refusing to overwrite {target}: it is a folder that was not written by a {fmt} export "
            f"({reason}); remove it yourself or choose another path")


# target (relative to the working folder, or a function of it) and the message
REFUSED_TARGETS = [
    (".", no_name),
    ("..", no_name),
    ("x/.", no_name),
    ("x/..", no_name),
    ("x/y/../..", no_name),
    ("", lambda t: "refusing to write: the path is empty"),
    (lambda work: str(work), holds_working_folder),
    (lambda work: str(work) + "/", lambda t: holds_working_folder(t)),
    (lambda work: str(work.parent), holds_working_folder),
    ("/", no_name),
    ("../work", holds_working_folder),
]


@pytest.mark.parametrize("fmt", ["tul-directory", "tul-archive", "dipy-pam5"])
@pytest.mark.parametrize("overwrite", [True, False])
@pytest.mark.parametrize("target, message", REFUSED_TARGETS)
def test_targets_that_name_no_new_entry_are_refused(workdir, fmt, overwrite, target, message):
    if callable(target):
        target = target(workdir)
    before = snapshot(workdir.parent)
    with pytest.raises(ValueError) as info:
        ss3t_export(target, fmt, overwrite)
    assert str(info.value) == message(target)
    assert snapshot(workdir.parent) == before


def test_the_reported_call_keeps_the_working_folder(workdir):
    mask, wm, iso, r = ss3t_tissues()
    with pytest.raises(ValueError, match="refusing to write to ."):
        _orvane.ss3t_export(".", np.eye(4), mask, wm, iso, iso, 0, r, r, r, format="tul-directory", overwrite=True)
    assert (workdir / "keep.txt").read_bytes() == SENTINEL
    assert (workdir / "x" / "keep.txt").read_bytes() == SENTINEL


def previous_tul_export(path):
    io.write_sample(str(path), TUL_DIRECTORY)


def with_extra(name, data=SENTINEL):
    def make(path):
        previous_tul_export(path)
        target = path / name
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_bytes(data)
    return make


def with_link(path):
    previous_tul_export(path)
    os.symlink("/etc", path / "dpv" / "link.float32")


def with_folder(path):
    previous_tul_export(path)
    (path / "results").mkdir()


def without_header(path):
    previous_tul_export(path)
    (path / "header.json").unlink()


def user_folder(path):
    path.mkdir()
    (path / "notes.txt").write_bytes(SENTINEL)


# What stands at the target, and why a tul-directory export refuses it
FOREIGN_FOLDERS = [
    (user_folder, '"notes.txt" is not part of one'),
    (with_extra("notes.txt"), '"notes.txt" is not part of one'),
    (with_extra("dpv/notes.txt"), '"dpv/notes.txt" is not part of one'),
    # No export writes a sphere or groups: the folder itself is foreign.
    (with_extra("sphere/other.3.float32"), '"sphere" is not part of one'),
    (with_extra("dpg/group/notes"), '"dpg" is not part of one'),
    (with_link, '"dpv/link.float32" is a symbolic link'),
    (with_folder, '"results" is not part of one'),
    (without_header, '"header.json" is missing'),
]


@pytest.mark.parametrize("make, reason", FOREIGN_FOLDERS)
@pytest.mark.parametrize("code", [TUL_DIRECTORY, FIXEL_MIF])
def test_a_folder_not_written_by_an_export_is_refused(tmp_path, make, reason, code):
    target = tmp_path / "out"
    make(target)
    before = snapshot(tmp_path)
    with pytest.raises(ValueError) as info:
        io.write_sample(str(target), code, True)
    if code == TUL_DIRECTORY:
        assert str(info.value) == foreign(target, "tul-directory", reason)
    else:
        # A container directory is no fixel directory either.
        assert str(info.value).startswith(f"refusing to overwrite {target}: it is a folder that was not written "
                                          "by a mrtrix-fixel-dir export (")
    assert snapshot(tmp_path) == before


@pytest.mark.parametrize("extra, reason", [
    ("notes.txt", '"notes.txt" is not part of one'),
    ("qa.nii", '"qa.nii" is not part of one'),
    (None, None),
])
def test_fixel_directories_are_recognised(tmp_path, extra, reason):
    target = tmp_path / "fixels"
    io.write_sample(str(target), FIXEL_MIF)
    if extra:
        (target / extra).write_bytes(SENTINEL)
    before = snapshot(tmp_path)
    if reason:
        with pytest.raises(ValueError) as info:
            io.write_sample(str(target), FIXEL_NIFTI, True)
        assert str(info.value) == foreign(target, "mrtrix-fixel-dir", reason)
        assert snapshot(tmp_path) == before
    else:
        # A previous export of either file kind is replaced.
        io.write_sample(str(target), FIXEL_NIFTI, True)
        assert sorted(os.listdir(target)) == ["directions.nii", "index.nii", "peak_amp.nii"]
        assert os.listdir(tmp_path) == ["fixels"]


@pytest.mark.parametrize("make", [
    previous_tul_export,
    lambda p: p.mkdir(),
    lambda p: os.symlink(p.parent / "elsewhere", p),
    lambda p: os.symlink(p.parent / "missing", p),
])
def test_previous_exports_and_links_are_replaced(tmp_path, make):
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "elsewhere" / "keep.txt").write_bytes(SENTINEL)
    target = tmp_path / "out"
    make(target)
    io.write_sample(str(target), TUL_DIRECTORY, True)
    assert not target.is_symlink()
    assert {"header.json", "mask.uint8", "dpv", "sh"} <= set(os.listdir(target))
    # A link is replaced, never what it leads to.
    assert (tmp_path / "elsewhere" / "keep.txt").read_bytes() == SENTINEL
    assert sorted(os.listdir(tmp_path)) == ["elsewhere", "out"]


@pytest.fixture
def fail_step():
    yield io.fail_replace_step
    io.fail_replace_step(None)


def old_output(tmp_path, code):
    target = tmp_path / ("out.tul" if code == TUL_ARCHIVE else "out")
    io.write_sample(str(target), code, sh_name="old")
    return target


# Directories are replaced in steps; a file in one rename (its only step).
@pytest.mark.parametrize("code, step, error", [
    (code, step, error)
    for code in (TUL_DIRECTORY, FIXEL_NIFTI, TUL_ARCHIVE)
    for step, error in (("move_aside", errno.EACCES), ("move_in", errno.EIO), ("move_in", errno.ENOSPC))
    if code != TUL_ARCHIVE or step == "move_in"
])
def test_a_failed_step_leaves_the_old_target(tmp_path, fail_step, code, step, error):
    target = old_output(tmp_path, code)
    before = snapshot(tmp_path)
    fail_step(step, error)
    with pytest.raises(ValueError) as info:
        io.write_sample(str(target), code, True)
    message = str(info.value)
    assert message.startswith("I/O error: " + os.strerror(error))
    if code != TUL_ARCHIVE:
        assert message.endswith({"move_aside": f"moving the existing {target} aside; it was left as it was",
                                 "move_in": f"moving the new output to {target}; the previous one was moved "
                                            "back"}[step])
    assert snapshot(tmp_path) == before


def test_an_old_target_that_cannot_be_removed_is_kept_aside(tmp_path, fail_step):
    target = old_output(tmp_path, TUL_DIRECTORY)
    old = snapshot(target)
    fail_step("remove_old", errno.EBUSY)
    with pytest.warns(RuntimeWarning, match="the previous one could not be removed"):
        io.write_sample(str(target), TUL_DIRECTORY, True)
    assert os.listdir(target / "sh") == ["coefficients.6.float32"]
    kept = [name for name in os.listdir(tmp_path) if name != "out"]
    assert len(kept) == 1 and kept[0].startswith(".orvane-old-")
    assert snapshot(tmp_path / kept[0]) == old


@pytest.fixture
def write_during():
    yield io.write_during_replace
    io.write_during_replace(None)


LATE = "written meanwhile by another process"

# Another process writes one file into the old target (by its path, or from
# a working folder inside it) right before a step of its replacement: the
# format, the step, the file's path inside the old target, and what the old
# target still holds afterwards (None: the export was refused and the old
# target is where it was, the file with it).
LATE_FILES = [
    (TUL_DIRECTORY, "move_aside", "late.txt", None),
    (TUL_DIRECTORY, "move_in", "late.txt", {"late.txt": LATE}),
    (TUL_DIRECTORY, "remove_old", "late.txt", {"late.txt": LATE}),
    (TUL_DIRECTORY, "remove_old", "dpv/late.float32", {"dpv": None, "dpv/late.float32": LATE}),
    (TUL_DIRECTORY, "remove_old", "work/result.txt", {"work": None, "work/result.txt": LATE}),
    # A new file under a name that was judged is not the file judged.
    (TUL_DIRECTORY, "remove_old", "dpv/gm.float32", {"dpv": None, "dpv/gm.float32": LATE}),
    (FIXEL_NIFTI, "move_aside", "late.txt", None),
    (FIXEL_NIFTI, "move_in", "late.txt", {"late.txt": LATE}),
    (FIXEL_NIFTI, "remove_old", "peak_amp.nii", {"peak_amp.nii": LATE}),
]


@pytest.mark.parametrize("code, step, relative, left", LATE_FILES)
def test_what_appears_in_the_old_target_meanwhile_is_kept(tmp_path, write_during, code, step, relative, left):
    target = old_output(tmp_path, code)
    old = snapshot(target)
    write_during(step, relative, LATE)
    if left is None:
        with pytest.raises(ValueError) as info:
            io.write_sample(str(target), code, True)
        assert str(info.value) == foreign(target, NAMES[code], f'"{relative}" is not part of one')
        assert snapshot(tmp_path) == {"out": None, **{"out/" + k: v for k, v in old.items()},
                                      "out/" + relative: LATE.encode()}
        return
    with pytest.warns(RuntimeWarning) as caught:
        io.write_sample(str(target), code, True)
    kept = [name for name in os.listdir(tmp_path) if name != "out"]
    assert len(kept) == 1 and kept[0].startswith(".orvane-old-"), kept
    assert [str(w.message) for w in caught] == [
        f"{target} holds the new output, but the previous one could not be removed (Directory not empty); what "
        f"is left of it is at {tmp_path / kept[0]}: remove it yourself"]
    # Only the file written meanwhile (and the folders on its way) is left of
    # the old target; the new output stands whole.
    assert snapshot(tmp_path / kept[0]) == {k: v if v is None else v.encode() for k, v in left.items()}
    fresh = tmp_path.parent / (tmp_path.name + "-fresh")
    io.write_sample(str(fresh), code)
    assert snapshot(target) == snapshot(fresh)


@pytest.mark.parametrize("code, layers", [(TUL_DIRECTORY, "a/b/c"), (TUL_ARCHIVE, "a/b"), (FIXEL_MIF, "a")])
def test_a_failed_export_removes_the_folders_it_made(tmp_path, code, layers):
    (tmp_path / "kept").mkdir()
    target = tmp_path / "kept" / layers / ("out.tul" if code == TUL_ARCHIVE else "out")
    # An array name that is no plain file name makes the writer fail.
    with pytest.raises(ValueError):
        io.write_sample(str(target), code, True, dpf_name="../escape")
    assert snapshot(tmp_path) == {"kept": None}


def test_folders_made_meanwhile_by_others_stay(tmp_path, fail_step):
    # Only empty folders are removed: a file put there meanwhile keeps its folder.
    target = tmp_path / "a" / "b" / "out"
    fail_step("move_in", errno.EIO)
    original = io.write_sample
    (tmp_path / "a").mkdir()
    (tmp_path / "a" / "other.txt").write_bytes(SENTINEL)
    with pytest.raises(ValueError):
        original(str(target), TUL_DIRECTORY, True)
    assert snapshot(tmp_path) == {"a": None, "a/other.txt": SENTINEL}


@pytest.mark.parametrize("length", [250, 255])
@pytest.mark.parametrize("code, ending", [(TUL_ARCHIVE, ".tul"), (TUL_DIRECTORY, ""), (SH_IMAGE, ".nii.gz"),
                                          (PAM5, ".pam5"), (FIXEL_NIFTI, "")])
def test_names_up_to_the_file_system_limit(tmp_path, length, code, ending):
    name = "n" * (length - len(ending)) + ending
    target = tmp_path / name
    io.write_sample(str(target), code)
    assert os.listdir(tmp_path) == [name]
    if code == TUL_ARCHIVE:
        assert "header.json" in zipfile.ZipFile(target).namelist()
    # Replacing it works too.
    io.write_sample(str(target), code, True)
    assert os.listdir(tmp_path) == [name]


def race(target, code, overwrite, writers=6, rounds=8):
    outcomes = []
    lock = threading.Lock()

    def writer():
        for _ in range(rounds):
            try:
                io.write_sample(str(target), code, overwrite)
                result = None
            except ValueError as error:
                result = str(error)
            with lock:
                outcomes.append(result)

    threads = [threading.Thread(target=writer) for _ in range(writers)]
    for t in threads:
        t.start()
    return threads, outcomes


def test_writers_racing_to_replace_a_target_lose_nothing(tmp_path):
    target = tmp_path / "out"
    io.write_sample(str(target), TUL_DIRECTORY)
    threads, outcomes = race(target, TUL_DIRECTORY, True)
    while any(t.is_alive() for t in threads):
        # Whenever the target is there, it is a whole export. A folder is
        # judged only when it still stands at the target after its listing:
        # writers move old targets aside before removing them, and nothing
        # moved away comes back.
        try:
            folder = os.open(target, os.O_RDONLY | os.O_DIRECTORY)
        except FileNotFoundError:
            continue
        try:
            names = os.listdir(folder)
            try:
                still_there = os.stat(target).st_ino == os.fstat(folder).st_ino
            except FileNotFoundError:
                still_there = False
        finally:
            os.close(folder)
        if still_there:
            assert {"header.json", "mask.uint8", "offsets.uint32", "directions.3.float32"} <= set(names), names
    for t in threads:
        t.join()
    raced = f"{target} was replaced by another writer during the export; nothing was lost, and the output of " \
            "this export was discarded"
    assert set(outcomes) <= {None, raced}
    assert None in outcomes
    assert os.listdir(tmp_path) == ["out"]
    assert "header.json" in os.listdir(target)


@pytest.mark.parametrize("code", [TUL_DIRECTORY, TUL_ARCHIVE])
def test_writers_racing_for_a_new_target_without_overwrite(tmp_path, code):
    target = tmp_path / ("new.tul" if code == TUL_ARCHIVE else "new")
    threads, outcomes = race(target, code, False, rounds=1, writers=8)
    for t in threads:
        t.join()
    refused = f"refusing to overwrite existing {target} \u2014 pass overwrite=True to replace"
    assert outcomes.count(None) == 1
    assert set(outcomes) == {None, refused}
    assert os.listdir(tmp_path) == [target.name]


# A PAM5 write on a file system that fails: the file size limit of the
# process stands in for a full disk.
FULL_DISK_SCRIPT = """
import os, resource, signal, sys
import _orvane_test_export_io as io
import _orvane_test_pam5 as pam5
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
resource.setrlimit(resource.RLIMIT_FSIZE, (int(sys.argv[2]), resource.RLIM_INFINITY))
for _ in range(3):
    try:
        io.write_sample(sys.argv[1], 6, True)
        print("written")
    except ValueError as error:
        print(str(error).replace("\\n", " "))
    print(pam5.open_hdf5_objects())
"""


def run_script(script, *args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, "-c", script, *map(str, args)], capture_output=True, text=True, env=env,
                          check=True)
    return done.stdout.splitlines()


@pytest.mark.parametrize("limit", [4000, 12000])
def test_a_pam5_write_on_a_failing_disk_fails_and_releases_everything(tmp_path, limit):
    target = tmp_path / "x.pam5"
    lines = run_script(FULL_DISK_SCRIPT, target, limit)
    assert len(lines) == 6
    for message, count in zip(lines[::2], lines[1::2]):
        # One line: the file written and the system's reason, no HDF5 trace.
        assert re.fullmatch(re.escape(f"PAM5 write: HDF5 error: {tmp_path}/") + r"\.orvane-tmp-\d+-\d+: File too large",
                            message), message
        assert count == "0"
    assert os.listdir(tmp_path) == []


def test_a_pam5_write_on_a_full_file_system(tmp_path):
    # A real full disk: a small memory file system in a namespace of our own,
    # where the system allows one.
    mount = tmp_path / "small"
    mount.mkdir()
    script = FULL_DISK_SCRIPT.replace("resource.setrlimit", "0 and resource.setrlimit")
    shell = (f"mount -t tmpfs -o size=8k tmpfs {mount} && "
             f"{sys.executable} -c '{script}' {mount}/x.pam5 0; status=$?; ls -A {mount}; exit $status")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        done = subprocess.run(["unshare", "-Urm", "sh", "-c", shell], capture_output=True, text=True, env=env,
                              timeout=120)
    except FileNotFoundError:
        pytest.skip("unshare is not available")
    if "mount" in done.stderr or "unshare" in done.stderr:
        pytest.skip("no private mount namespace here: " + done.stderr.strip())
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 6, lines  # and nothing left in the file system
    assert done.stderr == ""  # HDF5 prints nothing of its own
    for message, count in zip(lines[::2], lines[1::2]):
        assert re.fullmatch(re.escape(f"PAM5 write: HDF5 error: {mount}/") +
                            r"\.orvane-tmp-\d+-\d+: No space left on device", message), message
        assert count == "0"


@pytest.mark.parametrize("target, message", [
    (".", no_name(".")),
    ("project", foreign("project", "tul-directory", '"notes.txt" is not part of one')),
])
def test_refused_before_any_work(workdir, target, message):
    # A mask of the wrong shape would fail inside the export: the target is
    # refused first.
    from test_shore_export import RADIAL_ORDER, ZETA, _crossing_coefficients

    with pytest.raises(ValueError) as info:
        _orvane.shore_export(target, _crossing_coefficients(), np.eye(4), RADIAL_ORDER, ZETA,
                             mask=np.ones((5, 5, 5), bool), format="tul-directory", overwrite=True)
    assert str(info.value) == message
    assert (workdir / "project" / "notes.txt").read_bytes() == SENTINEL


# A folder or file mounted inside an old target (another file system, or one
# bound there) is none of the export's: it is refused by name, never looked
# into or emptied. Run in a mount namespace of our own, where the system
# allows one.
MOUNTED_SCRIPT = """
import os, subprocess, sys
import _orvane_test_export_io as io
target, code, inside, how = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
io.write_sample(target, code)
mounted = os.path.join(target, inside)
if how == "tmpfs":
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64k", "tmpfs", mounted], check=True)
    source = mounted
else:
    source = os.path.join(os.path.dirname(target), "users")
    if os.path.isdir(mounted):
        os.mkdir(source)
    else:
        open(source, "wb").close()
    subprocess.run(["mount", "--bind", source, mounted], check=True)
if os.path.isdir(source):
    for name in ("a.float32", "b.float32"):
        with open(os.path.join(source, name), "wb") as f:
            f.write(bytes(4000))
else:
    with open(source, "wb") as f:
        f.write(bytes(8000))
try:
    io.write_sample(target, code, True)
    print("written")
except ValueError as error:
    print(error)
for base, dirs, files in os.walk(source):
    for name in sorted(files):
        print(os.path.relpath(os.path.join(base, name), source), os.path.getsize(os.path.join(base, name)))
if os.path.isfile(source):
    print(os.path.getsize(source))
"""


@pytest.mark.parametrize("code, inside, how", [
    (TUL_DIRECTORY, "dpv", "bind"),
    (TUL_DIRECTORY, "dpv", "tmpfs"),
    (TUL_DIRECTORY, "dpv/gm.float32", "bind"),
    (FIXEL_NIFTI, "peak_amp.nii", "bind"),
])
def test_a_mount_inside_the_target_is_refused_and_left_whole(tmp_path, code, inside, how):
    target = tmp_path / "out"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    try:
        done = subprocess.run(["unshare", "-Urm", sys.executable, "-c", MOUNTED_SCRIPT, str(target), str(code), inside,
                               how], capture_output=True, text=True, env=env, timeout=120)
    except FileNotFoundError:
        pytest.skip("unshare is not available")
    if done.returncode != 0 and ("unshare" in done.stderr or "mount" in done.stderr):
        pytest.skip("no private mount namespace here: " + done.stderr.strip())
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert lines[0] == foreign(target, NAMES[code], f'"{inside}" is a mount point')
    # What the mount holds is all there.
    if inside.endswith("dpv"):
        assert lines[1:] == ["a.float32 4000", "b.float32 4000"]
    else:
        assert lines[1:] == ["8000"]


# Small messages about targets: each names what holds, one line each.

def entries(root):
    """Every entry under `root`: its kind, and a regular file's bytes (a FIFO
    is never opened)."""
    out = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(base, name)
            mode = os.lstat(path).st_mode
            key = os.path.relpath(path, root)
            out[key] = open(path, "rb").read() if stat.S_ISREG(mode) else stat.S_IFMT(mode)
    return out


def header_link(path):
    (path / "header.json").rename(path.parent / "elsewhere.json")
    os.symlink(path.parent / "elsewhere.json", path / "header.json")


def header_fifo(path):
    (path / "header.json").unlink()
    os.mkfifo(path / "header.json")


def map_folder(path):
    (path / "dpv" / "gm.float32").unlink()
    (path / "dpv" / "gm.float32").mkdir()


def map_file(path):
    for name in os.listdir(path / "dpv"):
        (path / "dpv" / name).unlink()
    (path / "dpv").rmdir()
    (path / "dpv").write_bytes(SENTINEL)


def overflowing_header(path):
    # NB_VOXELS 2^64 - 1 made an expected offsets size of 0 before.
    header = json.loads((path / "header.json").read_text())
    header["DIMENSIONS"] = [2**64 - 1, 1, 1]
    header["NB_VOXELS"] = 2**64 - 1
    (path / "header.json").write_text(json.dumps(header))
    (path / "offsets.uint32").write_bytes(b"")


# What is changed in a previous tul-directory export, and why it is refused
KIND_CASES = [
    (header_link, '"header.json" is a symbolic link, where an export writes a file'),
    (header_fifo, '"header.json" is a FIFO, where an export writes a file'),
    (map_folder, '"dpv/gm.float32" is a folder, where an export writes a file'),
    (map_file, '"dpv" is a file, where an export writes a folder'),
    (lambda path: os.mkfifo(path / "pipe"), '"pipe" is a FIFO'),
    (lambda path: os.mkfifo(path / "dpv" / "pipe"), '"dpv/pipe" is a FIFO'),
    (overflowing_header, '"header.json" is not the header of one'),
]


@pytest.mark.parametrize("change, reason", KIND_CASES)
def test_an_entry_is_named_by_its_kind(tmp_path, change, reason):
    target = tmp_path / "out"
    previous_tul_export(target)
    change(target)
    before = entries(tmp_path)
    with pytest.raises(ValueError) as info:
        io.write_sample(str(target), TUL_DIRECTORY, True)
    assert str(info.value) == foreign(target, "tul-directory", reason)
    assert entries(tmp_path) == before


def trailing_separator(target, fmt):
    return (f"refusing to write to {target}: the trailing separator names a folder, and the {fmt} format writes a "
            "file; drop the separator or choose a folder format")


# What stands at the target (or nothing), the path written, the format, and
# the refusal
TARGET_CASES = [
    ("fifo", "out", TUL_DIRECTORY, lambda t: f"refusing to overwrite {t}: it is a FIFO, and the tul-directory "
                                             "format writes a folder; remove it yourself or choose another path"),
    ("file", "out", TUL_DIRECTORY, lambda t: f"refusing to overwrite {t}: it is a file, and the tul-directory "
                                             "format writes a folder; remove it yourself or choose another path"),
    (None, "x.mif/", SH_IMAGE, lambda t: trailing_separator(t, "mrtrix-sh-image")),
    (None, "x.tul/", TUL_ARCHIVE, lambda t: trailing_separator(t, "tul-archive")),
    (None, "sub/x.pam5//", PAM5, lambda t: trailing_separator(t, "dipy-pam5")),
    ("file", "x.tul/", TUL_ARCHIVE, lambda t: trailing_separator(t, "tul-archive")),
    (None, "", TUL_ARCHIVE, lambda t: "refusing to write: the path is empty"),
]


@pytest.mark.parametrize("standing, name, code, message", TARGET_CASES)
@pytest.mark.parametrize("overwrite", [True, False])
def test_targets_are_refused_naming_what_holds(workdir, standing, name, code, message, overwrite):
    target = f"{workdir}/spot/{name}" if name else ""  # a path object would drop the trailing separator
    if standing:
        (workdir / "spot").mkdir()
        stood = workdir / "spot" / name.rstrip("/")
        os.mkfifo(stood) if standing == "fifo" else stood.write_bytes(SENTINEL)
    before = entries(workdir)
    with pytest.raises(ValueError) as info:
        io.write_sample(target, code, overwrite)
    assert str(info.value) == message(target)
    assert entries(workdir) == before


@pytest.mark.parametrize("code, name", [(TUL_DIRECTORY, "t3"), (TUL_ARCHIVE, "t3.tul"), (PAM5, "t3.pam5")])
@pytest.mark.parametrize("fails", [False, True])
def test_folders_made_on_the_way_are_removed(tmp_path, fail_step, code, name, fails):
    target = tmp_path / "L" / "t2" / ".." / name
    if fails:
        fail_step("move_in", errno.EIO)
        with pytest.raises(ValueError, match="^I/O error: "):
            io.write_sample(str(target), code)
        assert os.listdir(tmp_path) == []
    else:
        io.write_sample(str(target), code)
        assert os.listdir(tmp_path) == ["L"]
        assert os.listdir(tmp_path / "L") == [name]  # no "t2" left behind


# A folder whose name is not UTF-8, as Python gives it (os.fsdecode).
NOT_UTF8 = os.fsdecode(b"out-\xff")


@pytest.mark.parametrize("name, kwargs, message", [
    ("x.xyz", {}, 'cannot infer the output format from "{}/out-\\xff/x.xyz"; use a .tul, .fz, .fib.gz, .pam5, '
     ".mif(.gz) or .nii(.gz) extension, or pass format= (e.g. 'tul-directory' or 'mrtrix-fixel-dir')"),
    ("tree", {"format": "tul-directory", "overwrite": False},
     "refusing to overwrite existing {}/out-\ufffd/tree \u2014 pass overwrite=True to replace"),
    ("tree", {"format": "tul-directory", "overwrite": True},
     "refusing to overwrite {}/out-\ufffd/tree: it is a folder that was not written by a tul-directory export "
     "(\"mine.txt\" is not part of one); remove it yourself or choose another path"),
], ids=["quoted", "named", "judged"])
def test_a_refusal_shows_the_bytes_of_a_path_that_are_not_utf8_as_text(tmp_path, name, kwargs, message):
    # A message is UTF-8 text: a byte of the path that is not, escaped where
    # the path is quoted, else U+FFFD.
    (tmp_path / NOT_UTF8 / "tree").mkdir(parents=True)
    (tmp_path / NOT_UTF8 / "tree" / "mine.txt").write_bytes(SENTINEL)
    before = snapshot(os.fsencode(tmp_path))
    mask, wm, iso, r = ss3t_tissues()
    with pytest.raises(ValueError) as info:
        _orvane.ss3t_export(tmp_path / NOT_UTF8 / name, np.eye(4), mask, wm, iso, iso, 0, r, r, r, **kwargs)
    assert str(info.value) == message.format(tmp_path)
    assert snapshot(os.fsencode(tmp_path)) == before
