"""Regenerates the RadialBasisCinf recurrence table: `.venv/bin/python scripts/make_cinf_table.py` (then commit).

The first function of RadialBasisCinf is Q_0(x) = aux3 exp(aux2 / (1 - x^2)) on x = d / maxdist in [0, 1],
normalised there. The higher ones are Q_k = P_k(x^2) Q_0, P_k the polynomials in s = x^2 orthonormal under
the weight w(x) = exp(-4 (1 - q^2) / (1 - x^2)), q = mindist / maxdist, built by the three-term recurrence
P_{k+1} = x_k ((y_k + s) P_k + z_k P_{k-1}). The module does not compute x_k, y_k, z_k at load time: it sums
their Chebyshev series in u = cos(2 theta) = 3.125 q^2 - 1 (theta = acos(1.25 q)), whose coefficients this
script derives and writes out as C[j][k][m] (j the function, k = x, y, z, m the term), 21 x 3 x 26 doubles.

How: for each of 64 Chebyshev nodes u_i, discretised Stieltjes on a Gauss-Legendre rule of NODES points on
[0, 1] (w and all its derivatives vanish at x = 1, so the rule converges far below double rounding), in
40-digit arithmetic; then the Chebyshev coefficients from the 64 values. Each coefficient is rounded once,
to the nearest double.

The entries given in the format's own documentation (QUOTED) are written as given there, digit for digit;
the script reports how far its own values are from them, and from the documented normalisation series of
aux3, which the module carries beside this table.
"""

import pathlib
import subprocess
import sys

import mpmath
import numpy as np
from mpmath import mp, mpf

FUNCTIONS = 21  # basis_size at most
TERMS = 26  # series terms m = 0 .. 25
CHEBYSHEV_NODES = 64
NODES = 400  # Gauss-Legendre points on [0, 1]; 300 already agree with 800 to 25 digits
mp.dps = 40

# (j, k, m) -> the quoted value.
QUOTED = {
    (0, 0, 0): 8.901856398574838,
    (0, 0, 1): -2.0776316424217116,
    (0, 0, 2): -0.03334656804407085,
    (0, 0, 3): -0.004874809189725867,
    (0, 0, 4): -0.0007998299978122887,
    (0, 1, 0): -0.10127655478172994,
    (0, 1, 1): -0.028558692944353252,
    (0, 1, 2): -0.004400541588848112,
    **{(0, 2, m): 0.0 for m in range(TERMS)},
    (1, 0, 0): 6.469397095374013,
    (1, 0, 1): -0.9216109919799212,
    (1, 1, 0): -0.2821342735902621,
    (1, 1, 1): -0.048779211715224875,
    (1, 2, 0): -0.11554705237489186,
    (1, 2, 1): -0.027454346827060182,
}

# The normalisation series of aux3, quoted in full.
QUOTED_AUX3 = [
    6.598475130317484,
    -4.486925113119175,
    0.7496714847137209,
    -0.08441513980264906,
    0.006887063375835999,
    -0.00047838567375194243,
    2.2093325830418913e-05,
    -1.8454904855839844e-06,
    -8.554433936835119e-08,
    -2.982686951740625e-08,
    -5.892365949133273e-09,
    -1.2802527652642414e-09,
    -2.777453642358751e-10,
    -6.094063790876926e-11,
    -1.348085858745822e-11,
    -3.004282842016014e-12,
    -6.739089630156531e-13,
    -1.520525930680874e-13,
    -3.4487286159652e-14,
    -7.8591405857736e-15,
    -1.7986686386677e-15,
    -4.13261515722e-16,
    -9.53039079889e-17,
    -2.21086369711e-17,
    -5.392575066e-18,
    -1.19016224866e-18,
]


def legendre(t, n):
    """P_n(t) and P_{n-1}(t)."""
    p0, p1 = mpf(1), t
    for i in range(2, n + 1):
        p0, p1 = p1, ((2 * i - 1) * t * p1 - (i - 1) * p0) / i
    return p1, p0


def gauss_legendre_01(n):
    """Nodes and weights on [0, 1]: double-precision nodes polished by Newton steps."""
    half = []
    for guess in np.polynomial.legendre.leggauss(n)[0][n // 2 :]:
        t = mpf(float(guess))
        for _ in range(50):
            p, prev = legendre(t, n)
            step = p / (n * (t * p - prev) / (t * t - 1))
            t -= step
            if abs(step) < mpf(10) ** (-mp.dps + 2):
                break
        p, prev = legendre(t, n)
        dp = n * (t * p - prev) / (t * t - 1)
        half.append((t, 2 / ((1 - t * t) * dp * dp)))
    if n % 2:
        raise ValueError("an even number of nodes keeps the rule symmetric without a middle node")
    rule = [(-t, w) for t, w in reversed(half)] + half
    return [(t + 1) / 2 for t, _ in rule], [w / 2 for _, w in rule]


def recurrence(xs, ws, q2):
    """[(x_k, y_k, z_k)] for k = 0 .. FUNCTIONS-1, and aux3 = 1 / sqrt(integral of w)."""
    s = [x * x for x in xs]
    w = [wi * mp.exp(-4 * (1 - q2) / (1 - si)) for wi, si in zip(ws, s)]
    norm = mp.fsum(w)
    w = [wi / norm for wi in w]
    previous, current = [mpf(0)] * len(s), [mpf(1)] * len(s)
    rows = []
    for _ in range(FUNCTIONS):
        sp = [si * pi * wi for si, pi, wi in zip(s, current, w)]
        b = mp.fsum(a * c for a, c in zip(sp, current))
        a = mp.fsum(a * c for a, c in zip(sp, previous))
        nxt = [(si - b) * pi - a * qi for si, pi, qi in zip(s, current, previous)]
        length = mp.sqrt(mp.fsum(v * v * wi for v, wi in zip(nxt, w)))
        rows.append((1 / length, -b, -a))
        previous, current = current, [v / length for v in nxt]
    return rows, 1 / mp.sqrt(norm)


def chebyshev(values):
    """Coefficients m = 0 .. TERMS-1 of the interpolant through the values at the nodes cos(pi (i + 1/2) / n)."""
    n = len(values)
    out = []
    for m in range(TERMS):
        c = mp.fsum(v * mp.cos(m * mp.pi * (i + mpf(1) / 2) / n) for i, v in enumerate(values)) * 2 / n
        out.append(c / 2 if m == 0 else c)
    return out


def to_double(v):
    return float(mpmath.nstr(v, mp.dps, strip_zeros=False))  # one rounding, to nearest


def to_double_list(values):
    return [to_double(v) for v in values]


def main():
    xs, ws = gauss_legendre_01(NODES)
    rows, aux3 = [], []
    for i in range(CHEBYSHEV_NODES):
        u = mp.cos(mp.pi * (i + mpf(1) / 2) / CHEBYSHEV_NODES)
        r, a = recurrence(xs, ws, (u + 1) / mpf("3.125"))
        rows.append(r)
        aux3.append(a)
    table = [
        [to_double_list(chebyshev([rows[i][j][k] for i in range(CHEBYSHEV_NODES)])) for k in range(3)]
        for j in range(FUNCTIONS)
    ]
    aux3_series = chebyshev(aux3)

    worst = max(
        (abs(table[j][k][m] - v) / (abs(v) or 1.0), abs(table[j][k][m] - v), (j, k, m))
        for (j, k, m), v in QUOTED.items()
    )
    worst_aux3 = max((abs(float(c - v)), m) for m, (c, v) in enumerate(zip(aux3_series, QUOTED_AUX3)))
    # What matters to the module: the documented series summed against the exact aux3.
    aux3_error = max(
        abs(
            float(
                mp.fsum(v * mp.cos(m * mp.pi * (i + mpf(1) / 2) / CHEBYSHEV_NODES) for m, v in enumerate(QUOTED_AUX3))
                - a
            )
        )
        for i, a in enumerate(aux3)
    )
    tail = max(abs(table[j][k][TERMS - 1]) for j in range(FUNCTIONS) for k in range(3))
    if worst[1] == 0:
        print(f"quoted entries: all {len(QUOTED)} equal to the derived doubles")
    else:
        print(f"quoted entries: largest relative difference {worst[0]:.3g} (absolute {worst[1]:.3g}) at {worst[2]}")
    print(f"aux3 series: largest absolute difference {worst_aux3[0]:.3g} at m = {worst_aux3[1]}")
    print(f"aux3 from the documented series: largest error {aux3_error:.3g} at the nodes")
    print(f"largest last term (m = {TERMS - 1}): {tail:.3g}")
    for (j, k, m), v in QUOTED.items():
        table[j][k][m] = v

    root = pathlib.Path(__file__).resolve().parent.parent
    target = root / "src" / "potentials" / "mtp"
    write(target / "mlip4_cinf_table.hpp", header())
    write(target / "mlip4_cinf_table.cpp", source(table))
    # The venv's pinned clang-format, the one scripts/format checks with.
    formatter = pathlib.Path(sys.executable).parent / "clang-format"
    if not formatter.is_file():
        sys.exit("clang-format not found beside this Python: run scripts/setup, then use .venv/bin/python")
    subprocess.run([formatter, "-i", str(target / "mlip4_cinf_table.cpp")], check=True, cwd=root)


def header():
    return f"""#pragma once
// Chebyshev series of the RadialBasisCinf recurrence coefficients, written by
// scripts/make_cinf_table.py (which says how they are derived). Do not edit.

namespace nimbrel {{

// [j][k][m]: function j, coefficient k (0 x, 1 y, 2 z), term m, the
// coefficient of cos(2 m theta) with theta = acos(1.25 mindist / maxdist).
extern const double kCinfRecurrenceSeries[{FUNCTIONS}][3][{TERMS}];

}}  // namespace nimbrel
"""


def source(table):
    lines = [
        '#include "potentials/mtp/mlip4_cinf_table.hpp"',
        "",
        "// Written by scripts/make_cinf_table.py. Do not edit.",
        "",
        "namespace nimbrel {",
        "",
        f"const double kCinfRecurrenceSeries[{FUNCTIONS}][3][{TERMS}] = {{",
    ]
    for j, block in enumerate(table):
        lines.append(f"    // j = {j}")
        lines.append("    {")
        for series in block:
            lines.append("        {" + ", ".join(repr(v) for v in series) + "},")
        lines.append("    },")
    lines += ["};", "", "}  // namespace nimbrel", ""]
    return "\n".join(lines)


def write(path, text):
    path.write_text(text)
    print(f"wrote {path}")


if __name__ == "__main__":
    main()
