"""QUORL-MLFF timing and peak memory (run by hand with the release build).

    python bench/quorl.py

64 structures of 64 atoms: dense FCC aluminium blocks (a = 4.05, about 54
neighbours within the default r_cut = 6) with small random displacements and
two species, at the default options (n_radial 8, l_max 4: 518 features).
Peak memory is the process's peak resident set, shown with the level reached
before the first compute call.
"""

import os
import resource
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

import _nimbrel_native as nn  # noqa: E402
from structures import batch  # noqa: E402

A = 4.05
SPECIES = [13, 29]


def fcc_block(rng, reps):
    base = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
    grid = np.array([[i, j, k] for i in range(reps[0]) for j in range(reps[1]) for k in range(reps[2])])
    frac = (base[None] + grid[:, None]).reshape(-1, 3) / np.asarray(reps)
    frac = frac + rng.normal(scale=0.01, size=frac.shape)
    cell = np.diag(np.asarray(reps, float) * A)
    numbers = rng.choice(np.asarray(SPECIES, np.int32), len(frac)).astype(np.int32)
    return numbers, frac @ cell, cell


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def main():
    rng = np.random.default_rng(0)
    arrays = batch([fcc_block(rng, (2, 2, 4)) for _ in range(64)])
    n_atoms = len(arrays[0])
    options = nn.QUORLMlffOptions()
    options.species = SPECIES
    t0 = time.perf_counter()
    calc = nn.QUORLMlffCalculator(options)
    build = time.perf_counter() - t0
    before = peak_rss_mib()
    best = float("inf")
    for _ in range(3):
        t0 = time.perf_counter()
        out = calc.compute(*arrays)
        best = min(best, time.perf_counter() - t0)
    assert out.shape == (n_atoms, calc.feature_count) and np.all(np.isfinite(out))
    print(
        f"64 x 64 atoms: {best / n_atoms * 1e6:8.1f} us/atom  ({best * 1e3:.1f} ms per call, "
        f"{calc.feature_count} features; construction {build * 1e3:.1f} ms)  "
        f"peak RSS {peak_rss_mib():.1f} MiB (before compute {before:.1f} MiB)"
    )


if __name__ == "__main__":
    main()
