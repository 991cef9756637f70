"""QUORL-MLFF timing and peak memory (run by hand with the release build).

    python bench/quorl.py

64 structures of 64 atoms: dense FCC aluminium blocks (a = 4.05, about 54
neighbours within the default r_cut = 6) with small random displacements and
two species, at the default options (n_radial 8, l_max 4: 518 features).
Peak memory is the process's peak resident set, shown with the level reached
before the first compute call.
"""

import os
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np
from bench_support import FCC_SPECIES, batch, fcc_block, peak_rss_mib, timings_with_result

import _nimbrel_native as nn

SPECIES = list(FCC_SPECIES)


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
    times, out = timings_with_result(3, lambda: calc.compute(*arrays))
    best = min(times)
    assert out.shape == (n_atoms, calc.feature_count) and np.all(np.isfinite(out))
    print(
        f"64 x 64 atoms: {best / n_atoms * 1e6:8.1f} us/atom  ({best * 1e3:.1f} ms per call, "
        f"{calc.feature_count} features; construction {build * 1e3:.1f} ms)  "
        f"peak RSS {peak_rss_mib():.1f} MiB (before compute {before:.1f} MiB)"
    )


if __name__ == "__main__":
    main()
