"""The Featomic-style pair functions: atomic composition, sorted distances,
the neighbour list and the expansion by pair, against the brute-force
neighbour reference and against compute_featomic_spherical."""

import math

import numpy as np
import pytest

import _nimbrel_native as nn
from structures import batch, cubic, periodic_pairs, random_triclinic

SPECIES = [1, 8]
BAD = "invalid Featomic descriptor parameters"


def structures(seed=4, sizes=(6, 5)):
    """Random structures with an empty one between the first two."""
    rng = np.random.default_rng(seed)
    out = [random_triclinic(rng, n, species=SPECIES, volume_per_atom=10.0) for n in sizes]
    return out[:1] + [(np.zeros(0, np.int32), np.zeros((0, 3)), cubic(4.0))] + out[1:]


def bad_offsets():
    arrays = list(batch(structures()))
    arrays[4] = np.array([0, 7, 6, 11], np.int64)
    return arrays


def reference_pairs(structs, cutoff):
    """Per structure: {(i, j, shift): displacement} with batch-wide indices."""
    out, start = [], 0
    for _, positions, cell in structs:
        centre, neighbour, shift, d, _ = periodic_pairs(positions, cell, cutoff)
        out.append({(c + start, j + start, tuple(t)): v for c, j, t, v in zip(centre, neighbour, shift, d)})
        start += len(positions)
    return out


# ------------------------------------------------------------ composition


@pytest.mark.parametrize("per_system", [True, False])
def test_composition_counts_and_one_hot_rows(per_system):
    structs = structures()
    numbers = batch(structs)[0]
    out = nn.compute_featomic_atomic_composition(*batch(structs), SPECIES, per_system)
    if per_system:
        want = [[np.sum(np.asarray(z) == s) for s in SPECIES] for z, _, _ in structs]
    else:
        want = [[float(z == s) for s in SPECIES] for z in numbers]
    np.testing.assert_array_equal(out, want)


def test_composition_empty_species():
    empty = (np.zeros(0, np.int32), np.zeros((0, 3)), cubic(4.0))
    assert nn.compute_featomic_atomic_composition(*batch([empty, empty]), []).shape == (2, 0)
    with pytest.raises(ValueError, match="^batch contains an atomic number outside calculator species$"):
        nn.compute_featomic_atomic_composition(*batch(structures()), [])
    with pytest.raises(ValueError, match="^offsets must be monotonic$"):
        nn.compute_featomic_atomic_composition(*bad_offsets(), [1, 1])


# ------------------------------------------------------- sorted distances


def test_sorted_distances_blocks_and_padding():
    # Atom 0 has two neighbours of species 1 and none of species 8.
    structs = [([1, 1, 1], [[0, 0, 0], [1.0, 0, 0], [0, 1.5, 0]], cubic(30.0))]
    out = nn.compute_featomic_sorted_distances(*batch(structs), SPECIES, 2.0, 3)
    assert out[0].tolist() == [1.0, 1.5, 2.0, 0.0, 0.0, 0.0]
    pooled = nn.compute_featomic_sorted_distances(*batch(structs), SPECIES, 2.0, 1, separate_neighbor_types=False)
    assert pooled[:, 0].tolist() == [1.0, 1.0, 1.5]
    lone = nn.compute_featomic_sorted_distances(*batch([([8], [[0, 0, 0]], cubic(30.0))]), SPECIES, 2.0, 2, False)
    assert lone.tolist() == [[0.0, 0.0]]


def test_sorted_distances_list_the_own_periodic_images():
    out = nn.compute_featomic_sorted_distances(*batch([([8], [[0.2, 0.1, 0.3]], cubic(3.0))]), [8], 3.5, 8)
    assert out.tolist() == [[3.0] * 6 + [3.5] * 2]


@pytest.mark.parametrize("separate", [True, False])
def test_sorted_distances_agree_with_the_reference(separate):
    structs = structures()
    cutoff, k = 3.2, 12
    out = nn.compute_featomic_sorted_distances(*batch(structs), SPECIES, cutoff, k, separate)
    numbers = batch(structs)[0]
    pairs = {}
    for per_structure in reference_pairs(structs, cutoff):
        for (i, j, t), d in per_structure.items():
            if (i, j, t) != (i, i, (0, 0, 0)):
                pairs.setdefault((i, numbers[j] if separate else 0), []).append(math.sqrt(np.sum(d * d)))
    for i in range(len(numbers)):
        for c, s in enumerate(SPECIES if separate else [0]):
            got = out[i, c * k : (c + 1) * k]
            d = sorted(pairs.get((i, s), []))
            want = (d[:k] + [cutoff] * max(0, k - len(d))) if d else [0.0] * k
            np.testing.assert_allclose(got, want, rtol=1e-14)


@pytest.mark.parametrize(
    "arrays, kwargs, message",
    [
        ("good", dict(cutoff=0.0, max_neighbors=0), BAD),
        ("bad offsets", dict(max_neighbors=0), "offsets must be monotonic"),
        ("good", dict(species=[1], max_neighbors=0), "batch contains an atomic number outside calculator species"),
        ("good", dict(max_neighbors=0), "max_neighbors must be positive"),
        ("good", dict(max_neighbors=-1, separate_neighbor_types=False, cutoff=math.nan), "negative dimensions"),
    ],
)
def test_sorted_distances_check_order(arrays, kwargs, message):
    arrays = bad_offsets() if arrays == "bad offsets" else batch(structures())
    kwargs = {**dict(species=SPECIES, cutoff=3.0), **kwargs}
    with pytest.raises(ValueError, match=message):
        nn.compute_featomic_sorted_distances(*arrays, **kwargs)


# ---------------------------------------------------------- neighbour list


@pytest.mark.parametrize("full, self_pairs", [(True, False), (True, True), (False, False), (False, True)])
def test_neighbor_list_agrees_with_the_reference(full, self_pairs):
    structs = structures()
    cutoff = 3.0
    pairs, offsets = nn.compute_featomic_neighbor_list(*batch(structs), cutoff, full, self_pairs)
    assert pairs.shape[1] == 9 and offsets.dtype == np.int64
    assert offsets[0] == 0 and offsets[-1] == len(pairs) and len(offsets) == len(structs) + 1
    for s, ref in enumerate(reference_pairs(structs, cutoff)):
        rows = pairs[offsets[s] : offsets[s + 1]]
        got = {(int(r[0]), int(r[1]), tuple(int(x) for x in r[2:5])): r for r in rows}
        assert len(got) == len(rows)
        want = {
            key: d
            for key, d in ref.items()
            if (self_pairs or key[:2] != (key[0], key[0]) or key[2] != (0, 0, 0)) and (full or key[1] >= key[0])
        }
        assert got.keys() == want.keys()
        for key, r in got.items():
            np.testing.assert_array_equal(r[5:8], want[key])
            assert r[8] == math.sqrt(r[5:8][2] ** 2 + (r[5:8][0] ** 2 + r[5:8][1] ** 2))
        if full:
            assert all((j, i, tuple(-x for x in t)) in got for i, j, t in got)


def test_neighbor_list_half_list_keeps_both_self_images():
    pairs, offsets = nn.compute_featomic_neighbor_list(*batch([([1], [[0, 0, 0]], cubic(2.0))]), 2.5, False)
    assert sorted(tuple(r[2:5]) for r in pairs) == sorted(
        [(1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0), (0, 0, 1), (0, 0, -1)]
    )
    assert offsets.tolist() == [0, 6]


def test_neighbor_list_checks_and_unread_numbers():
    for cutoff in (0.0, math.nan, -1.0, math.inf):
        with pytest.raises(ValueError, match="^neighbor cutoff must be finite and positive$"):
            nn.compute_featomic_neighbor_list(*bad_offsets(), cutoff)
    with pytest.raises(ValueError, match="^offsets must be monotonic$"):
        nn.compute_featomic_neighbor_list(*bad_offsets(), 3.0)
    arrays = list(batch(structures()))
    plain = nn.compute_featomic_neighbor_list(*arrays, 3.0)
    arrays[0] = np.array([0, -5] * 6 + [0], np.int32)[: len(arrays[0])]
    strange = nn.compute_featomic_neighbor_list(*arrays, 3.0)
    np.testing.assert_array_equal(strange[0], plain[0])
    assert strange[1].tolist() == plain[1].tolist() and plain[1][1] == plain[1][2]  # the empty structure


# ------------------------------------------------------ expansion by pair

SMALL = dict(cutoff=3.0, max_radial=3, max_angular=2)


def test_by_pair_rows_sum_to_the_expansion():
    structs = structures()
    values, offsets, pairs = nn.compute_featomic_spherical_by_pair(*batch(structs), SPECIES, **SMALL)
    full, full_offsets = nn.compute_featomic_neighbor_list(*batch(structs), 3.0, True, True)
    np.testing.assert_array_equal(pairs, full)
    np.testing.assert_array_equal(offsets, full_offsets)
    expansion = nn.compute_featomic_spherical(*batch(structs), SPECIES, **SMALL)
    numbers = batch(structs)[0]
    width = values.shape[1]
    want = np.zeros_like(expansion)
    for row, p in zip(values, pairs):
        i, j = int(p[0]), int(p[1])
        start = SPECIES.index(numbers[i]) * 2 * width + SPECIES.index(numbers[j]) * width
        for k in range(width):  # in list order, as the expansion sums
            want[i, start + k] = want[i, start + k] + row[k]
    np.testing.assert_array_equal(want, expansion)


def test_by_pair_self_image_and_cutoff_edge():
    structs = [([1, 8], [[0, 0, 0], [2.0, 0, 0]], cubic(30.0))]
    values, offsets, pairs = nn.compute_featomic_spherical_by_pair(*batch(structs), SPECIES, 2.0, 0.3, 2, 2)
    assert values.shape == (4, 3 * 9) and offsets.tolist() == [0, 4]
    for row, p in zip(values, pairs):
        if p[8] == 0.0:
            assert row[:3].all() and not row[3:].any()
        else:
            assert p[8] == 2.0 and not row.any()
    one, _, _ = nn.compute_featomic_spherical_by_pair(*batch(structs), SPECIES, 2.5, 0.3, 0, 0)
    assert one.shape == (4, 1)


@pytest.mark.parametrize(
    "arrays, kwargs, message",
    [
        ("bad offsets", dict(max_radial=-1), BAD),
        ("bad offsets", dict(species=[1, 1]), "offsets must be monotonic"),
        ("good", dict(species=[1, 1]), "species must not contain duplicates"),
        ("good", dict(max_radial=25), "radial overlap matrix is singular, lower max_radial"),
    ],
)
def test_by_pair_check_order(arrays, kwargs, message):
    arrays = bad_offsets() if arrays == "bad offsets" else batch(structures())
    control = nn.ComputeControl()
    control.cancel()
    with pytest.raises(ValueError, match=f"^{message}$"):
        nn.compute_featomic_spherical_by_pair(*arrays, **{**dict(species=SPECIES), **SMALL, **kwargs}, control=control)
    # Only the basis is built after the control is reset.
    assert control.cancelled() is ("singular" not in message)


def test_sorted_distances_of_millions_of_pairs_per_centre_are_sorted_in_full():
    # Two atoms in a 5 A cube under a 320 A cutoff: each centre has about 2.2
    # million pairs, more than one stretch of the sort, so the stretches are
    # merged. The reference sorts the neighbour list's own distances.
    rng = np.random.default_rng(1)
    arrays = batch([(np.array(SPECIES, np.int32), rng.uniform(0.0, 5.0, (2, 3)), cubic(5.0))])
    cutoff = 320.0
    pairs, _ = nn.compute_featomic_neighbor_list(*arrays, cutoff)
    k = 2_300_000
    got = nn.compute_featomic_sorted_distances(*arrays, SPECIES, cutoff, k, separate_neighbor_types=False)
    for i in range(2):
        d = np.sort(pairs[pairs[:, 0] == i, 8])
        assert 2_000_000 < len(d) < k
        assert np.array_equal(got[i, : len(d)], d)
        assert np.all(got[i, len(d) :] == cutoff)
