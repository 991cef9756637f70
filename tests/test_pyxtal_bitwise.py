"""compute_pyxtal rows against scalar references that follow the kernels'
operation order, compared to the last bit.

The references call the C math library through ctypes, so that tgamma,
lgamma, hypot and friends round exactly as they do in the extension, and take
their pair order from build_neighbor_graph, the same search the kernels use.
"""

import functools
import struct

import numpy as np
import pytest

import _nimbrel_native as nn
from libm import libm_function
from structures import batch, random_triclinic

_fn = libm_function


sin, cos, exp, log, sqrt, sinh, cosh, tgamma, lgamma, asinh = (
    _fn(n, 1) for n in ("sin", "cos", "exp", "log", "sqrt", "sinh", "cosh", "tgamma", "lgamma", "asinh")
)
hypot, atan2, pow_ = (_fn(n, 2) for n in ("hypot", "atan2", "pow"))

PI = 3.141592653589793
ROUNDOFF = 2.0**-53


def tdiv(a, b):
    """Integer division truncating toward zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def pairs(z, r, cell, cutoff):
    offsets, nbrs, shifts, disp, d2 = nn.build_neighbor_graph(z, r, cell, np.ones(3, np.int32), cutoff)
    for i in range(len(z)):
        yield (
            i,
            [
                (int(nbrs[e]), tuple(int(s) for s in shifts[e]), [float(v) for v in disp[e]], float(d2[e]))
                for e in range(offsets[i], offsets[i + 1])
            ],
        )


# ---------------------------------------------------------------- SO(3)


def jacobi_inverse_sqrt(s, n):
    a = [row[:] for row in s]
    v = [[1.0 if i == j else 0.0 for j in range(n)] for i in range(n)]
    for _ in range(100 * n * n):
        p, q, largest = 0, 1, 0.0
        for i in range(n):
            for j in range(i + 1, n):
                if abs(a[i][j]) > largest:
                    largest, p, q = abs(a[i][j]), i, j
        if largest < 1e-15:
            break
        theta = 0.5 * atan2(2.0 * a[p][q], a[q][q] - a[p][p])
        c, sn = cos(theta), sin(theta)
        for k in range(n):
            kp, kq = a[k][p], a[k][q]
            a[k][p], a[k][q] = c * kp - sn * kq, sn * kp + c * kq
        for k in range(n):
            pk, qk = a[p][k], a[q][k]
            a[p][k], a[q][k] = c * pk - sn * qk, sn * pk + c * qk
        for k in range(n):
            kp, kq = v[k][p], v[k][q]
            v[k][p], v[k][q] = c * kp - sn * kq, sn * kp + c * kq
    w = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(n):
            total = 0.0
            for k in range(n):
                total += v[i][k] * v[j][k] / sqrt(a[k][k])
            w[i][j] = total
    return w


def so3_table(n, lmax, rc, alpha):
    s = [
        [
            sqrt(float(2 * a + 5) * (2 * a + 6) * (2 * a + 7) * (2 * b + 5) * (2 * b + 6) * (2 * b + 7))
            / (float(a + b + 5) * (a + b + 6) * (a + b + 7))
            for b in range(1, n + 1)
        ]
        for a in range(1, n + 1)
    ]
    w = jacobi_inverse_sqrt(s, n)
    nq = 10 * (n + lmax + 1)
    norm = [sqrt(2.0 * pow_(rc, 2 * a + 7) / (float(2 * a + 5) * (2 * a + 6) * (2 * a + 7))) for a in range(1, n + 1)]
    radii, weights, bare = [], [[0.0] * nq for _ in range(n)], [[0.0] * nq for _ in range(n)]
    for q in range(1, nq + 1):
        x = cos((2.0 * q - 1.0) * PI / (2.0 * nq))
        rq = (x + 1.0) * rc / 2.0
        radii.append(rq)
        phi = [pow_(rc - rq, a + 2) / norm[a - 1] for a in range(1, n + 1)]
        cheb, r2 = sqrt(max(1.0 - x * x, 0.0)), rq * rq
        gauss = exp(-alpha * r2)
        for k in range(n):
            g = 0.0
            for a in range(n):
                g += w[k][a] * phi[a]
            weights[k][q - 1] = g * cheb * r2 * gauss * (PI / nq) * (rc / 2.0)
            bare[k][q - 1] = g * cheb * r2 * (PI / nq) * (rc / 2.0)
    return radii, weights, bare


def harmonics(x, y, z, lmax):
    out = {(l, m): (0.0, 0.0) for l in range(lmax + 1) for m in range(-l, l + 1)}
    rho = sqrt(x * x + y * y + z * z)
    if rho <= 2.0**-52:
        out[0, 0] = (1.0 / (2.0 * sqrt(PI)), 0.0)
        return out
    ct, st, phi = z / rho, hypot(x, y) / rho, atan2(y, x)
    p = {}
    for m in range(lmax + 1):
        p[m, m] = 1.0 if m == 0 else -(2.0 * m - 1.0) * st * p[m - 1, m - 1]
        if m + 1 <= lmax:
            p[m + 1, m] = (2.0 * m + 1.0) * ct * p[m, m]
        for l in range(m + 2, lmax + 1):
            p[l, m] = ((2.0 * l - 1.0) * ct * p[l - 1, m] - (1.0 * l + m - 1.0) * p[l - 2, m]) / (1.0 * l - m)
    for l in range(lmax + 1):
        for m in range(l + 1):
            k = sqrt((2.0 * l + 1.0) / (4.0 * PI) * exp(lgamma(l - m + 1.0) - lgamma(l + m + 1.0)))
            kp = k * p[l, m]
            v = (kp * cos(m * phi), kp * sin(m * phi))
            out[l, m] = v
            if m > 0:
                out[l, -m] = (v[0], -v[1]) if m % 2 == 0 else (-v[0], v[1])
    return out


def bessel(x, lmax, scaled=False):
    ax = abs(x)
    if ax < 1.0:
        out = []
        for l in range(lmax + 1):
            t = exp(l * log(max(ax, 2.2250738585072014e-308)) + log(sqrt(PI)) - (l + 1.0) * log(2.0) - lgamma(l + 1.5))
            total = t
            for k in range(80):
                t = t * (x * x) / ((float(l + k) + 1.5) * (4.0 * k + 4.0))
                total += t
                if abs(t) <= 1e-16 * abs(total):
                    break
            out.append(total)
        if scaled:
            e = exp(-ax)
            out = [v * e for v in out]
        return out
    if scaled:
        e = exp(-2.0 * ax)
        sh, ch = (1.0 - e) / 2.0, (1.0 + e) / 2.0
    else:
        sh, ch = sinh(ax), cosh(ax)
    x2 = x * x
    out = [sh / ax, (ax * ch - sh) / x2]
    cells = downward_cells(lmax)
    cell = bessel_cell(ax)
    first, anchor, top = cells[cell] if cell < len(cells) else (lmax + 1, None, None)
    for l in range(1, first - 1):
        out.append(out[l - 1] - (2.0 * l + 1.0) / ax * out[l])
    if first <= lmax:
        bessel_from_ratios(ax, lmax, first, anchor, top, out)
    return out[: lmax + 1]


def bessel_cell(ax):
    """16 cells to an octave of |x| >= 1: exponent and four mantissa bits."""
    return (struct.unpack("<Q", struct.pack("<d", ax))[0] >> 48) - (1023 << 4)


def bessel_cell_start(cell):
    return struct.unpack("<d", struct.pack("<Q", (cell + (1023 << 4)) << 48))[0]


@functools.lru_cache(maxsize=None)
def downward_cells(lmax):
    """Per cell (first degree from the downward ratios, degree they are
    normalised to, start of the downward recurrence), while the cell's lower
    end needs one: the running error estimate of the upward recurrence in the
    scaled forms passes 2^-40 of the value (never below degree 4); the anchor
    is the highest degree below whose estimates all stay within 2^-46."""
    cells = []
    if lmax < 4:
        return cells
    reach = 4.0 * lmax + 64.0
    cell = 0
    while True:
        low = bessel_cell_start(cell)
        if 45.0 * low > reach * reach:
            break
        e2 = exp(-2.0 * low)
        sh, ach, x2 = (1.0 - e2) / 2.0, low * ((1.0 + e2) / 2.0), low * low
        below, at = sh / low, (ach - sh) / x2
        e_below, e = 2.0 * ROUNDOFF * abs(below), 2.0 * ROUNDOFF * (abs(ach) + abs(sh)) / x2
        first, anchored = lmax + 1, e <= 2.0**-46 * abs(at)
        anchor = 1 if anchored else 0
        for l in range(1, lmax):
            step = (2.0 * l + 1.0) / low
            t = step * at
            above = below - t
            e_above = e_below + step * e + 2.0 * ROUNDOFF * (abs(t) + abs(above))
            if not e_above <= 2.0**-40 * abs(above) and first > lmax:
                first = max(l + 1, 4)
            if l + 1 >= first:
                break
            anchored = anchored and e_above <= 2.0**-46 * abs(above)
            if anchored:
                anchor = l + 1
            below, at, e_below, e = at, above, e, e_above
        if first > lmax:
            break
        high = bessel_cell_start(cell + 1)
        k, decay = lmax, 0.0
        while decay < 40.0:
            k += 1
            decay += 2.0 * asinh((k - 0.5) / high)
        cells.append((first, min(anchor, first - 1), k - 1))
        cell += 1
    return cells


def bessel_from_ratios(ax, lmax, first, anchor, top, out):
    out.extend([0.0] * (lmax + 1 - len(out)))
    inverse = 1.0 / ax
    above, f, kept = 0.0, 1.0, 0.0
    for k in range(top, anchor, -1):
        below = above + (2.0 * k + 1.0) * inverse * f
        if first <= k <= lmax:
            out[k] = f / below
        if k == first - 1:
            kept = f
        above, f = f, below
        if f > 2.0**600:
            above, f, kept = above * 2.0**-600, f * 2.0**-600, kept * 2.0**-600
    v = out[anchor] if first - 1 == anchor else out[anchor] * (kept / f)
    for k in range(first, lmax + 1):
        v *= out[k]
        out[k] = v


def so3_reference(z, r, cell, n, lmax, rc, alpha, weight_on):
    radii, weights, bare = so3_table(n, lmax, rc, alpha)
    rows = []
    for i, entries in pairs(z, r, cell, rc):
        c = {(k, l, m): (0.0, 0.0) for k in range(n) for l in range(lmax + 1) for m in range(-l, l + 1)}
        for j, _, d, d2 in entries:
            rr = sqrt(max(d2, 0.0))
            if not (0.0 < rr < rc):
                continue
            w = float(z[j]) if (not weight_on or z[j] == z[i]) else -float(z[j])
            y = harmonics(*d, lmax)

            def integrals(scaled):
                out = [[0.0] * (lmax + 1) for _ in range(n)]
                for q, rq in enumerate(radii):
                    x = 2.0 * alpha * rr * rq
                    b = bessel(x, lmax, scaled)
                    gauss = exp(-alpha * ((rr - rq) * (rr - rq))) if scaled else None
                    for k in range(n):
                        g = bare[k][q] * gauss if scaled else weights[k][q]
                        for l in range(lmax + 1):
                            out[k][l] += g * b[l]
                return out

            fc = 0.5 * (cos(PI * rr / rc) + 1.0)
            big_i = integrals(False)
            f = fc * exp(-alpha * (rr * rr)) * (4.0 * PI) * w
            if not np.isfinite(big_i).all():
                big_i = integrals(True)
                f = fc * (4.0 * PI) * w
            for k in range(n):
                for l in range(lmax + 1):
                    s = big_i[k][l] * f * sqrt(2.0 * sqrt(2.0) * PI / sqrt(2.0 * l + 1.0))
                    for m in range(-l, l + 1):
                        re, im = c[k, l, m]
                        c[k, l, m] = (re + s * y[l, m][0], im + s * y[l, m][1])
        row = [0.0] * ((lmax + 1) * n * (n + 1) // 2)
        for a in range(n):
            for b in range(a + 1):
                for l in range(lmax + 1):
                    total = 0.0
                    for m in range(-l, l + 1):
                        total += c[a, l, m][0] * c[b, l, m][0] + c[a, l, m][1] * c[b, l, m][1]
                    row[(a * (a + 1) // 2 + b) * (lmax + 1) + l] = total
        rows.append(row)
    return np.array(rows)


# ---------------------------------------------------------------- SO(4)


def mul(a, b):
    return (a[0] * b[0] - a[1] * b[1], a[0] * b[1] + a[1] * b[0])


def factorial(n):
    return tgamma(n + 1.0)


@functools.lru_cache(maxsize=None)
def clebsch_gordan(j1, j2, j, ma1, ma2):
    aa2, bb2 = 2 * ma1 - j1, 2 * ma2 - j2
    cc2 = aa2 + bb2
    if (j + cc2) % 2 != 0 or not 0 <= tdiv(j + cc2, 2) <= j:
        return 0.0
    lo = max(0, -tdiv(j - j2 + aa2, 2), -tdiv(j - j1 - bb2, 2))
    hi = min(tdiv(j1 + j2 - j, 2), tdiv(j1 - aa2, 2), tdiv(j2 + bb2, 2))
    total = 0.0
    for zz in range(lo, hi + 1):
        den = (
            factorial(zz)
            * factorial(tdiv(j1 + j2 - j, 2) - zz)
            * factorial(tdiv(j1 - aa2, 2) - zz)
            * factorial(tdiv(j2 + bb2, 2) - zz)
            * factorial(tdiv(j - j2 + aa2, 2) + zz)
            * factorial(tdiv(j - j1 - bb2, 2) + zz)
        )
        total += (1.0 if zz % 2 == 0 else -1.0) / den
    delta = sqrt(
        factorial(tdiv(j1 + j2 - j, 2))
        * factorial(tdiv(j1 - j2 + j, 2))
        * factorial(tdiv(-j1 + j2 + j, 2))
        / factorial(tdiv(j1 + j2 + j, 2) + 1)
    )
    f = sqrt(
        factorial(tdiv(j1 + aa2, 2))
        * factorial(tdiv(j1 - aa2, 2))
        * factorial(tdiv(j2 + bb2, 2))
        * factorial(tdiv(j2 - bb2, 2))
        * factorial(tdiv(j + cc2, 2))
        * factorial(tdiv(j - cc2, 2))
        * (j + 1.0)
    )
    return delta * total * f


def u_blocks(x, y, z, rho, rc, rmin0, rfac0, jmax):
    theta0 = (rho - rmin0) * rfac0 * PI / (rc - rmin0)
    c0, s0 = cos(theta0), sin(theta0)
    a_conj = (c0, (z / rho) * s0)
    b_conj = (y * s0 / rho, -(-x * s0 / rho))
    u = [[[(1.0, 0.0)]]]
    for j in range(1, jmax + 1):
        prev = u[j - 1]
        blk = [[None] * (j + 1) for _ in range(j + 1)]
        for mb in range(j // 2 + 1):
            for ma in range(j + 1):
                v = (0.0, 0.0)
                if ma < j:
                    f = sqrt((j - ma) / (j - mb))
                    v = mul((f * a_conj[0], f * a_conj[1]), prev[mb][ma])
                if ma > 0:
                    f = sqrt(ma / (j - mb))
                    t = mul((f * b_conj[0], f * b_conj[1]), prev[mb][ma - 1])
                    v = (v[0] - t[0], v[1] - t[1])
                blk[mb][ma] = v
        for mb in range(j // 2 + 1):
            for ma in range(j + 1):
                re, im = blk[mb][ma][0], -blk[mb][ma][1]
                blk[j - mb][j - ma] = (re, im) if (ma + mb) % 2 == 0 else (-re, -im)
        u.append(blk)
    return u


def magnetic(m, j1, j2, j):
    first = max(0, tdiv(2 * m - j - j2 + j1, 2))
    last = tdiv(2 * m - j - (2 * first - j1) + j2, 2)
    return first, last, min(j1, tdiv(2 * m - j + j2 + j1, 2)) - first + 1


def so4_reference(
    z,
    r,
    cell,
    kind,
    jmax,
    triples,
    cutoff,
    rfac0=1.0,
    rmin0=0.0,
    rcutfac=1.0,
    weight_scale=1.0,
    normalize_u=False,
    weights=(),
    radii=(),
):
    search = cutoff
    if kind == 3 and radii:
        search = 2.0 * max(radii) * rcutfac
    rows = []
    for i, entries in pairs(z, r, cell, search):
        self_w = float(z[i]) if kind == 1 else 1.0
        big = [
            [[(self_w if a == b else 0.0, 0.0) for b in range(j + 1)] for a in range(j + 1)] for j in range(jmax + 1)
        ]
        for j, shift, d, d2 in entries:
            if j == i and shift == (0, 0, 0):
                continue
            rr = sqrt(max(d2, 0.0))
            if rr <= 1e-8:
                continue
            rc = (radii[i] + radii[j]) * rcutfac if radii else cutoff
            if rr > rc:
                continue
            u = u_blocks(*d, rr, rc, rmin0, rfac0, jmax)
            fc = 1.0 if rr <= rmin0 else 0.5 * (cos(PI * (rr - rmin0) / (rc - rmin0)) + 1.0)
            w = float(z[j]) if kind == 1 else (weights[j] if weights else weight_scale)
            fw = fc * w
            for jj in range(jmax + 1):
                for a in range(jj + 1):
                    for b in range(jj + 1):
                        big[jj][a][b] = (big[jj][a][b][0] + fw * u[jj][a][b][0], big[jj][a][b][1] + fw * u[jj][a][b][1])
        if normalize_u:
            for jj in range(jmax + 1):
                f = 4.0 * PI / sqrt(jj + 1.0)
                big[jj] = [[(f * v[0], f * v[1]) for v in row] for row in big[jj]]
        row = []
        for j1, j2, j in triples:
            if (j1 + j2 + j) % 2:
                row.append(0.0)
                continue
            zz = {}
            for mb in range(j // 2 + 1):
                b1, b2, nb = magnetic(mb, j1, j2, j)
                for ma in range(j + 1):
                    a1, a2, na = magnetic(ma, j1, j2, j)
                    total = (0.0, 0.0)
                    if na >= 1:
                        for ib in range(nb):
                            inner = (0.0, 0.0)
                            for ia in range(na):
                                cg = clebsch_gordan(j1, j2, j, a1 + ia, a2 - ia)
                                u1 = big[j1][b1 + ib][a1 + ia]
                                t = mul((cg * u1[0], cg * u1[1]), big[j2][b2 - ib][a2 - ia])
                                inner = (inner[0] + t[0], inner[1] + t[1])
                            cg = clebsch_gordan(j1, j2, j, b1 + ib, b2 - ib)
                            total = (total[0] + cg * inner[0], total[1] + cg * inner[1])
                    zz[mb, ma] = total

            def dot(mb, ma):
                u = big[j][mb][ma]
                return u[0] * zz[mb, ma][0] + u[1] * zz[mb, ma][1]

            total = 0.0
            for mb in range(j // 2 + 1):
                if 2 * mb < j:
                    for ma in range(j + 1):
                        total += dot(mb, ma)
            if j % 2 == 0:
                half = 0.0
                for ma in range(j // 2):
                    half += dot(j // 2, ma)
                total += half + 0.5 * dot(j // 2, j // 2)
            row.append(2.0 * total)
        rows.append(row)
    return np.array(rows)


def triple_list(jmax, diagonal, snap):
    if snap and diagonal == 2:
        return [(j, j, j) for j in range(jmax + 1)]
    out = []
    for j1 in range(jmax + 1):
        for j2 in range(j1 + 1):
            for j in range(j1 - j2, min(jmax, j1 + j2) + 1, 2):
                keep = j >= j1 if (not snap or diagonal == 3) else (j1 == j2 if diagonal == 1 else True)
                if keep:
                    out.append((j1, j2, j))
    return out


# ---------------------------------------------------------------- cases


def small_structure():
    z, r, cell = random_triclinic(np.random.default_rng(11), 4, species=(1, 6, 8), volume_per_atom=7.0)
    # a fifth atom close to the first, inside rmin0 below
    return np.append(z, 1).astype(np.int32), np.vstack([r, r[0] + [0.25, -0.2, 0.1]]), cell


@pytest.mark.parametrize(
    "kw",
    [
        dict(n_max=3, l_max=3, cutoff=3.0, alpha=1.3, weight_on=True),
        dict(n_max=2, l_max=4, cutoff=2.5, alpha=0.7, weight_on=False),
        # Bessel functions beyond the double range on the far pairs
        dict(n_max=2, l_max=2, cutoff=3.0, alpha=60.0, weight_on=False),
        # degrees where the upward recurrence gives way to the downward ratios
        dict(n_max=2, l_max=12, cutoff=3.0, alpha=1.0, weight_on=False),
        dict(n_max=1, l_max=9, cutoff=3.0, alpha=60.0, weight_on=True),
    ],
)
def test_so3_rows_match_the_scalar_reference_bit_for_bit(kw):
    z, r, cell = small_structure()
    got = nn.compute_pyxtal(*batch([(z, r, cell)]), kind=0, **kw)
    ref = so3_reference(z, r, cell, kw["n_max"], kw["l_max"], kw["cutoff"], kw["alpha"], kw["weight_on"])
    assert np.isfinite(got).all()
    assert np.array_equal(got, ref)


@pytest.mark.parametrize(
    "kw",
    [
        dict(kind=1, l_max=2, cutoff=3.0, rfac0=0.99363),
        dict(kind=2, l_max=2, cutoff=3.0, rmin0=0.5, normalize_u=True, weight_scale=0.8),
        dict(
            kind=2,
            l_max=1,
            cutoff=3.0,
            rmin0=0.2,
            neighbor_weights=[0.5, 1.5, -1.0, 2.0, 0.25],
            neighbor_radii=[1.2, 1.0, 0.9, 1.4, 0.6],
            rcutfac=1.1,
        ),
        dict(kind=3, twojmax=5, diagonal=0, cutoff=3.0, rfac0=0.9, neighbor_radii=[1.2, 1.0, 0.9, 1.4, 0.6]),
        dict(kind=3, twojmax=4, diagonal=2, cutoff=2.8),
    ],
)
def test_so4_rows_match_the_scalar_reference_bit_for_bit(kw):
    z, r, cell = small_structure()
    got = nn.compute_pyxtal(*batch([(z, r, cell)]), **kw)
    kind = kw["kind"]
    snap = kind == 3
    jmax = kw["twojmax"] if snap else 2 * kw["l_max"]
    triples = triple_list(jmax, kw.get("diagonal", 3), snap)
    ref = so4_reference(
        z,
        r,
        cell,
        kind,
        jmax,
        triples,
        kw["cutoff"],
        rfac0=kw.get("rfac0", 1.0),
        rmin0=kw.get("rmin0", 0.0),
        rcutfac=kw.get("rcutfac", 1.0),
        weight_scale=kw.get("weight_scale", 1.0),
        normalize_u=kw.get("normalize_u", False),
        weights=kw.get("neighbor_weights", []),
        radii=kw.get("neighbor_radii", []),
    )
    assert got.shape == ref.shape and np.abs(got).max() > 0
    assert np.array_equal(got, ref)
