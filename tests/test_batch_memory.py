"""The working memory of a batch call does not grow with the number of
structures: the pairs are searched and used a run of structures at a time,
never for the whole batch at once, no per-structure matrix outlives its row,
LODE's per-thread integral cache stays within its bound however many values
of |k| the batch brings, and an eigenspectrum of large structures holds one
matrix at a time."""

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


# What every child below starts with: the rock-salt structures of CHILD, the
# peak of its own resident set, and the module.
PRELUDE = CHILD[: CHILD.index("rng = np.random.default_rng(5)")]

SANITIZER = pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer keeps freed memory in quarantine"
)


def run_child(code, *args):
    done = subprocess.run(
        [sys.executable, "-c", PRELUDE + code, os.path.dirname(os.path.abspath(__file__)), *args],
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(os.environ, OPENBLAS_NUM_THREADS="1"),
    )
    assert done.returncode == 0, done.stderr[-800:]
    return list(map(float, done.stdout.split()))


# The two-pass Ewald kind on 64 and 2,048 structures of 32 atoms: a 32 x 32
# matrix is 8 KiB, so holding every matrix of the large batch until its row is
# written would take 16 MiB more. A loose accuracy keeps the sums short without
# making the matrices smaller, and the eigenspectrum keeps the result small.
EWALD_CHILD = r"""
rng = np.random.default_rng(5)
structures = [rock_salt(rng) for _ in range(2048)]
small, large = batch(structures[:64]), batch(structures)
def call(b):
    return nn.compute_matrix(*b, 32, "eigenspectrum", kind=1, accuracy=0.5)
before = peak()
first = call(small)
after_small = peak()
rows = call(large)
assert np.array_equal(rows[:64], first)
print(after_small - before - first.nbytes / 2**20, peak() - before - rows.nbytes / 2**20)
"""


@SANITIZER
def test_ewald_memory_does_not_grow_with_the_batch():
    small, large = run_child(EWALD_CHILD)
    assert large - small < 4.0, (small, large)


# One family on 640 structures, whose pairs at a 6 A cutoff take 28 to 38 MiB:
# the rise of the peak resident set above the result must stay below 16 MiB.
FAMILY_CHILD = r"""
import os, tempfile
from nep_models import model_lines
rng = np.random.default_rng(5)
b = batch([rock_salt(rng) for _ in range(640)])
family = sys.argv[2]
species = [11, 17]
if family == "mbtr":
    call = lambda: nn.compute_mbtr(*b, species, geometry=2, grid_min=0.0, grid_max=1.0, grid_n=2, grid_sigma=0.5,
                                   weighting=1, scale=1.15, threshold=1e-3)
elif family == "ead":
    call = lambda: nn.compute_ead(*b, max_degree=1, cutoff=6.0, eta=[1.0], rs=[0.0])
elif family == "featomic_sorted":
    call = lambda: nn.compute_featomic_sorted_distances(*b, species, 6.0, 8)
elif family == "featomic_expansion":
    call = lambda: nn.compute_featomic_spherical(*b, species, cutoff=6.0, max_radial=1, max_angular=1)
elif family == "so4":
    call = lambda: nn.compute_pyxtal(*b, kind=3, cutoff=6.0, twojmax=1)
elif family == "mtp":
    o = nn.MtpOptions(); o.species = species; o.max_dist = 6.0; o.max_rank = 0
    calc = nn.MtpCalculator(o)
    call = lambda: calc.compute(*b)
elif family == "nep":
    lines, _ = model_lines(symbols=("Na", "Cl"), cutoff="cutoff 6 4 20 20", n_max=(1, 1), basis=(2, 2),
                           l_max=2, flags=(0, 0), ann=(2, 0))
    path = os.path.join(tempfile.mkdtemp(), "nep.txt")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    o = nn.NepOptions(); o.model_path = path
    calc = nn.NepCalculator(o)
    call = lambda: calc.compute(*b)
elif family == "quorl":
    o = nn.QUORLMlffOptions(); o.species = species; o.r_cut = 6.0; o.n_radial = 2; o.l_max = 1
    calc = nn.QUORLMlffCalculator(o)
    call = lambda: calc.compute(*b)
elif family == "soap_turbo":
    o = nn.SoapTurboOptions(); o.species = species; o.alpha_max = [1, 1]; o.l_max = 1
    o.rcut_hard, o.rcut_soft, o.nf = 6.0, 5.0, 4.0
    o.atom_sigma_r = o.atom_sigma_t = [0.5, 0.5]
    o.atom_sigma_r_scaling = o.atom_sigma_t_scaling = [0.1, 0.1]
    o.amplitude_scaling = [1.0, 1.0]; o.central_weight = [1.0, 1.0]
    calc = nn.SoapTurboCalculator(o)
    call = lambda: calc.compute(*b)
before = peak()
out = call()
print(peak() - before - out.nbytes / 2**20)
"""


@SANITIZER
@pytest.mark.parametrize(
    "family", ["mbtr", "ead", "featomic_sorted", "featomic_expansion", "so4", "mtp", "nep", "quorl", "soap_turbo"]
)
def test_chunked_family_working_memory_stays_below_16_mib(family):
    (above,) = run_child(FAMILY_CHILD, family)
    assert above < 16.0, above


# 700 one-atom structures, each of its own cell with about 2100 reciprocal
# vectors of distinct length: 1.5 million cached integrals of one value each,
# whose hash nodes and allocations take about 140 MiB unless the cache's
# bound counts them.
LODE_CHILD = r"""
import sys
import numpy as np
sys.path.insert(0, sys.argv[1])
from structures import batch, random_triclinic
import _nimbrel_native as nn

def peak():
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) for line in f if line.startswith("VmHWM")) / 1024.0

rng = np.random.default_rng(1)
b = batch([random_triclinic(rng, 1, species=(1,), volume_per_atom=2000.0) for _ in range(700)])
before = peak()
rows = nn.compute_featomic_spherical(*b, [1], kind=4, max_radial=0, max_angular=0, density_width=1.0, k_cutoff=5.0,
                                     radial_radius=5.0)
assert np.isfinite(rows).all()
print(peak() - before)
"""


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer keeps freed memory in quarantine"
)
def test_lode_integral_cache_stays_within_its_bound():
    done = subprocess.run(
        [sys.executable, "-c", LODE_CHILD, os.path.dirname(os.path.abspath(__file__))],
        capture_output=True,
        text=True,
        timeout=120,
        env=dict(os.environ, OPENBLAS_NUM_THREADS="1"),
    )
    assert done.returncode == 0, done.stderr[-800:]
    # The bound is 64 MiB of cache in all.
    assert float(done.stdout) < 90.0, done.stdout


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
