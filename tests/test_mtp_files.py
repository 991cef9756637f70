"""MTP potential files: MLIP-2 text and MLIP-4 JSON, what loads and what is refused."""

import json
import os
import subprocess
import sys

import numpy as np
import pytest

import _nimbrel_native as nn
from mtp_potentials import MLIP2_MAPPING, MLIP2_TIMES, MLIP4_BASIS, coefficients, mlip2_text, mlip4_document, write
from structures import batch, cubic


def calculator(path, species=(14, 8)):
    o = nn.MtpOptions()
    o.species = list(species)
    o.potential_path = str(path)
    return nn.MtpCalculator(o)


def mlip2_error(tmp_path, text):
    path = write(tmp_path / "bad.mtp", text)
    with pytest.raises(ValueError) as e:
        calculator(path)
    prefix = f"invalid MLIP-2 MTP potential '{path}': "
    assert str(e.value).startswith(prefix), str(e.value)
    return str(e.value)[len(prefix) :]


def two_atoms(r=2.0, numbers=(14, 8)):
    return batch([(list(numbers), [[0.0, 0.0, 0.0], [r, 0.0, 0.0]], cubic(20.0))])


GOOD = mlip2_text()


def replace(old, new, count=1):
    assert old in GOOD, old
    return GOOD.replace(old, new, count)


HUGE = replace("radial_funcs_count = 2", "radial_funcs_count = 2000000000").replace(
    "radial_basis_size = 3", "radial_basis_size = 2000000000"
)
MLIP2_ERRORS = [
    ("", "file is not in MTP format"),
    ("\n\n" + GOOD, "file is not in MTP format"),
    (" " + GOOD, "file is not in MTP format"),
    (replace("MTP\n", "MTP \n"), "file is not in MTP format"),
    (replace("1.1.0", "1.0.0"), "only MTP version 1.1.0 is supported"),
    ("MTP\nversion = 1.1.0\n\n", "missing potential header"),
    (replace("species_count = 2", "species_count=2"), "expected species_count"),
    (replace("species_count = 2", "potential_tag x\nspecies_count = 2"), "expected species_count"),
    ("MTP\nversion = 1.1.0\npotential_name = small\nscaling = 2.0\n", "missing species_count"),
    (replace("species_count = 2", "species_count = 0"), "species_count must be positive"),
    (replace("species_count = 2", "species_count = two"), "could not read species_count"),
    (replace("species_count = 2", "species_count : 2"), "expected '='"),
    (replace("RBChebyshev", "RBShapeev"), "only RBChebyshev and RBChebyshev_repuls potentials are currently supported"),
    (replace("min_dist = 1.0", "min_dist = 4.0"), "invalid radial basis parameters"),
    (replace("min_dist = 1.0", "min_dist = -0.5"), "invalid radial basis parameters"),
    (replace("\tmin_dist", "\tmin_distance"), "expected min_dist"),
    (replace("radial_basis_size = 3", "radial_basis_size = 4294967296"), "could not read radial_basis_size"),
    (replace("radial_funcs_count = 2", "radial_funcs_count = 0"), "radial_funcs_count must be positive"),
    # Counts a file claims size nothing up front: a short file fails to read.
    (HUGE, "could not read radial coefficients value"),
    (HUGE.replace("species_count = 2", "species_count = 3"), "radial coefficient count overflows 64 bits"),
    (replace("\t\t0-0\n", "\t\t1-0\n"), "unexpected radial coefficient block 1-0"),
    (replace("\t\t\t{", "\t\t\t("), "expected opening brace for radial coefficients"),
    (GOOD[: GOOD.index("\t\t0-1")] + "\t\t0-1\n\t\t\t{0.5, ", "could not read radial coefficients value"),
    (replace("alpha_moments_count = 12", "alpha_moments_count = 0"), "alpha counts must be positive"),
    (
        replace("alpha_index_basic_count = 10", "alpha_index_basic_count = 13"),
        "alpha_index_basic_count exceeds alpha_moments_count",
    ),
    (replace("{0, 0, 0, 0}", "{0, 0, 0, 0)"), "expected row closing brace for alpha_index_basic"),
    (replace("{0, 0, 0, 0}", "{2, 0, 0, 0}"), "alpha_index_basic contains an out-of-range value"),
    (replace("{0, 0, 0, 0}", "{0, 0, -1, 0}"), "alpha_index_basic contains an out-of-range value"),
    (replace("{0, 0, 0, 0}", "{0, 30, 30, 5}"), "alpha_index_basic contains an out-of-range value"),
    (
        replace("alpha_index_times_count = 9", "alpha_index_times_count = -1"),
        "alpha_index_times_count must not be negative",
    ),
    (replace("{1, 1, 1, 10}", "{1, 1, 1, 12}"), "alpha_index_times contains an out-of-range value"),
    (replace("{1, 1, 1, 10}", "{-1, 1, 1, 10}"), "alpha_index_times contains an out-of-range value"),
    (replace("alpha_scalar_moments = 3", "alpha_scalar_moments = 0"), "alpha_scalar_moments must be positive"),
    (
        replace("alpha_moment_mapping = {", "alpha_moment_mapping = ["),
        "expected opening brace for alpha_moment_mapping",
    ),
    (replace("{0, 11, 10}", "{0, 11, 12}"), "alpha_moment_mapping contains an out-of-range value"),
    (replace("{0, 11, 10}", "{0, 11, 10"), "expected closing brace for alpha_moment_mapping"),
    (GOOD[: GOOD.index("{0, 11, 10}") + 3], "could not read alpha_moment_mapping value"),
    (mlip2_text(scaling=1e200, radial_scaling=1e200), "scaling must be finite"),
    # Values run together cannot be told apart from one value and its first digit.
    (replace("{0, 11, 10}", "{0 11 10}"), "missing alpha_moment_mapping separator"),
    (replace("{0, 0, 0, 0}", "{0 0 0 0}"), "missing alpha_index_basic separator"),
    (mlip2_text().replace(", -", " -", 1), "missing radial coefficients separator"),
]


@pytest.mark.parametrize("text, message", MLIP2_ERRORS, ids=[m for _, m in MLIP2_ERRORS])
def test_mlip2_errors(tmp_path, text, message):
    assert mlip2_error(tmp_path, text) == message


# Computes two_atoms() in a child whose address space is capped at 256 MiB
# above what the interpreter and numpy already hold, and prints the rows'
# bytes, so a compute whose memory follows a count the file merely declares
# fails there.
CAPPED_COMPUTE = r"""
import resource, sys
import numpy as np
import _nimbrel_native as nn
held = next(int(l.split()[1]) for l in open("/proc/self/status") if l.startswith("VmSize:")) * 1024
resource.setrlimit(resource.RLIMIT_AS, (held + (256 << 20), resource.RLIM_INFINITY))
o = nn.MtpOptions()
o.species = [14, 8]
o.potential_path = sys.argv[1]
rows = nn.MtpCalculator(o).compute(
    np.array([14, 8], np.int32), np.array([[0.0, 0, 0], [2.0, 0, 0]]), np.eye(3)[None] * 20.0,
    np.ones((1, 3), np.int32), np.array([0, 2], np.int64))
print(rows.tobytes().hex())
"""


@pytest.mark.skipif(
    "libasan" in os.environ.get("LD_PRELOAD", ""), reason="the sanitizer reserves more address space than the cap"
)
@pytest.mark.parametrize(
    "declared, last", [(12, 11), (13, 11), (200_000_000, 11), (2**31 - 1, 11), (2**31 - 1, 2**31 - 2), (12**8, 12**7)]
)
def test_declared_moment_count_sizes_nothing(tmp_path, declared, last):
    # The tables name moments 0 ... 11; a larger count is legal, the moments
    # it adds are never written or read, and the two products may as well be
    # stored under any two indices below it.
    rename = {10: last - 1, 11: last}
    times = [(i, j, w, rename[k]) for i, j, w, k in MLIP2_TIMES]
    mapping = [rename.get(v, v) for v in MLIP2_MAPPING]
    path = write(tmp_path / "p.mtp", mlip2_text(times=times, mapping=mapping, moments=declared))
    done = subprocess.run(
        [sys.executable, "-c", CAPPED_COMPUTE, path],
        capture_output=True,
        text=True,
        timeout=60,
        env=dict(os.environ, OPENBLAS_NUM_THREADS="1"),
    )
    assert done.returncode == 0, done.stderr[-500:]
    assert done.stdout.strip() == calculator(write(tmp_path / "ref.mtp", GOOD)).compute(*two_atoms()).tobytes().hex()


def test_mlip2_missing_file(tmp_path):
    path = tmp_path / "none.mtp"
    with pytest.raises(ValueError, match=f"^invalid MLIP-2 MTP potential '{path}': cannot open file$"):
        calculator(path)


@pytest.mark.parametrize(
    "block, message",
    [
        (b"0-\xff", "unexpected radial coefficient block 0-\\xff"),
        (b"0-\xc3", "unexpected radial coefficient block 0-\\xc3"),
        (b"\xed\xa0\x800-0", "unexpected radial coefficient block \\xed\\xa0\\x800-0"),
        ("0-0é".encode(), "unexpected radial coefficient block 0-0é"),
    ],
)
def test_mlip2_tokens_that_are_not_utf8(tmp_path, block, message):
    """Bytes Python cannot decode are escaped, so the reader's own error arrives."""
    path = tmp_path / "bytes.mtp"
    path.write_bytes(GOOD.encode().replace(b"\t\t0-0\n", b"\t\t" + block + b"\n", 1))
    with pytest.raises(ValueError) as e:
        calculator(path)
    assert type(e.value) is ValueError
    assert str(e.value) == f"invalid MLIP-2 MTP potential '{path}': {message}"


def test_potential_path_that_is_not_utf8(tmp_path):
    raw = bytes(tmp_path) + b"/p\xff\xfe.mtp"
    write(tmp_path / os.fsdecode(b"p\xff\xfe.mtp"), GOOD)
    o = nn.MtpOptions()
    o.species = [14, 8]
    o.potential_path = raw
    assert o.potential_path == os.fsdecode(raw) and os.fsencode(o.potential_path) == raw
    reference = calculator(write(tmp_path / "plain.mtp", GOOD)).compute(*two_atoms())
    np.testing.assert_array_equal(nn.MtpCalculator(o).compute(*two_atoms()), reference)
    # The message names the path as given, undecodable bytes escaped.
    o.potential_path = bytes(tmp_path) + b"/missing\xff.mtp"
    with pytest.raises(ValueError) as e:
        nn.MtpCalculator(o)
    assert str(e.value) == f"invalid MLIP-2 MTP potential '{tmp_path}/missing\\xff.mtp': cannot open file"
    bad = write(tmp_path / os.fsdecode(b"bad\xff.mtp"), replace("1.1.0", "1.0.0"))
    o.potential_path = os.fsencode(bad)
    with pytest.raises(ValueError) as e:
        nn.MtpCalculator(o)
    assert (
        str(e.value) == f"invalid MLIP-2 MTP potential '{tmp_path}/bad\\xff.mtp': only MTP version 1.1.0 is supported"
    )


def test_potential_path_with_a_nul_opens_nothing(tmp_path):
    # The part before the NUL names a valid potential, which must not be read.
    path = write(tmp_path / "p.mtp", GOOD)
    with pytest.raises(ValueError) as e:
        calculator(f"{path}\0.bak")
    assert str(e.value) == f"invalid MLIP-2 MTP potential '{path}\\x00.bak': cannot open file"


def test_mlip2_properties(tmp_path):
    calc = calculator(write(tmp_path / "p.mtp", GOOD))
    assert (calc.official_model, calc.official_mlip4, calc.official_format) == (True, False, "MLIP-2")
    assert calc.official_alpha_moment_mapping == [0, 11, 10]
    assert (calc.official_min_dist, calc.official_max_dist) == (1.0, 4.0)
    assert (calc.official_radial_basis_size, calc.official_radial_funcs_count) == (3, 2)
    assert calc.official_radial_basis_type == "RBChebyshev"
    assert calc.feature_count == 4


@pytest.mark.parametrize(
    "text",
    [
        GOOD.replace("\n", "\r\n", 2),
        GOOD.replace("\n", "\r\n"),
        mlip2_text(name=None),
        mlip2_text(tag=""),
        mlip2_text(tag=" anything = at all {"),
        # Rows may be separated by any character; rows may be preceded by text.
        GOOD.replace("}, {", "};{").replace("= {{", "= { xx {"),
    ],
    ids=["crlf-header", "crlf-everywhere", "no-name", "empty-tag", "tag-text", "odd-separators"],
)
def test_mlip2_accepted_variants(tmp_path, text):
    reference = calculator(write(tmp_path / "ref.mtp", GOOD)).compute(*two_atoms())
    got = calculator(write(tmp_path / "v.mtp", text)).compute(*two_atoms())
    np.testing.assert_array_equal(got, reference)


def test_mlip2_empty_times_table_and_scalings(tmp_path):
    basic, mapping = [(0, 0, 0, 0)], [0]
    plain = calculator(write(tmp_path / "a.mtp", mlip2_text(basic=basic, times=[], mapping=mapping)))
    assert "alpha_index_times = {}" in mlip2_text(basic=basic, times=[], mapping=mapping)
    text = mlip2_text(basic=basic, times=[], mapping=mapping).replace(
        "alpha_index_times = {}", "alpha_index_times = { }"
    )
    spaced = calculator(write(tmp_path / "b.mtp", text))
    np.testing.assert_array_equal(spaced.compute(*two_atoms()), plain.compute(*two_atoms()))
    # The two scalings multiply; the scalar moment is linear in them.
    both = calculator(
        write(tmp_path / "c.mtp", mlip2_text(basic=basic, times=[], mapping=mapping, scaling=2.0, radial_scaling=3.0))
    )
    single = calculator(
        write(tmp_path / "d.mtp", mlip2_text(basic=basic, times=[], mapping=mapping, radial_scaling=6.0))
    )
    np.testing.assert_array_equal(both.compute(*two_atoms()), single.compute(*two_atoms()))
    np.testing.assert_allclose(single.compute(*two_atoms())[:, 1], 6.0 * plain.compute(*two_atoms())[:, 1], rtol=1e-14)


# ---- MLIP-4 ----------------------------------------------------------------


def mlip4_error(tmp_path, doc):
    path = write(tmp_path / "bad.json", doc)
    with pytest.raises(ValueError) as e:
        calculator(path)
    return str(e.value)


def edited(change):
    doc = mlip4_document()
    change(doc, doc["pair_descriptor_pot"], doc["pair_descriptor_pot"]["radial_basis"][1], doc["mtp_basis"])
    return doc


def rb(cls, **params):
    return lambda d, pot, p, b: pot.__setitem__("radial_basis", [cls, params])


def drop(where, key):
    return lambda d, pot, p, b: {"root": d, "pot": pot, "p": p, "basis": b}[where].pop(key)


def setter(where, key, value):
    return lambda d, pot, p, b: {"root": d, "pot": pot, "p": p, "basis": b}[where].__setitem__(key, value)


ROOT = "MLIP-4 potential JSON must be an object or [class, object]"
MLIP4_ERRORS = [
    (["Pot"], ROOT),
    (["Pot", {}, {}], ROOT),
    ([1, mlip4_document()], ROOT),
    (["Pot", 3.5], ROOT),
    (edited(drop("root", "pair_descriptor_pot")), "MLIP-4 JSON is missing key 'pair_descriptor_pot'"),
    (edited(drop("root", "mtp_basis")), "MLIP-4 JSON is missing key 'mtp_basis'"),
    (edited(drop("pot", "species_order")), "MLIP-4 JSON is missing key 'species_order'"),
    (edited(drop("pot", "params")), "MLIP-4 JSON is missing key 'params'"),
    (edited(drop("pot", "radial_basis")), "MLIP-4 JSON is missing key 'radial_basis'"),
    (edited(drop("p", "basis_size")), "MLIP-4 JSON is missing key 'basis_size'"),
    (edited(drop("p", "mindist")), "MLIP-4 JSON is missing key 'mindist'"),
    (edited(drop("p", "maxdist")), "MLIP-4 JSON is missing key 'maxdist'"),
    (edited(rb("RadialBasisVdwDamped", basis_size=2)), "MLIP-4 JSON is missing key 'cutoff'"),
    (edited(drop("basis", "is_orth")), "MLIP-4 JSON is missing key 'is_orth'"),
    (edited(drop("basis", "basis_functions")), "MLIP-4 JSON is missing key 'basis_functions'"),
    (edited(setter("pot", "species_order", [0, 1.5])), "MLIP-4 JSON value is not an integer"),
    (edited(setter("pot", "species_order", [0, "1"])), "MLIP-4 JSON value is not a finite number"),
    (edited(setter("pot", "species_order", 2)), "MLIP-4 JSON value is not an array"),
    (edited(setter("pot", "params", {"0": 1.0})), "MLIP-4 JSON value is not an array"),
    (edited(setter("pot", "hypers", 2.0)), "MLIP-4 JSON value is not an array"),
    (edited(setter("basis", "basis_functions", {"a": [0, 0]})), "MLIP-4 JSON value is not an array"),
    (edited(rb("RadialBasisVdwDamped", basis_size=2, cutoff=4.0, params=1.0)), "MLIP-4 JSON value is not an array"),
    (edited(setter("pot", "hypers", [True])), "MLIP-4 JSON value is not a finite number"),
    (edited(lambda d, pot, p, b: pot["params"].append(None)), "MLIP-4 JSON value is not a finite number"),
    (edited(setter("pot", "radial_basis", ["RadialBasisChebyshev"])), "invalid MLIP-4 radial_basis JSON"),
    (edited(setter("pot", "radial_basis", {"a": 1})), "invalid MLIP-4 radial_basis JSON"),
    (edited(setter("pot", "radial_basis", [1, {}])), "MLIP-4 JSON value is not a string"),
    (edited(setter("p", "basis_size", 22)), "invalid MLIP-4 radial basis parameters"),
    (edited(setter("p", "basis_size", 0)), "invalid MLIP-4 radial basis parameters"),
    (edited(setter("p", "mindist", -1.0)), "invalid MLIP-4 radial basis parameters"),
    (
        edited(rb("RadialBasisUnknown", basis_size=3, mindist=5.0, maxdist=4.0)),
        "invalid MLIP-4 radial basis parameters",
    ),
    (
        edited(rb("RadialBasisUnknown", basis_size=3, mindist=1.0, maxdist=4.0)),
        "unsupported native MLIP-4 radial basis JSON class",
    ),
    (edited(rb("RadialBasisVdw", basis_size=3, mindist=0.0, maxdist=4.0)), "RadialBasisVdw requires mindist > 0"),
    (edited(rb("RadialBasisVdwDamped", basis_size=3, cutoff=4.0)), "invalid MLIP-4 RadialBasisVdwDamped parameters"),
    (edited(rb("RadialBasisVdwDamped", basis_size=2, cutoff=0.0)), "invalid MLIP-4 RadialBasisVdwDamped parameters"),
    (
        edited(rb("RadialBasisVdwDamped", basis_size=2, cutoff=4.0, params=[1.0])),
        "invalid MLIP-4 RadialBasisVdwDamped parameters",
    ),
    # Beyond q = 0.8 every value would be NaN; the recurrence is tabulated for 21 functions.
    (edited(rb("RadialBasisCinf", basis_size=1, mindist=3.3, maxdist=4.0)), "invalid MLIP-4 radial basis parameters"),
    (
        edited(rb("RadialBasisCinf", basis_size=22, mindist=1.0, maxdist=4.0)),
        "invalid MLIP-4 radial basis parameters",
    ),
    (edited(setter("basis", "is_orth", 1)), "MLIP-4 JSON value is not a boolean"),
    (edited(setter("basis", "basis_functions", [[0, 0], 3])), "MLIP-4 mtp_basis entry must be an integer array"),
    (
        edited(setter("basis", "basis_functions", [[0, 0, 1, 1, 1]])),
        "MLIP-4 basis function has a nonsquare tensor matrix",
    ),
    (edited(setter("basis", "basis_functions", [[]])), "MLIP-4 basis function has a nonsquare tensor matrix"),
    (edited(setter("basis", "basis_functions", [[0, -1]])), "MLIP-4 basis function contains a negative index"),
    (edited(setter("basis", "basis_functions", [[0, 0.5]])), "MLIP-4 JSON value is not an integer"),
    (mlip4_document(extra_params=2 + 3 - 1), "MLIP-4 MTP params is shorter than the parsed descriptor basis"),
    # A label far beyond what the parameters hold.
    (
        edited(lambda d, pot, p, b: b["basis_functions"].append([2147483646, 0])),
        "MLIP-4 MTP params is shorter than the parsed descriptor basis",
    ),
]


@pytest.mark.parametrize("doc, message", MLIP4_ERRORS, ids=[m for _, m in MLIP4_ERRORS])
def test_mlip4_errors(tmp_path, doc, message):
    assert mlip4_error(tmp_path, doc) == message


def test_mlip4_parser_errors_carry_their_position(tmp_path):
    assert mlip4_error(tmp_path, '{"a": 1} x').startswith("invalid MLIP-4 JSON at byte ")
    assert mlip4_error(tmp_path, "[1, 2").startswith("invalid MLIP-4 JSON at byte ")


def test_mlip4_properties_and_root_forms(tmp_path):
    calc = calculator(write(tmp_path / "p.json", mlip4_document()))
    assert (calc.official_model, calc.official_mlip4, calc.official_format) == (True, True, "MLIP-4")
    assert calc.official_alpha_moment_mapping == []
    assert (calc.official_min_dist, calc.official_max_dist) == (1.0, 4.0)
    assert (calc.official_radial_basis_size, calc.official_radial_funcs_count) == (3, 2)
    assert calc.official_radial_basis_type == "RadialBasisChebyshev"
    assert calc.feature_count == 3
    reference = calc.compute(*two_atoms())
    for name, content in [
        ("wrapped", mlip4_document(wrap="AnyClassName")),
        ("blank-lines", "\n \n\t" + json.dumps(mlip4_document())),
        ("repeats", mlip4_document(basis=MLIP4_BASIS + MLIP4_BASIS[:2])),
        ("hypers-empty", mlip4_document(hypers=[])),
        ("orthogonalised", mlip4_document(is_orth=True)),
    ]:
        other = calculator(write(tmp_path / f"{name}.json", content))
        assert other.feature_count == 3, name
        np.testing.assert_array_equal(other.compute(*two_atoms()), reference, err_msg=name)


def test_mlip4_key_preference_and_scaling(tmp_path):
    doc = mlip4_document(key="PairDescriptorPot", hypers=[2.0, 5.0])
    doc["pair_descriptor_pot"] = {"species_order": "ignored"}
    scaled = calculator(write(tmp_path / "s.json", doc)).compute(*two_atoms())
    plain = calculator(write(tmp_path / "p.json", mlip4_document())).compute(*two_atoms())
    # The scalar feature is linear in the radial functions, the contractions quadratic.
    np.testing.assert_allclose(scaled[:, 0], 2.0 * plain[:, 0], rtol=1e-14)
    np.testing.assert_allclose(scaled[:, 1:], 4.0 * plain[:, 1:], rtol=1e-14)


@pytest.mark.parametrize(
    "radial_basis",
    [
        ["RadialBasisVdw", {"basis_size": 3, "mindist": 1.0, "maxdist": 4.0}],
        ["RadialBasisVdwDamped", {"basis_size": 2, "cutoff": 4.0}],
        ["RadialBasisVdwDamped", {"basis_size": 1, "cutoff": 4.0, "params": [-0.3, 2.8, 1.0, 1.4]}],
        ["RadialBasisCinf", {"basis_size": 1, "mindist": 1.0, "maxdist": 4.0}],
    ],
    ids=["vdw", "damped-default", "damped-params", "cinf"],
)
def test_mlip4_radial_bases_give_finite_rows(tmp_path, radial_basis):
    B = radial_basis[1]["basis_size"]
    doc = mlip4_document(coeffs=coefficients(B=B), radial_basis=radial_basis)
    calc = calculator(write(tmp_path / "r.json", doc))
    assert calc.official_radial_basis_type == radial_basis[0]
    rows = calc.compute(*two_atoms(2.5))
    assert np.isfinite(rows).all() and np.abs(rows).max() > 0


def test_mlip4_damped_default_params_cover_two_species(tmp_path):
    doc = mlip4_document(
        coeffs=coefficients(S=3, B=2), radial_basis=["RadialBasisVdwDamped", {"basis_size": 2, "cutoff": 4.0}]
    )
    calc = calculator(write(tmp_path / "d.json", doc), species=(14, 8, 6))
    calc.compute(*two_atoms(2.0, (14, 8)))
    with pytest.raises(ValueError, match="^RadialBasisVdwDamped params do not cover MLIP-4 species$"):
        calc.compute(*two_atoms(2.0, (14, 6)))
    # Alone, the atom takes part in no pair.
    calc.compute(*two_atoms(5.0, (14, 6)))
