import subprocess
import sys

import numpy as np
import pytest

import _nimbrel_native as nn

FIELDS = [
    ("species", []),
    ("r_cut", 6.0),
    ("n_radial", 8),
    ("l_max", 4),
    ("cutoff_function", 0),
    ("include_radial", True),
    ("include_angular", True),
    ("normalize_radial", False),
    ("normalize_angular", False),
    ("super_vector", False),
    ("radial_weight", 1.0),
    ("angular_weight", 1.0),
    ("exclude_self_interaction", True),
    ("num_threads", 0),
]


def make_options(**fields):
    o = nn.QUORLMlffOptions()
    o.species = [1]
    for name, value in fields.items():
        setattr(o, name, value)
    return o


# ------------------------------------------------------------ options class


def test_options_defaults_and_property_order():
    o = nn.QUORLMlffOptions()
    props = [k for k, v in vars(nn.QUORLMlffOptions).items() if isinstance(v, property)]
    assert props == [name for name, _ in FIELDS]
    for name, default in FIELDS:
        assert getattr(o, name) == default
        assert type(getattr(o, name)) is type(default)


def test_species_is_copied_in_and_out():
    o = nn.QUORLMlffOptions()
    source = [8, 1]
    o.species = source
    source.append(6)
    o.species.append(7)
    assert o.species == [8, 1]
    assert o.species is not o.species
    o.species = (np.int64(3), 4)
    assert o.species == [3, 4]
    o.species = {5}
    assert o.species == [5]
    for bad in ("18", b"\x01", 8, [1, "x"], [6.0], [2**31]):
        with pytest.raises(TypeError):
            o.species = bad
    assert o.species == [5]


@pytest.mark.parametrize(
    "field,value,expected",
    [
        ("n_radial", np.int64(3), 3),
        ("l_max", -2, -2),
        ("n_radial", 3.0, TypeError),
        ("l_max", 2**31, TypeError),
        ("cutoff_function", np.int32(2), 2),
        ("num_threads", 2**40, TypeError),
        ("r_cut", 3, 3.0),
        ("radial_weight", np.float32(0.5), 0.5),
        ("angular_weight", "1", TypeError),
        ("include_radial", np.bool_(False), False),
        ("super_vector", 1, True),
        ("exclude_self_interaction", None, False),
        ("normalize_angular", "yes", TypeError),
    ],
)
def test_options_conversions(field, value, expected):
    o = nn.QUORLMlffOptions()
    before = getattr(o, field)
    if expected is TypeError:
        with pytest.raises(TypeError):
            setattr(o, field, value)
        assert getattr(o, field) == before
    else:
        setattr(o, field, value)
        assert getattr(o, field) == expected


# --------------------------------------------------------- calculator class


def test_constructor_argument_conversions():
    o = make_options()
    with pytest.raises(TypeError):
        nn.QUORLMlffCalculator(options=o)
    with pytest.raises(RuntimeError) as info:
        nn.QUORLMlffCalculator(None)
    assert type(info.value) is RuntimeError and str(info.value) == "QUORL-MLFF calculator options must not be None"
    with pytest.raises(TypeError):
        nn.QUORLMlffCalculator(nn.AcsfOptions())
    with pytest.raises(TypeError):
        nn.QUORLMlffCalculator()


def test_calculator_members():
    members = [k for k in vars(nn.QUORLMlffCalculator) if not k.startswith("_")]
    assert members == ["feature_count", "species", "radial_counts", "close", "closed", "compute"]
    for name in ("feature_count", "species", "radial_counts"):
        assert isinstance(vars(nn.QUORLMlffCalculator)[name], property)


def test_calculator_copies_its_options():
    o = make_options(species=[8, 1], n_radial=3, l_max=1)
    calc = nn.QUORLMlffCalculator(o)
    o.species = [3]
    o.n_radial = 9
    o.include_angular = False
    assert calc.species == [8, 1]
    assert calc.radial_counts == [3, 2]
    assert calc.feature_count == 6 + 21 + 10
    calc.species.append(9)
    calc.radial_counts.append(1)
    assert calc.species == [8, 1] and calc.radial_counts == [3, 2]


def test_close_is_final():
    calc = nn.QUORLMlffCalculator(make_options())
    assert calc.closed() is False
    assert calc.close() is None
    calc.close()
    assert calc.closed() is True
    # the tables stay readable
    assert calc.radial_counts == [8, 7, 7, 6, 6]


# ------------------------------------------------------- construction checks


NAN, INF = float("nan"), float("inf")
RADIAL = "invalid QUORL-MLFF radial or angular parameters"
CONSTRUCTION_CHECKS = [
    (dict(species=[]), "QUORL-MLFF species must not be empty"),
    (dict(species=[], r_cut=-1.0, cutoff_function=9), "QUORL-MLFF species must not be empty"),
    (dict(r_cut=0.0), RADIAL),
    (dict(r_cut=-2.0), RADIAL),
    (dict(r_cut=NAN), RADIAL),
    (dict(r_cut=INF), RADIAL),
    (dict(n_radial=0), RADIAL),
    (dict(l_max=-1), RADIAL),
    (dict(l_max=-1, cutoff_function=4, radial_weight=NAN), RADIAL),
    # sizes beyond 64 bits: rows of 5 u (u + 1) / 2 angular values, u = S n_radial
    (dict(n_radial=2**31 - 1), RADIAL),
    (dict(species=[1, 2], n_radial=2**30), RADIAL),
    (dict(n_radial=2**31 - 1, l_max=2**31 - 1, include_angular=False), RADIAL),
    (dict(cutoff_function=4), "invalid QUORL-MLFF cutoff function"),
    (dict(cutoff_function=-1), "invalid QUORL-MLFF cutoff function"),
    (dict(cutoff_function=4, species=[0, 0]), "invalid QUORL-MLFF cutoff function"),
    (dict(radial_weight=-1e-300), "QUORL-MLFF weights must be finite and non-negative"),
    (dict(radial_weight=NAN), "QUORL-MLFF weights must be finite and non-negative"),
    (dict(angular_weight=NAN), "QUORL-MLFF weights must be finite and non-negative"),
    (dict(angular_weight=INF), "QUORL-MLFF weights must be finite and non-negative"),
    (dict(angular_weight=-1.0, species=[0]), "QUORL-MLFF weights must be finite and non-negative"),
    (dict(species=[1, 0]), "QUORL-MLFF species must be positive"),
    (dict(species=[-3]), "QUORL-MLFF species must be positive"),
    (dict(species=[1, 1, 0]), "QUORL-MLFF species must be positive"),
    (dict(species=[1, 1]), "species must not contain duplicates"),
    (dict(species=[6, 1, 6], include_radial=False, include_angular=False), "species must not contain duplicates"),
    (dict(include_radial=False, include_angular=False), "at least one QUORL-MLFF descriptor block must be enabled"),
]


@pytest.mark.parametrize("fields,message", CONSTRUCTION_CHECKS)
def test_construction_checks_in_order(fields, message):
    o = nn.QUORLMlffOptions()
    o.species = [1]
    for name, value in fields.items():
        setattr(o, name, value)
    with pytest.raises(ValueError) as info:
        nn.QUORLMlffCalculator(o)
    assert str(info.value) == message


def test_default_options_are_refused():
    with pytest.raises(ValueError, match="^QUORL-MLFF species must not be empty$"):
        nn.QUORLMlffCalculator(nn.QUORLMlffOptions())


@pytest.mark.parametrize(
    "fields",
    [
        dict(radial_weight=-0.0),
        dict(angular_weight=0.0, radial_weight=0.0),
        dict(cutoff_function=3, r_cut=0.3),
        dict(n_radial=1, l_max=0, include_angular=False),
        dict(num_threads=-4),
        dict(species=[2**31 - 1, 1]),
    ],
)
def test_accepted_options(fields):
    calc = nn.QUORLMlffCalculator(make_options(**fields))
    assert calc.feature_count > 0


@pytest.mark.parametrize(
    "fields",
    [
        # the quadrature of r^2 j_l^2 overflows
        dict(r_cut=1e200),
        # the upward recurrence overflows near r = 0 at this degree
        dict(l_max=40),
    ],
)
def test_non_finite_radial_tables_are_refused(fields):
    with pytest.raises(RuntimeError) as info:
        nn.QUORLMlffCalculator(make_options(**fields))
    assert type(info.value) is RuntimeError
    assert str(info.value) == "could not construct QUORL-MLFF radial basis zeros"


# The zero search costs about l_max^3 steps: seconds at 1000, hours at 10^5.
# From degree 150 on the tables can never be finite, so the refusal comes
# first. A child process, so that a build doing the work fails by timeout.
BUILD_IN_CHILD = r"""
import sys
import _nimbrel_native as nn
o = nn.QUORLMlffOptions()
o.species = [1]
o.l_max, o.n_radial, o.r_cut = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
try:
    nn.QUORLMlffCalculator(o)
except Exception as e:
    print(type(e).__name__, e)
"""


@pytest.mark.parametrize(
    "l_max, n_radial, r_cut",
    [(150, 1, 5e-324), (3000, 8, 6.0), (100_000, 1, 6.0), (2**31 - 1, 1, 6.0), (2**31 - 1, 1024, 1e-300)],
)
def test_degrees_beyond_every_finite_table_are_refused_first(l_max, n_radial, r_cut):
    done = subprocess.run(
        [sys.executable, "-c", BUILD_IN_CHILD, str(l_max), str(n_radial), repr(r_cut)],
        capture_output=True,
        text=True,
        timeout=30,
    )
    assert done.stdout.strip() == "RuntimeError could not construct QUORL-MLFF radial basis zeros", done.stderr


# ------------------------------------------------------ counts and features


def pairs(u):
    return u * (u + 1) // 2


@pytest.mark.parametrize(
    "fields,counts,features",
    [
        (dict(), [8, 7, 7, 6, 6], 8 + pairs(8) + 2 * pairs(7) + 2 * pairs(6)),
        (dict(species=[8, 1]), [8, 7, 7, 6, 6], 16 + pairs(16) + 2 * pairs(14) + 2 * pairs(12)),
        (dict(species=[8, 1], include_radial=False), [8, 7, 7, 6, 6], pairs(16) + 2 * pairs(14) + 2 * pairs(12)),
        (dict(species=[8, 1, 6], include_angular=False), [8, 7, 7, 6, 6], 24),
        (dict(n_radial=1, l_max=3), [1, 1, 1, 1], 1 + 4),
        (dict(n_radial=3, l_max=1, species=[2, 3]), [3, 2], 6 + pairs(6) + pairs(4)),
        (dict(n_radial=5, l_max=0), [5], 5 + pairs(5)),
        # the radial cutoff does not change the zeros
        (dict(r_cut=0.01, n_radial=2, l_max=2), [2, 1, 1], 2 + pairs(2) + 2 * pairs(1)),
    ],
)
def test_radial_counts_and_feature_count(fields, counts, features):
    calc = nn.QUORLMlffCalculator(make_options(**fields))
    assert calc.radial_counts == counts
    assert calc.feature_count == features
