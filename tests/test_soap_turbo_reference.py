"""SOAPTurbo rows against a plain scalar re-implementation, compared with ==.

The reference follows the kernel's operation order term by term (same math
library calls, same left-to-right products and sums), so any change to the
rounding of the expansion, the recurrences, the power spectrum, the
compression or the normalisation shows up as a bit difference.
"""

import math

import numpy as np
import pytest

import _nimbrel_native as nn
from structures import batch, random_triclinic

SQRT2 = math.sqrt(2.0)
SQRT_2_PI = math.sqrt(2.0 / math.pi)
SQRT_PI_2 = math.sqrt(math.pi / 2.0)
PI_QUARTER = math.sqrt(math.sqrt(math.pi))
FOUR_PI = 12.566370614359172


def factorial(n):
    f = 1.0
    for i in range(2, n + 1):
        f *= i
    return f


def dfact(n):
    f = 1.0
    i = n
    while i > 1:
        f *= i
        i -= 2
    return f


def inverse_sqrt(s):
    """Cyclic Jacobi inverse square root, largest pivot first."""
    n = len(s)
    a = [row[:] for row in s]
    v = [[1.0 if i == j else 0.0 for j in range(n)] for i in range(n)]
    for _ in range(50 * n * n):
        p, q, big = 0, 1, 0.0
        for i in range(n - 1):
            for j in range(i + 1, n):
                if abs(a[i][j]) > big:
                    p, q, big = i, j, abs(a[i][j])
        if big <= 1e-14:
            break
        th = 0.5 * math.atan2(2.0 * a[p][q], a[q][q] - a[p][p])
        sn, cs = math.sin(th), math.cos(th)
        vv = ((sn + sn) * cs) * a[p][q]
        app, aqq = a[p][p], a[q][q]
        a[p][p] = sn * sn * aqq + (cs * cs * app - vv)
        a[q][q] = cs * cs * aqq + (sn * sn * app + vv)
        a[p][q] = a[q][p] = 0.0
        for j in range(n):
            if j in (p, q):
                continue
            b, c = a[j][p], a[j][q]
            a[j][p] = a[p][j] = cs * b + c * (-sn)
            a[j][q] = a[q][j] = b * sn + c * cs
        for r in range(n):
            b, c = v[r][p], v[r][q]
            v[r][p] = cs * b + c * (-sn)
            v[r][q] = b * sn + c * cs
    order = sorted(range(n), key=lambda k: a[k][k])
    w = [[0.0] * n for _ in range(n)]
    for i in range(n):
        for j in range(n):
            acc = 0.0
            for k in order:
                acc += (v[i][k] * v[j][k]) / math.sqrt(a[k][k])
            w[i][j] = acc
    return w


def gaussian_overlaps(n_poly, sigma):
    lam = [0.0] * (n_poly + 3)
    s2 = sigma * sigma
    lam[0] = sigma * SQRT_PI_2 * math.erf(1.0 / (sigma * SQRT2))
    lam[1] = lam[0] - s2
    for q in range(2, n_poly + 3):
        lam[q] = lam[q - 1] + float(q - 1) * s2 * lam[q - 2] - s2
    front = SQRT2 / (math.sqrt(sigma) * PI_QUARTER)
    return [front * math.sqrt(2.0 * j + 7.0) * lam[j + 3] for j in range(n_poly)]


def overlap(n, gauss, sigma):
    n_poly = n - 1 if gauss else n
    s = [[0.0] * n for _ in range(n)]
    for i in range(n_poly):
        for j in range(n_poly):
            s[i][j] = 1.0 if i == j else math.sqrt(float((2 * i + 7) * (2 * j + 7))) / float(i + j + 7)
    if gauss:
        ov = gaussian_overlaps(n_poly, sigma)
        s[n - 1][n - 1] = 1.0
        for j in range(n_poly):
            s[j][n - 1] = s[n - 1][j] = ov[j]
    return s


def bessel(z, lmax):
    g0, g1 = 1.0, 0.0
    if z > 0.0:
        e = math.exp(-2.0 * z)
        g0 = abs((1.0 - e) / (2.0 * z))
        g1 = abs(((z + 1.0) * e + z - 1.0) / (2.0 * z * z))
    out = [1.0 - z if math.sqrt(z) < 1e-7 else g0]
    if lmax >= 1:
        out.append((z - z * z) / 3.0 if z / 1000.0 < 1e-7 else g1)
    p2, p1 = g0, g1
    for l in range(2, lmax + 1):
        v = math.pow(z, l) / dfact(2 * l + 1)
        b = v if v * l < 1e-7 else abs(p2 - p1 * (2.0 * l - 1.0) / z)
        out.append(b)
        p2, p1 = p1, b
    return out


class Reference:
    def __init__(self, o):
        self.o = o
        self.gauss = o["basis"] == 1
        self.starts = [0]
        for a in o["alpha_max"]:
            self.starts.append(self.starts[-1] + a)
        self.N = self.starts[-1]
        self.L = o["l_max"]
        self.W = [
            inverse_sqrt(overlap(a, self.gauss, sr / o["rcut_hard"]))
            for a, sr in zip(o["alpha_max"], o["atom_sigma_r"])
        ]
        self.norms = {}
        for l in range(self.L + 1):
            for m in range(l + 1):
                self.norms[l, m] = math.sqrt((2.0 * l + 1.0) / FOUR_PI * factorial(l - m) / factorial(l + m))

    def radial(self, k, centre, r):
        o = self.o
        rc = o["rcut_hard"]
        n = o["alpha_max"][k]
        n_poly = n - 1 if self.gauss else n
        if centre and self.gauss:
            return None
        x = r / rc
        s = (o["atom_sigma_r"][k] + o["atom_sigma_r_scaling"][k] * r) / rc
        a = 1.0 / s
        if o["amplitude_scaling"][k] != 0.0:
            f = 1.0 - 3.0 * (x * x) + 2.0 * (x * x * x)
            if f <= 1e-10:
                return None
            a = a * math.pow(f, o["amplitude_scaling"][k])
        if centre:
            a = a * o["central_weight"][k]
        if o["radial_enhancement"] == 1:
            a = a * (SQRT_2_PI * s + x)
        elif o["radial_enhancement"] == 2:
            a = a * (2.0 * SQRT_2_PI * s * x + x * x + s * s)
        if a == 0.0:
            return None
        d = o["rcut_soft"] / rc
        s2 = s * s
        one_d, one_x = 1.0 - d, 1.0 - x
        J = [0.0] * (n_poly + 3)
        H = [0.0] * (n_poly + 3)
        if n_poly > 0:
            J[0] = SQRT_PI_2 * s * (math.erf((d - x) / (s * SQRT2)) - math.erf(-x / (s * SQRT2)))
            t = s2 * math.exp(-(d - x) * (d - x) / (2.0 * s2)) / one_d if d != 1.0 else 0.0
            u = s2 * math.exp(-x * x / (2.0 * s2))
            pw = one_d
            J[1] = one_x * J[0] + t * pw - u
            for q in range(2, n_poly + 3):
                pw = pw * one_d
                J[q] = one_x * J[q - 1] + float(q - 1) * s2 * J[q - 2] + t * pw - u
        w_soft = 0.0
        if d != 1.0 and d - x < 4.0 * s:
            sf2 = one_d * one_d / (o["nf"] * o["nf"])
            Q = s2 + sf2
            w_soft = math.exp(-(d - x) * (d - x) / (2.0 * Q))
            if w_soft != 0.0 and n_poly >= 1:
                mu = (s2 * d + sf2 * x) / Q
                sp = one_d * s / o["nf"] / math.sqrt(Q)
                sp2 = sp * sp
                H[0] = SQRT_PI_2 * sp * (math.erf((1.0 - mu) / (sp * SQRT2)) - math.erf((d - mu) / (sp * SQRT2)))
                E = math.exp(-(d - mu) * (d - mu) / (2.0 * sp2))
                H[1] = (1.0 - mu) * H[0] - sp2 * E
                pw = 1.0
                for q in range(2, n_poly + 3):
                    pw = pw * one_d
                    H[q] = (1.0 - mu) * H[q - 1] + float(q - 1) * sp2 * H[q - 2] - sp2 * E * pw
        b = [0.0] * n
        for j in range(n_poly):
            nj = math.sqrt(2.0 * j + 7.0)
            b[j] = a * (nj * J[j + 3] + w_soft * (nj * H[j + 3]))
        if self.gauss:
            sk = o["atom_sigma_r"][k] / rc
            h = math.sqrt(sk * sk + s2)
            G = (
                math.sqrt(2.0 / sk)
                * SQRT_PI_2
                * s
                * sk
                / h
                * math.exp(-x * x / (2.0 * h * h))
                * (1.0 + math.erf(x * sk / (s * h * SQRT2)))
                / PI_QUARTER
            )
            b[n - 1] = a * G
        W = self.W[k]
        R = []
        for j in range(n):
            acc = 0.0
            for y in range(n):
                acc += W[j][y] * b[y]
            R.append(math.sqrt(rc) * acc)
        return R

    def add(self, c, k, disp, centre, r):
        o = self.o
        if r >= o["rcut_hard"]:
            return
        R = self.radial(k, centre, r)
        if R is None:
            return
        L = self.L
        st = o["atom_sigma_t"][k] + o["atom_sigma_t_scaling"][k] * r
        z = (r / st) * (r / st)
        K = (o["rcut_hard"] / st) * (o["rcut_hard"] / st)
        phi, ct = 0.0, 1.0
        if not r < 1e-14:
            phi = math.atan2(disp[1], disp[0])
            ct = min(1.0, max(-1.0, disp[2] / r))
        sn = math.sqrt(max(0.0, 1.0 - ct * ct))
        beta = bessel(z, L)
        P = {}
        sin_m = 1.0
        for m in range(L + 1):
            if m > 0:
                sin_m = sin_m * sn
            P[m, m] = (-1.0 if m % 2 else 1.0) * dfact(2 * m - 1) * sin_m
            if m + 1 <= L:
                P[m + 1, m] = (2.0 * m + 1.0) * ct * P[m, m]
            for l in range(m + 2, L + 1):
                P[l, m] = ((2.0 * l - 1.0) * ct * P[l - 1, m] - float(l + m - 1) * P[l - 2, m]) / float(l - m)
        for j, Rj in enumerate(R):
            f = FOUR_PI * Rj
            p = self.starts[k] + j
            for m in range(L + 1):
                cm, sm = math.cos(m * phi), -math.sin(m * phi)
                for l in range(m, L + 1):
                    amp = K * beta[l] * self.norms[l, m] * P[l, m]
                    c[p][l, m] = (c[p][l, m][0] + f * (amp * cm), c[p][l, m][1] + f * (amp * sm))

    def gaussian_centre(self, c, k):
        o = self.o
        cw = o["central_weight"][k]
        if cw == 0.0:
            return
        rc, sr, st = o["rcut_hard"], o["atom_sigma_r"][k], o["atom_sigma_t"][k]
        ec = 1.0
        if o["radial_enhancement"] == 1:
            ec = sr * SQRT_2_PI / rc
        elif o["radial_enhancement"] == 2:
            ec = sr * sr / (rc * rc)
        Fc = rc * rc * rc * math.sqrt(sr / 2.0) * ec * cw * (2.0 * 1.7724538509055159) * PI_QUARTER / (sr * (st * st))
        n = o["alpha_max"][k]
        v = gaussian_overlaps(n - 1, sr / rc) + [1.0]
        for j in range(n):
            acc = 0.0
            for y in range(n):
                acc += self.W[k][j][y] * v[y]
            p = self.starts[k] + j
            c[p][0, 0] = (c[p][0, 0][0] + Fc * acc, c[p][0, 0][1])

    def spectrum(self, c):
        out = []
        for p in range(self.N):
            for q in range(p, self.N):
                w = 1.0 if p == q else SQRT2
                for l in range(self.L + 1):
                    acc = 0.0
                    for m in range(1, l + 1):
                        acc += c[p][l, m][0] * c[q][l, m][0] + c[p][l, m][1] * c[q][l, m][1]
                    out.append(w * ((c[p][l, 0][0] * c[q][l, 0][0] + c[p][l, 0][1] * c[q][l, 0][1]) + 2.0 * acc))
        return out


def compression_rows(o, N):
    """The compression map written out directly from its definition."""
    mode = o["compression"].lower()
    L1 = o["l_max"] + 1
    starts = set(np.cumsum([0] + list(o["alpha_max"][:-1])).tolist())
    mixed = mode not in ("", "off", "none", "trivial")
    if mixed:
        i, j = int(mode[0]), int(mode[2])
        A, S = o["alpha_max"][0], len(o["alpha_max"])
        ai, aj = (A if i >= 1 else 1), (S if j >= 1 else 1)
        bi, bj = (A if i == 2 else 1), (S if j == 2 else 1)
        c = [(x % A) % ai + ai * ((x // A) % aj) for x in range(N)]
        e = [(x % A) % bi + bi * ((x // A) % bj) for x in range(N)]
    rows = {}
    u = 0
    for p in range(N):
        for q in range(p, N):
            for l in range(L1):
                if not mixed:
                    if mode != "trivial" or p in starts or q in starts:
                        rows[len(rows)] = [(u, 1.0)]
                elif i != 1 and j != 1:
                    K = ai * aj
                    m, d = min(c[p], c[q]), abs(c[p] - c[q])
                    w = SQRT2 if (p != q and c[p] == c[q]) else 1.0
                    rows.setdefault((m * (2 * K + 1 - m) // 2 + d) * L1 + l, []).append((u, w))
                elif p == q:
                    rows.setdefault((c[p] * bi * bj + e[p]) * L1 + l, []).append((u, 1.0))
                else:
                    V, U = c[p] * bi * bj + e[q], c[q] * bi * bj + e[p]
                    if U != V:
                        rows.setdefault(V * L1 + l, []).append((u, 1.0 / SQRT2))
                        rows.setdefault(U * L1 + l, []).append((u, 1.0 / SQRT2))
                    else:
                        rows.setdefault(V * L1 + l, []).append((u, SQRT2))
                u += 1
    return [rows[f] for f in range(len(rows))]


def reference_rows(o, numbers, positions, cell):
    ref = Reference(o)
    rows_off, nbrs, shifts, disp, d2 = nn.build_neighbor_graph(
        numbers, positions, cell, np.ones(3, np.int32), o["rcut_hard"]
    )
    index = {z: k for k, z in enumerate(o["species"])}
    central = set(o["central_species"]) or set(o["species"])
    cmap = compression_rows(o, ref.N)
    out = np.zeros((len(numbers), len(cmap)))
    for i, zi in enumerate(numbers):
        if zi not in central:
            continue
        k = index[int(zi)]
        c = [{(l, m): (0.0, 0.0) for l in range(ref.L + 1) for m in range(l + 1)} for _ in range(ref.N)]
        ref.add(c, k, (0.0, 0.0, 0.0), True, 0.0)
        for e in range(rows_off[i], rows_off[i + 1]):
            j = int(nbrs[e])
            if j == i and not shifts[e].any():
                continue
            ref.add(c, index[int(numbers[j])], [float(v) for v in disp[e]], False, math.sqrt(max(float(d2[e]), 0.0)))
        if ref.gauss:
            ref.gaussian_centre(c, k)
        P = ref.spectrum(c)
        vals = []
        for entries in cmap:
            acc = 0.0
            for src, w in entries:
                acc += w * P[src]
            vals.append(acc)
        norm2 = 0.0  # not sum(): it compensates its rounding
        for v in vals:
            norm2 += v * v
        norm = math.sqrt(norm2)
        out[i] = vals if norm < 1e-5 else [v / norm for v in vals]
    return out


def options_dict(**kw):
    o = dict(
        species=[1, 8],
        alpha_max=[3, 4],
        central_species=[],
        atom_sigma_r=[0.4, 0.5],
        atom_sigma_r_scaling=[0.1, 0.05],
        atom_sigma_t=[0.4, 0.45],
        atom_sigma_t_scaling=[0.1, 0.05],
        amplitude_scaling=[1.0, 2.0],
        central_weight=[1.0, 0.5],
        l_max=4,
        rcut_hard=3.5,
        rcut_soft=2.5,
        nf=4.0,
        radial_enhancement=0,
        basis=0,
        compression="",
    )
    o.update(kw)
    return o


def make_options(o):
    opts = nn.SoapTurboOptions()
    for key, value in o.items():
        setattr(opts, key, value)
    return opts


REFERENCE_CASES = {
    "poly-soft": {},
    "gauss-linear": dict(basis=1, radial_enhancement=1),
    "quadratic-hard": dict(radial_enhancement=2, rcut_soft=3.5, amplitude_scaling=[0.0, 0.5]),
    "central-subset": dict(central_species=[8], compression="trivial"),
    "gauss-equal-mixed": dict(basis=1, alpha_max=[3, 3], compression="1_2", radial_enhancement=2),
    "sum-all": dict(alpha_max=[2, 2], compression="0_0", central_weight=[0.0, 1.0]),
}


@pytest.mark.parametrize("case", sorted(REFERENCE_CASES))
def test_rows_match_scalar_reference_bitwise(case):
    o = options_dict(**REFERENCE_CASES[case])
    rng = np.random.default_rng(sorted(REFERENCE_CASES).index(case))
    numbers, positions, cell = random_triclinic(rng, 5, species=(1, 8), volume_per_atom=9.0)
    calc = nn.SoapTurboCalculator(make_options(o))
    got = calc.compute(*batch([(numbers, positions, cell)]))
    want = reference_rows(o, numbers, positions, cell)
    assert got.shape == want.shape
    assert np.count_nonzero(want) > 0
    np.testing.assert_array_equal(got, want)
