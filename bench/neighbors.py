"""Neighbour search throughput and peak memory (run by hand, not in CI).

    python bench/neighbors.py

Each case runs in its own process so that the peak resident size it reports
belongs to that case alone: "peak MB" is the growth of the peak resident set
over the size reached before the first search.
"""

import json
import os

# Idle BLAS threads spinning next to the timed loop only add noise.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import resource
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import _nimbrel_native as nn  # noqa: E402
from structures import fcc, random_triclinic  # noqa: E402


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def structures(case):
    if case.startswith("fcc"):
        reps = int(case[3:])
        numbers, positions, cell = fcc(4.05, reps=reps)
        return [(numbers, positions, cell)], 6.0
    rng = np.random.default_rng(2024)
    return [random_triclinic(rng, 64, skew=0.4) for _ in range(64)], 6.0


def run(case, repeat):
    batch, cutoff = structures(case)
    pbc = np.ones(3, np.int32)
    prepared = [
        (np.ascontiguousarray(z, np.int32), np.ascontiguousarray(r, np.float64), np.ascontiguousarray(c, np.float64))
        for z, r, c in batch
    ]
    before = peak_mb()
    best = float("inf")
    pairs = 0
    for _ in range(repeat):
        start = time.perf_counter()
        pairs = 0
        # One search per structure over its own view, as the calculators do.
        for z, r, c in prepared:
            pairs += len(nn.build_neighbor_graph(z, r, c, pbc, cutoff)[1])
        best = min(best, time.perf_counter() - start)
    atoms = sum(len(z) for z, _, _ in prepared)
    return dict(
        case=case,
        atoms=atoms,
        structures=len(prepared),
        pairs=pairs,
        seconds=best,
        pairs_per_s=pairs / best,
        peak_mb=peak_mb() - before,
    )


CASES = [
    ("fcc10", "FCC Al 4,000 atoms, cutoff 6"),
    ("batch", "64 random triclinic x 64 atoms, cutoff 6"),
    ("fcc5", "FCC Al 500 atoms (scaling)"),
    ("fcc7", "FCC Al 1,372 atoms (scaling)"),
    ("fcc13", "FCC Al 8,788 atoms (scaling)"),
    ("fcc17", "FCC Al 19,652 atoms (scaling)"),
]


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--case":
        print(json.dumps(run(sys.argv[2], repeat=5)))
        return
    print(f"{'case':44s} {'atoms':>7s} {'pairs':>10s} {'ms':>9s} {'Mpairs/s':>9s} {'peak MB':>8s}")
    for case, label in CASES:
        out = subprocess.run(
            [sys.executable, __file__, "--case", case], check=True, capture_output=True, text=True
        ).stdout
        r = json.loads(out)
        print(
            f"{label:44s} {r['atoms']:7d} {r['pairs']:10d} {1e3 * r['seconds']:9.2f} "
            f"{r['pairs_per_s'] / 1e6:9.2f} {r['peak_mb']:8.1f}"
        )


if __name__ == "__main__":
    main()
