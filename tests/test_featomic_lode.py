"""LODE (kind 4 of compute_featomic_spherical): its checks, convergence in
k_cutoff, invariance under equivalent cells and lattice translations, the
parity of the sums, and the per-thread caches."""

import numpy as np
import pytest

import _nimbrel_native as nn
from structures import batch, cubic, random_triclinic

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
