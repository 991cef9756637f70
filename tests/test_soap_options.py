"""SoapOptions fields, the option checks in their order, and feature counts."""

import numpy as np
import pytest

import _nimbrel_native as nn
from soap_reference import soap_options
from structures import batch, cubic

FIELDS = [
    ("species", []),
    ("r_cut", 6.0),
    ("n_max", 8),
    ("l_max", 6),
    ("sigma", 1.0),
    ("radial_basis", 0),
    ("alphas", []),
    ("betas", []),
    ("radial_grid", []),
    ("radial_weights", []),
    ("radial_values", []),
    ("weighting_function", 0),
    ("weighting_has_w0", False),
    ("weighting_has_function", False),
    ("weighting_r0", 1.0),
    ("weighting_c", 1.0),
    ("weighting_d", 0.0),
    ("weighting_m", 1.0),
    ("weighting_threshold", 0.01),
    ("weighting_w0", 1.0),
    ("species_weights", []),
    ("compression", 0),
    ("inner_average", True),
    ("outer_average", False),
    ("num_threads", 0),
]


def test_fields_defaults_and_order():
    o = nn.SoapOptions()
    names = [k for k in nn.SoapOptions.__dict__ if isinstance(nn.SoapOptions.__dict__[k], property)]
    assert names == [name for name, _ in FIELDS]
    for name, default in FIELDS:
        value = getattr(o, name)
        assert value == default and type(value) is type(default), name


def test_list_fields_copy_in_and_out():
    o = nn.SoapOptions()
    given = [1, 8]
    o.species = given
    given.append(6)
    o.species.append(7)
    assert o.species == [1, 8]
    o.alphas = (1, 2.5)
    assert o.alphas == [1.0, 2.5]
    with pytest.raises(TypeError):
        o.species = "18"
    with pytest.raises(TypeError):
        o.n_max = 3.0


def test_constructor_argument_forms():
    with pytest.raises(RuntimeError):
        nn.SoapCalculator(None)
    with pytest.raises(TypeError):
        nn.SoapCalculator(options=nn.SoapOptions())
    o = soap_options()
    calc = nn.SoapCalculator(o)
    o.species = [1]
    assert calc.species == [1, 8]
    assert calc.feature_count == 4 * (6 * 7 // 2)


@pytest.mark.parametrize(
    "s,n,l,expected",
    [
        (2, 8, 6, {0: 952, 1: 252, 2: 896, 3: 504, 7: 952, -3: 952}),
        (2, 2, 1, {0: 20, 1: 6, 2: 16, 3: 12}),
        (0, 4, 2, {0: 0, 1: 30, 2: 0, 3: 0}),
        (1, 3, -3, {0: -12, 1: -12}),
    ],
)
def test_feature_count(s, n, l, expected):
    for compression, count in expected.items():
        o = nn.SoapOptions()
        o.species, o.n_max, o.l_max, o.compression = list(range(1, s + 1)), n, l, compression
        assert nn.SoapCalculator(o).feature_count == count


def test_feature_count_overflow_raises_everywhere():
    o = nn.SoapOptions()
    o.species, o.n_max, o.l_max = [1, 2, 3], 2**31 - 1, 20
    calc = nn.SoapCalculator(o)
    with pytest.raises(OverflowError):
        calc.feature_count
    with pytest.raises(OverflowError):
        calc.compute(*batch([([1], [[0, 0, 0]], cubic(5.0))]))


def test_negative_width_fails_at_array_creation():
    o = soap_options(lmax=3)
    o.l_max = -2
    with pytest.raises(ValueError):
        nn.SoapCalculator(o).compute(*batch([([1], [[0, 0, 0]], cubic(5.0))]))


ONE_ATOM = batch([([8], [[0.0, 0.0, 0.0]], cubic(6.0))])


def valid(**fields):
    return mutate(soap_options(species=(8,), n=2, lmax=2, r_cut=2.0), **fields)


def poly(**fields):
    return mutate(soap_options(species=(8,), n=2, lmax=2, r_cut=2.0, basis="poly"), **fields)


P = "invalid SOAP parameters"
W = "invalid SOAP weighting parameters"


def mutate(o, **fields):
    for k, v in fields.items():
        setattr(o, k, v)
    return o


CHECKS = [
    # step 1, and what it lets through
    (lambda: mutate(nn.SoapOptions(), species=[8]), P),
    (lambda: mutate(nn.SoapOptions(), species=[8], species_weights=[1.0]), "invalid SOAP radial basis size"),
    (lambda: valid(r_cut=float("inf")), P),
    (lambda: valid(r_cut=0.0), P),
    (lambda: valid(sigma=float("nan")), P),
    (lambda: valid(sigma=1e-170), P),
    (lambda: valid(sigma=1e-170, alphas=[1.0]), "invalid SOAP radial basis size"),
    (lambda: poly(sigma=1e-170), P),
    (lambda: valid(n_max=0), P),
    (lambda: valid(l_max=-1), P),
    (lambda: valid(l_max=21), P),
    (lambda: valid(num_threads=-1), P),
    (lambda: valid(radial_basis=2), P),
    (lambda: valid(compression=-1), P),
    (lambda: valid(compression=4), P),
    (lambda: valid(species_weights=[]), P),
    # step 2: sizes, the other basis's lists ignored
    (lambda: valid(alphas=[1.0]), "invalid SOAP radial basis size"),
    (lambda: valid(betas=[1.0] * 4), "invalid SOAP radial basis size"),
    (lambda: valid(radial_values=[1.0, 2.0]), None),
    (
        lambda: poly(radial_grid=[1.0], radial_weights=[1.0], radial_values=[1.0, 1.0]),
        "invalid SOAP polynomial radial basis size",
    ),
    (lambda: poly(radial_weights=[1.0] * 3), "invalid SOAP polynomial radial basis size"),
    (lambda: poly(radial_values=[1.0] * 3), "invalid SOAP polynomial radial basis size"),
    (lambda: poly(alphas=[1.0]), None),
    # steps 3 to 7 scan every list whatever the basis
    (lambda: poly(alphas=[float("nan")]), "SOAP radial basis must be finite"),
    (lambda: valid(betas=[1.0, 0.0, 0.0, float("inf")] * 3), "SOAP radial basis must be finite"),
    (lambda: valid(radial_grid=[2.5]), "SOAP polynomial radial grid must be finite and in range"),
    (lambda: valid(radial_grid=[-1e-300]), "SOAP polynomial radial grid must be finite and in range"),
    (lambda: valid(radial_grid=[0.0, -0.0, 2.0]), None),
    (lambda: valid(radial_weights=[0.0]), "SOAP polynomial radial weights must be positive and finite"),
    (lambda: valid(radial_weights=[5e-324]), None),
    (lambda: valid(radial_values=[float("nan")]), "SOAP polynomial radial basis must be finite"),
    (lambda: valid(species_weights=[float("inf")]), "SOAP species weights must be finite"),
    (lambda: valid(species_weights=[-2.0]), None),
    # step 8 only with a function, step 9 only with w0
    (lambda: valid(weighting_function=0), None),
    (lambda: valid(weighting_function=7, weighting_r0=-1.0, weighting_w0=-1.0), None),
    (lambda: valid(weighting_has_function=True), W),
    (lambda: valid(weighting_has_function=True, weighting_function=4), W),
    (lambda: valid(weighting_has_function=True, weighting_function=1, weighting_r0=0.0), W),
    (lambda: valid(weighting_has_function=True, weighting_function=3, weighting_c=-1.0), W),
    (lambda: valid(weighting_has_function=True, weighting_function=3, weighting_m=float("inf")), W),
    (lambda: valid(weighting_has_function=True, weighting_function=3, weighting_d=-0.0), None),
    # c / (d + x^m) at the self image: infinite unless w0 replaces it
    (lambda: valid(weighting_has_function=True, weighting_function=2, weighting_d=0.0), W),
    (lambda: valid(weighting_has_function=True, weighting_function=2, weighting_d=0.0, weighting_c=0.0), W),
    (lambda: valid(weighting_has_function=True, weighting_function=2, weighting_d=1e-320), W),
    (lambda: valid(weighting_has_function=True, weighting_function=2, weighting_d=1e-9), None),
    (lambda: valid(weighting_has_function=True, weighting_function=2, weighting_d=0.0, weighting_m=0.0), None),
    (lambda: valid(weighting_has_function=True, weighting_function=2, weighting_d=0.0, weighting_has_w0=True), None),
    # c / (d + e^-x) with d = 0 is c / 0 where e^-x underflows inside the cutoff
    (lambda: valid(weighting_has_function=True, weighting_function=3, weighting_d=0.0, weighting_r0=0.003), W),
    (lambda: valid(weighting_has_function=True, weighting_function=3, weighting_d=0.0, weighting_r0=0.01), None),
    (lambda: valid(weighting_has_w0=True, weighting_w0=float("nan")), "invalid SOAP w0 weighting"),
    (lambda: valid(weighting_has_w0=True, weighting_w0=-0.0), None),
    (lambda: valid(weighting_has_function=True, weighting_r0=0.0, weighting_has_w0=True, weighting_w0=-1.0), W),
    # an exponent at or below -1/(2 sigma^2) has no finite overlap
    (lambda: valid(alphas=[-2.0, 1.0, 1.0, 1.0, 1.0, 1.0]), "SOAP radial basis must be finite"),
    (lambda: valid(alphas=[-1.0, 1.0, 1.0, 1.0, 1.0, 1.0]), None),
    # a negative exponent above it grows with r and overflows inside the cutoff
    (lambda: valid(sigma=0.05, alphas=[-180.0, 1.0, 1.0, 1.0, 1.0, 1.0]), "SOAP radial basis must be finite"),
]


@pytest.mark.parametrize("make,message", CHECKS)
def test_option_checks(make, message):
    calc = nn.SoapCalculator(make())
    calc.feature_count
    if message is None:
        assert np.isfinite(calc.compute(*ONE_ATOM)).all()
    else:
        with pytest.raises(ValueError) as err:
            calc.compute(*ONE_ATOM)
        assert str(err.value) == message


def test_option_checks_follow_batch_and_species_checks():
    calc = nn.SoapCalculator(valid(n_max=0))
    numbers, positions, cells, pbc, offsets = ONE_ATOM
    with pytest.raises(ValueError, match="only fully periodic"):
        calc.compute(numbers, positions, cells, np.array([[1, 1, 0]], np.int32), offsets)
    with pytest.raises(ValueError, match="outside calculator species"):
        calc.compute(np.array([1], np.int32), positions, cells, pbc, offsets)
    control = nn.ComputeControl()
    control.reset(9)
    with pytest.raises(ValueError, match=P):
        calc.compute(*ONE_ATOM, control)
    assert control.total() == 9


def test_duplicate_species_rejected_by_species_check():
    calc = nn.SoapCalculator(soap_options(species=(8, 1, 8), n=2, lmax=1))
    with pytest.raises(ValueError, match="species must not contain duplicates"):
        calc.compute(*ONE_ATOM)
