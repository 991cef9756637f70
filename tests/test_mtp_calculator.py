"""MtpCalculator in its three modes: rows against independent values, invariances,
check orders, progress and cancellation."""

import math
import time

import numpy as np
import pytest

import _nimbrel_native as nn
from mtp_potentials import MLIP2_BASIC, coefficients, mlip2_text, mlip4_document, write
from structures import batch, cancelled_when, cubic, rotation

PI = 3.141592653589793


def options(species=(14,), path="", **fields):
    o = nn.MtpOptions()
    o.species = list(species)
    o.potential_path = str(path)
    for k, v in fields.items():
        setattr(o, k, v)
    return o


def builtin(species=(14,), **fields):
    return nn.MtpCalculator(options(species, **fields))


@pytest.fixture
def mlip2(tmp_path):
    return nn.MtpCalculator(options((14, 8), write(tmp_path / "p.mtp", mlip2_text())))


@pytest.fixture
def mlip4(tmp_path):
    return nn.MtpCalculator(options((14, 8), write(tmp_path / "p.json", mlip4_document())))


@pytest.fixture(params=["builtin", "mlip2", "mlip4"])
def any_mode(request, tmp_path):
    if request.param == "builtin":
        return builtin((14, 8), max_dist=4.0, radial_basis_size=3, radial_funcs_count=2, max_rank=3)
    return request.getfixturevalue(request.param)


def disordered(seed=1, n=12, a=5.2):
    """A small two-species crystal with displaced atoms."""
    rng = np.random.default_rng(seed)
    frac = rng.uniform(0, 1, (n, 3))
    cell = np.array([[a, 0.0, 0.0], [0.6, a, 0.0], [-0.4, 0.5, a]])
    return np.array([14, 8] * (n // 2), np.int32), frac @ cell, cell


def pairs(numbers, positions, cell, cutoff):
    """The kernel's pairs of one structure, in list order, without self images."""
    ro, nb, sh, dp, d2 = nn.build_neighbor_graph(
        np.asarray(numbers, np.int32), positions, cell, np.ones(3, np.int32), cutoff
    )
    for i in range(len(numbers)):
        kept = []
        for p in range(ro[i], ro[i + 1]):
            j = int(nb[p])
            if j == i and not sh[p].any():
                continue
            r = math.sqrt(max(0.0, float(d2[p])))
            if r > 0.0:
                kept.append((j, *map(float, dp[p]), float(d2[p]), r))
        yield i, kept


# ---- options and properties ------------------------------------------------


def test_options_defaults_and_copies():
    o = nn.MtpOptions()
    assert (o.species, o.potential_path, o.min_dist, o.max_dist) == ([], "", 0.0, 5.0)
    assert (o.radial_basis_size, o.radial_funcs_count, o.max_rank, o.num_threads) == (4, 1, 2, 0)
    o.species = [14]
    calc = nn.MtpCalculator(o)
    o.species.append(8)
    o.species = [1, 2]
    o.max_rank = 4
    assert calc.species == [14] and calc.feature_count == 38
    assert (calc.official_model, calc.official_mlip4, calc.official_format) == (False, False, "")
    assert calc.official_alpha_moment_mapping == []
    assert (calc.official_min_dist, calc.official_max_dist) == (0.0, 0.0)
    assert (calc.official_radial_basis_size, calc.official_radial_funcs_count, calc.official_radial_basis_type) == (
        0,
        0,
        "",
    )
    with pytest.raises(RuntimeError):
        nn.MtpCalculator(None)


def test_potential_path_accessors_are_methods_like_every_other_field():
    # Their signatures are what the binding library shows, also in the
    # TypeError of a failed assignment.
    for name, kind in [("potential_path", "str"), ("max_rank", "typing.SupportsInt | typing.SupportsIndex")]:
        field = getattr(nn.MtpOptions, name)
        assert field.fget.__doc__.startswith("(self: _nimbrel_native.MtpOptions) -> "), name
        assert field.fset.__doc__ == f"(self: _nimbrel_native.MtpOptions, arg0: {kind}) -> None\n", name
    with pytest.raises(TypeError, match=r"\n    1\. \(self: _nimbrel_native\.MtpOptions, arg0: str\) -> None\n"):
        nn.MtpOptions().potential_path = 1.5


@pytest.mark.parametrize("S, B, P, R", [(1, 4, 1, 2), (2, 3, 2, 0), (1, 1, 1, 5), (3, 2, 2, 3), (0, 4, 1, 2)])
def test_builtin_feature_count(S, B, P, R):
    N = S * B * P
    calc = builtin(tuple(range(1, S + 1)), radial_basis_size=B, radial_funcs_count=P, max_rank=R)
    assert calc.feature_count == N * (R // 2 + 1) + N * (R + 1) * (N + 1) // 2


def test_builtin_width_overflow_is_refused():
    with pytest.raises(OverflowError):
        builtin((1, 2), radial_basis_size=2**31 - 1, radial_funcs_count=2**31 - 1).feature_count


# ---- rows against values derived by hand ------------------------------------


def test_builtin_simple_cubic_by_hand():
    a, rc, B = 2.5, 3.0, 3
    calc = builtin((14,), max_dist=rc, radial_basis_size=B, max_rank=2)
    rows = calc.compute(*batch([([14], [[0.0, 0.0, 0.0]], cubic(a))]))
    t = a / rc
    fc = ((math.cos(PI * t) + 1) * 0.5) ** 2
    T = np.polynomial.chebyshev.chebvander([2 * t - 1], B - 1)[0]
    # Six neighbours along +-x, +-y, +-z: T0 = 6 fc T_k, T1 = 0, T2 = 2 fc T_k I.
    t0 = 6 * fc * T
    block_a = np.stack([t0, t0], axis=1).ravel()  # the trace of T2 is T0 again
    outer = np.outer(t0, t0)[np.triu_indices(B)]
    block_b = np.concatenate([outer, np.zeros_like(outer), (12 * fc * fc * np.outer(T, T))[np.triu_indices(B)]])
    np.testing.assert_allclose(rows[0], np.concatenate([block_a, block_b]), rtol=1e-13, atol=1e-14)


def test_builtin_two_atom_cell_by_hand():
    # Far apart in a large cell: each atom sees only the other, at 1.5 along (1, 2, 2) / 3.
    u = np.array([1.0, 2.0, 2.0]) / 3.0
    numbers, positions = [1, 8], [[1.0, 1.0, 1.0], list(1.0 + 1.5 * u)]
    calc = builtin((1, 8), min_dist=0.5, max_dist=2.5, radial_basis_size=2, radial_funcs_count=2, max_rank=1)
    rows = calc.compute(*batch([(numbers, positions, cubic(12.0))]))
    t = (1.5 - 0.5) / 2.0
    fc = ((math.cos(PI * t) + 1) * 0.5) ** 2
    x = 2 * t - 1
    for atom, other in ((0, 1), (1, 0)):
        v = np.zeros(8)  # channel (species, power, chebyshev)
        v[other * 4 : other * 4 + 4] = [fc, fc * x, t * fc, t * fc * x]
        direction = u if atom == 0 else -u
        t1 = v[:, None] * direction[None, :]
        iu = np.triu_indices(8)
        want = np.concatenate([v, np.outer(v, v)[iu], (t1 @ t1.T)[iu]])
        np.testing.assert_allclose(rows[atom], want, rtol=1e-13, atol=1e-15)


def test_builtin_traces_of_one_channel_agree():
    z, r, cell = disordered()
    rows = builtin((14, 8), max_dist=4.0, radial_basis_size=2, max_rank=5).compute(*batch([(z, r, cell)]))
    # Block a holds (T0, tr T2, tr tr T4) per channel; u has unit length.
    block_a = rows[:, : 4 * 3].reshape(len(z), 4, 3)
    np.testing.assert_allclose(block_a[:, :, 1], block_a[:, :, 0], rtol=1e-12, atol=1e-13)
    np.testing.assert_allclose(block_a[:, :, 2], block_a[:, :, 0], rtol=1e-12, atol=1e-13)


def test_builtin_neighbours_at_both_radii_contribute():
    calc = builtin((14,), min_dist=1.5, max_dist=2.0, radial_basis_size=2, max_rank=0)
    at_min = calc.compute(*batch([([14, 14], [[0, 0, 0], [1.5, 0, 0]], cubic(10.0))]))
    np.testing.assert_array_equal(at_min[0, :2], [1.0, -1.0])  # t = 0: cutoff factor 1, x = -1
    at_max = calc.compute(*batch([([14, 14], [[0, 0, 0], [2.0, 0, 0]], cubic(10.0))]))
    np.testing.assert_array_equal(at_max, 0.0)  # t = 1: cutoff factor 0


def test_mlip2_and_mlip4_describe_the_same_moments(mlip2, mlip4):
    z, r, cell = disordered()
    b = batch([(z, r, cell)])
    two, four = mlip2.compute(*b), mlip4.compute(*b)
    assert np.abs(four).min() > 1e-6
    np.testing.assert_array_equal(two[:, 0], 1.0)
    np.testing.assert_allclose(two[:, 1:], four, rtol=1e-11)


def test_isolated_atoms(any_mode):
    rows = any_mode.compute(*batch([([14, 8], [[0, 0, 0], [5, 5, 5]], cubic(10.0))]))
    want = np.zeros_like(rows)
    if any_mode.official_format == "MLIP-2":
        want[:, 0] = 1.0
    np.testing.assert_array_equal(rows, want)


def test_repulsive_basis_clamps_the_distance_only(tmp_path):
    basic, mapping = [(0, 0, 0, 0), (0, 1, 0, 0)], [0, 1]
    text = mlip2_text(radial_type="RBChebyshev_repuls", basic=basic, times=[], mapping=mapping)
    calc = nn.MtpCalculator(options((14, 8), write(tmp_path / "r.mtp", text)))
    near = calc.compute(*batch([([14, 8], [[0, 0, 0], [0.5, 0, 0]], cubic(10.0))]))
    at_min = calc.compute(*batch([([14, 8], [[0, 0, 0], [1.0, 0, 0]], cubic(10.0))]))
    np.testing.assert_array_equal(near, at_min)
    plain = nn.MtpCalculator(options((14, 8), write(tmp_path / "p.mtp", text.replace("_repuls", ""))))
    assert not np.array_equal(plain.compute(*batch([([14, 8], [[0, 0, 0], [0.5, 0, 0]], cubic(10.0))])), near)


# ---- the rounding, pinned by scalar references ------------------------------


def reference_mlip2(
    numbers, positions, cell, species, coeffs, min_dist, max_dist, basic, times, mapping, moments, scaling=1.0
):
    S, _, F, B = coeffs.shape
    index = {z: k for k, z in enumerate(species)}
    Y = max(a + b + c for _, a, b, c in basic)
    out = np.zeros((len(numbers), len(mapping) + 1))
    for i, kept in pairs(numbers, positions, cell, max_dist):
        m = [0.0] * moments
        ti = index[int(numbers[i])]
        for j, dx, dy, dz, d2, r in kept:
            if not r <= max_dist:
                continue
            tj = index[int(numbers[j])]
            e = r - max_dist
            Q = [e * e]
            if B > 1:
                x = (2.0 * r - (max_dist + min_dist)) / (max_dist - min_dist)
                Q.append((e * x) * e)
                for k in range(2, B):
                    Q.append(2.0 * x * Q[k - 1] - Q[k - 2])
            Q = [q * scaling for q in Q]
            f = []
            for mu in range(F):
                s = 0.0
                for k in range(B):
                    s += float(coeffs[ti, tj, mu, k]) * Q[k]
                f.append(s)
            rp, xp, yp, zp = [1.0], [1.0], [1.0], [1.0]
            for _ in range(Y):
                rp.append(rp[-1] * r), xp.append(xp[-1] * dx), yp.append(yp[-1] * dy), zp.append(zp[-1] * dz)
            for jj, (mu, a, b, c) in enumerate(basic):
                m[jj] += (((xp[a] * yp[b]) * zp[c]) * f[mu]) / rp[a + b + c]
        for a, b, w, k in times:
            m[k] += (float(w) * m[a]) * m[b]
        out[i] = [1.0] + [m[t] for t in mapping]
    return out


def reference_builtin(numbers, positions, cell, species, min_dist, max_dist, B, P, R):
    index = {z: k for k, z in enumerate(species)}
    N = len(species) * B * P
    out = []
    for i, kept in pairs(numbers, positions, cell, max_dist):
        T = [[[0.0] * 3**l for _ in range(N)] for l in range(R + 1)]
        for j, dx, dy, dz, d2, r in kept:
            if not (min_dist <= r <= max_dist):
                continue
            tj = index[int(numbers[j])]
            t = (r - min_dist) / (max_dist - min_dist)
            x = 2.0 * t - 1.0
            h = (math.cos(PI * t) + 1.0) * 0.5
            fc = h * h
            inv = 1.0 / r
            u = (dx * inv, dy * inv, dz * inv)
            cheb = [1.0, x][:B]
            while len(cheb) < B:
                cheb.append(2.0 * x * cheb[-1] - cheb[-2])
            for p in range(P):
                w = 1.0 if p == 0 else math.pow(t, p)
                for k in range(B):
                    v = (w * fc) * cheb[k]
                    c = (tj * P + p) * B + k
                    for l in range(R + 1):
                        for idx in range(3**l):
                            val, rest = v, idx
                            for _ in range(l):
                                val = val * u[rest % 3]
                                rest //= 3
                            T[l][c][idx] += val
        row = []
        for c in range(N):
            row.append(T[0][c][0])
            for L in range(1, R // 2 + 1):
                s = 0.0
                for g in range(3**L):
                    digits = [(g // 3**e) % 3 for e in reversed(range(L))]  # most significant first
                    comp = [d for d in digits for _ in range(2)]
                    s += T[2 * L][c][sum(d * 3**e for e, d in enumerate(comp))]
                row.append(s)
        for l in range(R + 1):
            for c1 in range(N):
                for c2 in range(c1, N):
                    s = 0.0
                    for idx in range(3**l):
                        s += T[l][c1][idx] * T[l][c2][idx]
                    row.append(s)
        out.append(row)
    return np.array(out)


def test_mlip2_rows_match_the_scalar_reference_bitwise(tmp_path):
    z, r, cell = disordered(seed=3, n=6)
    coeffs = coefficients(seed=4)
    calc = nn.MtpCalculator(options((14, 8), write(tmp_path / "p.mtp", mlip2_text(coeffs=coeffs, scaling=1.25))))
    from mtp_potentials import MLIP2_MAPPING, MLIP2_TIMES

    want = reference_mlip2(z, r, cell, (14, 8), coeffs, 1.0, 4.0, MLIP2_BASIC, MLIP2_TIMES, MLIP2_MAPPING, 12, 1.25)
    np.testing.assert_array_equal(calc.compute(*batch([(z, r, cell)])), want)


# Basic rows write moments 0 ... 3. The products write 7, then 4 from 7, then
# the basic moment 1, and 9 after a row has already read it; 5 is read but
# never written, 6 is named by the mapping alone, 8 is read while written.
CHAIN_BASIC = [(0, 0, 0, 0), (1, 1, 0, 0), (0, 0, 1, 0), (1, 0, 0, 1)]
CHAIN_TIMES = [
    (0, 1, 1, 7),
    (7, 7, 2, 4),
    (4, 2, -1, 1),
    (1, 5, 1, 8),
    (9, 0, 1, 4),
    (0, 3, 1, 9),
    (9, 4, 3, 9),
    (2, 8, 1, 8),
    (2, 2, 1, 8),
]
CHAIN_MAPPING = [0, 1, 4, 7, 9, 6, 8, 2, 9, 5]


@pytest.mark.parametrize(
    "declared, rename",
    [
        (10, {}),
        (10, {4: 9, 5: 8, 6: 7, 7: 6, 8: 5, 9: 4}),
        (2**31 - 1, {4: 2**31 - 2, 5: 100, 6: 7, 7: 12**8, 8: 5, 9: 2**20}),
    ],
    ids=["as-declared", "reversed", "spread-over-the-declared-count"],
)
def test_mlip2_products_in_any_order_and_naming_match_the_reference_bitwise(tmp_path, declared, rename):
    """Which indices name the moments beyond the basic ones, and how many are declared, changes nothing."""
    z, r, cell = disordered(seed=5, n=6)
    coeffs = coefficients(seed=6)
    times = [(rename.get(i, i), rename.get(j, j), w, rename.get(k, k)) for i, j, w, k in CHAIN_TIMES]
    mapping = [rename.get(v, v) for v in CHAIN_MAPPING]
    text = mlip2_text(coeffs=coeffs, basic=CHAIN_BASIC, times=times, mapping=mapping, moments=declared)
    calc = nn.MtpCalculator(options((14, 8), write(tmp_path / "p.mtp", text)))
    want = reference_mlip2(z, r, cell, (14, 8), coeffs, 1.0, 4.0, CHAIN_BASIC, CHAIN_TIMES, CHAIN_MAPPING, 10)
    assert (want[:, 1:] != 0).sum(axis=0).tolist() == [6, 6, 6, 6, 6, 0, 6, 6, 6, 0]
    np.testing.assert_array_equal(calc.compute(*batch([(z, r, cell)])), want)


def test_builtin_rows_match_the_scalar_reference_bitwise():
    z, r, cell = disordered(seed=5, n=6)
    calc = builtin((14, 8), min_dist=0.7, max_dist=3.5, radial_basis_size=3, radial_funcs_count=2, max_rank=4)
    want = reference_builtin(z, r, cell, (14, 8), 0.7, 3.5, 3, 2, 4)
    np.testing.assert_array_equal(calc.compute(*batch([(z, r, cell)])), want)


# ---- invariances ------------------------------------------------------------


def test_rows_are_invariant(any_mode):
    z, r, cell = disordered(seed=7)
    base = any_mode.compute(*batch([(z, r, cell)]))
    rng = np.random.default_rng(8)
    q = rotation(rng)
    perm = rng.permutation(len(z))
    super_cell = np.vstack([cell[0] * 2, cell[1], cell[2]])
    cases = {
        "rotation": (batch([(z, r @ q.T, cell @ q.T)]), base),
        "translation": (batch([(z, r + [0.3, -1.1, 2.0], cell)]), base),
        "permutation": (batch([(z[perm], r[perm], cell)]), base[perm]),
        "supercell": (
            batch([(np.concatenate([z, z]), np.vstack([r, r + cell[0]]), super_cell)]),
            np.vstack([base, base]),
        ),
    }
    scale = np.abs(base).max()
    for name, (b, want) in cases.items():
        np.testing.assert_allclose(any_mode.compute(*b), want, rtol=1e-9, atol=1e-11 * scale, err_msg=name)


# ---- check order ------------------------------------------------------------


def single(numbers=(14, 8), r=2.0):
    return batch([(list(numbers), [[0, 0, 0], [r, 0, 0]][: len(numbers)], cubic(10.0))])


def bad_offsets(numbers=(14, 8)):
    b = list(single(numbers))
    b[4] = np.array([0, 3], np.int64)
    return b


def test_closed_calculator(any_mode):
    any_mode.close()
    assert any_mode.closed()
    with pytest.raises(RuntimeError, match="^MTP calculator is closed$"):
        any_mode.compute(*bad_offsets())


@pytest.mark.parametrize(
    "mode, species, numbers, message",
    [
        ("mlip2", (14, 8), (14, 6), "batch contains an atomic number outside calculator species"),
        ("mlip2", (14, 14), (14,), "species must not contain duplicates"),
        ("mlip2", (14,), (14, 6), "batch contains an atomic number outside calculator species"),
        ("mlip2", (14,), (14, 14), "MLIP-2 potential species_count does not match calculator species"),
        ("mlip4", (14,), (14, 6), "MLIP-4 potential species_order does not match calculator species"),
        ("mlip4", (14, 8), (14, 6), "batch contains an atomic number outside MLIP-4 species_order"),
        ("mlip4", (14, 14), (6, 6), "species must not contain duplicates"),
        ("builtin", (14,), (14, 6), "batch contains an atomic number outside calculator species"),
    ],
)
def test_check_order(tmp_path, mode, species, numbers, message):
    path = {
        "mlip2": write(tmp_path / "p.mtp", mlip2_text()),
        "mlip4": write(tmp_path / "p.json", mlip4_document()),
        "builtin": "",
    }[mode]
    calc = nn.MtpCalculator(options(species, path, max_rank=6))
    with pytest.raises(ValueError, match=f"^{message}$"):
        calc.compute(*single(numbers))
    with pytest.raises(ValueError, match="^offsets do not describe the flattened arrays$"):
        calc.compute(*bad_offsets(numbers))


def test_mlip4_duplicate_species_fail_after_the_search_of_every_structure(tmp_path):
    # The dense structures hold more pairs than one run of the search keeps
    # at a time; the last one's image grid is refused only once its images
    # are formed, and that refusal still comes before the duplicate.
    doc = mlip4_document(radial_basis=["RadialBasisChebyshev", {"basis_size": 3, "mindist": 1.0, "maxdist": 8.0}])
    calc = nn.MtpCalculator(options((14, 14), write(tmp_path / "p.json", doc)))
    rng = np.random.default_rng(0)
    dense = [([14] * 40, rng.uniform(0, 3.4, (40, 3)), cubic(3.4)) for _ in range(24)]
    far = ([14], [[0, 0, 0]], np.diag([1e12, 5.0, 5.0]))
    with pytest.raises(ValueError, match="^neighbor search is too large for this cell and cutoff$"):
        calc.compute(*batch(dense + [far]))
    with pytest.raises(ValueError, match="^species must not contain duplicates$"):
        calc.compute(*batch(dense))


def test_builtin_parameter_checks():
    assert builtin(max_rank=6).feature_count > 0
    for fields in [
        dict(max_rank=6),
        dict(max_rank=-1),
        dict(min_dist=5.0),
        dict(min_dist=-0.1),
        dict(max_dist=float("inf")),
        dict(radial_funcs_count=0),
        dict(num_threads=-1),
    ]:
        with pytest.raises(ValueError, match="^invalid MTP parameters$"):
            builtin(**fields).compute(*single((14, 14)))
    # A negative width fails at the allocation, before the calculator is asked.
    calc = builtin(radial_basis_size=-1)
    calc.close()
    with pytest.raises(ValueError, match="negative"):
        calc.compute(*single((14, 14)))


def test_mlip4_accepts_atomic_number_zero(tmp_path):
    calc = nn.MtpCalculator(options((0, 8), write(tmp_path / "p.json", mlip4_document())))
    rows = calc.compute(*single((0, 8)))
    assert np.isfinite(rows).all() and np.abs(rows).max() > 0


# ---- progress and cancellation ----------------------------------------------


def empty_batch(n_structures=2):
    return (
        np.zeros(0, np.int32),
        np.zeros((0, 3)),
        np.stack([cubic(5.0)] * n_structures),
        np.ones((n_structures, 3), np.int32),
        np.zeros(n_structures + 1, np.int64),
    )


def test_empty_batch_and_progress(any_mode):
    control = nn.ComputeControl()
    rows = any_mode.compute(*empty_batch(3), control=control)
    assert rows.shape == (0, any_mode.feature_count)
    assert control.completed() == (3 if any_mode.official_mlip4 else 0)
    z, r, cell = disordered()
    b = batch([(z, r, cell), (z[:4], r[:4], cell), (z, r, cell)])
    start = control.completed()
    any_mode.compute(*b, control=control)
    any_mode.compute(*b, control=control)
    assert control.completed() == start + 6  # never reset by the calculator
    assert control.total() == 0


def test_cancelled_before_the_call(any_mode):
    control = nn.ComputeControl()
    control.cancel()
    z, r, cell = disordered()
    with pytest.raises(nn.CancelledError):
        any_mode.compute(*batch([(z, r, cell)]), control=control)
    assert control.completed() == 0
    with pytest.raises(nn.CancelledError):  # the flag is never cleared for the caller
        any_mode.compute(*batch([(z, r, cell)]), control=control)
    if not any_mode.official_mlip4:
        assert any_mode.compute(*empty_batch(), control=control).shape == (0, any_mode.feature_count)


def test_cancelled_during_the_call(any_mode):
    z, r, cell = disordered(n=16, a=6.0)
    n = 1500
    b = batch([(z, r, cell)] * n)
    control = nn.ComputeControl()
    with cancelled_when(control, lambda: control.completed() >= 1):
        with pytest.raises(nn.CancelledError):
            any_mode.compute(*b, control=control)
    assert 1 <= control.completed() < n
    # The calculator stays usable.
    assert any_mode.compute(*batch([(z, r, cell)])).shape == (len(z), any_mode.feature_count)


def far_reaching(mode, tmp_path):
    """A calculator whose cutoff of 700 A gives one atom of a 10 A cell some
    1.4 million images, each with thousands of operations: seconds per atom."""
    if mode == "builtin":
        return builtin((14,), max_dist=700.0, radial_basis_size=8, max_rank=5)
    if mode == "mlip2":
        basic = [(0, 1, 0, 0), (0, 0, 1, 1), (0, 2, 0, 1)] * 1000
        text = mlip2_text(coeffs=coefficients(S=1), max_dist=700.0, basic=basic, times=[], mapping=[0])
        return nn.MtpCalculator(options((14,), write(tmp_path / "far.mtp", text)))
    radial = ["RadialBasisChebyshev", {"basis_size": 21, "mindist": 1.0, "maxdist": 700.0}]
    doc = mlip4_document(coeffs=coefficients(S=1, F=500, B=21), radial_basis=radial, basis=[[0, 0], [499, 0]])
    return nn.MtpCalculator(options((14,), write(tmp_path / "far.json", doc)))


@pytest.mark.parametrize("mode", ["builtin", "mlip2", "mlip4"])
def test_cancel_inside_one_atom_with_millions_of_pairs(mode, tmp_path):
    calc = far_reaching(mode, tmp_path)
    # The first structure is quick; the cancel arrives while the one atom of
    # the second is being worked, after the search.
    b = batch([([14], [[0.0, 0.0, 0.0]], cubic(200.0)), ([14], [[0.0, 0.0, 0.0]], cubic(10.0))])
    control = nn.ComputeControl()
    sent = []

    def first_done():
        if control.completed() >= 1:
            sent.append(time.monotonic())
        return bool(sent)

    with cancelled_when(control, first_done):
        with pytest.raises(nn.CancelledError):
            calc.compute(*b, control=control)
    late = time.monotonic() - sent[0]
    assert late < 1.0, f"cancel honoured {late:.2f} s late"


def reference_mlip4_scalar(numbers, positions, cell, species, coeffs, radial, scaling):
    """The single scalar basis function [0, 0]: per atom the sum over pairs of f_0."""
    S, _, F, B = coeffs.shape
    cls, p = radial
    index = {z: k for k, z in enumerate(species)}
    out = np.zeros((len(numbers), 1))
    for i, kept in pairs(numbers, positions, cell, p["maxdist"]):
        ti, leaf = index[int(numbers[i])], 0.0
        for j, dx, dy, dz, d2, r in kept:
            if r > p["maxdist"]:
                continue
            tj = index[int(numbers[j])]
            Q = [0.0] * B
            if cls == "RadialBasisChebyshev" and d2 < p["maxdist"] * p["maxdist"]:
                e = r - p["maxdist"]
                Q[0] = e * e
                x = (2.0 * r - (p["maxdist"] + p["mindist"])) / (p["maxdist"] - p["mindist"])
                Q[1] = (e * x) * e
                for k in range(2, B):
                    Q[k] = 2.0 * x * Q[k - 1] - Q[k - 2]
            elif cls == "RadialBasisVdw":
                t = p["mindist"]
                if d2 <= (t * t) * 1.02:
                    Q[0] = 2.5
                elif d2 < p["maxdist"] * p["maxdist"]:
                    s = (t * t) / d2
                    u = math.exp(1.0 / (s - 1.0))
                    Q[0] = math.pow(1.0 - 2.718281828459045 * u, 3.0) * 2.5
                    Q[1] = ((s * s) * s) * u * 102.29506754983308
                    Q[2] = 8.872487187883284 * ((-0.5422673965908963 + s) * Q[1])
            f0 = 0.0
            for k in range(B):
                f0 += (float(coeffs[ti, tj, 0, k]) * Q[k]) * scaling
            leaf += 1.0 * f0
        out[i, 0] = leaf
    return out


@pytest.mark.parametrize(
    "radial",
    [
        ("RadialBasisChebyshev", {"basis_size": 3, "mindist": 0.5, "maxdist": 3.5}),
        ("RadialBasisVdw", {"basis_size": 3, "mindist": 1.9, "maxdist": 3.5}),
    ],
    ids=["chebyshev", "vdw"],
)
def test_mlip4_rows_match_the_scalar_reference_bitwise(tmp_path, radial):
    z, r, cell = disordered(seed=9, n=8)
    coeffs = coefficients(F=1, seed=10)
    doc = mlip4_document(coeffs=coeffs, radial_basis=list(radial), basis=[[0, 0]], hypers=[1.5])
    calc = nn.MtpCalculator(options((14, 8), write(tmp_path / "p.json", doc)))
    want = reference_mlip4_scalar(z, r, cell, (14, 8), coeffs, radial, 1.5)
    got = calc.compute(*batch([(z, r, cell)]))
    if radial[0] == "RadialBasisVdw":  # some pairs inside the flat core, some outside
        assert 0 < sum(d2 <= 1.02 * 1.9**2 for _, kept in pairs(z, r, cell, 3.5) for *_, d2, _ in kept)
    np.testing.assert_array_equal(got, want)


def reference_mlip4_default_basis(numbers, positions, cell, species, coeffs, mindist, maxdist, scaling):
    """Rows of the default MLIP-4 basis (scalar, trace, dot), leaf by leaf and node by node.

    Leaves are summed pair by pair from P = 1 times ux^a then uy^b, with the z
    factor (1/r)*dz in front; z^2 leaves are 1 - x^2 - y^2 summed in that
    order; a product node sums b * (a * 1) over its terms, the contracted
    directions counted with the first one most significant."""
    S, _, F, B = coeffs.shape
    index = {z: k for k, z in enumerate(species)}
    out = np.zeros((len(numbers), 3))
    for i, kept in pairs(numbers, positions, cell, maxdist):
        ti = index[int(numbers[i])]
        leaf = {}
        for j, dx, dy, dz, d2, r in kept:
            if r > maxdist:
                continue
            tj = index[int(numbers[j])]
            Q = [0.0] * B
            if d2 < maxdist * maxdist:
                e = r - maxdist
                Q[0] = e * e
                x = (2.0 * r - (maxdist + mindist)) / (maxdist - mindist)
                Q[1] = (e * x) * e
                for k in range(2, B):
                    Q[k] = 2.0 * x * Q[k - 1] - Q[k - 2]
            f = []
            for mu in range(F):
                s = 0.0
                for k in range(B):
                    s += (float(coeffs[ti, tj, mu, k]) * Q[k]) * scaling
                f.append(s)
            inv = 1.0 / r
            ux, uy = dx * inv, dy * inv
            for mu, a, b, c in [(0, 0, 0, 0), (0, 2, 0, 0), (0, 1, 1, 0), (0, 1, 0, 1), (0, 0, 2, 0), (0, 0, 1, 1)] + [
                (1, 1, 0, 0),
                (1, 0, 1, 0),
                (1, 0, 0, 1),
            ]:
                P = 1.0
                for _ in range(a):
                    P *= ux
                for _ in range(b):
                    P *= uy
                leaf[mu, a, b, c] = leaf.get((mu, a, b, c), 0.0) + ((inv * dz) * P if c == 1 else P) * f[mu]
        zz = ((0.0 + 1.0 * leaf[0, 0, 0, 0]) + -1.0 * leaf[0, 2, 0, 0]) + -1.0 * leaf[0, 0, 2, 0]
        rank2 = []
        for t in range(9):
            counts = [0, 0, 0]
            counts[t // 3] += 1
            counts[t % 3] += 1
            rank2.append(zz if counts[2] == 2 else leaf[(0, *counts)])
        trace = 0.0
        for v in rank2:
            trace += v * (v * 1.0)
        dot = 0.0
        for d in range(3):
            v = leaf[(1, *[int(d == k) for k in range(3)])]
            dot += v * (v * 1.0)
        out[i] = [leaf[0, 0, 0, 0], trace, dot]
    return out


def test_mlip4_moment_rows_match_the_scalar_reference_bitwise(tmp_path):
    z, r, cell = disordered(seed=11, n=8)
    coeffs = coefficients(seed=12)
    calc = nn.MtpCalculator(options((14, 8), write(tmp_path / "p.json", mlip4_document(coeffs=coeffs, hypers=[0.75]))))
    want = reference_mlip4_default_basis(z, r, cell, (14, 8), coeffs, 1.0, 4.0, 0.75)
    np.testing.assert_array_equal(calc.compute(*batch([(z, r, cell)])), want)
