"""SOAPTurbo timing by hand: microseconds per atom and peak memory.

    python bench/soap_turbo.py          # both cases, each in its own process
    python bench/soap_turbo.py CASE     # one case: uncompressed, trivial

alpha_max 8 for each of two species, l_max 8, rcut_hard 5 (soft region from
4), the polynomial basis, per-atom rows. Structures: the dense two-species
solid of bench/soap.py (simple-cubic packing at 2.3 A, atoms displaced by up
to 0.15 A), 64 structures of 64 atoms. Time is the best of three calls; peak
memory is the rise of the maximum resident set size during the first full
call after a small warm-up call.
"""

import os
import resource
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

import _nimbrel_native as nn

SPACING = 2.3


def solid(rng, reps):
    grid = np.array([[i, j, k] for i in range(reps[0]) for j in range(reps[1]) for k in range(reps[2])], float)
    pos = grid * SPACING + rng.uniform(-0.15, 0.15, grid.shape)
    numbers = np.where(grid.sum(axis=1) % 2 == 0, 8, 12).astype(np.int32)
    return numbers, pos, np.diag(np.array(reps, float) * SPACING)


def flatten(structures):
    numbers = np.concatenate([s[0] for s in structures])
    positions = np.concatenate([s[1] for s in structures])
    cells = np.array([s[2] for s in structures])
    pbc = np.ones((len(structures), 3), np.int32)
    offsets = np.concatenate([[0], np.cumsum([len(s[0]) for s in structures])]).astype(np.int64)
    return numbers, positions, cells, pbc, offsets


def options(compression):
    o = nn.SoapTurboOptions()
    o.species = [8, 12]
    o.alpha_max = [8, 8]
    o.l_max = 8
    o.rcut_hard, o.rcut_soft, o.nf = 5.0, 4.0, 4.0
    o.atom_sigma_r = o.atom_sigma_t = [0.5, 0.5]
    o.atom_sigma_r_scaling = o.atom_sigma_t_scaling = [0.1, 0.1]
    o.amplitude_scaling = [1.0, 1.0]
    o.central_weight = [1.0, 1.0]
    o.compression = compression
    return o


def run_case(case):
    compression = {"uncompressed": "", "trivial": "trivial"}[case]
    rng = np.random.default_rng(7)
    calc = nn.SoapTurboCalculator(options(compression))
    args = flatten([solid(rng, (4, 4, 4)) for _ in range(64)])
    calc.compute(*flatten([solid(rng, (2, 2, 2))] * 2))
    base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t0 = time.perf_counter()
    out = calc.compute(*args)
    best = time.perf_counter() - t0
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    for _ in range(2):
        del out
        t0 = time.perf_counter()
        out = calc.compute(*args)
        best = min(best, time.perf_counter() - t0)
    n_atoms = len(args[0])
    print(
        f"{case:12s} atoms {n_atoms:5d}  features {out.shape[1]}  "
        f"{best / n_atoms * 1e6:8.1f} us/atom  total {best:6.3f} s  "
        f"peak +{(peak - base) / 1024:6.1f} MiB (result {out.nbytes / 2**20:.1f} MiB)"
    )


if __name__ == "__main__":
    if len(sys.argv) > 1:
        run_case(sys.argv[1])
    else:
        for case in ("uncompressed", "trivial"):
            subprocess.run([sys.executable, __file__, case], check=True)
