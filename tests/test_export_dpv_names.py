"""The caller's per-voxel maps (`shore_export(dpvs=...)`) and the names the
export writes itself: a map that would clash with one of them, and so be
dropped or fail the write late, is refused before anything is written, as
is one that DIPY's reader takes back from PAM5 as its own and one too long
for a file name; any other name is written as given."""

import gzip
import json
import os
import zipfile

import numpy as np
import pytest

import _orvane

from test_shore_export import RADIAL_ORDER, SHAPE, ZETA, _crossing_coefficients, _kept, _read_array

# The per-voxel records a DSI Studio file carries: its scalar maps.
DSI_SCALAR_MAPS = {"dti_fa", "gfa", "md", "ad", "rd", "iso", "rdi", "ha", "rd1", "rd2"}


@pytest.fixture(scope="module")
def coefficients():
    return _crossing_coefficients()


def export(path, coefficients, **options):
    _orvane.shore_export(str(path), coefficients, np.eye(4), RADIAL_ORDER, ZETA, **options)


def caller_map(seed=0):
    return np.random.default_rng(seed).uniform(1, 2, SHAPE).astype(np.float32)


def refusal(name, taken, fmt):
    return f'dpvs name "{name}" is taken: the export writes its own "{taken}" in {fmt}; choose another name'


def read_back_refusal(name):
    return (f'dpvs name "{name}" is taken: DIPY\'s load_pam reads the dataset "{name}" of dipy-pam5 as its own; '
            "choose another name")


def written_names(path, fmt):
    """The names of what an export wrote that a caller's map could take."""
    if fmt == "tul-directory":
        return {name.split(".")[0] for name in os.listdir(path / "dpv")}
    if fmt == "dipy-pam5":
        h5py = pytest.importorskip("h5py")
        with h5py.File(path, "r") as f:
            return set(f["pam"])
    if fmt == "dsistudio-fz":
        scipy_io = pytest.importorskip("scipy.io")
        with gzip.open(path) as f:
            return set(scipy_io.loadmat(f)) & DSI_SCALAR_MAPS
    return set()  # a fixel directory holds no per-voxel file


FORMATS = [("tul-directory", "out"), ("dipy-pam5", "out.pam5"), ("dsistudio-fz", "out.fz"),
           ("mrtrix-fixel-dir", "out")]


@pytest.mark.parametrize("fmt, name", FORMATS)
def test_every_name_the_export_writes_is_refused(tmp_path, coefficients, fmt, name):
    # What an export without caller maps writes is the truth the refusals
    # are measured against.
    reference = tmp_path / "reference" / name
    export(reference, coefficients, format=fmt)
    taken = written_names(reference, fmt)
    assert ("gfa" in taken) == (fmt != "mrtrix-fixel-dir")
    for map_name in sorted(taken):
        target = tmp_path / "refused" / name
        with pytest.raises(ValueError) as info:
            export(target, coefficients, format=fmt, dpvs={"caller": caller_map(), map_name: caller_map()})
        assert str(info.value) == refusal(map_name, map_name, fmt)
        assert not (tmp_path / "refused").exists()


# format, export options, the caller's name, the name it clashes with (None: written as given)
CASES = [
    ("tul-directory", {}, "anisotropic_power", "anisotropic_power"),
    ("tul-directory", {"anisotropic_power": False}, "anisotropic_power", None),
    ("tul-directory", {}, "rtop", "rtop"),
    ("tul-directory", {"microstructure": False}, "rtop", None),
    ("tul-directory", {"microstructure": False}, "ng", None),
    ("tul-directory", {"peaks": False}, "gfa", None),
    ("tul-directory", {}, "qa", None),  # a per-fixel array: another folder
    ("tul-directory", {}, "shm_coeff", None),
    ("dipy-pam5", {}, "shm_coeff", "shm_coeff"),
    ("dipy-pam5", {}, "qa", "qa"),
    ("dipy-pam5", {}, "dispersion", "dispersion"),
    ("dipy-pam5", {}, "peak_indices", "peak_indices"),
    ("dipy-pam5", {}, "total_weight", "total_weight"),
    ("dipy-pam5", {"anisotropic_power": False}, "anisotropic_power", None),
    ("dipy-pam5", {"microstructure": False}, "msd", None),
    ("dipy-pam5", {}, "amplitude", None),  # the peak values are "peak_values"
    ("dipy-pam5", {}, "ODF", None),  # dataset names are case-sensitive
    ("dipy-pam5", {}, "b", None),
    ("dipy-pam5", {}, "sphere", None),  # the sphere is read from "sphere_vertices"
    ("tul-directory", {}, "odf", None),  # read back as a map in every other format
    ("tul-directory", {}, "B", None),
    ("dipy-pam5", {}, "qa_extra", None),
    ("dsistudio-fz", {}, "gfa", "gfa"),
    ("dsistudio-fz", {"peaks": False}, "gfa", None),
    ("dsistudio-fz", {}, "md", None),
    ("dsistudio-fz", {}, "rtop", None),  # not a scalar map: never written
    # Records the fibre-file writer names itself, of any rank or chunk.
    ("dsistudio-fz", {}, "fa0", "fa0"),
    ("dsistudio-fz", {}, "fa12", "fa12"),
    ("dsistudio-fz", {}, "index4", "index4"),
    ("dsistudio-fz", {}, "dir0", "dir0"),
    ("dsistudio-fz", {}, "odf7", "odf7"),
    ("dsistudio-fz", {}, "qa3", "qa3"),
    ("dsistudio-fz", {}, "dispersion0", "dispersion0"),
    ("dsistudio-fz", {}, "z0", "z0"),
    ("dsistudio-fz", {}, "trans", "trans"),
    ("dsistudio-fz", {}, "md.slope", "md.slope"),  # the scales of a byte record
    ("dsistudio-fz", {}, "odf2.inter", "odf2.inter"),
    ("dsistudio-fz", {}, "md.offset", None),
    ("dsistudio-fz", {"peaks": False}, "fa0", "fa0"),
    ("dsistudio-fz", {"peaks": False}, "mask", "mask"),
    # No per-fixel array without peaks, and names the writer never gives.
    ("dsistudio-fz", {"peaks": False}, "qa0", None),
    ("dsistudio-fz", {}, "fa", None),
    ("dsistudio-fz", {}, "fa01", None),
    ("dsistudio-fz", {}, "amplitude0", None),  # the amplitudes are "fa0" …
    ("dsistudio-fz", {}, "odf", None),
    ("dsistudio-fz", {}, "masks", None),
    ("dipy-pam5", {}, "fa0", None),  # the fibre-file names are taken there only
    ("mrtrix-fixel-dir", {}, "gfa", None),
]


@pytest.mark.parametrize("fmt, options, name, taken", CASES)
def test_names_by_format_and_options(tmp_path, coefficients, fmt, options, name, taken):
    target = tmp_path / ("out.pam5" if fmt == "dipy-pam5" else "out.fz" if fmt == "dsistudio-fz" else "out")
    values = caller_map(1)
    if taken:
        with pytest.raises(ValueError) as info:
            export(target, coefficients, format=fmt, dpvs={name: values}, **options)
        assert str(info.value) == refusal(name, taken, fmt)
        assert os.listdir(tmp_path) == []
        return
    export(target, coefficients, format=fmt, dpvs={name: values}, **options)
    kept = _kept(coefficients)
    if fmt == "tul-directory":
        np.testing.assert_array_equal(_read_array(target / "dpv" / f"{name}.float32"), values[kept])
    elif fmt == "dipy-pam5":
        h5py = pytest.importorskip("h5py")
        with h5py.File(target, "r") as f:
            np.testing.assert_array_equal(f["pam"][name][()][kept], values[kept])
    elif fmt == "dsistudio-fz":
        scipy_io = pytest.importorskip("scipy.io")
        with gzip.open(target) as f:
            records = scipy_io.loadmat(f)
        assert (name in records) == (name in DSI_SCALAR_MAPS)


@pytest.mark.parametrize("fmt, name", [("dsistudio-fz", "out.fz"), ("dsistudio-fibgz", "out.fib.gz")])
def test_every_record_of_a_fibre_file_is_refused(tmp_path, coefficients, fmt, name):
    # The records SciPy finds in an export without caller maps are the truth:
    # each of their names is taken, the writer's own and "gfa" alike.
    scipy_io = pytest.importorskip("scipy.io")
    reference = tmp_path / "reference" / name
    export(reference, coefficients, format=fmt)
    with gzip.open(reference) as f:
        records = {key for key in scipy_io.loadmat(f) if not key.startswith("__")}
    assert {"dimension", "voxel_size", "trans", "odf_vertices", "odf_faces", "mask", "fa0", "index0", "qa0",
            "dispersion0", "odf0", "gfa"} <= records
    assert ("z0" in records) == (fmt == "dsistudio-fibgz")
    assert ("gfa.slope" in records) == (fmt == "dsistudio-fz")
    for record in sorted(records | {"z0"}):
        target = tmp_path / "refused" / name
        with pytest.raises(ValueError) as info:
            export(target, coefficients, format=fmt, dpvs={"md": caller_map(), record: caller_map()})
        assert str(info.value) == refusal(record, record, fmt)
        assert not (tmp_path / "refused").exists()
    # The nine scalar maps that are not the export's own are written as given.
    maps = {key: caller_map(i) for i, key in enumerate(sorted(DSI_SCALAR_MAPS - {"gfa"}))}
    export(tmp_path / "kept" / name, coefficients, format=fmt, dpvs=maps)
    with gzip.open(tmp_path / "kept" / name) as f:
        assert set(maps) <= set(scipy_io.loadmat(f))


def pam5_names_read_back(pam5_path, tmp_path):
    """The datasets of the group "pam" that DIPY's load_pam returns as its
    own: each attribute name of what it loads is tried as a dataset holding
    a marker, in a copy of the file, and kept when load_pam returns the
    marker under that name."""
    h5py = pytest.importorskip("h5py")
    peaks = pytest.importorskip("dipy.io.peaks")
    candidates = set(vars(peaks.load_pam(str(pam5_path))))
    marker = np.full(SHAPE, 7.25, np.float32)
    read = set()
    for name in sorted(candidates):
        probe = tmp_path / f"probe-{name}.pam5"
        probe.write_bytes(pam5_path.read_bytes())
        with h5py.File(probe, "a") as f:
            if name in f["pam"]:
                del f["pam"][name]
            f["pam"].create_dataset(name, data=marker)
        try:
            loaded = peaks.load_pam(str(probe))
        except (TypeError, ValueError):
            read.add(name)  # read, and as something a map cannot be
            continue
        value = getattr(loaded, name, None)
        if isinstance(value, np.ndarray) and value.shape == marker.shape and np.all(value == marker):
            read.add(name)
    return read


def test_every_name_dipy_reads_back_from_pam5_is_refused(tmp_path, coefficients):
    # DIPY's reader is the truth: a caller's map under a name it reads back
    # as its own ("odf", the matrix "B") would be returned as that, not as a
    # map, so every such name is refused before anything is written, as
    # every dataset the export writes is.
    reference = tmp_path / "reference" / "out.pam5"
    export(reference, coefficients, format="dipy-pam5")
    read = pam5_names_read_back(reference, tmp_path)
    written = written_names(reference, "dipy-pam5")
    assert {"odf", "B", "shm_coeff", "peak_dirs"} <= read
    for name in sorted(read | written):
        target = tmp_path / "refused" / "out.pam5"
        with pytest.raises(ValueError) as info:
            export(target, coefficients, format="dipy-pam5", dpvs={"caller": caller_map(), name: caller_map()})
        expected = refusal(name, name, "dipy-pam5") if name in written else read_back_refusal(name)
        assert str(info.value) == expected
        assert not (tmp_path / "refused").exists()


def test_a_name_is_judged_before_anything_is_written(tmp_path, coefficients):
    # A caller map of the wrong shape would fail inside the export: the
    # clash is found first, and no parent folder is made.
    target = tmp_path / "new" / "out.pam5"
    with pytest.raises(ValueError) as info:
        export(target, coefficients, dpvs={"shm_coeff": np.zeros((9, 9, 9), np.float32)})
    assert str(info.value) == refusal("shm_coeff", "shm_coeff", "dipy-pam5")
    assert os.listdir(tmp_path) == []


def test_header_keys_are_not_names_of_maps(tmp_path, coefficients):
    # The microstructure header records are header keys, not arrays: a map
    # may share their names.
    target = tmp_path / "out"
    name = "orvane_microstructure_display"
    export(target, coefficients, format="tul-directory", dpvs={name: caller_map()})
    assert name in json.loads((target / "header.json").read_text())
    assert f"{name}.float32" in os.listdir(target / "dpv")


# Names that are not plain file names: in PAM5 each would be an HDF5 path
# ("/abs" at the file's root, "../escape" a group "..", "sub/x" a subgroup);
# "" and "/pam/qa" used to fail only at write time with HDF5's own text.
UNPLAIN_NAMES = ["/abs", "../escape", "sub/x", "a//b", "", "/pam/qa", ".", "..", "shm_coeff/part", "back\\slash",
                 "drive:x"]
PLAIN_REASON = {
    "tul-directory": "stores each array in a file named after it",
    "dipy-pam5": 'stores each map as a dataset named after it in the group "pam"',
    "dsistudio-fz": "takes the same plain names as every format",
    "mrtrix-fixel-dir": "takes the same plain names as every format",
}


def not_plain(name, fmt):
    quoted = name.replace("\\", "\\\\")  # the message escapes a backslash
    return (f'dpvs name "{quoted}" is not a plain file name (empty, \'.\', \'..\', or holding \'/\', \'\\\', \':\', '
            f"NUL or a control character), and {fmt} {PLAIN_REASON[fmt]}")


def tree(root):
    """Every entry under `root` with the bytes of its files."""
    out = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(base, name)
            out[os.path.relpath(path, root)] = None if name in dirs else open(path, "rb").read()
    return out


def assert_refused_before_any_work(tmp_path, coefficients, fmt, name, new_dpvs, old_dpvs, message):
    """`message` refuses the export both into a folder yet to be made, where
    nothing may be created, and over an earlier export of the same format
    with overwrite, which stays byte for byte."""
    with pytest.raises(ValueError) as info:
        export(tmp_path / "new" / name, coefficients, format=fmt, dpvs=new_dpvs)
    assert str(info.value) == message
    assert os.listdir(tmp_path) == []
    target = tmp_path / "old" / name
    export(target, coefficients, format=fmt)
    before = tree(tmp_path)
    with pytest.raises(ValueError) as info:
        export(target, coefficients, format=fmt, overwrite=True, dpvs=old_dpvs)
    assert str(info.value) == message
    assert tree(tmp_path) == before


@pytest.mark.parametrize("fmt, name", FORMATS)
@pytest.mark.parametrize("bad", UNPLAIN_NAMES)
def test_a_name_that_is_not_plain_is_refused_in_every_format_before_any_work(tmp_path, coefficients, fmt, name,
                                                                              bad):
    assert_refused_before_any_work(tmp_path, coefficients, fmt, name,
                                   {"caller": caller_map(), bad: caller_map()}, {bad: caller_map()},
                                   not_plain(bad, fmt))


def test_pam5_keeps_every_plain_name_inside_the_group(tmp_path, coefficients):
    # Plain names, however unusual, are datasets of the group "pam" and
    # nothing else: h5py finds nothing outside it and no subgroup in it.
    h5py = pytest.importorskip("h5py")
    names = ["with space", "dotted.name", "\u00fcml\u00e4ut", "...", "-dash", "caller"]
    maps = {name: caller_map(i) for i, name in enumerate(names)}
    target = tmp_path / "out.pam5"
    export(target, coefficients, format="dipy-pam5", dpvs=maps)
    kept = _kept(coefficients)
    with h5py.File(target, "r") as f:
        assert list(f) == ["pam"]
        paths = []
        f.visit(paths.append)
        assert all(p.startswith("pam/") and p.count("/") == 1 for p in paths if p != "pam"), paths
        assert all(isinstance(f["pam"][key], h5py.Dataset) for key in f["pam"])
        for name, values in maps.items():
            np.testing.assert_array_equal(f["pam"][name][()][kept], values[kept])


# The container formats store a map in the file "dpv/NAME.float32", and a
# file name holds at most 255 bytes: a map's name holds at most 247 bytes of
# UTF-8, in every format.
LONGEST_NAME_BYTES = 255 - len(".float32")
LONG_FORMATS = FORMATS + [("tul-archive", "out.tul")]


def long_name_refusal(name, fmt):
    if fmt in ("tul-directory", "tul-archive"):
        why = f"{fmt} stores each map in the file dpv/NAME.float32, and a file name holds at most 255 bytes"
    else:
        why = (f"{fmt} takes the same names as every format, and tul-directory and tul-archive store each map in "
               "the file dpv/NAME.float32, whose name holds at most 255 bytes")
    return (f"dpvs name must hold at most 247 bytes, got {len(name.encode())}: {why}; the name is \"{name}\"")


# Names just past the bound, in one-byte and two-byte characters (124
# characters, 248 bytes), and far past it.
LONG_NAMES = ["a" * (LONGEST_NAME_BYTES + 1), "\u00fc" * 124, "x" * 100_000]


@pytest.mark.parametrize("fmt, name", LONG_FORMATS)
@pytest.mark.parametrize("long_name", LONG_NAMES, ids=["248 ascii", "248 two-byte", "100000"])
def test_a_name_too_long_for_a_file_is_refused_in_every_format_before_any_work(tmp_path, coefficients, fmt, name,
                                                                                long_name):
    # The map is of the wrong shape, which the export would refuse only
    # when it reads it: the name is judged first, and nothing is made.
    assert_refused_before_any_work(tmp_path, coefficients, fmt, name,
                                   {"caller": caller_map(), long_name: np.zeros((9, 9, 9), np.float32)},
                                   {long_name: caller_map()}, long_name_refusal(long_name, fmt))


@pytest.mark.parametrize("longest", ["a" * LONGEST_NAME_BYTES, "\u00fc" * 123 + "a"], ids=["ascii", "two-byte"])
def test_the_longest_name_is_written_and_extracted(tmp_path, coefficients, longest):
    # 247 bytes: the folder holds the map under a file name of 255 bytes,
    # and the archive's member extracts to the same file.
    values = caller_map(2)
    kept = _kept(coefficients)
    folder = tmp_path / "out"
    export(folder, coefficients, format="tul-directory", dpvs={longest: values})
    (file,) = [p for p in (folder / "dpv").iterdir() if p.name.startswith(longest)]
    assert len(file.name.encode()) == 255
    np.testing.assert_array_equal(_read_array(file), values[kept])
    archive = tmp_path / "out.tul"
    export(archive, coefficients, format="tul-archive", dpvs={longest: values})
    with zipfile.ZipFile(archive) as members:
        members.extractall(tmp_path / "extracted")
    assert tree(tmp_path / "extracted") == tree(folder)


# The SH array is stored in the file "sh/NAME.COLUMNS.float32" (28 columns
# at lmax 6, 6 at lmax 2): field_name is bounded by the same 255 bytes.
def longest_field_name_bytes(lmax):
    return 255 - len(f".{(lmax + 1) * (lmax + 2) // 2}.float32")


def long_field_name_refusal(name, fmt, lmax):
    columns = (lmax + 1) * (lmax + 2) // 2
    return (f"field_name must hold at most {longest_field_name_bytes(lmax)} bytes, got {len(name.encode())}: {fmt} "
            f"stores the SH array in the file sh/NAME.{columns}.float32, and a file name holds at most 255 bytes; "
            f"the name is \"{name}\"")


def test_a_file_name_of_256_bytes_is_one_the_file_system_refuses(tmp_path):
    # The bound is the file system's own: 255 bytes make a file, 256 do not.
    (tmp_path / ("a" * 255)).write_bytes(b"")
    with pytest.raises(OSError):
        (tmp_path / ("a" * 256)).write_bytes(b"")


@pytest.mark.parametrize("fmt, name", [("tul-directory", "out"), ("tul-archive", "out.tul")])
@pytest.mark.parametrize("lmax", [None, 2])
@pytest.mark.parametrize("length", ["one byte past", "two-byte", "far past"])
def test_a_field_name_too_long_for_a_file_is_refused_before_any_work(tmp_path, coefficients, fmt, name, lmax,
                                                                     length):
    sh_lmax = RADIAL_ORDER if lmax is None else lmax
    longest = longest_field_name_bytes(sh_lmax)
    long_name = {"one byte past": "a" * (longest + 1), "two-byte": "\u00fc" * ((longest + 2) // 2),
                 "far past": "x" * 100_000}[length]
    # A mask of the wrong shape would fail inside the export: the name is
    # refused before it, and nothing is made.
    with pytest.raises(ValueError) as info:
        export(tmp_path / name, coefficients, format=fmt, lmax=lmax, field_name=long_name,
               mask=np.ones((5, 5, 5), bool))
    assert str(info.value) == long_field_name_refusal(long_name, fmt, sh_lmax)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("lmax", [None, 2])
def test_the_longest_field_name_is_written_and_extracted(tmp_path, coefficients, lmax):
    longest = "s" * longest_field_name_bytes(RADIAL_ORDER if lmax is None else lmax)
    folder = tmp_path / "out"
    export(folder, coefficients, format="tul-directory", lmax=lmax, field_name=longest, microstructure=False)
    (file,) = [p for p in (folder / "sh").iterdir() if p.name.startswith(longest)]
    assert len(file.name.encode()) == 255
    archive = tmp_path / "out.tul"
    export(archive, coefficients, format="tul-archive", lmax=lmax, field_name=longest, microstructure=False)
    with zipfile.ZipFile(archive) as members:
        members.extractall(tmp_path / "extracted")
    assert tree(tmp_path / "extracted") == tree(folder)


@pytest.mark.parametrize("lmax, message", [
    (7, "lmax must be even, got 7"),
    (8, "lmax 8 exceeds radial_order 6; the SHORE basis has no \u2113 > radial_order blocks"),
])
def test_an_sh_order_the_export_refuses_is_named_before_a_long_field_name(tmp_path, coefficients, lmax, message):
    # Such an order has no SH file whose name could bound field_name.
    assert RADIAL_ORDER == 6
    with pytest.raises(ValueError) as info:
        export(tmp_path / "out", coefficients, format="tul-directory", lmax=lmax, field_name="x" * 300)
    assert str(info.value) == message
    assert os.listdir(tmp_path) == []
