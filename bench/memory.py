"""Working memory of a large batch (run by hand, release build).

Every family that searches its pairs a run of structures at a time, and the
Ewald sum matrix, on batches of rock-salt structures of 32 atoms (default
4,096 of them). Each case runs in a fresh child process, which reports the
rise of its peak resident set over the call above what it held before (the
batch arrays and the imported module), the size of the result and the time
of the call. The rise minus the result is the working memory; it should not
grow with the number of structures.

    .venv/bin/python bench/memory.py [--baseline OTHER_PYTHON] [--rounds N]
                                     [--repeats K] [--cases mbtr,ead,...] [n_structures ...]

With --baseline every case also runs under another interpreter (one whose
environment has an older build of the module installed); the two alternate
for N rounds (default 1), each side keeps its smallest rise and its best
time, and the last results of the two are compared bit for bit. Each child
makes K calls (default 1): the rise is that of the first, the time the best
of all. Times are CPU seconds of the process (the module starts no
threads), which a machine shared with other work disturbs less than the
wall clock. A size of 0 stands for a realistic batch: 64 rock-salt
supercells of 32, 64, 96 and 128 atoms in turn.

The cutoffs are those of the other benchmarks, except SO(3) and SO(4), whose
default of 3.5 A holds too few pairs to fill a chunk: they use 5 A.
"""

import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np

CASES = (
    "mbtr",
    "ead",
    "mtp",
    "quorl",
    "soap_turbo",
    "nep",
    "so3",
    "so4",
    "featomic_expansion",
    "featomic_power",
    "featomic_sorted",
    "ewald",
)

CHILD = r"""
import os, resource, sys, tempfile, time
sys.path.insert(0, {bench!r})
import numpy as np
from bench_support import batch, peak_rss_mib as peak
from mbtr import rock_salt
from nep import write_model
import _nimbrel_native as nn

def supercell(rng, reps, a=5.64):
    # Rock salt, reps conventional cubes, atoms displaced by up to 0.1 A.
    base = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
    grid = np.array([[i, j, k] for i in range(reps[0]) for j in range(reps[1]) for k in range(reps[2])], float)
    na = (base[None] + grid[:, None]).reshape(-1, 3)
    frac = np.vstack([na, na + [0.5, 0, 0]])
    z = np.array([11] * len(na) + [17] * len(na), np.int32)
    return z, frac * a + rng.uniform(-0.1, 0.1, frac.shape), np.diag(np.array(reps, float) * a)

case, n, repeats = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rng = np.random.default_rng(2024)
if n > 0:
    b = batch([rock_salt(rng) for _ in range(n)])
else:
    # A realistic batch: 64 structures of 32 to 128 atoms.
    sizes = [(2, 2, 1), (2, 2, 2), (3, 2, 2), (4, 2, 2)]
    b = batch([supercell(rng, sizes[k % 4]) for k in range(64)])
species = [11, 17]
if case == "mbtr":
    call = lambda: nn.compute_mbtr(*b, species, geometry=2, grid_min=0.0, grid_max=1.0, weighting=1,
                                   scale=0.5, threshold=1e-3, normalization=1, grid_n=100, grid_sigma=0.05)
elif case == "ead":
    call = lambda: nn.compute_ead(*b, max_degree=2, cutoff=6.0, eta=[0.5, 1.0], rs=[0.0, 1.5, 3.0])
elif case == "mtp":
    o = nn.MtpOptions(); o.species = species; o.max_dist = 6.0
    calc = nn.MtpCalculator(o)
    call = lambda: calc.compute(*b)
elif case == "quorl":
    o = nn.QUORLMlffOptions(); o.species = species; o.r_cut = 6.0
    calc = nn.QUORLMlffCalculator(o)
    call = lambda: calc.compute(*b)
elif case == "soap_turbo":
    o = nn.SoapTurboOptions(); o.species = species; o.alpha_max = [4, 4]; o.l_max = 4
    o.rcut_hard, o.rcut_soft, o.nf = 5.0, 4.0, 4.0
    o.atom_sigma_r = o.atom_sigma_t = [0.5, 0.5]
    o.atom_sigma_r_scaling = o.atom_sigma_t_scaling = [0.1, 0.1]
    o.amplitude_scaling = [1.0, 1.0]; o.central_weight = [1.0, 1.0]
    calc = nn.SoapTurboCalculator(o)
    call = lambda: calc.compute(*b)
elif case == "nep":
    path = os.path.join(tempfile.mkdtemp(), "nep.txt")
    write_model(path, rng, symbols="Na Cl", cutoff=6)
    o = nn.NepOptions(); o.model_path = path
    calc = nn.NepCalculator(o)
    call = lambda: calc.compute(*b)
elif case == "so3":
    call = lambda: nn.compute_pyxtal(*b, kind=0, cutoff=5.0)
elif case == "so4":
    call = lambda: nn.compute_pyxtal(*b, kind=2, cutoff=5.0)
elif case == "featomic_expansion":
    call = lambda: nn.compute_featomic_spherical(*b, species, cutoff=5.0, max_radial=4, max_angular=3)
elif case == "featomic_power":
    call = lambda: nn.compute_featomic_spherical(*b, species, cutoff=5.0, max_radial=4, max_angular=3, kind=3)
elif case == "featomic_sorted":
    call = lambda: nn.compute_featomic_sorted_distances(*b, species, 6.0, 16)
elif case == "ewald":
    call = lambda: nn.compute_matrix(*b, 32 if n > 0 else 128, "none", kind=1)
else:
    raise SystemExit("unknown case " + case)
before = peak()
t0 = time.process_time()
out = call()
t = time.process_time() - t0
rise = peak() - before
for _ in range(repeats - 1):
    del out
    t0 = time.process_time()
    out = call()
    t = min(t, time.process_time() - t0)
if sys.argv[4]:
    np.save(sys.argv[4], out)
print(f"{{rise:.1f}} {{out.nbytes / 2**20:.1f}} {{t:.4f}}")
"""


def run(python, case, n, repeats, save=""):
    bench = os.path.dirname(os.path.abspath(__file__))
    code = CHILD.format(bench=bench)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1")
    res = subprocess.run(
        [python, "-c", code, case, str(n), str(repeats), save], capture_output=True, text=True, env=env
    )
    if res.returncode != 0:
        raise SystemExit(f"{case} {n}: {res.stderr.strip().splitlines()[-1:]}")
    rise, result, seconds = res.stdout.split()
    return float(rise), float(result), float(seconds)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cases", default=",".join(CASES))
    parser.add_argument("--baseline", help="another interpreter, with an older build installed")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--repeats", type=int, default=1, help="calls per child; the first gives the rise")
    parser.add_argument("sizes", nargs="*", type=int, default=[4096], help="0: the realistic batch")
    args = parser.parse_args()
    sides = [("this", sys.executable)] + ([("base", args.baseline)] if args.baseline else [])
    print("case               structures side  rise MiB  result MiB  above MiB  seconds")
    tmp = tempfile.mkdtemp()
    for case in args.cases.split(","):
        for n in args.sizes:
            best = {}
            for _ in range(args.rounds):
                for side, python in sides:
                    save = os.path.join(tmp, side + ".npy")
                    rise, result, seconds = run(python, case, n, args.repeats, save)
                    old = best.get(side)
                    best[side] = (
                        (rise, result, seconds) if old is None else (min(old[0], rise), result, min(old[2], seconds))
                    )
            for side, _ in sides:
                rise, result, seconds = best[side]
                size = str(n) if n > 0 else "64 mixed"
                print(
                    f"{case:18s} {size:>10s} {side:4s} {rise:9.1f} {result:11.1f} {rise - result:10.1f} {seconds:8.3f}",
                    flush=True,
                )
            if len(sides) == 2:
                # Bit for bit, NaN included: the two last results as integers.
                this, base = (np.load(os.path.join(tmp, side + ".npy")) for side in ("this", "base"))
                same = this.shape == base.shape and np.array_equal(this.view(np.uint64), base.view(np.uint64))
                ratio = best["this"][2] / best["base"][2]
                print(
                    f"{'':18s} {'':10s} time this/base {ratio:.3f}, results {'identical' if same else 'DIFFER'}",
                    flush=True,
                )


if __name__ == "__main__":
    main()
