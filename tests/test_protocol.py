"""The compute protocol, one row per entry point: what a call does with its
control, a closed calculator, an empty batch, a cancel from another thread,
its progress, and whether a structure gives the same rows alone as inside a
batch.

Adding an entry point is adding a row to ROWS: an `open` that builds what
the call needs (a calculator, a model file in `tmp`) and returns an Entry,
then the traits that differ from Row's defaults. A trait left at None is
not tested for that row; a slow batch (`slow`, and `one_big` when the call
also stops inside one structure) is needed only for the cancel traits.
Every test below reads its expectations from the row, so a new family needs
no new test code unless it brings a new trait.
"""

import functools
import time
from dataclasses import dataclass
from typing import Callable, Optional

import numpy as np
import pytest

import _nimbrel_native as nn
import mtp_potentials
from nep_models import load, model_lines, write
from soap_reference import soap_options
from structures import InThread, after, batch, cancelled_when, cubic, fcc, random_triclinic

SPECIES = (1, 8)
EMPTY = (np.zeros(0, np.int32), np.zeros((0, 3)), cubic(5.0))


def state(control):
    return control.cancelled(), control.completed(), control.total()


@functools.lru_cache(maxsize=None)
def small():
    """Five small structures of both species, the work of most tests."""
    rng = np.random.default_rng(9)
    return tuple(random_triclinic(rng, n, species=SPECIES) for n in (5, 9, 3, 6, 4))


@functools.lru_cache(maxsize=None)
def many(count, n_atoms, seed=0, volume_per_atom=12.0):
    """A batch long enough to be cancelled from another thread while it runs."""
    rng = np.random.default_rng(seed)
    return tuple(random_triclinic(rng, n_atoms, species=SPECIES, volume_per_atom=volume_per_atom) for _ in range(count))


@dataclass
class Entry:
    compute: Callable  # compute(arrays, control=None) -> result
    width: int
    calc: object = None


@dataclass(frozen=True)
class Row:
    id: str
    open: Callable  # open(tmp) -> Entry
    per_atom: bool = True  # one result row per atom, else one per structure
    # "reset": the call resets the control, so a cancel issued before it is
    # forgotten; "kept": such a cancel stands and the call raises; None: the
    # call takes no control.
    control: Optional[str] = "reset"
    progress: bool = True  # completed() and total() count the structures
    counted: bool = False  # without progress: completed() still counts them, total() is never written
    closed: Optional[str] = None  # message of a closed calculator
    closed_before_lock: bool = False  # refused even while another call runs
    empty_structures: bool = True  # structures without atoms may be batched
    empty_ignores_cancel: bool = False  # a kept cancel does not stop an empty batch
    empty_keeps_control: bool = False  # a batch without atoms neither resets nor reads the control
    # How a cancel from another thread shows: "between structures" (finished
    # structures counted), "before any row" (every structure is summed before
    # the first row is counted) or "unobserved" (the control is never reset).
    cancel: Optional[str] = "between structures"
    slow: Callable = None  # slow() -> structures that run for a good while
    busy: int = 0  # how many of slow() keep a call busy for a few tenths of a second
    one_big: Callable = None  # one_big() -> one structure; cancel inside it
    check_empty: Callable = None  # for entries whose empty input is not an empty batch

    def __str__(self):
        return self.id


# ------------------------------------------------------------------ rows


def graph_entry(tmp):
    def compute(arrays, control=None):
        numbers, positions, cells, pbc, _ = arrays
        return nn.build_neighbor_graph(numbers, positions, cells[0], pbc[0], 3.0)

    return Entry(compute, 0)


def graph_is_empty(result):
    rows, nbrs, shifts, disp, d2 = result
    assert rows.tolist() == [0]
    assert [a.shape for a in (nbrs, shifts, disp, d2)] == [(0,), (0, 3), (0, 3), (0,)]


N_ATOMS_MAX = 40  # room for every structure used here


def coulomb_entry(tmp):
    def compute(arrays, control=None):
        return nn.compute_coulomb_matrix(*arrays, N_ATOMS_MAX, "eigenspectrum", control=control)

    return Entry(compute, N_ATOMS_MAX)


def matrix_entry(kind):
    def open(tmp):
        if kind == 1:
            # Every argument by position, the control last.
            def compute(arrays, control=None):
                return nn.compute_matrix(
                    *arrays, N_ATOMS_MAX, "eigenspectrum", 2.4, 1, 1e-8, 1.0, 0.0, 0.0, 0.0, control
                )
        else:
            extra = dict(accuracy=1e-8) if kind == 3 else {}

            def compute(arrays, control=None):
                return nn.compute_matrix(*arrays, N_ATOMS_MAX, "eigenspectrum", kind=kind, control=control, **extra)

        return Entry(compute, N_ATOMS_MAX)

    return open


G2 = [(0.5, 0.0), (2.0, 1.5), (0.1, -1.0)]
G3 = [0.7, 2.3]
G4 = [(0.05, 1.0, 1.0), (0.02, 2.0, -1.0), (0.05, 3.7, 1.0), (0.3, 1.0, -1.0)]
G5 = [(0.05, 1.0, -1.0), (0.01, 4.0, 1.0), (0.2, 2.5, -1.0)]


def acsf_entry(num_threads):
    def open(tmp):
        o = nn.AcsfOptions()
        o.species, o.r_cut = [1, 8, 13], 6.0
        o.g2_params = [x for p in G2 for x in p]
        o.g3_params = list(G3)
        o.g4_params = [x for p in G4 for x in p]
        o.g5_params = [x for p in G5 for x in p]
        o.n_g2, o.n_g3, o.n_g4, o.n_g5 = len(G2), len(G3), len(G4), len(G5)
        o.num_threads = num_threads
        calc = nn.AcsfCalculator(o)
        return Entry(lambda arrays, control=None: calc.compute(*arrays, control), calc.feature_count, calc)

    return open


def soap_entry(inner_average):
    def open(tmp):
        calc = nn.SoapCalculator(soap_options(lmax=6, n=6, r_cut=4.0))

        def compute(arrays, control=None):
            if inner_average:
                return calc.compute(*arrays, control)
            return calc.compute(*arrays, control, inner_average=False)

        return Entry(compute, calc.feature_count, calc)

    return open


def soap_turbo_entry(tmp):
    o = nn.SoapTurboOptions()
    o.species, o.alpha_max, o.l_max = list(SPECIES), [6, 5], 6
    o.rcut_hard, o.rcut_soft, o.nf = 4.0, 3.0, 4.0
    o.atom_sigma_r, o.atom_sigma_t = [0.5, 0.4], [0.5, 0.45]
    o.atom_sigma_r_scaling, o.atom_sigma_t_scaling = [0.05, 0.1], [0.05, 0.0]
    o.amplitude_scaling, o.central_weight = [1.0, 1.0], [1.0, 0.5]
    calc = nn.SoapTurboCalculator(o)
    return Entry(lambda arrays, control=None: calc.compute(*arrays, control), calc.feature_count, calc)


def nep_entry(num_threads):
    def open(tmp):
        lines, _ = model_lines(
            symbols=("H", "O"), cutoff="cutoff 6 5 6 5 20 20", l_max=6, flags=(1,) * 6, n_max=(8, 8), basis=(8, 8)
        )
        calc = load(write(tmp / "model.txt", lines), num_threads)
        return Entry(lambda arrays, control=None: calc.compute(*arrays, control), calc.feature_count, calc)

    return open


# Settings that reach each kind's own path.
PYXTAL = {
    0: dict(n_max=3, l_max=4, cutoff=3.5, alpha=1.5),
    1: dict(l_max=2, cutoff=3.5, rfac0=0.99363),
    2: dict(l_max=2, cutoff=3.5, rmin0=0.4, normalize_u=True, weight_scale=0.7),
    3: dict(twojmax=5, diagonal=0, cutoff=3.5, rfac0=0.9),
}


def pyxtal_entry(kind):
    def open(tmp):
        def compute(arrays, control=None):
            return nn.compute_pyxtal(*arrays, kind=kind, control=control, **PYXTAL[kind])

        return Entry(compute, compute(batch([])).shape[1])

    return open


FEATOMIC = dict(species=list(SPECIES), cutoff=3.5, max_radial=4, max_angular=3)


def featomic_entry(kind):
    def open(tmp):
        def compute(arrays, control=None):
            extra = dict(k_cutoff=4.0, radial_radius=3.0) if kind == 4 else {}
            return nn.compute_featomic_spherical(*arrays, kind=kind, control=control, **FEATOMIC, **extra)

        return Entry(compute, compute(batch([])).shape[1])

    return open


def mtp_entry(mode):
    def open(tmp):
        o = nn.MtpOptions()
        o.species = list(SPECIES)
        if mode == "mlip2":
            o.potential_path = mtp_potentials.write(tmp / "p.mtp", mtp_potentials.mlip2_text())
        elif mode == "mlip4":
            o.potential_path = mtp_potentials.write(tmp / "p.json", mtp_potentials.mlip4_document())
        else:
            o.max_dist, o.max_rank = 4.0, 3
        calc = nn.MtpCalculator(o)
        return Entry(lambda arrays, control=None: calc.compute(*arrays, control), calc.feature_count, calc)

    return open


# Settings that reach each path: pairs per structure, triplets per atom, and
# the histogram of atomic numbers (no search; the grid reaches oxygen).
MBTR = {
    "two-body": dict(geometry=2, grid_max=1.5),
    "three-body-local": dict(geometry=4, local=True, grid_min=-1.0, grid_max=1.0, grid_sigma=0.05),
    "atomic-numbers": dict(geometry=0, grid_max=9.0),
}


def mbtr_entry(kind):
    def open(tmp):
        def compute(arrays, control=None):
            return nn.compute_mbtr(*arrays, list(SPECIES), control=control, **MBTR[kind])

        return Entry(compute, compute(batch([])).shape[1])

    return open


def composition_entry(per_system):
    def open(tmp):
        def compute(arrays, control=None):
            return nn.compute_featomic_atomic_composition(*arrays, list(SPECIES), per_system, control=control)

        return Entry(compute, len(SPECIES))

    return open


def quorl_entry(num_threads):
    def open(tmp):
        o = nn.QUORLMlffOptions()
        o.species, o.r_cut, o.num_threads = [1, 8], 4.0, num_threads
        calc = nn.QUORLMlffCalculator(o)
        return Entry(lambda arrays, control=None: calc.compute(*arrays, control), calc.feature_count, calc)

    return open


def sorted_distances_entry(tmp):
    def compute(arrays, control=None):
        return nn.compute_featomic_sorted_distances(*arrays, list(SPECIES), 6.0, 40, control=control)

    return Entry(compute, 80)


def per_centre(arrays, pairs, values):
    """Pair values summed per centre atom: one row per atom of the batch."""
    out = np.zeros((len(arrays[0]), values.shape[1]))
    np.add.at(out, pairs[:, 0].astype(np.int64), values)
    return out


def neighbor_list_entry(tmp):
    def compute(arrays, control=None):
        pairs, _ = nn.compute_featomic_neighbor_list(*arrays, 6.0, control=control)
        return per_centre(arrays, pairs, np.stack([np.ones(len(pairs)), pairs[:, 8]], axis=1))

    return Entry(compute, 2)


def by_pair_entry(tmp):
    def compute(arrays, control=None):
        kw = {k: v for k, v in FEATOMIC.items() if k != "species"}
        values, _, pairs = nn.compute_featomic_spherical_by_pair(*arrays, list(SPECIES), control=control, **kw)
        return per_centre(arrays, pairs, values)

    return Entry(compute, 5 * 16)


def ead_entry(tmp):
    def compute(arrays, control=None):
        return nn.compute_ead(*arrays, 3, 4.0, [0.5, 2.0], [0.0, 1.5], control)

    return Entry(compute, 16)


def al_block():
    return fcc(4.05, 10, 13)


# Traits several rows share.
MATRIX = dict(per_atom=False, control="kept", slow=lambda: many(1000, 40))
EWALD = dict(MATRIX, slow=lambda: many(200, 40), empty_structures=False)
SOAP = dict(
    closed="SOAP calculator is closed",
    slow=lambda: many(400, 16, 9, 8.0),
    busy=200,
    one_big=lambda: many(1, 1500, 10, 10.0)[0],
)
ACSF = dict(closed="ACSF calculator is closed", slow=lambda: many(400, 48, 3, 10.0), busy=10, one_big=al_block)
# A cancel inside one structure may land in the search (nothing counted) or
# in the kernel (the structure counts): no one_big.
QUORL = dict(closed="QUORL-MLFF calculator is closed", slow=lambda: many(400, 32, 3, 10.0), busy=100)
PYX = dict(control="kept", slow=lambda: many(300, 8, 0, 9.0))
FEAT = dict(slow=lambda: many(300, 16, 4, 10.0))
NEP = dict(
    control="kept",
    progress=False,
    closed="NEP calculator is closed",
    closed_before_lock=True,
    empty_ignores_cancel=True,
    cancel="unobserved",
    slow=lambda: many(1, 64)[:1] * 300,
    busy=150,
)

MTP = dict(
    control="kept",
    progress=False,
    counted=True,
    closed="MTP calculator is closed",
    closed_before_lock=True,
    slow=lambda: many(1200, 32),
    busy=1200,
)

ROWS = [
    Row("build_neighbor_graph", graph_entry, control=None, progress=False, cancel=None, check_empty=graph_is_empty),
    Row("compute_coulomb_matrix", coulomb_entry, per_atom=False, empty_structures=False, slow=lambda: many(1000, 40)),
    Row("compute_matrix-sine", matrix_entry(0), **MATRIX),
    Row("compute_matrix-ewald-two-pass", matrix_entry(1), **dict(EWALD, cancel="before any row")),
    Row("compute_matrix-coulomb", matrix_entry(2), **MATRIX),
    Row("compute_matrix-ewald", matrix_entry(3), **EWALD),
    Row("compute_mbtr-two-body", mbtr_entry("two-body"), per_atom=False, **PYX),
    Row("compute_mbtr-three-body-local", mbtr_entry("three-body-local"), **PYX),
    # A structure's histogram takes microseconds: too quick to cancel from outside.
    Row("compute_mbtr-atomic-numbers", mbtr_entry("atomic-numbers"), per_atom=False, control="kept", cancel=None),
    Row("compute_ead", ead_entry, **PYX),
    Row("compute_pyxtal-so3", pyxtal_entry(0), **PYX),
    Row("compute_pyxtal-so4-numbers", pyxtal_entry(1), **PYX),
    Row("compute_pyxtal-so4-scaled", pyxtal_entry(2), **PYX),
    Row("compute_pyxtal-so4-snap", pyxtal_entry(3), **PYX),
    Row("compute_featomic_atomic_composition", composition_entry(True), per_atom=False, cancel=None),
    Row("compute_featomic_atomic_composition-per-atom", composition_entry(False), cancel=None),
    Row("compute_featomic_sorted_distances", sorted_distances_entry, slow=lambda: many(300, 32, 2, 10.0)),
    Row("compute_featomic_neighbor_list", neighbor_list_entry, slow=lambda: many(300, 32, 2, 10.0)),
    Row("compute_featomic_spherical-expansion", featomic_entry(0), **FEAT),
    Row("compute_featomic_spherical-power", featomic_entry(3), **FEAT),
    Row("compute_featomic_spherical-lode", featomic_entry(4), **FEAT),
    Row("compute_featomic_spherical_by_pair", by_pair_entry, **FEAT),
    Row("SoapCalculator", soap_entry(True), per_atom=False, **SOAP),
    Row("SoapCalculator-per-atom", soap_entry(False), **SOAP),
    Row("AcsfCalculator-threads-0", acsf_entry(0), **ACSF),
    Row("AcsfCalculator-threads-1", acsf_entry(1), **ACSF),
    Row("AcsfCalculator-threads-3", acsf_entry(3), **ACSF),
    Row(
        "SoapTurboCalculator",
        soap_turbo_entry,
        closed="SOAPTurbo calculator is closed",
        closed_before_lock=True,
        empty_keeps_control=True,
        slow=lambda: many(400, 16, 9, 8.0),
        busy=200,
    ),
    Row("QUORLMlffCalculator-threads-0", quorl_entry(0), **QUORL),
    Row("QUORLMlffCalculator-threads-1", quorl_entry(1), **QUORL),
    Row("QUORLMlffCalculator-threads-3", quorl_entry(3), **QUORL),
    Row("NepCalculator-threads-0", nep_entry(0), **NEP),
    Row("NepCalculator-threads-1", nep_entry(1), **NEP),
    Row("MtpCalculator-mlip2", mtp_entry("mlip2"), empty_ignores_cancel=True, **MTP),
    Row("MtpCalculator-mlip4", mtp_entry("mlip4"), **MTP),
    Row(
        "MtpCalculator-builtin",
        mtp_entry("builtin"),
        **dict(MTP, empty_ignores_cancel=True, slow=lambda: many(400, 32), busy=400),
    ),
]


def finished(row, n):
    """The control's state after a call over n structures that began at (False, 0, 0)."""
    if row.progress:
        return (False, n, n)
    return (False, n if row.counted else 0, 0)


def rows(condition):
    return [pytest.param(r, id=r.id) for r in ROWS if condition(r)]


def result_rows(row, structures):
    return sum(len(s[0]) for s in structures) if row.per_atom else len(structures)


def has_every_row(result):
    return bool((np.abs(result) > 0).any(axis=1).all())


# ------------------------------------------------------------------ control


@pytest.mark.parametrize("row", rows(lambda r: r.control is not None))
@pytest.mark.parametrize("n_structures", [1, 3])
def test_cancel_before_the_call(row, n_structures, tmp_path):
    e = row.open(tmp_path)
    work = small()[:n_structures]
    control = nn.ComputeControl()
    control.reset(9)
    control.cancel()
    if row.control == "reset":
        got = e.compute(batch(work), control)
        np.testing.assert_array_equal(got, e.compute(batch(work)))
        assert got.shape == (result_rows(row, work), e.width) and has_every_row(got)
        assert state(control) == (False, n_structures, n_structures)
        return
    for _ in range(2):
        with pytest.raises(nn.CancelledError):
            e.compute(batch(work), control)
        assert state(control) == (True, 0, 9)
    control.reset(0)
    got = e.compute(batch(work), control)
    assert got.shape == (result_rows(row, work), e.width) and has_every_row(got)
    assert state(control) == finished(row, n_structures)


@pytest.mark.parametrize("row", rows(lambda r: r.control is not None))
def test_progress_after_a_finished_call(row, tmp_path):
    e = row.open(tmp_path)
    work = list(small()) + ([EMPTY] if row.empty_structures else [])
    control = nn.ComputeControl()
    e.compute(batch(work), control)
    assert state(control) == finished(row, len(work))
    e.compute(batch(small()[:2]), None)
    assert state(control) == finished(row, len(work))


@pytest.mark.parametrize("row", rows(lambda r: True))
def test_empty_batch(row, tmp_path):
    e = row.open(tmp_path)
    if row.check_empty is not None:
        row.check_empty(e.compute(batch([EMPTY])))
        return
    control = nn.ComputeControl()
    control.reset(9)
    assert e.compute(batch([]), control).shape == (0, e.width)
    if row.empty_keeps_control:
        assert state(control) == (False, 0, 9)
        control.cancel()
        assert e.compute(batch([]), control).shape == (0, e.width)
        assert state(control) == (True, 0, 9)
        return
    assert state(control) == ((False, 0, 0) if row.progress else (False, 0, 9))
    control.cancel()
    if row.control == "kept" and not row.empty_ignores_cancel:
        with pytest.raises(nn.CancelledError):
            e.compute(batch([]), control)
        assert state(control) == (True, 0, 0 if row.progress else 9)
    else:
        assert e.compute(batch([]), control).shape == (0, e.width)
        assert state(control) == ((False, 0, 0) if row.control == "reset" else (True, 0, 9))


@pytest.mark.parametrize("row", rows(lambda r: r.control is not None))
def test_atoms_without_structures(row, tmp_path):
    # Atoms that no structure owns are never read: zero rows per atom, or no row.
    e = row.open(tmp_path)
    args = (
        np.array([1, 8], np.int32),
        np.full((2, 3), np.nan),
        np.zeros((0, 3, 3)),
        np.zeros((0, 3), np.int32),
        np.zeros(1, np.int64),
    )
    control = nn.ComputeControl()
    control.reset(9)
    got = e.compute(args, control)
    assert got.shape == (2 if row.per_atom else 0, e.width)
    np.testing.assert_array_equal(got, 0.0)
    assert state(control) == ((False, 0, 0) if row.progress else (False, 0, 9))
    control.cancel()
    if row.control == "kept":
        with pytest.raises(nn.CancelledError):
            e.compute(args, control)
    else:
        assert e.compute(args, control).shape == got.shape
        assert state(control) == (False, 0, 0)


# ------------------------------------------------------------------ closed


@pytest.mark.parametrize("row", rows(lambda r: r.closed is not None))
def test_closed_calculator(row, tmp_path):
    e = row.open(tmp_path)
    calc = e.calc
    assert calc.closed() is False
    assert calc.close() is None
    assert calc.closed() is True
    calc.close()
    assert calc.closed() is True
    message = f"^{row.closed}$"
    control = nn.ComputeControl()
    control.reset(5)
    control.cancel()
    for arrays in (batch(small()[:3]), batch([]), batch(small()[:1])):
        with pytest.raises(RuntimeError, match=message) as info:
            e.compute(arrays, control)
        assert type(info.value) is RuntimeError
    assert state(control) == (True, 0, 5)
    # The shapes are checked while the arguments convert, before the flag;
    # the batch's contents after it.
    numbers, positions, cells, pbc, offsets = batch(small()[:1])
    with pytest.raises(ValueError, match="^invalid StructureBatch array shapes$"):
        e.compute((numbers, positions.reshape(-1), cells, pbc, offsets))
    with pytest.raises(ValueError, match="^invalid StructureBatch array shapes$"):
        e.compute((numbers, positions, cells, pbc, np.zeros(0, np.int64)))
    numbers[0], pbc[0, 0] = -1, 0
    with pytest.raises(RuntimeError, match=message):
        e.compute((numbers, positions, cells, pbc, offsets), control)
    # What the calculator describes stays readable.
    fresh = row.open(tmp_path).calc
    assert calc.feature_count == fresh.feature_count and calc.species == fresh.species


@pytest.mark.parametrize("row", rows(lambda r: r.closed is not None))
def test_close_while_a_call_runs(row, tmp_path):
    e = row.open(tmp_path)
    work = row.slow()[: row.busy]
    running = nn.ComputeControl()
    running.reset(-1)
    call = InThread(lambda: e.compute(batch(work), running))
    if row.progress:
        while running.total() != len(work) and call.alive():
            time.sleep(0)  # the call holds the lock once it has reset the control
    else:
        time.sleep(0.05)
    assert call.alive(), "computation finished too early to observe"
    e.calc.close()
    with pytest.raises(RuntimeError, match=f"^{row.closed}$"):
        e.compute(batch(small()[:1]))
    if row.closed_before_lock:
        # Refused while the running call still holds the lock.
        assert call.alive()
    else:
        # Refused once the running call has let the lock go.
        assert running.completed() == running.total() == len(work)
    assert call.join().shape == (result_rows(row, work), e.width)


# ------------------------------------------------------------------ cancel


def cancel_condition(row, control):
    if row.cancel == "between structures":
        return lambda: control.completed() >= 2
    return after(0.05)  # nothing to observe: give the call time to be busy


@pytest.mark.parametrize("row", rows(lambda r: r.cancel is not None))
def test_cancel_from_another_thread(row, tmp_path):
    e = row.open(tmp_path)
    work = row.slow()
    arrays = batch(work)
    control = nn.ComputeControl()
    control.reset(-1)
    with cancelled_when(control, cancel_condition(row, control)):
        with pytest.raises(nn.CancelledError, match="^descriptor computation cancelled$") as info:
            e.compute(arrays, control)
    assert not isinstance(info.value, RuntimeError)
    n = len(work)
    if row.cancel == "between structures":
        assert control.cancelled() and control.total() == (-1 if row.counted else n) and 2 <= control.completed() < n
    elif row.cancel == "before any row":
        assert state(control) == (True, 0, n)
    else:
        assert state(control) == (True, 0, -1)
    # The entry is usable again; a control that is reset starts afresh.
    again = e.compute(batch(small()[:2]), control if row.control == "reset" else None)
    assert again.shape == (result_rows(row, small()[:2]), e.width)
    if row.control == "reset":
        assert state(control) == (False, 2, 2)


@pytest.mark.parametrize("row", rows(lambda r: r.one_big is not None))
def test_cancel_inside_one_structure(row, tmp_path):
    e = row.open(tmp_path)
    arrays = batch([row.one_big()])
    control = nn.ComputeControl()
    control.reset(-1)
    with cancelled_when(control, lambda: control.total() == 1):
        with pytest.raises(nn.CancelledError):
            e.compute(arrays, control)
    assert state(control) == (True, 0, 1)


# ------------------------------------------------------------------ rows


@pytest.mark.parametrize("row", rows(lambda r: r.control is not None))
def test_structure_alone_equals_it_inside_a_batch(row, tmp_path):
    e = row.open(tmp_path)
    structures = list(small()[:3])
    if row.empty_structures:
        structures.insert(2, EMPTY)
    together = e.compute(batch(structures))
    alone = np.vstack([e.compute(batch([s])) for s in structures])
    assert together.shape == (result_rows(row, structures), e.width)
    np.testing.assert_array_equal(together, alone)
    assert together.dtype == np.float64 and together.flags.c_contiguous
