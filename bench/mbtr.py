"""Time per structure of MBTR (run by hand, release build).

64 rock-salt structures of 32 atoms (Na, Cl; a 2 x 2 x 1 supercell of the
conventional cube, atoms displaced at random by up to 0.1), grid_n 100,
sigma 0.05, exponential weighting (scale 0.5, threshold 1e-3), L2 rows:
the global two-body term of inverse distances and the global three-body
term of cosines.
"""

import numpy as np
from bench_support import batch, best_of, peak_rss_mib

import _nimbrel_native as nn

N_STRUCTURES = 64
A = 5.64
BASE = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])


def rock_salt(rng):
    cells = np.array([[i, j, 0] for i in range(2) for j in range(2)], dtype=float)
    na = (BASE[None] + cells[:, None]).reshape(-1, 3)
    cl = na + [0.5, 0, 0]
    frac = np.vstack([na, cl])
    z = np.array([11] * len(na) + [17] * len(cl), np.int32)
    r = frac * A + rng.uniform(-0.1, 0.1, frac.shape)
    return z, r, np.diag([2 * A, 2 * A, A])


def main():
    rng = np.random.default_rng(2024)
    b = batch([rock_salt(rng) for _ in range(N_STRUCTURES)])
    common = dict(weighting=1, scale=0.5, threshold=1e-3, normalization=1, grid_n=100, grid_sigma=0.05)
    cases = [
        ("two-body, inverse distance", dict(geometry=2, grid_min=0.0, grid_max=1.0)),
        ("three-body, cosine", dict(geometry=4, grid_min=-1.0, grid_max=1.0)),
    ]
    print(f"{N_STRUCTURES} structures of 32 atoms, single thread")
    for name, kw in cases:

        def call():
            return nn.compute_mbtr(*b, [11, 17], **common, **kw)

        call()  # warm-up
        t = best_of(3, call)
        peak = peak_rss_mib()
        print(
            f"{name:30s} {1e3 * t / N_STRUCTURES:9.3f} ms per structure  ({t:.3f} s per batch, peak RSS {peak:.0f} MiB)"
        )


if __name__ == "__main__":
    main()
