"""MTP descriptor throughput: microseconds per atom for each of the three modes,
on 64 structures of 32 to 64 atoms.

Run by hand against a release build:  .venv/bin/python bench/mtp.py
"""

import argparse
import os
import resource
import statistics
import sys
import tempfile
import time

import numpy as np

import _nimbrel_native as nn

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests"))
from mtp_potentials import coefficients, mlip2_text, mlip4_document, write  # noqa: E402


def structures(rng, count, lo, hi, volume_per_atom):
    numbers, positions, cells, offsets = [], [], [], [0]
    for _ in range(count):
        atoms = int(rng.integers(lo, hi + 1))
        while True:
            cell = np.eye(3) + 0.2 * rng.uniform(-1, 1, (3, 3))
            det = np.linalg.det(cell)
            if det > 0.5:
                break
        cell *= (atoms * volume_per_atom / det) ** (1 / 3)
        positions.append(rng.uniform(0, 1, (atoms, 3)) @ cell)
        numbers.append(rng.choice(np.array([14, 8], np.int32), atoms))
        cells.append(cell)
        offsets.append(offsets[-1] + atoms)
    return (
        np.concatenate(numbers).astype(np.int32),
        np.vstack(positions),
        np.array(cells),
        np.ones((count, 3), np.int32),
        np.array(offsets, np.int64),
    )


def peak_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--structures", type=int, default=64)
    parser.add_argument("--volume-per-atom", type=float, default=16.0)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()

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
            times = []
            for _ in range(args.repeats):
                start = time.perf_counter()
                calc.compute(*arrays)
                times.append(time.perf_counter() - start)
            best, median = min(times), statistics.median(times)
            print(
                f"{label}: median {median / n_atoms * 1e6:.2f} us/atom, best {best / n_atoms * 1e6:.2f} us/atom "
                f"({n_atoms} atoms, {calc.feature_count} features)"
            )
    print(f"peak memory {peak_mib():.1f} MiB")


if __name__ == "__main__":
    main()
