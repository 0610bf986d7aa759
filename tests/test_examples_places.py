"""Where an output folder may lie: a rerun of each example, run as a user
runs it, over an earlier run's set that lies where a plain rename of a
folder fails (in an overlay mount's lower layer, as a container's image
holds it, with the overlay's redirect_dir off), or in a folder whose name
is not UTF-8, replaces that set with its own, whole, and leaves nothing
else there. The runs take the long calls' results recorded once (see
example_driver.py)."""

import os
import shutil
import subprocess

import pytest

from example_driver import contents, driver_command, as_from_a_terminal, runs_of

# Runs the examples or scripts as whole programs (see pyproject.toml's markers).
pytestmark = pytest.mark.program_runs

# Mounts `$1/merged` as an overlay of `$1/lower` (read-only, as an image's
# layer) under `$1/upper`, runs the rest of the command there, and copies
# what the merged folder then shows to `$1/seen`: the mount goes with the
# mount namespace.
OVERLAY = ('root="$1"; shift; mount -t overlay overlay -o "lowerdir=$root/lower,upperdir=$root/upper,'
           'workdir=$root/work,redirect_dir=off" "$root/merged" || exit 99; "$@"; status=$?; '
           'cp -a "$root/merged/out" "$root/seen" || exit 98; exit $status')


def overlay_refused(root):
    """Why an overlay cannot be mounted in a mount namespace of its own here,
    or None."""
    for part in ("lower/out", "upper", "work", "merged"):
        (root / part).mkdir(parents=True)
    try:
        probe = subprocess.run(["unshare", "-m", "sh", "-c", OVERLAY, "sh", str(root), "true"], capture_output=True,
                               text=True)
    except FileNotFoundError:
        return "no unshare command"
    shutil.rmtree(root)
    return None if probe.returncode == 0 else (f"an overlay cannot be mounted in a mount namespace of its own here "
                                               f"(status {probe.returncode}): {probe.stderr.strip()}")


def in_overlay(tmp_path, earlier):
    """The earlier set as out/ in an overlay's lower layer: (the output
    folder, the words that start the run there, where the merged folder's
    outputs show once it ended)."""
    root = tmp_path / "overlay"
    why = overlay_refused(root)
    if why is not None:
        pytest.skip(why)
    for part in ("upper", "work", "merged"):
        (root / part).mkdir(parents=True)
    shutil.copytree(earlier, root / "lower" / "out")
    return root / "merged" / "out", ["unshare", "-m", "sh", "-c", OVERLAY, "sh", str(root)], root / "seen"


def not_utf8(tmp_path, earlier):
    """The earlier set in a folder named `out-\\xff`, as Python gives that
    name (os.fsdecode)."""
    out = tmp_path / os.fsdecode(b"out-\xff")
    shutil.copytree(earlier, out)
    return out, [], out


PLACES = {"in an overlay's lower layer": in_overlay, "named in bytes that are not UTF-8": not_utf8}
# (example, place): multi_shell writes no folder, whose rename an overlay
# refuses.
CASES = [("single_shell", "in an overlay's lower layer"), ("single_shell", "named in bytes that are not UTF-8"),
         ("multi_shell", "named in bytes that are not UTF-8")]


@pytest.mark.parametrize("name, place", CASES, ids=[f"{name}-{place}" for name, place in CASES])
def test_a_rerun_replaces_the_earlier_set_whole_wherever_it_lies(runs_of, tmp_path, name, place):
    series, earlier, clean = runs_of(name)
    out, prefix, seen = PLACES[place](tmp_path, earlier)
    command, env = driver_command(name, series, out)
    env["PYTHONIOENCODING"] = "utf-8"  # stdout as strict as a locale makes it
    done = subprocess.run([*prefix, *command], capture_output=True, env=env, preexec_fn=as_from_a_terminal)
    assert done.returncode == 0, done.stderr.decode(errors="backslashreplace")
    assert done.stderr == b""
    assert f"wrote {out}".encode("utf-8", "backslashreplace") in done.stdout  # UTF-8 text, the path's bytes escaped
    assert contents(seen) == contents(clean)
