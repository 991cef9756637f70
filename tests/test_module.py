import importlib
import subprocess
import sys
import threading

import numpy as np
import pytest

import _nimbrel_native as nn

# The module namespace, in definition order.
NAMESPACE = [
    "CancelledError", "ComputeControl",
    "build_neighbor_graph", "compute_coulomb_matrix", "compute_matrix", "compute_mbtr",
    "compute_ead", "compute_pyxtal", "compute_featomic_atomic_composition",
    "compute_featomic_sorted_distances", "compute_featomic_neighbor_list",
    "compute_featomic_spherical", "compute_featomic_spherical_by_pair",
    "SoapCalculator", "SoapTurboCalculator", "AcsfCalculator", "QUORLMlffCalculator",
    "MtpCalculator", "NepCalculator",
    "SoapOptions", "QUORLMlffOptions", "SoapTurboOptions", "AcsfOptions", "MtpOptions",
    "NepOptions",
]


def test_docstring_and_names_in_order():
    assert nn.__doc__ == "Nimbrel periodic SOAP and ACSF CPU descriptors"
    defined = [name for name in nn.__dict__ if not name.startswith("__")]
    # Every name the module defines is one of the namespace, in namespace order.
    assert defined == [name for name in NAMESPACE if name in defined]
    assert defined[:2] == ["CancelledError", "ComputeControl"]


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

    @pytest.mark.parametrize("call", [
        lambda c: c.reset(2.5),
        lambda c: c.reset(total=3),
        lambda c: c.reset(),
        lambda c: c.reset("3"),
        lambda c: c.reset(2**63),
    ])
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
