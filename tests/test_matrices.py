"""compute_coulomb_matrix and compute_matrix: values, finishes, checks and their order."""

import threading
import time

import numpy as np
import pytest

import _nimbrel_native as nn
from structures import batch, cubic, random_triclinic, with_pbc

MADELUNG_SC_JELLIUM = 2.8372974794806  # energy per ion -c q^2 / (2a) in a neutralising background
MADELUNG_ROCK_SALT = 1.74756459463318  # per ion pair, in units of q^2 / r_nn
MADELUNG_CSCL = 1.76267477307099

FCC_BASE = np.array([[0, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5], [0, 0.5, 0.5]])


def dimer(z=(1, 8), d=1.0, box=10.0):
    return batch([(list(z), [[0, 0, 0], [d, 0, 0]], cubic(box))])


def square(flat):
    n = int(round(np.sqrt(flat.size)))
    return flat.reshape(n, n)


def ewald(structure, kind=1, **kw):
    z = structure[0]
    row = nn.compute_matrix(*batch([structure]), len(z), "none", kind=kind, **kw)
    return square(row[0])


def lattice_energy(m, charges):
    """Energy of the crystal with the given charges: pairs counted once, self terms on the diagonal."""
    w = np.outer(charges, charges) * m
    return 0.5 * (w.sum() + np.trace(w))


# ---------------------------------------------------------------- matrix values


def test_coulomb_matrix_of_a_dimer_matches_hand_values():
    row = nn.compute_coulomb_matrix(*dimer(), 3, "none")
    expected = [0.5, 8, 0, 8, 0.5 * 8**2.4, 0, 0, 0, 0]
    assert row.shape == (1, 9) and row.dtype == np.float64
    np.testing.assert_allclose(row[0], expected, rtol=1e-15)
    # The Coulomb kind of compute_matrix is the same matrix, bit for bit.
    assert np.array_equal(nn.compute_matrix(*dimer(), 3, "none", kind=2), row)


def test_coulomb_matrix_of_water_uses_positions_as_given():
    # Atoms outside the cell are not wrapped and no images are added.
    r = np.array([[0.0, 0.0, 0.0], [0.757, 0.586, 0.0], [-0.757, 0.586, 0.0]]) + 20.0
    got = square(nn.compute_coulomb_matrix(*batch([([8, 1, 1], r, cubic(5.0))]), 3, "none", 2.4)[0])
    d_oh = np.hypot(0.757, 0.586)
    expected = [[0.5 * 8**2.4, 8 / d_oh, 8 / d_oh], [8 / d_oh, 0.5, 1 / 1.514], [8 / d_oh, 1 / 1.514, 0.5]]
    np.testing.assert_allclose(got, expected, rtol=1e-14)


@pytest.mark.parametrize("exponent", [-1.0, 0.0, 3.5])
def test_coulomb_function_accepts_any_finite_exponent(exponent):
    row = nn.compute_coulomb_matrix(*dimer(), 2, "none", exponent)[0]
    np.testing.assert_allclose(row[[0, 3]], [0.5, 0.5 * 8.0**exponent], rtol=1e-15)


def test_coincident_atoms_give_infinity_for_coulomb_and_zero_for_sine():
    b = dimer(z=(2, 3), d=0.0)
    assert nn.compute_coulomb_matrix(*b, 2, "none")[0, 1] == np.inf
    assert nn.compute_matrix(*b, 2, "none", kind=0)[0, 1] == 0.0


def test_sine_matrix_pair_at_half_cell_is_charge_product_over_side():
    side = 4.0
    b = batch([([3, 5], [[0.3, 0.1, 0.2], [0.3 + side / 2, 0.1, 0.2]], cubic(side))])
    m = square(nn.compute_matrix(*b, 2, "none", exponent=2.0, kind=0)[0])
    np.testing.assert_allclose(m, [[4.5, 15 / side], [15 / side, 12.5]], rtol=1e-14)


def test_sine_matrix_is_periodic_in_lattice_translations_of_any_atom():
    rng = np.random.default_rng(3)
    z, r, cell = random_triclinic(rng, 6)
    base = nn.compute_matrix(*batch([(z, r, cell)]), 6, "none", kind=0)
    for atom, shift in [(0, [1, 0, 0]), (3, [-2, 1, 3]), (5, [0, -1, -1])]:
        moved = r.copy()
        moved[atom] += np.asarray(shift) @ cell
        got = nn.compute_matrix(*batch([(z, moved, cell)]), 6, "none", kind=0)
        np.testing.assert_allclose(got, base, rtol=1e-9)


@pytest.mark.parametrize("accuracy", [1e-5, 1e-10])
def test_ewald_reproduces_simple_cubic_madelung_energy(accuracy):
    a = 3.0
    m = ewald(([1], [[0.2, 0.1, 0.4]], cubic(a)), accuracy=accuracy)
    tol = 1e-5 if accuracy == 1e-5 else 1e-10
    np.testing.assert_allclose(m[0, 0] * a, -MADELUNG_SC_JELLIUM / 2, rtol=tol)


def test_ewald_reproduces_rock_salt_and_cscl_madelung_energies():
    # Unit charges, neutral through the sign pattern; energies per ion pair.
    a = 2.0  # conventional rock-salt cube, nearest neighbours 1.0 apart
    r = np.vstack([FCC_BASE, FCC_BASE + [0.5, 0, 0]]) * a
    m = ewald(([1] * 8, r, cubic(a)), accuracy=1e-10)
    e = lattice_energy(m, [1] * 4 + [-1] * 4) / 4
    np.testing.assert_allclose(e, -MADELUNG_ROCK_SALT, rtol=1e-9)

    m = ewald(([1, 1], [[0, 0, 0], [1, 1, 1]], cubic(2.0)), accuracy=1e-10)
    e = lattice_energy(m, [1, -1]) * np.sqrt(3.0)
    np.testing.assert_allclose(e, -MADELUNG_CSCL, rtol=1e-9)


def test_ewald_entries_scale_with_the_charge_products():
    a = 2.0
    r = np.vstack([FCC_BASE, FCC_BASE + [0.5, 0, 0]]) * a
    z = np.array([11] * 4 + [17] * 4)
    unit = ewald(([1] * 8, r, cubic(a)))
    np.testing.assert_allclose(ewald((z, r, cubic(a))), np.outer(z, z) * unit, rtol=1e-12, atol=1e-12)


def test_converged_ewald_sum_does_not_depend_on_the_splitting():
    # w moves the default splitting parameter; the converged sum stays put.
    rng = np.random.default_rng(9)
    s = random_triclinic(rng, 4, species=(1, 8))
    base = ewald(s, accuracy=1e-13)
    for kw in (dict(w=8.0), dict(w=0.2), dict(a=0.9)):
        np.testing.assert_allclose(ewald(s, accuracy=1e-13, **kw), base, rtol=1e-9, atol=1e-9)


@pytest.mark.parametrize(
    "unimodular",
    [
        [[1, 0, 0], [1, 1, 0], [0, 0, 1]],
        [[1, 2, 0], [0, 1, 0], [1, 1, 1]],
        [[2, 1, 1], [1, 1, 0], [3, 2, 2]],
    ],
)
def test_ewald_matrix_is_the_same_for_equivalent_cells(unimodular):
    rng = np.random.default_rng(11)
    z, r, cell = random_triclinic(rng, 5, species=(1, 3, 8), skew=0.1)
    u = np.asarray(unimodular, dtype=float)
    assert abs(round(np.linalg.det(u))) == 1
    base = ewald((z, r, cell), accuracy=1e-8)
    other = ewald((z, r, u @ cell), accuracy=1e-8)
    np.testing.assert_allclose(other, base, rtol=1e-10, atol=1e-10 * np.abs(base).max())


def test_ewald_matrix_is_symmetric_and_invariant_under_lattice_translations():
    rng = np.random.default_rng(5)
    z, r, cell = random_triclinic(rng, 4)
    base = ewald((z, r, cell))
    np.testing.assert_allclose(base, base.T, rtol=1e-12)
    moved = r.copy()
    moved[1] += np.array([2, -1, 1]) @ cell  # well outside the cell
    np.testing.assert_allclose(ewald((z, moved, cell)), base, rtol=1e-9, atol=1e-12)


def test_ewald_kind_three_equals_kind_one_at_the_default_accuracy():
    rng = np.random.default_rng(2)
    b = batch([random_triclinic(rng, 3), random_triclinic(rng, 4)])
    assert np.array_equal(nn.compute_matrix(*b, 4, "sorted_l2", kind=1), nn.compute_matrix(*b, 4, "sorted_l2", kind=3))


def test_ewald_given_parameters_are_used_and_accuracy_is_then_not_read():
    s = ([1, 8], [[0, 0, 0], [1.1, 0.3, 0.2]], cubic(4.0))
    kw = dict(r_cut=6.0, g_cut=5.0, a=0.8)
    assert np.array_equal(ewald(s, kind=3, accuracy=5.0, **kw), ewald(s, kind=3, accuracy=1e-3, **kw))
    # Well converged cutoffs agree with the defaults at a tight accuracy.
    np.testing.assert_allclose(ewald(s, r_cut=12.0, g_cut=10.0, a=0.8), ewald(s, accuracy=1e-12), rtol=1e-8)


# ---------------------------------------------------------------- finishes


def random_coulomb_batch(seed, sizes):
    rng = np.random.default_rng(seed)
    return batch([random_triclinic(rng, n, species=(1, 6, 8, 16)) for n in sizes])


@pytest.mark.parametrize("kind", [0, 1, 2])
def test_eigenspectrum_matches_numpy_and_is_padded(kind):
    sizes = [1, 2, 5, 7]
    b = random_coulomb_batch(7, sizes)
    full = nn.compute_matrix(*b, 9, "none", kind=kind)
    spectra = nn.compute_matrix(*b, 9, "eigenspectrum", kind=kind)
    assert spectra.shape == (4, 9)
    for s, n in enumerate(sizes):
        m = full[s].reshape(9, 9)[:n, :n]
        ref = np.linalg.eigvalsh(m)
        ref = ref[np.argsort(-np.abs(ref), kind="stable")]
        np.testing.assert_allclose(spectra[s, :n], ref, rtol=1e-12, atol=1e-12 * np.abs(ref).max())
        assert np.all(np.diff(np.abs(spectra[s, :n])) <= 0)
        assert np.all(spectra[s, n:] == 0.0)


def test_eigenspectrum_of_the_dimer_by_descending_magnitude():
    row = nn.compute_coulomb_matrix(*dimer(), 3, "eigenspectrum")
    ref = np.linalg.eigvalsh([[0.5, 8.0], [8.0, 0.5 * 8**2.4]])
    assert row.shape == (1, 3)
    np.testing.assert_allclose(row[0], [ref[1], ref[0], 0.0], rtol=1e-13)


def test_eigenspectrum_handles_degenerate_spectra():
    # Four equal atoms on a square: a repeated eigenvalue and +/- pairs.
    r = [[0, 0, 0], [1, 0, 0], [1, 1, 0], [0, 1, 0]]
    b = batch([([1] * 4, r, cubic(10.0))])
    m = square(nn.compute_coulomb_matrix(*b, 4, "none", 0.0)[0])
    got = nn.compute_coulomb_matrix(*b, 4, "eigenspectrum", 0.0)[0]
    ref = np.linalg.eigvalsh(m)
    np.testing.assert_allclose(np.sort(got), np.sort(ref), atol=1e-13)
    np.testing.assert_allclose(np.abs(got), np.sort(np.abs(ref))[::-1], atol=1e-13)


def test_sorted_l2_orders_rows_by_norm_and_keeps_ties_in_atom_order():
    # Rows 0 and 1 have bitwise equal norms, row 2 a larger one.
    b = batch([([1, 2, 2], [[1, 0, 0], [8, 0, 0], [0, 0, 0]], cubic(20.0))])
    m = square(nn.compute_coulomb_matrix(*b, 3, "none", 2.0)[0])
    got = square(nn.compute_coulomb_matrix(*b, 3, "sorted_l2", 2.0)[0])
    p = [2, 0, 1]
    assert not np.array_equal(m[np.ix_(p, p)], m[np.ix_([2, 1, 0], [2, 1, 0])])
    assert np.array_equal(got, m[np.ix_(p, p)])


@pytest.mark.parametrize("kind", [0, 1, 2])
def test_sorted_l2_is_the_stable_norm_order_of_the_none_matrix(kind):
    sizes = [3, 6]
    b = random_coulomb_batch(4, sizes)
    full = nn.compute_matrix(*b, 8, "none", kind=kind)
    got = nn.compute_matrix(*b, 8, "sorted_l2", kind=kind)
    for s, n in enumerate(sizes):
        m = full[s].reshape(8, 8)[:n, :n]
        p = np.argsort(-np.linalg.norm(m, axis=1), kind="stable")
        expected = np.zeros((8, 8))
        expected[:n, :n] = m[np.ix_(p, p)]
        assert np.array_equal(got[s].reshape(8, 8), expected)


def test_padding_places_the_matrix_in_the_leading_block():
    row = nn.compute_matrix(*dimer(), 4, "none", kind=2)[0].reshape(4, 4)
    assert np.all(row[2:, :] == 0.0) and np.all(row[:, 2:] == 0.0)
    assert np.all(row[:2, :2] != 0.0)


# ---------------------------------------------------------------- empty structures


def batch_with_empty_structure():
    return batch([([1, 8], [[0, 0, 0], [1, 0, 0]], cubic(5.0)), ([], np.zeros((0, 3)), cubic(5.0))])


@pytest.mark.parametrize("permutation", ["none", "eigenspectrum"])
@pytest.mark.parametrize(
    "kind, extra", [(0, {}), (2, {}), (1, dict(r_cut=5.0, g_cut=3.0)), (4, dict(r_cut=5.0, g_cut=3.0))]
)
def test_compute_matrix_gives_zero_rows_for_empty_structures(kind, extra, permutation):
    out = nn.compute_matrix(*batch_with_empty_structure(), 3, permutation, kind=kind, **extra)
    assert np.any(out[0] != 0.0)
    assert np.all(out[1] == 0.0)


@pytest.mark.parametrize("kind", [1, 3])
def test_ewald_of_empty_structure_with_default_parameters_fails(kind):
    with pytest.raises(ValueError, match="^r_cut and g_cut must be provided together$"):
        nn.compute_matrix(*batch_with_empty_structure(), 3, "none", kind=kind)


def test_coulomb_function_refuses_empty_structures():
    with pytest.raises(ValueError, match="^matrix descriptors do not accept empty structures$"):
        nn.compute_coulomb_matrix(*batch_with_empty_structure(), 3, "none")


# ---------------------------------------------------------------- checks and their order


@pytest.mark.parametrize(
    "make, n_atoms_max, permutation, exponent, error, message",
    [
        # The batch view comes first, then n_atoms_max, then the batch check.
        (
            lambda: dimer()[:4] + (np.zeros(0, np.int64),),
            0,
            "none",
            2.4,
            ValueError,
            "invalid StructureBatch array shapes",
        ),
        (lambda: with_pbc(dimer(), [1, 1, 0]), 0, "none", 2.4, ValueError, "n_atoms_max must be a positive value"),
        (lambda: with_pbc(dimer(), [1, 1, 0]), 2**32, "none", 2.4, ValueError, "n_atoms_max must be a positive value"),
        (
            lambda: with_pbc(dimer(), [1, 1, 0]),
            -3,
            "eigenspectrum",
            2.4,
            ValueError,
            "n_atoms_max must be a positive value",
        ),
        (
            lambda: with_pbc(dimer(), [1, 1, 0]),
            3,
            "bad",
            np.inf,
            ValueError,
            "only fully periodic structures are supported",
        ),
        (dimer, 3, "none", np.nan, ValueError, "invalid Coulomb matrix parameters"),
        (dimer, 3, "Eigenspectrum", 2.4, ValueError, "invalid Coulomb matrix parameters"),
        (dimer, 3, "none ", 2.4, ValueError, "invalid Coulomb matrix parameters"),
        (dimer, 1, "none", 2.4, ValueError, "structure exceeds n_atoms_max"),
        # The row bytes would not fit 64 bits.
        (dimer, 2**31, "none", 2.4, OverflowError, "overflows"),
    ],
)
def test_coulomb_function_check_order(make, n_atoms_max, permutation, exponent, error, message):
    control = nn.ComputeControl()
    control.reset(7)
    with pytest.raises(error, match=message):
        nn.compute_coulomb_matrix(*make(), n_atoms_max, permutation, exponent, control)
    if message != "structure exceeds n_atoms_max":
        assert control.total() == 7  # failed before the reset


def test_coulomb_function_reports_the_first_bad_structure_and_counts_the_good_ones():
    good = ([1, 8], [[0, 0, 0], [1, 0, 0]], cubic(5.0))
    big = ([1, 1, 1], np.eye(3), cubic(5.0))
    empty = ([], np.zeros((0, 3)), cubic(5.0))
    control = nn.ComputeControl()
    with pytest.raises(ValueError, match="^structure exceeds n_atoms_max$"):
        nn.compute_coulomb_matrix(*batch([good, big, empty]), 2, "none", control=control)
    assert (control.completed(), control.total()) == (1, 3)
    with pytest.raises(ValueError, match="^matrix descriptors do not accept empty structures$"):
        nn.compute_coulomb_matrix(*batch([good, empty, big]), 2, "none", control=control)


@pytest.mark.parametrize(
    "make, n_atoms_max, permutation, kwargs, error, message",
    [
        (lambda: with_pbc(dimer(), [1, 1, 0]), 2**32, "none", {}, ValueError, "^invalid matrix descriptor parameters$"),
        (lambda: with_pbc(dimer(), [1, 1, 0]), -1, "eigenspectrum", {}, ValueError, "negative"),
        (
            lambda: with_pbc(dimer(), [1, 1, 0]),
            0,
            "none",
            dict(exponent=-1.0),
            ValueError,
            "^only fully periodic structures are supported$",
        ),
        (dimer, 0, "none", {}, ValueError, "^invalid matrix descriptor parameters$"),
        (dimer, -3, "none", {}, ValueError, "^invalid matrix descriptor parameters$"),
        (dimer, 0, "eigenspectrum", {}, ValueError, "^invalid matrix descriptor parameters$"),
        (dimer, 3, "none", dict(exponent=0.0), ValueError, "^invalid matrix descriptor parameters$"),
        (dimer, 3, "none", dict(exponent=-1.0), ValueError, "^invalid matrix descriptor parameters$"),
        (dimer, 3, "none", dict(exponent=np.inf), ValueError, "^invalid matrix descriptor parameters$"),
        (dimer, 3, "none", dict(exponent=np.nan), ValueError, "^invalid matrix descriptor parameters$"),
        (
            dimer,
            3,
            "none",
            dict(exponent=-1.0, kind=1, accuracy=0.0),
            ValueError,
            "^invalid matrix descriptor parameters$",
        ),
        (dimer, 3, "none", dict(kind=1, accuracy=0.0), ValueError, "^accuracy must be between zero and one$"),
        (dimer, 3, "none", dict(kind=1, accuracy=1.0), ValueError, "^accuracy must be between zero and one$"),
        (dimer, 3, "none", dict(kind=1, accuracy=-1e-5), ValueError, "^accuracy must be between zero and one$"),
        (dimer, 3, "none", dict(kind=1, accuracy=np.nan), ValueError, "^accuracy must be between zero and one$"),
        (dimer, 3, "none", dict(kind=1, accuracy=np.inf), ValueError, "^accuracy must be between zero and one$"),
        (dimer, 3, "Eigenspectrum", {}, ValueError, "^permutation must be 'none', 'sorted_l2', or 'eigenspectrum'$"),
        (dimer, 3, "none ", dict(kind=1), ValueError, "^permutation must be 'none', 'sorted_l2', or 'eigenspectrum'$"),
        (dimer, 1, "none", dict(kind=1), ValueError, "^structure exceeds n_atoms_max$"),
        (dimer, 1, "eigenspectrum", dict(kind=0), ValueError, "^structure exceeds n_atoms_max$"),
    ],
)
def test_compute_matrix_check_order(make, n_atoms_max, permutation, kwargs, error, message):
    with pytest.raises(error, match=message):
        nn.compute_matrix(*make(), n_atoms_max, permutation, **kwargs)


@pytest.mark.parametrize(
    "kind, message",
    [
        # Kind 1 sums every structure before it writes the first row, so the
        # empty structure's Ewald failure comes before the bad permutation.
        (1, "^r_cut and g_cut must be provided together$"),
        (3, "^permutation must be 'none', 'sorted_l2', or 'eigenspectrum'$"),
    ],
)
def test_ewald_two_pass_kind_reports_sum_failures_before_row_failures(kind, message):
    control = nn.ComputeControl()
    with pytest.raises(ValueError, match=message):
        nn.compute_matrix(*batch_with_empty_structure(), 3, "bad", kind=kind, control=control)
    assert (control.completed(), control.total()) == (0, 2)


@pytest.mark.parametrize(
    "sizes, completed",
    [
        # The oversized structure first: no row counts.
        ((3, 2, 2), 0),
        # The rows before it count, those after it do not.
        ((2, 2, 3, 2), 2),
    ],
)
@pytest.mark.parametrize("permutation", ["none", "eigenspectrum"])
def test_ewald_two_pass_kind_counts_the_rows_before_an_oversized_structure(sizes, completed, permutation):
    b = batch([([1] * n, [[1.5 * k, 0.2 * k, 0] for k in range(n)], cubic(6.0)) for n in sizes])
    control = nn.ComputeControl()
    with pytest.raises(ValueError, match="^structure exceeds n_atoms_max$"):
        nn.compute_matrix(*b, 2, permutation, kind=1, control=control)
    assert (control.completed(), control.total()) == (completed, len(sizes))


@pytest.mark.parametrize("kind", [0, 1])
def test_compute_matrix_accepts_tiny_accuracy_and_skips_it_for_other_kinds(kind):
    out = nn.compute_matrix(
        *dimer(box=3.0), 2, "none", kind=kind, accuracy=5e-324 if kind == 1 else 0.0, r_cut=4.0, g_cut=4.0
    )
    assert np.all(np.isfinite(out))


def test_compute_matrix_without_structures_skips_the_permutation_check():
    b = batch([])
    assert nn.compute_matrix(*b, 3, "Eigenspectrum").shape == (0, 9)
    # n_atoms_max is a 64-bit argument.
    assert nn.compute_matrix(*b, 2**40, "eigenspectrum").shape == (0, 2**40)
    with pytest.raises(TypeError):
        nn.compute_matrix(*b, 3, "none", kind=2**40)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(kind=1, r_cut=5.0), "^r_cut and g_cut must be provided together$"),
        (dict(kind=1, g_cut=5.0), "^r_cut and g_cut must be provided together$"),
        (dict(kind=3, accuracy=1.0), "^r_cut and g_cut must be provided together$"),
        (dict(kind=3, w=0.0), "^r_cut and g_cut must be provided together$"),
        # Values that would reach integer bounds as NaN or infinity.
        (dict(kind=3, accuracy=0.0), "^invalid matrix descriptor parameters$"),
        (dict(kind=3, accuracy=2.0), "^invalid matrix descriptor parameters$"),
        (dict(kind=1, w=-1.0), "^invalid matrix descriptor parameters$"),
        (dict(kind=1, r_cut=np.inf, g_cut=5.0), "^invalid matrix descriptor parameters$"),
        (dict(kind=1, r_cut=5.0, g_cut=np.nan), "^invalid matrix descriptor parameters$"),
        (dict(kind=1, r_cut=5.0, g_cut=1e12), "^invalid matrix descriptor parameters$"),
        (dict(kind=1, r_cut=1e12, g_cut=5.0), "^invalid matrix descriptor parameters$"),
        # A vanishing splitting parameter would cancel infinite background terms.
        (dict(kind=1, r_cut=5.0, g_cut=5.0, a=1e-170), "^invalid matrix descriptor parameters$"),
    ],
)
def test_ewald_parameter_errors(kwargs, message):
    with pytest.raises(ValueError, match=message):
        nn.compute_matrix(*dimer(box=4.0), 2, "none", **kwargs)


def test_ewald_refuses_positions_beyond_the_representable_lattice_range():
    b = dimer(d=1e17, box=4.0)
    with pytest.raises(ValueError, match="positions are too far from the cell"):
        nn.compute_matrix(*b, 2, "none", kind=1)


def flat_cell(height):
    """Passes the singular test, but the default splitting parameter grows as
    the cell flattens and with it the reciprocal sum."""
    return batch([([1, 1], [[0, 0, 0], [5, 5, 0]], np.diag([10.0, 10.0, height]))])


@pytest.mark.parametrize(
    "kwargs, error",
    [
        (dict(b=flat_cell(1e-13)), MemoryError),
        (dict(b=flat_cell(1e-15)), MemoryError),
        (dict(b=dimer(box=4.0), r_cut=5.0, g_cut=2e4), MemoryError),
        # 10^18 vectors: beyond any machine, so the parameters are refused.
        (dict(b=dimer(box=4.0), r_cut=5.0, g_cut=1e6), ValueError),
    ],
)
def test_more_reciprocal_vectors_than_memory_holds_are_refused_at_once(kwargs, error):
    kwargs = dict(kwargs)
    b = kwargs.pop("b")
    start = time.monotonic()
    with pytest.raises(error) as info:
        nn.compute_matrix(*b, 2, "none", kind=1, **kwargs)
    assert error is MemoryError or str(info.value) == "invalid matrix descriptor parameters"
    # Counted without being stored: no list grows until memory runs out.
    assert time.monotonic() - start < 5.0


@pytest.mark.parametrize("kind", [1, 3])
def test_cancel_reaches_inside_one_ewald_matrix(kind):
    """One nearly flat cell takes seconds; a cancel must not wait for it."""
    control, result = nn.ComputeControl(), {}

    def run():
        try:
            result["rows"] = nn.compute_matrix(*flat_cell(1e-8), 2, "none", kind=kind, control=control)
        except nn.CancelledError as exc:
            result["error"] = exc

    worker = threading.Thread(target=run)
    worker.start()
    while control.total() != 1:
        time.sleep(0.001)
    time.sleep(0.05)
    control.cancel()
    start = time.monotonic()
    worker.join()
    assert "error" in result and time.monotonic() - start < 2.0
    assert (control.cancelled(), control.completed()) == (True, 0)


def test_cancel_before_the_call():
    control = nn.ComputeControl()
    control.reset(9)
    control.cancel()
    row = nn.compute_coulomb_matrix(*dimer(), 2, "none", control=control)
    assert row.shape == (1, 4)
    assert (control.cancelled(), control.completed(), control.total()) == (False, 1, 1)

    control.reset(9)
    control.cancel()
    for kind in (0, 1, 2, 3):
        with pytest.raises(nn.CancelledError):
            nn.compute_matrix(*dimer(), 2, "none", kind=kind, control=control)
        assert (control.cancelled(), control.completed(), control.total()) == (True, 0, 9)


def test_progress_counts_every_structure():
    b = random_coulomb_batch(1, [2, 3, 4])
    for call in (
        lambda c: nn.compute_coulomb_matrix(*b, 4, "none", 2.4, c),
        lambda c: nn.compute_matrix(*b, 4, "none", 2.4, 1, 1e-5, 1.0, 0.0, 0.0, 0.0, c),
        lambda c: nn.compute_matrix(*b, 4, "none", kind=0, control=c),
    ):
        control = nn.ComputeControl()
        call(control)
        assert (control.cancelled(), control.completed(), control.total()) == (False, 3, 3)
    control = nn.ComputeControl()
    nn.compute_matrix(*batch([]), 2, "none", control=control)
    assert (control.completed(), control.total()) == (0, 0)


@pytest.mark.parametrize(
    "call",
    [
        lambda b, c: nn.compute_coulomb_matrix(*b, 40, "eigenspectrum", control=c),
        lambda b, c: nn.compute_matrix(*b, 40, "none", kind=3, accuracy=1e-8, control=c),
    ],
    ids=["coulomb", "ewald"],
)
def test_cancel_from_another_thread_stops_between_structures(call):
    rng = np.random.default_rng(0)
    b = batch([random_triclinic(rng, 40) for _ in range(200)])
    control = nn.ComputeControl()
    stop = threading.Event()

    def watch():
        while not stop.is_set():
            if control.completed() >= 1:
                control.cancel()
                return

    watcher = threading.Thread(target=watch)
    watcher.start()
    try:
        with pytest.raises(nn.CancelledError) as info:
            call(b, control)
    finally:
        stop.set()
        watcher.join()
    assert not isinstance(info.value, RuntimeError)
    assert control.cancelled() and 1 <= control.completed() < control.total() == 200
