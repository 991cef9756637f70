"""compute_featomic_spherical: checks and their order, row layouts of the
kinds, the spectra against the expansion to the last bit, invariance under
rotation, the cutoff edge and the per-thread basis cache."""

import math

import numpy as np
import pytest

import _nimbrel_native as nn
from structures import InThread, batch, cubic, random_triclinic, rotation

SPECIES = [1, 8]
SMALL = dict(cutoff=3.5, max_radial=3, max_angular=3)


def structures(seed=3, sizes=(5, 7)):
    rng = np.random.default_rng(seed)
    return [random_triclinic(rng, n, species=SPECIES, volume_per_atom=10.0) for n in sizes]


def spherical(structs, species=SPECIES, **kwargs):
    return nn.compute_featomic_spherical(*batch(structs), species, **{**SMALL, **kwargs})


def lm_block(row, species_count, c, n_r, n_l):
    """Row block of neighbour species c as [lm][n]."""
    return row[c * n_r * n_l * n_l : (c + 1) * n_r * n_l * n_l].reshape(n_l * n_l, n_r)


BAD = "invalid Featomic descriptor parameters"


@pytest.mark.parametrize(
    "kwargs",
    [
        dict(cutoff=0.0),
        dict(cutoff=math.nan),
        dict(density_width=-0.3),
        dict(density_width=math.inf),
        dict(max_radial=-1),
        dict(max_angular=-1),
        dict(k_cutoff=0.0),
        dict(exponent=0),
        dict(radial_radius=math.inf),
        dict(k_cutoff=0.0, kind=4),
        dict(exponent=0, kind=3),
    ],
)
def test_parameters_are_refused_for_every_kind(kwargs):
    control = nn.ComputeControl()
    control.cancel()
    with pytest.raises(ValueError, match=f"^{BAD}$"):
        spherical(structures(), control=control, **kwargs)
    assert control.cancelled()  # refused before the control is touched


# Orders whose gamma values overflow fail in the basis build, after the reset
# and the search, also for a batch without structures.
@pytest.mark.parametrize("kind", [0, 3, 4, "by pair"])
@pytest.mark.parametrize("kwargs", [dict(max_radial=171), dict(max_angular=171)])
@pytest.mark.parametrize("structs", [structures(), []], ids=["two structures", "no structures"])
def test_orders_whose_gamma_values_overflow_fail_in_the_basis_build(kind, kwargs, structs):
    control = nn.ComputeControl()
    control.cancel()
    with pytest.raises(ValueError, match="^Featomic radial basis is numerically singular$"):
        if kind == "by pair":
            nn.compute_featomic_spherical_by_pair(*batch(structs), SPECIES, **{**SMALL, **kwargs}, control=control)
        else:
            spherical(structs, kind=kind, control=control, **kwargs)
    assert (control.cancelled(), control.completed(), control.total()) == (False, 0, len(structs))
    # The failed build leaves no bases behind: the next call builds its own.
    assert np.isfinite(spherical(structures(), kind=0 if kind == "by pair" else kind)).all()


# Orders far beyond the last finite gamma value are refused before a basis
# of that size is formed.
@pytest.mark.parametrize("kwargs", [dict(max_radial=2**31 - 1), dict(max_angular=10**6)])
def test_orders_beyond_any_basis_are_refused_before_it_is_formed(kwargs):
    with pytest.raises(ValueError, match="^Featomic radial basis is numerically singular$"):
        spherical([], **kwargs)


@pytest.mark.parametrize(
    "structs, species, kwargs, message",
    [
        ([], [], {}, "species must not be empty"),
        ("bad offsets", [], {}, "species must not be empty"),
        ("bad offsets", [1, 1], {}, "offsets must be monotonic"),
        ([(np.array([1, 8]), np.zeros((2, 3)), cubic(5.0))], [1, 1], {}, "species must not contain duplicates"),
        (
            [(np.array([1, 6]), np.zeros((2, 3)), cubic(5.0))],
            [1, 8],
            {},
            "batch contains an atomic number outside calculator species",
        ),
        ([(np.array([1, 6]), np.zeros((2, 3)), cubic(5.0))], [], dict(cutoff=-1.0), BAD),
        ([(np.array([1, 8]), np.zeros((2, 3)), np.zeros((3, 3)))], [1, 8], {}, "cell matrix is singular"),
    ],
)
def test_checks_and_their_order(structs, species, kwargs, message):
    if structs == "bad offsets":
        arrays = list(batch(structures()))
        arrays[4] = np.array([0, 7, 5, 12], np.int64)
        arrays[2] = np.concatenate([arrays[2], arrays[2][:1]])
        arrays[3] = np.concatenate([arrays[3], arrays[3][:1]])
    else:
        arrays = batch(structs)
    with pytest.raises(ValueError, match=f"^{message}$"):
        nn.compute_featomic_spherical(*arrays, species, **{**SMALL, **kwargs})


def test_accepted_edges_of_the_parameters():
    base = spherical(structures())
    # A radial radius that is not positive selects the cutoff; LODE's
    # exponent bound matters only to LODE.
    for kwargs in (dict(radial_radius=-1.0), dict(radial_radius=math.nan), dict(exponent=10)):
        np.testing.assert_array_equal(spherical(structures(), **kwargs), base)
    arrays = list(batch(structures()))
    arrays[3] = np.zeros_like(arrays[3])  # pbc is not read
    np.testing.assert_array_equal(nn.compute_featomic_spherical(*arrays, SPECIES, **SMALL), base)


@pytest.mark.parametrize("kind", [1, 5, -7])
def test_unknown_kinds_give_the_expansion(kind):
    np.testing.assert_array_equal(spherical(structures(), kind=kind), spherical(structures(), kind=0))


@pytest.mark.parametrize("kind, width", [(0, 2 * 2 * 4 * 16), (2, 2 * 2 * 4), (3, 2 * 4 * 4 * 4 * 3)])
def test_widths_and_the_blocks_of_other_species(kind, width):
    structs = structures()
    out = spherical(structs, kind=kind, k_cutoff=1.5)
    numbers = batch(structs)[0]
    assert out.shape == (len(numbers), width) and out.dtype == np.float64
    block = width // 2
    for row, z in zip(out, numbers):
        own = SPECIES.index(z)
        assert not row[(1 - own) * block : (2 - own) * block].any()
        assert row[own * block : (own + 1) * block].any()


def test_a_lone_atom_sees_only_its_own_density():
    out = nn.compute_featomic_spherical(*batch([([8], [[1.0, 2.0, 3.0]], cubic(20.0))]), [8], cutoff=3.0)
    n_r = 7
    assert out[0, :n_r].all()
    assert not out[0, n_r:].any()


# Radial counts 1, 2, 4 and 7 reach every width of the power spectrum's
# side-by-side sums.
@pytest.mark.parametrize("max_radial, max_angular", [(3, 3), (6, 2), (0, 1), (1, 0)])
def test_spectra_are_formed_from_the_expansion_to_the_last_bit(max_radial, max_angular):
    structs = structures()
    n_r, n_l, n_s = max_radial + 1, max_angular + 1, 2
    orders = dict(max_radial=max_radial, max_angular=max_angular)
    expansion = spherical(structs, kind=0, **orders)
    radial = spherical(structs, kind=2, **orders)
    power = spherical(structs, kind=3, **orders)
    numbers = batch(structs)[0]
    for i, z in enumerate(numbers):
        own = SPECIES.index(z)
        row = expansion[i, own * n_s * n_r * n_l * n_l :][: n_s * n_r * n_l * n_l]
        coeff = [lm_block(row, n_s, c, n_r, n_l) for c in range(n_s)]
        for c in range(n_s):
            np.testing.assert_array_equal(radial[i, own * n_s * n_r + c * n_r :][:n_r], coeff[c][0])
        want = []
        for c1 in range(n_s):
            for c2 in range(c1, n_s):
                pair = 1.0 if c1 == c2 else 1.4142135623730951
                for l in range(n_l):
                    lam = (-1.0) ** l / math.sqrt(2 * l + 1)
                    for na in range(n_r):
                        for nb in range(n_r):
                            s = 0.0
                            for m in range(2 * l + 1):
                                s += coeff[c1][l * l + m, na] * coeff[c2][l * l + m, nb]
                            want.append(lam * pair * s)
        block = len(want)
        assert power[i, own * block : (own + 1) * block].tolist() == want


def test_rotation_invariants():
    rng = np.random.default_rng(5)
    structs = structures(seed=11, sizes=(6, 4))
    q = rotation(rng)
    turned = [(z, r @ q.T, cell @ q.T) for z, r, cell in structs]
    np.testing.assert_allclose(spherical(turned, kind=3), spherical(structs, kind=3), rtol=1e-10, atol=1e-13)
    # Per-l norms of the expansion do not change either.
    n_r, n_l = 4, 4
    a = spherical(structs).reshape(-1, 2, 2, n_l * n_l, n_r)
    b = spherical(turned).reshape(-1, 2, 2, n_l * n_l, n_r)
    for l in range(n_l):
        na = np.linalg.norm(a[:, :, :, l * l : (l + 1) ** 2, :], axis=3)
        nb = np.linalg.norm(b[:, :, :, l * l : (l + 1) ** 2, :], axis=3)
        np.testing.assert_allclose(nb, na, rtol=1e-10, atol=1e-13)


def test_a_neighbour_at_the_cutoff_adds_nothing():
    pair = [([1, 1], [[0.0, 0.0, 0.0], [2.0, 0.0, 0.0]], cubic(30.0))]
    lone = [([1], [[0.0, 0.0, 0.0]], cubic(30.0))]
    kw = dict(cutoff=2.0, max_radial=2, max_angular=2)
    out = nn.compute_featomic_spherical(*batch(pair), [1], **kw)
    alone = nn.compute_featomic_spherical(*batch(lone), [1], **kw)
    np.testing.assert_array_equal(out, np.vstack([alone, alone]))
    inside = nn.compute_featomic_spherical(*batch(pair), [1], **{**kw, "cutoff": 2.0000001})
    assert (inside != out).any()


def test_basis_cache_survives_a_failed_build():
    structs = structures()
    first = spherical(structs)
    # density_width is not part of the cached basis, the radial order is.
    assert (spherical(structs, density_width=0.5) != first).any()
    with pytest.raises(ValueError, match="^radial overlap matrix is singular, lower max_radial$"):
        spherical(structs, max_radial=40)
    np.testing.assert_array_equal(spherical(structs), first)
    np.testing.assert_array_equal(spherical(structs, density_width=0.5), spherical(structs, density_width=0.5))


def test_each_thread_keeps_its_own_bases():
    structs = structures()
    settings = [dict(max_radial=2), dict(max_radial=4, cutoff=3.0), dict(max_angular=1)]
    serial = [spherical(structs, **s) for s in settings]
    for _ in range(3):
        calls = [InThread(lambda s=s: [spherical(structs, **s) for _ in range(4)]) for s in settings]
        for want, call in zip(serial, calls):
            for got in call.join():
                np.testing.assert_array_equal(got, want)


def test_a_thread_that_changes_settings_gets_what_a_fresh_thread_gets():
    # Between calls a thread keeps factors of the width and of the basis
    # widths, the lane layout of the channels and the harmonics' factors up
    # to the largest degree seen: none of them may leak into a call with
    # other settings.
    structs = structures()
    by_pair = nn.compute_featomic_spherical_by_pair
    calls = [
        (spherical, dict()),
        (spherical, dict(density_width=0.5)),
        (spherical, dict(cutoff=3.0)),
        (spherical, dict(max_angular=7, max_radial=5, kind=3)),
        (lambda s, **kw: by_pair(*batch(s), SPECIES, **{**SMALL, **kw}), dict(density_width=0.2)),
        (spherical, dict(max_angular=1, cutoff=2.0)),
        (spherical, dict(density_width=0.5, max_radial=5)),
        (spherical, dict()),
        (spherical, dict(density_width=0.2, kind=4, radial_radius=3.5)),
    ]
    alone = [InThread(lambda f=f, kw=kw: f(structs, **kw)).join() for f, kw in calls]
    for _ in range(2):
        for (f, kw), want in zip(calls, alone):
            got = f(structs, **kw)
            for g, w in zip(got if isinstance(got, tuple) else [got], want if isinstance(want, tuple) else [want]):
                np.testing.assert_array_equal(g, w)
                assert g.tobytes() == w.tobytes()


LONE = [([8], [[1.0, 2.0, 3.0]], cubic(20.0))]
OVERFLOW = "^Featomic radial integral overflow$"


def expansion_or_pairs(structs, species, kind, **kwargs):
    if kind == "pair":
        return nn.compute_featomic_spherical_by_pair(*batch(structs), species, **{**SMALL, **kwargs})[0]
    return nn.compute_featomic_spherical(*batch(structs), species, kind=kind, **{**SMALL, **kwargs})


# Tiny widths overflow at different stages: 1e-154 makes (pi / s^2)^(3/4)
# infinite even for an atom's own density, 1e-100 makes (a r)^2 infinite for
# every neighbour, and at 1e-9 the barely cancelled exponentials of the
# large-z branch overflow. Each would leave inf or NaN in the rows.
@pytest.mark.parametrize("kind", [0, 2, 3, "pair"])
@pytest.mark.parametrize("lone, width", [(True, 1e-154), (False, 1e-154), (False, 1e-100), (False, 1e-9)])
def test_widths_whose_terms_overflow_are_refused(kind, lone, width):
    structs, species = (LONE, [8]) if lone else (structures(), SPECIES)
    with pytest.raises(ValueError, match=OVERFLOW):
        expansion_or_pairs(structs, species, kind, density_width=width)
    # The thread's caches are left usable.
    np.testing.assert_array_equal(
        expansion_or_pairs(structs, species, kind), InThread(lambda: expansion_or_pairs(structs, species, kind)).join()
    )


@pytest.mark.parametrize("kind", [0, 2, 3, "pair"])
@pytest.mark.parametrize("width", [1e-60, 1e-100])
def test_a_lone_atom_keeps_tiny_widths_whose_own_density_is_finite(kind, width):
    # Only neighbours away from the centre overflow (a r)^2: a width is
    # refused by what a call meets, not by the cutoff alone.
    out = expansion_or_pairs(LONE, [8], kind, density_width=width)
    assert np.isfinite(out).all() and out.any()
