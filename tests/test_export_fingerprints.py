"""`ss3t_export` writes the same bytes in every one of its eleven output forms:
SHA-256 fingerprints of every file produced from one fixed input. A change to
the export pipeline or a writer that alters a single output byte shows here.

The input has a permuting and flipping affine (so canonicalisation runs), a
mask with holes, a voxel whose FOD has no peak, mixed-sign and crossing FODs
and enough voxels for more than one fixel per voxel. Every value is built from
exact float32 arithmetic, independent of any library version."""

import hashlib
import os

import numpy as np
import pytest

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
     "ab9aeea5e5e3a7c100134cc50875420d0038cbf3a630c3d86dbcbff1ea785732"),
    ("tree", {"format": "tul-directory"},
     "6d17126ad24bcf0e6ff7e2eab81a00dc88ede619dfbc21441944df7d5cf5584c"),
    ("out.fz", {},
     "933572c1281e0ccd6eaf24230b78b3e584ea7b57abd615a7af3b90dc30912d86"),
    ("out.fib.gz", {},
     "3a38144de0e8a7f5de0a40cf571237dab327f2d9d6faa4f65d92d3698e32df70"),
    ("out.pam5", {},
     "884b2645a8a5a4c6405579e8ba4d2df3eba122cb9b3a47a012b6fa0ff80c1aba"),
    ("fixels-nifti", {"format": "mrtrix-fixel-dir", "fixel_container": "nifti"},
     "32af66e6e5ec67fab2a1a826d36d71c9948af58ef69cb5e6393cdbe674ea5bef"),
    ("fixels-mif", {"format": "mrtrix-fixel-dir", "fixel_container": "mif"},
     "f6caa64e890a26ec437195f7ae4d670bdd228ac2ca135079c9412363ae419ada"),
]


@pytest.mark.parametrize("name, kwargs, expected", FORMS, ids=[f[0] for f in FORMS])
def test_every_form_keeps_its_bytes(tmp_path, name, kwargs, expected):
    mask, wm, gm, csf, (rw, rg, rc) = fixed_inputs()
    target = tmp_path / name
    _orvane.ss3t_export(str(target), AFFINE, mask, wm, gm, csf, LMAX, rw, rg, rc, **kwargs)
    assert os.listdir(tmp_path) == [name]
    assert fingerprint(target) == expected
