"""Time per atom of compute_featomic_spherical (run by hand, release build).

The spherical expansion and the power spectrum (max_radial 6, max_angular 4,
cutoff 5, density width 0.3, 2 species) on 64 rattled rock-salt structures
of 64 atoms, and LODE (exponent 1, density width 1) on 16 structures of 32
atoms.
"""

import tracemalloc

import numpy as np
from bench_support import batch, best_of

import _nimbrel_native as nn

SPECIES = [11, 17]


def rock_salt(rng, cells, a=5.64):
    """NaCl, cells^3 conventional cells, atoms rattled by 0.05."""
    base = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
    grid = np.array([[i, j, k] for i in range(cells[0]) for j in range(cells[1]) for k in range(cells[2])])
    na = (base[None, :, :] + grid[:, None, :]).reshape(-1, 3)
    frac = np.concatenate([na, na + 0.5])
    numbers = np.array([SPECIES[0]] * len(na) + [SPECIES[1]] * len(na), np.int32)
    return numbers, frac * a + rng.normal(0, 0.05, frac.shape), np.diag(np.array(cells, float) * a)


def main():
    rng = np.random.default_rng(2024)
    dense = batch([rock_salt(rng, (2, 2, 2)) for _ in range(64)])
    small = batch([rock_salt(rng, (2, 2, 1)) for _ in range(16)])
    settings = dict(cutoff=5.0, max_radial=6, max_angular=4, density_width=0.3)
    cases = [
        ("spherical expansion", dense, lambda: nn.compute_featomic_spherical(*dense, SPECIES, **settings)),
        ("power spectrum", dense, lambda: nn.compute_featomic_spherical(*dense, SPECIES, kind=3, **settings)),
        (
            "LODE, exponent 1",
            small,
            lambda: nn.compute_featomic_spherical(
                *small, SPECIES, kind=4, exponent=1, **{**settings, "density_width": 1.0}
            ),
        ),
    ]
    for name, b, call in cases:
        n_atoms = len(b[0])
        tracemalloc.start()
        call()  # warm-up
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        t = best_of(3, call)
        print(f"{name:22s} {1e6 * t / n_atoms:9.1f} us per atom  ({t:.3f} s, {n_atoms} atoms, {peak / 2**20:.1f} MiB)")


if __name__ == "__main__":
    main()
