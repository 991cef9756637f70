"""SOAP timing by hand: microseconds per atom and peak memory.

    python bench/soap.py            # every case, each in its own process
    python bench/soap.py CASE       # one case: gto-batch, gto-large, poly-batch, poly-large
    python bench/soap.py sweep      # Gto batch at n_max 4 and 8, l_max 3 .. 10

Gto basis n_max 8, l_max 6, r_cut 5, sigma 0.5, two species, compression Off,
per-atom rows; the Polynomial basis on a 100-point grid. Structures: a dense
two-species solid (simple-cubic packing at 2.3 A, 0.08 atoms/A^3, atoms
displaced by up to 0.15 A), as a batch of 64 structures of 64 atoms and as
one structure of 2,000 atoms. Peak memory is the process's maximum resident
set size during the first full call minus the size after warming up with a
small call (the result array is part of it); time is the best of three calls.
The sweep runs the batch case in one process for every (n_max, l_max) and
reports the best of five calls.
"""

import math
import os
import subprocess
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
from bench_support import batch, best_of, first_call_peak, solid

import _nimbrel_native as nn

N_MAX, L_MAX, R_CUT, SIGMA = 8, 6, 5.0, 0.5


def gto_basis(n, lmax, r_cut):
    """Primitives r^l exp(-a r^2) with widths spread over the cutoff (slightly
    different per degree), mixed into an orthonormal set per degree."""
    alphas, betas = [], []
    for l in range(lmax + 1):
        r = r_cut * (np.arange(n) + 1.0) / n * (1.0 + 0.02 * l)
        a = 1.0 / (2.0 * r * r)
        s = math.gamma(l + 1.5) / (2.0 * (a[:, None] + a[None, :]) ** (l + 1.5))
        vals, vecs = np.linalg.eigh(s)
        alphas.extend(a)
        betas.extend((vecs @ np.diag(vals**-0.5) @ vecs.T).ravel())
    return alphas, betas


def options(basis, n_max=N_MAX, l_max=L_MAX):
    o = nn.SoapOptions()
    o.species = [8, 12]
    o.species_weights = [1.0, 1.0]
    o.n_max, o.l_max, o.r_cut, o.sigma = n_max, l_max, R_CUT, SIGMA
    o.compression = 0
    if basis == "gto":
        o.alphas, o.betas = gto_basis(n_max, l_max, R_CUT)
    else:
        o.radial_basis = 1
        grid = np.linspace(0.0, R_CUT, 100)
        o.radial_grid = grid
        o.radial_weights = np.full(100, grid[1])
        centres = np.linspace(0.5, R_CUT - 0.5, n_max)
        o.radial_values = np.exp(-((grid[None, :] - centres[:, None]) ** 2) / 0.5).ravel()
    return o


def run_case(case):
    basis, size = case.split("-")
    rng = np.random.default_rng(7)
    calc = nn.SoapCalculator(options(basis))
    structures = [solid(rng, (4, 4, 4)) for _ in range(64)] if size == "batch" else [solid(rng, (10, 10, 20))]
    args = batch(structures)
    calc.compute(*batch([solid(rng, (2, 2, 2))] * 2), inner_average=False)
    out, best, rise = first_call_peak(lambda: calc.compute(*args, inner_average=False))
    n_atoms = len(args[0])
    print(
        f"{case:11s} atoms {n_atoms:5d}  features {out.shape[1]}  "
        f"{best / n_atoms * 1e6:8.1f} us/atom  total {best:6.3f} s  "
        f"peak +{rise:6.1f} MiB (result {out.nbytes / 2**20:.1f} MiB)"
    )


def sweep():
    rng = np.random.default_rng(7)
    args = batch([solid(rng, (4, 4, 4)) for _ in range(64)])
    n_atoms = len(args[0])
    for n_max in (4, 8):
        line = []
        for l_max in range(3, 11):
            calc = nn.SoapCalculator(options("gto", n_max, l_max))
            calc.compute(*args, inner_average=False)
            best = best_of(5, lambda: calc.compute(*args, inner_average=False))
            line.append(f"{best / n_atoms * 1e6:6.1f}")
        print(f"n_max {n_max}  l_max 3..10 us/atom: " + " ".join(line), flush=True)


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "sweep":
        sweep()
    elif len(sys.argv) > 1:
        run_case(sys.argv[1])
    else:
        for case in ("gto-batch", "gto-large", "poly-batch", "poly-large"):
            subprocess.run([sys.executable, __file__, case], check=True)
