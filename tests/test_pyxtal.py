"""compute_pyxtal: SO(3) power spectrum and SO(4) bispectrum rows, widths,
parameter checks, weights and radii, control."""

import math

import mpmath
import numpy as np
import pytest

import _nimbrel_native as nn
from structures import batch, cubic, random_triclinic, rotation

PARAMETER_FAULT = "invalid PyXtal descriptor parameters"


def lone_atom(z=1, box=10.0):
    return batch([([z], [[0.0, 0.0, 0.0]], cubic(box))])


def chain(numbers, xs, box=12.0):
    return batch([(list(numbers), [[x, 0.0, 0.0] for x in xs], cubic(box))])


def dimer(z=(1, 8), d=1.2, box=12.0):
    return chain(z, [0.0, d], box)


def crystal(seed, n=6, species=(1, 8)):
    return random_triclinic(np.random.default_rng(seed), n, species=species, volume_per_atom=9.0)


# The kinds with settings that reach their distinct paths.
SETTINGS = {
    "so3": dict(kind=0, n_max=3, l_max=4, cutoff=3.5, alpha=1.5),
    "so3-weight-on": dict(kind=0, n_max=2, l_max=3, cutoff=3.5, weight_on=True),
    "so4-numbers": dict(kind=1, l_max=2, cutoff=3.5, rfac0=0.99363),
    "so4-scaled": dict(kind=2, l_max=2, cutoff=3.5, rmin0=0.4, normalize_u=True, weight_scale=0.7),
    "so4-snap": dict(kind=3, twojmax=5, diagonal=0, cutoff=3.5, rfac0=0.9),
}


# ---------------------------------------------------------------- rows of known value


def test_defaults_on_an_isolated_atom_give_zeros():
    row = nn.compute_pyxtal(*lone_atom())
    assert row.shape == (1, 24) and row.dtype == np.float64 and row.flags.c_contiguous
    assert not row.any()


@pytest.mark.parametrize(
    "kwargs, first",
    [
        (dict(kind=2), 1.0),
        (dict(kind=5), 1.0),
        (dict(kind=1), 6.0**3),
        (dict(kind=3, twojmax=2, diagonal=2), 1.0),
        (dict(kind=2, normalize_u=True), (4 * math.pi) ** 3),
    ],
)
def test_isolated_atom_bispectrum_is_its_self_weight_cubed(kwargs, first):
    row = nn.compute_pyxtal(*lone_atom(z=6), **kwargs)[0]
    assert row[0] == pytest.approx(first, rel=1e-14)
    assert np.isfinite(row).all()


def test_odd_triples_vanish_and_the_first_degree_couples_exactly():
    rows = nn.compute_pyxtal(*batch([crystal(1)]), kind=3, twojmax=3, diagonal=2)
    assert rows.shape == (6, 4)
    # (1, 1, 1) and (3, 3, 3) have odd sums
    assert not rows[:, [1, 3]].any() and rows[:, [0, 2]].all()


# ---------------------------------------------------------------- widths


@pytest.mark.parametrize(
    "kwargs, width",
    [
        (dict(kind=0, n_max=3, l_max=3), 24),
        (dict(kind=0, n_max=1, l_max=0), 1),
        (dict(kind=0, n_max=4, l_max=2), 30),
        (dict(kind=3, twojmax=2, diagonal=2), 3),
        (dict(kind=3, twojmax=2, diagonal=3), 5),
        (dict(kind=3, twojmax=2, diagonal=1), 5),
        (dict(kind=3, twojmax=2, diagonal=0), 8),
        (dict(kind=3, twojmax=2, diagonal=7), 8),
        (dict(kind=1, l_max=1, diagonal=0), 5),
        (dict(kind=2, l_max=1, diagonal=2), 5),
        (dict(kind=-4, l_max=1, diagonal=0), 5),
        (dict(kind=2, l_max=0), 1),
    ],
)
def test_row_widths(kwargs, width):
    assert nn.compute_pyxtal(*dimer(), **kwargs).shape == (2, width)


@pytest.mark.parametrize("kind", [5, -1, 2**31 - 1])
def test_unknown_kinds_compute_what_kind_two_computes(kind):
    b = batch([crystal(2)])
    kw = dict(l_max=2, diagonal=0, neighbor_weights=[0.5, 1, 2, 3, 4, 5])
    assert np.array_equal(nn.compute_pyxtal(*b, kind=kind, **kw), nn.compute_pyxtal(*b, kind=2, **kw))


# ---------------------------------------------------------------- invariances


@pytest.mark.parametrize("settings", SETTINGS.values(), ids=SETTINGS.keys())
def test_rows_are_invariant_under_rotation_translation_permutation_and_supercell(settings):
    rng = np.random.default_rng(7)
    z, r, cell = crystal(3)
    ref = nn.compute_pyxtal(*batch([(z, r, cell)]), **settings)
    assert np.isfinite(ref).all() and np.abs(ref).max() > 0
    tol = dict(rtol=1e-10, atol=1e-10 * np.abs(ref).max())

    for _ in range(3):
        q = rotation(rng)
        np.testing.assert_allclose(nn.compute_pyxtal(*batch([(z, r @ q.T, cell @ q.T)]), **settings), ref, **tol)
    shifted = nn.compute_pyxtal(*batch([(z, r + np.array([0.31, -0.17, 0.52]), cell)]), **settings)
    np.testing.assert_allclose(shifted, ref, **tol)
    perm = rng.permutation(len(z))
    np.testing.assert_allclose(nn.compute_pyxtal(*batch([(z[perm], r[perm], cell)]), **settings), ref[perm], **tol)
    double = batch([(np.concatenate([z, z]), np.concatenate([r, r + cell[1]]), cell * [[1], [2], [1]])])
    np.testing.assert_allclose(nn.compute_pyxtal(*double, **settings), np.concatenate([ref, ref]), **tol)


@pytest.mark.parametrize("settings", SETTINGS.values(), ids=SETTINGS.keys())
def test_structures_of_a_batch_are_computed_independently(settings):
    a, b = crystal(4), crystal(5, n=4)
    both = nn.compute_pyxtal(*batch([a, b]), **settings)
    alone = np.concatenate([nn.compute_pyxtal(*batch([s]), **settings) for s in (a, b)])
    assert np.array_equal(both, alone)


# ---------------------------------------------------------------- weights and radii


def test_weight_on_flips_the_sign_of_other_elements():
    # Atom 0 sees a hydrogen and an oxygen. Its coefficients are c_H + w c_O
    # with w = 8 or -8, so the two spectra sum to twice those of each
    # neighbour alone.
    xs = [0.0, 1.2, -1.3]
    on = nn.compute_pyxtal(*chain([1, 1, 8], xs), weight_on=True)[0]
    off = nn.compute_pyxtal(*chain([1, 1, 8], xs))[0]
    only_h = nn.compute_pyxtal(*chain([1, 1], xs[:2]))[0]
    only_o = nn.compute_pyxtal(*chain([1, 8], [0.0, -1.3]))[0]
    assert not np.allclose(on, off)
    np.testing.assert_allclose(on + off, 2 * (only_h + only_o), rtol=1e-12)
    # between equal elements nothing changes
    same = chain([8, 8, 8], xs)
    assert np.array_equal(nn.compute_pyxtal(*same, weight_on=True), nn.compute_pyxtal(*same))


def test_neighbor_weights_weigh_the_neighbour_and_not_the_centre():
    b = dimer(d=1.5)
    row = lambda k, w: nn.compute_pyxtal(*b, kind=k, l_max=2, neighbor_weights=w)[0]  # noqa: E731
    assert np.array_equal(row(2, [5.0, 2.0]), row(2, [7.0, 2.0]))
    assert not np.array_equal(row(2, [5.0, 2.0]), row(2, [5.0, 3.0]))
    # equal to weight_scale when every weight is that value
    assert np.array_equal(row(2, [0.75, 0.75]), nn.compute_pyxtal(*b, kind=2, l_max=2, weight_scale=0.75)[0])
    # kind 1 weighs by atomic numbers only
    assert np.array_equal(row(1, [5.0, 3.0]), nn.compute_pyxtal(*b, kind=1, l_max=2)[0])


def test_pair_cutoff_from_radii_and_the_search_radius():
    alone = nn.compute_pyxtal(*lone_atom(z=1, box=12.0), kind=2)[0]
    row = lambda d, **kw: nn.compute_pyxtal(*dimer(z=(1, 1), d=d), **kw)[0]  # noqa: E731
    # (R_i + R_j) rcutfac decides within the search radius
    assert not np.array_equal(row(3.0, kind=2, neighbor_radii=[2.0, 2.0]), alone)
    assert np.array_equal(row(3.0, kind=2, neighbor_radii=[1.0, 1.0]), alone)
    assert np.array_equal(row(3.0, kind=2, neighbor_radii=[1.0, 1.0], rcutfac=1.4), row(3.0, kind=2, cutoff=2.8))
    # kinds other than 3 never search beyond `cutoff`; kind 3 searches 2 max(R) rcutfac
    assert np.array_equal(row(4.0, kind=2, neighbor_radii=[4.0, 4.0]), alone)
    kw3 = dict(kind=3, twojmax=6)
    assert not np.array_equal(row(4.0, neighbor_radii=[4.0, 4.0], **kw3), row(4.0, **kw3))
    assert np.array_equal(row(4.0, **kw3), alone)


def test_neighbour_inside_rmin0_gets_full_weight():
    # Below rmin0 the switching value is 1 and theta0 is negative: still finite
    # and rotation invariant.
    kw = dict(kind=2, l_max=2, rmin0=1.0, cutoff=3.0)
    rows = nn.compute_pyxtal(*chain([1, 1, 1], [0.0, 0.6, -1.9]), **kw)
    assert np.isfinite(rows).all()
    q = rotation(np.random.default_rng(0))
    turned = batch([([1, 1, 1], np.array([[0.0, 0, 0], [0.6, 0, 0], [-1.9, 0, 0]]) @ q.T, cubic(12.0) @ q.T)])
    np.testing.assert_allclose(nn.compute_pyxtal(*turned, **kw), rows, rtol=1e-11)


# ---------------------------------------------------------------- checks


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(cutoff=math.nan),
        dict(alpha=math.inf),
        dict(rfac0=math.nan),
        dict(rmin0=math.inf),
        dict(rcutfac=-math.inf),
        dict(weight_scale=math.nan),
        dict(cutoff=0.0),
        dict(cutoff=-1.0),
        dict(n_max=0),
        dict(alpha=0.0),
        dict(rfac0=0.0),
        dict(rmin0=-1e-300),
        dict(rcutfac=0.0),
    ],
)
@pytest.mark.parametrize("kind", [0, 1, 2, 3])
def test_parameter_faults_of_every_kind(kwargs, kind):
    with pytest.raises(ValueError, match=f"^{PARAMETER_FAULT}$"):
        nn.compute_pyxtal(*dimer(), kind=kind, **kwargs)


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(kind=2, l_max=-1), PARAMETER_FAULT),
        (dict(kind=3, twojmax=-1), PARAMETER_FAULT),
        (dict(neighbor_weights=[1.0]), "neighbor_weights must contain one value per atom"),
        (dict(cutoff=1.0, rmin0=1.0), "cutoff must be larger than rmin0"),
        (dict(neighbor_radii=[1.0, 1.0, 1.0]), "neighbor_radii must contain one value per atom"),
        (dict(neighbor_radii=[1.0, 0.0]), "neighbor_radii must be finite and positive"),
        (dict(neighbor_radii=[-0.0, 1.0]), "neighbor_radii must be finite and positive"),
        (dict(neighbor_radii=[1.0, -2.0]), "neighbor_radii must be finite and positive"),
        (dict(neighbor_radii=[math.inf, 1.0]), "neighbor_radii must be finite and positive"),
        (dict(neighbor_radii=[1.0, math.nan]), "neighbor_radii must be finite and positive"),
        (
            dict(neighbor_radii=[0.5, 0.5], rmin0=1.0, rcutfac=1.0),
            "neighbor radii and rcutfac must define a cutoff larger than rmin0",
        ),
        (dict(neighbor_weights=[1.0, math.nan]), "neighbor_weights must be finite"),
        # the checks in their order: the first fault decides
        (dict(n_max=0, neighbor_weights=[1.0]), PARAMETER_FAULT),
        # a basis singular in rounding is refused only where the listed checks pass
        (dict(n_max=12, neighbor_weights=[1.0]), "neighbor_weights must contain one value per atom"),
        (dict(n_max=12, neighbor_weights=[1.0, math.nan]), "neighbor_weights must be finite"),
        (dict(n_max=12, neighbor_weights=[1.0, 1.0]), PARAMETER_FAULT),
        (dict(neighbor_weights=[1.0], neighbor_radii=[0.0, 1.0]), "neighbor_weights must contain one value per atom"),
        (
            dict(neighbor_weights=[math.nan, 1.0], neighbor_radii=[0.0, 1.0]),
            "neighbor_radii must be finite and positive",
        ),
        (dict(neighbor_weights=[math.inf, 1.0], cutoff=0.5, rmin0=0.5), "cutoff must be larger than rmin0"),
    ],
)
def test_checks_and_their_order(kwargs, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        nn.compute_pyxtal(*dimer(), **kwargs)


def test_radii_replace_the_cutoff_rmin0_comparison():
    rows = nn.compute_pyxtal(*dimer(), kind=2, cutoff=1.0, rmin0=1.0, neighbor_radii=[2.0, 2.0])
    assert np.isfinite(rows).all()


def test_batch_check_comes_first():
    z, r, cell, pbc, offsets = dimer()
    with pytest.raises(ValueError, match="^only fully periodic structures are supported$"):
        nn.compute_pyxtal(z, r, cell, np.array([[1, 1, 0]], np.int32), offsets, n_max=0)
    with pytest.raises(ValueError, match="^atomic numbers must be positive$"):
        nn.compute_pyxtal(np.array([1, 0], np.int32), r, cell, pbc, offsets, neighbor_weights=[1.0])


def test_width_is_formed_before_the_checks():
    # a negative SO(3) width reaches the array creation, which refuses it
    with pytest.raises(ValueError, match="negative dimensions"):
        nn.compute_pyxtal(*dimer(), l_max=-2)
    with pytest.raises(OverflowError):
        nn.compute_pyxtal(*dimer(), n_max=2**31 - 1, l_max=2**31 - 1)


def test_empty_batch_returns_zero_rows_after_the_checks():
    numbers = np.array([1, 8], np.int32)
    args = (numbers, np.zeros((2, 3)), np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32), np.array([0], np.int64))
    for kind in (0, 2):
        rows = nn.compute_pyxtal(*args, kind=kind)
        assert rows.shape[0] == 2 and not rows.any()
    with pytest.raises(ValueError, match="^neighbor_weights must contain one value per atom$"):
        nn.compute_pyxtal(*args, kind=2, neighbor_weights=[1.0])
    with pytest.raises(ValueError, match=f"^{PARAMETER_FAULT}$"):
        nn.compute_pyxtal(*args, alpha=-1.0)
    assert nn.compute_pyxtal(*batch([([], [], cubic(5.0))])).shape == (0, 24)


def test_all_arguments_by_position():
    control = nn.ComputeControl()
    b = dimer(d=1.4)
    rows = nn.compute_pyxtal(
        *b, 2, 3, 1, 3.0, 2.0, False, True, 0.5, 3, 3, control, 0.9, [1.0, 2.0], 0.1, 1.2, [1.5, 1.5]
    )
    expected = nn.compute_pyxtal(
        *b,
        kind=2,
        n_max=3,
        l_max=1,
        cutoff=3.0,
        normalize_u=True,
        weight_scale=0.5,
        rfac0=0.9,
        neighbor_weights=(1.0, 2.0),
        rmin0=0.1,
        rcutfac=1.2,
        neighbor_radii=[1.5, 1.5],
    )
    assert np.array_equal(rows, expected) and control.completed() == 1


# ---------------------------------------------------------------- numerical limits


def test_nearly_singular_radial_basis_is_refused():
    b = batch([crystal(6)])
    assert np.isfinite(nn.compute_pyxtal(*b, n_max=11, l_max=2)).all()
    for n_max in (12, 13, 20):
        with pytest.raises(ValueError, match=f"^{PARAMETER_FAULT}$"):
            nn.compute_pyxtal(*b, n_max=n_max, l_max=2)
    # the SO(4) kinds do not use the radial basis
    assert np.isfinite(nn.compute_pyxtal(*b, kind=2, n_max=20, l_max=1)).all()


def test_wide_gaussians_stay_finite_where_the_bessel_functions_overflow():
    # 2 alpha r r_q passes 704 (where x cosh x overflows) near d = 1.677;
    # the rows must go on smoothly from the side where the plain forms hold.
    kw = dict(alpha=60.0, n_max=2, l_max=3)
    ds = np.linspace(1.60, 1.75, 16)
    rows = np.array([nn.compute_pyxtal(*dimer(z=(1, 1), d=d), **kw)[0] for d in ds])
    assert np.isfinite(rows).all() and np.abs(rows).max() > 0
    # second differences of a smooth curve sampled evenly are small
    curve = rows / np.abs(rows).max(axis=0)
    assert np.abs(np.diff(curve, 2, axis=0)).max() < 1e-2
    far = nn.compute_pyxtal(*dimer(z=(1, 1), d=3.2), **kw)
    assert np.isfinite(far).all() and far.any()


def molecule_row_at_high_precision(d, l_max, cutoff, alpha):
    """The SO(3) row of one atom of a homonuclear hydrogen pair (n_max = 1),
    in 40 digits: with a single neighbour the sum over m is the addition
    theorem's (2l + 1)/(4 pi), so the row is (f c_l I_l)^2 (2l + 1)/(4 pi)."""
    mp = mpmath.mp.clone()
    mp.dps = 40
    d, rc, alpha, pi = mp.mpf(d), mp.mpf(cutoff), mp.mpf(alpha), mp.pi
    nq = 10 * (l_max + 2)

    def bessel(x):
        # the downward recurrence from far above l_max, normalised to
        # i_0 = sinh x / x (checked against mpmath's own Bessel functions)
        top = l_max + 40 + int(3 * mp.sqrt(x))
        f = [mp.zero] * (top + 2)
        f[top] = mp.mpf(10) ** -300
        for k in range(top, 0, -1):
            f[k - 1] = f[k + 1] + (2 * k + 1) / x * f[k]
        return [v * mp.sinh(x) / x / f[0] for v in f[: l_max + 1]]

    x_probe = mp.mpf("1.7")
    exact = [mp.sqrt(pi / (2 * x_probe)) * mp.besseli(l + mp.mpf(0.5), x_probe) for l in (0, 5, l_max)]
    assert all(abs(a / b - 1) < mp.mpf(10) ** -30 for a, b in zip(exact, [bessel(x_probe)[l] for l in (0, 5, l_max)]))

    integrals = [mp.zero] * (l_max + 1)
    norm = mp.sqrt(2 * rc**9 / (7 * 8 * 9))
    for q in range(1, nq + 1):
        xq = mp.cos((2 * q - 1) * pi / (2 * nq))
        rq = (xq + 1) * rc / 2
        g = (rc - rq) ** 3 / norm * mp.sqrt(1 - xq**2) * rq**2 * mp.exp(-alpha * rq**2) * (pi / nq) * (rc / 2)
        for l, v in enumerate(bessel(2 * alpha * d * rq)):
            integrals[l] += g * v
    f = (mp.cos(pi * d / rc) + 1) / 2 * mp.exp(-alpha * d**2) * 4 * pi
    return [
        float((f * integrals[l]) ** 2 * (2 * sqrt2_pi_over(l, mp)) * (2 * l + 1) / (4 * pi)) for l in range(l_max + 1)
    ]


def sqrt2_pi_over(l, mp):
    # half the square of the expansion's factor sqrt(2 sqrt(2) pi / sqrt(2l + 1))
    return mp.sqrt(2) * mp.pi / mp.sqrt(2 * l + 1)


@pytest.mark.parametrize("l_max, top", [(8, None), (12, 8.0e-13), (16, 8.4e-19), (20, None)])
def test_high_degrees_of_a_molecule_match_a_high_precision_evaluation(l_max, top):
    # Where the upward recurrence of i_l fails (l well past sqrt(2 alpha d r)),
    # the top entry was off by decades and went on to inf and NaN.
    d = 0.74
    direction = np.array([0.36, -0.48, 0.8])
    b = batch([([1, 1], [[10.0, 10.0, 10.0], list(10.0 + d * direction)], cubic(20.0))])
    rows = nn.compute_pyxtal(*b, kind=0, n_max=1, l_max=l_max, cutoff=3.5, alpha=2.0)
    expected = molecule_row_at_high_precision(d, l_max, 3.5, 2.0)
    np.testing.assert_allclose(rows, [expected, expected], rtol=1e-11, atol=0)
    if top is not None:
        assert rows[0, -1] == pytest.approx(top, rel=1e-2)


@pytest.mark.parametrize(
    "structure, kwargs",
    [
        ("molecule", dict(alpha=2.0)),
        ("molecule", dict(alpha=20.0)),  # Bessel arguments up to 400: the harmonics matter up to 200
        ("rock salt", dict(alpha=2.0)),
        ("rock salt", dict(alpha=60.0)),  # beyond the double range: the scaled forms
    ],
)
def test_rows_stay_finite_up_to_degree_200(structure, kwargs):
    if structure == "molecule":
        b = batch([([1, 1], [[5.0, 5.0, 5.0], [6.9, 6.2, 6.7]], cubic(20.0))])
    else:
        a = 5.64  # the primitive cell
        b = batch(
            [([11, 17], [[0.0, 0.0, 0.0], [a / 2, 0.0, 0.0]], a / 2 * np.array([[0, 1, 1], [1, 0, 1], [1, 1, 0]]))]
        )
    rows = nn.compute_pyxtal(*b, kind=0, n_max=2, l_max=200, cutoff=3.5, **kwargs)
    assert np.isfinite(rows).all()
    # the diagonal blocks are sums of squares
    for n in (0, 2):
        assert (rows[:, n * 201 : (n + 1) * 201] >= 0).all()
    assert rows[:, 150:201].any()


@pytest.mark.parametrize(
    "kwargs, box",
    [
        # the SO(4) angle (rho - rmin0) rfac0 pi / (rc - rmin0) overflows
        (dict(kind=2, rfac0=1e308), 12.0),
        (dict(kind=1, rfac0=5e307, cutoff=6.0), 12.0),
        (dict(kind=3, rfac0=1e300, rmin0=1.0, cutoff=1.0 + 1e-15), 12.0),  # near pairs, steep angle
        (dict(kind=3, rfac0=1e300, rmin0=1.9999999999999998, neighbor_radii=[1.0, 3.0]), 12.0),
        # the SO(3) Bessel argument 2 alpha r r_q overflows
        (dict(kind=0, alpha=1e308), 12.0),
        (dict(kind=0, alpha=1e307), 12.0),
        # the SO(3) basis normalisation sqrt(2 rc^(2n+7) / ...) overflows
        (dict(kind=0, cutoff=1e30), 1e31),
        (dict(kind=0, n_max=11, cutoff=1e11, alpha=1e-20), 1e12),
    ],
)
def test_parameters_beyond_the_double_range_are_refused(kwargs, box):
    with pytest.raises(ValueError, match=f"^{PARAMETER_FAULT}$"):
        nn.compute_pyxtal(*dimer(d=1.2, box=box), **kwargs)


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(kind=2, rfac0=1e307),
        dict(kind=3, rfac0=1e250, rmin0=1.0, cutoff=1.0 + 1e-15),
        dict(kind=2, rcutfac=1e308, neighbor_radii=[1e308, 1e308]),  # an infinite pair cutoff: angle 0
        dict(kind=0, alpha=1e306),
        dict(kind=0, cutoff=1e10, n_max=11, alpha=1e-18),
    ],
)
def test_the_largest_parameters_doubles_hold_stay_accepted(kwargs):
    box = 1e11 if kwargs.get("cutoff", 3.5) > 100 else 12.0
    d = 0.5e10 if box > 100 else 1.2
    assert np.isfinite(nn.compute_pyxtal(*dimer(d=d, box=box), **kwargs)).all()


def test_refusals_of_range_come_after_the_listed_checks_and_a_standing_cancel():
    with pytest.raises(ValueError, match="^neighbor_weights must be finite$"):
        nn.compute_pyxtal(*dimer(), kind=2, rfac0=1e308, neighbor_weights=[1.0, math.nan])
    for kwargs in (dict(kind=2, rfac0=1e308), dict(kind=0, alpha=1e308)):
        with pytest.raises(ValueError, match=f"^{PARAMETER_FAULT}$"):
            nn.compute_pyxtal(*dimer(), **kwargs)
        control = nn.ComputeControl()
        control.cancel()
        with pytest.raises(nn.CancelledError):
            nn.compute_pyxtal(*dimer(), control=control, **kwargs)
        assert control.cancelled() and control.total() == 0
    # without an atom there is no SO(3) row to fear for
    numbers = np.zeros(0, np.int32)
    empty = (numbers, np.zeros((0, 3)), np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32), np.array([0], np.int64))
    assert nn.compute_pyxtal(*empty, alpha=1e308).shape == (0, 24)


# One neighbour of weight w adds (1 + fc w)^3 (2J + 1) to the component
# (J1, J2, J) whatever its direction (times the normalisations with
# normalize_u): 2J up to 6 overflows from w = 2.9503429841e102.
@pytest.mark.parametrize(
    "kwargs",
    [
        dict(kind=2, weight_scale=1e103),
        dict(kind=2, weight_scale=2.950343e102),
        dict(kind=5, weight_scale=1e103),
        dict(kind=2, neighbor_weights=[1.0, 1e200]),
        dict(kind=2, neighbor_weights=[-1e103, 1.0]),  # the other atom's weight, negative
        dict(kind=2, normalize_u=True, weight_scale=4.5e101),
        dict(kind=2, rmin0=3.0, weight_scale=3e102),  # nearer than rmin0: fc = 1
        dict(kind=3, twojmax=0, weight_scale=5.65e102),  # (1 + w)^3 alone
        dict(kind=3, twojmax=9, rfac0=3.0, weight_scale=2.7e102),
        dict(kind=3, rmin0=0.0, neighbor_radii=[0.5, 2.0], weight_scale=1e103),
    ],
)
def test_weights_whose_lone_neighbour_overflows_are_refused(kwargs):
    # the nearest pair kept has the largest switching value
    b = dimer(d=2e-8)
    with pytest.raises(ValueError, match=f"^{PARAMETER_FAULT}$"):
        nn.compute_pyxtal(*b, **kwargs)
    # after the listed checks and a standing cancel
    with pytest.raises(ValueError, match="^neighbor_weights must contain one value per atom$"):
        nn.compute_pyxtal(*b, **dict(kwargs, neighbor_weights=[1.0]))
    control = nn.ComputeControl()
    control.cancel()
    with pytest.raises(nn.CancelledError):
        nn.compute_pyxtal(*b, control=control, **kwargs)


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(kind=2, weight_scale=2.9503429e102),
        dict(kind=2, neighbor_weights=[-2.9503429e102, 2.9503429e102]),
        dict(kind=2, normalize_u=True, weight_scale=4.49e101),
        dict(kind=3, twojmax=0, weight_scale=5.64e102),
        dict(kind=3, twojmax=9, rfac0=3.0, weight_scale=2.61e102),
        dict(kind=1, l_max=2, normalize_u=True),
    ],
)
def test_weights_a_lone_neighbour_holds_stay_accepted(kwargs):
    for d in (2e-8, 0.05, 1.2, 3.4):
        for direction in ((1.0, 0.0, 0.0), (0.3, -0.7, 0.2)):
            x = d * np.array(direction) / np.linalg.norm(direction)
            b = batch([([6, 8], [[1.0, 1.0, 1.0], (1.0 + x).tolist()], cubic(12.0))])
            assert np.isfinite(nn.compute_pyxtal(*b, **kwargs)).all()


def test_weights_are_not_refused_for_sums_over_many_neighbours():
    rows = nn.compute_pyxtal(*batch([crystal(3, n=12)]), kind=2, weight_scale=2.9e102)
    assert not np.isfinite(rows).all()


@pytest.mark.parametrize(
    "kwargs",
    [dict(kind=1, l_max=2**30), dict(kind=3, twojmax=2**31 - 1)],
)
def test_degrees_whose_triples_no_memory_holds_are_refused_before_the_result(kwargs):
    with pytest.raises(ValueError, match=f"^{PARAMETER_FAULT}$"):
        nn.compute_pyxtal(*dimer(), **kwargs)


def test_largest_supported_degree_lists_its_triples():
    numbers = np.zeros(0, np.int32)
    args = (numbers, np.zeros((0, 3)), np.zeros((0, 3, 3)), np.zeros((0, 3), np.int32), np.array([0], np.int64))

    def count(jmax):
        return sum(
            1
            for j1 in range(jmax + 1)
            for j2 in range(j1 + 1)
            for j in range(j1 - j2, min(jmax, j1 + j2) + 1, 2)
            if j >= j1
        )

    assert nn.compute_pyxtal(*args, kind=3, twojmax=75).shape == (0, count(75))
    assert nn.compute_pyxtal(*args, kind=2, l_max=37).shape == (0, count(74))


# Degrees whose coefficients overflow are refused only where a row would be
# formed; the result still has the width of their triples.
@pytest.mark.parametrize("diagonal", [0, 1, 2, 3, 7])
@pytest.mark.parametrize("jmax", [76, 79])
def test_degrees_whose_coefficients_overflow_keep_the_width_of_their_triples(jmax, diagonal):
    keep = {0: lambda j1, j2, j: True, 1: lambda j1, j2, j: j1 == j2, 3: lambda j1, j2, j: j >= j1}
    triples = [
        (j1, j2, j) for j1 in range(jmax + 1) for j2 in range(j1 + 1) for j in range(j1 - j2, min(jmax, j1 + j2) + 1, 2)
    ]
    snap = len([t for t in triples if keep.get(diagonal, keep[0])(*t)]) if diagonal != 2 else jmax + 1
    plain = len([t for t in triples if keep[3](*t)])
    empty = batch([])
    assert nn.compute_pyxtal(*empty, kind=3, twojmax=jmax, diagonal=diagonal).shape == (0, snap)
    if jmax % 2 == 0:
        assert nn.compute_pyxtal(*empty, kind=2, l_max=jmax // 2, diagonal=diagonal).shape == (0, plain)


# ---------------------------------------------------------------- control


def test_parameter_fault_comes_before_a_standing_cancel():
    # The rest of the control protocol is the protocol table's.
    control = nn.ComputeControl()
    control.reset(9)
    control.cancel()
    with pytest.raises(ValueError):
        nn.compute_pyxtal(*dimer(), n_max=0, control=control)
    assert (control.cancelled(), control.completed(), control.total()) == (True, 0, 9)
