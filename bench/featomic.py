"""Time per atom of compute_featomic_spherical (run by hand, release build).

    python bench/featomic.py [--baseline OTHER_PYTHON] [--rounds N] [CASE ...]

The spherical expansion and the power spectrum (max_radial 6, max_angular 4,
cutoff 5, density width 0.3, 2 species) on 64 rattled rock-salt structures
of 64 atoms, the same at the larger bases (max_radial 8 and 12 with
max_angular 4, max_radial 6 with max_angular 8), the expansion by pair with
the same settings on 16 structures of 32 atoms, and LODE (exponent 1,
density width 1, k_cutoff 2.5, radial radius 5) on those 16 structures and
on 16 structures of 8 atoms, once with one cell for all and once with a cell
of its own for each (scaled by 1 + i/1000), since structures that follow one
another with the same cell share its terms.

Each case runs in its own process. With --baseline, every case also runs
under another interpreter (one whose environment has an older build of the
module installed); the two alternate for N rounds (default 3), each side
keeps its best time, and the last column is this build's time over the
baseline's.
"""

import json
import os

# Idle BLAS threads spinning next to the timed loop only add noise.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
import sys
import tracemalloc

import numpy as np
from bench_support import baseline_arguments, batch, best_of, run_case_in_process

import _nimbrel_native as nn

SPECIES = [11, 17]
SETTINGS = dict(cutoff=5.0, max_radial=6, max_angular=4, density_width=0.3)


def rock_salt(rng, cells, a=5.64):
    """NaCl, cells^3 conventional cells, atoms rattled by 0.05."""
    base = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
    grid = np.array([[i, j, k] for i in range(cells[0]) for j in range(cells[1]) for k in range(cells[2])])
    na = (base[None, :, :] + grid[:, None, :]).reshape(-1, 3)
    frac = np.concatenate([na, na + 0.5])
    numbers = np.array([SPECIES[0]] * len(na) + [SPECIES[1]] * len(na), np.int32)
    return numbers, frac * a + rng.normal(0, 0.05, frac.shape), np.diag(np.array(cells, float) * a)


def batches():
    rng = np.random.default_rng(2024)
    dense = batch([rock_salt(rng, (2, 2, 2)) for _ in range(64)])
    small = batch([rock_salt(rng, (2, 2, 1)) for _ in range(16)])
    return dense, small


# The larger bases: (max_radial, max_angular) by case-name suffix.
LARGER = {"r8": (8, 4), "r12": (12, 4), "r6l8": (6, 8)}

CASES = [
    ("expansion", "spherical expansion"),
    ("power", "power spectrum"),
    *[(f"expansion_{k}", f"expansion {r}/{l}") for k, (r, l) in LARGER.items()],
    *[(f"power_{k}", f"power spectrum {r}/{l}") for k, (r, l) in LARGER.items()],
    ("by_pair", "expansion by pair"),
    ("lode", "LODE, exponent 1"),
]


# LODE by structure size: the cost per atom is dominated by the sums over
# the reciprocal vectors, whose count grows with the cell.
def lode_small_cells(own_cells):
    rng = np.random.default_rng(2025)
    out = []
    for i in range(16):
        z, r, cell = rock_salt(rng, (1, 1, 1))
        scale = 1.0 + i / 1000 if own_cells else 1.0
        out.append((z, r * scale, cell * scale))
    return batch(out)


LODE_CASES = [("lode_8", "LODE, 8 atoms"), ("lode_8_cells", "LODE 8 atoms, 16 cells")]
CASES += LODE_CASES


def lode_call_for(case):
    small = lode_small_cells(case == "lode_8_cells")
    return small, lambda: nn.compute_featomic_spherical(
        *small, SPECIES, kind=4, exponent=1, k_cutoff=2.5, radial_radius=5.0, **{**SETTINGS, "density_width": 1.0}
    )


def call_for(case):
    if case in dict(LODE_CASES):
        return lode_call_for(case)
    dense, small = batches()
    kind_name, _, size = case.partition("_")
    if size in LARGER:
        r, l = LARGER[size]
        settings = {**SETTINGS, "max_radial": r, "max_angular": l}
        kind = 3 if kind_name == "power" else 0
        return dense, lambda: nn.compute_featomic_spherical(*dense, SPECIES, kind=kind, **settings)
    if case == "expansion":
        return dense, lambda: nn.compute_featomic_spherical(*dense, SPECIES, **SETTINGS)
    if case == "power":
        return dense, lambda: nn.compute_featomic_spherical(*dense, SPECIES, kind=3, **SETTINGS)
    if case == "by_pair":
        return small, lambda: nn.compute_featomic_spherical_by_pair(*small, SPECIES, **SETTINGS)
    return small, lambda: nn.compute_featomic_spherical(
        *small, SPECIES, kind=4, exponent=1, **{**SETTINGS, "density_width": 1.0}
    )


def run(case, repeat=5):
    b, call = call_for(case)
    tracemalloc.start()
    call()  # warm-up: fills the thread's bases and LODE integrals
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return dict(seconds=best_of(repeat, call), atoms=len(b[0]), peak_mib=peak / 2**20)


def run_case(python, case):
    return run_case_in_process(python, __file__, case)


def best(results):
    good = [r for r in results if "seconds" in r]
    return min(good, key=lambda r: r["seconds"]) if good else results[0]


def cells(r):
    if "error" in r:
        return f"{r['error']:>40s}"
    per_atom = 1e6 * r["seconds"] / r["atoms"]
    return f"{per_atom:9.2f} us/atom ({r['seconds']:.3f} s, {r['atoms']} atoms, {r['peak_mib']:.1f} MiB)"


def main():
    args = sys.argv[1:]
    if len(args) == 2 and args[0] == "--case":
        print(json.dumps(run(args[1])))
        return
    baseline, rounds, args = baseline_arguments(args, 3)
    for case, label in CASES:
        if args and case not in args:
            continue
        if not baseline:
            print(f"{label:22s} {cells(run_case(sys.executable, case))}", flush=True)
            continue
        ours, theirs = [], []
        for _ in range(rounds):
            ours.append(run_case(sys.executable, case))
            theirs.append(run_case(baseline, case))
        r, b = best(ours), best(theirs)
        ratio = f"{r['seconds'] / b['seconds']:6.3f}" if "seconds" in r and "seconds" in b else "     -"
        print(f"{label:22s} {cells(r)}   baseline: {cells(b)}   ratio {ratio}", flush=True)


if __name__ == "__main__":
    main()
