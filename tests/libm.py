"""The C math library through ctypes, for scalar references that must call
the same exp, erf, pow and friends as the kernels do."""

import ctypes
import ctypes.util

import pytest

_path = ctypes.util.find_library("m")
if _path is None:
    pytest.skip("C math library not found", allow_module_level=True)
_libm = ctypes.CDLL(_path)


def libm_function(name, arity):
    f = getattr(_libm, name)
    f.restype = ctypes.c_double
    f.argtypes = [ctypes.c_double] * arity
    return f
