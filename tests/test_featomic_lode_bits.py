"""LODE rows against a scalar reference that follows the definitions step by
step, in their own operation order, compared to the last bit.

The reference builds everything itself (the reciprocal vectors, the radial
basis with its Jacobi inverse square root, 1F1, the harmonics, the cached
integrals and the sums over k) and calls the C math library through ctypes,
so that cos, exp, tgamma and friends round exactly as in the extension.
"""

import functools

import numpy as np
import pytest

import _nimbrel_native as nn
from libm import libm_function
from structures import batch, random_triclinic

sin, cos, exp, log, sqrt, erfc, tgamma, lgamma, fabs, c_round, ceil = (
    libm_function(n, 1)
    for n in ("sin", "cos", "exp", "log", "sqrt", "erfc", "tgamma", "lgamma", "fabs", "round", "ceil")
)
pow_, hypot, atan2 = (libm_function(n, 2) for n in ("pow", "hypot", "atan2"))

PI = 3.141592653589793
TWO_PI = 6.283185307179586
FOUR_PI = 12.566370614359172
PI_3_2 = 5.568327996831708


def cross(a, b):
    return [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]]


def norm3(v):
    return sqrt(v[2] * v[2] + (v[0] * v[0] + v[1] * v[1]))


def determinant(c):
    return (c[0] * (c[4] * c[8] - c[5] * c[7]) - c[1] * (c[3] * c[8] - c[5] * c[6])) + c[2] * (
        c[3] * c[7] - c[4] * c[6]
    )


def kvectors(c, k_cutoff):
    v = determinant(c)
    a1, a2, a3 = c[0:3], c[3:6], c[6:9]
    b1, b2, b3 = ([x / v * TWO_PI for x in cross(p, q)] for p, q in ((a2, a3), (a3, a1), (a1, a2)))
    f1, f2, f3 = cross(b2, b3), cross(b3, b1), cross(b1, b2)
    u = fabs(b1[0] * f1[0] + b1[1] * f1[1] + b1[2] * f1[2])

    def layers(face):
        n = ceil(k_cutoff * norm3(face) / u)
        return 1 if n < 2.0 else int(n)

    n1, n2, n3 = layers(f1), layers(f2), layers(f3)
    out = []

    def keep(k):
        k2 = k[2] * k[2] + (k[0] * k[0] + k[1] * k[1])
        if k2 < k_cutoff * k_cutoff:
            norm = sqrt(k2)
            out.append((k, [x / norm for x in k], norm))

    for i in range(1, n3 + 1):
        keep([i * x for x in b3])
    for i in range(1, n2 + 1):
        for j in range(-n3, n3 + 1):
            keep([j * b3[d] + i * b2[d] for d in range(3)])
    for i in range(1, n1 + 1):
        for m in range(-n2, n2 + 1):
            for j in range(-n3, n3 + 1):
                keep([(j * b3[d] + m * b2[d]) + i * b1[d] for d in range(3)])
    return v, out


def e1_series(x):
    # Only the series below 1 is followed here.
    assert 0.0 < x < 1.0
    power, total = 1.0, 0.0
    for q in range(1, 200):
        power = power * (-x) / q
        term = power / q
        total = total + term
        if fabs(term) < 2e-16 * max(1.0, fabs(total)):
            break
    return (-0.5772156649015329 - log(x)) - total


def potential(k, sigma, p):
    x = ((k * 0.5) * k) * (sigma * sigma)
    if p == 1:
        return exp(-x) * FOUR_PI / (k * k)
    a = {
        2: lambda: sqrt(PI / x) * erfc(sqrt(x)),
        3: lambda: e1_series(x),
        4: lambda: (exp(-x) - erfc(sqrt(x)) * sqrt(x * PI)) * 2.0,
        9: lambda: (x * x - x + 2.0) * exp(-x) / 6.0 + x * (x * x) * e1_series(x) / (-6.0),
    }[p]()
    return (PI_3_2 * pow_(2.0 * (sigma * sigma), (3 - p) * 0.5)) / tgamma(p * 0.5) * a


def hyp1f1(a, b, z):
    if z < 0.0:
        x = -z
        d = b - a
        if d <= 0.0 and fabs(d - c_round(d)) <= 1e-12:
            big_n = int(-c_round(d))
            t, total = 1.0, 1.0
            for k in range(1, big_n + 1):
                t = t * x * (k - 1 - big_n) / (k * (b + k - 1))
                total = total + t
            return exp(z) * total
        if z < -8.0:

            def one_pass(f):
                if x <= fabs(b) + 30.0 or f < 0.0:
                    t, total = 1.0, 1.0
                    for k in range(1, 501):
                        t = t * x * (k + f - 1) / (k * (k + b - 1))
                        total = total + t
                        if total != 0.0 and fabs(t / total) < 1e-15:
                            break
                    return exp(z) * total
                u, v, s1, s2 = 1.0, 1.0, 1.0, 1.0
                for k in range(1, 31):
                    u = -u * (k + f - 1) * (k + f - b) / (x * k)
                    v = -v * (k + b - f - 1) * (f - k) / (x * k)
                    s1, s2 = s1 + u, s2 + v
                return s2 * exp(lgamma(b) - lgamma(f)) * pow_(x, f - b) + s1 * pow_(x, -f) * exp(
                    lgamma(b) - lgamma(b - f) + z
                ) * cos(PI * f)

            i = int(d)
            if d < 2.0:
                return one_pass(d)
            m0, m1 = one_pass(d - i), one_pass(d - i + 1)
            f = d - i + 1
            for _ in range(i - 1):
                m0, m1 = m1, ((2 * f - b - z) * m1 + (b - f) * m0) / f
                f = f + 1
            return m1
    t, total = 1.0, 1.0
    for k in range(1, 10000):
        t = t * z * (k + a - 1) / (k * (k + b - 1))
        total = total + t
        if fabs(t) <= 2e-15 * fabs(total):
            return total
        assert np.isfinite(total)
    return total


def inverse_sqrt(s):
    n = len(s)
    a = [row[:] for row in s]
    v = [[1.0 if i == j else 0.0 for j in range(n)] for i in range(n)]
    for _ in range(50 * n * n):
        big, p, q = 0.0, 0, 1
        for i in range(n - 1):
            for j in range(i + 1, n):
                if fabs(a[i][j]) > big:
                    big, p, q = fabs(a[i][j]), i, j
        if big <= 1e-14:
            break
        theta = 0.5 * atan2(2.0 * a[p][q], a[q][q] - a[p][p])
        sn, cs = sin(theta), cos(theta)
        w = ((sn + sn) * cs) * a[p][q]
        app, aqq = a[p][p], a[q][q]
        a[p][p] = sn * sn * aqq + (cs * cs * app - w)
        a[q][q] = cs * cs * aqq + (sn * sn * app + w)
        a[p][q] = a[q][p] = 0.0
        for j in range(n):
            if j not in (p, q):
                bj, cj = a[j][p], a[j][q]
                a[j][p] = a[p][j] = cs * bj + cj * (-sn)
                a[j][q] = a[q][j] = bj * sn + cj * cs
        for r in range(n):
            br, cr = v[r][p], v[r][q]
            v[r][p] = cs * br + cr * (-sn)
            v[r][q] = br * sn + cr * cs
    order = sorted(range(n), key=lambda k: a[k][k])
    out = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(n):
            total = 0.0
            for k in order:
                assert a[k][k] > 2.0**-52
                total += (v[i][k] * v[j][k]) / sqrt(a[k][k])
            out[i][j] = total
    return out


@functools.lru_cache(maxsize=None)
def basis(count, l, radius):
    sigmas, gamma_n, scale, norms = [], [], [], []
    for n in range(count):
        s = (max(1.0, sqrt(n)) * radius) / count
        sigmas.append(s)
        gamma_n.append(tgamma((l + n + 3) * 0.5))
        scale.append(pow_(sqrt(2.0), n) * pow_(s, n + 3))
        norms.append(sqrt(2.0 / (tgamma(n + 1.5) * pow_(s, 2 * n + 3))))
    overlap = [[0.0] * count for _ in range(count)]
    for n in range(count):
        for m in range(n, count):
            sn, sm = sigmas[n], sigmas[m]
            g = tgamma((n + 3 + m) * 0.5)
            c = pow_(0.5 / (sm * sm) + 0.5 / (sn * sn), -(n + m + 3) / 2)
            p = pow_(sm, m) * pow_(sn, n)
            q = pow_(sm * sn, 1.5)
            overlap[n][m] = overlap[m][n] = g * (c / p) / (q * sqrt(tgamma(n + 1.5) * tgamma(m + 1.5)))
    w = inverse_sqrt(overlap)
    rows = [[norms[n] * w[n][m] for m in range(count)] for n in range(count)]
    return sigmas, gamma_n, tgamma(l + 1.5), scale, rows


def harmonics(v, l_max):
    y = [0.0] * (l_max + 1) ** 2
    rho = sqrt(v[2] * v[2] + (v[0] * v[0] + v[1] * v[1]))
    x, yy, ct = (0.0, 0.0, 1.0) if rho < 1e-6 else (v[0] / rho, v[1] / rho, v[2] / rho)
    leg = {}
    st = hypot(x, yy)
    leg[0, 0] = 0.3989422804014327
    if l_max >= 1:
        leg[1, 0] = 1.7320508075688772 * ct * leg[0, 0]
        leg[1, 1] = -1.224744871391589 * st * leg[0, 0]
    for l in range(2, l_max + 1):
        for m in range(l - 1):
            leg[l, m] = (
                ct * leg[l - 1, m] - sqrt(((l - 1) ** 2 - m * m) / (4 * (l - 1) ** 2 - 1)) * leg[l - 2, m]
            ) * sqrt((4 * l * l - 1) / (l * l - m * m))
        leg[l, l - 1] = sqrt(2 * l + 1) * ct * leg[l - 1, l - 1]
        leg[l, l] = -sqrt(1 / (2 * l) + 1) * st * leg[l - 1, l - 1]
    for l in range(l_max + 1):
        y[l * l + l] = leg[l, 0] / sqrt(2.0)
    cphi, sphi = (x / st, yy / st) if st > 2.220446049250313e-16 else (1.0, 0.0)
    prev2, prev1 = (sphi, -cphi), (0.0, 1.0)
    for m in range(1, l_max + 1):
        cur = (-2 * cphi * prev1[0] - prev2[0], -2 * cphi * prev1[1] - prev2[1])
        prev2, prev1 = prev1, cur
        for l in range(m, l_max + 1):
            y[l * l + l + m] = leg[l, m] * cur[1]
            y[l * l + l - m] = leg[l, m] * cur[0]
    return y


def integrals(k, max_radial, max_angular, radius):
    count = max_radial + 1
    v = []
    for l in range(max_angular + 1):
        sigmas, gamma_n, gamma_l, scale, rows = basis(count, l, radius)
        raw = []
        for n in range(count):
            u = sigmas[n] * k / sqrt(2.0)
            w = [1.0, u, u * u, u * u * u][l] if l <= 3 else pow_(u, l)
            f = hyp1f1(((l + n) + 3) * 0.5, l + 1.5, (((k * (-0.5)) * k) * sigmas[n]) * sigmas[n])
            raw.append(((gamma_n[n] / gamma_l) * f) * (w * (scale[n] * 1.2533141373155001)))
        for m in range(count):
            total = 0.0
            for n in range(count):
                total += raw[n] * rows[n][m]
            v.append(total)
    return v


def reference(structs, species, max_radial, max_angular, density_width, k_cutoff, radial_radius, exponent):
    n_r, n_l, n_s = max_radial + 1, max_angular + 1, len(species)
    per_species = n_r * n_l * n_l
    width = n_s * n_s * per_species
    rows = []
    for z, r, cell in structs:
        vol, kv = kvectors([float(x) for x in np.asarray(cell).ravel()], k_cutoff)
        q = FOUR_PI / fabs(vol)
        index = [species.index(int(x)) for x in z]
        pos = [[float(x) for x in p] for p in np.asarray(r).reshape(-1, 3)]
        ct = [[0.0] * len(kv) for _ in pos]
        st = [[0.0] * len(kv) for _ in pos]
        sc = [[0.0] * len(kv) for _ in species]
        ss = [[0.0] * len(kv) for _ in species]
        for j, rj in enumerate(pos):
            for k, (kk, _, _) in enumerate(kv):
                phi = kk[0] * rj[0] + kk[1] * rj[1] + kk[2] * rj[2]
                ct[j][k], st[j][k] = cos(phi), sin(phi)
                sc[index[j]][k] += ct[j][k]
                ss[index[j]][k] += st[j][k]
        present = list(dict.fromkeys(index))
        g = [potential(norm, density_width, exponent) for _, _, norm in kv]
        y = [harmonics(d, max_angular) for _, d, _ in kv]
        v = [integrals(norm, max_radial, max_angular, radial_radius) for _, _, norm in kv]
        for i in range(len(pos)):
            row = [0.0] * width
            for c in present:
                f_re, f_im = [], []
                for k in range(len(kv)):
                    gk = g[k] * q
                    f_re.append((ct[i][k] * sc[c][k] + st[i][k] * ss[c][k]) * (gk + gk))
                    f_im.append((st[i][k] * sc[c][k] - ss[c][k] * ct[i][k]) * (gk + gk))
                for l in range(n_l):
                    f = f_im if l % 2 else f_re
                    sign = [1.0, -1.0, -1.0, 1.0][l % 4]
                    for m in range(-l, l + 1):
                        lm = l * l + l + m
                        for n in range(n_r):
                            total = 0.0
                            for k in range(len(kv)):
                                total += (y[k][lm] * v[k][l * n_r + n]) * f[k]
                            row[index[i] * n_s * per_species + c * per_species + lm * n_r + n] = sign * total
            rows.append(row)
    return np.array(rows).reshape(-1, width)


SPECIES = [1, 8, 26]


def structures():
    rng = np.random.default_rng(31)
    out = []
    for n, kinds in ((1, (8,)), (5, (1, 8, 26)), (3, (1, 26)), (6, (1, 8))):
        z, r, cell = random_triclinic(rng, n, species=kinds, volume_per_atom=40.0)
        out.append((z, r - 2.0, cell))
    z, r, cell = out[1]
    out.append((z[:4], r[:4] + 0.3, cell))  # the cell of the structure before
    return out


# Channels of (2l + 1) R outputs leave every padding of the last lanes, the
# structures every count of rows in the last group; a wide radial radius
# takes 1F1 into its large negative branch; a narrow width keeps E1 on its
# series.
@pytest.mark.parametrize(
    "max_radial, max_angular, radial_radius, exponent, width",
    [
        (0, 0, 2.5, 1, 0.7),
        (2, 3, 2.5, 1, 0.7),
        (4, 2, 6.0, 2, 0.7),
        (1, 5, 4.0, 4, 0.7),
        (3, 4, 7.0, 1, 0.7),
        (2, 2, 3.0, 3, 0.3),
        (1, 3, 3.0, 9, 0.3),
    ],
)
def test_rows_are_the_reference_bits(max_radial, max_angular, radial_radius, exponent, width):
    settings = dict(
        max_radial=max_radial,
        max_angular=max_angular,
        density_width=width,
        k_cutoff=2.6,
        radial_radius=radial_radius,
        exponent=exponent,
    )
    structs = structures()
    got = nn.compute_featomic_spherical(*batch(structs), SPECIES, kind=4, **settings)
    want = reference(structs, SPECIES, **settings)
    assert got.shape == want.shape and want.any()
    mismatch = np.flatnonzero(got.view(np.uint64) != want.view(np.uint64))
    assert mismatch.size == 0, (mismatch[:8], got.ravel()[mismatch[:8]], want.ravel()[mismatch[:8]])
