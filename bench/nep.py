"""NEP descriptor throughput: microseconds per atom for both work schemes.

Run by hand against a release build:  .venv/bin/python bench/nep.py
"""

import argparse
import os
import statistics
import tempfile

import numpy as np
from bench_support import batch, random_cell, timings_with_result

import _nimbrel_native as nn


def write_model(path, rng, symbols="H O", cutoff=5):
    # NEP4, two types, n_max 4 4, basis 8 8, l_max 4 with the two flags of
    # the four- and five-body terms: num_L 6, dim 35.
    n_types, n1, dim = 2, 30, 35
    weights = n1 * (dim + 2) * n_types
    coeffs = 2 * (5 * 9 * n_types * n_types)
    values = np.concatenate([rng.uniform(-1, 1, weights + 1 + coeffs), rng.uniform(0.5, 2, dim)])
    with open(path, "w") as f:
        f.write(f"nep4 2 {symbols}\ncutoff {cutoff} 4 20 20\nn_max 4 4\nbasis_size 8 8\nl_max 4 2 1\nANN 30 0\n")
        f.write("\n".join(repr(float(v)) for v in values) + "\n")


def structures(rng, count, atoms, volume_per_atom):
    return batch([random_cell(rng, atoms, (1, 8), volume_per_atom) for _ in range(count)])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--structures", type=int, default=64)
    parser.add_argument("--atoms", type=int, default=64)
    parser.add_argument("--volume-per-atom", type=float, default=12.0)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()

    rng = np.random.default_rng(2024)
    arrays = structures(rng, args.structures, args.atoms, args.volume_per_atom)
    n_atoms = len(arrays[0])
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "nep.txt")
        write_model(path, rng)
        results = {}
        for num_threads, label in (
            (1, "structure by structure (num_threads=1)"),
            (0, "one search over the batch (num_threads=0)"),
        ):
            options = nn.NepOptions()
            options.model_path = path
            options.num_threads = num_threads
            calc = nn.NepCalculator(options)
            calc.compute(*arrays)  # warm-up
            times, out = timings_with_result(args.repeats, lambda: calc.compute(*arrays))
            results[num_threads] = out
            best, median = min(times), statistics.median(times)
            print(
                f"{label}: median {median / n_atoms * 1e6:.2f} us/atom, best {best / n_atoms * 1e6:.2f} us/atom "
                f"({n_atoms} atoms, {calc.feature_count} features)"
            )
        same = np.array_equal(results[0], results[1])
        print("both schemes give identical rows:", same)


if __name__ == "__main__":
    main()
