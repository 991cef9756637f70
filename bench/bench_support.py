"""What the benchmarks share: timers, the peak resident set, and the
structures more than one benchmark times. The batch builders of the tests
(tests/structures.py) are re-exported, so every benchmark flattens its
structures the same way."""

import json
import os
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))

from structures import batch, fcc, random_triclinic  # noqa: E402

__all__ = [
    "batch",
    "best_of",
    "fcc",
    "fcc_block",
    "first_call_peak",
    "peak_rss_mib",
    "random_cell",
    "random_triclinic",
    "solid",
    "timings",
    "timings_with_result",
]

# Dense FCC aluminium: about 54 neighbours within 6 A.
FCC_A = 4.05
FCC_SPECIES = (13, 29)
# Simple-cubic packing of the two-species solid: 0.08 atoms/A^3.
SOLID_SPACING = 2.3


def peak_rss_mib():
    # This process's own high-water mark: getrusage's maximum also counts the
    # parent a child was spawned from.
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM")) / 1024.0


def timings(repeats, call):
    """Wall-clock seconds of each of `repeats` calls. Each result is dropped as
    soon as its call returns, so no two are held at once."""
    times = []
    for _ in range(repeats):
        t0 = time.perf_counter()
        call()
        times.append(time.perf_counter() - t0)
    return times


def timings_with_result(repeats, call):
    """As timings, and what the last call returned; each result lives until the
    next call has returned, as in a loop `out = call()`, which the peak
    resident set reported next to these times includes."""
    times = []
    result = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        result = call()
        times.append(time.perf_counter() - t0)
    return times, result


def best_of(repeats, call):
    return min(timings(repeats, call))


def first_call_peak(call, repeats=3):
    """(last result, best seconds, rise of the peak resident set in MiB during
    the first call). The previous result is freed before each later call so
    that they never hold two results at once."""
    base = peak_rss_mib()
    t0 = time.perf_counter()
    out = call()
    best = time.perf_counter() - t0
    rise = peak_rss_mib() - base
    for _ in range(repeats - 1):
        del out
        t0 = time.perf_counter()
        out = call()
        best = min(best, time.perf_counter() - t0)
    return out, best, rise


def fcc_block(rng, reps, a=FCC_A, species=FCC_SPECIES):
    """An FCC block of reps[0] x reps[1] x reps[2] conventional cubes, atoms
    displaced a little (so no neighbour shell is degenerate) and species drawn
    at random."""
    base = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
    grid = np.array([[i, j, k] for i in range(reps[0]) for j in range(reps[1]) for k in range(reps[2])])
    frac = (base[None] + grid[:, None]).reshape(-1, 3) / np.asarray(reps)
    frac = frac + rng.normal(scale=0.01, size=frac.shape)
    cell = np.diag(np.asarray(reps, float) * a)
    numbers = rng.choice(np.asarray(species, np.int32), len(frac)).astype(np.int32)
    return numbers, frac @ cell, cell


def solid(rng, reps, spacing=SOLID_SPACING):
    """A dense two-species (O, Mg) simple-cubic solid, atoms displaced by up to 0.15 A."""
    grid = np.array([[i, j, k] for i in range(reps[0]) for j in range(reps[1]) for k in range(reps[2])], float)
    pos = grid * spacing + rng.uniform(-0.15, 0.15, grid.shape)
    numbers = np.where(grid.sum(axis=1) % 2 == 0, 8, 12).astype(np.int32)
    return numbers, pos, np.diag(np.array(reps, float) * spacing)


def random_cell(rng, atoms, species, volume_per_atom):
    """A mildly skewed random cell with uniformly placed atoms.

    Not random_triclinic: this one redraws any cell of determinant 0.5 or
    less, as the MTP and NEP timings always have, so that their seeds keep
    giving the structures earlier timings were taken on."""
    while True:
        cell = np.eye(3) + 0.2 * rng.uniform(-1, 1, (3, 3))
        det = np.linalg.det(cell)
        if det > 0.5:
            break
    cell *= (atoms * volume_per_atom / det) ** (1 / 3)
    positions = rng.uniform(0, 1, (atoms, 3)) @ cell
    return rng.choice(np.asarray(species, np.int32), atoms), positions, cell


def run_case_in_process(python, script, case):
    """What `script --case CASE` prints (JSON) when run under `python`, in a
    process of its own so that its peak memory and page faults are its own;
    {"error": ...} with the last line of its error output if it fails."""
    done = subprocess.run([python, script, "--case", case], capture_output=True, text=True)
    if done.returncode != 0:
        lines = (done.stderr.strip() or "killed").splitlines()
        return dict(error=lines[-1][:40])
    return json.loads(done.stdout)


def baseline_arguments(args, rounds):
    """Splits `--baseline OTHER_PYTHON` and `--rounds N` off the front of the
    arguments: (other python or None, rounds, the remaining arguments)."""
    baseline = None
    while args[:1] in (["--baseline"], ["--rounds"]):
        if args[0] == "--baseline":
            baseline = args[1]
        else:
            rounds = int(args[1])
        args = args[2:]
    return baseline, rounds, args
