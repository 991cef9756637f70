"""ACSF timing and peak memory (run by hand with the release build).

    python bench/acsf.py            both cases, each in a fresh process
    python bench/acsf.py batch      64 structures of 64 atoms
    python bench/acsf.py single     one structure of 2,000 atoms

Dense FCC aluminium (a = 4.05, about 54 neighbours within r_cut = 6) with
small random displacements and two species; 8 G2, 4 G3, 8 G4 and 8 G5
functions. Peak memory is the process's peak resident set, shown with the
level reached before the first compute call.
"""

import os
import subprocess
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
from bench_support import FCC_SPECIES, batch, fcc_block, peak_rss_mib, timings_with_result

import _nimbrel_native as nn

R_CUT = 6.0
SPECIES = list(FCC_SPECIES)


def options():
    o = nn.AcsfOptions()
    o.species = SPECIES
    o.r_cut = R_CUT
    o.g2_params = [x for eta in (0.05, 0.5) for rs in (0.0, 2.0, 3.0, 4.5) for x in (eta, rs)]
    o.g3_params = [0.5, 1.0, 1.5, 2.0]
    angular = [x for eta in (0.005, 0.05) for zeta in (1.0, 4.0) for lam in (-1.0, 1.0) for x in (eta, zeta, lam)]
    o.g4_params = list(angular)
    o.g5_params = list(angular)
    o.n_g2, o.n_g3, o.n_g4, o.n_g5 = 8, 4, 8, 8
    return o


def run(case):
    rng = np.random.default_rng(0)
    if case == "batch":
        structures = [fcc_block(rng, (2, 2, 4)) for _ in range(64)]
    else:
        structures = [fcc_block(rng, (5, 10, 10))]
    arrays = batch(structures)
    n_atoms = len(arrays[0])
    calc = nn.AcsfCalculator(options())
    before = peak_rss_mib()
    times, out = timings_with_result(3 if case == "batch" else 2, lambda: calc.compute(*arrays))
    best = min(times)
    assert out.shape == (n_atoms, calc.feature_count) and np.all(np.isfinite(out))
    label = "64 x 64 atoms" if case == "batch" else "1 x 2000 atoms"
    print(
        f"{label:>15}: {best / n_atoms * 1e6:8.1f} us/atom  ({best * 1e3:.1f} ms per call, "
        f"{calc.feature_count} features)  peak RSS {peak_rss_mib():.1f} MiB "
        f"(before compute {before:.1f} MiB)"
    )


def main():
    if len(sys.argv) > 1:
        run(sys.argv[1])
        return
    for case in ("batch", "single"):
        subprocess.run([sys.executable, os.path.abspath(__file__), case], check=True)


if __name__ == "__main__":
    main()
