"""Sine and Ewald matrices and the eigenspectrum against scalar references that
follow the kernels' operation order, compared to the last bit.

The references call the C math library through ctypes, so that sin, erfc,
hypot and friends round exactly as they do in the extension.
"""

import math

import numpy as np
import pytest

import _nimbrel_native as nn
from libm import libm_function
from structures import batch, random_triclinic

_fn = libm_function


sin, cos, exp, erfc, sqrt, log = (_fn(n, 1) for n in ("sin", "cos", "exp", "erfc", "sqrt", "log"))
hypot, pow_, copysign = (_fn(n, 2) for n in ("hypot", "pow", "copysign"))

PI = 3.141592653589793


def frame(cell):
    c = [float(x) for x in np.ravel(cell)]
    det = (c[0] * (c[4] * c[8] - c[5] * c[7]) - c[1] * (c[3] * c[8] - c[5] * c[6])) + c[2] * (c[3] * c[7] - c[4] * c[6])
    inv = [
        [(c[4] * c[8] - c[5] * c[7]) / det, (c[2] * c[7] - c[1] * c[8]) / det, (c[1] * c[5] - c[2] * c[4]) / det],
        [(c[5] * c[6] - c[3] * c[8]) / det, (c[0] * c[8] - c[2] * c[6]) / det, (c[2] * c[3] - c[0] * c[5]) / det],
        [(c[3] * c[7] - c[4] * c[6]) / det, (c[1] * c[6] - c[0] * c[7]) / det, (c[0] * c[4] - c[1] * c[3]) / det],
    ]
    return abs(det), inv, [c[0:3], c[3:6], c[6:9]]


def norm(v):
    return sqrt((v[0] * v[0] + v[1] * v[1]) + v[2] * v[2])


def frac(p, inv, k):
    return (p[0] * inv[0][k] + p[1] * inv[1][k]) + p[2] * inv[2][k]


def combine(f, a):
    return [(f[0] * a[0][c] + f[1] * a[1][c]) + f[2] * a[2][c] for c in range(3)]


def sine_reference(z, r, cell, exponent):
    _, inv, a = frame(cell)
    n = len(z)
    m = np.zeros((n, n))
    for i in range(n):
        for j in range(n):
            d = [float(r[i][c] - r[j][c]) for c in range(3)]
            s2 = [sin(PI * frac(d, inv, k)) ** 2 for k in range(3)]
            length = norm(combine(s2, a))
            m[i, j] = float(z[i]) * float(z[j]) / length if length > 1e-14 else 0.0
        m[i, i] = pow_(float(z[i]), exponent) * 0.5
    return m


def ewald_reference(z, r, cell, accuracy=1e-5, w=1.0, r_cut=0.0, g_cut=0.0, a=0.0):
    n = len(z)
    z = [float(x) for x in z]
    r = [[float(x) for x in p] for p in r]
    volume, inv, lat = frame(cell)
    alpha = a if a > 0 else 1.7724538509055159 * pow_(n * w / (volume * volume), 0.16666666666666666)
    if r_cut <= 0 and g_cut <= 0:
        big = sqrt(-log(accuracy))
        g_cut, r_cut = 2.0 * alpha * big, big / alpha
    wrapped = [combine([f - math.floor(f) for f in (frac(p, inv, k) for k in range(3))], lat) for p in r]
    b = [[6.283185307179586 * inv[c][k] for c in range(3)] for k in range(3)]
    reach = [
        max(math.ceil(g_cut / norm(b[k])), math.ceil(g_cut * norm(lat[k]) / 6.283185307179586)) + 1 for k in range(3)
    ]
    kept = []
    for i0 in range(-reach[0], reach[0] + 1):
        for i1 in range(-reach[1], reach[1] + 1):
            for i2 in range(-reach[2], reach[2] + 1):
                g = combine([i0, i1, i2], b)
                g2 = (g[0] * g[0] + g[1] * g[1]) + g[2] * g[2]
                if 1e-24 < g2 <= g_cut * g_cut:
                    kept.append((g, exp(-g2 / ((4.0 * alpha) * alpha)) / g2))
    real = [[0.0] * n for _ in range(n)]
    for j in range(n):
        bounds = []
        for k in range(3):
            f = frac(r[j], inv, k)
            e = r_cut * norm([inv[0][k], inv[1][k], inv[2][k]]) + 0.01
            bounds.append(range(math.floor(f - e), math.ceil(f + e)))
        shifts = [combine([t0, t1, t2], lat) for t0 in bounds[0] for t1 in bounds[1] for t2 in bounds[2]]
        for i in range(n):
            delta = [wrapped[i][c] - r[j][c] for c in range(3)]
            total = 0.0
            for t in shifts:
                x, y, q = t[0] + delta[0], t[1] + delta[1], t[2] + delta[2]
                d2 = (x * x + y * y) + q * q
                if 1e-16 < d2 <= r_cut * r_cut:
                    d = sqrt(d2)
                    total += erfc(alpha * d) / d
            real[i][j] = (total * z[i]) * z[j]
    recip = [[0.0] * n for _ in range(n)]
    for g, weight in kept:
        theta = [(g[0] * p[0] + g[1] * p[1]) + g[2] * p[2] for p in r]
        s, c = [sin(t) for t in theta], [cos(t) for t in theta]
        for k in range(n):
            for l in range(n):
                bracket = (s[l] + c[l]) * c[k] + (s[l] - c[l]) * s[k]
                recip[k][l] = (bracket * weight) * 0.7071067811865475 + recip[k][l]
    background = PI / (2.0 * volume * alpha * alpha)
    out = np.zeros((n, n))
    for k in range(n):
        for l in range(n):
            rec = ((recip[k][l] * ((12.566370614359172 / volume) * 1.4142135623730951)) * z[k]) * z[l]
            if k != l:
                out[k, l] = ((-background * 2.0) * z[k]) * z[l] + (rec + real[k][l])
            else:
                self_term = ((-alpha / 1.7724538509055159) * z[k]) * z[k]
                out[k, k] = (((-background * 2.0) * z[k]) * z[k] + (0.5 * (rec + real[k][k]) + self_term)) + z[k] * (
                    z[k] * background
                )
    return out


def eigenvalues_reference(m):
    """Householder reduction without transformations, then QL with implicit shifts."""
    n = len(m)
    a = [list(map(float, row)) for row in m]
    e = [0.0] * n
    for i in range(n - 1, 0, -1):
        l = i - 1
        scale = 0.0
        for k in range(l + 1):
            scale += abs(a[i][k])
        if scale == 0.0:
            e[i] = a[i][l]
            continue
        h = 0.0
        for k in range(l + 1):
            a[i][k] /= scale
            h += a[i][k] * a[i][k]
        f = a[i][l]
        g = -sqrt(h) if f > 0 else sqrt(h)
        e[i] = scale * g
        h -= f * g
        a[i][l] = f - g
        acc = 0.0
        for j in range(l + 1):
            g = 0.0
            for k in range(j + 1):
                g += a[j][k] * a[i][k]
            for k in range(j + 1, l + 1):
                g += a[k][j] * a[i][k]
            e[j] = g / h
            acc += e[j] * a[i][j]
        hh = acc / (h + h)
        for j in range(l + 1):
            f = a[i][j]
            e[j] = g = e[j] - hh * f
            for k in range(j + 1):
                a[j][k] -= f * e[k] + g * a[i][k]
    d = [a[i][i] for i in range(n)]
    e = e[1:] + [0.0]
    for l in range(n):
        for count in range(101):
            m_ = l
            while m_ < n - 1 and abs(e[m_]) + (abs(d[m_]) + abs(d[m_ + 1])) != abs(d[m_]) + abs(d[m_ + 1]):
                m_ += 1
            if m_ == l:
                break
            assert count < 100, "reference did not converge"
            g = (d[l + 1] - d[l]) / (2.0 * e[l])
            r = hypot(g, 1.0)
            g = d[m_] - d[l] + e[l] / (g + copysign(r, g))
            s = c = 1.0
            p = 0.0
            for i in range(m_ - 1, l - 1, -1):
                f, b = s * e[i], c * e[i]
                if abs(f) >= abs(g):
                    c = g / f
                    r = hypot(c, 1.0)
                    e[i + 1] = f * r
                    s = 1.0 / r
                    c *= s
                else:
                    s = f / g
                    r = hypot(s, 1.0)
                    e[i + 1] = g * r
                    c = 1.0 / r
                    s *= c
                g = d[i + 1] - p
                r = (d[i] - g) * s + 2.0 * c * b
                p = s * r
                d[i + 1] = g + p
                g = c * r - b
            d[l] -= p
            e[l] = g
            e[m_] = 0.0
    return d


def structure(seed, n_atoms):
    rng = np.random.default_rng(seed)
    z, r, cell = random_triclinic(rng, n_atoms, species=(1, 6, 8), skew=0.4)
    # Some atoms a few cells away: the sums read positions as given and wrapped.
    r = r + np.outer(rng.integers(-2, 3, n_atoms), cell[rng.integers(0, 3)])
    return z, r, cell


def matrix(s, kind, **kw):
    n = len(s[0])
    return nn.compute_matrix(*batch([s]), n, "none", kind=kind, **kw)[0].reshape(n, n)


@pytest.mark.parametrize("seed, n_atoms", [(1, 1), (2, 3), (3, 4)])
@pytest.mark.parametrize("kw", [{}, dict(accuracy=1e-8, w=3.0), dict(r_cut=4.0, g_cut=3.0, a=0.7)])
def test_ewald_matrix_to_the_last_bit(seed, n_atoms, kw):
    s = structure(seed, n_atoms)
    assert matrix(s, 1, **kw).tobytes() == ewald_reference(*s, **kw).tobytes()


@pytest.mark.parametrize("seed, n_atoms", [(4, 2), (5, 6)])
def test_sine_matrix_to_the_last_bit(seed, n_atoms):
    s = structure(seed, n_atoms)
    assert matrix(s, 0, exponent=2.4).tobytes() == sine_reference(*s, 2.4).tobytes()


@pytest.mark.parametrize("kind", [0, 1, 2])
@pytest.mark.parametrize("seed, n_atoms", [(6, 2), (7, 5), (8, 8)])
def test_eigenspectrum_to_the_last_bit(kind, seed, n_atoms):
    s = structure(seed, n_atoms)
    full = matrix(s, kind)
    got = nn.compute_matrix(*batch([s]), n_atoms + 1, "eigenspectrum", kind=kind)[0]
    want = sorted(eigenvalues_reference(full), key=lambda x: (-abs(x), -x)) + [0.0]
    assert got.tobytes() == np.array(want).tobytes()


def reference_row(full, n_atoms_max):
    lam = sorted(eigenvalues_reference(full), key=lambda x: (-abs(x), -x))
    return np.array(lam + [0.0] * (n_atoms_max - len(lam)))


EIGENSPECTRUM_CALLS = {
    "coulomb": lambda b, n_max, c: nn.compute_coulomb_matrix(*b, n_max, "eigenspectrum", control=c),
    "sine": lambda b, n_max, c: nn.compute_matrix(*b, n_max, "eigenspectrum", kind=0, control=c),
    "ewald": lambda b, n_max, c: nn.compute_matrix(*b, n_max, "eigenspectrum", kind=1, control=c),
    "coulomb kind": lambda b, n_max, c: nn.compute_matrix(*b, n_max, "eigenspectrum", kind=2, control=c),
    "ewald one pass": lambda b, n_max, c: nn.compute_matrix(*b, n_max, "eigenspectrum", kind=3, control=c),
}
NONE_KIND = {"coulomb": 2, "sine": 0, "ewald": 1, "coulomb kind": 2, "ewald one pass": 3}


@pytest.mark.parametrize("call", EIGENSPECTRUM_CALLS, ids=list(EIGENSPECTRUM_CALLS))
def test_every_row_of_a_batch_is_its_own_eigenspectrum_to_the_last_bit(call):
    # Neighbouring structures share solver runs: sizes that pair, one that is
    # too small to (and so shifts the pairing), an odd count.
    sizes = [5, 7, 1, 6, 2, 8, 3]
    structures = [structure(20 + k, n) for k, n in enumerate(sizes)]
    n_max = 9
    got = EIGENSPECTRUM_CALLS[call](batch(structures), n_max, None)
    for row, s in zip(got, structures):
        assert row.tobytes() == reference_row(matrix(s, NONE_KIND[call]), n_max).tobytes()


@pytest.mark.parametrize("call", ["coulomb", "coulomb kind"])
@pytest.mark.parametrize("bad", [0, 1, 2])
def test_a_solver_failure_in_a_batch_stops_at_its_own_structure(call, bad):
    # Two coincident atoms make the Coulomb matrix infinite, which the solver
    # cannot reduce; the structures before it still count as done.
    structures = [structure(30 + k, 4) for k in range(3)]
    z, r, cell = structures[bad]
    r = r.copy()
    r[1] = r[0]
    structures[bad] = (z, r, cell)
    control = nn.ComputeControl()
    with pytest.raises(RuntimeError, match="^symmetric eigensolver failed to converge$"):
        EIGENSPECTRUM_CALLS[call](batch(structures), 4, control)
    assert (control.completed(), control.total()) == (bad, 3)
