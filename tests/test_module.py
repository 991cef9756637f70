import importlib
import pydoc
import re
import subprocess
import sys
import threading
from pathlib import Path

import numpy as np
import pytest

import _nimbrel_native as nn

# The module namespace, in definition order.
NAMESPACE = [
    "CancelledError",
    "ComputeControl",
    "build_neighbor_graph",
    "compute_coulomb_matrix",
    "compute_matrix",
    "compute_mbtr",
    "compute_ead",
    "compute_pyxtal",
    "compute_featomic_atomic_composition",
    "compute_featomic_sorted_distances",
    "compute_featomic_neighbor_list",
    "compute_featomic_spherical",
    "compute_featomic_spherical_by_pair",
    "SoapCalculator",
    "SoapTurboCalculator",
    "AcsfCalculator",
    "QUORLMlffCalculator",
    "MtpCalculator",
    "NepCalculator",
    "SoapOptions",
    "QUORLMlffOptions",
    "SoapTurboOptions",
    "AcsfOptions",
    "MtpOptions",
    "NepOptions",
]


def test_docstring_and_names_in_order():
    assert nn.__doc__ == "Nimbrel periodic SOAP and ACSF CPU descriptors"
    defined = [name for name in nn.__dict__ if not name.startswith("__")]
    assert defined == NAMESPACE


def test_module_body_takes_this_order_from_its_one_table():
    source = (Path(__file__).resolve().parents[1] / "src/module/bindings.hpp").read_text()
    table = source[source.index("kModuleNamespace[]") :]
    table = table[: table.index("};")]
    assert re.findall(r'\{"(\w+)",', table) == NAMESPACE


@pytest.mark.parametrize("name", NAMESPACE)
def test_help_shows_only_python_type_names(name):
    # A class whose members were bound before another class they name
    # shows that class by its C++ name.
    text = pydoc.render_doc(getattr(nn, name), renderer=pydoc.plaintext)
    assert not re.search(r"\w::\w", text), text


def test_reimport_gives_the_same_module():
    error_class = nn.CancelledError
    del sys.modules["_nimbrel_native"]
    again = importlib.import_module("_nimbrel_native")
    assert again is nn
    assert again.CancelledError is error_class
    sys.modules["_nimbrel_native"] = nn


def test_cancelled_error_class():
    assert nn.CancelledError.__bases__ == (Exception,)
    assert not issubclass(nn.CancelledError, RuntimeError)
    assert nn.CancelledError.__module__ == "_nimbrel_native"
    assert nn.CancelledError.__qualname__ == "CancelledError"


def test_only_the_entry_point_is_exported():
    out = subprocess.run(["nm", "-D", "--defined-only", nn.__file__], capture_output=True, text=True)
    if out.returncode != 0:
        pytest.skip("nm not available")
    symbols = [line.split()[-1] for line in out.stdout.splitlines() if line.split()[1:2] == ["T"]]
    assert symbols == ["PyInit__nimbrel_native"]


def test_refused_in_a_subinterpreter():
    code = (
        "import _interpreters as i\n"
        "n = i.create()\n"
        "r = i.exec(n, 'import _nimbrel_native')\n"
        "print('refused' if r is not None else 'loaded')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    if out.returncode != 0 and "_interpreters" in out.stderr:
        pytest.skip("no subinterpreter module")
    assert out.stdout.strip() == "refused"


class TestComputeControl:
    def test_new_control_is_zero(self):
        c = nn.ComputeControl()
        assert (c.cancelled(), c.completed(), c.total()) == (False, 0, 0)

    def test_reset_clears_cancellation(self):
        c = nn.ComputeControl()
        c.cancel()
        assert c.cancelled() is True
        c.reset(5)
        assert (c.cancelled(), c.completed(), c.total()) == (False, 0, 5)
        c.reset(-1)
        assert c.total() == -1
        c.reset(np.int64(2**40))
        assert c.total() == 2**40

    @pytest.mark.parametrize(
        "call",
        [
            lambda c: c.reset(2.5),
            lambda c: c.reset(total=3),
            lambda c: c.reset(),
            lambda c: c.reset("3"),
            lambda c: c.reset(2**63),
        ],
    )
    def test_reset_refuses(self, call):
        with pytest.raises(TypeError):
            call(nn.ComputeControl())

    def test_methods_not_properties(self):
        c = nn.ComputeControl()
        for name in ("cancel", "cancelled", "completed", "total", "reset"):
            assert callable(getattr(c, name))

    def test_usable_from_other_threads(self):
        c = nn.ComputeControl()
        t = threading.Thread(target=c.cancel)
        t.start()
        t.join()
        assert c.cancelled()


# --- argument and result conversions, reached through the entry points -----

from soap_reference import soap_options  # noqa: E402
from structures import batch, cubic  # noqa: E402

WATER = batch([([8, 1, 1], [[0, 0, 0], [0.96, 0, 0], [-0.24, 0.93, 0]], cubic(20.0))])


def coulomb(**change):
    args = dict(zip(("numbers", "positions", "cells", "pbc", "offsets"), WATER))
    args.update(n_atoms_max=3, permutation="none")
    args.update(change)
    return nn.compute_coulomb_matrix(**args)


REFERENCE = coulomb()


@pytest.mark.parametrize(
    "change",
    [
        dict(numbers=np.array([8.9, 1.2, 1.99])),  # forced cast truncates
        dict(numbers=[8, 1, 1]),
        dict(positions=WATER[1].tolist()),  # nested list
        dict(positions=np.asfortranarray(WATER[1])),  # column-major copied
        dict(positions=np.ascontiguousarray(np.hstack([WATER[1], WATER[1]])[:, :3])),
        dict(positions=np.hstack([WATER[1], WATER[1]])[:, 3:]),  # strided view
        dict(cells=WATER[2].astype(np.float32)),
        dict(offsets=(0, 3)),
        dict(n_atoms_max=np.int64(3)),
        dict(exponent=np.float64(2.4)),
        dict(permutation=b"none"),
    ],
)
def test_array_and_scalar_arguments_convert(change):
    np.testing.assert_array_equal(coulomb(**change), REFERENCE)


@pytest.mark.parametrize(
    "change",
    [
        dict(positions={"a": 1}),
        dict(numbers="abc"),
        dict(n_atoms_max=3.0),
        dict(n_atoms_max="3"),
        dict(permutation=3),
        dict(exponent="2.4"),
        dict(control=object()),
    ],
)
def test_unconvertible_arguments_are_type_errors(change):
    with pytest.raises(TypeError):
        coulomb(**change)


def test_integer_widths():
    # 64-bit parameters accept values beyond 32 bits; 32-bit ones refuse them.
    with pytest.raises(ValueError, match="^n_atoms_max must be a positive value$"):
        coulomb(n_atoms_max=2**40)  # converts, then its square overflows
    with pytest.raises(TypeError):
        nn.compute_matrix(*WATER, 3, "none", kind=2**40)
    assert nn.compute_matrix(*WATER, 3, "none", kind=np.int32(2)).shape == (1, 9)
    # an int where a float is expected is fine
    np.testing.assert_array_equal(coulomb(exponent=2), coulomb(exponent=2.0))


@pytest.mark.parametrize("flag", [True, np.bool_(True), 1, None, np.bool_(False), 0])
def test_bool_arguments(flag):
    calc = nn.SoapCalculator(soap_options())
    rows = calc.compute(*WATER, inner_average=flag)
    assert rows.shape == ((1 if flag else 3), calc.feature_count)


def test_bool_without_truth_conversion_is_refused():
    class NoBool:
        def __bool__(self):
            raise ValueError("no")

    with pytest.raises(TypeError):
        nn.SoapCalculator(soap_options()).compute(*WATER, inner_average=NoBool())


@pytest.mark.parametrize(
    "value, expected",
    [
        ([1, 8], [1, 8]),
        ((1, 8), [1, 8]),
        (range(1, 3), [1, 2]),
        ({5}, [5]),
        ((z for z in (3, 4)), [3, 4]),
        ([np.int64(6)], [6]),
    ],
)
def test_list_fields_accept_sequences(value, expected):
    options = nn.SoapOptions()
    options.species = value
    assert options.species == expected


@pytest.mark.parametrize("value", ["18", b"18", 18, [1.5], [None]])
def test_list_fields_refuse_non_sequences(value):
    options = nn.SoapOptions()
    with pytest.raises(TypeError):
        options.species = value


def test_list_fields_are_copied_in_and_out():
    options = nn.AcsfOptions()
    source = [1, 8]
    options.species = source
    source.append(6)
    read = options.species
    read.append(6)
    assert options.species == [1, 8]
    assert options.species is not options.species


@pytest.mark.parametrize(
    "calculator, wrong",
    [
        (nn.SoapCalculator, nn.NepOptions),
        (nn.AcsfCalculator, nn.SoapOptions),
        (nn.NepCalculator, nn.AcsfOptions),
    ],
)
def test_calculator_constructor_arguments(calculator, wrong):
    with pytest.raises(RuntimeError):
        calculator(None)
    with pytest.raises(TypeError):
        calculator(wrong())
    with pytest.raises(TypeError):
        calculator(options=wrong())


@pytest.mark.parametrize(
    "calculator, family",
    [
        (nn.SoapCalculator, "SOAP"),
        (nn.SoapTurboCalculator, "SOAPTurbo"),
        (nn.AcsfCalculator, "ACSF"),
        (nn.QUORLMlffCalculator, "QUORL-MLFF"),
        (nn.MtpCalculator, "MTP"),
        (nn.NepCalculator, "NEP"),
    ],
)
def test_calculator_refuses_none_options_by_name(calculator, family):
    with pytest.raises(RuntimeError) as info:
        calculator(None)
    assert type(info.value) is RuntimeError
    assert str(info.value) == f"{family} calculator options must not be None"


def test_errors_translate_with_their_messages():
    with pytest.raises(ValueError, match="^only fully periodic structures are supported$"):
        coulomb(pbc=np.array([[1, 1, 0]], np.int32))
    with pytest.raises(ValueError, match="^invalid StructureBatch array shapes$"):
        coulomb(offsets=np.zeros(0, np.int64))
    control = nn.ComputeControl()
    control.cancel()
    with pytest.raises(nn.CancelledError, match="^descriptor computation cancelled$") as info:
        try:
            nn.compute_matrix(*WATER, 3, "none", control=control)
        except RuntimeError:  # must not catch it
            pytest.fail("CancelledError caught as RuntimeError")
    assert isinstance(info.value, Exception)


def test_results_are_fresh_c_ordered_float64():
    a, b = coulomb(), coulomb()
    assert a.dtype == np.float64 and a.flags.c_contiguous and a.flags.owndata
    assert not np.shares_memory(a, b)
