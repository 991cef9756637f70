"""A control shared with a thread that cancels and resets it at any moment
(as two calls that share one control do when each resets it): every call
either raises CancelledError or returns exactly the undisturbed rows."""

import threading
import time

import numpy as np
import pytest

import _nimbrel_native as nn
from nep_models import load
from soap_reference import soap_options
from structures import batch, random_triclinic
from test_acsf import make_options
from test_mtp_calculator import builtin as mtp_builtin
from test_nep_calculator import two_species_model
from test_quorl_mlff import calculator as quorl_calculator
from test_soap_turbo import options as soap_turbo_options


def structures(count, n_atoms, seed=0):
    rng = np.random.default_rng(seed)
    return [random_triclinic(rng, n_atoms, species=(1, 8), volume_per_atom=9.0) for _ in range(count)]


def unwrapped(count, n_atoms, cells_away=6):
    """Atoms moved by whole cells, as in an unwrapped trajectory frame: the
    search takes its wrapped route."""
    rng = np.random.default_rng(5)
    out = []
    for numbers, positions, cell in structures(count, n_atoms):
        out.append((numbers, positions + rng.integers(-cells_away, cells_away + 1, (n_atoms, 3)) @ cell, cell))
    return out


def soap(count, n_atoms, **flags):
    calc = nn.SoapCalculator(soap_options(lmax=4, n=4))
    args = batch(structures(count, n_atoms))
    return lambda control: calc.compute(*args, control, **flags)


def acsf(count, n_atoms, num_threads, spread=False):
    calc = nn.AcsfCalculator(
        make_options([1, 8], r_cut=5.0, g2=[(0.5, 1.0)], g4=[(0.1, 2.0, 1.0)], num_threads=num_threads)
    )
    args = batch((unwrapped if spread else structures)(count, n_atoms))
    return lambda control: calc.compute(*args, control)


def nep(num_threads, tmp_path):
    calc = load(two_species_model(tmp_path)[0], num_threads)
    args = batch(structures(6, 40))
    return lambda control: calc.compute(*args, control)


def matrix(kind, count=12, n_atoms=12, **kw):
    args = batch(structures(count, n_atoms))
    if kind == "coulomb":
        return lambda control: nn.compute_coulomb_matrix(*args, n_atoms, "sorted_l2", control=control)
    return lambda control: nn.compute_matrix(*args, n_atoms, "eigenspectrum", kind=kind, control=control, **kw)


def calculator(calc, count, n_atoms):
    args = batch(structures(count, n_atoms))
    return lambda control: calc.compute(*args, control)


def function(fn, count, n_atoms, spread=False, **kw):
    args = batch((unwrapped if spread else structures)(count, n_atoms))
    return lambda control: fn(*args, control=control, **kw)


ENTRY_POINTS = {
    "soap-one-structure": lambda tmp: soap(1, 60, inner_average=False),
    "soap-one-structure-averaged": lambda tmp: soap(1, 60, inner_average=False, outer_average=True),
    "soap-several": lambda tmp: soap(8, 12, inner_average=False),
    "soap-several-inner-average": lambda tmp: soap(8, 12),
    "soap-several-outer-average": lambda tmp: soap(8, 12, inner_average=False, outer_average=True),
    "acsf-one-structure": lambda tmp: acsf(1, 200, 0),
    "acsf-one-structure-single-pass": lambda tmp: acsf(1, 200, 1),
    "acsf-several": lambda tmp: acsf(10, 30, 0),
    "acsf-unwrapped-one-structure": lambda tmp: acsf(1, 150, 0, spread=True),
    "acsf-unwrapped-single-pass": lambda tmp: acsf(1, 150, 1, spread=True),
    "mbtr-unwrapped-pruned": lambda tmp: function(nn.compute_mbtr, 1, 40, spread=True, species=[1, 8], local=True),
    "nep-whole-batch": lambda tmp: nep(0, tmp),
    "nep-per-structure": lambda tmp: nep(1, tmp),
    "coulomb-matrix": lambda tmp: matrix("coulomb", count=40, n_atoms=30),
    "sine-matrix": lambda tmp: matrix(0, count=100, n_atoms=10),
    "ewald-two-pass": lambda tmp: matrix(1, accuracy=1e-6),
    "coulomb-kind": lambda tmp: matrix(2, count=40, n_atoms=30),
    "ewald-one-pass": lambda tmp: matrix(3, accuracy=1e-6),
    "mtp-builtin": lambda tmp: calculator(mtp_builtin((1, 8), max_dist=4.0), 8, 20),
    "soap-turbo": lambda tmp: calculator(nn.SoapTurboCalculator(soap_turbo_options()), 8, 12),
    "quorl-mlff": lambda tmp: calculator(quorl_calculator([1, 8]), 8, 20),
    "ead": lambda tmp: function(nn.compute_ead, 12, 20, max_degree=2, cutoff=5.0, eta=[0.5], rs=[1.0]),
    "mbtr-two-body": lambda tmp: function(nn.compute_mbtr, 12, 12, species=[1, 8]),
    "mbtr-local-three-body": lambda tmp: function(nn.compute_mbtr, 8, 10, species=[1, 8], geometry=3, local=True),
    "pyxtal-so3": lambda tmp: function(nn.compute_pyxtal, 12, 12, cutoff=4.0),
    "pyxtal-so4": lambda tmp: function(nn.compute_pyxtal, 8, 10, cutoff=4.0, kind=2),
}


@pytest.mark.parametrize("name", ENTRY_POINTS)
def test_cancel_and_reset_from_another_thread(name, tmp_path):
    call = ENTRY_POINTS[name](tmp_path)
    want = call(None)
    control, stop = nn.ComputeControl(), threading.Event()

    def toggle():
        # One cancel in 64 stands for a moment, so that even a call with
        # few cancel points meets one; the others are cleared at once.
        count = 0
        while not stop.is_set():
            control.cancel()
            if count % 64 == 0:
                time.sleep(0.00005)
            control.reset(0)
            count += 1
            time.sleep(0.0002)

    toggler = threading.Thread(target=toggle)
    toggler.start()
    outcomes = []
    try:
        # A twentieth of a second is usually plenty; a slow build keeps going
        # until at least one call has met a cancellation.
        start = time.monotonic()
        while (
            time.monotonic() < start + 0.05 or len(outcomes) < 3 or "cancelled" not in outcomes
        ) and time.monotonic() < start + 3.0:
            try:
                got = call(control)
            except nn.CancelledError:
                outcomes.append("cancelled")
                continue
            np.testing.assert_array_equal(got, want)
            outcomes.append("returned")
    finally:
        stop.set()
        toggler.join()
    assert "cancelled" in outcomes


def test_two_calls_resetting_one_control():
    """Each call resets the control it shares with the other; a cancel in
    between may be cleared by the other's reset, but no call may return a
    row it skipped."""
    calc_a = nn.AcsfCalculator(make_options([1, 8], r_cut=5.0, g2=[(0.5, 1.0)]))
    calc_b = nn.SoapCalculator(soap_options())
    args_a, args_b = batch(structures(10, 30, seed=1)), batch(structures(6, 10, seed=2))
    want_a, want_b = calc_a.compute(*args_a), calc_b.compute(*args_b)
    control, stop, failures = nn.ComputeControl(), threading.Event(), []

    def worker(calc, args, want):
        try:
            while not stop.is_set():
                try:
                    np.testing.assert_array_equal(calc.compute(*args, control), want)
                except nn.CancelledError:
                    pass
        except BaseException as exc:  # noqa: BLE001 - handed back to the test
            failures.append(exc)

    workers = [threading.Thread(target=worker, args=w) for w in ((calc_a, args_a, want_a), (calc_b, args_b, want_b))]
    for w in workers:
        w.start()
    deadline = time.monotonic() + 0.1
    while time.monotonic() < deadline:
        control.cancel()
        time.sleep(0.0003)
    stop.set()
    for w in workers:
        w.join()
    assert not failures, failures[0]
