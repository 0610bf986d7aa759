"""No export replaces a FIFO, a socket or a device node: in every format,
with or without `overwrite`, such a target is refused before any work,
named by its kind, and left as it was with nothing written beside it."""

import os
import socket
import stat

import numpy as np
import pytest

import _orvane

from test_shore_export import RADIAL_ORDER, ZETA, _crossing_coefficients
from test_ss3t_export import export as ss3t_export


@pytest.fixture(scope="module")
def coefficients():
    return _crossing_coefficients()


def make_fifo(path):
    os.mkfifo(path)


def make_socket(path):
    # A bound UNIX socket leaves its node behind when it is closed. The name
    # is bound relative to its folder: a socket's path is limited to about
    # a hundred bytes.
    here = os.getcwd()
    os.chdir(path.parent)
    try:
        with socket.socket(socket.AF_UNIX) as bound:
            bound.bind(path.name)
    finally:
        os.chdir(here)


def make_device(kind, major, minor):
    def make(path):
        try:
            os.mknod(path, kind | 0o600, os.makedev(major, minor))
        except PermissionError:
            pytest.skip("device nodes cannot be made here (not root)")
    return make


# How the entry is made, and how a refusal names it. The character device is
# a copy of /dev/null (1, 3), the block device one of the first loop device.
KINDS = [
    (make_fifo, "a FIFO"),
    (make_socket, "a socket"),
    (make_device(stat.S_IFCHR, 1, 3), "a character device"),
    (make_device(stat.S_IFBLK, 7, 0), "a block device"),
]
KIND_IDS = ["fifo", "socket", "character", "block"]


def shore(path, coefficients, **options):
    _orvane.shore_export(str(path), coefficients, np.eye(4), RADIAL_ORDER, ZETA, **options)


def ss3t(path, coefficients, **options):
    ss3t_export(path, **options)


# The export, the target's name, the format it resolves to, and whether that
# format writes a folder.
EXPORTS = [
    (shore, "out.tul", "tul-archive", False),
    (shore, "out.fz", "dsistudio-fz", False),
    (shore, "out.fib.gz", "dsistudio-fibgz", False),
    (shore, "out.pam5", "dipy-pam5", False),
    (shore, "out.mif", "mrtrix-sh-image", False),
    (shore, "out", "tul-directory", True),
    (shore, "out", "mrtrix-fixel-dir", True),
    (ss3t, "out.nii.gz", "mrtrix-sh-image", False),
    (ss3t, "out.tul", "tul-archive", False),
    (ss3t, "out.fib.gz", "dsistudio-fibgz", False),
    (ss3t, "out.pam5", "dipy-pam5", False),
    (ss3t, "out", "mrtrix-fixel-dir", True),
]
EXPORT_IDS = [f"{run.__name__}-{fmt}-{name}" for run, name, fmt, _ in EXPORTS]


def refusal(target, kind, fmt, folder):
    return (f"refusing to overwrite {target}: it is {kind}, and the {fmt} format writes "
            f"{'a folder' if folder else 'a file'}; remove it yourself or choose another path")


def state(folder):
    """Every entry of a folder by name: its kind, node, device and times."""
    out = {}
    for name in os.listdir(folder):
        info = os.lstat(os.path.join(folder, name))
        out[name] = (stat.S_IFMT(info.st_mode), info.st_ino, info.st_rdev, info.st_mtime_ns, info.st_ctime_ns)
    return out


@pytest.mark.parametrize("make, kind", KINDS, ids=KIND_IDS)
@pytest.mark.parametrize("run, name, fmt, folder", EXPORTS, ids=EXPORT_IDS)
@pytest.mark.parametrize("overwrite", [True, False])
def test_a_special_target_is_refused_and_left_as_it_was(tmp_path, coefficients, make, kind, run, name, fmt, folder,
                                                        overwrite):
    target = tmp_path / name
    make(target)
    before = state(tmp_path)
    with pytest.raises(ValueError) as info:
        run(target, coefficients, format=fmt, overwrite=overwrite)
    assert str(info.value) == refusal(target, kind, fmt, folder)
    assert state(tmp_path) == before  # the same node, and no temporary beside it


@pytest.mark.parametrize("make, kind", KINDS, ids=KIND_IDS)
@pytest.mark.parametrize("separators", ["/", "//"])
@pytest.mark.parametrize("fmt", ["tul-directory", "mrtrix-fixel-dir"])
def test_trailing_separators_name_the_entry_itself(tmp_path, coefficients, make, kind, separators, fmt):
    # "out/" and "out//" are "out": the refusal names what stands there.
    make(tmp_path / "out")
    before = state(tmp_path)
    target = f"{tmp_path}/out{separators}"
    with pytest.raises(ValueError) as info:
        shore(target, coefficients, format=fmt, overwrite=True)
    assert str(info.value) == refusal(target, kind, fmt, True)
    assert state(tmp_path) == before


def test_a_file_format_with_a_trailing_separator_leaves_the_fifo(tmp_path, coefficients):
    make_fifo(tmp_path / "out.tul")
    before = state(tmp_path)
    target = f"{tmp_path}/out.tul/"
    with pytest.raises(ValueError, match="^refusing to write to .*: the trailing separator names a folder"):
        shore(target, coefficients, overwrite=True)
    assert state(tmp_path) == before


def test_the_refusal_comes_before_any_work(tmp_path, coefficients):
    # Inputs that only the work would find wrong: the target is refused first.
    make_fifo(tmp_path / "out.tul")
    before = state(tmp_path)
    with pytest.raises(ValueError) as info:
        shore(tmp_path / "out.tul", coefficients, overwrite=True, dpvs={"caller": np.zeros((9, 9, 9), np.float32)})
    assert str(info.value) == refusal(tmp_path / "out.tul", "a FIFO", "tul-archive", False)
    with pytest.raises(ValueError) as info:
        ss3t_export(tmp_path / "out.tul", csf=np.zeros((4, 2, 2), np.float32), overwrite=True)
    assert str(info.value) == refusal(tmp_path / "out.tul", "a FIFO", "tul-archive", False)
    assert state(tmp_path) == before


@pytest.mark.parametrize("name, fmt", [("out.tul", "tul-archive"), ("out.nii.gz", "mrtrix-sh-image")])
def test_a_link_to_a_fifo_is_replaced_and_the_fifo_kept(tmp_path, coefficients, name, fmt):
    # A file output replaces a link at its target, never what it leads to.
    make_fifo(tmp_path / "pipe")
    os.symlink(tmp_path / "pipe", tmp_path / name)
    pipe = state(tmp_path)["pipe"]
    ss3t_export(tmp_path / name, format=fmt, overwrite=True)
    assert stat.S_ISREG(os.lstat(tmp_path / name).st_mode)
    assert state(tmp_path) == {"pipe": pipe, name: state(tmp_path)[name]}
