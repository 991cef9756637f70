"""Writers of small MLIP-2 and MLIP-4 potential files for the MTP tests.

The pair below describes the same moments in both formats, for two species
(14, 8), two radial functions and three Chebyshev functions:
  scalar  sum of f_0,
  trace   M . M for the rank-2 moment M of f_0,
  dot     m . m for the rank-1 moment m of f_1.
"""

import json

import numpy as np

MLIP2_BASIC = [
    (0, 0, 0, 0),
    (1, 1, 0, 0),
    (1, 0, 1, 0),
    (1, 0, 0, 1),
    (0, 2, 0, 0),
    (0, 1, 1, 0),
    (0, 1, 0, 1),
    (0, 0, 2, 0),
    (0, 0, 1, 1),
    (0, 0, 0, 2),
]
# m10 = m1^2 + m2^2 + m3^2; m11 = xx^2 + 2 xy^2 + 2 xz^2 + yy^2 + 2 yz^2 + zz^2.
MLIP2_TIMES = [
    (1, 1, 1, 10),
    (2, 2, 1, 10),
    (3, 3, 1, 10),
    (4, 4, 1, 11),
    (5, 5, 2, 11),
    (6, 6, 2, 11),
    (7, 7, 1, 11),
    (8, 8, 2, 11),
    (9, 9, 1, 11),
]
# In the MLIP-4 feature order (basis functions sorted): scalar, trace, dot.
MLIP2_MAPPING = [0, 11, 10]
MLIP4_BASIS = [[1, 1, 1, 1, 1, 1], [0, 0], [0, 0, 2, 2, 2, 2]]


def coefficients(S=2, F=2, B=3, seed=0):
    return np.random.default_rng(seed).uniform(-1.0, 1.0, (S, S, F, B))


def mlip2_text(
    coeffs=None,
    radial_type="RBChebyshev",
    min_dist=1.0,
    max_dist=4.0,
    basic=None,
    times=None,
    mapping=None,
    moments=None,
    scaling=None,
    radial_scaling=None,
    name="small",
    tag=None,
):
    coeffs = coefficients() if coeffs is None else np.asarray(coeffs, float)
    S, _, F, B = coeffs.shape
    basic = MLIP2_BASIC if basic is None else basic
    times = MLIP2_TIMES if times is None else times
    mapping = MLIP2_MAPPING if mapping is None else mapping
    if moments is None:
        moments = 1 + max([len(basic) - 1] + [max(t[0], t[1], t[3]) for t in times])
    lines = ["MTP", "version = 1.1.0"]
    if name is not None:
        lines.append(f"potential_name = {name}")
    if scaling is not None:
        lines.append(f"scaling = {scaling!r}")
    lines.append(f"species_count = {S}")
    if tag is not None:
        lines.append("potential_tag" + tag)
    lines.append(f"radial_basis_type = {radial_type}")
    if radial_scaling is not None:
        lines.append(f"\tscaling = {radial_scaling!r}")
    lines += [
        f"\tmin_dist = {min_dist!r}",
        f"\tmax_dist = {max_dist!r}",
        f"\tradial_basis_size = {B}",
        f"\tradial_funcs_count = {F}",
        "\tradial_coeffs",
    ]
    for i in range(S):
        for j in range(S):
            lines.append(f"\t\t{i}-{j}")
            lines += ["\t\t\t{" + ", ".join(repr(float(v)) for v in coeffs[i, j, mu]) + "}" for mu in range(F)]

    def rows(table):
        return "{" + ", ".join("{%d, %d, %d, %d}" % tuple(r) for r in table) + "}"

    lines += [
        f"alpha_moments_count = {moments}",
        f"alpha_index_basic_count = {len(basic)}",
        f"alpha_index_basic = {rows(basic)}",
        f"alpha_index_times_count = {len(times)}",
        f"alpha_index_times = {rows(times)}",
        f"alpha_scalar_moments = {len(mapping)}",
        "alpha_moment_mapping = {" + ", ".join(str(v) for v in mapping) + "}",
        "species_coeffs = {0.25, -0.5}",
        "moment_coeffs = {garbage that is never read",
    ]
    return "\n".join(lines) + "\n"


def mlip4_document(
    coeffs=None,
    radial_basis=None,
    basis=None,
    is_orth=False,
    hypers=None,
    extra_params=None,
    species_order=None,
    wrap=None,
    key="pair_descriptor_pot",
):
    """The JSON object of an MLIP-4 potential (a dict, to be edited by tests)."""
    coeffs = coefficients() if coeffs is None else np.asarray(coeffs, float)
    S, _, F, B = coeffs.shape
    basis = [list(f) for f in (MLIP4_BASIS if basis is None else basis)]
    if radial_basis is None:
        radial_basis = ["RadialBasisChebyshev", {"basis_size": B, "mindist": 1.0, "maxdist": 4.0}]
    if extra_params is None:
        extra_params = S + len(basis)
    pot = {
        "species_order": list(range(S)) if species_order is None else species_order,
        "params": [float(v) for v in coeffs.ravel()] + [0.125] * extra_params,
        "radial_basis": radial_basis,
    }
    if hypers is not None:
        pot["hypers"] = hypers
    doc = {key: pot, "mtp_basis": {"is_orth": is_orth, "basis_functions": basis}}
    return [wrap, doc] if wrap is not None else doc


def write(path, content):
    path.write_text(content if isinstance(content, str) else json.dumps(content))
    return str(path)


# Basis functions that cost the most to load: a 4-cycle of rank-4 vertices
# joined by double contractions, and the complete graph of four rank-3
# vertices (each in the layout of labels, then the contraction matrix).
CYCLE4_RANK4 = [0, 0, 0, 0, 4, 2, 0, 2, 2, 4, 2, 0, 0, 2, 4, 2, 2, 0, 2, 4]
K4_RANK3 = [0, 0, 0, 0, 3, 1, 1, 1, 1, 3, 1, 1, 1, 1, 3, 1, 1, 1, 1, 3]


def one_vertex(rank, label=0):
    return [label, rank]


def four_moments(c):
    """Moments of labels 1, 0, 2, 2 and ranks 6, 3, 3 + c, 4 + c, with c
    contractions between the two of label 2 and the others fixed, so that
    the graph stays scalar. Its exact Gram entry with itself sums pairs of
    direction states whose number grows as ((c + 1) (c + 2))^2: about
    8 * 10^7 at c = 3."""
    ranks = [6, 3, 3 + c, 4 + c]
    matrix = [[0] * 4 for _ in range(4)]
    for (i, j), count in {(0, 1): 1, (0, 2): 3, (0, 3): 2, (1, 3): 2, (2, 3): c}.items():
        matrix[i][j] = matrix[j][i] = count
    for i in range(4):
        matrix[i][i] = ranks[i]
    return [1, 0, 2, 2] + [x for row in matrix for x in row]


# Single moments of labels 0 to 2 and ranks 0 to 11, which give the z^2
# reductions of the moments above the rows they need.
LADDER = [one_vertex(rank, label) for label in range(3) for rank in range(12)]


def one_species_document(basis, is_orth=False, radial_funcs=1):
    """An MLIP-4 potential for one species with the given basis functions."""
    return mlip4_document(coeffs=coefficients(S=1, F=radial_funcs, B=2), basis=basis, is_orth=is_orth)


def level_basis(level, max_vertices=4, max_label=2):
    """Every connected scalar contraction graph of up to `max_vertices`
    moments M_(mu, nu) whose levels 2 + 4 mu + nu add up to at most `level`,
    one graph per vertex relabelling, as a moment-tensor potential of that
    level lists them (with the single moments M_(mu, 0))."""
    import itertools

    def canonical(labels, matrix):
        n = len(labels)
        return min(
            (tuple(labels[p] for p in perm), tuple(matrix[perm[i]][perm[j]] for i in range(n) for j in range(n)))
            for perm in itertools.permutations(range(n))
        )

    def connected(matrix):
        seen, todo = {0}, [0]
        while todo:
            i = todo.pop()
            for j, c in enumerate(matrix[i]):
                if j not in seen and c > 0:
                    seen.add(j)
                    todo.append(j)
        return len(seen) == len(matrix)

    found = {canonical([mu], [[0]]) for mu in range(max_label + 1) if 2 + 4 * mu <= level}
    for n in range(2, max_vertices + 1):
        pairs = [(i, j) for i in range(n) for j in range(i + 1, n)]
        for labels in itertools.combinations_with_replacement(range(max_label + 1), n):
            # The ranks add up to twice the contractions.
            spare = (level - sum(2 + 4 * mu for mu in labels)) // 2
            if spare < 0:
                continue
            for counts in itertools.product(range(spare + 1), repeat=len(pairs)):
                if sum(counts) > spare:
                    continue
                matrix = [[0] * n for _ in range(n)]
                for (i, j), c in zip(pairs, counts):
                    matrix[i][j] = matrix[j][i] = c
                for i in range(n):
                    matrix[i][i] = sum(matrix[i])
                if connected(matrix):
                    found.add(canonical(list(labels), matrix))
    return [list(labels) + list(matrix) for labels, matrix in sorted(found)]
