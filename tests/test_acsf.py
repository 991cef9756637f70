import math
import threading

import numpy as np
import pytest

import _nimbrel_native as nn
from structures import batch, cubic, fcc, periodic_pairs, random_triclinic, rotation

# ---------------------------------------------------------------- helpers


def make_options(species, r_cut=6.0, g2=(), g3=(), g4=(), g5=(), num_threads=0):
    o = nn.AcsfOptions()
    o.species = list(species)
    o.r_cut = r_cut
    o.g2_params = [x for p in g2 for x in p]
    o.g3_params = list(g3)
    o.g4_params = [x for p in g4 for x in p]
    o.g5_params = [x for p in g5 for x in p]
    o.n_g2, o.n_g3, o.n_g4, o.n_g5 = len(g2), len(g3), len(g4), len(g5)
    o.num_threads = num_threads
    return o


def calculator(*args, **kwargs):
    return nn.AcsfCalculator(make_options(*args, **kwargs))


def fc_of(r, r_cut):
    return 0.5 * (np.cos(np.pi * r / r_cut) + 1.0)


def neighbour_images(numbers, positions, cell, r_cut):
    """Per atom: displacements and numbers of every image within r_cut, the
    atom's own unshifted image excluded."""
    numbers = np.asarray(numbers)
    centre, j, shift, d, _ = periodic_pairs(positions, cell, r_cut)
    own = (j == centre) & ~shift.any(axis=1)
    return [(d[(centre == i) & ~own], numbers[j[(centre == i) & ~own]]) for i in range(len(numbers))]


def reference_acsf(numbers, positions, cell, species, r_cut, g2=(), g3=(), g4=(), g5=()):
    """G1-G5 written out from their definitions, one structure."""
    S = len(species)
    radial = 1 + len(g2) + len(g3)
    angular = len(g4) + len(g5)
    out = np.zeros((len(numbers), S * radial + S * (S + 1) // 2 * angular))
    index = {z: k for k, z in enumerate(species)}
    for i, (d, z) in enumerate(neighbour_images(numbers, positions, cell, r_cut)):
        s = np.array([index[x] for x in z], int)
        r = np.linalg.norm(d, axis=1)
        fc = fc_of(r, r_cut)
        for t in range(S):
            m = s == t
            row = [fc[m].sum()]
            row += [np.sum(np.exp(-eta * (r[m] - rs) ** 2) * fc[m]) for eta, rs in g2]
            row += [np.sum(np.cos(kappa * r[m]) * fc[m]) for kappa in g3]
            out[i, t * radial : (t + 1) * radial] = row
        if not angular:
            continue
        live = r > 0
        d, r, fc, s = d[live], r[live], fc[live], s[live]
        a, b = np.triu_indices(len(r), 1)
        cos = np.einsum("pk,pk->p", d[a], d[b]) / (r[a] * r[b])
        r_ab = np.linalg.norm(d[a] - d[b], axis=1)
        lo, hi = np.minimum(s[a], s[b]), np.maximum(s[a], s[b])
        block = lo + hi * (hi + 1) // 2
        for p in range(S * (S + 1) // 2):
            m = block == p
            base = S * radial + p * angular
            for k, (eta, zeta, lam) in enumerate(g4):
                w = 2.0 ** (1 - zeta) * np.maximum(1 + lam * cos[m], 0) ** zeta
                inside = r_ab[m] <= r_cut
                term = w * np.exp(-eta * (r[a][m] ** 2 + r[b][m] ** 2 + r_ab[m] ** 2))
                term = term * fc[a][m] * fc[b][m] * fc_of(r_ab[m], r_cut)
                out[i, base + k] = term[inside].sum()
            for k, (eta, zeta, lam) in enumerate(g5):
                w = 2.0 ** (1 - zeta) * np.maximum(1 + lam * cos[m], 0) ** zeta
                term = w * np.exp(-eta * (r[a][m] ** 2 + r[b][m] ** 2)) * fc[a][m] * fc[b][m]
                out[i, base + len(g4) + k] = term.sum()
    return out


EMPTY = (np.zeros(0, np.int32), np.zeros((0, 3)), cubic(5.0))
G2 = [(0.5, 0.0), (2.0, 1.5), (0.1, -1.0)]
G3 = [0.7, 2.3]
G4 = [(0.05, 1.0, 1.0), (0.02, 2.0, -1.0), (0.05, 3.7, 1.0), (0.3, 1.0, -1.0)]
G5 = [(0.05, 1.0, -1.0), (0.01, 4.0, 1.0), (0.2, 2.5, -1.0)]


# ------------------------------------------------------------ options class


FIELDS = [
    ("species", []),
    ("r_cut", 6.0),
    ("g2_params", []),
    ("g3_params", []),
    ("g4_params", []),
    ("g5_params", []),
    ("n_g2", 0),
    ("n_g3", 0),
    ("n_g4", 0),
    ("n_g5", 0),
    ("num_threads", 0),
]


def test_options_defaults_and_property_order():
    o = nn.AcsfOptions()
    props = [k for k, v in vars(nn.AcsfOptions).items() if isinstance(v, property)]
    assert props == [name for name, _ in FIELDS]
    for name, default in FIELDS:
        assert getattr(o, name) == default
        assert type(getattr(o, name)) is type(default)


@pytest.mark.parametrize(
    "field,value",
    [
        ("species", [1, 8]),
        ("g2_params", [0.5, 1.0]),
        ("g3_params", [1.5]),
        ("g4_params", [0.1, 1.0, -1.0]),
        ("g5_params", [0.2, 2.0, 1.0]),
    ],
)
def test_options_list_fields_are_copied_in_and_out(field, value):
    o = nn.AcsfOptions()
    source = list(value)
    setattr(o, field, source)
    source.append(7)
    read = getattr(o, field)
    read.append(9)
    assert getattr(o, field) == value
    assert getattr(o, field) is not getattr(o, field)
    setattr(o, field, tuple(value))
    assert getattr(o, field) == value
    setattr(o, field, np.array(value))
    assert getattr(o, field) == value
    with pytest.raises(TypeError):
        setattr(o, field, "18")
    with pytest.raises(TypeError):
        setattr(o, field, [1, "x"])
    assert getattr(o, field) == value


@pytest.mark.parametrize(
    "field,value,expected",
    [
        ("num_threads", np.int64(3), 3),
        ("num_threads", np.int32(-2), -2),
        ("num_threads", 3.0, TypeError),
        ("num_threads", 2**40, TypeError),
        ("num_threads", 2**31, TypeError),
        ("n_g2", 2**40, 2**40),
        ("n_g2", np.int64(-5), -5),
        ("n_g2", 2.0, TypeError),
        ("n_g2", 2**63, TypeError),
        ("n_g5", -(2**63), -(2**63)),
        ("r_cut", 3, 3.0),
        ("r_cut", np.float32(2.5), 2.5),
        ("r_cut", np.int64(4), 4.0),
        ("r_cut", "4", TypeError),
        ("species", [np.int64(6), np.int32(1)], [6, 1]),
        ("species", [6.0], TypeError),
        ("species", [2**31], TypeError),
        ("g3_params", [1, np.float64(2.5)], [1.0, 2.5]),
    ],
)
def test_options_scalar_conversions(field, value, expected):
    o = nn.AcsfOptions()
    before = getattr(o, field)
    if expected is TypeError:
        with pytest.raises(TypeError):
            setattr(o, field, value)
        assert getattr(o, field) == before
    else:
        setattr(o, field, value)
        assert getattr(o, field) == expected


def test_options_list_fields_accept_any_sequence():
    o = nn.AcsfOptions()
    o.species = {8}
    assert o.species == [8]
    o.g3_params = (x / 2 for x in range(3))
    assert o.g3_params == [0.0, 0.5, 1.0]
    with pytest.raises(TypeError):
        o.species = b"\x01"
    with pytest.raises(TypeError):
        o.species = 8


# --------------------------------------------------------- calculator class


def test_constructor_argument_conversions():
    o = make_options([1])
    with pytest.raises(TypeError):
        nn.AcsfCalculator(options=o)
    with pytest.raises(RuntimeError) as info:
        nn.AcsfCalculator(None)
    assert type(info.value) is RuntimeError and str(info.value) == "ACSF calculator options must not be None"
    with pytest.raises(TypeError):
        nn.AcsfCalculator(nn.ComputeControl())
    with pytest.raises(TypeError):
        nn.AcsfCalculator()


def test_calculator_copies_options():
    o = make_options([8, 1], g2=[(1.0, 0.0)])
    calc = nn.AcsfCalculator(o)
    o.species = [3]
    o.n_g2 = 5
    assert calc.species == [8, 1]
    assert calc.feature_count == 2 * 2
    lst = calc.species
    lst.append(9)
    assert calc.species == [8, 1]


def test_calculator_members():
    members = [k for k in vars(nn.AcsfCalculator) if not k.startswith("_")]
    assert members == ["feature_count", "species", "close", "closed", "compute"]
    assert isinstance(vars(nn.AcsfCalculator)["feature_count"], property)
    assert isinstance(vars(nn.AcsfCalculator)["species"], property)


@pytest.mark.parametrize(
    "species,counts,expected",
    [
        ([1], (0, 0, 0, 0), 1),
        ([6, 1], (0, 0, 1, 0), 5),
        ([6, 1, 8], (2, 1, 3, 2), 3 * 4 + 6 * 5),
        ([], (4, 4, 4, 4), 0),
        ([1, 2], (-3, 0, 0, 0), -4),
        ([1, 2, 3], (0, 0, -1, 0), 3 - 6),
        ([1, 2, 3], (0, 0, 1, -2), 3 - 6),
    ],
)
def test_feature_count(species, counts, expected):
    o = nn.AcsfOptions()
    o.species = species
    o.n_g2, o.n_g3, o.n_g4, o.n_g5 = counts
    assert nn.AcsfCalculator(o).feature_count == expected


@pytest.mark.parametrize("counts", [(2**62, 0, 0, 0), (0, 0, 2**62, 2**62), (0, 0, 2**61, 0)])
def test_feature_count_overflow_is_an_error(counts):
    o = nn.AcsfOptions()
    o.species = [1, 2, 3, 4]
    o.n_g2, o.n_g3, o.n_g4, o.n_g5 = counts
    calc = nn.AcsfCalculator(o)
    with pytest.raises(OverflowError):
        calc.feature_count
    with pytest.raises(OverflowError):
        calc.compute(*batch([fcc(4.0)]))


def test_negative_feature_count_fails_at_result_creation():
    o = make_options([13])
    o.n_g2 = -3
    calc = nn.AcsfCalculator(o)
    calc.close()
    ctl = nn.ComputeControl()
    with pytest.raises(ValueError, match="negative"):
        calc.compute(*batch([fcc(4.0)]), ctl)
    assert ctl.total() == 0


# ------------------------------------------------------------------- values


@pytest.mark.parametrize("seed,n_atoms,r_cut", [(0, 3, 3.5), (1, 7, 4.5), (2, 12, 5.0), (3, 1, 6.0)])
def test_matches_bruteforce_on_random_periodic_structures(seed, n_atoms, r_cut):
    rng = np.random.default_rng(seed)
    z, r, cell = random_triclinic(rng, n_atoms, species=(1, 8))
    species = [8, 1]
    calc = calculator(species, r_cut, G2, G3, G4, G5)
    got = calc.compute(*batch([(z, r, cell)]))
    want = reference_acsf(z, r, cell, species, r_cut, G2, G3, G4, G5)
    assert got.shape == (n_atoms, calc.feature_count)
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-14 * np.abs(want).max())


def ordered_reference(numbers, positions, cell, species, r_cut, g2=(), g3=(), g4=(), g5=()):
    """G1-G5 of one structure in scalar arithmetic, with the kernel's pair order
    (the neighbour graph's), operation order and parenthesisation, so that the
    rows must agree to the last bit."""
    pi = 3.141592653589793
    ro, nb, sh, dp, d2 = nn.build_neighbor_graph(numbers, positions, cell, np.ones(3, np.int32), r_cut)
    index = {z: k for k, z in enumerate(species)}
    S, radial, angular = len(species), 1 + len(g2) + len(g3), len(g4) + len(g5)
    out = np.zeros((len(numbers), S * radial + S * (S + 1) // 2 * angular))

    def factor(zeta, lam, cos):
        base = max((lam * cos + 1.0) * 0.5, 0.0)
        return base if zeta == 1.0 else base * base if zeta == 2.0 else math.pow(base, zeta)

    for i in range(len(numbers)):
        row, kept = [0.0] * out.shape[1], []
        for p in range(ro[i], ro[i + 1]):
            j = int(nb[p])
            if j == i and not sh[p].any():
                continue
            s, r2 = index[int(numbers[j])], float(d2[p])
            r = math.sqrt(r2)
            fc = (math.cos((r * pi) / r_cut) + 1.0) * 0.5
            b = s * radial
            row[b] += fc
            for k, (eta, rs) in enumerate(g2):
                row[b + 1 + k] += math.exp((-eta * (r - rs)) * (r - rs)) * fc
            for k, kappa in enumerate(g3):
                row[b + 1 + len(g2) + k] += math.cos(kappa * r) * fc
            kept.append((*map(float, dp[p]), r2, r, fc, s))
        for v in range(1, len(kept) if angular else 0):
            xv, yv, zv, r2v, rv, fv, sv = kept[v]
            for u in range(v):
                xu, yu, zu, r2u, ru, fu, su = kept[u]
                if rv == 0.0 or ru == 0.0:
                    continue
                ruv2 = ((xv - xu) ** 2 + (yv - yu) ** 2) + (zv - zu) ** 2
                ruv, F, T = math.sqrt(ruv2), fv * fu, ruv2 + (r2v + r2u)
                cos = (zv * zu + (xv * xu + yv * yu)) / (rv * ru)
                lo, hi = min(su, sv), max(su, sv)
                a = S * radial + (lo + hi * (hi + 1) // 2) * angular
                if ruv <= r_cut:
                    K = ((math.cos((ruv * pi) / r_cut) + 1.0) * 0.5) * F
                    for k, (eta, zeta, lam) in enumerate(g4):
                        row[a + k] += ((2.0 * factor(zeta, lam, cos)) * math.exp(-eta * T)) * K
                for k, (eta, zeta, lam) in enumerate(g5):
                    row[a + len(g4) + k] += (math.exp((r2v + r2u) * (-eta)) * (2.0 * factor(zeta, lam, cos))) * F
        out[i] = row
    return out


BCC = ([26, 26], np.array([[0, 0, 0], [1.55, 1.55, 1.55]]), cubic(3.1))


@pytest.mark.parametrize(
    "structure,r_cut",
    [
        (random_triclinic(np.random.default_rng(0), 9), 3.0),
        (random_triclinic(np.random.default_rng(1), 9), 4.5),
        (BCC, 5.0),
    ],
)
def test_rows_follow_the_fixed_operation_order_bitwise(structure, r_cut):
    z, r, cell = structure
    z = np.asarray(z, np.int32)
    species = sorted(set(z.tolist()), reverse=True)
    g4 = G4 + [(0.05, 2.0, -1.0), (0.01, 0.6, 1.0)]
    g5 = G5 + [(0.01, 1.0, -1.0), (0.02, 1.7, 1.0)]
    got = calculator(species, r_cut, G2, G3, g4, g5).compute(*batch([(z, r, cell)]))
    want = ordered_reference(z, r, cell, species, r_cut, G2, G3, g4, g5)
    assert np.abs(want).max() > 0.1
    np.testing.assert_array_equal(got, want)


def test_matches_bruteforce_three_species_batch():
    rng = np.random.default_rng(7)
    structures = [random_triclinic(rng, n, species=(1, 6, 8)) for n in (4, 6, 5)]
    structures.insert(1, EMPTY)
    species = [6, 8, 1]
    calc = calculator(species, 4.0, G2[:1], G3[:1], G4[:2], G5[:2])
    got = calc.compute(*batch(structures))
    want = np.vstack(
        [
            reference_acsf(*s, species, 4.0, G2[:1], G3[:1], G4[:2], G5[:2])
            if len(s[0])
            else np.zeros((0, calc.feature_count))
            for s in structures
        ]
    )
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-14 * np.abs(want).max())


def test_dimer_closed_form():
    d, r_cut = 2.3, 5.0
    cell = cubic(30.0)
    calc = calculator([1, 8], r_cut, G2, G3, G4, G5)
    got = calc.compute(*batch([([1, 8], [[1, 1, 1], [1 + d, 1, 1]], cell)]))
    fc = fc_of(d, r_cut)
    block = [fc] + [np.exp(-eta * (d - rs) ** 2) * fc for eta, rs in G2]
    block += [np.cos(k * d) * fc for k in G3]
    zero = np.zeros(len(block))
    # Atom 0 (H) sees one O, atom 1 (O) sees one H; a single neighbour makes
    # no angular pair.
    want = np.array([np.concatenate([zero, block, np.zeros(3 * 7)]), np.concatenate([block, zero, np.zeros(3 * 7)])])
    np.testing.assert_allclose(got, want, rtol=1e-14, atol=0)


def angular_weight(zeta, lam, cos):
    return 2.0 ** (1 - zeta) * max(1 + lam * cos, 0.0) ** zeta


@pytest.mark.parametrize("zeta,lam", [(1.0, 1.0), (1.0, -1.0), (2.0, 1.0), (1.5, 1.0), (4.0, -1.0)])
def test_simple_cubic_first_shell_closed_form(zeta, lam):
    # Six neighbours at a, each the atom itself at another shift. Their
    # mutual distances (a sqrt2, 2a) exceed r_cut: G5 only, no G4.
    a, r_cut, eta = 2.0, 2.5, 0.1
    calc = calculator([29], r_cut, g2=[(eta, 0.5)], g4=[(eta, zeta, lam)], g5=[(eta, zeta, lam)])
    got = calc.compute(*batch([([29], [[0.3, 0.2, 0.1]], cubic(a))]))[0]
    fc = fc_of(a, r_cut)
    g5 = 12 * angular_weight(zeta, lam, 0.0) + 3 * angular_weight(zeta, lam, -1.0)
    g5 *= np.exp(-eta * 2 * a * a) * fc * fc
    want = [6 * fc, 6 * np.exp(-eta * (a - 0.5) ** 2) * fc, 0.0, g5]
    np.testing.assert_allclose(got, want, rtol=1e-13, atol=1e-300)
    assert got[2] == 0.0


@pytest.mark.parametrize("zeta,lam", [(1.0, 1.0), (2.0, -1.0), (3.3, 1.0), (0.5, -1.0)])
def test_fcc_first_shell_closed_form(zeta, lam):
    # Twelve neighbours at a/sqrt2; r_cut below a keeps the second shell out.
    # Of their 66 pairs, 24 at 60 degrees lie within r_cut of each other.
    a, r_cut, eta = 3.6, 3.4, 0.07
    calc = calculator([29], r_cut, g4=[(eta, zeta, lam)], g5=[(eta, zeta, lam)])
    got = calc.compute(*batch([fcc(a, 1, 29)]))
    d = a / np.sqrt(2)
    fc = fc_of(d, r_cut)
    g4 = 24 * angular_weight(zeta, lam, 0.5) * np.exp(-eta * 3 * d * d) * fc**3
    g5 = sum(n * angular_weight(zeta, lam, c) for n, c in [(24, 0.5), (12, 0.0), (24, -0.5), (6, -1.0)])
    g5 *= np.exp(-eta * 2 * d * d) * fc * fc
    np.testing.assert_allclose(got, np.tile([12 * fc, g4, g5], (4, 1)), rtol=1e-13)


@pytest.mark.parametrize("zeta", [1.0, 2.0, 1.5, 0.3])
def test_opposite_neighbours_give_finite_values(zeta):
    # BCC nearest neighbours come in exactly opposite pairs, whose cos(theta)
    # rounds to just below -1; with lambda 1 the base must not go negative.
    a, r_cut, eta = 3.1, 2.9, 0.2
    frac = np.array([[0, 0, 0], [0.5, 0.5, 0.5]])
    structure = ([26, 26], frac * a, cubic(a))
    calc = calculator([26], r_cut, g4=[(eta, zeta, 1.0)], g5=[(eta, zeta, 1.0)])
    got = calc.compute(*batch([structure]))
    assert np.all(np.isfinite(got))
    want = reference_acsf(*structure, [26], r_cut, g4=[(eta, zeta, 1.0)], g5=[(eta, zeta, 1.0)])
    np.testing.assert_allclose(got, want, rtol=1e-12)


def test_coincident_atoms():
    # Atoms 0 and 1 share a position: each counts the other with fc = 1, and
    # neither takes part in the other's angular pairs.
    r_cut, d = 4.0, 1.7
    pos = [[5, 5, 5], [5, 5, 5], [5 + d, 5, 5]]
    calc = calculator([1], r_cut, g5=[(0.1, 1.0, 1.0)])
    got = calc.compute(*batch([([1, 1, 1], pos, cubic(20.0))]))
    fc = fc_of(d, r_cut)
    assert got[0, 0] == got[1, 0] == pytest.approx(1 + fc, rel=1e-15)
    assert got[0, 1] == got[1, 1] == 0.0
    # For atom 2 the coincident pair is at angle 0.
    assert got[2, 0] == pytest.approx(2 * fc, rel=1e-15)
    assert got[2, 1] == pytest.approx(2 * np.exp(-0.1 * 2 * d * d) * fc * fc, rel=1e-14)


def test_default_options_give_g1_over_neighbours():
    z, r, cell = fcc(4.0, 1, 1)
    calc = nn.AcsfCalculator(make_options([1]))
    got = calc.compute(*batch([(z, r, cell)]))
    want = reference_acsf(z, r, cell, [1], 6.0)
    assert got.shape == (4, 1)
    np.testing.assert_allclose(got, want, rtol=1e-13)


def test_repeated_angular_parameters_share_tables():
    # Repeated etas and (zeta, lambda) pairs are evaluated once; every column
    # must still equal the one computed for that function alone.
    rng = np.random.default_rng(11)
    s = random_triclinic(rng, 6, species=(1, 8))
    params = [
        (0.05, 1.0, 1.0),
        (0.05, 2.5, -1.0),
        (0.2, 1.0, 1.0),
        (0.05, 1.0, 1.0),
        (0.2, 2.5, -1.0),
        (0.05, 2.5, 1.0),
    ]
    many = calculator([1, 8], 4.0, g4=params, g5=params).compute(*batch([s]))
    n = len(params)
    for k, p in enumerate(params):
        one = calculator([1, 8], 4.0, g4=[p], g5=[p]).compute(*batch([s]))
        for block in range(3):
            base = 2 + block * 2 * n
            np.testing.assert_array_equal(many[:, base + k], one[:, 2 + 2 * block])
            np.testing.assert_array_equal(many[:, base + n + k], one[:, 3 + 2 * block])


# -------------------------------------------------------------- invariances


def invariance_setup():
    rng = np.random.default_rng(5)
    z, r, cell = random_triclinic(rng, 8, species=(1, 8))
    calc = calculator([1, 8], 4.2, G2, G3, G4, G5)
    return rng, (z, r, cell), calc, calc.compute(*batch([(z, r, cell)]))


def test_rotation_and_translation_invariance():
    rng, (z, r, cell), calc, base = invariance_setup()
    q = rotation(rng)
    rotated = calc.compute(*batch([(z, r @ q.T, cell @ q.T)]))
    np.testing.assert_allclose(rotated, base, rtol=1e-11, atol=1e-13)
    # A shift along the cell keeps every fractional coordinate within one cell span.
    moved = calc.compute(*batch([(z, r + 0.3 * cell[0] - 0.2 * cell[2], cell)]))
    np.testing.assert_allclose(moved, base, rtol=1e-11, atol=1e-13)


def test_permutation_invariance():
    rng, (z, r, cell), calc, base = invariance_setup()
    perm = rng.permutation(len(z))
    got = calc.compute(*batch([(z[perm], r[perm], cell)]))
    np.testing.assert_allclose(got, base[perm], rtol=1e-11, atol=1e-13)


def test_supercell_invariance():
    _, (z, r, cell), calc, base = invariance_setup()
    reps = np.array([[i, j, k] for i in range(2) for j in range(2) for k in range(1)])
    r2 = (r[None, :, :] + (reps @ cell)[:, None, :]).reshape(-1, 3)
    cell2 = cell * np.array([2, 2, 1])[:, None]
    got = calc.compute(*batch([(np.tile(z, len(reps)), r2, cell2)]))
    np.testing.assert_allclose(got, np.tile(base, (len(reps), 1)), rtol=1e-11, atol=1e-13)


def test_concurrent_calculators_are_independent():
    # Scratch memory is per thread: two calculators of different shapes
    # computing at once must give their sequential results.
    rng = np.random.default_rng(13)
    arrays = batch([random_triclinic(rng, 24, species=(1, 8)) for _ in range(6)])
    calcs = [calculator([1, 8], 5.0, G2, G3, G4, G5), calculator([8, 1], 4.0, g5=G5[:1])]
    want = [c.compute(*arrays) for c in calcs]
    results = [[None] * 3, [None] * 3]

    def work(k):
        for rep in range(3):
            results[k][rep] = calcs[k].compute(*arrays)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in range(2):
        for got in results[k]:
            np.testing.assert_array_equal(got, want[k])


# ------------------------------------------------------------------- checks


def check_case(**changes):
    base = dict(species=[13], r_cut=4.0, g2=[(1.0, 0.0)], g3=[1.0], g4=[(0.1, 1.0, 1.0)], g5=[(0.1, 1.0, 1.0)])
    o = make_options(**base)
    for name, value in changes.items():
        setattr(o, name, value)
    return o


NAN, INF = float("nan"), float("inf")
OPTION_CHECKS = [
    (dict(r_cut=0.0), "invalid ACSF parameters"),
    (dict(r_cut=-1.0), "invalid ACSF parameters"),
    (dict(r_cut=NAN), "invalid ACSF parameters"),
    (dict(r_cut=INF), "invalid ACSF parameters"),
    (dict(n_g2=-1, g2_params=[]), "invalid ACSF parameters"),
    (dict(n_g3=-1, g3_params=[]), "invalid ACSF parameters"),
    (dict(n_g4=-1, g4_params=[]), "invalid ACSF parameters"),
    (dict(n_g5=-1, g5_params=[]), "invalid ACSF parameters"),
    (dict(g2_params=[1.0]), "invalid ACSF parameters"),
    (dict(g3_params=[]), "invalid ACSF parameters"),
    (dict(g4_params=[0.1, 1.0]), "invalid ACSF parameters"),
    (dict(g5_params=[0.1, 1.0, 1.0, 0.2]), "invalid ACSF parameters"),
    (dict(num_threads=-1), "invalid ACSF parameters"),
    # a length fault outranks every value fault
    (dict(g3_params=[], g2_params=[0.0, INF]), "invalid ACSF parameters"),
    (dict(g2_params=[1.0, INF]), "ACSF parameters must be finite"),
    (dict(g2_params=[NAN, 0.0]), "ACSF parameters must be finite"),
    (dict(g2_params=[0.0, 1.0]), "ACSF G2 eta parameters must be positive"),
    (dict(g2_params=[-1.0, 1.0]), "ACSF G2 eta parameters must be positive"),
    (dict(g2_params=[0.0, 1.0], g4_params=[NAN, 1.0, 1.0]), "ACSF G2 eta parameters must be positive"),
    (dict(g4_params=[0.1, INF, 1.0]), "ACSF parameters must be finite"),
    (dict(g4_params=[0.1, 1.0, NAN]), "ACSF parameters must be finite"),
    (dict(g4_params=[0.1, 0.0, 1.0]), "ACSF G4 eta and zeta parameters must be positive"),
    (dict(g4_params=[0.0, 1.0, 1.0]), "ACSF G4 eta and zeta parameters must be positive"),
    (dict(g4_params=[0.1, 0.0, 1.0], g3_params=[NAN]), "ACSF G4 eta and zeta parameters must be positive"),
    (dict(g4_params=[0.1, 1.0, 1.0], g3_params=[NAN], g5_params=[0.0, 1.0, 1.0]), "ACSF parameters must be finite"),
    (dict(g3_params=[INF]), "ACSF parameters must be finite"),
    (dict(g5_params=[0.1, 1.0, -INF]), "ACSF parameters must be finite"),
    (dict(g5_params=[0.1, -2.0, 1.0]), "ACSF G5 eta and zeta parameters must be positive"),
    (dict(g5_params=[-0.1, 2.0, 1.0]), "ACSF G5 eta and zeta parameters must be positive"),
]


def with_overflowing_angular_set(changes):
    # An angular set whose terms overflow in some structure, placed in a block
    # the case leaves alone: it must not take the place of the listed fault.
    for block in ("g4", "g5"):
        if not {f"{block}_params", f"n_{block}"} & changes.keys():
            return {**changes, f"{block}_params": [0.1, 2.0, 1e300]}
    return None


OVERFLOWING_OPTION_CHECKS = [
    (with_overflowing_angular_set(c), m) for c, m in OPTION_CHECKS if with_overflowing_angular_set(c)
]


@pytest.mark.parametrize("changes,message", OPTION_CHECKS + OVERFLOWING_OPTION_CHECKS)
def test_option_checks_in_order(changes, message):
    calc = nn.AcsfCalculator(check_case(**changes))
    ctl = nn.ComputeControl()
    ctl.reset(42)
    ctl.cancel()
    with pytest.raises(ValueError) as info:
        calc.compute(*batch([fcc(4.0)]), control=ctl)
    assert str(info.value) == message
    assert (ctl.cancelled(), ctl.completed(), ctl.total()) == (True, 0, 42)


@pytest.mark.parametrize(
    "changes",
    [
        dict(g2_params=[1.0, -3.0]),  # negative Rs
        dict(g4_params=[0.1, 1.0, 7.5]),  # lambda is not tested
        dict(g5_params=[0.1, 1.0, -0.0]),
        dict(g3_params=[-2.0]),
        dict(num_threads=8),
    ],
)
def test_option_values_accepted(changes):
    got = nn.AcsfCalculator(check_case(**changes)).compute(*batch([fcc(4.0)]))
    assert np.all(np.isfinite(got))


def fcc_arrays():
    return [a.copy() for a in batch([fcc(4.0), fcc(4.0)])]


def mutate(index, fn):
    def build():
        arrays = fcc_arrays()
        fn(arrays)
        return arrays

    return build


def set_item(index, key, value):
    return mutate(index, lambda a: a[index].__setitem__(key, value))


BATCH_CHECKS = [
    (set_item(3, (1, 2), 0), "only fully periodic structures are supported"),
    (set_item(3, (0, 0), 2), "only fully periodic structures are supported"),
    (set_item(2, (1, 2), np.zeros(3)), "cell matrix is singular"),
    (set_item(2, (0, 0, 0), np.nan), "cell matrix is singular"),
    (set_item(4, 1, 9), "offsets must be monotonic"),
    (set_item(4, 2, 7), "offsets do not describe the flattened arrays"),
    (set_item(4, 0, 1), "offsets do not describe the flattened arrays"),
    (set_item(1, (5, 1), np.inf), "positions must be finite"),
    (set_item(0, 6, 0), "atomic numbers must be positive"),
    (set_item(0, 6, 14), "batch contains an atomic number outside calculator species"),
    (mutate(0, lambda a: a.__setitem__(0, a[0][:-1])), "StructureBatch arrays have inconsistent lengths"),
    (mutate(4, lambda a: a.__setitem__(4, np.zeros(0, np.int64))), "invalid StructureBatch array shapes"),
    (mutate(1, lambda a: a.__setitem__(1, a[1].reshape(-1))), "invalid StructureBatch array shapes"),
    (mutate(2, lambda a: a.__setitem__(2, a[2][:1])), "StructureBatch arrays have inconsistent lengths"),
]


@pytest.mark.parametrize("bad_g4", [(0.1, 0.0, 1.0), (0.1, 2.0, 1e300)], ids=["zeta_0", "overflowing"])
@pytest.mark.parametrize("build,message", BATCH_CHECKS)
def test_batch_checks_reached_through_compute(build, message, bad_g4):
    calc = calculator([13], 3.0, g4=[bad_g4])  # also a bad option
    ctl = nn.ComputeControl()
    ctl.reset(3)
    with pytest.raises(ValueError) as info:
        calc.compute(*build(), ctl)
    assert str(info.value) == message
    assert (ctl.cancelled(), ctl.completed(), ctl.total()) == (False, 0, 3)


def test_check_precedence():
    z, r, cell = fcc(4.0)
    # batch check before the species check
    numbers, positions, cells, pbc, offsets = batch([(z, r, cell)])
    numbers[0] = 99
    pbc[0, 1] = 0
    calc = calculator([13])
    with pytest.raises(ValueError, match="^only fully periodic structures are supported$"):
        calc.compute(numbers, positions, cells, pbc, offsets)
    # the offsets test follows the structure loop
    bad = batch([(z, r, cell)])
    bad[4][0] = 1
    bad[2][0] = 0.0
    with pytest.raises(ValueError, match="^cell matrix is singular$"):
        calc.compute(*bad)
    # species check before the option checks
    o = make_options([13, 8, 13], r_cut=-1)
    with pytest.raises(ValueError, match="^species must not contain duplicates$"):
        nn.AcsfCalculator(o).compute(*batch([(z, r, cell)]))


def test_batch_argument_conversions():
    z, r, cell = fcc(4.0)
    calc = calculator([13], 3.5, g2=[(1.0, 0.0)])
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


def test_atoms_without_structures_are_still_checked():
    # Their rows and the control are the protocol table's; their numbers
    # still pass the batch and species checks.
    calc = calculator([1], g2=[(1.0, 0.0)])
    numbers = np.array([1, 1], np.int32)
    args = (numbers, np.full((2, 3), np.nan), np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32), np.zeros(1, np.int64))
    numbers[1] = 0
    with pytest.raises(ValueError, match="^atomic numbers must be positive$"):
        calc.compute(*args)
    numbers[1] = 2
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        calc.compute(*args)


def near_centre(x, y, z):
    # Components a little above 1e-162, whose squares round in the subnormal range.
    return [math.ldexp(v, -537) for v in (x, y, z)]


# Neighbours so close to the centre that rounding takes cos(theta) to 3 and -3.
CLOSE = [near_centre(0.7, 0.7, 1.22), near_centre(0.72, 0.72, 0.42), near_centre(-0.72, -0.72, -0.42)]
WIDEST_COS = batch([([1, 1, 1, 1], [[0.0, 0.0, 0.0]] + CLOSE, cubic(10.0))])
FCC = batch([fcc(3.6, z=1)])
# The largest lambda whose product with 3 is still finite.
LAMBDA_EDGE = float.fromhex("0x1.5555555555554p+1022")


@pytest.mark.parametrize("block", ["g4", "g5"])
@pytest.mark.parametrize(
    "zeta,lam,want",
    [
        (1.0, 1.0, 4.0),  # the pair at cos(theta) = 3 alone
        (1.0, -1.0, 6.0),  # cos(theta) = -3, and the opposite pair at -1
        (1022.0, 1.0, 2.0**1023),
        (1022.0, -1.0, 2.0**1023),
        (1.0, LAMBDA_EDGE, 3.0 * LAMBDA_EDGE),
    ],
)
def test_the_widest_cos_structure_takes_cos_theta_to_three(block, zeta, lam, want):
    # The refusal bound rests on this structure: its first row shows the
    # kernel forming cos(theta) = 3 and -3, and the kept boundary one step
    # short of overflow.
    row = calculator([1], **{block: [(1.0, zeta, lam)]}).compute(*WIDEST_COS)[0]
    assert row.tolist() == [3.0, want]


@pytest.mark.parametrize("block", ["g4", "g5"])
@pytest.mark.parametrize(
    "zeta,lam",
    [
        (2.0, 1e300),
        (1.0, 1.7976931348623157e308),
        (2.0, -1e300),
        (40.0, 1e8),
        (1023.0, 1.0),
        (1023.0, -1.0),
        (1.5, 1e300),
        (1.0, math.nextafter(LAMBDA_EDGE, math.inf)),
        (1.0, -math.nextafter(LAMBDA_EDGE, math.inf)),
    ],
)
@pytest.mark.parametrize("structure", [WIDEST_COS, FCC], ids=["widest_cos", "fcc"])
def test_angular_parameters_whose_terms_overflow_are_refused(block, zeta, lam, structure):
    calc = calculator([1], **{block: [(1.0, zeta, lam)]})
    with pytest.raises(ValueError, match="^invalid ACSF parameters$"):
        calc.compute(*structure)


@pytest.mark.parametrize("block", ["g4", "g5"])
@pytest.mark.parametrize(
    "zeta,lam",
    [(1.0, 1e300), (1.0, -1e300), (4.0, 1e8), (1022.0, 1.0), (1022.0, -1.0), (0.5, 1e300), (1.0, LAMBDA_EDGE)],
)
def test_largest_angular_parameters_still_give_finite_rows(block, zeta, lam):
    calc = calculator([1], **{block: [(1.0, zeta, lam)]})
    for structure in (WIDEST_COS, FCC):
        assert np.isfinite(calc.compute(*structure)).all()


def test_overflowing_angular_parameters_are_refused_after_the_reset():
    # The refusal waits for the search, so the call has reset the control
    # (clearing the cancel that stood) and counted no structure.
    control = nn.ComputeControl()
    control.reset(7)
    control.cancel()
    with pytest.raises(ValueError, match="^invalid ACSF parameters$"):
        calculator([1], g4=[(1.0, 2.0, 1e300)]).compute(*FCC, control=control)
    assert (control.cancelled(), control.completed(), control.total()) == (False, 0, 1)


def test_the_search_refuses_a_tiny_cutoff_before_overflowing_angular_parameters():
    control = nn.ComputeControl()
    control.reset(7)
    with pytest.raises(ValueError, match="^neighbor search is too large for this cell and cutoff$"):
        calculator([1], r_cut=1e-300, g4=[(1.0, 2.0, 1e300)]).compute(*FCC, control=control)
    assert (control.cancelled(), control.completed(), control.total()) == (False, 0, 1)
