"""`ss3t_export` writes the same bytes in every one of its eleven output forms:
SHA-256 fingerprints of every file produced from one fixed input. A change to
the export pipeline or a writer that alters a single output byte shows here.

The input has a permuting and flipping affine (so canonicalisation runs), a
mask with holes, a voxel whose FOD has no peak, mixed-sign and crossing FODs
and enough voxels for more than one fixel per voxel. Every value is built from
exact float32 arithmetic, independent of any library version."""

import gzip
import hashlib
import io
import json
import os
import pathlib
import shutil
import subprocess
import zipfile

import h5py
import nibabel as nib
import numpy as np
import pytest
import scipy.io

import _orvane

SHAPE = (5, 4, 3)
LMAX = 4
N_SH = 15

# Voxel axes (i, j, k) run along world (-y, +x, +z); spacing 2, 1.5 and 2.5.
AFFINE = np.array(
    [
        [0.0, 1.5, 0.0, -10.0],
        [-2.0, 0.0, 0.0, 12.5],
        [0.0, 0.0, 2.5, 3.25],
        [0.0, 0.0, 0.0, 1.0],
    ]
)


def fixed_inputs():
    n = int(np.prod(SHAPE))
    index = np.arange(n, dtype=np.int64)
    mask = ((index * 7) % 5 != 0).reshape(SHAPE)
    # Coefficients of a few crossing lobes: a large l=0 term, l=2 and l=4
    # terms of varying signs, in exact binary fractions.
    wm = np.zeros((n, N_SH), dtype=np.float32)
    for c in range(N_SH):
        wm[:, c] = (((index * (c + 3) + c * c) % 17) - 8) / np.float32(64.0)
    wm[:, 0] = 0.25 + (index % 9) / np.float32(32.0)
    wm[3] = 0.0  # no FOD at all
    wm = wm.reshape(SHAPE + (N_SH,))
    gm = (((index * 11) % 13) / np.float32(16.0)).astype(np.float32).reshape(SHAPE)
    csf = (((index * 5) % 7) / np.float32(8.0)).astype(np.float32).reshape(SHAPE)
    responses = (
        (np.array([[1.0, -0.5, 0.25], [0.75, -0.25, 0.125]]), 4),
        (np.array([[0.5], [0.375]]), 0),
        (np.array([[2.0], [1.5]]), 0),
    )
    return mask, wm, gm, csf, responses


def fingerprint(path):
    """The SHA-256 of a file; of a directory, the SHA-256 of its sorted
    "relative path, file digest" lines."""
    if os.path.isfile(path):
        return hashlib.sha256(open(path, "rb").read()).hexdigest()
    lines = []
    for root, _, files in os.walk(path):
        for name in files:
            full = os.path.join(root, name)
            rel = os.path.relpath(full, path)
            lines.append(f"{rel} {fingerprint(full)}\n")
    return hashlib.sha256("".join(sorted(lines)).encode()).hexdigest()


# name, keyword arguments, fingerprint
FORMS = [
    ("out.mif", {},
     "6a7fad0b187ec33944e04fa45ebfdc35c0da53176375d85717c026cc1d8fd297"),
    ("out.mif.gz", {},
     "5ad3283e227cd2e0627facbd678d0cbf793d7196dde1d97e7eea7b23067906dd"),
    ("out.nii", {},
     "2b821e1f3b5388d96a863de3c8174a6b3940cb096265a6e9a99cf11eb8b33594"),
    ("out.nii.gz", {},
     "1501ca8df80714f1ddb5b47691d183dc2ba7830d6c03f413ffc2656b8fdfffae"),
    ("out.tul", {},
     "17c0582ba8774fa8ca125254a67f5138419cb494378be4bbc952a986910e9b29"),
    ("tree", {"format": "tul-directory"},
     "9a7fb5205e72df69b414be08487c4a9146542599902538dd5e45b0f117410e32"),
    ("out.fz", {},
     "cb703aa7a21d7e19e4b1f310da9f4c74a0c88ec134b1cdf9d19009b031693089"),
    ("out.fib.gz", {},
     "5cb016b35ac972f3a738ca31c1e1bc5ba5eaecf96ba9ee029fc3cc2010ecb9e3"),
    ("out.pam5", {},
     "6674d56bffa55354b0c31a72fe1bb2f928a46c9169ee0333e4c0d7fc3834be41"),
    ("fixels-nifti", {"format": "mrtrix-fixel-dir", "fixel_container": "nifti"},
     "1f94fc63059dc894024701d51a4b502531721982e980c8a2a89d4c6d162678c0"),
    ("fixels-mif", {"format": "mrtrix-fixel-dir", "fixel_container": "mif"},
     "5cc5f261f1c95bb80ee92b462370784dca2871fed666057d95d5b594c3680652"),
]


@pytest.mark.parametrize("name, kwargs, expected", FORMS, ids=[f[0] for f in FORMS])
def test_every_form_keeps_its_bytes(tmp_path, name, kwargs, expected):
    mask, wm, gm, csf, (rw, rg, rc) = fixed_inputs()
    target = tmp_path / name
    _orvane.ss3t_export(str(target), AFFINE, mask, wm, gm, csf, LMAX, rw, rg, rc, **kwargs)
    assert os.listdir(tmp_path) == [name]
    assert fingerprint(target) == expected


def mat_of(path):
    """A DSI Studio fibre file as SciPy reads it: its record names."""
    raw = open(path, "rb").read()
    return sorted(key for key in scipy.io.loadmat(io.BytesIO(gzip.decompress(raw))) if not key.startswith("__"))


def mrinfo_size(path):
    return subprocess.run(["mrinfo", "-quiet", "-size", os.fsencode(path)], check=True, capture_output=True,
                          text=True).stdout.split()


# What a peer reads of each form: the shape nibabel reads, the record names
# SciPy reads, the datasets h5py lists, the header JSON of a ZIP archive or
# folder, the size mrinfo reads (MRtrix3's own, where installed).
PEER_READS = {
    "out.mif": mrinfo_size,
    "out.mif.gz": mrinfo_size,
    "out.nii": lambda path: nib.load(path).shape,
    "out.nii.gz": lambda path: nib.load(path).shape,
    "out.tul": lambda path: json.loads(zipfile.ZipFile(path).read("header.json")),
    "tree": lambda path: json.loads(open(os.path.join(path, "header.json"), "rb").read()),
    "out.fz": mat_of,
    "out.fib.gz": mat_of,
    "out.pam5": lambda path: sorted(h5py.File(path, "r")["pam"]),
    "fixels-nifti": lambda path: nib.load(os.path.join(path, "index.nii")).shape,
    "fixels-mif": lambda path: mrinfo_size(os.path.join(path, "index.mif")),
}
# A path into a folder whose name is not UTF-8, in each form the exports
# take: the str that os.fsdecode gives back, bytes, and an os.PathLike.
PATH_FORMS = {"str": os.fsdecode, "bytes": os.fsencode, "PathLike": pathlib.Path}


@pytest.mark.parametrize("given", list(PATH_FORMS))
@pytest.mark.parametrize("name, kwargs, expected", FORMS, ids=[f[0] for f in FORMS])
def test_every_form_is_written_into_a_folder_whose_name_is_not_utf8(tmp_path, name, kwargs, expected, given):
    mask, wm, gm, csf, (rw, rg, rc) = fixed_inputs()
    folder = os.path.join(os.fsdecode(tmp_path), os.fsdecode(b"out-\xff"))
    target = os.path.join(folder, name)
    _orvane.ss3t_export(PATH_FORMS[given](target), AFFINE, mask, wm, gm, csf, LMAX, rw, rg, rc, **kwargs)
    assert os.listdir(os.fsencode(tmp_path)) == [b"out-\xff"] and os.listdir(folder) == [name]
    assert fingerprint(target) == expected
    if PEER_READS[name] is mrinfo_size or name == "fixels-mif":
        if shutil.which("mrinfo") is None:
            return  # the bytes above are those MRtrix3 reads under a plain name
    plain = tmp_path / "plain"
    plain.mkdir()
    _orvane.ss3t_export(str(plain / name), AFFINE, mask, wm, gm, csf, LMAX, rw, rg, rc, **kwargs)
    assert PEER_READS[name](target) == PEER_READS[name](str(plain / name))
