"""A rerun of an example into the folder of an earlier run that fails part
of the way: every output is written complete in the run's own hidden folder
in the output folder before any is moved into place, so a failure while
writing (a full disk, faked here by a
write that fails after writing part of its file) leaves the earlier output
set as it was, byte for byte, with no temporary left, and ends the run in one
line with exit status 1. A failure among the final moves names the outputs
already replaced."""

import errno
import os
import pathlib
import shutil
import socket
import subprocess
import sys

import nibabel as nib
import pytest

import _orvane
from conftest import ROOT
from example_series import AFFINES, INPUT_GRID, example, tree, write_series

# Runs the examples or scripts as whole programs (see pyproject.toml's markers).
pytestmark = pytest.mark.program_runs

FULL = os.strerror(errno.ENOSPC)
# The options of each example's runs on the series below.
OPTIONS = {"single_shell": ["--erode", "1", "--sfwm-pct", "5"], "multi_shell": []}
SHELLS = {"single_shell": (1000.0,), "multi_shell": (1000.0, 2000.0, 3000.0)}
# How many outputs each example writes: single_shell wmfod.mif.gz, qc.json,
# three responses, gm and csf, then the fixel folder; multi_shell the .fib.gz
# and six maps.
N_WRITES = {"single_shell": 8, "multi_shell": 7}


def run(name, series, out):
    example(name)["main"]([str(series / "dwi.nii.gz"), str(series / "dwi.bval"), str(series / "dwi.bvec"), str(out),
                           "--mask", str(series / "mask.nii.gz"), *OPTIONS[name]])


@pytest.fixture(scope="module")
def runs_of(tmp_path_factory):
    """runs_of(example): (example, series of the rerun, output of an
    earlier run on another series, output of the rerun's series written
    cleanly), made once per example."""
    made = {}

    def runs(name):
        if name not in made:
            root = tmp_path_factory.mktemp(name)
            grid = INPUT_GRID if name == "single_shell" else (6, 4, 4)
            for seed, folder in ((0, "earlier"), (7, "rerun")):
                write_series(root / folder, AFFINES["oblique"], shells=SHELLS[name], grid=grid, seed=seed)
                run(name, root / folder, root / folder / "out")
            made[name] = name, root / "rerun", root / "earlier" / "out", root / "rerun" / "out"
        return made[name]
    return runs


@pytest.fixture(params=list(N_WRITES))
def runs(request, runs_of):
    return runs_of(request.param)


class FullDisk:
    """Makes the `fail_at`-th write of a run fail as on a full disk: a
    Python write (qc.json, a response, a NIfTI map) after writing half its
    file, an export (which removes its own partial output) with its message."""

    def __init__(self, monkeypatch, fail_at):
        self.count, self.fail_at, self.paths = 0, fail_at, []
        write_text, save = pathlib.Path.write_text, nib.save

        def fails():
            self.count += 1
            return self.count == self.fail_at

        def write_text_failing(path, text, *args, **kwargs):
            self.paths.append(path)
            if fails():
                write_text(path, text[: len(text) // 2], *args, **kwargs)
                raise OSError(errno.ENOSPC, FULL)
            return write_text(path, text, *args, **kwargs)

        def save_failing(image, path, *args, **kwargs):
            self.paths.append(pathlib.Path(path))
            save(image, path, *args, **kwargs)
            if fails():
                with open(path, "r+b") as file:
                    file.truncate(os.path.getsize(path) // 2)
                raise OSError(errno.ENOSPC, FULL)

        def export_failing(real):
            def export(path, *args, **kwargs):
                self.paths.append(pathlib.Path(path))
                if fails():
                    raise ValueError(f"MRtrix SH write: I/O error: {FULL}")
                return real(path, *args, **kwargs)
            export.__name__ = real.__name__
            return export

        monkeypatch.setattr(pathlib.Path, "write_text", write_text_failing)
        monkeypatch.setattr(nib, "save", save_failing)
        for export in ("ss3t_export", "shore_export"):
            monkeypatch.setattr(_orvane, export, export_failing(getattr(_orvane, export)))

    @property
    def written(self):
        """The names written, in order."""
        return [path.name for path in self.paths]


def test_every_write_goes_to_a_temporary_beside_its_name(runs, tmp_path, monkeypatch):
    """The writes of a clean rerun, counted: the table below covers each;
    each file is written under a hidden temporary name that keeps its
    ending, the fixel folder by its export under its own name, all in the
    run's hidden folder."""
    name, series, earlier, _ = runs
    out = tmp_path / "out"
    shutil.copytree(earlier, out)
    counted = FullDisk(monkeypatch, fail_at=0)
    run(name, series, out)
    assert counted.count == N_WRITES[name]
    endings = [written.partition(".tmp-")[2].partition(".")[2] for written in counted.written]
    if name == "single_shell":
        assert counted.written[-1] == "fixels"
        assert endings[:-1] == ["mif.gz", "json", "txt", "txt", "txt", "nii.gz", "nii.gz"]
    else:
        assert endings == ["fib.gz"] + ["nii.gz"] * 6
    assert all(written.startswith(".") for written in counted.written if written != "fixels")
    assert {path.parent for path in counted.paths} == {out / f".{name}.tmp-{os.getpid()}-{socket.gethostname()}"}


@pytest.mark.parametrize("name, fail_at", [(name, fail_at) for name, n in N_WRITES.items()
                                           for fail_at in range(1, n + 1)])
def test_a_failed_write_leaves_the_earlier_output_whole(runs_of, tmp_path, monkeypatch, name, fail_at):
    name, series, earlier, _ = runs_of(name)
    out = tmp_path / "out"
    shutil.copytree(earlier, out)
    before = tree(tmp_path)
    FullDisk(monkeypatch, fail_at)
    with pytest.raises(SystemExit) as stop:
        run(name, series, out)
    message = stop.value.code
    assert isinstance(message, str) and "\n" not in message
    assert FULL in message and message.endswith(f"; nothing in {out} was replaced")
    assert tree(tmp_path) == before  # no temporary left, nothing replaced


def test_a_failed_write_into_a_new_folder_leaves_nothing(runs, tmp_path, monkeypatch):
    name, series, _, _ = runs
    FullDisk(monkeypatch, fail_at=N_WRITES[name])
    with pytest.raises(SystemExit):
        run(name, series, tmp_path / "new" / "out")
    assert list(tmp_path.iterdir()) == []


def test_a_failed_move_names_what_was_replaced(runs, tmp_path, monkeypatch):
    """The third of the final moves fails: the fixel folder (or, for
    multi_shell, nothing) and the first two files hold the rerun's output,
    the others the earlier run's, and the line says which are which."""
    name, series, earlier, clean = runs
    out = tmp_path / "out"
    shutil.copytree(earlier, out)
    replace, moves = os.replace, []

    def replace_failing(source, target):
        moves.append(pathlib.Path(target).name)
        if len(moves) == 3:
            raise OSError(errno.EIO, os.strerror(errno.EIO))
        return replace(source, target)

    monkeypatch.setattr(os, "replace", replace_failing)
    with pytest.raises(SystemExit) as stop:
        run(name, series, out)
    message = stop.value.code
    replaced = (["fixels"] if name == "single_shell" else []) + moves[:2]
    still = [entry.name for entry in sorted(earlier.iterdir()) if entry.name not in replaced]
    assert "\n" not in message and message.startswith(f"moving the outputs into {out}: {moves[2]}: ")
    said_replaced, said_still = message.split("; already replaced with this run's output: ")[1].split(
        "; still from before: ")
    assert said_replaced.split(", ") == replaced
    assert sorted(said_still.removesuffix("; run again to replace them all").split(", ")) == still
    assert sorted(entry.name for entry in out.iterdir()) == sorted(entry.name for entry in earlier.iterdir())
    for entry in earlier.iterdir():
        source = clean if entry.name in replaced else earlier
        if entry.is_dir():
            for part in (source / entry.name).iterdir():
                assert (out / entry.name / part.name).read_bytes() == part.read_bytes(), part
        else:
            assert (out / entry.name).read_bytes() == (source / entry.name).read_bytes(), entry.name
    assert (out / moves[0]).read_bytes() != (earlier / moves[0]).read_bytes()  # the two runs differ


def test_a_full_disk_ends_the_run_in_one_line_with_status_1(runs, tmp_path):
    """As a user runs it: the map or image written last fails on a full
    disk (faked in the interpreter that runs the script)."""
    name, series, earlier, _ = runs
    out = tmp_path / "out"
    shutil.copytree(earlier, out)
    before = tree(tmp_path)
    script = ROOT / "examples" / f"{name}.py"
    argv = [str(script), str(series / "dwi.nii.gz"), str(series / "dwi.bval"), str(series / "dwi.bvec"), str(out),
            "--mask", str(series / "mask.nii.gz"), *OPTIONS[name]]
    fake = ("import errno, os, runpy, sys, nibabel\n"
            "def full(image, path, *args, **kwargs):\n"
            "    open(path, 'wb').write(b'half')\n"
            "    raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))\n"
            "nibabel.save = full\n"
            f"sys.argv = {argv!r}\n"
            f"runpy.run_path({str(script)!r}, run_name='__main__')\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "examples"), *sys.path]))
    done = subprocess.run([sys.executable, "-c", fake], capture_output=True, text=True, env=env)
    assert done.returncode == 1
    name_written = "gm.nii.gz" if name == "single_shell" else "rtop.nii.gz"
    assert done.stderr.splitlines() == [f"writing {out / name_written}: {FULL}; nothing in {out} was replaced"]
    assert tree(tmp_path) == before


def test_an_export_that_fails_after_writing_its_folder_leaves_the_earlier_output_whole(runs_of, tmp_path,
                                                                                     monkeypatch):
    """Should the fixel export fail once its new folder stands complete, the
    folder stands in the run's own hidden folder, not yet in place: the
    earlier output set stays whole, the fixel folder included."""
    name, series, earlier, clean = runs_of("single_shell")
    out = tmp_path / "out"
    shutil.copytree(earlier, out)
    before = tree(tmp_path)
    real = _orvane.ss3t_export

    def export(path, *args, **kwargs):
        real(path, *args, **kwargs)
        if pathlib.Path(path).name == "fixels":
            assert (pathlib.Path(path) / "index.mif").read_bytes() == (clean / "fixels" / "index.mif").read_bytes()
            raise ValueError("failed at the end")

    export.__name__ = "ss3t_export"
    monkeypatch.setattr(_orvane, "ss3t_export", export)
    with pytest.raises(SystemExit) as stop:
        run(name, series, out)
    assert stop.value.code == f"ss3t_export: failed at the end; nothing in {out} was replaced"
    assert tree(tmp_path) == before


EIO = os.strerror(errno.EIO)


@pytest.mark.parametrize("back", [True, False], ids=["put back", "not put back"])
def test_a_fixel_folder_that_cannot_be_moved_in_is_put_back_or_named_where_it_is(runs_of, tmp_path, monkeypatch,
                                                                                  back):
    """The previous fixel folder goes aside into the run's own folder, the
    new one cannot be moved in (the second rename fails), and the previous
    one is put back (the third), or cannot be: then the line says where it
    is, and the folder there holds it byte for byte."""
    name, series, earlier, _ = runs_of("single_shell")
    out = tmp_path / "out"
    shutil.copytree(earlier, out)
    before = tree(tmp_path)
    rename, renames = os.rename, []

    def rename_failing(source, target):
        renames.append((pathlib.Path(source), pathlib.Path(target)))
        if len(renames) == 2 or (len(renames) == 3 and not back):
            raise OSError(errno.EIO, EIO)
        return rename(source, target)

    monkeypatch.setattr(os, "rename", rename_failing)
    with pytest.raises(SystemExit) as stop:
        run(name, series, out)
    message = stop.value.code
    aside = renames[0][1]
    assert renames[0][0] == out / "fixels" and aside.parent.parent == out and aside.parent.name.startswith(
        f".single_shell.tmp-{os.getpid()}-")
    if back:
        assert message == f"moving the outputs into {out}: fixels: {EIO}; nothing in {out} was replaced"
        assert tree(tmp_path) == before
        return
    assert message == (f"moving the outputs into {out}: fixels: {EIO}; nothing else in {out} was replaced, and the "
                       f"previous fixels folder could not be put back: it is at {aside}, where later runs leave it; "
                       "move it back yourself")
    assert not os.path.lexists(out / "fixels")
    for part in (earlier / "fixels").iterdir():
        assert (aside / part.name).read_bytes() == part.read_bytes(), part
    for entry in earlier.iterdir():
        if entry.is_file():
            assert (out / entry.name).read_bytes() == entry.read_bytes(), entry.name


# (id, the unlink among those that empty the previous fixel folder that
# fails, whether a link or copy back into it fails too). Where a file
# system cannot rename the folder (EXDEV, as in an overlay's lower layer),
# it goes aside entry by entry.
EXDEV_CASES = [("moved", None, False), ("first entry not removed", 1, False), ("last entry not removed", 4, False),
               ("not put back", 2, True)]


@pytest.mark.parametrize("failing, back_fails", [case[1:] for case in EXDEV_CASES], ids=[c[0] for c in EXDEV_CASES])
def test_a_fixel_folder_that_cannot_be_renamed_goes_aside_entry_by_entry(runs_of, tmp_path, monkeypatch, failing,
                                                                        back_fails):
    """The previous fixel folder is copied aside whole, of hard links, then
    emptied and removed, and the new one goes in: the rerun's set stands
    whole. Should a removal fail, the folder is put back together and the
    earlier set stands as it was; should that fail too, the previous folder
    is named where it stands whole."""
    name, series, earlier, clean = runs_of("single_shell")
    out = tmp_path / "out"
    shutil.copytree(earlier, out)
    before = tree(tmp_path)
    previous = f"{out / 'fixels'}{os.sep}"
    rename, unlink, link, copy2, removed = os.rename, os.unlink, os.link, shutil.copy2, []

    def rename_across(source, target, *args, **kwargs):
        if pathlib.Path(source) == out / "fixels":
            raise OSError(errno.EXDEV, os.strerror(errno.EXDEV))
        return rename(source, target, *args, **kwargs)

    def unlink_failing(path, *args, **kwargs):
        if str(path).startswith(previous):
            removed.append(path)
            if len(removed) == failing:
                raise OSError(errno.EIO, EIO)
        return unlink(path, *args, **kwargs)

    def back_failing(real):
        def into(source, target, *args, **kwargs):
            if back_fails and str(target).startswith(previous):
                raise OSError(errno.EIO, EIO)
            return real(source, target, *args, **kwargs)
        return into

    monkeypatch.setattr(os, "rename", rename_across)
    monkeypatch.setattr(os, "unlink", unlink_failing)
    monkeypatch.setattr(os, "link", back_failing(link))
    monkeypatch.setattr(shutil, "copy2", back_failing(copy2))
    if failing is None:
        run(name, series, out)
        assert sorted(entry.name for entry in out.iterdir()) == sorted(entry.name for entry in clean.iterdir())
        for path in clean.rglob("*"):
            assert path.is_dir() or (out / path.relative_to(clean)).read_bytes() == path.read_bytes(), path
        return
    with pytest.raises(SystemExit) as stop:
        run(name, series, out)
    message = stop.value.code
    if not back_fails:
        assert message == f"moving the outputs into {out}: fixels: {EIO}; nothing in {out} was replaced"
        assert tree(tmp_path) == before
        return
    aside = pathlib.Path(message.split(" could not be put back: it is at ")[1].split(", where later runs")[0])
    assert message == (f"moving the outputs into {out}: fixels: {EIO}; nothing else in {out} was replaced, and the "
                       f"previous fixels folder could not be put back: it is at {aside}, where later runs leave it; "
                       "move it back yourself")
    assert aside.parent.parent == out and not os.path.lexists(out / "fixels")
    assert sorted(part.name for part in aside.iterdir()) == sorted(part.name for part in (earlier / "fixels").iterdir())
    for part in (earlier / "fixels").iterdir():
        assert (aside / part.name).read_bytes() == part.read_bytes(), part
    for entry in earlier.iterdir():
        if entry.is_file():
            assert (out / entry.name).read_bytes() == entry.read_bytes(), entry.name
