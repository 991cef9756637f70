"""Working memory of a large batch (run by hand, release build).

MBTR two-body at its exponential-weighting cutoff (scale 0.5, threshold 1e-3,
so 13.8 A) on 1,024 rock-salt structures of 32 atoms, and the per-atom
families on batches of the same structures. Each case runs in a fresh child
process, which reports the rise of its peak resident set over the call above
what it held before (the batch arrays and the imported module), and the size
of the result. The rise should not grow with the number of structures.

    .venv/bin/python bench/memory.py [--cases mbtr,ead,mtp,quorl] [n_structures ...]

The smaller per-atom cases reach the pair budget of a chunk only at a few
thousand structures; below it their rise is the pairs of the whole batch.
"""

import argparse
import os
import subprocess
import sys

CHILD = r"""
import os, resource, sys, time
sys.path.insert(0, {bench!r})
import numpy as np
from bench_support import batch
from mbtr import rock_salt
import _nimbrel_native as nn

def peak():
    # This process's own high-water mark: getrusage's maximum also counts the
    # parent a child was spawned from.
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM")) / 1024.0

case, n = sys.argv[1], int(sys.argv[2])
rng = np.random.default_rng(2024)
b = batch([rock_salt(rng) for _ in range(n)])
if case == "mbtr":
    call = lambda: nn.compute_mbtr(*b, [11, 17], geometry=2, grid_min=0.0, grid_max=1.0, weighting=1,
                                   scale=0.5, threshold=1e-3, normalization=1, grid_n=100, grid_sigma=0.05)
elif case == "ead":
    call = lambda: nn.compute_ead(*b, max_degree=2, cutoff=6.0, eta=[0.5, 1.0], rs=[0.0, 1.5, 3.0])
elif case == "mtp":
    o = nn.MtpOptions(); o.species = [11, 17]; o.max_dist = 6.0
    calc = nn.MtpCalculator(o)
    call = lambda: calc.compute(*b)
elif case == "quorl":
    o = nn.QUORLMlffOptions(); o.species = [11, 17]; o.r_cut = 6.0
    calc = nn.QUORLMlffCalculator(o)
    call = lambda: calc.compute(*b)
before = peak()
t0 = time.perf_counter()
out = call()
t = time.perf_counter() - t0
print(f"{{peak() - before:.1f}} {{out.nbytes / 2**20:.1f}} {{t:.2f}}")
"""


def run(python, case, n):
    bench = os.path.dirname(os.path.abspath(__file__))
    code = CHILD.format(bench=bench)
    res = subprocess.run([python, "-c", code, case, str(n)], capture_output=True, text=True, check=True)
    rise, result, seconds = res.stdout.split()
    return float(rise), float(result), float(seconds)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cases", default="mbtr,ead,mtp,quorl")
    parser.add_argument("sizes", nargs="*", type=int, default=[256, 1024])
    args = parser.parse_args()
    python = sys.executable
    print("case    structures  peak rise MiB  result MiB  seconds")
    for case in args.cases.split(","):
        for n in args.sizes:
            rise, result, seconds = run(python, case, n)
            print(f"{case:7s} {n:10d} {rise:14.1f} {result:11.1f} {seconds:8.2f}")


if __name__ == "__main__":
    main()
