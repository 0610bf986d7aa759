"""Time of `ss3t_fit` against one MRtrix3 `dwi2fod msmt_csd` WM+CSF pass on
the same simulated single-shell series (512 voxels, 6 b=0 + 60 volumes at
b=1000: crossing and single fibres with grey matter and CSF partial volume,
1 % noise).

Not a test: run it by hand (python3 bench/bench_ss3t.py [--voxels N]) with
the module on the path (ORVANE_BUILD_DIR=build/release, the build tree scripts/setup.sh
makes, or build/dev of a development build; without it the installed one).
Ours and the peer run interleaved, best of --repeat, at 1 and 8 threads.
Peak memory: the resident-set peak of a fresh interpreter holding only the
inputs during our call, and of the dwi2fod process (GNU time).
"""

import os

for _var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[_var] = "1"

import argparse
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
from scipy.special import eval_legendre

sys.path.insert(0, str(Path(__file__).resolve().parent))
from common import fibonacci_directions, use_build_tree  # noqa: E402

use_build_tree()
import _orvane  # noqa: E402

B = 1000.0
WM_TENSOR = (1.7e-3, 0.3e-3)  # axial, radial diffusivity (mm²/s)
GM_ADC, CSF_ADC = 0.8e-3, 3.0e-3
GM_S0, CSF_S0 = 1.1, 3.0


def zonal_row(profile, lmax):
    """Response coefficients of an axially symmetric profile f(cos θ): the
    m = 0 SH coefficients 2π ∫ f(μ) √((2l+1)/4π) P_l(μ) dμ, l = 0, 2, ..."""
    mu, w = np.polynomial.legendre.leggauss(64)
    f = profile(mu)
    return np.array([2.0 * np.pi * np.sum(w * f * np.sqrt((2 * l + 1) / (4 * np.pi)) * eval_legendre(l, mu))
                     for l in range(0, lmax + 1, 2)])


def responses(lmax=8):
    ax, rad = WM_TENSOR
    wm_dwi = zonal_row(lambda mu: np.exp(-B * (rad + (ax - rad) * mu * mu)), lmax)
    wm_b0 = np.zeros_like(wm_dwi)
    wm_b0[0] = np.sqrt(4 * np.pi)
    iso = np.sqrt(4 * np.pi)
    gm = np.array([[GM_S0 * iso], [GM_S0 * iso * np.exp(-B * GM_ADC)]])
    csf = np.array([[CSF_S0 * iso], [CSF_S0 * iso * np.exp(-B * CSF_ADC)]])
    return (np.vstack([wm_b0, wm_dwi]), lmax), (gm, 0), (csf, 0)


def series(n_voxels, seed=0):
    rng = np.random.default_rng(seed)
    dirs = fibonacci_directions(60)
    bvecs = np.vstack([np.zeros((6, 3)), dirs])
    bvals = np.r_[np.zeros(6), np.full(60, B)]
    ax, rad = WM_TENSOR
    signals = np.empty((n_voxels, len(bvals)))
    for v in range(n_voxels):
        fibres = rng.normal(size=(rng.integers(1, 3), 3))
        fibres /= np.linalg.norm(fibres, axis=1)[:, None]
        f_wm, f_gm, f_csf = rng.dirichlet([4.0, 2.0, 1.0])
        wm = np.mean([np.exp(-B * (rad + (ax - rad) * (dirs @ f) ** 2)) for f in fibres], axis=0)
        s = np.empty(len(bvals))
        s[:6] = f_wm + f_gm * GM_S0 + f_csf * CSF_S0
        s[6:] = f_wm * wm + f_gm * GM_S0 * np.exp(-B * GM_ADC) + f_csf * CSF_S0 * np.exp(-B * CSF_ADC)
        signals[v] = s * 1000.0
    signals *= 1.0 + 0.01 * rng.standard_normal(signals.shape)
    side = int(round(n_voxels ** (1 / 3)))
    shape = (side, side, n_voxels // (side * side)) if side**3 == n_voxels else (n_voxels, 1, 1)
    data = signals.reshape(*shape, len(bvals)).astype(np.float32)
    return data, bvals, bvecs, np.ones(shape, bool)


_PEAK_SCRIPT = """
import sys
import numpy as np
sys.path[:0] = sys.argv[3:]
import _orvane
def rss():
    with open("/proc/self/status") as status:
        fields = dict(line.split(":", 1) for line in status)
    return int(fields["VmRSS"].split()[0]) / 1024, int(fields["VmHWM"].split()[0]) / 1024
a = np.load(sys.argv[1])
wm, gm, csf = (a["wm"], int(a["wm_lmax"])), (a["gm"], 0), (a["csf"], 0)
with open("/proc/self/clear_refs", "w") as refs:
    refs.write("5")
start, _ = rss()
_orvane.ss3t_fit(a["data"], a["bvals"], a["bvecs"], a["mask"], wm, gm, csf, n_threads=int(sys.argv[2]))
print(rss()[1] - start, rss()[1])
"""


def our_peak(inputs, threads):
    paths = [str(Path(_orvane.__file__).parent)]
    out = subprocess.run([sys.executable, "-c", _PEAK_SCRIPT, str(inputs), str(threads), *paths],
                         check=True, capture_output=True, text=True)
    above, total = out.stdout.split()[-2:]
    return float(above), float(total)


def write_peer_inputs(workdir, data, bvals, bvecs, mask, wm, csf):
    import nibabel as nib

    nib.save(nib.Nifti1Image(data, np.eye(4)), workdir / "dwi.nii")
    nib.save(nib.Nifti1Image(mask.astype(np.uint8), np.eye(4)), workdir / "mask.nii")
    np.savetxt(workdir / "grad.b", np.c_[bvecs, bvals], fmt="%.10f")
    np.savetxt(workdir / "wm.txt", wm[0], fmt="%.10g")
    np.savetxt(workdir / "csf.txt", csf[0], fmt="%.10g")


def peer_run(workdir, threads):
    """One dwi2fod msmt_csd WM+CSF pass: wall time and peak RSS (MiB)."""
    gnu_time = ["/usr/bin/time", "-f", "%M"] if Path("/usr/bin/time").exists() else []
    w = str(workdir)
    t0 = time.perf_counter()
    done = subprocess.run([*gnu_time, "dwi2fod", "-quiet", "-force", "-nthreads", str(threads), "-grad",
                           f"{w}/grad.b", "-mask", f"{w}/mask.nii", "msmt_csd", f"{w}/dwi.nii",
                           f"{w}/wm.txt", f"{w}/wm_fod.nii", f"{w}/csf.txt", f"{w}/csf_fod.nii"],
                          check=True, stderr=subprocess.PIPE, text=True)
    elapsed = time.perf_counter() - t0
    peak = float(done.stderr.split()[-1]) / 1024 if gnu_time else float("nan")
    return elapsed, peak


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--voxels", type=int, default=512)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    data, bvals, bvecs, mask = series(args.voxels)
    wm, gm, csf = responses()
    have_peer = shutil.which("dwi2fod") is not None
    print(f"{int(mask.sum())} voxels x {len(bvals)} volumes, lmax 8; peer: "
          f"{'dwi2fod msmt_csd (WM+CSF)' if have_peer else 'not installed'}")
    with tempfile.TemporaryDirectory(prefix="bench_ss3t_") as tmp:
        workdir = Path(tmp)
        np.savez(workdir / "inputs.npz", data=data, bvals=bvals, bvecs=bvecs, mask=mask, wm=wm[0],
                 wm_lmax=wm[1], gm=gm[0], csf=csf[0])
        if have_peer:
            write_peer_inputs(workdir, data, bvals, bvecs, mask, wm, csf)
            peer_run(workdir, 1)  # warm the page cache
        results = {}
        for threads in (1, 8):
            ours, peer, peer_peak = [], [], float("nan")
            for _ in range(args.repeat):
                t0 = time.perf_counter()
                results[threads] = _orvane.ss3t_fit(data, bvals, bvecs, mask, wm, gm, csf, n_threads=threads)
                ours.append(time.perf_counter() - t0)
                if have_peer:
                    elapsed, peer_peak = peer_run(workdir, threads)
                    peer.append(elapsed)
            above, total = our_peak(workdir / "inputs.npz", threads)
            line = f"threads {threads}: ss3t_fit {min(ours):7.3f} s"
            if have_peer:
                line += f"   dwi2fod msmt_csd {min(peer):7.3f} s   ours/peer {min(ours) / min(peer):5.2f}x"
            print(line)
            print(f"           peak memory: ours +{above:.0f} MiB above the inputs ({total:.0f} MiB process)"
                  + (f", dwi2fod {peer_peak:.0f} MiB" if have_peer else ""))
        same = all(results[1][k].tobytes() == results[8][k].tobytes() for k in ("wm", "gm", "csf"))
        print(f"identical maps at 1 and 8 threads: {same}")


if __name__ == "__main__":
    main()
