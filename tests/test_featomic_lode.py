"""LODE (kind 4 of compute_featomic_spherical): its checks, a closed-form
reference, convergence in k_cutoff, invariance under equivalent cells and
lattice translations, the parity of the sums, the bits kept under relabelled
species, and the per-thread caches."""

import math

import mpmath
import numpy as np
import pytest

import _nimbrel_native as nn
from structures import batch, cancelled_when, cubic, random_triclinic

SPECIES = [1, 8]
LODE = dict(kind=4, max_radial=3, max_angular=3, density_width=1.0, k_cutoff=3.0, radial_radius=3.0)


def structures(seed=8, sizes=(4, 6)):
    rng = np.random.default_rng(seed)
    return [random_triclinic(rng, n, species=SPECIES, volume_per_atom=14.0) for n in sizes]


def state(control):
    return control.cancelled(), control.completed(), control.total()


def lode(structs, species=SPECIES, **kwargs):
    return nn.compute_featomic_spherical(*batch(structs), species, **{**LODE, **kwargs})


@pytest.mark.parametrize(
    "structs, kwargs, message",
    [
        ("good", dict(exponent=10), "LODE exponent must be between 1 and 9"),
        ("good", dict(exponent=0), "invalid Featomic descriptor parameters"),
        ("good", dict(exponent=10, species=[1]), "batch contains an atomic number outside calculator species"),
        ([([1], [[0, 0, 0]], cubic(2.0))], {}, "no LODE reciprocal vectors for the current cell and k_cutoff"),
        ([([1], [[0, 0, 0]], np.zeros((3, 3)))], {}, "cell matrix is singular"),
        ("good", dict(k_cutoff=1e4), "invalid Featomic descriptor parameters"),
    ],
)
def test_checks(structs, kwargs, message):
    structs = structures() if structs == "good" else structs
    species = kwargs.pop("species", SPECIES)
    control = nn.ComputeControl()
    with pytest.raises(ValueError, match=f"^{message}$"):
        lode(structs, species, control=control, k_cutoff=kwargs.pop("k_cutoff", 2.5), **kwargs)


def test_cell_faults_come_before_any_row_and_after_the_reset():
    structs = structures() + [([1], [[0, 0, 0]], cubic(2.0))]
    control = nn.ComputeControl()
    control.cancel()
    with pytest.raises(ValueError, match="^no LODE reciprocal vectors for the current cell and k_cutoff$"):
        lode(structs, control=control, k_cutoff=2.5)
    assert state(control) == (False, 0, 3)


def test_rows_converge_with_k_cutoff():
    structs = structures()
    rows = [lode(structs, k_cutoff=k) for k in (3.0, 4.5, 6.0, 8.0)]
    scale = np.abs(rows[-1]).max()
    errors = [np.abs(r - rows[-1]).max() / scale for r in rows[:-1]]
    assert errors[0] > errors[1] > errors[2] and errors[2] < 1e-8


def test_equivalent_cells_and_lattice_translations():
    structs = structures()
    base = lode(structs)
    changed = []
    for z, r, cell in structs:
        a1, a2, a3 = cell
        other = np.array([a1 + a2, a2, a3 - a2 + 2 * a1])  # the same lattice
        changed.append((z, r + (1 * a1 - 2 * a3), other))
    np.testing.assert_allclose(lode(changed), base, rtol=1e-9, atol=1e-9 * np.abs(base).max())


@pytest.mark.parametrize("exponent", range(1, 10))
def test_every_exponent_is_finite_and_species_absent_stay_zero(exponent):
    structs = [(np.ones(4, np.int32), structures()[0][1], structures()[0][2])]
    out = lode(structs, exponent=exponent)
    assert np.isfinite(out).all()
    block = out.shape[1] // 2
    per_species = block // 2
    assert out[:, :per_species].any()
    assert not out[:, per_species:].any()


def test_odd_channels_change_sign_under_inversion():
    structs = structures()
    inverted = [(z, -r, cell) for z, r, cell in structs]
    a = lode(structs).reshape(-1, 2, 2, 16, 4)
    b = lode(inverted).reshape(-1, 2, 2, 16, 4)
    for l in range(4):
        part = slice(l * l, (l + 1) ** 2)
        np.testing.assert_allclose(b[:, :, :, part], (-1) ** l * a[:, :, :, part], rtol=1e-9, atol=1e-12)


def test_caches_give_the_same_bits():
    structs = structures()
    first = lode(structs)
    np.testing.assert_array_equal(lode(structs), first)
    other = lode(structs, radial_radius=4.0)
    assert (other != first).any()
    np.testing.assert_array_equal(lode(structs), first)
    # The expansion and LODE keep separate bases.
    expansion = nn.compute_featomic_spherical(*batch(structs), SPECIES, cutoff=3.0, max_radial=3, max_angular=3)
    np.testing.assert_array_equal(lode(structs), first)
    assert expansion.shape == first.shape


# pow(2 s^2, -3) of exponent 9 overflows below about 1e-51; at 1e-170 the
# square of the width is 0, so E1(0) of exponent 3 is infinite.
@pytest.mark.parametrize("exponent, width", [(9, 1e-52), (3, 1e-170), (2, 1e-170)])
def test_widths_whose_potential_overflows_are_refused(exponent, width):
    with pytest.raises(ValueError, match="^Featomic radial integral overflow$"):
        lode(structures(), exponent=exponent, density_width=width)


@pytest.mark.parametrize("exponent, width", [(9, 1e-50), (1, 1e-150), (3, 1e-150)])
def test_tiny_widths_with_a_finite_potential_are_kept(exponent, width):
    out = lode(structures(), exponent=exponent, density_width=width)
    assert np.isfinite(out).all() and out.any()


def orthonormal_radial_basis(max_radial, radius):
    """Widths, exponents and the coefficients of the orthonormal functions
    over the primitives r^n exp(-b_n r^2), by a symmetric inverse square root."""
    n = np.arange(max_radial + 1)
    count = len(n)
    sigma = np.maximum(1.0, np.sqrt(n)) * radius / count
    b = 1.0 / (2.0 * sigma**2)
    norm = np.sqrt(2.0 / (np.array([math.gamma(x + 1.5) for x in n]) * sigma ** (2 * n + 3)))
    overlap = np.empty((count, count))
    for i in n:
        for j in n:
            h = (i + j + 3) / 2
            overlap[i, j] = norm[i] * norm[j] * math.gamma(h) / (2.0 * (b[i] + b[j]) ** h)
    values, vectors = np.linalg.eigh(overlap)
    return b, norm[:, None] * (vectors @ np.diag(values**-0.5) @ vectors.T)


def real_harmonics(direction, max_l):
    """Orthonormal real harmonics without the Condon-Shortley sign, [l^2 + l + m]."""
    x, y, z = direction
    phi = math.atan2(y, x)
    out = []
    for l in range(max_l + 1):
        for m in range(-l, l + 1):
            a = abs(m)
            legendre = np.polynomial.legendre.Legendre.basis(l).deriv(a)(z) * (1.0 - z * z) ** (a / 2)
            norm = math.sqrt((2 * l + 1) / (4 * math.pi) * math.factorial(l - a) / math.factorial(l + a))
            if m == 0:
                out.append(norm * legendre)
            else:
                out.append(math.sqrt(2.0) * norm * legendre * (math.cos(a * phi) if m > 0 else math.sin(a * phi)))
    return np.array(out)


def lode_reference(structs, species, max_radial, max_angular, density_width, k_cutoff, radial_radius):
    """Exponent 1 from its closed form: the Fourier-Bessel transforms of the
    orthonormal radial functions (with mpmath's 1F1) against the structure
    factors, summed over the whole sphere of k and halved, since k and -k
    add the same term."""
    n_r, n_l, n_s = max_radial + 1, max_angular + 1, len(species)
    per_species = n_r * n_l * n_l
    b, rows = orthonormal_radial_basis(max_radial, radial_radius)
    n = np.arange(n_r)
    transforms = {}

    def transform(k, l):
        # int r^2 r^n exp(-b r^2) j_l(k r) dr, then onto the orthonormal functions
        if (k, l) not in transforms:
            h = (n + l + 3) / 2
            f = np.array([float(mpmath.hyp1f1(hn, l + 1.5, -k * k / (4 * bn))) for hn, bn in zip(h, b)])
            gammas = np.array([math.gamma(x) for x in h]) / math.gamma(l + 1.5)
            transforms[k, l] = (math.sqrt(math.pi) / 2 ** (l + 2) * k**l * b**-h * gammas * f) @ rows
        return transforms[k, l]

    out = []
    for z, r, cell in structs:
        index = np.array([species.index(x) for x in z], dtype=int)
        volume = abs(np.linalg.det(cell))
        reciprocal = 2 * math.pi * np.linalg.inv(cell).T
        reach = [math.ceil(k_cutoff * np.linalg.norm(a) / (2 * math.pi)) for a in cell]
        block = np.zeros((len(z), n_s * per_species))
        for h in np.ndindex(*(2 * x + 1 for x in reach)):
            k = (np.array(h) - reach) @ reciprocal
            norm = float(np.linalg.norm(k))
            if norm == 0.0 or norm >= k_cutoff:
                continue
            weight = (
                0.5 * 2 * (4 * math.pi / volume) * 4 * math.pi * math.exp(-0.5 * (norm * density_width) ** 2) / norm**2
            )
            y = real_harmonics(k / norm, max_angular)
            phase = r @ k
            for l in range(n_l):
                v = transform(norm, l)
                sign = [1, -1, -1, 1][l % 4]
                for c in range(n_s):
                    mine = index == c
                    if l % 2 == 0:
                        factor = np.cos(phase[mine][None, :] - phase[:, None]).sum(axis=1)
                    else:
                        factor = np.sin(phase[:, None] - phase[mine][None, :]).sum(axis=1)
                    for m in range(-l, l + 1):
                        lm = l * l + l + m
                        start = c * per_species + lm * n_r
                        block[:, start : start + n_r] += sign * weight * factor[:, None] * y[lm] * v[None, :]
        row = np.zeros((len(z), n_s * n_s * per_species))
        for i, c in enumerate(index):
            row[i, c * n_s * per_species : (c + 1) * n_s * per_species] = block[i]
        out.append(row)
    return np.concatenate(out)


# Structures of 1 ... 5 atoms with one to three species present leave every
# count of rows in the last group of the sums; the channel sizes (2l + 1) R
# leave every padding of the last vector.
REFERENCE_SPECIES = [1, 8, 26]


def reference_structures():
    rng = np.random.default_rng(21)
    out = []
    for n, kinds in ((1, (8,)), (3, (1,)), (5, (1, 8, 26)), (4, (1, 26)), (2, (8, 26))):
        z, r, cell = random_triclinic(rng, n, species=kinds, volume_per_atom=16.0)
        out.append((z, r - 3.0, cell))  # positions outside the cell are used as they stand
    return out


@pytest.mark.parametrize("max_radial, max_angular", [(0, 0), (2, 3), (4, 2), (1, 5)])
def test_rows_agree_with_the_closed_form(max_radial, max_angular):
    structs = reference_structures()
    settings = dict(max_radial=max_radial, max_angular=max_angular, density_width=0.8, k_cutoff=2.6, radial_radius=2.5)
    got = lode(structs, REFERENCE_SPECIES, exponent=1, **settings)
    want = lode_reference(structs, REFERENCE_SPECIES, **settings)
    assert got.shape == want.shape
    np.testing.assert_allclose(got, want, rtol=1e-9, atol=1e-12 * np.abs(want).max())


def test_relabelled_species_permute_the_blocks_to_the_last_bit():
    structs = reference_structures()
    n_s = len(REFERENCE_SPECIES)
    order = [2, 0, 1]
    base = lode(structs, REFERENCE_SPECIES, max_radial=2, max_angular=3)
    other = lode(structs, [REFERENCE_SPECIES[c] for c in order], max_radial=2, max_angular=3)
    blocks = base.reshape(len(base), n_s, n_s, -1)
    relabelled = other.reshape(len(base), n_s, n_s, -1)
    assert blocks[:, order][:, :, order].tobytes() == relabelled.tobytes()


def test_atoms_at_one_place_get_the_same_bits_whatever_their_species():
    # Three atoms of different species at one place: the same phases and the
    # same structure factors, so their rows must be equal bit for bit,
    # although each sits at another place in the groups of rows summed
    # together.
    rng = np.random.default_rng(5)
    z, r, cell = random_triclinic(rng, 6, species=(1, 8, 26), volume_per_atom=16.0)
    z = np.array([1, 8, 26, 8, 1, 26, 26], np.int32)
    r = np.vstack([np.repeat(r[:1], 3, axis=0), r[1:5]])
    n_s = len(REFERENCE_SPECIES)
    out = lode([(z, r, cell)], REFERENCE_SPECIES, max_radial=3, max_angular=4).reshape(7, n_s, -1)
    own = [out[i, REFERENCE_SPECIES.index(z[i])] for i in range(3)]
    assert own[0].any() and own[0].tobytes() == own[1].tobytes() == own[2].tobytes()


def test_structures_of_one_cell_get_the_bits_they_get_alone():
    # Neighbours in the batch with the same cell share its reciprocal terms;
    # a cell met again after another one, or close to one but not the same,
    # must not reuse the wrong ones.
    rng = np.random.default_rng(17)
    z, r, cell = random_triclinic(rng, 5, species=SPECIES, volume_per_atom=14.0)
    other = random_triclinic(rng, 3, species=SPECIES, volume_per_atom=14.0)
    nudged = cell.copy()
    nudged[1, 2] = np.nextafter(nudged[1, 2], np.inf)
    structs = [
        (z, r, cell),
        (z[::-1].copy(), r + 0.7, cell.copy()),
        (np.zeros(0, np.int32), np.zeros((0, 3)), cell),
        (z[:2], r[:2], cell),
        (z, r, nudged),
        other,
        (z, r * 0.95, cell),
    ]
    alone = np.vstack([lode([s]) for s in structs])
    together = lode(structs)
    assert together.tobytes() == alone.tobytes()
    assert (together[12:17] != together[:5]).any()  # one ulp of the cell shows in some bit


def test_a_cancel_among_structures_of_one_cell_stops_between_them():
    # Structures of one cell skip the enumeration and with it its reads of
    # the flag: the read before each structure must still stop the batch.
    rng = np.random.default_rng(23)
    z, r, cell = random_triclinic(rng, 16, species=SPECIES, volume_per_atom=14.0)
    structs = [(z, r + 0.01 * i, cell) for i in range(300)]
    control = nn.ComputeControl()
    with cancelled_when(control, lambda: control.completed() >= 2):
        with pytest.raises(nn.CancelledError, match="^descriptor computation cancelled$"):
            lode(structs, control=control)
    assert control.cancelled() and control.total() == 300 and 2 <= control.completed() < 300


# A position that is not finite makes the phases NaN: the call stops at that
# structure, with the structures before it counted.
@pytest.mark.parametrize("where, value", [((0, 0), np.nan), ((1, 3), np.inf), ((2, 2), -np.inf)])
@pytest.mark.parametrize("one_cell", [False, True])
def test_positions_that_are_not_finite_stop_at_their_structure(where, value, one_cell):
    structs = [(z, r.copy(), cell) for z, r, cell in structures(sizes=(4, 5, 3))]
    if one_cell:
        structs = [(z, r, structs[0][2]) for z, r, _ in structs]
    structs[where[0]][1][where[1], 1] = value
    control = nn.ComputeControl()
    with pytest.raises(ValueError, match="^Featomic radial integral overflow$"):
        lode(structs, control=control)
    assert state(control) == (False, where[0], 3)
