"""Refusals of parameters that would only overflow somewhere in a kernel give
way to every refusal that comes before the kernel: the batch and parameter
checks, a cancel that stands before the reset, and the neighbour search after
the reset. Each case gives the exception, its message and the control's
cancelled flag, completed count and total afterwards; the control comes in
with total 7, so a total of 1 shows that the call reset it."""

import math
import time

import numpy as np
import pytest

import _nimbrel_native as nn
from structures import batch, cancelled_when, cubic, random_triclinic

SEARCH_CUTOFF = "neighbor cutoff must be finite and positive"
TOO_LARGE = "neighbor search is too large for this cell and cutoff"
UNTOUCHED = (False, 0, 7)
RESET = (False, 0, 1)
CANCELLED = (True, 0, 7)
PYXTAL = "invalid PyXtal descriptor parameters"


def carbon_pair(cell=None, numbers=(6, 6)):
    return batch([(numbers, [[0.0, 0.0, 0.0], [1.2, 0.3, 0.1]], cubic(4.0) if cell is None else cell)])


def no_structures():
    return batch([])


def pyxtal(**kw):
    return lambda b, c: nn.compute_pyxtal(*b, control=c, **kw)


def ead(**kw):
    kw.setdefault("eta", [1.0])
    kw.setdefault("rs", [0.0])
    return lambda b, c: nn.compute_ead(*b, control=c, **kw)


def mbtr(**kw):
    kw.setdefault("species", [6])
    return lambda b, c: nn.compute_mbtr(*b, control=c, **kw)


def soap_turbo(**kw):
    def run(b, c):
        o = nn.SoapTurboOptions()
        o.species, o.alpha_max, o.l_max = [1, 8], [3, 3], 2
        o.rcut_hard, o.rcut_soft, o.nf = 4.0, 3.0, 1e200
        o.atom_sigma_r = o.atom_sigma_t = [0.5, 0.5]
        o.atom_sigma_r_scaling = o.atom_sigma_t_scaling = [0.0, 0.0]
        o.amplitude_scaling = o.central_weight = [1.0, 1.0]
        for key, value in kw.items():
            setattr(o, key, value)
        return nn.SoapTurboCalculator(o).compute(*b, control=c)

    return run


def acsf(**kw):
    def run(b, c):
        o = nn.AcsfOptions()
        o.species, o.r_cut = [1, 8], 4.0
        o.g4_params, o.n_g4 = [1.0, 2.0, 1e300], 1  # the factor overflows for neighbours side by side
        for key, value in kw.items():
            setattr(o, key, value)
        return nn.AcsfCalculator(o).compute(*b, control=c)

    return run


def hydrogen_pair(cell=None, offsets=None):
    b = carbon_pair(cell, numbers=(1, 1))
    return b if offsets is None else b[:4] + (np.array(offsets, np.int64),)


def two_hydrogen_pairs():
    pair = ((1, 1), [[0.0, 0.0, 0.0], [1.2, 0.3, 0.1]], cubic(4.0))
    return batch([pair, pair])


CASES = [
    # The summed SO(4) search radius overflows: the search refuses it.
    (
        "pyxtal radii overflow",
        pyxtal(kind=3, neighbor_radii=[1e308] * 2),
        carbon_pair,
        False,
        ValueError,
        SEARCH_CUTOFF,
        RESET,
    ),
    # A cutoff far below a double step of the cell: the search's grid refuses it.
    ("pyxtal so3 tiny cutoff", pyxtal(kind=0, cutoff=1e-300), carbon_pair, False, ValueError, TOO_LARGE, RESET),
    (
        "pyxtal so3 tiny cutoff cancelled",
        pyxtal(kind=0, cutoff=1e-300),
        carbon_pair,
        True,
        nn.CancelledError,
        "descriptor computation cancelled",
        CANCELLED,
    ),
    (
        "pyxtal so4 angle overflow cancelled",
        pyxtal(kind=2, rfac0=1e308),
        carbon_pair,
        True,
        nn.CancelledError,
        "descriptor computation cancelled",
        CANCELLED,
    ),
    # A singular SO(3) basis and a weight list of the wrong length.
    (
        "pyxtal singular basis, weights",
        pyxtal(kind=0, n_max=40, neighbor_weights=[1.0]),
        carbon_pair,
        False,
        ValueError,
        "neighbor_weights must contain one value per atom",
        UNTOUCHED,
    ),
    (
        "pyxtal singular basis, radii",
        pyxtal(kind=0, n_max=40, neighbor_radii=[1.0, -1.0]),
        carbon_pair,
        False,
        ValueError,
        "neighbor_radii must be finite and positive",
        UNTOUCHED,
    ),
    # Degrees whose coupling coefficients overflow.
    (
        "pyxtal degree 76, pbc",
        pyxtal(kind=2, l_max=38),
        lambda: carbon_pair()[:3] + (np.array([[1, 1, 0]], np.int32),) + carbon_pair()[4:],
        False,
        ValueError,
        "only fully periodic structures are supported",
        UNTOUCHED,
    ),
    (
        "pyxtal degree 76, weights",
        pyxtal(kind=3, twojmax=76, neighbor_weights=[1.0]),
        carbon_pair,
        False,
        ValueError,
        "neighbor_weights must contain one value per atom",
        UNTOUCHED,
    ),
    (
        "pyxtal degree 76, radii overflow",
        pyxtal(kind=3, twojmax=76, neighbor_radii=[1e308] * 2),
        carbon_pair,
        False,
        ValueError,
        SEARCH_CUTOFF,
        RESET,
    ),
    (
        "pyxtal degree 76 cancelled",
        pyxtal(kind=3, twojmax=76),
        carbon_pair,
        True,
        nn.CancelledError,
        "descriptor computation cancelled",
        CANCELLED,
    ),
    (
        "ead nan eta, infinite cutoff",
        ead(eta=[math.nan], cutoff=math.inf),
        carbon_pair,
        False,
        ValueError,
        SEARCH_CUTOFF,
        RESET,
    ),
    (
        "ead nan eta, nan cutoff",
        ead(eta=[math.nan], cutoff=math.nan),
        carbon_pair,
        False,
        ValueError,
        SEARCH_CUTOFF,
        RESET,
    ),
    ("ead tiny cutoff", ead(cutoff=1e-300), carbon_pair, False, ValueError, TOO_LARGE, RESET),
    # Degrees whose factorial leaves the double range.
    (
        "ead degree 171, nan cutoff",
        ead(max_degree=171, cutoff=math.nan),
        carbon_pair,
        False,
        ValueError,
        SEARCH_CUTOFF,
        RESET,
    ),
    (
        "ead degree 171, tiny cutoff",
        ead(max_degree=171, cutoff=1e-300),
        carbon_pair,
        False,
        ValueError,
        TOO_LARGE,
        RESET,
    ),
    (
        "ead degree 171 cancelled",
        ead(max_degree=171),
        carbon_pair,
        True,
        nn.CancelledError,
        "descriptor computation cancelled",
        CANCELLED,
    ),
    (
        "ead nan eta cancelled",
        ead(eta=[math.nan]),
        carbon_pair,
        True,
        nn.CancelledError,
        "descriptor computation cancelled",
        CANCELLED,
    ),
    (
        "mbtr nan grid, no species",
        mbtr(species=[], grid_min=math.nan),
        no_structures,
        False,
        ValueError,
        "species must not be empty",
        UNTOUCHED,
    ),
    (
        "mbtr nan grid, species 0",
        mbtr(species=[0], grid_sigma=math.nan),
        no_structures,
        False,
        ValueError,
        "species must contain unique positive atomic numbers",
        UNTOUCHED,
    ),
    # Geometries without terms and sharpness outside the smooth cutoff's domain.
    (
        "mbtr geometry 5, species 0",
        mbtr(species=[0], geometry=5),
        no_structures,
        False,
        ValueError,
        "species must contain unique positive atomic numbers",
        UNTOUCHED,
    ),
    (
        "mbtr nan sharpness, no species",
        mbtr(species=[], weighting=3, sharpness=math.nan),
        no_structures,
        False,
        ValueError,
        "species must not be empty",
        UNTOUCHED,
    ),
    (
        "mbtr zero sharpness, infinite cutoff",
        mbtr(weighting=3, sharpness=0.0, r_cut=math.inf),
        carbon_pair,
        False,
        ValueError,
        SEARCH_CUTOFF,
        RESET,
    ),
    (
        "mbtr geometry 5 cancelled",
        mbtr(geometry=5),
        carbon_pair,
        True,
        nn.CancelledError,
        "descriptor computation cancelled",
        CANCELLED,
    ),
    (
        "mbtr nan grid cancelled",
        mbtr(grid_max=math.nan),
        carbon_pair,
        True,
        nn.CancelledError,
        "descriptor computation cancelled",
        CANCELLED,
    ),
    (
        "mbtr nan grid, infinite cutoff",
        mbtr(grid_sigma=math.nan, threshold=0.0),
        carbon_pair,
        False,
        ValueError,
        SEARCH_CUTOFF,
        RESET,
    ),
    (
        "mbtr overflowing weight cancelled",
        mbtr(scale=-1e300),
        carbon_pair,
        True,
        nn.CancelledError,
        "descriptor computation cancelled",
        CANCELLED,
    ),
    (
        "soap_turbo widths, offsets",
        soap_turbo(),
        lambda: hydrogen_pair(offsets=[0, 3]),
        False,
        ValueError,
        "offsets do not describe the flattened arrays",
        UNTOUCHED,
    ),
    (
        "soap_turbo widths, species",
        soap_turbo(),
        carbon_pair,
        False,
        ValueError,
        "batch contains an atomic number outside calculator species",
        UNTOUCHED,
    ),
    (
        "soap_turbo widths, singular cell",
        soap_turbo(),
        lambda: hydrogen_pair(cell=np.zeros((3, 3))),
        False,
        ValueError,
        "cell matrix is singular",
        RESET,
    ),
]


# Refused only for soundness: the refusal waits for the reset and the search,
# so the control is left reset with no structure counted; a cancel that
# stands before the call is honoured by the entry points that test for it and
# cleared by the others.
CASES += [
    ("pyxtal so4 angle overflow", pyxtal(kind=2, rfac0=1e308), carbon_pair, False, ValueError, PYXTAL, RESET),
    ("pyxtal degree 76", pyxtal(kind=2, l_max=38), carbon_pair, False, ValueError, PYXTAL, RESET),
    ("pyxtal so3 table overflow", pyxtal(kind=0, alpha=1e308), carbon_pair, False, ValueError, PYXTAL, RESET),
    ("ead nan eta", ead(eta=[math.nan]), carbon_pair, False, ValueError, "invalid EAD parameters", RESET),
    ("ead degree 171", ead(max_degree=171), carbon_pair, False, ValueError, "invalid EAD parameters", RESET),
    ("mbtr nan grid", mbtr(grid_max=math.nan), carbon_pair, False, ValueError, "invalid MBTR grid", RESET),
    (
        "mbtr atomic numbers, nan grid",
        mbtr(geometry=0, grid_min=-math.inf),
        carbon_pair,
        False,
        ValueError,
        "invalid MBTR grid",
        RESET,
    ),
    ("mbtr geometry 5", mbtr(geometry=5), carbon_pair, False, ValueError, "invalid MBTR parameters", RESET),
    (
        "mbtr zero sharpness",
        mbtr(weighting=3, sharpness=0.0),
        carbon_pair,
        False,
        ValueError,
        "invalid MBTR parameters",
        RESET,
    ),
    (
        "mbtr overflowing weight",
        mbtr(scale=-1e300),
        carbon_pair,
        False,
        ValueError,
        "invalid MBTR parameters",
        RESET,
    ),
    (
        "soap_turbo widths",
        soap_turbo(),
        hydrogen_pair,
        True,
        ValueError,
        "invalid SOAPTurbo parameters",
        RESET,
    ),
    ("acsf angular overflow", acsf(), hydrogen_pair, True, ValueError, "invalid ACSF parameters", RESET),
    # No kernel ran, so no structure counts, however many were searched.
    (
        "acsf angular overflow, two structures",
        acsf(),
        two_hydrogen_pairs,
        True,
        ValueError,
        "invalid ACSF parameters",
        (False, 0, 2),
    ),
    ("acsf angular overflow, tiny cutoff", acsf(r_cut=1e-300), hydrogen_pair, False, ValueError, TOO_LARGE, RESET),
]


@pytest.mark.parametrize(
    "run,make_batch,cancel_first,error,message,state",
    [case[1:] for case in CASES],
    ids=[case[0] for case in CASES],
)
def test_an_overflow_refusal_never_overtakes_an_earlier_one(run, make_batch, cancel_first, error, message, state):
    control = nn.ComputeControl()
    control.reset(7)
    if cancel_first:
        control.cancel()
    with pytest.raises(error) as caught:
        run(make_batch(), control)
    assert type(caught.value) is error
    assert str(caught.value) == message
    assert (control.cancelled(), control.completed(), control.total()) == state


UNSOUND = {
    "pyxtal": pyxtal(kind=2, rfac0=1e308),
    "ead": ead(eta=[math.nan]),
    "mbtr": mbtr(species=[1, 8], scale=-1e300),
    "soap_turbo": soap_turbo(),
    "acsf": acsf(),
}


LEGAL = {
    "pyxtal": pyxtal(kind=2),
    "ead": ead(),
    "mbtr": mbtr(species=[1, 8], geometry=2),
    "soap_turbo": soap_turbo(nf=1.0),
    "acsf": acsf(g4_params=[1.0, 2.0, 1.0]),
}


def far_last():
    # The last cell is so long that its search needs too many images.
    return batch([([1], [[0.0, 0.0, 0.0]], cubic(4.0)), ([8], [[0.0, 0.0, 0.0]], np.diag([1e12, 5.0, 5.0]))])


# The search of a later structure refuses refused parameters exactly as it
# refuses legal ones: same message, same progress shown.
@pytest.mark.parametrize("family", [f for f in UNSOUND if f != "mbtr"])  # MBTR prunes those images
def test_a_later_structure_refused_by_the_search_outcome_of_legal_parameters(family):
    outcomes = []
    for run in (LEGAL[family], UNSOUND[family]):
        control = nn.ComputeControl()
        control.reset(7)
        with pytest.raises(ValueError) as caught:
            run(far_last(), control)
        outcomes.append((str(caught.value), control.cancelled(), control.completed(), control.total()))
    assert outcomes[0][0] == TOO_LARGE
    assert outcomes[1] == outcomes[0]


# Where no kernel runs, no row can turn non-finite: a batch without
# structures gets the rows of legal parameters (none), and so does, for
# SOAPTurbo, a batch whose structures hold no atom (the control untouched).
@pytest.mark.parametrize("family", UNSOUND)
def test_a_batch_without_a_kernel_run_is_not_refused(family):
    batches = [no_structures()]
    if family == "soap_turbo":
        batches.append(batch([([], np.zeros((0, 3)), cubic(4.0))] * 2))
    for b in batches:
        control = nn.ComputeControl()
        control.reset(7)
        out = UNSOUND[family](b, control)
        assert out.shape[0] == 0 and out.dtype == np.float64
        assert (control.cancelled(), control.completed(), control.total()) == (
            UNTOUCHED if family == "soap_turbo" else (False, 0, 0)
        )


@pytest.fixture(scope="module")
def long_search():
    """Structures of eight hydrogen and oxygen atoms searched to 20 Å: some
    milliseconds each, several seconds for the batch."""
    rng = np.random.default_rng(3)
    return batch([random_triclinic(rng, 8, species=(1, 8)) for _ in range(3000)])


LONG_CUTOFF = {"pyxtal": "cutoff", "ead": "cutoff", "mbtr": "r_cut", "soap_turbo": "rcut_hard", "acsf": "r_cut"}


# A refused call still searches every structure first, and that search
# listens to the control: a cancel from another thread ends it within one
# structure's search instead of after the whole batch's.
@pytest.mark.parametrize("family", UNSOUND)
def test_a_refused_call_with_a_long_search_can_be_cancelled(family, long_search):
    make = {"pyxtal": pyxtal, "ead": ead, "mbtr": mbtr, "soap_turbo": soap_turbo, "acsf": acsf}[family]
    kw = {"pyxtal": dict(kind=2, rfac0=1e308), "ead": dict(eta=[math.nan]), "mbtr": dict(species=[1, 8], scale=-1e300)}
    kw = dict(kw.get(family, {}), **{LONG_CUTOFF[family]: 20.0})
    if family == "soap_turbo":
        kw["rcut_soft"] = 19.0
    n = len(long_search[4]) - 1
    control = nn.ComputeControl()
    control.reset(-1)
    cancelled_at = []

    def once_reset():
        # Only a cancel issued after the reset is one the call must honour.
        if control.total() == n:
            cancelled_at.append(time.monotonic())
            return True
        return False

    with cancelled_when(control, once_reset):
        with pytest.raises(nn.CancelledError):
            make(**kw)(long_search, control)
    assert time.monotonic() - cancelled_at[0] < 1.0
    assert control.cancelled() and control.total() == n
    # ACSF counts each structure it has searched, as it would with its kernel.
    assert control.completed() < n if family == "acsf" else control.completed() == 0
