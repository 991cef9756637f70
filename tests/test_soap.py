"""SOAP descriptor values: closed forms, the numpy reference, bases, layouts, invariances."""

import math

import numpy as np
import pytest

import _nimbrel_native as nn
from soap_reference import FOUR_PI, gto_basis, poly_radial, reference_rows, soap_options, unpack_off
from structures import batch, cubic, random_triclinic, rotation

PI15 = 5.568327996831707
Y00 = 0.28209479177387814

WEIGHTINGS = {
    "none": {},
    "w0": dict(weighting_has_w0=True, weighting_w0=0.35),
    "w0-zero": dict(weighting_has_w0=True, weighting_w0=0.0),
    "poly": dict(weighting_has_function=True, weighting_function=1, weighting_r0=2.5, weighting_c=1.3, weighting_m=2.5),
    "pow": dict(
        weighting_has_function=True,
        weighting_function=2,
        weighting_r0=1.2,
        weighting_c=0.8,
        weighting_d=0.5,
        weighting_m=3.0,
    ),
    "pow-w0": dict(
        weighting_has_function=True,
        weighting_function=2,
        weighting_r0=1.2,
        weighting_c=0.8,
        weighting_d=0.0,
        weighting_m=3.0,
        weighting_has_w0=True,
        weighting_w0=0.6,
    ),
    "pow-m0": dict(weighting_has_function=True, weighting_function=2, weighting_d=0.0, weighting_m=0.0),
    "exp": dict(weighting_has_function=True, weighting_function=3, weighting_r0=0.7, weighting_c=2.0, weighting_d=0.25),
}


def per_atom(calc, structures, **kw):
    return calc.compute(*batch(structures), inner_average=False, **kw)


def weight_of(o, r, is_self):
    if is_self and o.weighting_has_w0:
        return o.weighting_w0
    w = 1.0
    if o.weighting_has_function:
        x = r / o.weighting_r0
        c, d, m = o.weighting_c, o.weighting_d, o.weighting_m
        w = {
            1: lambda: 0.0 if r > o.weighting_r0 else c * (1 + 2 * x**3 - 3 * x**2) ** m,
            2: lambda: c / (d + x**m),
            3: lambda: c / (d + math.exp(-x)),
        }[o.weighting_function]()
    return w


def gto_radial(o, l, r2):
    """G_i' = pi^1.5 sum_i beta_l[i'][i] A_li exp(-B_li r^2)."""
    n = o.n_max
    k = 1.0 / (2 * o.sigma**2)
    a = np.asarray(o.alphas).reshape(-1, n)[l]
    b = np.asarray(o.betas).reshape(-1, n, n)[l]
    return PI15 * b @ (k**l * (k + a) ** (-l - 1.5) * np.exp(-(a * k / (k + a)) * r2))


def l_factor(l):
    return math.pi * math.sqrt(8.0 / (2 * l + 1))


def triangle(m):
    return m[np.triu_indices(len(m))]


@pytest.mark.parametrize("name", WEIGHTINGS)
def test_isolated_atom(name):
    """Only the self image lies within the cutoff: only l = 0 of its own channel."""
    o = soap_options(species=(1, 8), n=4, lmax=20, r_cut=2.0, weights=[0.7, 1.9], **WEIGHTINGS[name])
    row = per_atom(nn.SoapCalculator(o), [([8], [[1.0, 2.0, 3.0]], cubic(30.0))])[0]
    c0 = gto_radial(o, 0, 0.0) * weight_of(o, 0.0, True) * 1.9 * Y00
    blocks = unpack_off(o, row)
    assert not blocks[1:].any() and not blocks[0, 0].any()
    np.testing.assert_allclose(blocks[0, 1, :, 1, :], l_factor(0) * np.outer(c0, c0), rtol=1e-13, atol=1e-300)


@pytest.mark.parametrize("name", WEIGHTINGS)
def test_dimer_every_degree(name):
    """Two species at distance d: the neighbour's block at degree l is
    l_factor * G_i G_i' d^2l (2l+1)/(4 pi); the cross block lives at l = 0."""
    rng = np.random.default_rng(3)
    o = soap_options(species=(1, 8), n=3, lmax=20, r_cut=2.5, weights=[0.7, 1.9], **WEIGHTINGS[name])
    o.alphas, o.betas = gto_basis(3, 20, 2.5)
    o.betas = list(np.asarray(o.betas) + 0.1 * rng.normal(size=len(o.betas)))
    u = rotation(rng)[0]
    d = 1.7
    rows = per_atom(nn.SoapCalculator(o), [([1, 8], [[5, 5, 5], 5 + d * u], cubic(40.0))])
    for centre, (s_c, s_n) in enumerate([(0, 1), (1, 0)]):
        blocks = unpack_off(o, rows[centre])
        w_self = weight_of(o, 0.0, True) * o.species_weights[s_c]
        w_nb = weight_of(o, d, False) * o.species_weights[s_n]
        c_self = gto_radial(o, 0, 0.0) * w_self * Y00
        scale = max(1.0, np.abs(blocks).max())
        for l in range(21):
            g = gto_radial(o, l, d * d) * w_nb
            expected = l_factor(l) * np.outer(g, g) * d ** (2 * l) * (2 * l + 1) / (4 * math.pi)
            np.testing.assert_allclose(blocks[l, s_n, :, s_n, :], expected, rtol=1e-11, atol=1e-14 * scale)
            if l == 0:
                np.testing.assert_allclose(
                    blocks[0, s_c, :, s_c, :], l_factor(0) * np.outer(c_self, c_self), rtol=1e-12, atol=1e-300
                )
                np.testing.assert_allclose(
                    blocks[0, s_c, :, s_n, :], l_factor(0) * np.outer(c_self, g * Y00), rtol=1e-12, atol=1e-14 * scale
                )
            else:
                assert not blocks[l, s_c].any() and not blocks[l, :, :, s_c].any()


CASES = {
    "gto-off": dict(),
    "gto-sum": dict(compression=1, weights=[0.4, 1.7]),
    "gto-vs-sum": dict(compression=2),
    "gto-diagonal": dict(compression=3, weights=[0.6, -1.4]),
    "gto-l8": dict(lmax=8, n=2),
    "gto-poly-weight": dict(**WEIGHTINGS["poly"]),
    "gto-exp-w0": dict(**WEIGHTINGS["exp"], weighting_has_w0=True, weighting_w0=0.2),
    "polynomial-off": dict(basis="poly"),
    "polynomial-sum-pow": dict(basis="poly", compression=1, **WEIGHTINGS["pow"]),
    "polynomial-l7": dict(basis="poly", lmax=7, compression=2),
    "three-species": dict(species=(1, 6, 8), weights=[1.0, 0.5, 2.0], n=2, lmax=2),
}


@pytest.mark.parametrize("case", CASES)
def test_matches_reference(case):
    rng = np.random.default_rng(11)
    kw = dict(CASES[case])
    species = kw.get("species", (1, 8))
    o = soap_options(**kw)
    numbers, positions, cell = random_triclinic(rng, 5, species=species, volume_per_atom=9.0)
    got = per_atom(nn.SoapCalculator(o), [(numbers, positions, cell)])
    want = reference_rows(o, numbers, positions, cell)
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12 * np.abs(want).max())


def test_small_cell_counts_images_beyond_r_cut():
    """Many periodic images of every atom fall within r_cut + 3.717 sigma."""
    o = soap_options(species=(1, 8), r_cut=2.0, sigma=0.6, n=2, lmax=3)
    cell = np.array([[1.3, 0.0, 0.0], [0.4, 1.2, 0.0], [0.1, 0.3, 1.4]])
    numbers, positions = [1, 8], [[0.1, 0.2, 0.3], [0.7, 0.6, 0.9]]
    got = per_atom(nn.SoapCalculator(o), [(numbers, positions, cell)])
    np.testing.assert_allclose(
        got, reference_rows(o, numbers, positions, cell), rtol=1e-9, atol=1e-12 * np.abs(got).max()
    )


@pytest.mark.parametrize("basis", ["gto", "poly"])
def test_coincident_atoms_contribute_to_l0_only(basis):
    """A distinct atom at distance 0 is an ordinary neighbour with its own weight."""
    o = soap_options(species=(1, 8), basis=basis, n=2, lmax=2, **WEIGHTINGS["exp"])
    numbers, positions, cell = [1, 8, 8], [[1, 1, 1], [1, 1, 1], [2.2, 1.3, 0.4]], cubic(4.0)
    got = per_atom(nn.SoapCalculator(o), [(numbers, positions, cell)])
    assert np.isfinite(got).all()
    np.testing.assert_allclose(
        got, reference_rows(o, numbers, positions, cell), rtol=1e-9, atol=1e-13 * np.abs(got).max()
    )


def test_polynomial_basis_reproduces_gto():
    """Radial functions r^l exp(-a r^2) sampled on a trapezoid grid (which
    starts at r = 0) give the Gto values of degree l."""
    rng = np.random.default_rng(5)
    numbers, positions, cell = random_triclinic(rng, 4, species=(1, 8), volume_per_atom=12.0)
    n, r_cut = 3, 6.0
    alphas = np.array([1.0, 1.6, 2.5])
    grid = np.linspace(0.0, r_cut, 1201)
    weights = np.full(len(grid), grid[1])
    weights[[0, -1]] *= 0.5
    for l in range(3):
        gto = soap_options(n=n, lmax=l, r_cut=r_cut, compression=1)
        gto.alphas = list(np.tile(alphas, l + 1))
        gto.betas = list(np.tile(np.eye(n).ravel(), l + 1))
        poly = soap_options(n=n, lmax=l, r_cut=r_cut, compression=1, basis="poly")
        poly.radial_grid, poly.radial_weights = list(grid), list(weights)
        poly.radial_values = list((grid[None, :] ** l * np.exp(-alphas[:, None] * grid[None, :] ** 2)).ravel())
        a = per_atom(nn.SoapCalculator(gto), [(numbers, positions, cell)])
        b = per_atom(nn.SoapCalculator(poly), [(numbers, positions, cell)])
        width = n * (n + 1) // 2
        np.testing.assert_allclose(b[:, -width:], a[:, -width:], rtol=1e-6)


@pytest.fixture(scope="module")
def sample():
    rng = np.random.default_rng(21)
    return random_triclinic(rng, 7, species=(1, 8), volume_per_atom=8.0)


@pytest.mark.parametrize("basis", ["gto", "poly"])
def test_invariances(sample, basis):
    o = soap_options(basis=basis, lmax=4)
    calc = nn.SoapCalculator(o)
    numbers, positions, cell = sample
    base = per_atom(calc, [sample])
    tol = dict(rtol=1e-9, atol=1e-12 * np.abs(base).max())
    rng = np.random.default_rng(2)
    proper = rotation(rng)
    improper = proper @ np.diag([1.0, 1.0, -1.0])
    for q in (proper, improper):
        np.testing.assert_allclose(per_atom(calc, [(numbers, positions @ q.T, cell @ q.T)]), base, **tol)
    np.testing.assert_allclose(per_atom(calc, [(numbers, positions + [0.3, -1.1, 0.6], cell)]), base, **tol)
    perm = rng.permutation(len(numbers))
    np.testing.assert_allclose(per_atom(calc, [(numbers[perm], positions[perm], cell)]), base[perm], **tol)
    super_positions = np.concatenate([positions, positions + cell[1]])
    super_cell = cell * np.array([[1.0], [2.0], [1.0]])
    rows = per_atom(calc, [(np.concatenate([numbers, numbers]), super_positions, super_cell)])
    np.testing.assert_allclose(rows, np.concatenate([base, base]), **tol)


@pytest.mark.parametrize("basis", ["gto", "poly"])
def test_compressions_relate_to_off(sample, basis):
    rows = {}
    for compression in range(4):
        o = soap_options(basis=basis, compression=compression, weights=[0.8, 1.3])
        rows[compression] = per_atom(nn.SoapCalculator(o), [sample])
    o = soap_options(basis=basis)
    lmax = o.l_max
    for atom in range(len(sample[0])):
        full = unpack_off(o, rows[0][atom])  # [l, a, i, b, i']
        tol = dict(rtol=1e-9, atol=1e-12 * np.abs(full).max())
        summed = full.sum(axis=(1, 3))
        np.testing.assert_allclose(rows[1][atom], np.concatenate([triangle(summed[l]) for l in range(lmax + 1)]), **tol)
        vs_sum = full.sum(axis=3).transpose(1, 0, 2, 3)  # [a, l, i, i']
        np.testing.assert_allclose(rows[2][atom], vs_sum.ravel(), **tol)
        diagonal = [triangle(full[l, a, :, a, :]) for a in range(2) for l in range(lmax + 1)]
        np.testing.assert_allclose(rows[3][atom], np.concatenate(diagonal), **tol)


def test_one_species_layouts(sample):
    numbers, positions, cell = sample
    numbers = np.full_like(numbers, 8)
    rows = [
        per_atom(nn.SoapCalculator(soap_options(species=(8,), compression=c)), [(numbers, positions, cell)])
        for c in range(4)
    ]
    np.testing.assert_array_equal(rows[0], rows[3])
    np.testing.assert_array_equal(rows[0], rows[1])
    o = soap_options(species=(8,))
    n = o.n_max
    for atom in range(len(numbers)):
        square = rows[2][atom].reshape(o.l_max + 1, n, n)
        np.testing.assert_allclose(square, square.transpose(0, 2, 1), rtol=1e-14)
        np.testing.assert_array_equal(np.concatenate([triangle(square[l]) for l in range(o.l_max + 1)]), rows[0][atom])


@pytest.mark.parametrize("compression", range(4))
def test_swapping_species_permutes_blocks(sample, compression):
    a = soap_options(species=(1, 8), weights=[0.5, 2.0], compression=compression)
    b = soap_options(species=(8, 1), weights=[2.0, 0.5], compression=compression)
    ra, rb = (per_atom(nn.SoapCalculator(o), [sample]) for o in (a, b))
    n, l1 = a.n_max, a.l_max + 1
    tri = l1 * n * (n + 1) // 2
    for x, y in zip(ra, rb):
        if compression == 0:
            cross = x[tri:-tri].reshape(l1, n, n)
            expected = np.concatenate([x[-tri:], cross.transpose(0, 2, 1).ravel(), x[:tri]])
        elif compression == 1:
            expected = x
        else:
            half = len(x) // 2
            expected = np.concatenate([x[half:], x[:half]])
        np.testing.assert_array_equal(y, expected)


def test_weighting_threshold_changes_nothing(sample):
    o = soap_options(**WEIGHTINGS["poly"])
    a = per_atom(nn.SoapCalculator(o), [sample])
    o.weighting_threshold = 0.9
    np.testing.assert_array_equal(per_atom(nn.SoapCalculator(o), [sample]), a)


def test_poly_weighting_stays_finite_next_to_r0():
    """Right next to r0 the rounded base 1 + 2x^3 - 3x^2 is 0 or a few units
    in the last place (the clamp at 0 guards any rounding below); a fractional
    power of it must stay finite."""
    d = r0 = 1.25
    for _ in range(16):
        r0 = float(np.nextafter(r0, 2.0))
        o = soap_options(
            species=(8,),
            n=2,
            lmax=1,
            r_cut=2.0,
            weighting_has_function=True,
            weighting_function=1,
            weighting_r0=r0,
            weighting_m=0.5,
        )
        rows = per_atom(nn.SoapCalculator(o), [([8, 8], [[0, 0, 0], [d, 0, 0]], cubic(20.0))])
        assert np.isfinite(rows).all()


@pytest.mark.parametrize("basis", ["gto", "poly"])
@pytest.mark.parametrize(
    "layout",
    [
        "alone",
        "among-others",
        "image-of-another",
    ],
)
def test_pow_weighting_with_an_atom_on_the_centre_fails(basis, layout):
    """w0 stands in only for the centre's own image; another atom on the same
    spot still weighs c / (0 + 0). That is refused, not returned as NaN rows."""
    o = soap_options(basis=basis, **WEIGHTINGS["pow-w0"])
    cell = cubic(6.0)
    positions = {
        "alone": [[1, 1, 1], [1, 1, 1]],
        "among-others": [[0.5, 0.5, 0.5], [1, 1, 1], [2.1, 1.3, 0.7], [1, 1, 1]],
        "image-of-another": [[1, 1, 1], [7, 1, 1]],
    }[layout]
    numbers = [1, 8, 8, 1][: len(positions)]
    calc = nn.SoapCalculator(o)
    for structures in ([(numbers, positions, cell)], [(numbers, positions, cell), ([8], [[0, 0, 0]], cell)]):
        with pytest.raises(ValueError, match="^SOAP weighting is infinite for an atom at its centre's position$"):
            calc.compute(*batch(structures), inner_average=False)
    # Apart by a hair the weight is large but finite, and so are the rows.
    moved = np.array(positions, float)
    moved[-1, 0] += 1e-3
    assert np.isfinite(per_atom(calc, [(numbers, moved, cell)])).all()


def test_polynomial_grid_point_at_zero_is_finite():
    o = soap_options(basis="poly")
    assert o.radial_grid[0] == 0.0
    rows = per_atom(nn.SoapCalculator(o), [([1, 8], [[0, 0, 0], [0.9, 0.4, 0.2]], cubic(7.0))])
    assert np.isfinite(rows).all() and np.abs(rows).max() > 0


@pytest.mark.parametrize("name", ["none", "w0", "poly", "pow-w0", "exp"])
def test_polynomial_dimer_every_degree(name):
    """With the numerical basis the neighbour's block at degree l is
    l_factor * H_i H_i' (2l+1)/(4 pi), H_i = sum_g W_g r_g^2 R_i(r_g) 4 pi w q_l(d, r_g)."""
    o = soap_options(species=(1, 8), n=3, lmax=20, r_cut=2.5, basis="poly", weights=[0.7, 1.9], **WEIGHTINGS[name])
    u = rotation(np.random.default_rng(6))[1]
    d = 1.3
    rows = per_atom(nn.SoapCalculator(o), [([1, 8], [[5, 5, 5], 5 + d * u], cubic(40.0))])
    grid = np.asarray(o.radial_grid)
    proj = np.asarray(o.radial_weights) * grid**2 * np.asarray(o.radial_values).reshape(3, -1)
    q = poly_radial(o, d)
    for centre, (s_c, s_n) in enumerate([(0, 1), (1, 0)]):
        blocks = unpack_off(o, rows[centre])
        w_nb = weight_of(o, d, False) * o.species_weights[s_n]
        w_self = weight_of(o, 0.0, True) * o.species_weights[s_c]
        c_self = proj @ poly_radial(o, 0.0)[0] * 4 * math.pi * w_self * Y00
        scale = np.abs(blocks).max()
        for l in range(21):
            h = proj @ q[l] * 4 * math.pi * w_nb
            expected = l_factor(l) * np.outer(h, h) * (2 * l + 1) / (4 * math.pi)
            np.testing.assert_allclose(blocks[l, s_n, :, s_n, :], expected, rtol=1e-10, atol=1e-14 * scale)
        np.testing.assert_allclose(blocks[0, s_c, :, s_c, :], l_factor(0) * np.outer(c_self, c_self), rtol=1e-12)
        assert not blocks[1:, s_c].any()


# ------------------------------------------------ operation order to the last bit


def exact_weight(o, r, is_self):
    """The weight in the operation order of the kernel: x^3 and x^2 are formed
    before their factors, the base is clamped at 0, x^m by pow."""
    w = 1.0
    if o.weighting_has_function:
        x = r / o.weighting_r0
        c, d, m = o.weighting_c, o.weighting_d, o.weighting_m
        if o.weighting_function == 1:
            w = 0.0 if r > o.weighting_r0 else c * math.pow(max(0.0, 1.0 + 2.0 * (x * x * x) - 3.0 * (x * x)), m)
        elif o.weighting_function == 2:
            w = c / (d + math.pow(x, m))
        else:
            w = c / (d + math.exp(-x))
    if is_self and o.weighting_has_w0:
        w = o.weighting_w0
    return w


def exact_dimer_coefficients(o, positions, centre):
    """l_max 0, one entry per channel: every rounding step is fixed, so the
    coefficients can be formed here exactly as the kernel must form them."""
    n = o.n_max
    r00 = math.sqrt(1.0 / FOUR_PI * math.exp(math.lgamma(1.0) - math.lgamma(1.0)))
    k_ = 1.0 / (2.0 * o.sigma * o.sigma)
    c = np.zeros((2, n))
    for j in range(2):
        d = [positions[j][a] - positions[centre][a] for a in range(3)]
        r2 = d[2] * d[2] + (d[0] * d[0] + d[1] * d[1])
        r = math.sqrt(r2)
        w = exact_weight(o, r, j == centre) * o.species_weights[j]
        if o.radial_basis == 0:
            m = [0.0 + (math.pow(k_ + a, -1.5) * 1.0 * math.exp(-(a * k_ / (k_ + a)) * r2) * r00) * w for a in o.alphas]
            for ip in range(n):
                acc = 0.0
                for i in range(n):
                    acc += (PI15 * o.betas[ip * n + i]) * m[i]
                c[j, ip] = 0.0 + acc
        else:
            grid, g_count = o.radial_grid, len(o.radial_grid)
            acc = []
            for rk in grid:
                if r <= 1e-14:
                    q = math.exp(-k_ * (rk * rk))
                elif rk == 0.0:
                    q = 0.0
                else:
                    q = (math.exp(-k_ * ((rk - r) * (rk - r))) - math.exp(-k_ * ((r + rk) * (r + rk)))) * (
                        0.25 / (rk * k_ * r)
                    )
                acc.append(0.0 + (q * r00) * (FOUR_PI * w))
            for i in range(n):
                s = 0.0
                for g in range(g_count):
                    s += (o.radial_weights[g] * grid[g] * grid[g] * o.radial_values[i * g_count + g]) * acc[g]
                c[j, i] = 0.0 + s
    return c


def exact_off_row(o, c):
    lf = math.pi * math.sqrt(8.0)
    n = o.n_max
    return [
        lf * (0.0 + c[a, i] * c[b, ip])
        for a in range(2)
        for b in range(a, 2)
        for i in range(n)
        for ip in (range(i, n) if a == b else range(n))
    ]


@pytest.mark.parametrize("basis", ["gto", "poly"])
@pytest.mark.parametrize("name", ["none", "exp", "poly"])
def test_dimer_rows_to_the_last_bit(basis, name):
    """Products in the order g_li * R_lm * w and q_l * R_lm * t_l, left to right."""
    o = nn.SoapOptions()
    o.species, o.species_weights = [1, 8], [0.7, 1.3]
    o.n_max, o.l_max, o.r_cut, o.sigma = 2, 0, 2.5, 0.45
    if basis == "gto":
        o.alphas, o.betas = [0.37, 1.9], [0.83, -0.41, 0.29, 1.17]
    else:
        o.radial_basis = 1
        o.radial_grid = [0.0, 0.35, 0.8, 1.3, 1.75, 2.1, 2.5]
        o.radial_weights = [0.2, 0.41, 0.43, 0.39, 0.44, 0.37, 0.2]
        o.radial_values = [0.9, 0.7, 0.55, 0.3, 0.21, 0.1, 0.03, 0.1, 0.6, 1.1, 0.8, 0.45, 0.2, 0.05]
    weighting = dict(WEIGHTINGS[name])
    if name == "poly":
        weighting["weighting_r0"] = 2.1  # where 3 (x x) and (3 x) x round apart
    for k, v in weighting.items():
        setattr(o, k, v)
    positions = [[3.1, 2.7, 4.05], [4.23, 3.39, 3.61]]
    args = batch([([1, 8], positions, cubic(30.0))])
    calc = nn.SoapCalculator(o)
    coeffs = [exact_dimer_coefficients(o, positions, a) for a in range(2)]
    np.testing.assert_array_equal(
        calc.compute(*args, inner_average=False), np.array([exact_off_row(o, c) for c in coeffs])
    )
    mean = (0.0 + coeffs[0] + coeffs[1]) * (1.0 / 2)
    np.testing.assert_array_equal(calc.compute(*args)[0], exact_off_row(o, mean))
