"""MLIP-4 potentials on the RadialBasisCinf radial basis with more than one function: the functions are
orthonormal on [0, 1] in d / maxdist, rows are invariant and fade out smoothly at maxdist."""

import numpy as np
import pytest

import _nimbrel_native as nn
from mtp_potentials import coefficients, mlip4_document, write
from structures import batch, cubic, random_triclinic, rotation

MAXDIST = 4.0


def calculator(tmp_path, doc, species=(14,)):
    o = nn.MtpOptions()
    o.species = list(species)
    o.potential_path = write(tmp_path / "cinf.json", doc)
    return nn.MtpCalculator(o)


def cinf(basis_size, q=0.25):
    return ["RadialBasisCinf", {"basis_size": basis_size, "mindist": q * MAXDIST, "maxdist": MAXDIST}]


def radial_values(tmp_path, basis_size, q, x):
    """Q_k(x maxdist) for k < basis_size, one row per x: one radial function per basis function (identity
    coefficients), the scalar moment of each, and a lone neighbour at each distance."""
    coeffs = np.eye(basis_size).reshape(1, 1, basis_size, basis_size)
    doc = mlip4_document(coeffs=coeffs, radial_basis=cinf(basis_size, q), basis=[[k, 0] for k in range(basis_size)])
    calc = calculator(tmp_path, doc)
    assert calc.feature_count == basis_size
    dimers = [([14, 14], [[0.0, 0.0, 0.0], [MAXDIST * v, 0.0, 0.0]], cubic(3 * MAXDIST)) for v in x]
    return calc.compute(*batch(dimers))[0::2]


@pytest.mark.parametrize("q", [0.0, 0.2, 0.5, 0.8])
def test_functions_are_orthonormal(tmp_path, q):
    x, w = np.polynomial.legendre.leggauss(400)
    x, w = (x + 1) / 2, w / 2
    Q = radial_values(tmp_path, 21, q, x)
    assert np.isfinite(Q).all()
    gram = (Q * w[:, None]).T @ Q
    np.testing.assert_allclose(gram, np.eye(21), rtol=0, atol=1e-12)
    # The first function is the square root of the weight, normalised, up to where the basis stops,
    # (49 + q) / 50 in x^2 (the weight is below 1e-80 there).
    weight = np.exp(-4 * (1 - q * q) / (1 - x * x))
    inside = x * x < (49 + q) / 50
    assert (~inside).any() and (Q[~inside] == 0).all()
    np.testing.assert_allclose(Q[inside, 0], np.sqrt(weight / (w @ weight))[inside], rtol=1e-13)


def test_every_size_loads_and_smaller_bases_are_prefixes(tmp_path):
    x = np.array([0.05, 0.3, 0.62, 0.9, 0.97])
    full = radial_values(tmp_path, 21, 0.35, x)
    for basis_size in range(1, 21):
        np.testing.assert_array_equal(radial_values(tmp_path, basis_size, 0.35, x), full[:, :basis_size])


@pytest.mark.parametrize(
    "basis_size, q, message",
    [(22, 0.25, "invalid MLIP-4 radial basis parameters"), (8, 0.8 + 1e-12, "invalid MLIP-4 radial basis parameters")],
    ids=["too-many-functions", "q-above-0.8"],
)
def test_refused_bases(tmp_path, basis_size, q, message):
    doc = mlip4_document(coeffs=coefficients(B=basis_size), radial_basis=cinf(basis_size, q))
    with pytest.raises(ValueError, match=f"^{message}$"):
        calculator(tmp_path, doc, (14, 8))


# Scalar, rank-1 and rank-2 contractions of pairs, and a chain of three moments.
BASIS = [[0, 0], [2, 0], [1, 1, 1, 1, 1, 1], [0, 0, 2, 2, 2, 2], [2, 0, 1, 1, 1, 0, 1, 2, 1, 0, 1, 1]]


@pytest.fixture
def eight(tmp_path):
    doc = mlip4_document(coeffs=coefficients(S=2, F=3, B=8, seed=3), radial_basis=cinf(8), basis=BASIS)
    return calculator(tmp_path, doc, (14, 8))


def test_rows_are_finite_and_invariant(eight):
    z, r, cell = random_triclinic(np.random.default_rng(4), 10, species=(14, 8), volume_per_atom=14.0)
    base = eight.compute(*batch([(z, r, cell)]))
    assert base.shape == (10, len(BASIS)) and np.isfinite(base).all()
    assert (np.abs(base) > 0).all()
    rng = np.random.default_rng(5)
    q = rotation(rng)
    perm = rng.permutation(len(z))
    cases = {
        "rotation": (batch([(z, r @ q.T, cell @ q.T)]), base),
        "translation": (batch([(z, r + [0.3, -1.1, 2.0], cell)]), base),
        "permutation": (batch([(z[perm], r[perm], cell)]), base[perm]),
    }
    scale = np.abs(base).max(axis=0)
    for name, (b, want) in cases.items():
        np.testing.assert_allclose(eight.compute(*b), want, rtol=1e-10, atol=1e-12 * scale.max(), err_msg=name)


def test_rows_fade_out_smoothly_at_maxdist(eight):
    """The centre keeps one neighbour inside; a second one walks out through maxdist."""
    u = np.array([0.48, -0.6, 0.64])

    def centre_row(t):
        atoms = [[0.0, 0.0, 0.0], [1.7, 0.9, 0.3], list(t * u)]
        return eight.compute(*batch([([14, 8, 8], atoms, cubic(20.0))]))[0]

    alone = centre_row(10.0)
    inside = np.abs(centre_row(2.5) - alone)
    assert inside.min() > 1e-3 * np.abs(alone).max()

    h = 1e-5
    gaps, slopes = [], []
    for t in MAXDIST * (1 - np.array([0.1, 0.05, 0.03, 0.02, 0.01, 0.005])):
        gaps.append(np.abs(centre_row(t) - alone).max())
        slopes.append(np.abs(centre_row(t + h) - centre_row(t - h)).max() / (2 * h))
    assert all(a > b for a, b in zip(gaps, gaps[1:]) if a > 0), gaps
    assert all(a > b for a, b in zip(slopes, slopes[1:]) if a > 0), slopes
    assert gaps[-2] < 1e-30 * np.abs(alone).max() and slopes[-2] < 1e-25 * np.abs(alone).max()
    # From maxdist on the neighbour is not there at all.
    for t in (MAXDIST, MAXDIST * (1 + 1e-12), MAXDIST + 0.5):
        np.testing.assert_array_equal(centre_row(t), alone)
