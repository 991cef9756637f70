"""SOAP test support: bases, options and a plain numpy reference of the descriptor.

The reference follows the definitions directly (brute-force periodic images,
spherical-coordinate harmonics, closed-form Gaussian overlaps or grid
quadrature) and shares no code with the extension, so agreement to rounding
checks grouping, weights, radial parts and the row layout at once.
"""

import math

import numpy as np

import _nimbrel_native as nn
from structures import periodic_pairs

FOUR_PI = 12.566370614359172
REACH = 3.7169221888498383


def gto_basis(n, lmax, r_cut, orthonormal=True, shared=False):
    """Primitives r^l exp(-a r^2) spread over the cutoff; betas orthonormalise
    them per degree (or are the identity)."""
    alphas, betas = [], []
    for l in range(lmax + 1):
        r = r_cut * (np.arange(n) + 1.0) / (n + 1.0) * (1.0 if shared else 1.0 + 0.05 * l)
        a = 1.0 / (2.0 * r * r)
        if orthonormal:
            s = math.gamma(l + 1.5) / (2.0 * (a[:, None] + a[None, :]) ** (l + 1.5))
            vals, vecs = np.linalg.eigh(s)
            b = vecs @ np.diag(vals**-0.5) @ vecs.T
        else:
            b = np.eye(n)
        alphas.extend(a)
        betas.extend(b.ravel())
    return list(alphas), list(betas)


def soap_options(species=(1, 8), n=3, lmax=3, r_cut=3.0, sigma=0.5, basis="gto", compression=0, weights=None, **fields):
    o = nn.SoapOptions()
    o.species = list(species)
    o.species_weights = list(weights) if weights is not None else [1.0] * len(species)
    o.n_max, o.l_max, o.r_cut, o.sigma, o.compression = n, lmax, r_cut, sigma, compression
    if basis == "gto":
        o.alphas, o.betas = gto_basis(n, lmax, r_cut)
    else:
        o.radial_basis = 1
        grid = np.linspace(0.0, r_cut, 41)
        o.radial_grid = list(grid)
        o.radial_weights = [grid[1]] * len(grid)
        centres = np.linspace(0.3, r_cut - 0.3, n)
        o.radial_values = list(np.exp(-((grid[None, :] - centres[:, None]) ** 2) / 0.3).ravel())
    for k, v in fields.items():
        setattr(o, k, v)
    return o


# ---------------------------------------------------------------- reference


def neighbours(positions, cell, centre, cutoff):
    """Displacements of every image within the cutoff, the centre's own
    zero-shift image included; with the atom index and self flag."""
    at, j, shift, d, _ = periodic_pairs(positions, cell, cutoff)
    own = (j == centre) & ~shift.any(axis=1)
    return [(int(k), v, bool(s)) for k, v, s in zip(j[at == centre], d[at == centre], own[at == centre])]


def solid_harmonics(d, lmax):
    """Real solid harmonics, index l*l + (l - m), Condon-Shortley phase."""
    x, y, z = d
    r = math.sqrt(x * x + y * y + z * z)
    out = np.zeros((lmax + 1) ** 2)
    if r == 0.0:
        out[0] = 0.5 / math.sqrt(math.pi)
        return out
    ct = z / r
    st = math.sqrt(max(0.0, 1.0 - ct * ct))
    phi = math.atan2(y, x)
    p = np.zeros((lmax + 1, lmax + 1))
    for m in range(lmax + 1):
        p[m, m] = 1.0 if m == 0 else -(2 * m - 1) * st * p[m - 1, m - 1]
        if m + 1 <= lmax:
            p[m + 1, m] = (2 * m + 1) * ct * p[m, m]
        for l in range(m + 2, lmax + 1):
            p[l, m] = ((2 * l - 1) * ct * p[l - 1, m] - (l + m - 1) * p[l - 2, m]) / (l - m)
    for l in range(lmax + 1):
        for m in range(-l, l + 1):
            am = abs(m)
            norm = math.sqrt((2 * l + 1) / (4 * math.pi) * math.factorial(l - am) / math.factorial(l + am))
            if m == 0:
                y_lm = norm * p[l, 0]
            elif m > 0:
                y_lm = math.sqrt(2) * norm * p[l, am] * math.cos(am * phi)
            else:
                y_lm = math.sqrt(2) * norm * p[l, am] * math.sin(am * phi)
            out[l * l + (l - m)] = r**l * y_lm
    return out


def weight(o, r, is_self):
    w = 1.0
    if o.weighting_has_function:
        x = r / o.weighting_r0
        c, d, m = o.weighting_c, o.weighting_d, o.weighting_m
        if o.weighting_function == 1:
            w = 0.0 if r > o.weighting_r0 else c * max(0.0, 1 + 2 * x**3 - 3 * x**2) ** m
        elif o.weighting_function == 2:
            w = c / (d + x**m)
        else:
            w = c / (d + math.exp(-x))
    if is_self and o.weighting_has_w0:
        w = o.weighting_w0
    return w


def poly_radial(o, r):
    """q_l(r, r_g) on the grid, (L+1) x G; points at 0 contribute nothing."""
    x = 1.0 / (2.0 * o.sigma**2)
    grid = np.asarray(o.radial_grid)
    q = np.zeros((o.l_max + 1, len(grid)))
    if r <= 1e-14:
        q[0] = np.exp(-x * grid**2)
        return q
    for k, rk in enumerate(grid):
        if rk == 0.0:
            continue
        em, ep = math.exp(-x * (rk - r) ** 2), math.exp(-x * (r + rk) ** 2)
        f = 0.25 / (rk * x * r)
        q[0, k] = (em - ep) * f
        if o.l_max >= 1:
            q[1, k] = (em + ep - 2 * q[0, k]) * f
        for l in range(2, o.l_max + 1):
            q[l, k] = max(0.0, q[l - 2, k] - (4 * l - 2) * f * q[l - 1, k])
    return q


def coefficients(o, numbers, positions, cell, centre):
    """c[channel, n, lm] of one centre."""
    numbers = np.asarray(numbers)
    positions = np.asarray(positions, float)
    cell = np.asarray(cell, float)
    n, lmax, s_count = o.n_max, o.l_max, len(o.species)
    nlm = (lmax + 1) ** 2
    index = {z: k for k, z in enumerate(o.species)}
    summed = o.compression == 1
    c = np.zeros((1 if summed else s_count, n, nlm))
    k_ = 1.0 / (2.0 * o.sigma**2)
    alphas = np.asarray(o.alphas).reshape(lmax + 1, n) if o.radial_basis == 0 else None
    betas = np.asarray(o.betas).reshape(lmax + 1, n, n) if o.radial_basis == 0 else None
    for j, d, is_self in neighbours(positions, cell, centre, o.sigma * REACH + o.r_cut):
        s = index[int(numbers[j])]
        w = weight(o, math.sqrt(d @ d), is_self) * o.species_weights[s]
        ch = 0 if summed else s
        harm = solid_harmonics(d, lmax)
        r2 = float(d @ d)
        if o.radial_basis == 0:
            for l in range(lmax + 1):
                a = alphas[l]
                g = k_**l * (k_ + a) ** (-l - 1.5) * np.exp(-(a * k_ / (k_ + a)) * r2)
                c[ch, :, l * l : (l + 1) ** 2] += (math.pi**1.5 * betas[l] @ (g * w))[:, None] * harm[
                    None, l * l : (l + 1) ** 2
                ]
        else:
            r = math.sqrt(r2)
            q = poly_radial(o, r)
            grid = np.asarray(o.radial_grid)
            proj = np.asarray(o.radial_weights) * grid**2 * np.asarray(o.radial_values).reshape(n, -1)
            for l in range(lmax + 1):
                if r <= 1e-14 and l > 0:
                    continue
                t = FOUR_PI * w * (r**-l if l else 1.0)
                c[ch, :, l * l : (l + 1) ** 2] += (proj @ q[l])[:, None] * (harm[l * l : (l + 1) ** 2] * t)[None, :]
    return c


def power_spectrum(o, c):
    lmax, n, s_count = o.l_max, o.n_max, len(o.species)
    lf = [math.pi * math.sqrt(8.0 / (2 * l + 1)) for l in range(lmax + 1)]

    def p(a, b, l, i, ip):
        return lf[l] * float(c[a, i, l * l : (l + 1) ** 2] @ c[b, ip, l * l : (l + 1) ** 2])

    row = []
    if o.compression == 1:
        row = [p(0, 0, l, i, ip) for l in range(lmax + 1) for i in range(n) for ip in range(i, n)]
    elif o.compression == 2:
        total = c.sum(axis=0)
        for a in range(s_count):
            for l in range(lmax + 1):
                for i in range(n):
                    for ip in range(n):
                        row.append(lf[l] * float(c[a, i, l * l : (l + 1) ** 2] @ total[ip, l * l : (l + 1) ** 2]))
    elif o.compression == 3:
        row = [
            p(a, a, l, i, ip) for a in range(s_count) for l in range(lmax + 1) for i in range(n) for ip in range(i, n)
        ]
    else:
        for a in range(s_count):
            for b in range(a, s_count):
                for l in range(lmax + 1):
                    for i in range(n):
                        for ip in range(i, n) if a == b else range(n):
                            row.append(p(a, b, l, i, ip))
    return np.array(row)


def reference_rows(o, numbers, positions, cell):
    return np.array([power_spectrum(o, coefficients(o, numbers, positions, cell, a)) for a in range(len(numbers))])


def unpack_off(o, row):
    """Off-layout row -> full P[l, a, i, b, i'] (both orders of each pair)."""
    lmax, n, s_count = o.l_max, o.n_max, len(o.species)
    full = np.zeros((lmax + 1, s_count, n, s_count, n))
    it = iter(row)
    for a in range(s_count):
        for b in range(a, s_count):
            for l in range(lmax + 1):
                for i in range(n):
                    for ip in range(i, n) if a == b else range(n):
                        v = next(it)
                        full[l, a, i, b, ip] = full[l, b, ip, a, i] = v
    return full
