"""NEP model files: every valid form loads, every malformed one is refused."""

import os

import numpy as np
import pytest

import _nimbrel_native as nn
from nep_models import load, load_lines, model_lines, write

# Sizes of the small model used throughout: 1 type, n_max 4 4, basis 8 8,
# l_max 4 with two flags -> num_L 6, dim 35, 1110 weights.
BASE_COUNT = 1110 + 1 + 45 + 45 + 35


# ---------------------------------------------------------------- valid files


@pytest.mark.parametrize(
    "version,symbols,ann,weights",
    [
        (4, ("C",), (30, 0), 1110),
        (3, ("C",), (30, 0), 1110),
        (3, ("C", "H"), (30, 0), 1110),
        (4, ("C", "H"), (30, 0), 2220),
        (5, ("C", "H"), (30, 0), 2222),
        (4, ("C", "H"), (30, 10), (30 * 36 + 10 * 32) * 2),
    ],
)
def test_weight_count_per_version(tmp_path, version, symbols, ann, weights):
    lines, info = model_lines(version=version, symbols=symbols, ann=ann)
    assert info["weights"] == weights
    calc = load_lines(tmp_path, lines)
    assert calc.feature_count == 35
    # One value fewer than needed is refused.
    with pytest.raises(ValueError, match="^NEP model parameter block is truncated$"):
        load_lines(tmp_path, lines[:-1], name="short.txt")


def test_minimal_model_properties(tmp_path):
    lines, info = model_lines()
    path = write(tmp_path / "m.txt", lines)
    calc = load(path)
    assert info["count"] == BASE_COUNT
    assert calc.feature_count == 35
    assert calc.species == [6]
    assert calc.model_path == str(path)
    assert (calc.radial_cutoff, calc.angular_cutoff) == (5.0, 4.0)
    assert (calc.n_max_radial, calc.n_max_angular, calc.l_max) == (4, 4, 4)
    species = calc.species
    species.append(1)
    assert calc.species == [6]


def test_extra_values_are_parsed_and_ignored(tmp_path):
    lines, _ = model_lines(extra=7)
    assert load_lines(tmp_path, lines).feature_count == 35
    with pytest.raises(ValueError, match="^invalid NEP parameter: abc$"):
        load_lines(tmp_path, lines + ["abc"], name="bad.txt")


@pytest.mark.parametrize("suffix", ["xyz", "_zbl", "_anything"])
def test_version_is_the_character_after_nep(tmp_path, suffix):
    lines, _ = model_lines(suffix=suffix)
    assert load_lines(tmp_path, lines).feature_count == 35


def test_zbl_record_is_skipped(tmp_path):
    lines, _ = model_lines(symbols=("H", "O"), suffix="_zbl", zbl=True)
    calc = load_lines(tmp_path, lines)
    assert calc.species == [1, 8]
    with pytest.raises(ValueError, match="^unexpected end of NEP model$"):
        load_lines(tmp_path, lines[:2], name="cut.txt")


def test_per_type_cutoffs(tmp_path):
    lines, _ = model_lines(symbols=("C", "H"), cutoff="cutoff 5 3 4 2 20 20")
    calc = load_lines(tmp_path, lines)
    assert (calc.radial_cutoff, calc.angular_cutoff) == (5.0, 3.0)


def test_repeated_symbol_is_listed_twice(tmp_path):
    lines, _ = model_lines(symbols=("C", "C"))
    assert load_lines(tmp_path, lines).species == [6, 6]


def test_heaviest_known_element(tmp_path):
    lines, _ = model_lines(symbols=("Pu",))
    assert load_lines(tmp_path, lines).species == [94]


def test_comments_blank_lines_and_crlf_change_nothing(tmp_path):
    lines, _ = model_lines()
    plain = load_lines(tmp_path, lines)
    noisy = ["# written by hand", ""] + lines[:1] + ["", "   "] + [lines[1] + "  # cutoffs"] + lines[2:6]
    noisy += ["\t" + " ".join(lines[6:20]) + " #"] + lines[20:]
    path = tmp_path / "noisy.txt"
    path.write_bytes(("\r\n".join(noisy) + "\r\n").encode())
    calc = load(path)
    assert calc.feature_count == plain.feature_count
    rng = np.random.default_rng(1)
    positions = rng.uniform(0, 6, (5, 3))
    args = (
        np.full(5, 6, np.int32),
        positions,
        np.eye(3)[None] * 6,
        np.ones((1, 3), np.int32),
        np.array([0, 5], np.int64),
    )
    np.testing.assert_array_equal(calc.compute(*args), plain.compute(*args))


@pytest.mark.parametrize(
    "l_max_values,num_l",
    [
        ((4, 2, 0, 0, 0, 0, 1, 0, 7), 6),  # flags 0 and 5; trailing tokens unread
        ((4, 0, 0), 4),
        ((2, 1, 1, 1, 1, 1, 1), 8),
        ((0, 0, 1), 1),
    ],
)
def test_angular_flags_set_block_count(tmp_path, l_max_values, num_l):
    lines, _ = model_lines(l_max=l_max_values[0], flags=l_max_values[1:])
    assert load_lines(tmp_path, lines).feature_count == 5 + 5 * num_l


def test_largest_descriptor(tmp_path):
    lines, _ = model_lines(n_max=(255, 0), basis=(0, 0), l_max=0, flags=(0, 0))
    assert load_lines(tmp_path, lines).feature_count == 256


def test_numbers_do_not_depend_on_the_process_locale(tmp_path):
    """A decimal-comma locale set by the host must not break valid files."""
    import shutil
    import subprocess
    import sys

    if shutil.which("localedef") is None:
        pytest.skip("localedef is not available")
    locales = tmp_path / "locales"
    locales.mkdir()
    made = subprocess.run(
        ["localedef", "-i", "de_DE", "-f", "UTF-8", str(locales / "de_DE.UTF-8")], capture_output=True
    )
    if not (locales / "de_DE.UTF-8").exists():
        pytest.skip("cannot build a decimal-comma locale: " + made.stderr.decode(errors="replace"))
    lines, _ = model_lines(cutoff="cutoff 4.5 3.25 20 20")
    path = write(tmp_path / "m.txt", lines)
    script = (
        "import locale, sys\n"
        "locale.setlocale(locale.LC_ALL, 'de_DE.UTF-8')\n"
        "assert locale.str(1.5) == '1,5', locale.str(1.5)\n"
        "import _nimbrel_native as nn\n"
        "o = nn.NepOptions(); o.model_path = sys.argv[1]\n"
        "c = nn.NepCalculator(o)\n"
        "print(c.radial_cutoff, c.angular_cutoff)\n"
    )
    env = dict(__import__("os").environ, LOCPATH=str(locales))
    run = subprocess.run([sys.executable, "-c", script, str(path)], capture_output=True, env=env, text=True)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split() == ["4.5", "3.25"]


# --------------------------------------------------------------- error table


def replace(index, text):
    def edit(lines):
        lines[index] = text
        return lines

    return edit


def keep(n):
    return lambda lines: lines[:n]


# Each row edits the valid one-type model; the rows follow the order in which
# the reader meets the faults.
ERRORS = [
    ("empty file", keep(0), ValueError, "invalid NEP model header"),
    ("two-token header", replace(0, "nep4 1"), ValueError, "invalid NEP model header"),
    ("not nep", replace(0, "nequip 1 C"), ValueError, "invalid NEP model header"),
    ("bare nep", replace(0, "nep 1 C"), ValueError, "invalid NEP version: "),
    ("letter version", replace(0, "nepx 1 C"), ValueError, "invalid NEP version: x"),
    ("version 6 spin", replace(0, "nep6_spin 1 C"), ValueError, "unsupported NEP model version"),
    ("version 2", replace(0, "nep2 1 C"), ValueError, "unsupported NEP model version"),
    ("version 10 reads 1", replace(0, "nep10 1 C"), ValueError, "unsupported NEP model version"),
    ("spin", replace(0, "nep4_spin 1 C"), ValueError, "NepCalculator currently supports ordinary NEP descriptors only"),
    (
        "charge",
        replace(0, "nep4_charge1 1 C"),
        ValueError,
        "NepCalculator currently supports ordinary NEP descriptors only",
    ),
    (
        "dipole",
        replace(0, "nep3_dipole 1 C"),
        ValueError,
        "NepCalculator currently supports ordinary NEP descriptors only",
    ),
    (
        "polar",
        replace(0, "nep5_polarizability 1 C"),
        ValueError,
        "NepCalculator currently supports ordinary NEP descriptors only",
    ),
    ("type count text", replace(0, "nep4 one C"), ValueError, "invalid number of NEP atom types: one"),
    ("type count huge", replace(0, "nep4 4294967297 C"), ValueError, "invalid number of NEP atom types: 4294967297"),
    ("too few symbols", replace(0, "nep4 2 C"), ValueError, "NEP model header has an invalid atom type list"),
    ("zero types", replace(0, "nep4 0 C"), ValueError, "NEP model header has an invalid atom type list"),
    ("negative types", replace(0, "nep4 -1 C"), ValueError, "NEP model header has an invalid atom type list"),
    ("lower-case symbol", replace(0, "nep4 1 c"), ValueError, "unknown element in NEP model: c"),
    ("unknown symbol", replace(0, "nep4 1 Xx"), ValueError, "unknown element in NEP model: Xx"),
    ("americium", replace(0, "nep4 1 Am"), ValueError, "unknown element in NEP model: Am"),
    ("header only", keep(1), ValueError, "unexpected end of NEP model"),
    (
        "spin cutoff",
        replace(1, "spin_cutoff 5 4"),
        ValueError,
        "spin NEP descriptors are not supported by NepCalculator",
    ),
    ("no cutoff", replace(1, "cutoffs 5 4 20 20"), ValueError, "NEP model is missing cutoff"),
    ("cutoff count", replace(1, "cutoff 5 4 20"), ValueError, "NEP cutoff line has an invalid number of values"),
    ("radial cutoff text", replace(1, "cutoff 5,0 4 20 20"), ValueError, "invalid radial cutoff: 5,0"),
    ("angular cutoff nan", replace(1, "cutoff 5 nan 1 1"), ValueError, "invalid angular cutoff: nan"),
    ("angular cutoff inf", replace(1, "cutoff 5 inf 1 1"), ValueError, "invalid angular cutoff: inf"),
    ("cutoff overflow", replace(1, "cutoff 1e400 4 1 1"), ValueError, "invalid radial cutoff: 1e400"),
    ("zero cutoff", replace(1, "cutoff 0 4 20 20"), ValueError, "NEP cutoffs must be positive"),
    ("negative angular cutoff", replace(1, "cutoff 5 -4 20 20"), ValueError, "NEP cutoffs must be positive"),
    ("no n_max", keep(2), ValueError, "unexpected end of NEP model"),
    ("n_max count", replace(2, "n_max 4"), ValueError, "invalid NEP n_max line"),
    ("n_max name", replace(2, "nmax 4 4"), ValueError, "invalid NEP n_max line"),
    ("radial n_max text", replace(2, "n_max 4.0 4"), ValueError, "invalid radial n_max: 4.0"),
    ("angular n_max text", replace(2, "n_max 4 4x"), ValueError, "invalid angular n_max: 4x"),
    ("no basis_size", keep(3), ValueError, "unexpected end of NEP model"),
    ("basis_size count", replace(3, "basis_size 8 8 8"), ValueError, "invalid NEP basis_size line"),
    ("radial basis text", replace(3, "basis_size + 8"), ValueError, "invalid radial basis size: +"),
    ("angular basis text", replace(3, "basis_size 8 0x8"), ValueError, "invalid angular basis size: 0x8"),
    ("no l_max", keep(4), ValueError, "unexpected end of NEP model"),
    ("l_max short", replace(4, "l_max 4 2"), ValueError, "invalid NEP l_max line"),
    ("l_max text", replace(4, "l_max four 2 1"), ValueError, "invalid l_max: four"),
    ("l_max 9", replace(4, "l_max 9 0 0"), ValueError, "NEP l_max must be in [0, 8]"),
    ("l_max -1", replace(4, "l_max -1 0 0"), ValueError, "NEP l_max must be in [0, 8]"),
    ("flag text", replace(4, "l_max 4 2 1 yes"), ValueError, "invalid NEP angular flag: yes"),
    ("negative n_max", replace(2, "n_max -1 4"), ValueError, "invalid NEP descriptor dimensions"),
    ("negative basis", replace(3, "basis_size 8 -2"), ValueError, "invalid NEP descriptor dimensions"),
    (
        "dim 257",
        lambda l: [l[0], l[1], "n_max 256 0", l[3], "l_max 0 0 0"] + l[5:],
        ValueError,
        "invalid NEP descriptor dimensions",
    ),
    ("no ANN", keep(5), ValueError, "unexpected end of NEP model"),
    ("ANN name", replace(5, "ann 30 0"), ValueError, "invalid NEP ANN line"),
    ("ANN count", replace(5, "ANN 30"), ValueError, "invalid NEP ANN line"),
    ("ANN text", replace(5, "ANN 30 x"), ValueError, "invalid NEP second hidden layer size: x"),
    ("ANN first text", replace(5, "ANN x 0"), ValueError, "invalid NEP first hidden layer size: x"),
    ("ANN zero", replace(5, "ANN 0 0"), ValueError, "invalid NEP ANN sizes"),
    ("ANN negative second", replace(5, "ANN 30 -1"), ValueError, "invalid NEP ANN sizes"),
    ("parameter text", replace(10, "0.5 abc"), ValueError, "invalid NEP parameter: abc"),
    ("parameter nan", replace(10, "nan"), ValueError, "invalid NEP parameter: nan"),
    ("truncated", lambda l: l[:-1], ValueError, "NEP model parameter block is truncated"),
    ("no parameters", keep(6), ValueError, "NEP model parameter block is truncated"),
]


@pytest.mark.parametrize("edit,exc,message", [e[1:] for e in ERRORS], ids=[e[0] for e in ERRORS])
def test_malformed_model(tmp_path, edit, exc, message):
    lines, _ = model_lines()
    with pytest.raises(exc) as err:
        load_lines(tmp_path, edit(list(lines)))
    assert str(err.value) == message


@pytest.mark.parametrize(
    "line,replacement,message",
    [
        (0, b"nep\xc3\xa9 1 C", "invalid NEP version: \\xc3"),
        (0, b"nep4 1 \xe9", "unknown element in NEP model: \\xe9"),
        (0, "nep4 1 Cé".encode(), "unknown element in NEP model: Cé"),
        (0, b"nep4 1\x00 C", "invalid number of NEP atom types: 1\\x00"),
        (10, b"1.0\xb5", "invalid NEP parameter: 1.0\\xb5"),
        (10, b"0.5\xed\xa0\x80", "invalid NEP parameter: 0.5\\xed\\xa0\\x80"),
    ],
)
def test_message_tokens_that_are_not_utf8(tmp_path, line, replacement, message):
    """Bytes Python cannot decode are escaped, so the reader's own error arrives."""
    lines = [t.encode() for t in model_lines()[0]]
    lines[line] = replacement
    path = tmp_path / "bytes.txt"
    path.write_bytes(b"\n".join(lines) + b"\n")
    with pytest.raises(ValueError) as err:
        load(path)
    assert type(err.value) is ValueError
    assert str(err.value) == message


def test_unopenable_path_that_is_not_utf8(tmp_path):
    options = nn.NepOptions()
    options.model_path = bytes(tmp_path) + b"/missing\xff.txt"
    with pytest.raises(RuntimeError) as err:
        nn.NepCalculator(options)
    assert str(err.value) == f"could not open NEP model: {tmp_path}/missing\\xff.txt"


def test_path_that_is_not_utf8_reads_back_like_python_file_apis(tmp_path):
    raw = bytes(tmp_path) + b"/model\xff\xfe.txt"
    write(tmp_path / os.fsdecode(b"model\xff\xfe.txt"), model_lines()[0])
    options = nn.NepOptions()
    options.model_path = raw
    assert options.model_path == os.fsdecode(raw)
    calc = nn.NepCalculator(options)
    assert calc.model_path == os.fsdecode(raw) and os.fsencode(calc.model_path) == raw
    options.model_path = str(tmp_path / "plain.txt")
    assert options.model_path == str(tmp_path / "plain.txt")


def test_path_with_a_nul_opens_nothing(tmp_path):
    # The part before the NUL names a valid model, which must not be read.
    path = write(tmp_path / "m.txt", model_lines()[0])
    with pytest.raises(RuntimeError) as err:
        load(f"{path}\0.bak")
    assert str(err.value) == f"could not open NEP model: {path}\\x00.bak"


@pytest.mark.parametrize("version", [3, 5])
def test_two_layer_needs_version_4(tmp_path, version):
    lines, _ = model_lines(version=version, ann=(30, 10))
    with pytest.raises(ValueError, match="^unsupported two-layer NEP model$"):
        load_lines(tmp_path, lines)


def test_cutoff_count_for_two_types(tmp_path):
    lines, _ = model_lines(symbols=("C", "H"), cutoff="cutoff 5 4 5 4 20")
    with pytest.raises(ValueError, match="^NEP cutoff line has an invalid number of values$"):
        load_lines(tmp_path, lines)


def test_missing_zbl_cutoff(tmp_path):
    lines, _ = model_lines(zbl=True)
    with pytest.raises(ValueError, match="^NEP model is missing cutoff$"):
        load_lines(tmp_path, lines[:2] + lines[3:])


def test_first_fault_wins(tmp_path):
    # A bad cutoff value comes before a bad l_max line and a bad parameter.
    lines, _ = model_lines()
    lines[1] = "cutoff 5 x 20 20"
    lines[4] = "l_max 99 0 0"
    lines[10] = "abc"
    with pytest.raises(ValueError, match="^invalid angular cutoff: x$"):
        load_lines(tmp_path, lines)


def test_unopenable_paths(tmp_path):
    with pytest.raises(RuntimeError) as err:
        load(tmp_path / "missing.txt")
    assert str(err.value) == f"could not open NEP model: {tmp_path / 'missing.txt'}"
    # A directory opens on some systems but cannot be read.
    with pytest.raises(RuntimeError) as err:
        load(tmp_path)
    assert str(err.value) == f"could not open NEP model: {tmp_path}"
    with pytest.raises(RuntimeError) as err:
        nn.NepCalculator(nn.NepOptions())
    assert str(err.value) == "could not open NEP model: "


def test_overflowing_counts(tmp_path):
    # Weight count of a two-layer model: (N1 (dim + 1) + N2 (N1 + 2)) N beyond 64 bits.
    lines, _ = model_lines(symbols=("C", "H", "O", "N"))
    lines[5] = "ANN 2147483647 2147483647"
    with pytest.raises(OverflowError) as err:
        load_lines(tmp_path, lines)
    assert str(err.value) == "NEP network weight count is too large"
    # Radial coefficients: (n_r + 1)(k_r + 1) N^2 with N = 2^17 types.
    header = "nep4 131072 " + " ".join(["H"] * 131072)
    lines = [header, "cutoff 5 4 20 20", "n_max 0 0", "basis_size 2147483647 0", "l_max 0 0 0", "ANN 1 0", "1"]
    with pytest.raises(OverflowError) as err:
        load_lines(tmp_path, lines, name="wide.txt")
    assert str(err.value) == "NEP radial coefficients is too large"


def test_count_near_64_bits_is_truncated(tmp_path):
    # Counts that fit 64 bits one by one but not together can never be met.
    header = "nep4 65536 " + " ".join(["H"] * 65536)
    lines = [
        header,
        "cutoff 5 4 20 20",
        "n_max 0 0",
        "basis_size 2147483647 2147483647",
        "l_max 0 0 0",
        "ANN 1 0",
        "1 2 3",
    ]
    with pytest.raises(ValueError, match="^NEP model parameter block is truncated$"):
        load_lines(tmp_path, lines)


def test_blocks_follow_the_weights_of_every_version(tmp_path):
    """The coefficient blocks start right after each version's weights."""
    _, info = model_lines(symbols=("C", "H"))
    keep_blocks = dict(radial=info["radial"], angular=info["angular"], q_scaler=info["q_scaler"])
    rng = np.random.default_rng(4)
    positions = rng.uniform(0, 7, (8, 3))
    args = (
        np.array([6, 1] * 4, np.int32),
        positions,
        np.eye(3)[None] * 7,
        np.ones((1, 3), np.int32),
        np.array([0, 8], np.int64),
    )
    rows = []
    for k, (version, ann) in enumerate([(4, (30, 0)), (3, (30, 0)), (5, (30, 0)), (4, (7, 3))]):
        lines, _ = model_lines(version=version, symbols=("C", "H"), ann=ann, seed=k + 10, extra=5, **keep_blocks)
        rows.append(load_lines(tmp_path, lines, name=f"v{k}.txt").compute(*args))
    assert np.abs(rows[0]).max() > 0
    for other in rows[1:]:
        np.testing.assert_array_equal(other, rows[0])
