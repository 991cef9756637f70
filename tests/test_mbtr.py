"""compute_mbtr: layouts, hand values, invariances, normalisations, checks, control."""

import math

import numpy as np
import pytest

import _nimbrel_native as nn
from structures import batch, cubic, random_triclinic, rotation, with_pbc

SQRT2 = math.sqrt(2.0)


def grid_masses(v, w, grid_min, grid_max, n, sigma):
    """The grid values of one Gaussian: its mass in each cell over the cell width."""
    dx = (grid_max - grid_min) / (n - 1)
    lo = grid_min + dx * (np.arange(n) - 0.5)
    return (
        np.array(
            [(math.erf((b + dx - v) / (sigma * SQRT2)) - math.erf((b - v) / (sigma * SQRT2))) * 0.5 / dx for b in lo]
        )
        * w
    )


def isolated(numbers, positions, box=30.0):
    return batch([(numbers, positions, cubic(box))])


GRID = dict(grid_min=0.0, grid_max=4.0, grid_n=41, grid_sigma=0.1)


def blocks(row, n_blocks):
    return row.reshape(n_blocks, -1)


# ---------------------------------------------------------------- layout


@pytest.mark.parametrize(
    "species, geometry, local, width",
    [
        ([1], 1, False, 50),
        ([1, 8], 0, False, 100),
        ([1, 8], 0, True, 100),
        ([1, 8], 2, False, 150),
        ([1, 8], 2, True, 150),
        ([1, 8], 3, False, 300),
        ([1, 8], 4, True, 600),
        ([1, 6, 8], 3, False, 3 * 6 * 50),
        ([1, 6, 8], 3, True, 4 * 11 // 2 * 50),
    ],
)
def test_widths_and_row_counts(species, geometry, local, width):
    b = batch([([1, 1], [[0, 0, 0], [0.8, 0, 0]], cubic(5.0)), ([1], [[0, 0, 0]], cubic(4.0))])
    out = nn.compute_mbtr(*b, species, geometry=geometry, local=local)
    assert out.shape == ((3 if local else 2), width) and out.dtype == np.float64 and out.flags.c_contiguous


def test_defaults_reach_past_r_cut_through_the_exponential_decay():
    # -ln(0.001) / 0.5 = 13.8: a pair at 10 counts although r_cut is 6.
    b = isolated([1, 1], [[0, 0, 0], [10.0, 0, 0]])
    row = nn.compute_mbtr(*b, [1], grid_max=12.0, grid_n=121)[0]
    np.testing.assert_allclose(row, grid_masses(10.0, math.exp(-5.0), 0.0, 12.0, 121, 0.1), rtol=1e-12, atol=1e-300)
    assert not nn.compute_mbtr(*b, [1], weighting=0, grid_max=12.0, grid_n=121).any()


# ---------------------------------------------------------------- hand values


@pytest.mark.parametrize(
    "weighting, extra, weight",
    [
        (0, {}, 1.0),
        (7, {}, 1.0),  # unknown weightings count as one
        (1, dict(scale=0.3), math.exp(-0.3 * 1.5)),
        (1, dict(scale=0.3, threshold=0.7), 0.0),
        (2, {}, 1 / 1.5**2),
        (2, dict(r_cut=1.4), 0.0),
        (3, dict(r_cut=3.0, sharpness=2.0), 1 + 2 * 0.5**3 - 3 * 0.5**2),
    ],
)
def test_dimer_two_body_is_one_weighted_gaussian_in_the_pair_block(weighting, extra, weight):
    b = isolated([8, 1], [[0, 0, 0], [1.5, 0, 0]])
    for geometry, v in ((1, 1.5), (2, 1 / 1.5)):
        row = nn.compute_mbtr(*b, [1, 8], geometry=geometry, weighting=weighting, **GRID, **extra)[0]
        hh, ho, oo = blocks(row, 3)
        assert not hh.any() and not oo.any()
        np.testing.assert_allclose(ho, grid_masses(v, weight, 0.0, 4.0, 41, 0.1), rtol=1e-12, atol=1e-300)


def test_unnormalised_gaussians_carry_sigma_sqrt_two_pi():
    b = isolated([1, 1], [[0, 0, 0], [1.5, 0, 0]])
    kw = dict(geometry=1, weighting=0, **GRID)
    plain = nn.compute_mbtr(*b, [1], **kw)
    np.testing.assert_allclose(
        nn.compute_mbtr(*b, [1], normalize_gaussians=False, **kw), plain * (0.1 * math.sqrt(2 * math.pi)), rtol=1e-15
    )


@pytest.mark.parametrize("geometry, value", [(3, 60.0), (4, 0.5)])
def test_equilateral_triangle_three_body(geometry, value):
    # Every centre sees one angle; an O centre holds an (H, H) pair, an H
    # centre an (H, O) pair, each in its centre species' slice.
    r = [[0, 0, 0], [1.0, 0, 0], [0.5, math.sqrt(0.75), 0]]
    grid = (
        dict(grid_min=-1.0, grid_max=1.0, grid_n=21, grid_sigma=0.05)
        if geometry == 4
        else dict(grid_min=0.0, grid_max=180.0, grid_n=37, grid_sigma=2.0)
    )
    row = nn.compute_mbtr(*isolated([1, 1, 8], r), [1, 8], geometry=geometry, weighting=0, r_cut=1.5, **grid)[0]
    g = blocks(row, 6)
    one = grid_masses(value, 1.0, grid["grid_min"], grid["grid_max"], grid["grid_n"], grid["grid_sigma"])
    # Blocks: centre H (HH, HO, OO), centre O (HH, HO, OO).
    np.testing.assert_allclose(g[1], 2 * one, rtol=1e-9)
    np.testing.assert_allclose(g[3], one, rtol=1e-9)
    assert not g[[0, 2, 4, 5]].any()


def test_three_species_pairs_land_in_their_own_blocks():
    # O-C at 1.0, O-H at 2.0, C-H at 3.0 on a line: blocks are pair(min, max).
    b = isolated([8, 6, 1], [[0, 0, 0], [1.0, 0, 0], [-2.0, 0, 0]])
    row = nn.compute_mbtr(*b, [1, 6, 8], weighting=0, **GRID)[0]
    g = blocks(row, 6)  # HH HC HO CC CO OO
    peaks = {k: 0.1 * np.argmax(g[k]) for k in range(6) if g[k].any()}
    assert peaks == {1: 3.0, 2: 2.0, 4: 1.0}


def test_three_species_triplets_land_in_their_centre_and_pair_blocks():
    # Centre s_i, then the unordered neighbour pair: H(C, O) -> 0 * 6 + 4,
    # C(H, O) -> 1 * 6 + 2, O(H, C) -> 2 * 6 + 1, whatever the list order.
    r = [[0, 0, 0], [1.1, 0, 0], [0.3, 0.9, 0]]
    for order in ([8, 1, 6], [6, 8, 1], [1, 6, 8]):
        row = nn.compute_mbtr(
            *isolated(order, r),
            [1, 6, 8],
            geometry=4,
            weighting=0,
            r_cut=2.0,
            grid_min=-1.0,
            grid_max=1.0,
            grid_sigma=0.05,
        )[0]
        assert [k for k, g in enumerate(blocks(row, 18)) if g.any()] == [4, 8, 13]


def test_atomic_number_histogram_matches_the_composition():
    # Default grid: 8 lies more than 8 sigma above grid_max, so O adds nothing.
    r = [[0, 0, 0], [0.7, 0.6, 0], [-0.7, 0.6, 0]]
    g = blocks(nn.compute_mbtr(*isolated([1, 8, 1], r), [1, 8], geometry=0)[0], 2)
    np.testing.assert_allclose(g[0], grid_masses(1.0, 2.0, 0.0, 6.0, 50, 0.1), rtol=1e-12, atol=1e-300)
    assert not g[1].any()
    g = blocks(nn.compute_mbtr(*isolated([1, 8, 1], r), [1, 8], geometry=0, grid_max=10.0, grid_n=101)[0], 2)
    np.testing.assert_allclose(g.sum(axis=1) * 0.1, [2.0, 1.0], rtol=1e-9)


def test_one_atom_counts_each_pair_of_opposite_images_once():
    # Six images at 2.0, listed from the single atom with half weight each.
    row = nn.compute_mbtr(*batch([([1], [[0.3, 0.2, 0.1]], cubic(2.0))]), [1], weighting=0, r_cut=2.5, **GRID)[0]
    np.testing.assert_allclose(row, grid_masses(2.0, 3.0, 0.0, 4.0, 41, 0.1), rtol=1e-12, atol=1e-300)


# ---------------------------------------------------------------- invariances


def small_crystal(seed=4, n=6):
    return random_triclinic(np.random.default_rng(seed), n, species=(1, 8), volume_per_atom=10.0)


CASES = [
    dict(geometry=1),
    dict(geometry=2, grid_max=1.5),
    dict(geometry=3, grid_max=180.0, grid_sigma=3.0),
    dict(geometry=4, grid_min=-1.0, grid_max=1.0, grid_sigma=0.05),
]


@pytest.mark.parametrize("kw", CASES, ids=lambda kw: f"geometry{kw['geometry']}")
def test_global_rows_are_invariant_under_rotation_translation_and_permutation(kw):
    z, r, cell = small_crystal()
    base = nn.compute_mbtr(*batch([(z, r, cell)]), [1, 8], r_cut=4.0, **kw)
    assert base.any()
    q = rotation(np.random.default_rng(1))
    perm = np.random.default_rng(2).permutation(len(z))
    moved = r + np.array([0.3, -1.7, 2.2])
    moved[2] += np.array([1, -1, 2]) @ cell
    for zz, rr, cc in ((z, r @ q.T, cell @ q.T), (z, moved, cell), (z[perm], r[perm], cell)):
        got = nn.compute_mbtr(*batch([(zz, rr, cc)]), [1, 8], r_cut=4.0, **kw)
        np.testing.assert_allclose(got, base, rtol=1e-9, atol=1e-9 * np.abs(base).max())


@pytest.mark.parametrize("kw", CASES[:2] + CASES[3:], ids=lambda kw: f"geometry{kw['geometry']}")
def test_atom_count_normalisation_makes_supercells_agree(kw):
    z, r, cell = small_crystal()
    sup_r = np.vstack([r, r + cell[0]])
    sup = (np.concatenate([z, z]), sup_r, np.vstack([2 * cell[0], cell[1], cell[2]]))
    got = nn.compute_mbtr(*batch([(z, r, cell), sup]), [1, 8], r_cut=4.0, normalization=2, **kw)
    np.testing.assert_allclose(got[1], got[0], rtol=1e-9, atol=1e-9 * np.abs(got).max())


@pytest.mark.parametrize("kw", CASES, ids=lambda kw: f"geometry{kw['geometry']}")
def test_local_rows_permute_with_the_atoms(kw):
    z, r, cell = small_crystal()
    perm = np.random.default_rng(3).permutation(len(z))
    base = nn.compute_mbtr(*batch([(z, r, cell)]), [1, 8], r_cut=4.0, local=True, **kw)
    got = nn.compute_mbtr(*batch([(z[perm], r[perm], cell)]), [1, 8], r_cut=4.0, local=True, **kw)
    np.testing.assert_allclose(got, base[perm], rtol=1e-9, atol=1e-9 * np.abs(base).max())


def test_local_two_body_rows_sum_to_twice_the_global_row():
    z, r, cell = small_crystal()
    z = np.ones_like(z)
    b = batch([(z, r, cell)])
    glob = nn.compute_mbtr(*b, [1], r_cut=4.0)[0]
    loc = nn.compute_mbtr(*b, [1], r_cut=4.0, local=True).reshape(len(z), 2, -1)
    assert not loc[:, 0].any()  # block 0 of a per-atom row is never written
    np.testing.assert_allclose(loc[:, 1].sum(axis=0), 2 * glob, rtol=1e-12)


def test_local_three_body_angles_at_the_centre_sum_to_the_global_row():
    # One species: centre angles in block 2, angles at a neighbour in block 4.
    z, r, cell = small_crystal()
    b = batch([(np.ones_like(z), r, cell)])
    kw = dict(geometry=3, grid_max=180.0, grid_sigma=3.0, r_cut=3.0)
    glob = nn.compute_mbtr(*b, [1], **kw)[0]
    loc = nn.compute_mbtr(*b, [1], local=True, **kw).reshape(len(z), 5, -1)
    assert not loc[:, [0, 1, 3]].any()
    np.testing.assert_allclose(loc[:, 2].sum(axis=0), glob, rtol=1e-9, atol=1e-12)
    # Each triplet adds two neighbour angles, which with the centre's make 180.
    dx = 180.0 / 49
    np.testing.assert_allclose(loc[:, 4].sum() * dx, 2 * glob.sum() * dx, rtol=1e-6)


def test_local_atomic_number_rows_carry_their_structure_histogram():
    b = batch(
        [
            ([1, 8, 1], [[0, 0, 0], [1, 0, 0], [0, 1, 0]], cubic(5.0)),
            ([], np.zeros((0, 3)), cubic(4.0)),
            ([8], [[0, 0, 0]], cubic(4.0)),
        ]
    )
    kw = dict(geometry=0, grid_max=9.0, normalization=1)
    glob = nn.compute_mbtr(*b, [1, 8], **kw)
    loc = nn.compute_mbtr(*b, [1, 8], local=True, **kw)
    assert loc.shape == (4, glob.shape[1])
    assert np.array_equal(loc, glob[[0, 0, 0, 2]])
    np.testing.assert_allclose(np.linalg.norm(loc, axis=1), 1.0, rtol=1e-14)


# ---------------------------------------------------------------- normalisation


def test_normalisations_of_one_row():
    z, r, cell = small_crystal()
    b = batch([(z, r, cell)])
    raw = nn.compute_mbtr(*b, [1, 8], r_cut=4.0)[0]
    l2 = nn.compute_mbtr(*b, [1, 8], r_cut=4.0, normalization=1)[0]
    np.testing.assert_allclose(l2, raw / np.sqrt(np.sum(raw**2)), rtol=1e-14)
    per_atom = nn.compute_mbtr(*b, [1, 8], r_cut=4.0, normalization=2)[0]
    np.testing.assert_allclose(per_atom, raw / len(z), rtol=1e-15)
    vol = nn.compute_mbtr(*b, [1, 8], r_cut=4.0, normalization=3)[0]
    n_h, n_o = np.sum(z == 1), np.sum(z == 8)
    volume = abs(np.linalg.det(cell))
    f = np.array([n_h * 0.5 * n_h, n_h * n_o, n_o * 0.5 * n_o])
    assert np.all(f > 0)
    np.testing.assert_allclose(vol, raw * np.repeat(volume / (f * 4 * np.pi), 50), rtol=1e-13)
    assert np.array_equal(nn.compute_mbtr(*b, [1, 8], r_cut=4.0, normalization=9), raw[None])


def test_three_body_volume_normalisation_uses_centre_and_pair_counts():
    z, r, cell = small_crystal()
    b = batch([(z, r, cell)])
    kw = dict(geometry=4, grid_min=-1.0, grid_max=1.0, grid_sigma=0.05, r_cut=4.0)
    raw = blocks(nn.compute_mbtr(*b, [1, 8], **kw)[0], 6)
    vol = blocks(nn.compute_mbtr(*b, [1, 8], normalization=3, **kw)[0], 6)
    n = {0: np.sum(z == 1), 1: np.sum(z == 8)}
    volume = abs(np.linalg.det(cell))
    for j in range(2):
        for k, (p, q) in enumerate([(0, 0), (0, 1), (1, 1)]):
            np.testing.assert_allclose(vol[3 * j + k], raw[3 * j + k] * volume / (n[q] * (n[j] * n[p])), rtol=1e-13)


@pytest.mark.parametrize("local", [False, True])
@pytest.mark.parametrize("normalization", [1, 2, 3])
def test_zero_rows_stay_zero_under_every_normalisation(normalization, local):
    # A lone atom in a large cell has no pairs: its rows stay zero, not NaN.
    lone = nn.compute_mbtr(*isolated([1], [[0, 0, 0]], box=20.0), [1, 8], normalization=normalization, local=local)
    assert lone.shape[0] == 1 and not lone.any()


def test_per_atom_rows_divide_by_their_structure_atom_count_and_ignore_the_volume():
    b = batch(
        [([1, 1, 8], [[0, 0, 0], [0.9, 0, 0], [0, 1.1, 0]], cubic(12.0)), ([8, 1], [[0, 0, 0], [1, 0, 0]], cubic(9.0))]
    )
    raw = nn.compute_mbtr(*b, [1, 8], local=True)
    assert raw.any()
    counts = np.array([3, 3, 3, 2, 2])[:, None]
    np.testing.assert_allclose(nn.compute_mbtr(*b, [1, 8], local=True, normalization=2), raw / counts, rtol=1e-15)
    assert np.array_equal(nn.compute_mbtr(*b, [1, 8], local=True, normalization=3), raw)


# ---------------------------------------------------------------- checks


def dimer():
    return isolated([1, 8], [[0, 0, 0], [1.0, 0, 0]], box=10.0)


def empty_batch():
    return batch([])


@pytest.mark.parametrize(
    "make, species, kw, error, message",
    [
        (
            lambda: dimer()[:4] + (np.zeros(0, np.int64),),
            [1, 8],
            dict(grid_n=1),
            ValueError,
            "invalid StructureBatch array shapes",
        ),
        (
            lambda: with_pbc(dimer(), [1, 1, 0]),
            [1, 1],
            dict(grid_n=1),
            ValueError,
            "only fully periodic structures are supported",
        ),
        (dimer, [1, 8, 1], dict(grid_n=1), ValueError, "species must not contain duplicates"),
        (dimer, [], dict(grid_n=1), ValueError, "batch contains an atomic number outside calculator species"),
        (dimer, [1], {}, ValueError, "batch contains an atomic number outside calculator species"),
        (dimer, [1, 8], dict(grid_n=1, geometry=9), ValueError, "invalid MBTR grid"),
        (dimer, [1, 8], dict(grid_min=6.0), ValueError, "invalid MBTR grid"),
        (dimer, [1, 8], dict(grid_sigma=0.0), ValueError, "invalid MBTR grid"),
        (dimer, [1, 8], dict(grid_sigma=np.nan), ValueError, "invalid MBTR grid"),
        (dimer, [1, 8], dict(grid_max=np.inf), ValueError, "invalid MBTR grid"),
        (dimer, [1, 8], dict(grid_min=-np.inf), ValueError, "invalid MBTR grid"),
        (dimer, [1, 8], dict(grid_min=-1e308, grid_max=1e308), ValueError, "invalid MBTR grid"),
        (dimer, [1, 8], dict(geometry=5), ValueError, "invalid MBTR parameters"),
        (dimer, [1, 8], dict(geometry=-1, local=True), ValueError, "invalid MBTR parameters"),
        (dimer, [1, 8], dict(weighting=3, sharpness=0.0), ValueError, "invalid MBTR parameters"),
        (dimer, [1, 8], dict(weighting=3, sharpness=np.inf), ValueError, "invalid MBTR parameters"),
        (dimer, [1, 8], dict(weighting=3, sharpness=np.nan), ValueError, "invalid MBTR parameters"),
        (empty_batch, [], dict(weighting=3, sharpness=np.nan), ValueError, "species must not be empty"),
        (empty_batch, [], {}, ValueError, "species must not be empty"),
        (
            lambda: isolated([1], [[0, 0, 0]]),
            [0, 1],
            {},
            ValueError,
            "species must contain unique positive atomic numbers",
        ),
        (dimer, [1, 8], dict(threshold=0.0), ValueError, "neighbor cutoff must be finite and positive"),
        (
            dimer,
            [1, 8],
            dict(weighting=0, r_cut=0.0, grid_min=-2.0, grid_max=-1.0),
            ValueError,
            "neighbor cutoff must be finite and positive",
        ),
        (
            lambda: isolated([1, 8], [[0, 0, 0], [1.0, 0, 0]], box=1e-5),
            [1, 8],
            {},
            ValueError,
            "cell matrix is singular",
        ),
        # The cutoff falls back to grid_max, in degrees: refused, not run.
        (
            lambda: batch([([1], [[0, 0, 0]], cubic(3.0))]),
            [1],
            dict(geometry=3, weighting=0, r_cut=0.0, grid_max=180.0),
            ValueError,
            "neighbor search is too large for this cell and cutoff",
        ),
    ],
)
def test_check_order(make, species, kw, error, message):
    control = nn.ComputeControl()
    control.reset(7)
    with pytest.raises(error, match=message):
        nn.compute_mbtr(*make(), species, control=control, **kw)


@pytest.mark.parametrize("kw", [dict(weighting=1, sharpness=-1.0), dict(weighting=0, sharpness=np.nan)])
def test_sharpness_is_read_only_by_the_smooth_cutoff(kw):
    assert nn.compute_mbtr(*dimer(), [1, 8], **kw).any()


def test_failed_checks_leave_the_control_untouched():
    control = nn.ComputeControl()
    control.reset(7)
    with pytest.raises(ValueError):
        nn.compute_mbtr(*dimer(), [1, 8], grid_n=1, control=control)
    assert (control.cancelled(), control.completed(), control.total()) == (False, 0, 7)


def test_sizes_are_refused_before_allocation():
    with pytest.raises(OverflowError):
        nn.compute_mbtr(*dimer(), list(range(1, 2_000_001)), geometry=3)
    with pytest.raises(ValueError):
        nn.compute_mbtr(*dimer(), [1, 8], grid_n=-2)


@pytest.mark.parametrize("species", [(1, 8), np.array([1, 8]), (z for z in (1, 8)), {1: 0, 8: 1}.keys()])
def test_species_accepts_any_sequence(species):
    assert np.array_equal(nn.compute_mbtr(*dimer(), species), nn.compute_mbtr(*dimer(), [1, 8]))


@pytest.mark.parametrize("species", ["18", b"18", 18, [1.5]])
def test_species_refuses_strings_and_non_sequences(species):
    with pytest.raises(TypeError):
        nn.compute_mbtr(*dimer(), species)


# ---------------------------------------------------------------- parameters that give NaN


def pair_at(r):
    return isolated([1, 8], [[0, 0, 0], [r, 0, 0]])


def apex(r, degrees):
    """A centre with two neighbours at distance r, `degrees` apart."""
    a = math.radians(degrees / 2)
    return isolated(
        [1, 8, 1], [[0, 0, 0], [r * math.cos(a), r * math.sin(a), 0], [r * math.cos(a), -r * math.sin(a), 0]]
    )


# Each set, without the check, gives NaN or inf rows for the structure given:
# a NaN decay rate; a negative rate whose weight overflows for a term whose
# value lies inside the grid; a width whose unnormalised factor
# sigma sqrt(2 pi) overflows while the cell masses are 0; cells of no width.
@pytest.mark.parametrize(
    "kw, message, arrays",
    [
        (dict(scale=np.nan), "invalid MBTR parameters", pair_at(1.0)),
        (dict(scale=np.nan, geometry=3), "invalid MBTR parameters", apex(1.0, 3.0)),
        (dict(scale=np.nan, geometry=2, local=True), "invalid MBTR parameters", pair_at(1.0)),
        (dict(scale=-1e15), "invalid MBTR parameters", pair_at(1.0)),
        (dict(scale=-200.0), "invalid MBTR parameters", pair_at(5.0)),
        # A finite weight whose product with the cell mass overflows.
        (dict(scale=-118.2), "invalid MBTR parameters", pair_at(6.0)),
        (
            dict(scale=-118.2, geometry=2, local=True, grid_min=0.1, grid_max=0.2),
            "invalid MBTR parameters",
            pair_at(6.0),
        ),
        (dict(scale=-1e300, geometry=4, local=True), "invalid MBTR parameters", apex(1.0, 90.0)),
        (dict(scale=-200.0, geometry=4, r_cut=1.0), "invalid MBTR parameters", apex(0.999, 140.0)),
        (dict(scale=-1000.0, geometry=3, r_cut=1.0), "invalid MBTR parameters", apex(0.5, 5.0)),
        (dict(grid_sigma=1e308, normalize_gaussians=False), "invalid MBTR grid", pair_at(1.0)),
        (dict(grid_sigma=7.2e307, normalize_gaussians=False, weighting=0), "invalid MBTR grid", pair_at(1.0)),
        (dict(grid_sigma=1e308, normalize_gaussians=False, geometry=0), "invalid MBTR grid", pair_at(1.0)),
        (dict(grid_max=5e-322, grid_n=1000, weighting=0), "invalid MBTR grid", pair_at(0.5)),
    ],
)
def test_parameters_that_give_non_finite_rows_are_refused(kw, message, arrays):
    with pytest.raises(ValueError, match=f"^{message}$"):
        nn.compute_mbtr(*arrays, [1, 8], **kw)


# Next to those boundaries: a negative rate whose weights stay finite, the
# largest width whose unnormalised factor is finite, a huge width with
# normalised Gaussians, and an unnormalised huge width whose weights are all
# below the threshold.
@pytest.mark.parametrize(
    "kw",
    [
        dict(scale=-0.5),
        dict(scale=-0.5, geometry=3),
        dict(grid_sigma=7e307, normalize_gaussians=False),
        dict(grid_sigma=1e308),
        dict(grid_sigma=1e308, normalize_gaussians=False, threshold=2.0),
        dict(scale=-0.0),
        dict(scale=-100.0, grid_max=2.0),  # the pairs whose weight overflows lie beyond the grid
        dict(scale=np.nan, grid_min=100.0, grid_max=200.0),  # no distance reaches the grid
    ],
)
def test_sets_next_to_the_boundary_still_compute_finite_rows(kw):
    out = nn.compute_mbtr(*batch([([1, 8, 1], [[0, 0, 0], [1.0, 0, 0], [0, 1.2, 0]], cubic(30.0))]), [1, 8], **kw)
    assert np.isfinite(out).all()


def test_parameter_refusals_come_after_the_listed_checks():
    with pytest.raises(ValueError, match="species must contain unique positive atomic numbers"):
        nn.compute_mbtr(*isolated([1], [[0, 0, 0]]), [0, 1], scale=np.nan)
    with pytest.raises(ValueError, match="invalid MBTR grid"):
        nn.compute_mbtr(*pair_at(1.0), [1, 8], scale=np.nan, grid_n=1)


@pytest.mark.parametrize("at", [65535, 65536, 65537])
def test_a_gaussian_across_the_binning_stretches_matches_its_cell_masses(at):
    # Long grids are binned in stretches of 65,536 points, each cell taking
    # its lower erf from the cell before: a Gaussian centred on the seam must
    # come out as on any other stretch of the grid. dx = 2^-16 makes every
    # cell edge exact, so the lower edge of each cell is the previous upper.
    # The hydrogen's value 1.0 falls on point `at`.
    n, dx, sigma = 3 * 65536 + 5, 2.0**-16, 0.002
    lo = 1.0 - at * dx
    hi = lo + (n - 1) * dx
    row = nn.compute_mbtr(
        *isolated([1], [[0, 0, 0]]), [1], geometry=0, grid_min=lo, grid_max=hi, grid_n=n, grid_sigma=sigma
    )[0]
    window = slice(at - 2000, at + 2000)
    assert not row[: window.start].any() and not row[window.stop :].any()
    want = grid_masses(1.0, 1.0, lo, hi, n, sigma)
    np.testing.assert_allclose(row[window], want[window], rtol=1e-12, atol=1e-300)
    assert math.isclose(row.sum() * dx, 1.0, rel_tol=1e-12)
