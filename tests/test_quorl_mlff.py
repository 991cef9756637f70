import math
import threading
import time

import numpy as np
import pytest

import _nimbrel_native as nn
from structures import batch, cancelled_when, cubic, fcc, random_triclinic, rotation

PI = 3.141592653589793


def make_options(species, **fields):
    o = nn.QUORLMlffOptions()
    o.species = list(species)
    for name, value in fields.items():
        setattr(o, name, value)
    return o


def calculator(species, **fields):
    return nn.QUORLMlffCalculator(make_options(species, **fields))


# ---------------------------------------------- scalar reference, in order
#
# The radial basis and the rows written out in plain floats, in the
# operation order, parenthesisation and summation order of the kernel, with
# the angular sums taken over every neighbour pair (zero terms included), so
# that rows must agree to the last bit.


def bessel(l, x):
    if abs(x) < 1e-4:
        x2 = x * x
        if l == 0:
            return (x2 * x2) / 120.0 + (1.0 - x2 / 6.0)
        double_factorial = 1.0
        for k in range(3, 2 * l + 2, 2):
            double_factorial *= float(k)
        return math.pow(x, float(l)) / double_factorial * (1.0 - x2 / (4.0 * l + 6.0))
    s, c = math.sin(x), math.cos(x)
    previous, current = s / x, s / (x * x) - c / x
    if l == 0:
        return previous
    for k in range(1, l):
        previous, current = current, float(2 * k + 1) * current / x - previous
    return current


def gauss_legendre():
    n = 240
    nodes, weights = [0.0] * n, [0.0] * n
    for i in range(n // 2):
        t = math.cos(PI * (i + 0.75) / 240.5)
        for _ in range(100):
            p_prev, p = 1.0, t
            for k in range(2, n + 1):
                p_prev, p = p, (float(2 * k - 1) * t * p - float(k - 1) * p_prev) / float(k)
            slope = float(n) * (t * p - p_prev) / (t * t - 1.0)
            t_new = t - p / slope
            if abs(t_new - t) < 3e-14:
                break
            t = t_new
        nodes[i], nodes[n - 1 - i] = -t_new, t_new
        weights[i] = weights[n - 1 - i] = 2.0 / ((1.0 - t_new * t_new) * (slope * slope))
    return nodes, weights


def bessel_zeros(l, n_radial):
    step = PI / 8.0
    limit = float(n_radial + l + 8) * PI
    v = bessel(l, 1e-4)
    x = 1e-4 + step
    zeros = []
    while x < limit:
        w = bessel(l, x)
        if v == 0.0 or v * w < 0.0:
            left, right = x - step, x
            for _ in range(64):
                t = (left + right) / 2.0
                if bessel(l, t) * bessel(l, left) <= 0.0:
                    right = t
                else:
                    left = t
            zeros.append((left + right) / 2.0)
            if len(zeros) == n_radial:
                return zeros
        v = w
        x += step
    raise AssertionError("too few zeros")


_BASES = {}


def reference_basis(n_radial, l_max, r_cut):
    key = (n_radial, l_max, r_cut)
    if key not in _BASES:
        nodes, weights = gauss_legendre()
        zeros = [bessel_zeros(l, n_radial) for l in range(l_max + 1)]
        largest = min(z[-1] for z in zeros)
        counts = [max(1, sum(1 for x in z if x <= largest)) for z in zeros]
        norms = []
        for l in range(l_max + 1):
            norms.append([])
            for n in range(counts[l]):
                total = 0.0
                for node, weight in zip(nodes, weights):
                    rho = (node + 1.0) * r_cut / 2.0
                    j = bessel(l, zeros[l][n] * rho / r_cut)
                    total += weight * (r_cut / 2.0) * (rho * rho) * (j * j)
                norms[l].append(math.sqrt(total))
        _BASES[key] = zeros, norms, counts
    return _BASES[key]


def cutoff(kind, r, rc):
    if r > rc:
        return 0.0
    if kind == 0:
        return (math.cos(PI * r / rc) + 1.0) / 2.0
    if kind == 1:
        x = 4.0 * r / rc - 3.0
        return 1.0 if x < -1.0 else 0.0 if x >= 1.0 else (x * x * x - 3.0 * x + 2.0) / 4.0
    r_on = rc - 0.5 if rc > 0.5 else rc / 2.0
    v = 1.0
    if r > r_on:
        rc2, r2, on2 = rc * rc, r * r, r_on * r_on
        v = (2.0 * r2 + rc2 - 3.0 * on2) * ((rc2 - r2) * (rc2 - r2)) / ((rc2 - on2) * (rc2 - on2) * (rc2 - on2))
    return v / (1.0 + math.pow(r / 2.0, 7.0)) if kind == 3 else v


def legendre(l, x):
    if l == 0:
        return 1.0
    if l == 1:
        return x
    p_prev, p = x, (3.0 * (x * x) - 1.0) / 2.0
    for k in range(2, l):
        p_prev, p = p, (float(2 * k + 1) * x * p - float(k) * p_prev) / float(k + 1)
    return p


def unit_length(values):
    t = 0.0
    for v in values:
        t += v * v
    if t > 1e-20:
        inverse = 1.0 / math.sqrt(t)
        values[:] = [v * inverse for v in values]


def reference_rows(numbers, positions, cell, o):
    zeros, norms, counts = reference_basis(o.n_radial, o.l_max, o.r_cut)
    S, c0 = len(o.species), counts[0]
    index = {z: k for k, z in enumerate(o.species)}
    ro, nb, _, dp, d2 = nn.build_neighbor_graph(numbers, positions, cell, np.ones(3, np.int32), o.r_cut)
    rows = []
    top = o.l_max if o.include_angular else 0
    for i in range(len(numbers)):
        sel = [
            (dp[p].tolist(), math.sqrt(float(d2[p])), index[int(numbers[nb[p]])])
            for p in range(ro[i], ro[i + 1])
            if float(d2[p]) > 1e-24
        ]
        radial, angular = [0.0] * (S * c0 if o.include_radial else 0), []
        if sel:
            g = [
                [
                    [
                        bessel(l, zeros[l][n] * r / o.r_cut) * cutoff(o.cutoff_function, r, o.r_cut) / norms[l][n]
                        for n in range(counts[l])
                    ]
                    for l in range(top + 1)
                ]
                for _, r, _ in sel
            ]
            if o.include_radial:
                for j, (_, _, s) in enumerate(sel):
                    for n in range(c0):
                        radial[s * c0 + n] += g[j][0][n] / 3.544907701811032
                if o.normalize_radial:
                    unit_length(radial)
            if o.include_angular:
                cosines = [
                    [
                        max(-1.0, min(1.0, (dj[0] * dk[0] + dj[1] * dk[1] + dj[2] * dk[2]) / (rj * rk)))
                        for dk, rk, _ in sel
                    ]
                    for dj, rj, _ in sel
                ]
                for l in range(o.l_max + 1):
                    c, u = counts[l], S * counts[l]
                    weight = float(2 * l + 1) / (4.0 * PI)
                    P = [[legendre(l, x) for x in row] for row in cosines]
                    G = [[g[j][l][a % c] if sel[j][2] == a // c else 0.0 for a in range(u)] for j in range(len(sel))]
                    for a in range(u):
                        for b in range(a, u):
                            total = 0.0
                            for j in range(len(sel)):
                                for k in range(len(sel)):
                                    if j == k and o.exclude_self_interaction:
                                        continue
                                    total += G[j][a] * G[k][b] * weight * P[j][k]
                            angular.append(math.sqrt(8.0 * PI * PI / float(2 * l + 1)) * total)
                if o.normalize_angular:
                    unit_length(angular)
            if o.super_vector:
                radial = [v * math.sqrt(o.radial_weight) for v in radial]
                angular = [v * math.sqrt(o.angular_weight) for v in angular]
                whole = radial + angular
                unit_length(whole)
                radial, angular = whole[: len(radial)], whole[len(radial) :]
        elif o.include_angular:
            angular = [0.0] * sum(S * c * (S * c + 1) // 2 for c in counts)
        rows.append(radial + angular)
    return np.array(rows, dtype=np.float64).reshape(len(numbers), -1)


SPARSE = [
    random_triclinic(np.random.default_rng(seed), n, species=(1, 8), volume_per_atom=20.0)
    for seed, n in ((0, 5), (1, 4))
]

BITWISE_CASES = [
    (SPARSE[0], dict(r_cut=3.6)),
    (SPARSE[1], dict(r_cut=4.0, n_radial=4, l_max=5, cutoff_function=1, normalize_radial=True)),
    (SPARSE[0], dict(r_cut=3.3, n_radial=3, cutoff_function=2, normalize_angular=True, exclude_self_interaction=False)),
    (
        SPARSE[1],
        dict(
            r_cut=3.8,
            n_radial=3,
            l_max=3,
            cutoff_function=3,
            super_vector=True,
            radial_weight=0.3,
            angular_weight=2.0,
            normalize_radial=True,
        ),
    ),
    (SPARSE[0], dict(r_cut=3.5, n_radial=4, include_radial=False, super_vector=True)),
    (SPARSE[1], dict(r_cut=4.2, include_angular=False, normalize_radial=True, super_vector=True, radial_weight=4.0)),
    # degrees 9 and 10 record the recurrence's spurious sign changes as zeros
    (SPARSE[1], dict(r_cut=3.4, n_radial=2, l_max=10)),
    # a cell smaller than the cutoff: images of the centre pair with each other
    (([8, 1], [[0.1, 0.2, 0.3], [1.6, 1.4, 1.2]], cubic(2.9)), dict(r_cut=3.5, n_radial=3, l_max=3)),
]


@pytest.mark.parametrize("structure,fields", BITWISE_CASES)
def test_rows_follow_the_fixed_operation_order_bitwise(structure, fields):
    z, r, cell = structure
    species = [8, 1]
    o = make_options(species, **fields)
    calc = nn.QUORLMlffCalculator(o)
    got = calc.compute(*batch([structure]))
    want = reference_rows(np.asarray(z, np.int32), r, cell, o)
    assert calc.radial_counts == reference_basis(o.n_radial, o.l_max, o.r_cut)[2]
    assert got.shape == want.shape == (len(z), calc.feature_count)
    assert np.abs(want).max() > 0.05
    np.testing.assert_array_equal(got, want)


@pytest.mark.parametrize("l_max", [9, 12, 20])
def test_counts_of_high_degrees_follow_the_zero_search(l_max):
    calc = calculator([1], l_max=l_max)
    assert calc.radial_counts == reference_basis(8, l_max, 6.0)[2]


# ------------------------------------------------------------- closed forms


def spherical_jn(l, x):
    """Closed forms of j_0 ... j_5."""
    s, c = np.sin(x), np.cos(x)
    return [
        lambda: s / x,
        lambda: s / x**2 - c / x,
        lambda: (3 / x**3 - 1 / x) * s - 3 * c / x**2,
        lambda: (15 / x**4 - 6 / x**2) * s - (15 / x**3 - 1 / x) * c,
        lambda: (105 / x**5 - 45 / x**3 + 1 / x) * s - (105 / x**4 - 10 / x**2) * c,
        lambda: (945 / x**6 - 420 / x**4 + 15 / x**2) * s - (945 / x**5 - 105 / x**3 + 1 / x) * c,
    ][l]()


def closed_zeros(l, count):
    """Zeros of the closed form, bracketed on a fine grid and bisected."""
    x = np.linspace(0.5, 60.0, 200001)
    v = spherical_jn(l, x)
    found = []
    for k in np.nonzero(np.sign(v[:-1]) * np.sign(v[1:]) < 0)[0][:count]:
        a, b = x[k], x[k + 1]
        for _ in range(80):
            m = 0.5 * (a + b)
            a, b = (a, m) if spherical_jn(l, a) * spherical_jn(l, m) <= 0 else (m, b)
        found.append(0.5 * (a + b))
    return found


def radial_function(l, n, r, rc, counts_zeros):
    """g_ln(r) with the Cosine cutoff, normalised by the closed-form norm
    sqrt(rc^3 / 2) |j_(l+1)(z)| of r j_l(z r / rc) on [0, rc]."""
    z = counts_zeros[l][n]
    norm = math.sqrt(rc**3 / 2) * abs(spherical_jn(l + 1, z))
    return spherical_jn(l, z * r / rc) * 0.5 * (math.cos(math.pi * r / rc) + 1) / norm


def test_dimer_radial_block_matches_closed_form():
    d, rc = 2.3, 6.0
    calc = calculator([1, 8], r_cut=rc, include_angular=False)
    got = calc.compute(*batch([([1, 8], [[1, 1, 1], [1 + d, 1, 1]], cubic(30.0))]))
    assert got.shape == (2, 16)
    zeros = [[(n + 1) * math.pi for n in range(8)]]
    block = [radial_function(0, n, d, rc, zeros) / (2 * math.sqrt(math.pi)) for n in range(8)]
    # hydrogen sees one oxygen, oxygen one hydrogen
    want = np.array([[0.0] * 8 + block, block + [0.0] * 8])
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-15)


def test_dimer_with_self_terms_pairs_one_neighbour_with_itself():
    d, rc = 1.9, 5.0
    structure = ([6, 6], [[2, 2, 2], [2, 2 + d, 2]], cubic(25.0))
    fields = dict(r_cut=rc, n_radial=3, l_max=2)
    without = calculator([6], **fields).compute(*batch([structure]))
    assert without.shape == (2, 3 + 6 + 3 + 3)
    np.testing.assert_array_equal(without[:, 3:], 0.0)  # one neighbour makes no pair
    got = calculator([6], exclude_self_interaction=False, **fields).compute(*batch([structure]))
    zeros = [closed_zeros(l, 3) for l in range(3)]
    counts = [3, 2, 2]
    want = [radial_function(0, n, d, rc, zeros) / (2 * math.sqrt(math.pi)) for n in range(3)]
    for l in range(3):
        g = [radial_function(l, n, d, rc, zeros) for n in range(counts[l])]
        # P_l(1) = 1
        want += [
            math.sqrt(8 * math.pi**2 / (2 * l + 1)) * (2 * l + 1) / (4 * math.pi) * g[a] * g[b]
            for a in range(counts[l])
            for b in range(a, counts[l])
        ]
    np.testing.assert_allclose(got, np.tile(want, (2, 1)), rtol=1e-12, atol=1e-15)


def test_symmetric_environment_matches_legendre_sum():
    # Simple cubic, one atom per cell: six neighbours at a (the atom's own
    # images); of their 30 ordered pairs, 24 are at 90 degrees, 6 opposite.
    a, rc, n_radial, l_max = 2.0, 2.5, 3, 4
    calc = calculator([29], r_cut=rc, n_radial=n_radial, l_max=l_max)
    got = calc.compute(*batch([([29], [[0.3, 0.2, 0.1]], cubic(a))]))[0]
    zeros = [closed_zeros(l, n_radial) for l in range(l_max + 1)]
    counts = [3, 2, 2, 1, 1]
    assert calc.radial_counts == counts
    want = [6 * radial_function(0, n, a, rc, zeros) / (2 * math.sqrt(math.pi)) for n in range(3)]
    for l in range(l_max + 1):
        coefficients = np.zeros(l + 1)
        coefficients[l] = 1
        pair_sum = 24 * np.polynomial.legendre.legval(0.0, coefficients) + 6 * np.polynomial.legendre.legval(
            -1.0, coefficients
        )
        g = [radial_function(l, n, a, rc, zeros) for n in range(counts[l])]
        want += [
            math.sqrt(8 * math.pi**2 / (2 * l + 1)) * (2 * l + 1) / (4 * math.pi) * g[i] * g[j] * pair_sum
            for i in range(counts[l])
            for j in range(i, counts[l])
        ]
    # The upward recurrence costs degrees 3 and 4 some digits near r = 0,
    # which reach the norms.
    np.testing.assert_allclose(got, want, rtol=1e-8, atol=1e-14)
    assert got[3 + 3 + 3] != 0.0  # odd degrees vanish, l = 2 does not


def test_l0_with_self_terms_is_the_product_of_radial_sums():
    z, r, cell = random_triclinic(np.random.default_rng(4), 6, species=(1, 8))
    calc = calculator([1, 8], r_cut=4.0, exclude_self_interaction=False)
    rows = calc.compute(*batch([(z, r, cell)]))
    radial = rows[:, :16]
    u = 16
    l0 = rows[:, 16 : 16 + u * (u + 1) // 2]
    # sqrt(8 pi^2) / (4 pi) times (2 sqrt(pi))^2 B_a B_b
    a, b = np.triu_indices(u)
    want = math.sqrt(8) * math.pi * radial[:, a] * radial[:, b]
    np.testing.assert_allclose(l0, want, rtol=1e-12, atol=1e-13 * np.abs(want).max())


# ---------------------------------------------------------------- edge cases


@pytest.mark.parametrize(
    "fields",
    [
        dict(),
        dict(super_vector=True),
        dict(normalize_radial=True, normalize_angular=True),
    ],
)
def test_isolated_atom_row_is_zero(fields):
    calc = calculator([1, 8], **fields)
    got = calc.compute(*batch([([8], [[1, 2, 3]], cubic(20.0))]))
    assert got.shape == (1, calc.feature_count)
    np.testing.assert_array_equal(got, 0.0)


def test_coincident_atoms_do_not_see_each_other():
    d = 1.7
    cell = cubic(20.0)
    calc = calculator([1], r_cut=4.0, n_radial=4, l_max=2)
    triple = calc.compute(*batch([([1, 1, 1], [[5, 5, 5], [5, 5, 5], [5 + d, 5, 5]], cell)]))
    dimer = calc.compute(*batch([([1, 1], [[5, 5, 5], [5 + d, 5, 5]], cell)]))
    np.testing.assert_array_equal(triple[0], dimer[0])
    np.testing.assert_array_equal(triple[1], dimer[0])
    assert np.all(np.isfinite(triple))


def test_periodic_images_of_an_atom_are_its_neighbours():
    # A cell edge shorter than r_cut: the only neighbours are images of the
    # atom itself, of its own species.
    calc = calculator([1, 8], r_cut=3.0, n_radial=3, l_max=1)
    got = calc.compute(*batch([([8], [[0.1, 0.2, 0.3]], np.diag([2.0, 7.0, 7.0]))]))[0]
    zeros = [[(n + 1) * math.pi for n in range(3)]]
    # two images, at -2 and +2 along a
    want = [2 * radial_function(0, n, 2.0, 3.0, zeros) / (2 * math.sqrt(math.pi)) for n in range(3)]
    np.testing.assert_array_equal(got[:3], 0.0)
    np.testing.assert_allclose(got[3:6], want, rtol=1e-12, atol=1e-15)
    assert np.abs(got[6:]).max() > 0.0


def test_normalized_radial_block_has_unit_length():
    rng = np.random.default_rng(6)
    structures = [random_triclinic(rng, 5, species=(1, 8)), ([1], [[0, 0, 0]], cubic(15.0))]
    calc = calculator([1, 8], r_cut=4.0, normalize_radial=True)
    rows = calc.compute(*batch(structures))
    lengths = np.linalg.norm(rows[:, :16], axis=1)
    np.testing.assert_allclose(lengths[:5], 1.0, rtol=1e-14)
    assert lengths[5] == 0.0


def test_super_vector_weights():
    structure = random_triclinic(np.random.default_rng(8), 5, species=(1, 8))
    fields = dict(r_cut=4.0, n_radial=3, l_max=2)
    plain = calculator([1, 8], **fields).compute(*batch([structure]))
    zero = calculator([1, 8], super_vector=True, radial_weight=0.0, angular_weight=0.0, **fields)
    np.testing.assert_array_equal(zero.compute(*batch([structure])), 0.0)
    weighted = calculator([1, 8], super_vector=True, radial_weight=4.0, angular_weight=0.25, **fields)
    got = weighted.compute(*batch([structure]))
    np.testing.assert_allclose(np.linalg.norm(got, axis=1), 1.0, rtol=1e-14)
    want = np.hstack([2.0 * plain[:, :6], 0.5 * plain[:, 6:]])
    want /= np.linalg.norm(want, axis=1)[:, None]
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("kind", [0, 1, 2, 3])
def test_neighbour_exactly_at_the_cutoff_contributes_nothing(kind):
    calc = calculator([1], r_cut=4.0, cutoff_function=kind, exclude_self_interaction=False)
    got = calc.compute(*batch([([1, 1], [[1, 1, 1], [5, 1, 1]], cubic(20.0))]))
    np.testing.assert_array_equal(got, 0.0)
    inside = calc.compute(*batch([([1, 1], [[1, 1, 1], [4.9, 1, 1]], cubic(20.0))]))
    assert np.all(inside[:, 0] > 0.0)


# -------------------------------------------------------------- invariances


def invariance_setup():
    rng = np.random.default_rng(5)
    z, r, cell = random_triclinic(rng, 7, species=(1, 8))
    calc = calculator([1, 8], r_cut=4.0, n_radial=4, l_max=3)
    return rng, (z, r, cell), calc, calc.compute(*batch([(z, r, cell)]))


def test_rotation_and_translation_invariance():
    rng, (z, r, cell), calc, base = invariance_setup()
    q = rotation(rng)
    rotated = calc.compute(*batch([(z, r @ q.T, cell @ q.T)]))
    np.testing.assert_allclose(rotated, base, rtol=1e-10, atol=1e-12)
    moved = calc.compute(*batch([(z, r + 0.3 * cell[0] - 0.2 * cell[2], cell)]))
    np.testing.assert_allclose(moved, base, rtol=1e-10, atol=1e-12)


def test_permutation_invariance():
    rng, (z, r, cell), calc, base = invariance_setup()
    perm = rng.permutation(len(z))
    got = calc.compute(*batch([(z[perm], r[perm], cell)]))
    np.testing.assert_allclose(got, base[perm], rtol=1e-10, atol=1e-12)


def test_supercell_invariance():
    _, (z, r, cell), calc, base = invariance_setup()
    reps = np.array([[i, j, 0] for i in range(2) for j in range(2)])
    r2 = (r[None, :, :] + (reps @ cell)[:, None, :]).reshape(-1, 3)
    cell2 = cell * np.array([2, 2, 1])[:, None]
    got = calc.compute(*batch([(np.tile(z, len(reps)), r2, cell2)]))
    np.testing.assert_allclose(got, np.tile(base, (len(reps), 1)), rtol=1e-10, atol=1e-12)


# ------------------------------------------------------------------- checks


def fcc_arrays():
    return [a.copy() for a in batch([fcc(4.0), fcc(4.0)])]


def set_item(index, key, value):
    def build():
        arrays = fcc_arrays()
        arrays[index][key] = value
        return arrays

    return build


def replace(index, fn):
    def build():
        arrays = fcc_arrays()
        arrays[index] = fn(arrays[index])
        return arrays

    return build


BATCH_CHECKS = [
    (set_item(3, (1, 2), 0), "only fully periodic structures are supported"),
    (set_item(3, (0, 0), 2), "only fully periodic structures are supported"),
    (set_item(2, (1, 2), np.zeros(3)), "cell matrix is singular"),
    (set_item(4, 1, 9), "offsets must be monotonic"),
    (set_item(4, 2, 7), "offsets do not describe the flattened arrays"),
    (set_item(1, (5, 1), np.nan), "positions must be finite"),
    (set_item(0, 6, 0), "atomic numbers must be positive"),
    (set_item(0, 6, 14), "batch contains an atomic number outside calculator species"),
    (replace(0, lambda a: a[:-1]), "StructureBatch arrays have inconsistent lengths"),
    (replace(4, lambda a: np.zeros(0, np.int64)), "invalid StructureBatch array shapes"),
]


@pytest.mark.parametrize("build,message", BATCH_CHECKS)
def test_batch_checks_leave_the_control_untouched(build, message):
    calc = calculator([13], r_cut=3.0, n_radial=2, l_max=1)
    ctl = nn.ComputeControl()
    ctl.reset(3)
    ctl.cancel()
    with pytest.raises(ValueError) as info:
        calc.compute(*build(), ctl)
    assert str(info.value) == message
    assert (ctl.cancelled(), ctl.completed(), ctl.total()) == (True, 0, 3)


def test_search_failures_follow_the_reset():
    # Accepted at construction, but no image list can reach this far.
    calc = calculator([13], r_cut=1e12, n_radial=2, l_max=1)
    ctl = nn.ComputeControl()
    ctl.cancel()
    with pytest.raises(ValueError, match="^neighbor search is too large for this cell and cutoff$"):
        calc.compute(*batch([fcc(4.0)]), ctl)
    assert (ctl.cancelled(), ctl.completed(), ctl.total()) == (False, 0, 1)


def test_batch_argument_conversions():
    z, r, cell = fcc(4.0)
    calc = calculator([13], r_cut=3.5, n_radial=3, l_max=2)
    want = calc.compute(*batch([(z, r, cell)]))
    numbers, positions, cells, pbc, offsets = batch([(z, r, cell)])
    got = calc.compute(
        numbers.astype(np.float64) + 0.7,
        positions.tolist(),
        np.asfortranarray(cells),
        pbc.astype(np.int64),
        offsets.astype(np.int32),
        None,
    )
    np.testing.assert_array_equal(got, want)
    got = calc.compute(
        offsets=offsets, pbc=pbc, cells=cells, positions=positions, numbers=numbers, control=nn.ComputeControl()
    )
    np.testing.assert_array_equal(got, want)
    with pytest.raises(TypeError):
        calc.compute({}, positions, cells, pbc, offsets)
    with pytest.raises(TypeError):
        calc.compute(numbers, positions, cells, pbc, offsets, control=1)


def test_species_check_reads_atoms_no_structure_owns():
    calc = calculator([1], n_radial=2, l_max=0)
    numbers = np.array([1, 0], np.int32)
    args = (numbers, np.full((2, 3), np.nan), np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32), np.zeros(1, np.int64))
    with pytest.raises(ValueError, match="^atomic numbers must be positive$"):
        calc.compute(*args)
    numbers[1] = 2
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        calc.compute(*args)


def test_calls_from_two_threads_give_their_sequential_results():
    rng = np.random.default_rng(13)
    arrays = [batch([random_triclinic(rng, 12, species=(1, 8)) for _ in range(3)]) for _ in range(2)]
    calc = calculator([1, 8], r_cut=4.0, n_radial=4, l_max=3)
    want = [calc.compute(*a) for a in arrays]
    results = [[], []]

    def work(k):
        for _ in range(3):
            results[k].append(calc.compute(*arrays[k]))
            calc.radial_counts, calc.feature_count, calc.closed()

    threads = [threading.Thread(target=work, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in range(2):
        assert len(results[k]) == 3
        for got in results[k]:
            np.testing.assert_array_equal(got, want[k])


# ----------------------------------------------------- progress and cancel


def test_cancel_during_a_single_structure():
    z, r, cell = fcc(4.05, 5, 13)
    calc = calculator([13])
    ctl = nn.ComputeControl()
    ctl.reset(-1)
    with cancelled_when(ctl, lambda: ctl.total() == 1):
        with pytest.raises(nn.CancelledError):
            calc.compute(*batch([(z, r, cell)]), control=ctl)
    # cancelled inside the search (nothing entered) or inside the structure,
    # which still counts
    assert ctl.cancelled() and ctl.total() == 1 and ctl.completed() in (0, 1)


def test_cancel_during_the_last_atom_fails_the_call():
    # One atom among hundreds of its own images: nearly all of the call is
    # that atom's work, after the last read before an atom.
    calc = calculator([13], r_cut=10.0)
    ctl = nn.ComputeControl()
    ctl.reset(-1)
    with cancelled_when(ctl, lambda: ctl.total() == 1):
        with pytest.raises(nn.CancelledError):
            calc.compute(*batch([([13], [[0.1, 0.2, 0.3]], cubic(2.0))]), control=ctl)
    assert ctl.cancelled() and ctl.total() == 1 and ctl.completed() in (0, 1)


@pytest.mark.parametrize("num_threads", [0, 1])
def test_a_control_cancelled_and_reset_meanwhile_never_gives_partial_rows(num_threads):
    # Another thread cancels and resets the shared control over and over: a
    # call either raises CancelledError or returns every row.
    rng = np.random.default_rng(1)
    arrays = batch([random_triclinic(rng, 16, species=(1, 8)) for _ in range(4)])
    calc = calculator([1, 8], r_cut=4.0, n_radial=4, l_max=2, num_threads=num_threads)
    want = calc.compute(*arrays)
    control = nn.ComputeControl()
    stop = threading.Event()

    def toggle():
        while not stop.is_set():
            control.cancel()
            control.reset(0)
            time.sleep(0.0002)

    toggler = threading.Thread(target=toggle)
    toggler.start()
    outcomes = {"rows": 0, "cancelled": 0}
    try:
        deadline = time.monotonic() + 1.0
        while time.monotonic() < deadline:
            try:
                got = calc.compute(*arrays, control)
            except nn.CancelledError:
                outcomes["cancelled"] += 1
                continue
            np.testing.assert_array_equal(got, want)
            outcomes["rows"] += 1
    finally:
        stop.set()
        toggler.join()
    assert outcomes["rows"] + outcomes["cancelled"] > 10
