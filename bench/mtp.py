"""MTP descriptor throughput: microseconds per atom for each of the three modes,
on 64 structures of 32 to 64 atoms.

Run by hand against a release build:  .venv/bin/python bench/mtp.py
"""

import argparse
import statistics
import tempfile

import numpy as np
from bench_support import batch, peak_rss_mib, random_cell, timings

import _nimbrel_native as nn
from mtp_potentials import coefficients, mlip2_text, mlip4_document, write


def structures(rng, count, lo, hi, volume_per_atom):
    return batch([random_cell(rng, int(rng.integers(lo, hi + 1)), (14, 8), volume_per_atom) for _ in range(count)])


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
            times = timings(args.repeats, lambda: calc.compute(*arrays))
            best, median = min(times), statistics.median(times)
            print(
                f"{label}: median {median / n_atoms * 1e6:.2f} us/atom, best {best / n_atoms * 1e6:.2f} us/atom "
                f"({n_atoms} atoms, {calc.feature_count} features)"
            )
    print(f"peak memory {peak_rss_mib():.1f} MiB")


if __name__ == "__main__":
    main()
