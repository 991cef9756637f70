"""Time per atom of compute_pyxtal (run by hand, release build).

64 structures of 32 to 64 atoms: the SO(3) power spectrum and the SO(4)
bispectrum (kind 2) at the default arguments, and the SO(3) power spectrum at
a degree where a third of the Bessel values come from the downward ratios.
"""

import tracemalloc

import numpy as np
from bench_support import batch, best_of, random_triclinic

import _nimbrel_native as nn

N_STRUCTURES = 64


def main():
    rng = np.random.default_rng(2024)
    sizes = rng.integers(32, 65, N_STRUCTURES)
    b = batch([random_triclinic(rng, int(n), species=(1, 6, 8, 14)) for n in sizes])
    n_atoms = len(b[0])
    cases = [
        ("SO(3), n_max 3, l_max 3", lambda: nn.compute_pyxtal(*b, kind=0)),
        ("SO(3), n_max 3, l_max 10", lambda: nn.compute_pyxtal(*b, kind=0, l_max=10)),
        ("SO(4), kind 2, 2J up to 6", lambda: nn.compute_pyxtal(*b, kind=2)),
        ("SO(4), kind 3, twojmax 6", lambda: nn.compute_pyxtal(*b, kind=3, twojmax=6)),
    ]
    print(f"{N_STRUCTURES} structures, {n_atoms} atoms")
    for name, call in cases:
        tracemalloc.start()
        call()  # warm-up
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        t = best_of(3, call)
        print(f"{name:28s} {1e6 * t / n_atoms:9.1f} us per atom  ({t:.3f} s per batch, result {peak / 2**20:.1f} MiB)")


if __name__ == "__main__":
    main()
