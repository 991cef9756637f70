"""compute_ead: hand values, degree sums, invariances, cutoff, checks, control."""

import math

import numpy as np
import pytest

import _nimbrel_native as nn
from structures import batch, cubic, random_triclinic, rotation, with_pbc


def fc(r, rc):
    return (math.cos(r * math.pi / rc) + 1) * 0.5


def degree_rows(weight, r, rc, max_degree):
    """The rows of a centre whose moments come from one neighbour of weight
    `weight` (Z x fc x Gaussian) at distance r: the squared moments of degree
    l sum to weight^2 r^(2l) / l!, whatever the direction."""
    out, s = [], 0.0
    for l in range(max_degree + 1):
        s += weight**2 * r ** (2 * l) / math.factorial(l)
        out.append(s * math.factorial(l) / rc ** (2 * l))
    return np.array(out)


def isolated(numbers, positions, box=30.0):
    return batch([(numbers, positions, cubic(box))])


@pytest.mark.parametrize("direction", [[1, 0, 0], [0.3, -0.5, 0.8], [0, 0, -1]])
def test_dimer_matches_the_hand_derived_rows_for_every_degree(direction):
    d = 1.3 * np.asarray(direction, float) / np.linalg.norm(direction)
    rc, eta, rs = 4.0, 0.7, 0.9
    got = nn.compute_ead(*isolated([3, 11], [[0, 0, 0], d]), 3, rc, [eta], [rs])
    g = math.exp(-eta * (1.3 - rs) ** 2) * fc(1.3, rc)
    np.testing.assert_allclose(got[0], degree_rows(11 * g, 1.3, rc, 3), rtol=1e-13)
    np.testing.assert_allclose(got[1], degree_rows(3 * g, 1.3, rc, 3), rtol=1e-13)


def test_simple_cubic_crystal_matches_the_hand_derived_rows():
    # Six neighbours at a; odd moments cancel, the degree-2 diagonal moments
    # each sum to 2 a^2 / sqrt(2); the next shell (a sqrt 2) is beyond r_c.
    a, rc, eta, rs, z = 2.0, 2.5, 0.4, 1.5, 3
    got = nn.compute_ead(*batch([([z], [[0.1, 0.2, 0.3]], cubic(a))]), 3, rc, [eta], [rs])[0]
    w = z * fc(a, rc) * math.exp(-eta * (a - rs) ** 2)
    s0 = (6 * w) ** 2
    s2 = s0 + 3 * (w * 2 * a * a / math.sqrt(2)) ** 2
    expected = [s0, s0 / rc**2, s2 * 2 / rc**4, s2 * 6 / rc**6]
    np.testing.assert_allclose(got, expected, rtol=1e-12)


def test_columns_run_by_degree_then_eta_then_rs():
    z, r, cell = random_triclinic(np.random.default_rng(1), 5)
    b = batch([(z, r, cell)])
    eta, rs = [0.2, 1.5], [0.0, 1.0, 2.5]
    full = nn.compute_ead(*b, max_degree=2, eta=eta, rs=rs).reshape(5, 3, 2, 3)
    assert full.any()
    for e in range(2):
        for k in range(3):
            one = nn.compute_ead(*b, max_degree=2, eta=[eta[e]], rs=[rs[k]])
            assert np.array_equal(full[:, :, e, k], one)


def test_degree_sums_are_cumulative():
    # With one eta and rs, column 1 holds (S_0 + A_x^2 + A_y^2 + A_z^2) / r_c^2.
    b = isolated([1, 1], [[0, 0, 0], [0.6, 0.8, 0.0]])
    got = nn.compute_ead(*b, 1, 5.0, [0.0], [0.0])[0]
    w = fc(1.0, 5.0)
    np.testing.assert_allclose(got, [w * w, (w * w + w * w * (0.36 + 0.64)) / 25.0], rtol=1e-14)


def test_neighbours_at_or_beyond_the_cutoff_and_lone_atoms_give_zero_rows():
    at_cutoff = nn.compute_ead(*isolated([1, 1], [[0, 0, 0], [3.0, 0, 0]]), 2, 3.0, [0.5], [1.0])
    assert at_cutoff.shape == (2, 3) and not at_cutoff.any()
    lone = nn.compute_ead(*isolated([6], [[1, 2, 3]]), eta=[1.0], rs=[0.0])
    assert lone.shape == (1, 4) and not lone.any()


def test_images_of_the_centre_itself_count():
    # One atom, cell 2.0, cutoff 2.5: its six images are its neighbours.
    got = nn.compute_ead(*batch([([2], [[0, 0, 0]], cubic(2.0))]), 0, 2.5, [0.0], [0.0])
    np.testing.assert_allclose(got, [[(6 * 2 * fc(2.0, 2.5)) ** 2]], rtol=1e-13)


# ---------------------------------------------------------------- invariances


def crystal(seed=6, n=7):
    return random_triclinic(np.random.default_rng(seed), n, species=(1, 6, 8), volume_per_atom=9.0)


KW = dict(max_degree=3, cutoff=3.5, eta=[0.5, 2.0], rs=[0.5, 2.0])


def test_rows_are_invariant_under_rotation_and_translation_and_permute_with_atoms():
    z, r, cell = crystal()
    base = nn.compute_ead(*batch([(z, r, cell)]), **KW)
    assert base.any()
    q = rotation(np.random.default_rng(2))
    moved = r + np.array([1.1, -0.4, 2.9])
    moved[3] -= np.array([2, 0, -1]) @ cell
    perm = np.random.default_rng(3).permutation(len(z))
    for zz, rr, cc, rows in (
        (z, r @ q.T, cell @ q.T, slice(None)),
        (z, moved, cell, slice(None)),
        (z[perm], r[perm], cell, perm),
    ):
        got = nn.compute_ead(*batch([(zz, rr, cc)]), **KW)
        np.testing.assert_allclose(got, base[rows], rtol=1e-9, atol=1e-12 * np.abs(base).max())


def test_supercell_rows_repeat_the_cell_rows():
    z, r, cell = crystal()
    sup = (np.concatenate([z, z]), np.vstack([r, r + cell[1]]), np.vstack([cell[0], 2 * cell[1], cell[2]]))
    got = nn.compute_ead(*batch([(z, r, cell), sup]), **KW)
    n = len(z)
    np.testing.assert_allclose(got[n : 2 * n], got[:n], rtol=1e-9, atol=1e-12 * np.abs(got).max())
    np.testing.assert_allclose(got[2 * n :], got[:n], rtol=1e-9, atol=1e-12 * np.abs(got).max())


# ---------------------------------------------------------------- checks


def dimer():
    return isolated([1, 8], [[0, 0, 0], [1.0, 0, 0]], box=10.0)


@pytest.mark.parametrize(
    "make, kw, error, message",
    [
        (
            lambda: dimer()[:4] + (np.zeros(0, np.int64),),
            dict(max_degree=-1),
            ValueError,
            "invalid StructureBatch array shapes",
        ),
        (
            lambda: with_pbc(dimer(), [1, 0, 1]),
            dict(max_degree=-1),
            ValueError,
            "only fully periodic structures are supported",
        ),
        (lambda: isolated([0, 8], [[0, 0, 0], [1, 0, 0]]), dict(eta=[]), ValueError, "atomic numbers must be positive"),
        (dimer, dict(max_degree=-1), ValueError, "invalid EAD parameters"),
        (dimer, dict(max_degree=171), ValueError, "invalid EAD parameters"),
        (dimer, dict(cutoff=0.0), ValueError, "invalid EAD parameters"),
        (dimer, dict(cutoff=-2.0), ValueError, "invalid EAD parameters"),
        (dimer, dict(eta=[]), ValueError, "invalid EAD parameters"),
        (dimer, dict(rs=[]), ValueError, "invalid EAD parameters"),
        # r_c^(2L) beyond a double (30^340) or below its range (1e-3^340):
        # the degree sums would divide inf by inf or 0 by 0.
        (dimer, dict(max_degree=170, cutoff=30.0), ValueError, "invalid EAD parameters"),
        (dimer, dict(max_degree=170, cutoff=1e-3), ValueError, "invalid EAD parameters"),
        (dimer, dict(cutoff=np.nan), ValueError, "neighbor cutoff must be finite and positive"),
        (dimer, dict(cutoff=np.inf), ValueError, "neighbor cutoff must be finite and positive"),
        (lambda: isolated([1], [[0, 0, 0]], box=1e-5), {}, ValueError, "cell matrix is singular"),
        (dimer, dict(max_degree=-2), ValueError, "negative"),
        (dimer, dict(max_degree=2**31 - 1, eta=[1.0] * 2**17, rs=[1.0] * 2**17), OverflowError, "overflows"),
    ],
)
def test_check_order(make, kw, error, message):
    args = dict(max_degree=2, cutoff=3.0, eta=[1.0], rs=[0.0])
    args.update(kw)
    control = nn.ComputeControl()
    control.reset(7)
    with pytest.raises(error, match=message):
        nn.compute_ead(*make(), control=control, **args)
    if error is ValueError:
        # The search, and the refusals of L! and r_c^(2L) that wait for it, come
        # after the reset; the checks before it leave the control untouched.
        after_reset = message == "neighbor cutoff must be finite and positive" or args["max_degree"] >= 170
        assert (control.cancelled(), control.completed(), control.total()) == (False, 0, 1 if after_reset else 7)


def test_eta_and_rs_are_required_and_may_follow_the_defaults_by_position():
    with pytest.raises(TypeError):
        nn.compute_ead(*dimer())
    with pytest.raises(TypeError):
        nn.compute_ead(*dimer(), eta=[1.0])
    by_position = nn.compute_ead(*dimer(), 3, 6.0, (1.0,), [0.5])
    assert np.array_equal(by_position, nn.compute_ead(*dimer(), rs=[0.5], eta=[1.0]))


def test_highest_allowed_degree_runs():
    # 170! is the largest factorial a double holds.
    got = nn.compute_ead(*isolated([1, 1], [[0, 0, 0], [1.0, 0, 0]]), 170, 2.0, [1.0], [0.0])
    assert got.shape == (2, 171) and np.all(np.isfinite(got)) and np.all(got > 0)


def test_eta_and_rs_accept_any_sequence_but_not_strings():
    ref = nn.compute_ead(*dimer(), eta=[1.0, 2.0], rs=[0.5])
    assert np.array_equal(nn.compute_ead(*dimer(), eta=np.array([1.0, 2.0]), rs=(x for x in [0.5])), ref)
    with pytest.raises(TypeError):
        nn.compute_ead(*dimer(), eta="1", rs=[0.5])


# ---------------------------------------------------------------- parameters that give NaN


def pair_at(r):
    return isolated([1, 8], [[0, 0, 0], [r, 0, 0]])


# Each set, without the check, gives NaN or inf in the row of a neighbour at
# the distance given: a NaN parameter; an infinite eta at r = rs (inf x 0); eta
# 0 with an infinite rs (0 x inf); a negative eta whose Gaussian overflows
# below the cutoff.
@pytest.mark.parametrize(
    "eta, rs, r",
    [
        ([np.nan], [1.0], 1.3),
        ([1.0, np.nan], [1.0], 1.3),
        ([1.0], [np.nan], 1.3),
        ([1.0], [0.5, np.nan], 1.3),
        ([np.inf], [1.3], 1.3),
        ([np.inf, 1.0], [1e-8], 1e-8),
        ([-np.inf], [40.0], 1.3),
        ([0.0], [np.inf], 1.3),
        ([-0.0], [-np.inf], 1.3),
        ([-1.0], [33.0], 5.999),
        ([-200.0], [0.0], 2.5),
        ([1.0, -1e-300], [1.0, 1e300], 1.3),
        # A growing Gaussian times the falling cutoff peaks inside the range:
        # finite there, but its square, the degree-0 entry, is not.
        ([-19.0], [0.0], 5.0),
        ([-10.5], [0.0], 5.98),
        ([1.0, -30.0], [2.0], 5.99),
        ([-1.0], [24.0], 1.0),  # finite at every kept distance, e^529 at 1 A
    ],
)
def test_parameters_that_give_non_finite_rows_are_refused(eta, rs, r):
    with pytest.raises(ValueError, match="^invalid EAD parameters$"):
        nn.compute_ead(*pair_at(r), max_degree=2, cutoff=6.0, eta=eta, rs=rs)


# Next to those boundaries the Gaussians are finite at some distance below the
# cutoff, and a neighbour there gives a finite row.
@pytest.mark.parametrize(
    "eta, rs, r",
    [
        ([np.inf], [6.0], 1.3),  # rs at the cutoff: no kept distance equals it
        ([np.inf], [1e-300], 1.3),  # below the shortest distance a pair can have
        ([np.inf], [-1.0], 1.3),
        ([1.0], [np.inf], 1.3),  # a positive eta takes the infinite gap to 0
        ([0.0], [1e300], 1.3),
        ([-1.0], [18.0], 5.99),  # a growing Gaussian whose square stays finite below the cutoff
        ([-5.0], [0.0], 5.9),
        ([-9.0], [0.0], 5.98),  # its peak squares to 1.7e272
    ],
)
def test_sets_next_to_the_boundary_still_compute_finite_rows(eta, rs, r):
    out = nn.compute_ead(*pair_at(r), max_degree=2, cutoff=6.0, eta=eta, rs=rs)
    assert np.isfinite(out).all()


# Any positive atomic number passes the batch check, so the heaviest one
# decides: at eta -9.9 an O neighbour at the peak still squares to 1.6e300,
# the largest int32 number to inf.
@pytest.mark.parametrize("eta, refused", [(-9.9, True), (-9.3, False)])
def test_the_heaviest_neighbour_the_batch_allows_decides_the_weight_bound(eta, refused):
    heaviest = isolated([1, 2**31 - 1], [[0, 0, 0], [5.98, 0, 0]])
    if refused:
        with pytest.raises(ValueError, match="^invalid EAD parameters$"):
            nn.compute_ead(*pair_at(5.98), max_degree=2, cutoff=6.0, eta=[eta], rs=[0.0])
    else:
        out = nn.compute_ead(*heaviest, max_degree=2, cutoff=6.0, eta=[eta], rs=[0.0])
        assert np.isfinite(out).all() and out[0, 0] > 1e298


def test_nan_parameters_are_refused_after_the_listed_checks():
    with pytest.raises(ValueError, match="^invalid EAD parameters$"):
        nn.compute_ead(*pair_at(1.0), max_degree=2, cutoff=6.0, eta=[np.nan], rs=[1.0])
    # The batch check still comes first.
    with pytest.raises(ValueError, match="only fully periodic"):
        nn.compute_ead(*with_pbc(pair_at(1.0), [1, 0, 1]), max_degree=2, cutoff=6.0, eta=[np.nan], rs=[1.0])
    # A NaN cutoff stays the neighbour search's to refuse.
    with pytest.raises(ValueError, match="neighbor cutoff must be finite and positive"):
        nn.compute_ead(*pair_at(1.0), max_degree=2, cutoff=np.nan, eta=[1.0], rs=[1.0])
