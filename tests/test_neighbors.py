"""build_neighbor_graph: exact pairs against brute force, pair order, invariances, errors."""

import gc
import itertools
import json
import math
import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import _nimbrel_native as nn
from structures import cubic, fcc, periodic_pairs, random_triclinic, rotation, squared, translation

TOO_LARGE = "neighbor search is too large for this cell and cutoff"


def graph(numbers, positions, cell, cutoff, pbc=(1, 1, 1)):
    return nn.build_neighbor_graph(
        np.asarray(numbers, np.int32),
        np.asarray(positions, np.float64).reshape(-1, 3),
        np.asarray(cell, np.float64),
        np.asarray(pbc, np.int32),
        cutoff,
    )


def pair_dict(result):
    """(centre, neighbour, shift) -> (displacement, squared distance)."""
    rows, nbrs, shifts, disp, d2 = result
    out = {}
    for i in range(len(rows) - 1):
        for p in range(rows[i], rows[i + 1]):
            key = (i, int(nbrs[p]), *map(int, shifts[p]))
            assert key not in out
            out[key] = (disp[p], d2[p])
    return out


def image_range(positions, cell, cutoff):
    """The search's image list: shifts per axis, at least one cell span."""
    inv = np.linalg.inv(cell)
    frac = positions @ inv
    span = frac.max(axis=0) - frac.min(axis=0) if len(frac) else np.zeros(3)
    return [int(math.floor(cutoff * np.linalg.norm(inv[:, j]) + max(1.0, span[j]))) for j in range(3)]


def brute_force(positions, cell, cutoff):
    """(centre, neighbour, shift) -> (displacement, squared distance) of every image within the cutoff."""
    centre, neighbour, shift, d, d2 = periodic_pairs(positions, cell, cutoff)
    return {(int(i), int(k), *map(int, s)): (v, v2) for i, k, s, v, v2 in zip(centre, neighbour, shift, d, d2)}


def ordered_reference(positions, cell, cutoff):
    """Pairs of each centre in scan order: bins z, y, x; image-list order inside a bin."""
    na, nb, nc = image_range(positions, cell, cutoff)
    pos, atom, shift = [], [], []
    for l in range(-na, na + 1):
        for m in range(-nb, nb + 1):
            for n in range(-nc, nc + 1):
                pos.append(positions + translation(cell, l, m, n))
                atom.extend(range(len(positions)))
                shift.extend([(l, m, n)] * len(positions))
    pos, atom, shift = np.concatenate(pos), np.array(atom), np.array(shift)
    lower = pos.min(axis=0) - 1e-10
    extent = (pos.max(axis=0) + 1e-10) - lower
    count = np.maximum(1, np.trunc(extent / cutoff)).astype(np.int64)
    size = np.maximum(extent / count, cutoff)

    def bin_of(p):
        return np.clip(np.trunc((p - lower) / size).astype(np.int64), 0, count - 1)

    ib = bin_of(pos)
    key = ib[:, 0] + count[0] * (ib[:, 1] + count[1] * ib[:, 2])
    rows = [0]
    pairs = []
    for centre in positions:
        cx, cy, cz = bin_of(centre)
        for z in range(max(0, cz - 1), min(cz + 1, count[2] - 1) + 1):
            for y in range(max(0, cy - 1), min(cy + 1, count[1] - 1) + 1):
                for x in range(max(0, cx - 1), min(cx + 1, count[0] - 1) + 1):
                    for j in np.flatnonzero(key == x + count[0] * (y + count[1] * z)):
                        d = pos[j] - centre
                        d2 = squared(d)
                        if d2 <= cutoff * cutoff:
                            pairs.append((atom[j], shift[j], d, d2))
        rows.append(len(pairs))
    return rows, pairs


def skewed(seed, n_atoms, skew):
    return random_triclinic(np.random.default_rng(seed), n_atoms, skew=skew)


RANDOM_CASES = [
    (seed, n, skew, cutoff)
    for seed, n, skew, cutoff in [
        (1, 1, 0.3, 4.0),
        (2, 7, 0.5, 3.7),
        (3, 16, 0.6, 5.2),
        (4, 30, 0.3, 2.9),
        (5, 12, 0.7, 6.5),
    ]
]


@pytest.mark.parametrize("seed,n_atoms,skew,cutoff", RANDOM_CASES)
def test_matches_brute_force_bitwise(seed, n_atoms, skew, cutoff):
    numbers, positions, cell = skewed(seed, n_atoms, skew)
    got = pair_dict(graph(numbers, positions, cell, cutoff))
    want = brute_force(positions, cell, cutoff)
    assert got.keys() == want.keys()
    for key, (d, d2) in want.items():
        gd, gd2 = got[key]
        assert gd.tobytes() == d.tobytes(), key
        assert gd2.tobytes() == d2.tobytes(), key


@pytest.mark.parametrize("seed,n_atoms,skew,cutoff", RANDOM_CASES[1:4])
def test_pair_order_follows_the_bins(seed, n_atoms, skew, cutoff):
    numbers, positions, cell = skewed(seed, n_atoms, skew)
    rows, nbrs, shifts, disp, d2 = graph(numbers, positions, cell, cutoff)
    want_rows, pairs = ordered_reference(positions, cell, cutoff)
    assert rows.tolist() == want_rows
    assert nbrs.tolist() == [p[0] for p in pairs]
    assert shifts.tolist() == [list(p[1]) for p in pairs]
    assert disp.tobytes() == np.array([p[2] for p in pairs]).tobytes()
    assert d2.tobytes() == np.array([p[3] for p in pairs]).tobytes()


def test_result_types_and_shapes():
    numbers, positions, cell = skewed(9, 5, 0.4)
    result = graph(numbers, positions, cell, 3.0)
    assert isinstance(result, tuple) and len(result) == 5
    p = len(result[1])
    assert [r.dtype for r in result] == [np.int64, np.int32, np.int32, np.float64, np.float64]
    assert [r.shape for r in result] == [(6,), (p,), (p, 3), (p, 3), (p,)]
    assert all(r.flags.c_contiguous for r in result)


def test_arrays_hold_their_pairs_alone():
    # Each array keeps its own pairs alive, apart from the tuple and the other
    # arrays, and no two results share memory; freed lists are reused by the
    # next call, so an array released too early would show its values.
    numbers, positions, cell = fcc(4.05, reps=4)
    first = graph(numbers, positions, cell, 6.0)
    want = [a.copy() for a in first]
    kept = first[3]
    del first
    gc.collect()
    again = graph(numbers, positions, cell, 6.0)
    assert kept.tobytes() == want[3].tobytes()
    assert all(a.tobytes() == w.tobytes() for a, w in zip(again, want))
    assert all(a.flags.writeable and a.flags.aligned and a.flags.c_contiguous for a in again)
    assert not any(np.shares_memory(a, b) for a in (*again, kept) for b in (*again, kept) if a is not b)
    for a in again:
        a[...] = 0
    assert all(a.tobytes() == w.tobytes() for a, w in zip(graph(numbers, positions, cell, 6.0), want))


def test_single_atom_pairs_only_with_itself():
    rows, nbrs, shifts, disp, d2 = nn.build_neighbor_graph(
        numbers=np.array([1], np.int32),
        positions=np.zeros((1, 3)),
        cell=cubic(10.0),
        pbc=np.ones(3, np.int32),
        cutoff=3.0,
    )
    assert rows.tolist() == [0, 1]
    assert nbrs.tolist() == [0]
    assert shifts.tolist() == [[0, 0, 0]]
    assert disp.tolist() == [[0.0, 0.0, 0.0]]
    assert d2.tolist() == [0.0]


def test_cutoff_equal_to_cell_length_is_a_pair():
    rows, _, shifts, _, d2 = graph([1], [[0, 0, 0]], cubic(10.0), 10.0)
    assert rows.tolist() == [0, 7]
    assert sorted(map(tuple, shifts.tolist())) == sorted(
        [(0, 0, 0)] + [s for s in itertools.product((-1, 0, 1), repeat=3) if sum(map(abs, s)) == 1]
    )
    assert sorted(d2.tolist()) == [0.0] + [100.0] * 6


def test_values_of_numbers_and_pbc_are_ignored():
    numbers, positions, cell = skewed(12, 9, 0.4)
    ref = graph(numbers, positions, cell, 4.0)
    for z, pbc in [(numbers, (0, 0, 0)), (np.full(9, -7), (1, 0, 2)), (np.zeros((9, 2)), (1, 1, 1))]:
        got = graph(z, positions, cell, 4.0, pbc=pbc)
        for a, b in zip(ref, got):
            assert a.tobytes() == b.tobytes()


def close_distances(a, b, **kw):
    assert a.keys() == b.keys()
    for key in a:
        assert math.isclose(a[key][1], b[key][1], rel_tol=1e-12, abs_tol=1e-12, **kw), key


def test_rotation_keeps_pairs():
    numbers, positions, cell = skewed(21, 14, 0.5)
    q = rotation(np.random.default_rng(21))
    a = pair_dict(graph(numbers, positions, cell, 4.2))
    b = pair_dict(graph(numbers, positions @ q.T, cell @ q.T, 4.2))
    close_distances(a, b)
    for key in a:
        np.testing.assert_allclose(b[key][0], q @ a[key][0], atol=1e-12)


def test_permutation_relabels_pairs():
    numbers, positions, cell = skewed(22, 14, 0.5)
    perm = np.random.default_rng(22).permutation(14)
    a = pair_dict(graph(numbers, positions, cell, 4.2))
    b = pair_dict(graph(numbers[perm], positions[perm], cell, 4.2))
    relabelled = {(int(perm[i]), int(perm[k]), *s): v for (i, k, *s), v in b.items()}
    assert relabelled.keys() == a.keys()
    for key in a:
        assert relabelled[key][1] == a[key][1]


@pytest.mark.parametrize("reps", [(2, 1, 1), (2, 2, 3)])
def test_supercell_has_the_same_environments(reps):
    numbers, positions, cell = skewed(24, 6, 0.5)
    tiles = list(itertools.product(*(range(r) for r in reps)))
    big_positions = np.concatenate([positions + np.array(t) @ cell for t in tiles])
    big_cell = np.array(reps)[:, None] * cell
    n = len(positions)
    small = graph(numbers, positions, cell, 4.8)
    big = graph(np.tile(numbers, len(tiles)), big_positions, big_cell, 4.8)

    def environment(result, i, fold):
        rows, nbrs, _, _, d2 = result
        return sorted((int(nbrs[p]) % fold, round(float(d2[p]), 9)) for p in range(rows[i], rows[i + 1]))

    for i in range(len(big_positions)):
        assert environment(big, i, n) == environment(small, i % n, n), i


@pytest.mark.parametrize("cells_away", [1, 3, 7])
def test_unwrapped_atoms_give_the_wrapped_pairs(cells_away):
    numbers, positions, cell = skewed(23, 10, 0.5)
    rng = np.random.default_rng(cells_away)
    moves = rng.integers(-cells_away, cells_away + 1, size=(10, 3))
    moves[0] = cells_away  # at least one atom really far out
    unwrapped = positions + moves @ cell
    a = pair_dict(graph(numbers, positions, cell, 4.5))
    b = pair_dict(graph(numbers, unwrapped, cell, 4.5))
    mapped = {(i, k, *(np.array(s) + moves[k] - moves[i]).tolist()): v for (i, k, *s), v in b.items()}
    close_distances(a, mapped)


def brute_force_near(positions, cell, cutoff):
    """Every image within the cutoff, trying for each pair of atoms only the
    shifts around the one that brings them together (so atoms far outside the
    cell cost no more than atoms inside it)."""
    inv = np.linalg.inv(cell)
    frac = positions @ inv
    reach = cutoff * np.linalg.norm(inv, axis=0)
    out = {}
    for i, centre in enumerate(positions):
        for k, other in enumerate(positions):
            gap = frac[i] - frac[k]
            axes = [np.arange(math.floor(g - w) - 1, math.ceil(g + w) + 2) for g, w in zip(gap, reach)]
            s = np.array(list(itertools.product(*axes)), np.float64)
            images = other + (s[:, 2:3] * cell[2] + (s[:, 0:1] * cell[0] + s[:, 1:2] * cell[1]))
            d = images - centre
            d2 = squared(d)
            for p in np.flatnonzero(d2 <= cutoff * cutoff):
                out[(i, k, *map(int, s[p]))] = (d[p], d2[p])
    return out


def assert_same_pairs_bitwise(got, want):
    assert got.keys() == want.keys()
    for key, (d, d2) in want.items():
        assert got[key][0].tobytes() == d.tobytes(), key
        assert got[key][1].tobytes() == d2.tobytes(), key


@pytest.mark.parametrize("cells_away", [3, 50, 300])
def test_far_unwrapped_atoms_match_brute_force_bitwise(cells_away):
    numbers, positions, cell = skewed(41, 9, 0.5)
    rng = np.random.default_rng(cells_away)
    moves = rng.integers(-cells_away, cells_away + 1, size=(9, 3))
    moves[0] = cells_away
    moves[1] = -cells_away
    unwrapped = positions + moves @ cell
    got = pair_dict(graph(numbers, unwrapped, cell, 4.5))
    assert_same_pairs_bitwise(got, brute_force_near(unwrapped, cell, 4.5))


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_atoms_spread_over_two_cells_keep_the_bin_order(seed):
    # Some atoms one cell out: still the complete image list and its order.
    numbers, positions, cell = skewed(seed + 50, 12, 0.4)
    rng = np.random.default_rng(seed)
    positions = positions + rng.integers(0, 2, size=(12, 3)) @ cell * (rng.uniform(size=(12, 1)) < 0.4)
    rows, nbrs, shifts, disp, d2 = graph(numbers, positions, cell, 4.0)
    want_rows, pairs = ordered_reference(positions, cell, 4.0)
    assert rows.tolist() == want_rows
    assert nbrs.tolist() == [p[0] for p in pairs]
    assert shifts.tolist() == [list(p[1]) for p in pairs]
    assert disp.tobytes() == np.array([p[2] for p in pairs]).tobytes()


SPARSE_CASES = {
    "three corners of a 2000 A cube": (
        np.eye(3) * 2000.0,
        [(0.0005, 0.0005, 0.0005), (0.5, 0.9995, 0.3), (0.9995, 0.9995, 0.9995)],
        5.0,
    ),
    "two ends of a skewed 600 A cell": (
        np.array([[600.0, 0, 0], [150, 550, 0], [-80, 120, 500]]),
        [(0.002, 0.001, 0.5), (0.999, 0.998, 0.5)],
        4.0,
    ),
}


@pytest.mark.parametrize("name", SPARSE_CASES)
def test_sparse_box_pairs_in_bin_order(name):
    cell, centres, cutoff = SPARSE_CASES[name]
    frac = np.concatenate(
        [
            np.asarray(c) + np.random.default_rng(i).uniform(-2, 2, (6, 3)) @ np.linalg.inv(cell)
            for i, c in enumerate(centres)
        ]
    )
    positions = frac @ cell
    rows, nbrs, shifts, disp, d2 = graph(np.ones(len(positions)), positions, cell, cutoff)
    want_rows, pairs = ordered_reference(positions, cell, cutoff)
    assert rows.tolist() == want_rows
    assert nbrs.tolist() == [p[0] for p in pairs]
    assert shifts.tolist() == [list(p[1]) for p in pairs]
    assert disp.tobytes() == np.array([p[2] for p in pairs]).tobytes()
    assert d2.tobytes() == np.array([p[3] for p in pairs]).tobytes()
    # Clusters at opposite faces meet through the boundary.
    assert any(s != (0, 0, 0) for s in map(tuple, shifts.tolist()))


# Runs one search in a child whose address space is capped at 1 GiB above
# what the interpreter and numpy already hold, so a search whose memory grows
# with the volume of the box or the spread of the atoms fails there.
CAPPED_SEARCH = r"""
import json, resource, sys
import numpy as np
import _nimbrel_native as nn
held = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (held + (1 << 30), resource.RLIM_INFINITY))
positions, side, cutoff = json.loads(sys.argv[1])
rows = nn.build_neighbor_graph(np.ones(len(positions), np.int32), np.array(positions, np.float64),
                               np.eye(3) * side, np.ones(3, np.int32), cutoff)[0]
print(rows[-1])
"""


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves more address space than the cap"
)
@pytest.mark.parametrize(
    "positions,side,cutoff,pairs",
    [
        ([[1.0, 1, 1]], 2000.0, 5.0, 1),  # an atom in vacuum
        ([[1.0, 1, 1], [1.01, 1, 1]], 10.0, 0.03, 4),  # a tiny cutoff
        ([[1.0, 2, 3], [1.5 + 3000, 2 + 3000, 3 + 3000]], 10.0, 4.0, 4),  # 300 cells apart
    ],
)
def test_sparse_and_unwrapped_searches_stay_small(positions, side, cutoff, pairs):
    done = subprocess.run(
        [sys.executable, "-c", CAPPED_SEARCH, json.dumps([positions, side, cutoff])],
        capture_output=True,
        text=True,
        timeout=60,
        env=dict(os.environ, OPENBLAS_NUM_THREADS="1"),
    )
    assert done.returncode == 0, done.stderr[-500:]
    assert int(done.stdout) == pairs


def test_image_list_beyond_memory_is_a_memory_error():
    positions = np.random.default_rng(3).uniform(0, 1, (2_000_000, 3))
    with pytest.raises(MemoryError):
        graph(np.ones(len(positions)), positions, cubic(1.0), 3.5)


def test_concurrent_calls_agree():
    numbers, positions, cell = fcc(4.05, reps=5)
    ref = graph(numbers, positions, cell, 5.0)
    results = [None] * 4

    def work(t):
        results[t] = graph(numbers, positions, cell, 5.0)

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for r in results:
        assert all(x.tobytes() == y.tobytes() for x, y in zip(r, ref))


def test_non_finite_positions_do_not_crash():
    positions = np.array([[0.0, 0, 0], [np.nan, 1, 1], [np.inf, 0, 0], [1, -np.inf, np.nan]])
    rows, nbrs, _, _, d2 = graph([1] * 4, positions, cubic(10.0), 3.0)
    assert rows.tolist() == [0, 1, 1, 1, 1]
    assert nbrs.tolist() == [0] and d2.tolist() == [0.0]


GOOD = dict(
    numbers=np.ones(4, np.int32), positions=np.zeros((4, 3)), cell=cubic(10.0), pbc=np.ones(3, np.int32), cutoff=3.0
)

SHAPES = "invalid single-structure neighbor graph shapes"
POSITIONS = "invalid single-structure neighbor positions"


@pytest.mark.parametrize(
    "change,error,message",
    [
        (dict(cell=np.zeros((3, 4))), ValueError, SHAPES),
        (dict(cell=np.eye(3).reshape(9)), ValueError, SHAPES),
        (dict(cell=np.zeros((1, 3, 3))), ValueError, SHAPES),
        (dict(pbc=np.ones(2, np.int32)), ValueError, SHAPES),
        (dict(pbc=np.ones((1, 3), np.int32)), ValueError, SHAPES),
        (dict(cell=np.zeros((3, 4)), positions=np.zeros((4, 2))), ValueError, SHAPES),
        (dict(positions=np.zeros((5, 3))), ValueError, POSITIONS),
        (dict(positions=np.zeros((4, 2))), ValueError, POSITIONS),
        (dict(positions=np.zeros(12)), ValueError, POSITIONS),
        (dict(positions=np.zeros((4, 2)), numbers=np.int32(1)), ValueError, POSITIONS),
        (dict(numbers=np.int32(1)), IndexError, None),
        (dict(numbers=np.ones(3, np.int32)), ValueError, POSITIONS),
        (dict(cell=np.diag([10.0, 10.0, 0.0])), ValueError, "cell matrix is singular"),
        (dict(cell=np.full((3, 3), np.nan)), ValueError, "cell matrix is singular"),
        (dict(cutoff=0.0), ValueError, "neighbor cutoff must be finite and positive"),
        (dict(cutoff=-1.0), ValueError, "neighbor cutoff must be finite and positive"),
        (dict(cutoff=math.inf), ValueError, "neighbor cutoff must be finite and positive"),
        (dict(cutoff=math.nan), ValueError, "neighbor cutoff must be finite and positive"),
        (dict(cutoff=0.0, cell=np.zeros((3, 3))), ValueError, "neighbor cutoff must be finite and positive"),
        (dict(cutoff=1e12), ValueError, TOO_LARGE),
        (dict(positions=np.array([[0, 0, 0], [1e13, 0, 0], [0, 0, 0], [0, 0, 0]])), ValueError, TOO_LARGE),
        (
            dict(cell=cubic(1e9), positions=np.array([[0, 0, 0], [5e8, 5e8, 5e8], [0, 0, 0], [1, 1, 1.0]]), cutoff=1.0),
            ValueError,
            TOO_LARGE,
        ),
        (dict(positions={"a": 1}), TypeError, None),
        (dict(cutoff="3"), TypeError, None),
    ],
)
def test_errors(change, error, message):
    args = dict(GOOD, **change)
    with pytest.raises(error) as info:
        nn.build_neighbor_graph(**args)
    if message is not None:
        assert str(info.value) == message


def test_arguments_are_converted():
    rows, *_ = nn.build_neighbor_graph(
        [1.9, 2.2], [[0, 0, 0], [1, 1, 1]], [[10, 0, 0], [0, 10, 0], [0, 0, 10]], [1, 1, 1], 2
    )
    assert rows.tolist() == [0, 2, 4]
    with pytest.raises(TypeError):
        nn.build_neighbor_graph(GOOD["numbers"], GOOD["positions"], GOOD["cell"], GOOD["pbc"])
    with pytest.raises(TypeError):
        nn.build_neighbor_graph(*GOOD.values(), None)
