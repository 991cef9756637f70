"""SOAPTurbo timing by hand: microseconds per atom and peak memory.

    python bench/soap_turbo.py          # both cases, each in its own process
    python bench/soap_turbo.py CASE     # one case: uncompressed, trivial

alpha_max 8 for each of two species, l_max 8, rcut_hard 5 (soft region from
4), the polynomial basis, per-atom rows. Structures: the dense two-species
solid of bench/soap.py (bench_support.solid: simple-cubic packing at 2.3 A,
atoms displaced by up to 0.15 A), 64 structures of 64 atoms. Time is the best of three calls; peak
memory is the rise of the maximum resident set size during the first full
call after a small warm-up call.
"""

import os
import subprocess
import sys

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
from bench_support import batch, first_call_peak, solid

import _nimbrel_native as nn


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
    args = batch([solid(rng, (4, 4, 4)) for _ in range(64)])
    calc.compute(*batch([solid(rng, (2, 2, 2))] * 2))
    out, best, rise = first_call_peak(lambda: calc.compute(*args))
    n_atoms = len(args[0])
    print(
        f"{case:12s} atoms {n_atoms:5d}  features {out.shape[1]}  "
        f"{best / n_atoms * 1e6:8.1f} us/atom  total {best:6.3f} s  "
        f"peak +{rise:6.1f} MiB (result {out.nbytes / 2**20:.1f} MiB)"
    )


if __name__ == "__main__":
    if len(sys.argv) > 1:
        run_case(sys.argv[1])
    else:
        for case in ("uncompressed", "trivial"):
            subprocess.run([sys.executable, __file__, case], check=True)
