"""MTP descriptor throughput: microseconds per atom for each of the three modes,
on 64 structures of 32 to 64 atoms; with --loading, the time and peak memory
of loading MLIP-4 potentials whose bases are costly to compile or screen
(each in a child process).

Run by hand against a release build:  .venv/bin/python bench/mtp.py [--loading]
"""

import argparse
import json
import statistics
import subprocess
import sys
import tempfile

import numpy as np
from bench_support import batch, peak_rss_mib, random_cell, timings

import _nimbrel_native as nn
from mtp_potentials import (
    CYCLE4_RANK4,
    K4_RANK3,
    LADDER,
    coefficients,
    four_moments,
    mlip2_text,
    mlip4_document,
    one_species_document,
    one_vertex,
    write,
)


def structures(rng, count, lo, hi, volume_per_atom):
    return batch([random_cell(rng, int(rng.integers(lo, hi + 1)), (14, 8), volume_per_atom) for _ in range(count)])


LOAD_CHILD = """
import json, resource, sys, time
import _nimbrel_native as nn
o = nn.MtpOptions(); o.species = [14]; o.potential_path = sys.argv[1]
start = time.perf_counter()
try:
    outcome = "%d features" % nn.MtpCalculator(o).feature_count
except Exception as e:
    outcome = "%s: %s" % (type(e).__name__, e)
seconds = time.perf_counter() - start
# This process's own high-water mark: getrusage's maximum also counts the parent.
with open("/proc/self/status") as f:
    peak = next(int(line.split()[1]) for line in f if line.startswith("VmHWM")) / 1024
print(json.dumps([outcome, seconds, peak]))
"""

# (label, basis, is_orth, radial functions)
LOADING_CASES = [
    ("4-cycle of rank-4 vertices, double contractions, is_orth", [one_vertex(0), one_vertex(2), CYCLE4_RANK4], True, 1),
    ("complete graph of four rank-3 vertices, is_orth", [one_vertex(1), K4_RANK3], True, 1),
    ("one rank-19 vertex", [one_vertex(19)], False, 1),
    ("ranks 0 to 18", [one_vertex(r) for r in range(19)], False, 1),
    (
        "four moments with 8 * 10^7 direction-state pairs, beside single moments, is_orth",
        [four_moments(3)] + LADDER,
        True,
        3,
    ),
    # Two uncontracted moments: one dependency class of 3^8 components,
    # screened within the work budget, and of 3^10, refused as the
    # factorisation runs out of it.
    ("3^8 components of two rank-4 moments, is_orth", [[0, 0, 4, 0, 0, 4], one_vertex(0), one_vertex(2)], True, 1),
    ("3^10 components of two rank-5 moments, is_orth", [[0, 0, 5, 0, 0, 5], one_vertex(1), one_vertex(3)], True, 1),
]


def loading(repeats, timeout):
    with tempfile.TemporaryDirectory() as tmp:
        from pathlib import Path

        for label, basis, is_orth, radial_funcs in LOADING_CASES:
            path = write(Path(tmp) / "p.json", one_species_document(basis, is_orth, radial_funcs))
            runs = []
            for _ in range(repeats):
                try:
                    done = subprocess.run(
                        [sys.executable, "-c", LOAD_CHILD, path], capture_output=True, text=True, timeout=timeout
                    )
                    runs.append(json.loads(done.stdout))
                except subprocess.TimeoutExpired:
                    runs.append([f"still loading after {timeout} s", float(timeout), float("nan")])
            outcome, seconds, peak = min(runs, key=lambda r: r[1])
            print(f"{label}: {outcome}, best {seconds:.3f} s, peak RSS {peak:.0f} MiB")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--structures", type=int, default=64)
    parser.add_argument("--volume-per-atom", type=float, default=16.0)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--loading", action="store_true", help="time the loading of costly MLIP-4 bases instead")
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds before a load is given up")
    args = parser.parse_args()
    if args.loading:
        loading(args.repeats, args.timeout)
        return

    rng = np.random.default_rng(2024)
    arrays = structures(rng, args.structures, 32, 64, args.volume_per_atom)
    n_atoms = len(arrays[0])
    coeffs = coefficients(S=2, F=2, B=8, seed=1)
    with tempfile.TemporaryDirectory() as tmp:
        from pathlib import Path

        tmp = Path(tmp)
        modes = []
        for label, path, fields in (
            ("MLIP-2 (B 8, 12 moments, cutoff 5)", write(tmp / "p.mtp", mlip2_text(coeffs=coeffs, max_dist=5.0)), {}),
            (
                "MLIP-4 (B 8, 3 basis functions, cutoff 5)",
                write(
                    tmp / "p.json",
                    mlip4_document(
                        coeffs=coeffs,
                        radial_basis=["RadialBasisChebyshev", {"basis_size": 8, "mindist": 1.0, "maxdist": 5.0}],
                    ),
                ),
                {},
            ),
            ("built-in (B 8, P 1, rank 2, cutoff 5)", "", dict(max_dist=5.0, radial_basis_size=8)),
        ):
            o = nn.MtpOptions()
            o.species = [14, 8]
            o.potential_path = path
            for k, v in fields.items():
                setattr(o, k, v)
            modes.append((label, nn.MtpCalculator(o)))
        for label, calc in modes:
            calc.compute(*arrays)  # warm-up
            times = timings(args.repeats, lambda: calc.compute(*arrays))
            best, median = min(times), statistics.median(times)
            print(
                f"{label}: median {median / n_atoms * 1e6:.2f} us/atom, best {best / n_atoms * 1e6:.2f} us/atom "
                f"({n_atoms} atoms, {calc.feature_count} features)"
            )
    print(f"peak memory {peak_rss_mib():.1f} MiB")


if __name__ == "__main__":
    main()
