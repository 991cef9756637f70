"""A cutoff far beyond a small cell gives every centre hundreds of thousands
or millions of pairs, and the image list millions of images: a cancel from
another thread must still end the call promptly, whether it lands while
the images are listed, inside one centre's search or inside one centre's
kernel. Every case is a single structure of two atoms in a 5 A cube, sized
so that a call that only stops between centres runs on for the better part
of a second or for seconds after the cancel, at a few hundred megabytes.
The matrices and LODE, whose work grows with the atoms of one structure
(and, for LODE, with its reciprocal vectors) rather than with its pairs,
take one structure of hundreds or thousands of atoms instead."""

import functools
import time

import numpy as np
import pytest

import _nimbrel_native as nn
import mtp_potentials
from nep_models import load, model_lines, write
from soap_reference import soap_options
from structures import InThread, after, batch, cancelled_when, cubic

SPECIES = [1, 8]
CANCEL_AT = 0.3


@functools.lru_cache(maxsize=None)
def few_atoms(n):
    rng = np.random.default_rng(1)
    return batch([(np.array(SPECIES * 2, np.int32)[:n], rng.uniform(0.0, 5.0, (n, 3)), cubic(5.0))])


@functools.lru_cache(maxsize=None)
def many_atoms(n):
    # A jittered simple-cubic packing, 2.3 A apart.
    side = int(np.ceil(n ** (1 / 3)))
    grid = np.stack(np.meshgrid(*(np.arange(side),) * 3, indexing="ij"), -1).reshape(-1, 3)[:n]
    positions = (grid + np.random.default_rng(5).uniform(-0.2, 0.2, grid.shape)) * 2.3
    return batch([(np.array(SPECIES * n, np.int32)[:n], positions, cubic(side * 2.3))])


def one_large_structure(fn, n, **kw):
    def open(tmp):
        return lambda arrays, control: fn(*many_atoms(n), n, control=control, **kw)

    return open


def lode(**kw):
    # Two hundred atoms in a 40 A cube against about 33,000 vectors.
    rng = np.random.default_rng(3)
    arrays = batch([(np.array(SPECIES * 100, np.int32), rng.uniform(0.0, 40.0, (200, 3)), cubic(40.0))])

    def open(tmp):
        return lambda _, control: nn.compute_featomic_spherical(
            *arrays, species=SPECIES, kind=4, cutoff=3.5, radial_radius=3.0, control=control, **kw
        )

    return open


def soap(sigma, **flags):
    # The neighbour cutoff is r_cut + 3.717 sigma.
    def open(tmp):
        calc = nn.SoapCalculator(soap_options(n=3, lmax=3, r_cut=3.0, sigma=sigma))
        return lambda arrays, control: calc.compute(*arrays, control, **flags)

    return open


def acsf(r_cut, num_threads, angular=False):
    def open(tmp):
        o = nn.AcsfOptions()
        o.species, o.r_cut, o.num_threads = SPECIES, r_cut, num_threads
        o.g2_params, o.n_g2 = [0.001, 0.0], 1
        if angular:
            o.g4_params, o.n_g4 = [0.001, 1.0, 1.0], 1
        calc = nn.AcsfCalculator(o)
        return lambda arrays, control: calc.compute(*arrays, control)

    return open


def mtp_mlip2(max_dist):
    def open(tmp):
        o = nn.MtpOptions()
        o.species = SPECIES
        o.potential_path = mtp_potentials.write(tmp / "p.mtp", mtp_potentials.mlip2_text(max_dist=max_dist))
        calc = nn.MtpCalculator(o)
        return lambda arrays, control: calc.compute(*arrays, control)

    return open


def mbtr(scale, geometry=2, local=False, grid_n=50):
    # Exponential weighting: the cutoff is -ln(threshold) / scale.
    def open(tmp):
        def compute(arrays, control):
            return nn.compute_mbtr(
                *arrays,
                SPECIES,
                geometry=geometry,
                weighting=1,
                scale=scale,
                grid_max=1.0,
                local=local,
                grid_n=grid_n,
                control=control,
            )

        return compute

    return open


def function(fn, **kw):
    def open(tmp):
        return lambda arrays, control: fn(*arrays, control=control, **kw)

    return open


def soap_turbo(rcut_hard, size=4):
    def open(tmp):
        o = nn.SoapTurboOptions()
        o.species, o.alpha_max, o.l_max = SPECIES, [size, size], size
        o.rcut_hard, o.rcut_soft, o.nf = rcut_hard, rcut_hard - 1.0, 4.0
        o.atom_sigma_r, o.atom_sigma_t = [0.5, 0.4], [0.5, 0.45]
        o.atom_sigma_r_scaling, o.atom_sigma_t_scaling = [0.05, 0.1], [0.05, 0.0]
        o.amplitude_scaling, o.central_weight = [1.0, 1.0], [1.0, 0.5]
        calc = nn.SoapTurboCalculator(o)
        return lambda arrays, control: calc.compute(*arrays, control)

    return open


def nep(cutoff, num_threads):
    def open(tmp):
        lines, _ = model_lines(
            symbols=("H", "O"), cutoff=f"cutoff {cutoff} {cutoff} 200000 200000", n_max=(4, 4), basis=(4, 4)
        )
        calc = load(write(tmp / "nep.txt", lines), num_threads)
        return lambda arrays, control: calc.compute(*arrays, control)

    return open


def quorl(r_cut):
    def open(tmp):
        o = nn.QUORLMlffOptions()
        o.species, o.r_cut = SPECIES, r_cut
        calc = nn.QUORLMlffCalculator(o)
        return lambda arrays, control: calc.compute(*arrays, control)

    return open


FEATOMIC = dict(species=SPECIES, max_radial=12, max_angular=7)

# Every call below runs several times longer than its cancel takes to come
# on this project's slowest machines, so that a faster one still cancels a
# call that is running: one that ends first fails, it does not pass.
#
# A cutoff of 350 A: the image list and each centre's candidates take the
# time, and a call that reads the flag only between centres answers a
# cancel most of a second late. Here it answers within hundredths.
SEARCH = dict(cancel_at=0.15, bound=0.4)
# One centre's pairs take the kernel seconds; the search is over when the
# cancel comes. The cutoffs are short enough, and the bases or grids large
# enough, that the kernel takes nearly all of the call.
KERNEL = dict(cancel_at=0.3, bound=1.0)
MID_KERNEL = dict(cancel_at=0.6, bound=1.0)
# A search of about a second before a long kernel.
LATE_KERNEL = dict(cancel_at=1.2, bound=1.0)
# Early in the first centre, while its buffers of one value per neighbour
# pair (hundreds of megabytes here) are still being set up.
EARLY_KERNEL = dict(cancel_at=0.05, bound=0.25)
# A large basis or grid makes a single pair, triplet or atom cost
# milliseconds, or the tables and grids laid out before the first centre
# take most of a second: the flag is read within such work too.
HEAVY_TERMS = dict(cancel_at=0.15, bound=0.4)

CASES = [
    ("MtpCalculator-mlip2", mtp_mlip2(350.0), SEARCH),
    ("compute_mbtr-exponential", mbtr(0.017), SEARCH),
    ("SoapCalculator", soap(93.4), SEARCH),
    ("SoapCalculator-per-atom", soap(93.4, inner_average=False), SEARCH),
    ("AcsfCalculator-threads-0", acsf(350.0, 0), SEARCH),
    ("AcsfCalculator-threads-1", acsf(350.0, 1), SEARCH),
    ("NepCalculator-threads-0", nep(350.0, 0), SEARCH),
    ("NepCalculator-threads-1", nep(350.0, 1), SEARCH),
    ("compute_mbtr-exponential-kernel", mbtr(0.05, grid_n=300), KERNEL),
    ("compute_mbtr-exponential-local", mbtr(0.05, local=True, grid_n=300), KERNEL),
    ("compute_mbtr-three-body", mbtr(0.058, geometry=3), KERNEL),
    ("AcsfCalculator-angular", acsf(60.0, 0, angular=True), KERNEL),
    ("compute_pyxtal-so3", function(nn.compute_pyxtal, kind=0, n_max=5, l_max=6, cutoff=100.0, alpha=1.5), KERNEL),
    ("QUORLMlffCalculator", quorl(40.0), KERNEL),
    ("QUORLMlffCalculator-pair-buffers", quorl(40.0), EARLY_KERNEL),
    (
        "compute_ead",
        function(nn.compute_ead, max_degree=6, cutoff=150.0, eta=np.linspace(0.5, 2.0, 8), rs=np.linspace(0.0, 1.5, 8)),
        KERNEL,
    ),
    (
        "compute_featomic_spherical",
        function(nn.compute_featomic_spherical, kind=0, cutoff=200.0, **FEATOMIC),
        MID_KERNEL,
    ),
    ("SoapTurboCalculator", soap_turbo(300.0, size=8), LATE_KERNEL),
    (
        "compute_mbtr-cosine-local-long-grid",
        function(
            nn.compute_mbtr, species=SPECIES, geometry=4, weighting=0, r_cut=60.0, grid_max=1.0, local=True, grid_n=3000
        ),
        KERNEL,
    ),
    (
        "compute_mbtr-huge-grid",
        function(nn.compute_mbtr, species=SPECIES, geometry=0, grid_max=9.0, grid_n=30_000_000),
        EARLY_KERNEL,
    ),
    (
        "compute_ead-high-degree",
        function(
            nn.compute_ead, max_degree=20, cutoff=60.0, eta=np.linspace(0.5, 2.0, 30), rs=np.linspace(0.0, 1.5, 30)
        ),
        HEAVY_TERMS,
    ),
    (
        "compute_pyxtal-so4-high-degree",
        function(nn.compute_pyxtal, kind=3, twojmax=24, diagonal=0, cutoff=8.0),
        HEAVY_TERMS,
    ),
    (
        "compute_coulomb_matrix-eigenspectrum",
        one_large_structure(nn.compute_coulomb_matrix, 1500, permutation="eigenspectrum"),
        KERNEL,
    ),
    ("compute_matrix-sine", one_large_structure(nn.compute_matrix, 3000, permutation="none", kind=0), HEAVY_TERMS),
    ("compute_featomic_spherical-lode", lode(max_radial=6, max_angular=4, k_cutoff=5.0), KERNEL),
    # A small alpha: each pair's real-space sum runs over 40 million
    # translations for most of a second; the cancel lands inside one.
    (
        "compute_matrix-ewald-small-alpha",
        function(nn.compute_matrix, n_atoms_max=2, permutation="none", kind=3, a=0.004),
        dict(cancel_at=0.6, bound=0.25),
    ),
]


@pytest.mark.parametrize("open, timing", [pytest.param(o, t, id=i) for i, o, t in CASES])
def test_cancel_is_honoured_promptly_under_a_long_cutoff(open, timing, tmp_path):
    compute = open(tmp_path)
    arrays = few_atoms(2)
    control = nn.ComputeControl()
    control.reset(-1)
    issued = []
    due = after(timing["cancel_at"])

    def cancel_soon():
        if due():
            issued.append(time.monotonic())
            return True
        return False

    with cancelled_when(control, cancel_soon):
        with pytest.raises(nn.CancelledError):
            compute(arrays, control)
    assert time.monotonic() - issued[0] < timing["bound"]
    assert control.cancelled()


def test_cancel_inside_one_centre_leaves_every_structure_uncounted():
    # Two structures, the first with a centre of hundreds of thousands of
    # pairs: a cancel inside it stops the structure, which does not count.
    rng = np.random.default_rng(2)
    arrays = batch([(np.array(SPECIES, np.int32), rng.uniform(0.0, 5.0, (2, 3)), cubic(5.0))] * 2)
    control = nn.ComputeControl()
    call = InThread(lambda: mbtr(0.05, grid_n=300)(None)(arrays, control))
    while control.total() != 2 and call.alive():
        time.sleep(0)
    time.sleep(CANCEL_AT)
    control.cancel()
    with pytest.raises(nn.CancelledError):
        call.join()
    assert (control.cancelled(), control.completed(), control.total()) == (True, 0, 2)
