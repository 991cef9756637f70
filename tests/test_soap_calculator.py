"""SoapCalculator: rows and averaging, workspaces and caches."""

import ctypes
import ctypes.util
import threading

import numpy as np
import pytest

import _nimbrel_native as nn
from soap_reference import coefficients, power_spectrum, soap_options
from structures import batch, cubic, fcc, random_triclinic


@pytest.fixture(scope="module")
def structures():
    rng = np.random.default_rng(8)
    return [random_triclinic(rng, k, species=(1, 8), volume_per_atom=9.0) for k in (3, 5, 4)]


def accumulate(rows):
    acc = np.zeros(rows.shape[1])
    for r in rows:
        acc = acc + r
    return acc


@pytest.mark.parametrize("basis,compression", [("gto", 0), ("gto", 2), ("poly", 0)])
def test_averaging_rules(structures, basis, compression):
    calc = nn.SoapCalculator(soap_options(basis=basis, compression=compression))
    args = batch(structures)
    offsets = args[4]
    atoms = calc.compute(*args, inner_average=False)
    assert atoms.shape == (12, calc.feature_count)
    outer = calc.compute(*args, inner_average=False, outer_average=True)
    inner = calc.compute(*args)
    both = calc.compute(*args, outer_average=True)
    assert inner.shape == outer.shape == (3, calc.feature_count)
    np.testing.assert_array_equal(both, inner)
    o = soap_options(basis=basis, compression=compression)
    for s, structure in enumerate(structures):
        rows = atoms[offsets[s] : offsets[s + 1]]
        n = len(rows)
        # several structures: times 1/N; one structure: divided by N
        np.testing.assert_array_equal(outer[s], accumulate(rows) * (1.0 / n))
        single = calc.compute(*batch([structure]), inner_average=False, outer_average=True)[0]
        np.testing.assert_array_equal(single, accumulate(rows) / n)
        np.testing.assert_array_equal(calc.compute(*batch([structure]))[0], inner[s])
        np.testing.assert_array_equal(calc.compute(*batch([structure]), inner_average=False), rows)
        mean = np.mean([coefficients(o, *structure, a) for a in range(n)], axis=0)
        want = power_spectrum(o, mean)
        np.testing.assert_allclose(inner[s], want, rtol=1e-9, atol=1e-12 * np.abs(want).max())


def test_structures_without_atoms(structures):
    calc = nn.SoapCalculator(soap_options())
    empty = (np.zeros(0, np.int32), np.zeros((0, 3)), cubic(5.0))
    args = batch([structures[0], empty, structures[1]])
    atoms = calc.compute(*args, inner_average=False)
    np.testing.assert_array_equal(atoms, calc.compute(*batch([structures[0], structures[1]]), inner_average=False))
    for flags in (dict(), dict(inner_average=False, outer_average=True)):
        rows = calc.compute(*args, **flags)
        assert rows.shape[0] == 3 and not rows[1].any()
        alone = calc.compute(*batch([empty]), **flags)
        assert alone.shape == (1, calc.feature_count) and not alone.any()
    assert calc.compute(*batch([empty]), inner_average=False).shape == (0, calc.feature_count)


def test_atoms_without_structures_are_still_checked():
    # Their rows and the control are the protocol table's; their numbers
    # still pass the species check.
    calc = nn.SoapCalculator(soap_options())
    args = (np.zeros((2, 3)), np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32), np.array([0], np.int64))
    with pytest.raises(ValueError, match="outside calculator species"):
        calc.compute(np.array([6, 8], np.int32), *args)


def test_averaging_fields_of_the_options_do_not_drive_the_call(structures):
    o = soap_options()
    plain = nn.SoapCalculator(o)
    o.inner_average, o.outer_average = False, True
    flipped = nn.SoapCalculator(o)
    args = batch(structures)
    for flags in (dict(), dict(inner_average=False), dict(inner_average=False, outer_average=True)):
        np.testing.assert_array_equal(flipped.compute(*args, **flags), plain.compute(*args, **flags))


def test_num_threads_argument_changes_nothing(structures):
    o = soap_options()
    calc = nn.SoapCalculator(o)
    args = batch(structures[:1])
    o.num_threads = 3
    threaded = nn.SoapCalculator(o)
    base = calc.compute(*args, inner_average=False)
    np.testing.assert_array_equal(calc.compute(*args, None, 7, False), base)
    np.testing.assert_array_equal(threaded.compute(*args, inner_average=False), base)


# ------------------------------------------------------------ caches


def lattice_batch():
    rng = np.random.default_rng(4)
    z, r, cell = fcc(3.6, 2, z=8)
    z = z.copy()
    z[::3] = 1
    return [(z, r, cell), (z, r + rng.normal(0, 0.05, r.shape), cell), (z, r, cell)]


@pytest.mark.parametrize("basis,compression", [("gto", 0), ("gto", 1), ("poly", 0)])
def test_caches_are_invisible(basis, compression):
    """Rows are bitwise the same whatever the caches held before: across
    repeated calls, calculators with other bases in between, threads, and
    the fresh workspace of a one-structure batch."""
    structures = lattice_batch()
    args = batch(structures)
    calc = nn.SoapCalculator(soap_options(basis=basis, compression=compression, lmax=4))
    other = nn.SoapCalculator(soap_options(basis=basis, compression=compression, lmax=4, sigma=0.45))
    for flags in (dict(inner_average=False), dict()):
        first = calc.compute(*args, **flags)
        np.testing.assert_array_equal(calc.compute(*args, **flags), first)
        other.compute(*args, **flags)
        np.testing.assert_array_equal(calc.compute(*args, **flags), first)
        results = []
        worker = threading.Thread(target=lambda: results.append(calc.compute(*args, **flags)))
        worker.start()
        worker.join()
        np.testing.assert_array_equal(results[0], first)
        offsets = args[4]
        for s, structure in enumerate(structures):
            single = calc.compute(*batch([structure]), **flags)
            want = first[offsets[s] : offsets[s + 1]] if flags else first[s : s + 1]
            np.testing.assert_array_equal(single, want)


@pytest.mark.parametrize("change", ["alphas", "betas", "r_cut", "l_max"])
def test_thread_cache_after_another_basis(change):
    """Rows cached under one basis are dropped, or reused only where they
    cannot differ (betas and the cutoff are not part of a cached row)."""
    structures = lattice_batch()
    args = batch(structures)
    a = soap_options(lmax=3, compression=1)
    b = soap_options(lmax=3, compression=1)
    if change == "alphas":
        b.alphas = list(np.asarray(b.alphas) * 1.5)
    elif change == "betas":
        b.betas = list(np.asarray(b.betas)[::-1])
    elif change == "r_cut":
        b.r_cut = 2.5
    else:
        b = soap_options(lmax=4, compression=1)
        b.alphas = a.alphas + a.alphas[:3]
    alone = [nn.SoapCalculator(b).compute(*batch([s]), inner_average=False) for s in structures]
    nn.SoapCalculator(a).compute(*args, inner_average=False)
    np.testing.assert_array_equal(nn.SoapCalculator(b).compute(*args, inner_average=False), np.concatenate(alone))


# Two alpha lists, a hair apart, whose 64-bit cache keys are equal (found by
# solving the key's last mixing step for the final alpha).
COLLIDING_ALPHAS = ([2.0, 0.5, 1.8, 0.45], [2.0, 0.5, 1.8000018, 0.4500252795272993])


@pytest.mark.parametrize("inner_average", [True, False])
def test_thread_cache_compares_the_full_basis_behind_its_key(inner_average):
    structures = lattice_batch()
    args = batch(structures)
    first, second = (
        soap_options(n=2, lmax=1, compression=1, alphas=a, betas=[1.0, 0.0, 0.0, 1.0] * 2) for a in COLLIDING_ALPHAS
    )
    fresh = []
    worker = threading.Thread(
        target=lambda: fresh.append(nn.SoapCalculator(second).compute(*args, inner_average=inner_average))
    )
    worker.start()
    worker.join()
    nn.SoapCalculator(first).compute(*args, inner_average=inner_average)
    np.testing.assert_array_equal(nn.SoapCalculator(second).compute(*args, inner_average=inner_average), fresh[0])


def test_tables_leave_the_global_lgamma_sign_alone():
    """libm's signgam is one global for every thread: two calculators building
    their tables on two threads must not both write it."""
    signgam = ctypes.c_int.in_dll(ctypes.CDLL(ctypes.util.find_library("m")), "signgam")
    signgam.value = 0
    nn.SoapCalculator(soap_options(lmax=6)).compute(*batch([([1, 8], [[0, 0, 0], [1, 0, 0]], cubic(6.0))]))
    assert signgam.value == 0


def test_no_species():
    """Only empty structures can pass the species check; SpeciesSum still has a width."""
    empty = batch([(np.zeros(0, np.int32), np.zeros((0, 3)), cubic(5.0))] * 2)
    for compression, width in ((0, 0), (1, 4 * 6)):
        calc = nn.SoapCalculator(soap_options(species=(), compression=compression))
        rows = calc.compute(*empty)
        assert rows.shape == (2, width) and not rows.any()


def test_concurrent_calculators_agree():
    structures = lattice_batch()
    args = batch(structures)
    calcs = [nn.SoapCalculator(soap_options(lmax=3, sigma=s)) for s in (0.4, 0.5, 0.4, 0.5)]
    want = [c.compute(*args) for c in calcs]
    got = [None] * 4

    def run(k):
        for _ in range(5):
            got[k] = calcs[k].compute(*args)

    threads = [threading.Thread(target=run, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for g, w in zip(got, want):
        np.testing.assert_array_equal(g, w)
