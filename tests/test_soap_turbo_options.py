"""SoapTurboOptions, the option checks in their order, compression texts and
feature counts, and the calculator members other than compute."""

import numpy as np
import pytest

import _nimbrel_native as nn
from structures import batch, cubic

FIELDS = [
    ("species", []),
    ("alpha_max", []),
    ("central_species", []),
    ("atom_sigma_r", []),
    ("atom_sigma_r_scaling", []),
    ("atom_sigma_t", []),
    ("atom_sigma_t_scaling", []),
    ("amplitude_scaling", []),
    ("central_weight", []),
    ("l_max", 6),
    ("rcut_hard", 5.0),
    ("rcut_soft", 5.0),
    ("nf", 1.0),
    ("radial_enhancement", 0),
    ("basis", 0),
    ("compression", ""),
    ("num_threads", 0),
]

ONE_ATOM = batch([([8], [[0.0, 0.0, 0.0]], cubic(12.0))])


def options(**changes):
    o = nn.SoapTurboOptions()
    o.species = [1, 8]
    o.alpha_max = [3, 3]
    o.l_max = 2
    o.rcut_hard = o.rcut_soft = 4.0
    o.atom_sigma_r = o.atom_sigma_t = [0.5, 0.5]
    o.atom_sigma_r_scaling = o.atom_sigma_t_scaling = [0.0, 0.0]
    o.amplitude_scaling = [1.0, 1.0]
    o.central_weight = [1.0, 1.0]
    for key, value in changes.items():
        setattr(o, key, value)
    return o


def compute_error(o, arrays=ONE_ATOM):
    with pytest.raises(ValueError) as err:
        nn.SoapTurboCalculator(o).compute(*arrays)
    return str(err.value)


# ---------------------------------------------------------------- options class


def test_defaults_and_property_order():
    o = nn.SoapTurboOptions()
    props = [k for k, v in vars(nn.SoapTurboOptions).items() if isinstance(v, property)]
    assert props == [name for name, _ in FIELDS]
    for name, default in FIELDS:
        assert getattr(o, name) == default


def test_list_fields_are_copied_in_and_out():
    values = [0.5, 0.25]
    o = nn.SoapTurboOptions()
    o.atom_sigma_r = values
    values.append(9.0)
    got = o.atom_sigma_r
    got.append(1.0)
    assert o.atom_sigma_r == [0.5, 0.25]
    o.species = np.array([3, 4], np.int64)
    assert o.species == [3, 4]


@pytest.mark.parametrize(
    "field, value", [("l_max", 2**31), ("alpha_max", [1.5]), ("compression", 3), ("rcut_hard", "x")]
)
def test_conversion_failures_are_type_errors(field, value):
    with pytest.raises(TypeError):
        setattr(nn.SoapTurboOptions(), field, value)


def test_calculator_members():
    o = options()
    calc = nn.SoapTurboCalculator(o)
    o.species = [6]
    o.l_max = 0
    assert calc.species == [1, 8]
    assert calc.feature_count == 63
    assert not calc.closed()
    calc.close()
    assert calc.closed()
    with pytest.raises(RuntimeError):
        nn.SoapTurboCalculator(None)


def test_default_options():
    calc = nn.SoapTurboCalculator(nn.SoapTurboOptions())
    assert calc.feature_count == 0
    assert compute_error(nn.SoapTurboOptions()) == "SOAPTurbo species and alpha_max must have the same non-zero length"


# ---------------------------------------------------------------- feature counts


COUNTS = {
    "": 63,
    "trivial": 33,
    "0_0": 3,
    "0_1": 6,
    "0_2": 9,
    "1_0": 9,
    "1_1": 18,
    "1_2": 36,
    "2_0": 18,
    "2_1": 54,
    "2_2": 63,
}


@pytest.mark.parametrize("compression", sorted(COUNTS))
def test_feature_count_table_matches_result_width(compression):
    calc = nn.SoapTurboCalculator(options(compression=compression))
    assert calc.feature_count == COUNTS[compression]
    assert calc.compute(*ONE_ATOM).shape == (1, COUNTS[compression])


@pytest.mark.parametrize(
    "text, width", [("TRIVIAL", 33), ("Trivial", 33), ("Off", 63), ("NONE", 63), ("none", 63), ("2_2", 63)]
)
def test_width_follows_the_normalised_text(text, width):
    calc = nn.SoapTurboCalculator(options(compression=text))
    assert calc.feature_count == width
    assert calc.compute(*ONE_ATOM).shape == (1, width)


def test_feature_counts_of_three_species():
    # A = 2, S = 3, L + 1 = 3
    expected = {
        "0_0": 3,
        "0_1": 9,
        "0_2": 18,
        "1_0": 6,
        "1_1": 18,
        "1_2": 54,
        "2_0": 9,
        "2_1": 36,
        "2_2": 63,
        "": 21 * 3,
        "trivial": (21 - 6) * 3,
    }
    for text, count in expected.items():
        o = options(species=[1, 6, 8], alpha_max=[2, 2, 2], compression=text)
        assert nn.SoapTurboCalculator(o).feature_count == count, text


def test_trivial_count_with_unequal_blocks():
    # blocks {0, 1, 2} and {3 .. 6}: (0, q) for every q, (1, 3), (2, 3), (3, q >= 3)
    o = options(alpha_max=[3, 4], compression="trivial", l_max=0)
    assert nn.SoapTurboCalculator(o).feature_count == 7 + 2 + 4
    assert nn.SoapTurboCalculator(o).compute(*ONE_ATOM).shape == (1, 13)


def test_overflowing_count_is_reported_not_sized():
    o = options(alpha_max=[2**31 - 1, 2**31 - 1], l_max=2**31 - 2)
    assert nn.SoapTurboCalculator(o).feature_count == -1
    with pytest.raises(OverflowError):
        nn.SoapTurboCalculator(o).compute(*ONE_ATOM)


def test_negative_count_fails_at_result_creation():
    o = options(l_max=-3)
    calc = nn.SoapTurboCalculator(o)
    assert calc.feature_count < 0
    calc.close()  # the array is refused before the closed flag is looked at
    with pytest.raises(ValueError, match="negative dimensions"):
        calc.compute(*ONE_ATOM)


def test_rejected_compression_text_has_a_count():
    assert nn.SoapTurboCalculator(options(compression="3_0")).feature_count == 0


# ---------------------------------------------------------------- checks in order


PARAMS = "invalid SOAPTurbo parameters"
ALPHA = "SOAPTurbo alpha_max exceeds the upstream stable range"
POSITIVE = "SOAPTurbo species parameters must remain positive and finite"
COMPRESSION = "SOAPTurbo compression must be empty, trivial, or 0_0 through 2_2"
EQUAL = "SOAPTurbo 0_0 through 2_2 compression requires equal alpha_max"
CENTRAL = "SOAPTurbo central_species must be contained in species"
INF, NAN = float("inf"), float("nan")

CHECKS = [
    (dict(species=[]), "SOAPTurbo species and alpha_max must have the same non-zero length"),
    (dict(alpha_max=[3]), "SOAPTurbo species and alpha_max must have the same non-zero length"),
    (dict(alpha_max=[3], l_max=99), "SOAPTurbo species and alpha_max must have the same non-zero length"),
    (dict(l_max=21), PARAMS),
    (dict(l_max=-1), PARAMS),
    (dict(rcut_hard=0.0), PARAMS),
    (dict(rcut_hard=INF, rcut_soft=1.0), PARAMS),
    (dict(rcut_soft=0.0), PARAMS),
    (dict(rcut_soft=4.5), PARAMS),
    (dict(rcut_soft=NAN), PARAMS),
    (dict(nf=0.0), PARAMS),
    (dict(nf=INF), PARAMS),
    (dict(basis=2), PARAMS),
    (dict(basis=-1), PARAMS),
    (dict(radial_enhancement=3), PARAMS),
    (dict(radial_enhancement=-1), PARAMS),
    (dict(l_max=21, alpha_max=[0, 3]), PARAMS),
    (dict(alpha_max=[3, 0]), ALPHA),
    (dict(alpha_max=[-1, 3]), ALPHA),
    (dict(alpha_max=[11, 3]), ALPHA),
    (dict(alpha_max=[12, 3], basis=1), ALPHA),
    (dict(alpha_max=[11, 3], atom_sigma_r=[1.0]), ALPHA),
    (dict(atom_sigma_r=[0.5]), "SOAPTurbo atom_sigma_r must have one value per species"),
    (dict(atom_sigma_r=[0.5, INF]), "SOAPTurbo atom_sigma_r must be finite"),
    (dict(atom_sigma_r=[0.5, NAN], atom_sigma_r_scaling=[0.0]), "SOAPTurbo atom_sigma_r must be finite"),
    (dict(atom_sigma_r_scaling=[0.0]), "SOAPTurbo atom_sigma_r_scaling must have one value per species"),
    (dict(atom_sigma_t=[0.5, 0.5, 0.5]), "SOAPTurbo atom_sigma_t must have one value per species"),
    (dict(atom_sigma_t_scaling=[NAN, 0.0]), "SOAPTurbo atom_sigma_t_scaling must be finite"),
    (
        dict(amplitude_scaling=[1.0], atom_sigma_r=[-1.0, 0.5]),
        "SOAPTurbo amplitude_scaling must have one value per species",
    ),
    (dict(central_weight=[], atom_sigma_r=[-1.0, 0.5]), "SOAPTurbo central_weight must have one value per species"),
    (dict(central_weight=[1.0, -INF]), "SOAPTurbo central_weight must be finite"),
    (dict(atom_sigma_r=[0.5, 0.0]), POSITIVE),
    (dict(atom_sigma_t=[-0.5, 0.5]), POSITIVE),
    (dict(atom_sigma_r_scaling=[0.0, -0.125]), POSITIVE),
    (dict(atom_sigma_t_scaling=[-0.2, 0.0]), POSITIVE),
    (dict(amplitude_scaling=[1.0, -1e-300]), POSITIVE),
    (dict(atom_sigma_r=[0.5, 0.0], compression="bad"), POSITIVE),
    (dict(compression="3_0"), COMPRESSION),
    (dict(compression="0-0"), COMPRESSION),
    (dict(compression="00_0"), COMPRESSION),
    (dict(compression=" off"), COMPRESSION),
    (dict(compression="trivial "), COMPRESSION),
    (dict(compression="0_3"), COMPRESSION),
    (dict(compression="bad", central_species=[6]), COMPRESSION),
    (dict(compression="1_1", alpha_max=[3, 4]), EQUAL),
    (dict(compression="0_0", alpha_max=[3, 4]), EQUAL),
    (dict(compression="2_2", alpha_max=[3, 4], central_species=[6]), EQUAL),
    (dict(central_species=[6]), CENTRAL),
    (dict(central_species=[8, 1, 7]), CENTRAL),
]


@pytest.mark.parametrize("changes, message", CHECKS)
def test_checks_in_order(changes, message):
    assert compute_error(options(**changes), PAIR) == message


@pytest.mark.parametrize(
    "changes",
    [
        dict(rcut_soft=4.0),
        dict(rcut_soft=1e-300),
        dict(l_max=20),
        dict(l_max=0),
        dict(alpha_max=[10, 1]),
        dict(alpha_max=[11, 2], basis=1),
        dict(amplitude_scaling=[-0.0, 0.0]),
        dict(atom_sigma_r_scaling=[-0.124, 0.0]),
        dict(compression="trivial", alpha_max=[3, 4]),
        dict(compression="OFF", alpha_max=[3, 4]),
        dict(central_species=[8, 8]),
    ],
)
def test_accepted_options(changes):
    calc = nn.SoapTurboCalculator(options(**changes))
    assert calc.compute(*ONE_ATOM).shape == (1, calc.feature_count)


def test_options_are_checked_before_the_batch():
    bad_offsets = list(ONE_ATOM)
    bad_offsets[4] = np.array([0, 2], np.int64)
    assert compute_error(options(l_max=21), bad_offsets) == PARAMS
    assert compute_error(options(), bad_offsets) != PARAMS
    unknown = batch([([6], [[0.0, 0.0, 0.0]], cubic(12.0))])
    assert compute_error(options(compression="x"), unknown) == COMPRESSION
    assert compute_error(options(), unknown) == "batch contains an atomic number outside calculator species"
    assert compute_error(options(species=[8, 8])) == "species must not contain duplicates"


def test_failed_check_leaves_the_control_untouched():
    control = nn.ComputeControl()
    control.reset(7)
    control.cancel()
    with pytest.raises(ValueError):
        nn.SoapTurboCalculator(options(nf=-1.0)).compute(*ONE_ATOM, control)
    assert (control.cancelled(), control.completed(), control.total()) == (True, 0, 7)


# ---------------------------------------------------------------- widths that give NaN

SPECIES_MESSAGE = "SOAPTurbo species parameters must remain positive and finite"

# A pair inside the soft region when rcut_soft is 3, and one on its edge.
PAIR = batch([([8, 1], [[0.0, 0.0, 0.0], [0.6 * 3.5, 0.48 * 3.5, 0.64 * 3.5]], cubic(12.0))])
AT_SOFT_EDGE = batch([([8, 1], [[0.0, 0.0, 0.0], [3.0, 0.0, 0.0]], cubic(12.0))])


# Each set, without the check, gives inf or NaN rows for the structure given:
# a radial width whose square underflows (at the centre, or for a neighbour
# exactly at rcut_soft, where the inner integral forms 0/0); an angular width so
# small that (rcut_hard / sigma_t)^2 overflows; a radial width so large that the
# inner-integral recurrence or the spectrum overflows; a centre weight whose own
# term overflows the spectrum; a soft-region filter so sharp or so flat that
# its width is 0 or infinite.
@pytest.mark.parametrize(
    "changes, message, arrays",
    [
        (dict(atom_sigma_r=[1e-300, 0.4]), SPECIES_MESSAGE, PAIR),
        (dict(atom_sigma_r=[0.5, 1e-200]), SPECIES_MESSAGE, ONE_ATOM),
        (dict(atom_sigma_r=[1e-200, 0.5], rcut_soft=3.0, central_weight=[0.0, 1.0]), SPECIES_MESSAGE, AT_SOFT_EDGE),
        (dict(atom_sigma_t=[1e-300, 0.5]), SPECIES_MESSAGE, PAIR),
        (dict(atom_sigma_t=[0.5, 1e-100]), SPECIES_MESSAGE, ONE_ATOM),
        (dict(atom_sigma_r_scaling=[1e100, 0.0]), SPECIES_MESSAGE, PAIR),
        (dict(atom_sigma_r=[1e100, 0.5]), SPECIES_MESSAGE, PAIR),
        (dict(atom_sigma_r=[4.3e52, 0.5]), SPECIES_MESSAGE, PAIR),
        (dict(central_weight=[1.0, 1e300]), SPECIES_MESSAGE, ONE_ATOM),
        (dict(rcut_soft=3.0, nf=1e200), "invalid SOAPTurbo parameters", PAIR),
        (dict(rcut_soft=3.0, nf=1e-160), "invalid SOAPTurbo parameters", PAIR),
        (dict(rcut_soft=3.0, nf=5e-324), "invalid SOAPTurbo parameters", PAIR),
    ],
)
def test_widths_that_give_non_finite_rows_are_refused(changes, message, arrays):
    assert compute_error(options(**changes), arrays) == message


# Next to those boundaries the widths stay usable and the rows finite.
@pytest.mark.parametrize(
    "changes",
    [
        dict(atom_sigma_r=[1e-150, 0.4]),
        dict(atom_sigma_t=[1e-150, 0.5], atom_sigma_t_scaling=[0.05, 0.0], central_weight=[0.0, 1.0]),
        dict(atom_sigma_r=[1e-300, 0.4], basis=1, atom_sigma_r_scaling=[0.05, 0.0]),
        dict(rcut_soft=3.0, nf=1e155),
        dict(rcut_soft=3.0, nf=1e-20),
        dict(nf=1e300),  # no soft region: rcut_soft equals rcut_hard
        dict(central_weight=[1.0, 1e100]),
        dict(atom_sigma_r=[1e20, 0.5]),
        dict(atom_sigma_r_scaling=[1e19, 0.0]),
        dict(atom_sigma_r=[1e-200, 0.5], central_weight=[0.0, 1.0]),  # no soft region
    ],
)
def test_widths_next_to_the_boundary_still_compute_finite_rows(changes):
    o = options(**changes)
    for arrays in (ONE_ATOM, PAIR, AT_SOFT_EDGE):
        assert np.isfinite(nn.SoapTurboCalculator(o).compute(*arrays)).all()


def test_width_refusals_come_after_the_listed_checks():
    # The central-species check is the last listed one and still wins.
    assert (
        compute_error(options(atom_sigma_r=[1e-300, 0.4], central_species=[6]))
        == "SOAPTurbo central_species must be contained in species"
    )


# The width probe runs once per calculator; every later call must still see
# the same outcome, at the same place in the check order, also when several
# threads share the calculator from its first call on.
@pytest.mark.parametrize(
    "changes, message",
    [
        (dict(atom_sigma_r=[1e-300, 0.4]), SPECIES_MESSAGE),
        (dict(rcut_soft=3.0, nf=1e200), "invalid SOAPTurbo parameters"),
        (dict(), None),
    ],
)
def test_width_outcome_holds_for_every_call_of_a_calculator(changes, message):
    import threading

    calc = nn.SoapTurboCalculator(options(**changes))
    bad_offsets = list(PAIR)
    bad_offsets[4] = np.array([0, 3], np.int64)
    expected = nn.SoapTurboCalculator(options(**changes)).compute(*PAIR) if message is None else None
    results = []

    def call(arrays):
        try:
            results.append(("rows", calc.compute(*arrays)))
        except ValueError as err:
            results.append(("error", str(err)))

    threads = [threading.Thread(target=call, args=(PAIR,)) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for arrays in (PAIR, bad_offsets, PAIR):
        call(arrays)
    for kind, value in results[:5] + results[6:]:
        if message is None:
            assert kind == "rows" and np.array_equal(value, expected)
        else:
            assert (kind, value) == ("error", message)
    # The batch check refuses its own faults first, on a later call too.
    assert results[5] == ("error", "offsets do not describe the flattened arrays")
