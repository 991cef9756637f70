"""SoapTurboCalculator.compute: closed forms, symmetry, compression relations,
invariances and the call protocol."""

import math

import numpy as np
import pytest

import _nimbrel_native as nn
from structures import batch, cubic, fcc, random_triclinic, rotation


def options(**changes):
    o = nn.SoapTurboOptions()
    o.species = [1, 8]
    o.alpha_max = [4, 4]
    o.l_max = 4
    o.rcut_hard, o.rcut_soft, o.nf = 4.0, 3.0, 4.0
    o.atom_sigma_r = [0.5, 0.4]
    o.atom_sigma_t = [0.5, 0.45]
    o.atom_sigma_r_scaling = [0.05, 0.1]
    o.atom_sigma_t_scaling = [0.05, 0.0]
    o.amplitude_scaling = [1.0, 1.0]
    o.central_weight = [1.0, 1.0]
    for key, value in changes.items():
        setattr(o, key, value)
    return o


def compute(o, structures, control=None):
    return nn.SoapTurboCalculator(o).compute(*batch(structures), control)


def pair_index(N):
    return [(p, q) for p in range(N) for q in range(p, N)]


def channels(row, N, L):
    """Row of an uncompressed spectrum as [pair, l]."""
    return row.reshape(len(pair_index(N)), L + 1)


ISOLATED = ([8], [[0.3, 0.2, 0.1]], cubic(9.0))


# ---------------------------------------------------------------- closed forms


def scaled_bessel(z, l):
    """e^-z i_l(z) from the power series."""
    term = z**l / math.prod(range(1, 2 * l + 2, 2))
    total, k = 0.0, 0
    while True:
        total += term
        k += 1
        term *= (z * z / 2.0) / (k * (2 * l + 2 * k + 1))
        if term < 1e-18 * total:
            return math.exp(-z) * total


def quadrature_radial(n, s, x, d=1.0, points=200):
    """b_j = (1/s) * integral over [0, d] of phi_j(x') exp(-(x' - x)^2 / 2 s^2),
    and the overlap matrix, both by Gauss-Legendre quadrature."""
    t, w = np.polynomial.legendre.leggauss(points)
    xs, ws = 0.5 * d * (t + 1.0), 0.5 * d * w
    phi = np.array([math.sqrt(2 * j + 7) * (1.0 - xs) ** (j + 3) for j in range(n)])
    tf, wf = np.polynomial.legendre.leggauss(points)
    xf, wf = 0.5 * (tf + 1.0), 0.5 * wf
    phif = np.array([math.sqrt(2 * j + 7) * (1.0 - xf) ** (j + 3) for j in range(n)])
    overlap = (phif * wf) @ phif.T
    vals, vecs = np.linalg.eigh(overlap)
    W = vecs @ np.diag(vals**-0.5) @ vecs.T
    b = (phi * ws) @ np.exp(-((xs - x) ** 2) / (2 * s * s)) / s
    return W @ b


def test_isolated_atom_matches_quadrature_of_the_basis():
    # A narrow density: the binding recurrence drops a term of order
    # exp(-1 / 2 s^2) at the outer edge, which the exact integral keeps.
    # Few functions: the overlap of many is ill-conditioned enough to magnify
    # rounding past the comparison.
    o = options(
        species=[8],
        alpha_max=[4],
        atom_sigma_r=[0.4],
        atom_sigma_r_scaling=[0.3],
        atom_sigma_t=[0.5],
        atom_sigma_t_scaling=[0.0],
        amplitude_scaling=[0.0],
        central_weight=[1.0],
        rcut_soft=4.0,
        l_max=3,
    )
    row = compute(o, [ISOLATED])[0]
    R = quadrature_radial(4, 0.4 / 4.0, 0.0)  # sqrt(rc) and the angular factor cancel in the norm
    want = np.array([(1.0 if p == q else math.sqrt(2)) * R[p] * R[q] for p, q in pair_index(4)])
    ch = channels(row, 4, 3)
    np.testing.assert_allclose(ch[:, 0], want / np.linalg.norm(want), rtol=1e-9, atol=1e-12)
    assert not ch[:, 1:].any()
    assert np.linalg.norm(row) == pytest.approx(1.0, abs=1e-15)


def test_isolated_atom_without_central_weight_is_zero():
    o = options(central_weight=[1.0, 0.0])
    assert not compute(o, [ISOLATED]).any()
    assert not compute(options(central_weight=[1.0, 0.0], basis=1, alpha_max=[4, 5]), [ISOLATED]).any()


def test_isolated_atom_gaussian_basis_has_only_l0():
    row = compute(options(basis=1, alpha_max=[3, 5], radial_enhancement=2), [ISOLATED])[0]
    ch = channels(row, 8, 4)
    assert ch[:, 0].any() and not ch[:, 1:].any()
    assert np.linalg.norm(row) == pytest.approx(1.0, abs=1e-15)


@pytest.mark.parametrize("direction", [(1, 0, 0), (0, 0, 1), (0, 0, -1), (1, -2, 0.5), (-0.3, -0.1, -2)])
def test_single_neighbour_follows_the_addition_theorem(direction):
    """Away from l = 0 only the neighbour contributes, and the sum over m of
    its harmonics is (2l + 1)/(4 pi) in every direction: the l channels stand
    in the ratios (2l + 1) beta_l^2."""
    L, r, st = 6, 2.2, 0.7
    o = options(
        l_max=L,
        species=[1],
        alpha_max=[5],
        atom_sigma_r=[0.5],
        atom_sigma_r_scaling=[0.0],
        atom_sigma_t=[st],
        atom_sigma_t_scaling=[0.0],
        amplitude_scaling=[1.0],
        central_weight=[1.0],
    )
    n = np.asarray(direction, float) / np.linalg.norm(direction)
    row = compute(o, [([1, 1], [[5.0, 5.0, 5.0], 5.0 + r * n], cubic(12.0))])[0]
    ch = channels(row, 5, L)
    z = (r / st) ** 2
    ratios = [(2 * l + 1) * scaled_bessel(z, l) ** 2 / (3 * scaled_bessel(z, 1) ** 2) for l in range(1, L + 1)]
    np.testing.assert_allclose(ch[:, 1:] / ch[:, 1:2], np.tile(ratios, (ch.shape[0], 1)), rtol=1e-9)


def test_single_neighbour_rows_do_not_depend_on_direction():
    o = options()
    rows = [
        compute(
            o, [([8, 1], [[4.0, 4.0, 4.0], [4.0, 4.0, 4.0] + 1.7 * np.asarray(d) / np.linalg.norm(d)], cubic(11.0))]
        )
        for d in [(1, 0, 0), (0, 1, 1), (-1, 2, -3)]
    ]
    for r in rows[1:]:
        np.testing.assert_allclose(r, rows[0], rtol=0, atol=1e-13)


@pytest.mark.parametrize(
    "structure",
    [
        ([13], [[0.0, 0.0, 0.0]], cubic(2.6)),
        fcc(3.9, z=13),
        ([13, 8], [[0.0, 0.0, 0.0], [1.6, 1.6, 1.6]], cubic(3.2)),  # CsCl
    ],
    ids=["simple-cubic", "fcc", "cscl"],
)
def test_cubic_sites_have_no_odd_or_l2_channels(structure):
    o = options(species=[8, 13], l_max=5)
    rows = compute(o, [structure])
    for row in rows:
        ch = channels(row, 8, 5)
        assert np.abs(ch[:, [1, 2, 3, 5]]).max() < 1e-13
        assert np.abs(ch[:, [0, 4]]).max() > 1e-3


# ---------------------------------------------------------------- compression


def symmetric_products(row, N, L):
    """X[p, q, l] = Re sum_m c_p c_q (m from -l to l) recovered from an
    uncompressed row (up to the common scale of the row)."""
    X = np.zeros((N, N, L + 1))
    for k, (p, q) in enumerate(pair_index(N)):
        v = channels(row, N, L)[k] / (1.0 if p == q else math.sqrt(2))
        X[p, q] = X[q, p] = v
    return X


def expected_compressed(X, mode, A, S, L):
    """The power spectrum of coefficients summed over the groups a mode merges:
    group c of a radial index from (position in block, species), and for the
    one-sided modes the second group e."""
    i, j = int(mode[0]), int(mode[2])
    ai, aj, bi, bj = (A if i >= 1 else 1), (S if j >= 1 else 1), (A if i == 2 else 1), (S if j == 2 else 1)
    N = A * S
    c = [(p % A) % ai + ai * ((p // A) % aj) for p in range(N)]
    e = [(p % A) % bi + bi * ((p // A) % bj) for p in range(N)]
    if i == 1 or j == 1:
        Y = np.zeros((ai * aj, bi * bj, L + 1))
        for p in range(N):
            for q in range(N):
                Y[c[p], e[q]] += X[p, q]
        return Y.reshape(-1)
    K = ai * aj
    Y = np.zeros((K, K, L + 1))
    for p in range(N):
        for q in range(N):
            Y[c[p], c[q]] += X[p, q]
    return np.concatenate([(1.0 if a == b else math.sqrt(2)) * Y[a, b] for a, b in pair_index(K)])


@pytest.mark.parametrize("mode", [f"{i}_{j}" for i in range(3) for j in range(3)])
def test_mixed_compressions_are_spectra_of_summed_coefficients(mode):
    A, S, L = 3, 3, 3
    o = dict(
        species=[1, 6, 8],
        alpha_max=[A] * S,
        l_max=L,
        atom_sigma_r=[0.5] * 3,
        atom_sigma_t=[0.5] * 3,
        atom_sigma_r_scaling=[0.1] * 3,
        atom_sigma_t_scaling=[0.0] * 3,
        amplitude_scaling=[1.0] * 3,
        central_weight=[1.0, 0.7, 0.4],
    )
    rng = np.random.default_rng(3)
    structure = random_triclinic(rng, 6, species=(1, 6, 8), volume_per_atom=10.0)
    full = compute(options(**o), [structure])
    got = compute(options(compression=mode, **o), [structure])
    for i in range(len(full)):
        want = expected_compressed(symmetric_products(full[i], A * S, L), mode, A, S, L)
        np.testing.assert_allclose(got[i], want / np.linalg.norm(want), rtol=0, atol=1e-13)


def test_full_mixed_compression_is_the_uncompressed_row():
    o = dict(alpha_max=[3, 3])
    structure = random_triclinic(np.random.default_rng(4), 5, volume_per_atom=8.0)
    np.testing.assert_array_equal(
        compute(options(compression="2_2", **o), [structure]), compute(options(**o), [structure])
    )


def test_trivial_selects_pairs_touching_a_block_start():
    o = dict(alpha_max=[3, 4], l_max=2)
    structure = random_triclinic(np.random.default_rng(5), 6, volume_per_atom=8.0)
    full = compute(options(**o), [structure])
    got = compute(options(compression="Trivial", **o), [structure])
    keep = np.array([p in (0, 3) or q in (0, 3) for p, q in pair_index(7)])
    for i in range(len(full)):
        sel = channels(full[i], 7, 2)[keep].reshape(-1)
        np.testing.assert_allclose(got[i], sel / np.linalg.norm(sel), rtol=0, atol=1e-14)


# ---------------------------------------------------------------- neighbours


def test_neighbour_at_the_hard_cutoff_contributes_nothing():
    o = options(amplitude_scaling=[0.0, 0.0])
    alone = compute(o, [([8], [[1.0, 1.0, 1.0]], cubic(20.0))])
    pair = compute(o, [([8, 1], [[1.0, 1.0, 1.0], [5.0, 1.0, 1.0]], cubic(20.0))])
    np.testing.assert_array_equal(pair[0], alone[0])


def test_neighbour_damped_to_nothing_contributes_nothing():
    o = options()  # amplitude_scaling 1: damped out where 1 - 3x^2 + 2x^3 <= 1e-10
    alone = compute(o, [([8], [[1.0, 1.0, 1.0]], cubic(20.0))])
    pair = compute(o, [([8, 1], [[1.0, 1.0, 1.0], [1.0 + 4.0 * (1 - 2e-6), 1.0, 1.0]], cubic(20.0))])
    np.testing.assert_array_equal(pair[0], alone[0])
    nearer = compute(o, [([8, 1], [[1.0, 1.0, 1.0], [1.0 + 4.0 * (1 - 1e-4), 1.0, 1.0]], cubic(20.0))])
    assert not np.array_equal(nearer[0], alone[0])


def test_images_of_the_centre_count_as_neighbours():
    o = options()
    small = compute(o, [([8], [[0.0, 0.0, 0.0]], cubic(3.0))])[0]
    large = compute(o, [([8], [[0.0, 0.0, 0.0]], cubic(9.0))])[0]
    assert np.abs(small - large).max() > 1e-3


def test_non_central_atoms_have_zero_rows_and_still_contribute():
    o = options(central_species=[8])
    structure = ([8, 1, 8], [[0.0, 0.0, 0.0], [1.1, 0.2, 0.0], [0.0, 2.0, 1.0]], cubic(7.0))
    rows = compute(o, [structure])
    assert not rows[1].any()
    assert rows[0].any() and rows[2].any()
    without = compute(o, [([8, 8], [[0.0, 0.0, 0.0], [0.0, 2.0, 1.0]], cubic(7.0))])
    assert np.abs(rows[0] - without[0]).max() > 1e-3
    np.testing.assert_array_equal(rows[0], compute(options(), [structure])[0])


def test_soft_region_changes_rows_and_hard_soft_equal_has_none():
    structure = random_triclinic(np.random.default_rng(6), 6, volume_per_atom=8.0)
    hard = compute(options(rcut_soft=4.0), [structure])
    soft = compute(options(rcut_soft=3.0), [structure])
    assert np.abs(hard - soft).max() > 1e-6
    assert np.isfinite(soft).all() and np.isfinite(hard).all()


@pytest.mark.parametrize(
    "changes",
    [
        dict(),
        dict(basis=1, alpha_max=[5, 3]),
        dict(radial_enhancement=1),
        dict(radial_enhancement=2, compression="0_2"),
        dict(l_max=0),
        dict(l_max=12, alpha_max=[10, 10]),
    ],
)
def test_rows_are_finite_and_unit_length(changes):
    rng = np.random.default_rng(8)
    rows = compute(options(**changes), [random_triclinic(rng, 8, volume_per_atom=7.0)])
    assert np.isfinite(rows).all()
    np.testing.assert_allclose(np.linalg.norm(rows, axis=1), 1.0, rtol=0, atol=1e-14)


def test_coincident_atoms_give_finite_rows():
    rows = compute(options(), [([8, 1], [[1.0, 1.0, 1.0], [1.0, 1.0, 1.0]], cubic(6.0))])
    assert np.isfinite(rows).all() and rows.any()


# ---------------------------------------------------------------- invariances


def invariance_case():
    rng = np.random.default_rng(11)
    return options(basis=1, alpha_max=[3, 4], compression=""), random_triclinic(rng, 7, volume_per_atom=9.0), rng


def test_rotation_and_translation_invariance():
    o, (z, r, cell), rng = invariance_case()
    base = compute(o, [(z, r, cell)])
    q = rotation(rng)
    moved = compute(o, [(z, r @ q.T + [0.3, -1.2, 2.5], cell @ q.T)])
    np.testing.assert_allclose(moved, base, rtol=0, atol=1e-12)


def test_permutation_invariance():
    o, (z, r, cell), rng = invariance_case()
    base = compute(o, [(z, r, cell)])
    perm = rng.permutation(len(z))
    np.testing.assert_allclose(compute(o, [(z[perm], r[perm], cell)]), base[perm], rtol=0, atol=1e-13)


def test_supercell_invariance():
    o, (z, r, cell), _ = invariance_case()
    base = compute(o, [(z, r, cell)])
    shifts = [(i, j, 0) for i in range(2) for j in range(2)]
    big_r = np.concatenate([r + np.asarray(s) @ cell for s in shifts])
    big = compute(o, [(np.tile(z, 4), big_r, cell * np.array([[2], [2], [1]]))])
    np.testing.assert_allclose(big, np.tile(base, (4, 1)), rtol=0, atol=1e-12)


def test_structure_alone_and_in_batch_are_bitwise_equal():
    o, s, rng = invariance_case()
    other = random_triclinic(rng, 5, volume_per_atom=6.0)
    alone = compute(o, [s])
    rows = compute(o, [other, s, other])
    np.testing.assert_array_equal(rows[5:12], alone)
    np.testing.assert_array_equal(rows[:5], rows[12:])


def test_num_threads_changes_nothing():
    o, s, _ = invariance_case()
    base = compute(o, [s, s])
    for threads in (1, 4, -2):
        o.num_threads = threads
        np.testing.assert_array_equal(compute(o, [s, s]), base)


# ---------------------------------------------------------------- protocol


@pytest.mark.parametrize("offsets", [[0], [0, 0]])
def test_empty_batch_leaves_the_control_alone(offsets):
    n = len(offsets) - 1
    control = nn.ComputeControl()
    control.reset(9)
    control.cancel()
    out = nn.SoapTurboCalculator(options()).compute(
        np.zeros(0, np.int32),
        np.zeros((0, 3)),
        np.tile(np.eye(3) * 5, (n, 1, 1)),
        np.ones((n, 3), np.int32),
        np.array(offsets, np.int64),
        control=control,
    )
    assert out.shape == (0, 180)
    assert (control.cancelled(), control.completed(), control.total()) == (True, 0, 9)


def test_pbc_is_not_read_and_positions_are_not_checked():
    z, r, cell = random_triclinic(np.random.default_rng(13), 5)
    args = list(batch([(z, r, cell)]))
    periodic = nn.SoapTurboCalculator(options()).compute(*args)
    args[3] = np.zeros((1, 3), np.int32)
    np.testing.assert_array_equal(nn.SoapTurboCalculator(options()).compute(*args), periodic)
    args[1] = args[1].copy()
    args[1][0, 0] = np.nan
    nn.SoapTurboCalculator(options()).compute(*args)  # not rejected


def test_singular_cell_is_refused_by_the_search():
    with pytest.raises(ValueError, match="^cell matrix is singular$"):
        compute(options(), [([8], [[0.0, 0.0, 0.0]], np.zeros((3, 3)))])
