"""The working memory of a batch call does not grow with the number of
structures: the pairs are searched and used a run of structures at a time,
never for the whole batch at once."""

import os
import subprocess
import sys

import pytest

# Two batches of the same rock-salt structures, 64 and 320 of them, whose
# pairs at the 13.8 A cutoff of the exponential weighting take about 66 and
# 330 MiB; the child prints the rise of its peak resident set over the first
# call and over both. The grid is tiny so that the search is most of the work.
CHILD = r"""
import resource, sys
import numpy as np
sys.path.insert(0, sys.argv[1])
from structures import batch
import _nimbrel_native as nn

def rock_salt(rng, a=5.64):
    base = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])
    na = (base[None] + np.array([[i, j, 0] for i in range(2) for j in range(2)], float)[:, None]).reshape(-1, 3)
    frac = np.vstack([na, na + [0.5, 0, 0]])
    z = np.array([11] * len(na) + [17] * len(na), np.int32)
    return z, frac * a + rng.uniform(-0.1, 0.1, frac.shape), np.diag([2 * a, 2 * a, a])

def peak():
    # This process's own high-water mark: getrusage's maximum also counts the
    # parent a child was spawned from.
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM")) / 1024.0

rng = np.random.default_rng(5)
structures = [rock_salt(rng) for _ in range(320)]
small, large = batch(structures[:64]), batch(structures)
def call(b):
    return nn.compute_mbtr(*b, [11, 17], geometry=2, grid_min=0.0, grid_max=1.0, grid_n=2, grid_sigma=0.5,
                           weighting=1, scale=0.5, threshold=1e-3)
before = peak()
first = call(small)
after_small = peak()
rows = call(large)
assert np.array_equal(rows[:64], first)
print(after_small - before, peak() - before)
"""


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer keeps freed memory in quarantine"
)
def test_mbtr_memory_does_not_grow_with_the_batch():
    done = subprocess.run(
        [sys.executable, "-c", CHILD, os.path.dirname(os.path.abspath(__file__))],
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(os.environ, OPENBLAS_NUM_THREADS="1"),
    )
    assert done.returncode == 0, done.stderr[-800:]
    small, large = map(float, done.stdout.split())
    # Holding every pair of the large batch would take 330 MiB more.
    assert large < 150.0, (small, large)
    assert large - small < 40.0, (small, large)


# Two structures of 900 atoms, each of whose matrices takes 6.2 MiB; the child
# prints the rise of its peak resident set over one eigenspectrum call.
MATRIX_CHILD = r"""
import sys
import numpy as np
sys.path.insert(0, sys.argv[1])
from structures import batch, random_triclinic
import _nimbrel_native as nn

def peak():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM")) / 1024.0

rng = np.random.default_rng(4)
b = batch([random_triclinic(rng, 900) for _ in range(2)])
before = peak()
if sys.argv[2] == "coulomb":
    nn.compute_coulomb_matrix(*b, 900, "eigenspectrum")
else:
    nn.compute_matrix(*b, 900, "eigenspectrum", kind=0)
print(peak() - before)
"""


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer keeps freed memory in quarantine"
)
@pytest.mark.parametrize("call", ["coulomb", "sine"])
def test_eigenspectrum_of_large_structures_holds_one_matrix_at_a_time(call):
    done = subprocess.run(
        [sys.executable, "-c", MATRIX_CHILD, os.path.dirname(os.path.abspath(__file__)), call],
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(os.environ, OPENBLAS_NUM_THREADS="1"),
    )
    assert done.returncode == 0, done.stderr[-800:]
    rise = float(done.stdout)
    # One matrix is 6.2 MiB; building the second before the first is solved
    # would double it.
    assert rise < 9.0, rise
