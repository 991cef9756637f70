"""NepCalculator: descriptor values, invariances, threading schemes and batch checks."""

import numpy as np
import pytest

import _nimbrel_native as nn
from nep_models import load, load_lines, model_lines, write
from structures import batch, periodic_pairs, random_triclinic, rotation

# Angular weights of degree 1, order 0, and of flag 1: the values the kernel
# must produce for a single neighbour straight above the centre.
DEGREE1_M0 = 0.238732414637843
FLAG1 = 0.026596810706114


def basis(r, rc, kmax):
    """Cutoff function times the shifted Chebyshev polynomials, from their definition."""
    fc = 0.5 * np.cos(np.pi * r / rc) + 0.5
    x = 2.0 * (r / rc - 1.0) ** 2 - 1.0
    k = np.arange(kmax + 1)
    f = (np.cos(k * np.arccos(np.clip(x, -1, 1))) + 1.0) * 0.5 * fc
    f[0] = fc
    return f


def reference_radial(info, positions, types, cell, rc_types, n_max, k_max):
    q = np.zeros((len(positions), n_max + 1))
    rc_pair = (np.add.outer(rc_types, rc_types)) * 0.5
    centre, neighbour, _, disp, d2 = periodic_pairs(positions, cell, max(rc_types))
    for i, j, d in zip(centre[d2 > 0], neighbour[d2 > 0], disp[d2 > 0]):
        r = np.linalg.norm(d)
        rc = rc_pair[types[i], types[j]]
        if r < rc:
            c = info["radial"][:, :, types[i], types[j]]
            q[i] += c @ basis(r, rc, k_max)
    return q * info["q_scaler"][: n_max + 1]


def two_species_model(tmp_path, name="m.txt", **kw):
    kw.setdefault("symbols", ("H", "O"))
    kw.setdefault("cutoff", "cutoff 4.5 3.5 3.5 3.0 20 20")
    lines, info = model_lines(**kw)
    return write(tmp_path / name, lines), info


def random_structure(seed=3, n_atoms=12):
    rng = np.random.default_rng(seed)
    return random_triclinic(rng, n_atoms, species=(1, 8))


def single_batch(z, r, cell):
    return batch([(z, r, cell)])


# ----------------------------------------------------------------- values


def test_radial_block_matches_basis_definition(tmp_path):
    path, info = two_species_model(tmp_path, n_max=(3, 2), basis=(5, 4))
    calc = load(path)
    z, r, cell = random_structure()
    types = np.where(z == 1, 0, 1)
    got = calc.compute(*single_batch(z, r, cell))[:, :4]
    want = reference_radial(info, r, types, cell, np.array([4.5, 3.5]), 3, 5)
    assert np.abs(want).max() > 0.1
    np.testing.assert_allclose(got, want, rtol=1e-12, atol=1e-12)


def test_pair_coefficients_are_centre_then_neighbour(tmp_path):
    # Only the (H centre, O neighbour) block is non-zero.
    radial = np.zeros((1, 1, 2, 2))
    radial[0, 0, 0, 1] = 1.0
    path, _ = two_species_model(
        tmp_path,
        n_max=(0, 0),
        basis=(0, 0),
        l_max=0,
        flags=(0, 0),
        radial=radial,
        q_scaler=[1.0],
        cutoff="cutoff 4 4 20 20",
    )
    calc = load(path)
    out = calc.compute(*single_batch([1, 8], [[0, 0, 0], [0, 0, 2.0]], np.eye(3) * 20))
    assert out[0, 0] == pytest.approx(basis(2.0, 4.0, 0)[0], rel=1e-15)
    assert out[1, 0] == 0.0


def angular_model(tmp_path, l_max=8, flags=(1, 1, 1, 1, 1, 1), n_max=(2, 2), basis_size=(3, 3), **kw):
    kw.setdefault("cutoff", "cutoff 5 4 20 20")
    lines, info = model_lines(l_max=l_max, flags=flags, n_max=n_max, basis=basis_size, **kw)
    return load_lines(tmp_path, lines, name=f"ang{l_max}.txt"), info


def plus_z_slots(g, l_max=8):
    """Slots of one record for a single neighbour along +z: only m = 0 terms."""
    p_l0_at_1 = [1, 2, 2, 8, 8, 16, 16, 128]  # P_l0(1) of the kernel's polynomials
    s = np.zeros(80)
    for l in range(1, l_max + 1):
        s[l * l - 1] = p_l0_at_1[l - 1] * g
    return s


def invariants_plus_z(g):
    s = plus_z_slots(g)
    return [
        -0.007499480826664 * s[3] ** 3,
        FLAG1 * s[0] ** 4,
        0.027493550848847 * s[0] ** 2 * s[3],
        -0.016836292699234 * s[0] * s[3] * s[8],
        0.008572620635186 * s[3] * s[8] ** 2,
        0.004860219061029 * s[0] * s[8] * s[15],
    ]


@pytest.mark.parametrize("direction", [(0, 0, 1), (0.3, -0.5, 0.8), (-1, 0.2, -0.1)])
def test_single_neighbour_angular_features(tmp_path, direction):
    """One neighbour: degree l gives g^2 (2l + 1) / 4 pi in any direction (addition
    theorem) and each invariant its value along +z."""
    calc, info = angular_model(tmp_path)
    u = np.asarray(direction, float) / np.linalg.norm(direction)
    dist = 2.5
    out = calc.compute(*single_batch([6, 6], [[0, 0, 0], dist * u], np.eye(3) * 30))
    g = info["angular"][:, :, 0, 0] @ basis(dist, 4.0, 3)
    sc = info["q_scaler"]
    blocks = out[0, 3:].reshape(14, 3) / sc[3:].reshape(14, 3)
    # The weights are given to 11 to 16 significant digits.
    for l in range(1, 9):
        np.testing.assert_allclose(blocks[l - 1], g**2 * (2 * l + 1) / (4 * np.pi), rtol=1e-10)
    want = np.array([invariants_plus_z(gn) for gn in g]).T
    np.testing.assert_allclose(blocks[8:], want, rtol=1e-10, atol=1e-14)
    if direction == (0, 0, 1):
        np.testing.assert_allclose(blocks[0], DEGREE1_M0 * g**2, rtol=1e-13)
        np.testing.assert_allclose(blocks[9], FLAG1 * g**4, rtol=1e-13)


def test_rotation_invariance_of_every_block(tmp_path):
    calc, _ = angular_model(tmp_path, symbols=("H", "O"), cutoff="cutoff 5 4.5 4.5 4 20 20")
    z, r, cell = random_structure(seed=5, n_atoms=16)
    base = calc.compute(*single_batch(z, r, cell))
    rng = np.random.default_rng(11)
    scale = np.abs(base).max(axis=0) + 1e-300
    assert (np.abs(base).max(axis=0) > 1e-8).all()
    for _ in range(3):
        rot = rotation(rng)
        got = calc.compute(*single_batch(z, r @ rot.T, cell @ rot.T))
        assert (np.abs(got - base) / scale).max() < 1e-10


def test_translation_permutation_and_supercell(tmp_path):
    calc, _ = angular_model(
        tmp_path, l_max=4, flags=(1, 1, 1, 0, 1, 0), symbols=("H", "O"), cutoff="cutoff 4 3.5 3.5 3 20 20"
    )
    z, r, cell = random_structure(seed=7, n_atoms=10)
    base = calc.compute(*single_batch(z, r, cell))
    tol = dict(rtol=1e-10, atol=1e-12 * np.abs(base).max())

    shifted = calc.compute(*single_batch(z, r + np.array([0.37, -1.1, 2.4]), cell))
    np.testing.assert_allclose(shifted, base, **tol)

    perm = np.random.default_rng(2).permutation(len(z))
    permuted = calc.compute(*single_batch(z[perm], r[perm], cell))
    np.testing.assert_allclose(permuted, base[perm], **tol)

    big_r = np.vstack([r, r + cell[0]])
    big_cell = cell.copy()
    big_cell[0] *= 2
    supercell = calc.compute(*single_batch(np.concatenate([z, z]), big_r, big_cell))
    np.testing.assert_allclose(supercell, np.vstack([base, base]), **tol)


def test_cutoffs_are_strict(tmp_path):
    # Radial cutoff 5, angular 4: a neighbour at 4 feeds only the radial part,
    # one at 5 feeds nothing.
    calc, _ = angular_model(tmp_path, l_max=2, flags=(1, 1))
    cell = np.eye(3) * 30
    at4 = calc.compute(*single_batch([6, 6], [[0, 0, 0], [0, 0, 4.0]], cell))
    assert (at4[:, :3] != 0).all() and (at4[:, 3:] == 0).all()
    at5 = calc.compute(*single_batch([6, 6], [[0, 0, 0], [0, 0, 5.0]], cell))
    assert (at5 == 0).all()
    alone = calc.compute(*single_batch([6], [[1, 2, 3]], cell))
    assert (alone == 0).all()


@pytest.mark.parametrize("flags,width", [((0, 0), 5), ((0, 1), 10)])
def test_l_max_zero(tmp_path, flags, width):
    lines, _ = model_lines(l_max=0, flags=flags)
    calc = load_lines(tmp_path, lines)
    assert calc.feature_count == width
    out = calc.compute(*single_batch([6, 6], [[0, 0, 0], [0.5, 1, 1.5]], np.eye(3) * 6))
    assert (out[:, :5] != 0).all() and (out[:, 5:] == 0).all()


def test_basis_size_zero(tmp_path):
    radial = np.full((1, 1, 1, 1), 2.0)
    lines, _ = model_lines(n_max=(0, 0), basis=(0, 0), l_max=0, flags=(0, 0), radial=radial, q_scaler=[3.0])
    calc = load_lines(tmp_path, lines)
    out = calc.compute(*single_batch([6, 6], [[0, 0, 0], [0, 0, 2.0]], np.eye(3) * 30))
    np.testing.assert_allclose(out[:, 0], 6.0 * basis(2.0, 5.0, 0)[0], rtol=1e-15)


def test_repeated_element_uses_first_type(tmp_path):
    one, info = model_lines(n_max=(2, 1), basis=(3, 2), l_max=2, flags=(1, 0))
    radial = np.zeros((3, 4, 2, 2))
    angular = np.ones((2, 3, 2, 2)) * 7.0
    radial[..., 0, 0] = info["radial"][..., 0, 0]
    angular[..., 0, 0] = info["angular"][..., 0, 0]
    two, _ = model_lines(
        symbols=("C", "C"),
        n_max=(2, 1),
        basis=(3, 2),
        l_max=2,
        flags=(1, 0),
        radial=radial,
        angular=angular,
        q_scaler=info["q_scaler"],
    )
    z, r, cell = random_structure(n_atoms=8)
    args = single_batch(np.full(8, 6), r, cell)
    np.testing.assert_array_equal(
        load_lines(tmp_path, two, name="two.txt").compute(*args),
        load_lines(tmp_path, one, name="one.txt").compute(*args),
    )


# ----------------------------------------------- schemes and batch checks


@pytest.fixture
def calc_path(tmp_path):
    return two_species_model(tmp_path)[0]


def mixed_batch():
    """Three structures, the middle one without atoms."""
    a = random_structure(seed=1, n_atoms=9)
    b = (np.zeros(0, np.int32), np.zeros((0, 3)), np.eye(3) * 5)
    c = random_structure(seed=2, n_atoms=6)
    return batch([a, b, c])


def test_schemes_give_identical_rows(calc_path):
    args = mixed_batch()
    results = [load(calc_path, n).compute(*args) for n in (0, 1, 4)]
    assert results[0].shape == (15, load(calc_path).feature_count)
    assert np.abs(results[0]).max() > 0
    np.testing.assert_array_equal(results[0], results[1])
    np.testing.assert_array_equal(results[0], results[2])
    # A batch's rows are the rows of its structures computed alone.
    alone = load(calc_path).compute(*batch([random_structure(seed=2, n_atoms=6)]))
    np.testing.assert_array_equal(results[0][9:], alone)


def test_pbc_is_not_read(calc_path):
    calc = load(calc_path)
    z, r, cell = random_structure()
    numbers, positions, cells, pbc, offsets = single_batch(z, r, cell)
    np.testing.assert_array_equal(
        calc.compute(numbers, positions, cells, np.zeros_like(pbc), offsets),
        calc.compute(numbers, positions, cells, pbc, offsets),
    )


@pytest.mark.parametrize("number", [0, 6, -3])
@pytest.mark.parametrize("num_threads", [0, 1])
def test_element_not_in_model(calc_path, number, num_threads):
    calc = load(calc_path, num_threads)
    # The singular cell would fail in the search: the element test comes first.
    args = single_batch([1, number], [[0, 0, 0], [1, 1, 1]], np.zeros((3, 3)))
    with pytest.raises(ValueError) as err:
        calc.compute(*args)
    assert str(err.value) == f"structure contains an element not present in the NEP model: {number}"


@pytest.mark.parametrize("num_threads", [0, 1])
def test_batch_faults(calc_path, num_threads):
    calc = load(calc_path, num_threads)
    with pytest.raises(ValueError, match="^cell matrix is singular$"):
        calc.compute(*single_batch([1, 8], [[0, 0, 0], [1, 1, 1]], np.zeros((3, 3))))
    numbers, positions, cells, pbc, _ = single_batch([1, 8], [[0, 0, 0], [1, 1, 1]], np.eye(3) * 5)
    with pytest.raises(ValueError, match="^offsets do not describe the flattened arrays$"):
        calc.compute(numbers, positions, cells, pbc, np.array([0, 1], np.int64))
    with pytest.raises(ValueError, match="^StructureBatch arrays have inconsistent lengths$"):
        calc.compute(numbers, positions[:1], cells, pbc, np.array([0, 2], np.int64))


# ---------------------------------------------------------- construction


def test_options_defaults_and_fields():
    options = nn.NepOptions()
    assert (options.model_path, options.num_threads) == ("", 0)
    options.model_path = "x.txt"
    options.num_threads = np.int64(3)
    assert (options.model_path, options.num_threads) == ("x.txt", 3)
    with pytest.raises(TypeError):
        options.num_threads = 2.0
    with pytest.raises(TypeError):
        options.num_threads = 2**40


def test_construction_faults(calc_path, tmp_path):
    options = nn.NepOptions()
    options.model_path = str(calc_path)
    options.num_threads = -1
    with pytest.raises(ValueError, match="^NEP num_threads must be non-negative$"):
        nn.NepCalculator(options)
    options.model_path = str(write(tmp_path / "bad.txt", ["nep4 1 Xx"]))
    with pytest.raises(ValueError, match="^unknown element in NEP model: Xx$"):
        nn.NepCalculator(options)
    with pytest.raises(RuntimeError) as err:
        nn.NepCalculator(None)
    assert type(err.value) is RuntimeError and str(err.value) == "NEP calculator options must not be None"
    with pytest.raises(TypeError):
        nn.NepCalculator(options=nn.NepOptions())
    with pytest.raises(TypeError):
        nn.NepCalculator(nn.ComputeControl())


def test_calculator_keeps_its_model(calc_path, tmp_path):
    options = nn.NepOptions()
    options.model_path = str(calc_path)
    calc = nn.NepCalculator(options)
    before = calc.compute(*mixed_batch())
    options.model_path = "elsewhere"
    calc_path.write_text("garbage")
    assert calc.model_path == str(calc_path)
    np.testing.assert_array_equal(calc.compute(*mixed_batch()), before)


def test_compute_keywords_and_conversions(calc_path):
    calc = load(calc_path)
    numbers, positions, cells, pbc, offsets = mixed_batch()
    want = calc.compute(numbers, positions, cells, pbc, offsets)
    got = calc.compute(
        numbers=numbers.astype(float), positions=positions.tolist(), cells=cells, pbc=pbc, offsets=offsets, control=None
    )
    np.testing.assert_array_equal(got, want)
    with pytest.raises(TypeError):
        calc.compute({}, positions, cells, pbc, offsets)
