#include "potentials/nep/nep_model.hpp"

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <locale.h>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbrel {

namespace {

constexpr const char* kElementSymbols[] = {
    "H",  "He", "Li", "Be", "B",  "C",  "N",  "O",  "F",  "Ne", "Na", "Mg", "Al", "Si",
    "P",  "S",  "Cl", "Ar", "K",  "Ca", "Sc", "Ti", "V",  "Cr", "Mn", "Fe", "Co", "Ni",
    "Cu", "Zn", "Ga", "Ge", "As", "Se", "Br", "Kr", "Rb", "Sr", "Y",  "Zr", "Nb", "Mo",
    "Tc", "Ru", "Rh", "Pd", "Ag", "Cd", "In", "Sn", "Sb", "Te", "I",  "Xe", "Cs", "Ba",
    "La", "Ce", "Pr", "Nd", "Pm", "Sm", "Eu", "Gd", "Tb", "Dy", "Ho", "Er", "Tm", "Yb",
    "Lu", "Hf", "Ta", "W",  "Re", "Os", "Ir", "Pt", "Au", "Hg", "Tl", "Pb", "Bi", "Po",
    "At", "Rn", "Fr", "Ra", "Ac", "Th", "Pa", "U",  "Np", "Pu"};
static_assert(sizeof(kElementSymbols) / sizeof(kElementSymbols[0]) == 94,
              "the element table runs from H to Pu");

using Record = std::vector<std::string>;

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

// Tokens and paths quoted in messages come straight from the file or the
// caller and need not be UTF-8; Python can only show a message that is, and
// would otherwise replace it with a decoding error that names neither the
// token nor the fault. Well-formed sequences are kept as they are; every
// other byte, and a NUL (which would cut the message short), is written as
// \xNN.
std::string quoted(const std::string& text) {
    static const char* const kHex = "0123456789abcdef";
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const auto continuation = [&](std::size_t i, unsigned lo = 0x80, unsigned hi = 0xbf) {
        return i < text.size() && byte(i) >= lo && byte(i) <= hi;
    };
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned c = byte(i);
        std::size_t length = 0;
        if (c >= 0x01 && c <= 0x7f) {
            length = 1;
        } else if (c >= 0xc2 && c <= 0xdf) {
            length = continuation(i + 1) ? 2 : 0;
        } else if (c >= 0xe0 && c <= 0xef) {
            const unsigned lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
            length = continuation(i + 1, lo, hi) && continuation(i + 2) ? 3 : 0;
        } else if (c >= 0xf0 && c <= 0xf4) {
            const unsigned lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
            length = continuation(i + 1, lo, hi) && continuation(i + 2) && continuation(i + 3) ? 4 : 0;
        }
        if (length == 0) {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
            ++i;
        } else {
            out.append(text, i, length);
            i += length;
        }
    }
    return out;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// A host program may switch LC_NUMERIC to a decimal-comma locale; model files
// always use a full stop, so conversions run in a private "C" locale.
locale_t classic_locale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) throw std::runtime_error("could not create the C locale");
    return loc;
}

std::vector<Record> read_records(const std::string& path) {
    // The file system sees the path only up to a NUL, so such a path would
    // open some other file; it names none.
    std::ifstream in;
    if (path.find('\0') == std::string::npos) in.open(path);
    if (!in.is_open()) throw std::runtime_error("could not open NEP model: " + quoted(path));
    std::vector<Record> records;
    std::string line;
    while (std::getline(in, line)) {
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        Record tokens;
        std::size_t i = 0;
        const std::size_t n = line.size();
        while (i < n) {
            while (i < n && is_space(line[i])) ++i;
            const std::size_t begin = i;
            while (i < n && !is_space(line[i])) ++i;
            if (i > begin) tokens.emplace_back(line, begin, i - begin);
        }
        if (!tokens.empty()) records.push_back(std::move(tokens));
    }
    // A path that opens but cannot be read (a directory, an I/O error) must
    // not pass for an empty file.
    if (in.bad()) throw std::runtime_error("could not open NEP model: " + quoted(path));
    return records;
}

const Record& require_record(const std::vector<Record>& records, std::size_t index) {
    if (index >= records.size()) fail("unexpected end of NEP model");
    return records[index];
}

std::uint64_t checked_size_sum(std::uint64_t a, std::uint64_t b, const char* label) {
    std::uint64_t r;
    if (__builtin_add_overflow(a, b, &r)) throw std::overflow_error(std::string("NEP ") + label + " is too large");
    return r;
}

// Sum of counts that may exceed 64 bits; such a total can never be met.
bool total_fits(std::uint64_t& total, std::uint64_t add) { return !__builtin_add_overflow(total, add, &total); }

}  // namespace

std::int32_t nep_atomic_number(const std::string& symbol) {
    for (std::int32_t i = 0; i < 94; ++i) {
        if (symbol == kElementSymbols[i]) return i + 1;
    }
    return 0;
}

std::int32_t parse_int_token(const std::string& token, const char* label) {
    const auto bad = [&]() -> std::int32_t { fail(std::string("invalid ") + label + ": " + quoted(token)); };
    std::size_t i = 0;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
        negative = token[i] == '-';
        ++i;
    }
    if (i == token.size()) return bad();
    std::int64_t value = 0;
    for (; i < token.size(); ++i) {
        const char c = token[i];
        if (c < '0' || c > '9') return bad();
        value = value * 10 + (c - '0');
        if (value > std::int64_t(INT32_MAX) + 1) return bad();
    }
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return bad();
    return static_cast<std::int32_t>(value);
}

double parse_finite_double_token(const std::string& token, const char* label) {
    const char* begin = token.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = strtod_l(begin, &end, classic_locale());
    const bool whole = end != begin && end == begin + token.size();
    if (!whole || errno == ERANGE || !std::isfinite(value)) {
        fail(std::string("invalid ") + label + ": " + quoted(token));
    }
    return value;
}

std::uint64_t checked_size_product(std::uint64_t a, std::uint64_t b, const char* label) {
    std::uint64_t r;
    if (b != 0 && __builtin_mul_overflow(a, b, &r)) {
        throw std::overflow_error(std::string("NEP ") + label + " is too large");
    }
    return a * b;
}

NepModelPtr read_nep_model(const std::string& path) {
    const std::vector<Record> records = read_records(path);

    // Header: nep<version>[suffix] N symbol...
    if (records.empty() || records[0].size() < 3 || !starts_with(records[0][0], "nep")) {
        fail("invalid NEP model header");
    }
    const Record& header = records[0];
    auto model = std::make_shared<NepModel>();
    model->model_path = path;
    model->version = parse_int_token(header[0].substr(3, 1), "NEP version");
    if (model->version < 3 || model->version > 5) fail("unsupported NEP model version");
    const std::string& kind = header[0];
    if (contains(kind, "spin") || contains(kind, "charge") || contains(kind, "dipole") ||
        contains(kind, "polar")) {
        fail("NepCalculator currently supports ordinary NEP descriptors only");
    }
    const std::int32_t num_types = parse_int_token(header[1], "number of NEP atom types");
    if (num_types < 1 || static_cast<std::uint64_t>(header.size()) != std::uint64_t(num_types) + 2) {
        fail("NEP model header has an invalid atom type list");
    }
    model->num_types = num_types;
    const std::size_t N = static_cast<std::size_t>(num_types);
    model->species.reserve(N);
    for (std::size_t t = 0; t < N; ++t) {
        const std::string& symbol = header[t + 2];
        const std::int32_t z = nep_atomic_number(symbol);
        if (z == 0) fail("unknown element in NEP model: " + quoted(symbol));
        model->species.push_back(z);
        model->type_of_element.emplace(z, static_cast<std::int32_t>(t));  // first type keeps it
    }
    if (records.size() < 2) fail("unexpected end of NEP model");

    std::size_t c = 1;
    if (records[1][0] == "zbl") {
        if (records.size() < 3) fail("unexpected end of NEP model");
        c = 2;
    }

    // Cutoffs: one pair for all types, or one pair per type.
    const Record& cut = records[c];
    if (starts_with(cut[0], "spin_")) fail("spin NEP descriptors are not supported by NepCalculator");
    if (cut[0] != "cutoff") fail("NEP model is missing cutoff");
    model->radial_cutoffs.resize(N);
    model->angular_cutoffs.resize(N);
    if (cut.size() == 5) {
        const double rc = parse_finite_double_token(cut[1], "radial cutoff");
        const double ra = parse_finite_double_token(cut[2], "angular cutoff");
        for (std::size_t t = 0; t < N; ++t) {
            model->radial_cutoffs[t] = rc;
            model->angular_cutoffs[t] = ra;
        }
    } else {
        if (static_cast<std::uint64_t>(cut.size()) != 2 * std::uint64_t(N) + 3) {
            fail("NEP cutoff line has an invalid number of values");
        }
        for (std::size_t t = 0; t < N; ++t) {
            model->radial_cutoffs[t] = parse_finite_double_token(cut[1 + 2 * t], "radial cutoff");
            model->angular_cutoffs[t] = parse_finite_double_token(cut[2 + 2 * t], "angular cutoff");
        }
    }
    for (std::size_t t = 0; t < N; ++t) {
        if (!(model->radial_cutoffs[t] > 0.0) || !(model->angular_cutoffs[t] > 0.0)) {
            fail("NEP cutoffs must be positive");
        }
        if (model->radial_cutoffs[t] > model->radial_cutoff) model->radial_cutoff = model->radial_cutoffs[t];
        if (model->angular_cutoffs[t] > model->angular_cutoff) model->angular_cutoff = model->angular_cutoffs[t];
    }

    const Record& nmax = require_record(records, c + 1);
    if (nmax.size() != 3 || nmax[0] != "n_max") fail("invalid NEP n_max line");
    model->n_max_radial = parse_int_token(nmax[1], "radial n_max");
    model->n_max_angular = parse_int_token(nmax[2], "angular n_max");

    const Record& basis = require_record(records, c + 2);
    if (basis.size() != 3 || basis[0] != "basis_size") fail("invalid NEP basis_size line");
    model->basis_size_radial = parse_int_token(basis[1], "radial basis size");
    model->basis_size_angular = parse_int_token(basis[2], "angular basis size");

    const Record& lmax = require_record(records, c + 3);
    if (lmax.size() < 4 || lmax[0] != "l_max") fail("invalid NEP l_max line");
    model->l_max = parse_int_token(lmax[1], "l_max");
    if (model->l_max < 0 || model->l_max > 8) fail("NEP l_max must be in [0, 8]");
    std::int32_t set_flags = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        if (2 + i >= lmax.size()) break;
        model->angular_flags[i] = parse_int_token(lmax[2 + i], "NEP angular flag") != 0;
        if (model->angular_flags[i]) ++set_flags;
    }
    model->num_L = model->l_max + set_flags;
    {
        const std::int64_t nr = model->n_max_radial, na = model->n_max_angular;
        if (nr < 0 || na < 0 || model->basis_size_radial < 0 || model->basis_size_angular < 0 ||
            nr + (na + 1) * model->num_L > 255) {
            fail("invalid NEP descriptor dimensions");
        }
        model->dim = static_cast<std::int32_t>(nr + (na + 1) * model->num_L + 1);
    }

    const Record& ann = require_record(records, c + 4);
    if (ann.size() != 3 || ann[0] != "ANN") fail("invalid NEP ANN line");
    const std::int32_t n1 = parse_int_token(ann[1], "NEP first hidden layer size");
    const std::int32_t n2 = parse_int_token(ann[2], "NEP second hidden layer size");
    if (n1 < 1 || n2 < 0) fail("invalid NEP ANN sizes");
    if (n2 > 0 && model->version != 4) fail("unsupported two-layer NEP model");

    // Every parameter must be a number, also the ones the descriptor ignores.
    std::vector<double> params;
    for (std::size_t r = c + 5; r < records.size(); ++r) {
        for (const std::string& token : records[r]) params.push_back(parse_finite_double_token(token, "NEP parameter"));
    }

    const std::uint64_t dim = static_cast<std::uint64_t>(model->dim);
    const std::uint64_t N1 = static_cast<std::uint64_t>(n1), N2 = static_cast<std::uint64_t>(n2);
    const std::uint64_t types = N;
    const char* weights_label = "network weight count";
    std::uint64_t weights;
    if (n2 > 0) {
        weights = checked_size_product(
            checked_size_sum(checked_size_product(N1, dim + 1, weights_label),
                             checked_size_product(N2, N1 + 2, weights_label), weights_label),
            types, weights_label);
    } else if (model->version == 3) {
        weights = checked_size_product(N1, dim + 2, weights_label);
    } else if (model->version == 4) {
        weights = checked_size_product(checked_size_product(N1, dim + 2, weights_label), types, weights_label);
    } else {
        weights = checked_size_product(
            checked_size_sum(checked_size_product(N1, dim + 2, weights_label), 1, weights_label), types,
            weights_label);
    }
    const std::uint64_t pairs = types * types;  // N < 2^31, so N^2 fits
    const std::uint64_t nr1 = std::uint64_t(model->n_max_radial) + 1;
    const std::uint64_t kr1 = std::uint64_t(model->basis_size_radial) + 1;
    const std::uint64_t na1 = std::uint64_t(model->n_max_angular) + 1;
    const std::uint64_t ka1 = std::uint64_t(model->basis_size_angular) + 1;
    const std::uint64_t radial_count =
        checked_size_product(checked_size_product(nr1, kr1, "radial basis"), pairs, "radial coefficients");
    const std::uint64_t angular_count =
        checked_size_product(checked_size_product(na1, ka1, "angular basis"), pairs, "angular coefficients");

    std::uint64_t needed = weights;
    const bool fits = total_fits(needed, 1) && total_fits(needed, radial_count) &&
                      total_fits(needed, angular_count) && total_fits(needed, dim);
    if (!fits || needed > params.size()) fail("NEP model parameter block is truncated");

    // From here every count is bounded by params.size().
    const std::size_t radial_begin = static_cast<std::size_t>(weights) + 1;
    const std::size_t angular_begin = radial_begin + static_cast<std::size_t>(radial_count);
    const std::size_t scaler_begin = angular_begin + static_cast<std::size_t>(angular_count);
    model->radial_coefficients.assign(params.begin() + radial_begin, params.begin() + angular_begin);
    model->angular_coefficients.assign(params.begin() + angular_begin, params.begin() + scaler_begin);
    model->q_scaler.assign(params.begin() + scaler_begin, params.begin() + scaler_begin + dim);
    std::vector<double>().swap(params);

    // File order is [n][k][t_i][t_j]; the kernel wants each pair's block
    // contiguous so its k sums run over consecutive values.
    const auto rearrange = [&](const std::vector<double>& file, std::size_t n1c, std::size_t k1c,
                               std::vector<double>& pair) {
        pair.assign(file.size(), 0.0);
        for (std::size_t ti = 0; ti < N; ++ti) {
            for (std::size_t tj = 0; tj < N; ++tj) {
                const std::size_t p = ti * N + tj;
                for (std::size_t n = 0; n < n1c; ++n) {
                    for (std::size_t k = 0; k < k1c; ++k) {
                        pair[(p * n1c + n) * k1c + k] = file[((n * k1c + k) * N + ti) * N + tj];
                    }
                }
            }
        }
    };
    rearrange(model->radial_coefficients, nr1, kr1, model->pair_radial_coefficients);
    rearrange(model->angular_coefficients, na1, ka1, model->pair_angular_coefficients);

    model->pair_radial_cutoffs.resize(N * N);
    model->pair_angular_cutoffs.resize(N * N);
    for (std::size_t ti = 0; ti < N; ++ti) {
        for (std::size_t tj = 0; tj < N; ++tj) {
            model->pair_radial_cutoffs[ti * N + tj] = (model->radial_cutoffs[ti] + model->radial_cutoffs[tj]) * 0.5;
            model->pair_angular_cutoffs[ti * N + tj] =
                (model->angular_cutoffs[ti] + model->angular_cutoffs[tj]) * 0.5;
        }
    }
    return model;
}

}  // namespace nimbrel
