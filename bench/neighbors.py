"""Neighbour search throughput and peak memory (run by hand, not in CI).

    python bench/neighbors.py [--baseline OTHER_PYTHON] [--rounds N] [CASE ...]

Each case runs in its own process so that the peak resident size it reports
belongs to that case alone: "peak MB" is the growth of the peak resident set
over the size reached before the first search. "faults" are the minor page
faults of one call (the fewest over the repeats): pages the call touched for
the first time, such as fresh result buffers. With --baseline, every case
also runs under another interpreter (one whose environment has an older build
of the module installed), alternating with this one for N rounds (default 2;
the best of each side is kept), and both are printed side by side.
"""

import json
import os
import resource

# Idle BLAS threads spinning next to the timed loop only add noise.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import sys
import time

import numpy as np
from bench_support import baseline_arguments, fcc, peak_rss_mib, random_triclinic, run_case_in_process  # noqa: E402

import _nimbrel_native as nn  # noqa: E402


def fcc_block(a, reps):
    base = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
    grid = np.stack(np.meshgrid(*(np.arange(r) for r in reps), indexing="ij"), -1).reshape(-1, 1, 3)
    frac = (base[None] + grid).reshape(-1, 3)
    return np.full(len(frac), 13, np.int32), frac * a, np.diag(np.array(reps, float) * a)


def structures(case):
    if case == "fcc20k":
        return [fcc_block(4.05, (25, 20, 10))], 5.0
    if case == "fcc500":
        return [fcc_block(4.05, (5, 5, 5))], 5.0
    if case == "fcc100k":
        return [fcc_block(4.05, (50, 25, 20))], 5.0
    if case == "dilute":
        rng = np.random.default_rng(7)
        return [(np.ones(200, np.int32), rng.uniform(0, 60, (200, 3)), np.eye(3) * 60.0)], 5.0
    if case == "vacuum":  # a molecule in a big box
        rng = np.random.default_rng(8)
        return [(np.ones(12, np.int32), 1000.0 + rng.uniform(0, 6, (12, 3)), np.eye(3) * 3000.0)], 5.0
    if case == "onebox":
        return [(np.ones(1, np.int32), np.full((1, 3), 1.0), np.eye(3) * 2000.0)], 5.0
    if case == "tinycut":
        return [(np.ones(1, np.int32), np.full((1, 3), 1.0), np.eye(3) * 10.0)], 0.03
    if case.startswith("unwrap"):  # two atoms many cell lengths apart
        cells = int(case[6:])
        return [
            (np.ones(2, np.int32), np.array([[1.0, 2, 3], np.array([1.5, 2, 3]) + 10.0 * cells]), np.eye(3) * 10.0)
        ], 4.0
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
    before = peak_rss_mib()
    best = float("inf")
    faults = None
    pairs = 0
    for _ in range(repeat):
        minflt = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
        start = time.perf_counter()
        pairs = 0
        # One search per structure over its own view, as the calculators do.
        for z, r, c in prepared:
            pairs += len(nn.build_neighbor_graph(z, r, c, pbc, cutoff)[1])
        best = min(best, time.perf_counter() - start)
        touched = resource.getrusage(resource.RUSAGE_SELF).ru_minflt - minflt
        faults = touched if faults is None else min(faults, touched)
    atoms = sum(len(z) for z, _, _ in prepared)
    return dict(
        case=case,
        atoms=atoms,
        structures=len(prepared),
        pairs=pairs,
        seconds=best,
        pairs_per_s=pairs / best,
        peak_mb=peak_rss_mib() - before,
        faults=faults,
    )


CASES = [
    ("fcc500", "FCC 500 atoms (5 x 5 x 5), cutoff 5"),
    ("fcc20k", "FCC 20,000 atoms (25 x 20 x 10), cutoff 5"),
    ("fcc100k", "FCC 100,000 atoms (50 x 25 x 20), cutoff 5"),
    ("dilute", "200 atoms in a 60 A cube, cutoff 5"),
    ("vacuum", "12 atoms in a 3,000 A cube, cutoff 5"),
    ("onebox", "1 atom in a 2,000 A cube, cutoff 5"),
    ("tinycut", "1 atom in a 10 A cube, cutoff 0.03"),
    ("unwrap50", "2 atoms 50 cells apart (diagonal), cutoff 4"),
    ("unwrap100", "2 atoms 100 cells apart (diagonal), cutoff 4"),
    ("unwrap300", "2 atoms 300 cells apart (diagonal), cutoff 4"),
    ("fcc10", "FCC Al 4,000 atoms, cutoff 6"),
    ("batch", "64 random triclinic x 64 atoms, cutoff 6"),
    ("fcc5", "FCC Al 500 atoms (scaling)"),
    ("fcc7", "FCC Al 1,372 atoms (scaling)"),
    ("fcc13", "FCC Al 8,788 atoms (scaling)"),
    ("fcc17", "FCC Al 19,652 atoms (scaling)"),
]


def run_case(python, case):
    return run_case_in_process(python, __file__, case)


def cells(r):
    if "error" in r:
        return f"{r['error']:>45s}"
    per_atom = 1e6 * r["seconds"] / max(r["atoms"], 1)
    return (
        f"{1e3 * r['seconds']:9.2f} {per_atom:8.3f} {r['pairs_per_s'] / 1e6:9.2f} {r['peak_mb']:8.1f} {r['faults']:7d}"
    )


def main():
    args = sys.argv[1:]
    if len(args) == 2 and args[0] == "--case":
        print(json.dumps(run(args[1], repeat=5)))
        return
    baseline, rounds, args = baseline_arguments(args, 2)
    chosen = [(c, label) for c, label in CASES if not args or c in args]
    head = f"{'ms':>9s} {'us/atom':>8s} {'Mpairs/s':>9s} {'peak MB':>8s} {'faults':>7s}"
    print(f"{'case':44s} {'atoms':>7s} {'pairs':>10s} {head}" + (f"   baseline: {head}" if baseline else ""))
    for case, label in chosen:
        r = run_case(sys.executable, case)
        line = f"{label:44s} {r.get('atoms', 0):7d} {r.get('pairs', 0):10d} {cells(r)}"
        if baseline:
            b = run_case(baseline, case)
            # Further rounds alternate, so drift in machine load hits both sides.
            for _ in range(rounds - 1):
                for x, y in ((r, run_case(sys.executable, case)), (b, run_case(baseline, case))):
                    if "seconds" in x and "seconds" in y:
                        x["seconds"] = min(x["seconds"], y["seconds"])
                        x["pairs_per_s"] = x["pairs"] / x["seconds"]
                        x["faults"] = min(x["faults"], y["faults"])
            line = f"{label:44s} {r.get('atoms', 0):7d} {r.get('pairs', 0):10d} {cells(r)}   baseline: {cells(b)}"
        print(line, flush=True)


if __name__ == "__main__":
    main()
