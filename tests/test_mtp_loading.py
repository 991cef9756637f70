"""MLIP-4 potentials whose bases are costly to compile or to screen for
dependencies: each loads or is refused within seconds and a modest amount of
memory, in a child process whose address space is capped so that a
regression fails instead of swapping."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import _nimbrel_native as nn
from mtp_potentials import (
    CYCLE4_RANK4,
    K4_RANK3,
    LADDER,
    four_moments,
    level_basis,
    one_species_document,
    one_vertex,
    write,
)
from structures import batch, cubic

# AddressSanitizer reserves terabytes of shadow address space and adds its
# own resident memory: under it only the time is bounded.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")
# The sanitizers slow every memory access several times over; the CPU-time
# bounds are the plain build's.
CPU_SCALE = 8.0 if SANITIZED else 1.0

CHILD = textwrap.dedent(
    """
    import json, resource, sys, time
    if sys.argv[2] == "cap":
        resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
    import _nimbrel_native as nn
    o = nn.MtpOptions()
    o.species = [14]
    o.potential_path = sys.argv[1]
    # CPU time: what the load costs, however busy the machine is with other
    # work (the loader runs on this one thread).
    start = time.process_time()
    try:
        result = {"features": nn.MtpCalculator(o).feature_count}
    except Exception as e:
        result = {"error": type(e).__name__, "message": str(e)}
    result["seconds"] = time.process_time() - start
    # This process's own high-water mark: getrusage's maximum also counts
    # the test process this child was spawned from.
    with open("/proc/self/status") as f:
        result["peak_mib"] = next(int(l.split()[1]) for l in f if l.startswith("VmHWM")) / 1024
    print(json.dumps(result))
    """
)


def load_in_child(path):
    cap = "none" if SANITIZED else "cap"
    done = subprocess.run([sys.executable, "-c", CHILD, path, cap], capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def calculator(path):
    o = nn.MtpOptions()
    o.species = [14]
    o.potential_path = str(path)
    return nn.MtpCalculator(o)


RANKS_0_TO_18 = [one_vertex(r) for r in range(19)]
FREE_RANK_36 = [0, 0, 19, 1, 1, 19]  # two rank-19 vertices, one contraction
PAIR_RANK_4 = [0, 0, 4, 0, 0, 4]  # 3^8 components of one dependency class
PAIR_RANK_5 = [0, 0, 5, 0, 0, 5]  # 3^10 components
# Four rank-7 vertices, two contractions between each pair and one free
# direction each: 81 components of about 46,656 direction states each,
# which weigh far more bytes than they cost work.
K4_MANY_STATES = [0, 0, 0, 0] + [7 if i == j else 2 for i in range(4) for j in range(4)]

CASES = [
    # Expanding the Gram entry of the 4-cycle term by term takes minutes.
    ("cycle4_orth", [one_vertex(0), one_vertex(2), CYCLE4_RANK4], True, {"features": 2}),
    ("k4_orth", [one_vertex(1), K4_RANK3], True, {"features": 1}),
    # 3^19 components of one vertex, of which 210 are distinct; without a
    # rank-17 vertex its z^2 reduction has nothing to reduce to.
    ("rank19", [one_vertex(19)], False, {"error": "IndexError", "message": "map::at:  key not found"}),
    ("ranks0_18", RANKS_0_TO_18, False, {"features": 1}),
    ("ranks0_18_orth", RANKS_0_TO_18, True, {"features": 1}),
    (
        "free_rank_36",
        [FREE_RANK_36, one_vertex(19), one_vertex(17)],
        False,
        {"error": "ValueError", "message": "MLIP-4 descriptor basis is too large to compile"},
    ),
    ("one_class", [PAIR_RANK_4, one_vertex(0), one_vertex(2)], True, {"features": 1}),
    (
        "k4_many_states",
        [K4_MANY_STATES] + [one_vertex(r) for r in range(12)],
        True,
        {"error": "ValueError", "message": "MLIP-4 basis is too large for is_orth dependency screening"},
    ),
    (
        "one_class_rank5",
        [PAIR_RANK_5, one_vertex(1), one_vertex(3)],
        True,
        {"error": "ValueError", "message": "MLIP-4 basis is too large for is_orth dependency screening"},
    ),
]


@pytest.mark.parametrize("name, basis, is_orth, want", CASES, ids=[c[0] for c in CASES])
def test_costly_bases_load_or_are_refused_promptly(tmp_path, name, basis, is_orth, want):
    got = load_in_child(write(tmp_path / f"{name}.json", one_species_document(basis, is_orth)))
    assert {k: got[k] for k in want} == want, got
    # Measured well under a second and 100 MiB; the bounds leave room for
    # a loaded machine.
    assert got["seconds"] < 5.0, got
    assert SANITIZED or got["peak_mib"] < 200, got


@pytest.mark.parametrize("c", range(3, 8))
def test_bases_whose_state_sums_outgrow_the_budget_are_refused_promptly(tmp_path, c):
    # Summed to the end, the state sums of c = 3 to 6 take 4 to 28 seconds
    # of CPU time; refused as they pass the work budget, well under one.
    document = one_species_document([four_moments(c)] + LADDER, True, radial_funcs=3)
    got = load_in_child(write(tmp_path / f"four_moments_{c}.json", document))
    assert got.get("message") == "MLIP-4 basis is too large for is_orth dependency screening", got
    assert got["seconds"] < 2.0 * CPU_SCALE, got
    assert SANITIZED or got["peak_mib"] < 200, got


def test_a_full_level_28_basis_loads(tmp_path):
    # Every graph of up to four moments within level 28 (ranks up to 12):
    # 38,590 product nodes of 5.8 million terms in all, one output each.
    basis = level_basis(28)
    got = load_in_child(write(tmp_path / "level28.json", one_species_document(basis, radial_funcs=3)))
    assert got.get("features") == len(basis), got
    assert got["seconds"] < 5.0, got
    assert SANITIZED or got["peak_mib"] < 200, got


LEVEL_CASES = [
    # Every graph of up to three moments within level 20: 85 functions, of
    # which 8 depend on earlier ones.
    ("level20_3", 20, 3, {"features": 77}),
    (
        "level20_4",
        20,
        4,
        {"error": "ValueError", "message": "MLIP-4 basis is too large for is_orth dependency screening"},
    ),
]


@pytest.mark.parametrize("name, level, vertices, want", LEVEL_CASES, ids=[c[0] for c in LEVEL_CASES])
def test_level_bases_with_dependency_screening_load_or_are_refused_promptly(tmp_path, name, level, vertices, want):
    basis = level_basis(level, max_vertices=vertices)
    got = load_in_child(write(tmp_path / f"{name}.json", one_species_document(basis, True, radial_funcs=3)))
    assert {k: got[k] for k in want} == want, got
    assert got["seconds"] < 5.0, got
    assert SANITIZED or got["peak_mib"] < 200, got


def test_a_screened_level_basis_keeps_the_unscreened_rows(tmp_path):
    # The outputs screening keeps are unscreened outputs, in their order,
    # bit for bit.
    basis = level_basis(20, max_vertices=3)
    structure = batch([([14] * 3, [[0.0, 0.0, 0.0], [1.9, 0.3, 0.1], [0.4, 2.1, -0.5]], cubic(9.0))])
    plain = calculator(write(tmp_path / "plain.json", one_species_document(basis, False, radial_funcs=3)))
    orth = calculator(write(tmp_path / "orth.json", one_species_document(basis, True, radial_funcs=3)))
    kept, full = orth.compute(*structure), plain.compute(*structure)
    assert kept.shape[1] < full.shape[1]
    assert np.count_nonzero(np.any(kept != 0.0, axis=0)) > kept.shape[1] // 2
    columns = iter(range(full.shape[1]))
    for k in range(kept.shape[1]):
        assert any(np.array_equal(kept[:, k], full[:, j]) for j in columns), k


def test_screened_rows_are_the_unscreened_rows_they_keep(tmp_path):
    # Neither basis has a dependent scalar: screening keeps every output,
    # and the rows stay those of the unscreened potential, bit for bit.
    structure = batch([([14] * 3, [[0.0, 0.0, 0.0], [1.9, 0.3, 0.1], [0.4, 2.1, -0.5]], cubic(9.0))])
    for basis in ([one_vertex(0), one_vertex(2), CYCLE4_RANK4], [one_vertex(1), K4_RANK3]):
        plain = calculator(write(tmp_path / "plain.json", one_species_document(basis, False)))
        orth = calculator(write(tmp_path / "orth.json", one_species_document(basis, True)))
        assert orth.feature_count == plain.feature_count
        rows = orth.compute(*structure)
        assert np.all(rows[:, -1] != 0.0)
        np.testing.assert_array_equal(rows, plain.compute(*structure))
