/*
 * Parses a NEP model text file into a NepModel for the descriptor kernel. The file is split into
 * records of whitespace-separated tokens, with # comments and blank lines dropped. The records are
 * read in a fixed order: header, optional zbl line, cutoff, n_max, basis_size, l_max, ANN, then
 * one flat run of numbers. Each step stores counts the next one needs, so the call order in
 * read_nep_model must hold; malformed or short input ends in fail or a thrown error. Of the
 * numbers, only the radial and angular coefficients and the q scaler are kept. The coefficients
 * are reordered per type pair, and the cutoffs are averaged per pair.
 */
#include "potentials/nep/nep_model.hpp"

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/checked.hpp"
#include "core/checks.hpp"
#include "core/elements.hpp"
#include "core/text_parse.hpp"

namespace nimbrel {

namespace {

using Record = std::vector<std::string>;

// compare stops at the end of s, so a string shorter than the prefix is reported as not starting
// with it.
bool starts_with(const std::string& s, const char* prefix) {
    return s.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

std::vector<Record> read_records(const std::string& path) {
    // The file system sees the path only up to a NUL, so such a path would
    // open some other file; it names none.
    std::ifstream in;
    // A path holding a NUL is never opened and falls into the same could-not-open error.
    if (path.find('\0') == std::string::npos) in.open(path);
    if (!in.is_open()) throw std::runtime_error("could not open NEP model: " + quoted(path));
    std::vector<Record> records;
    std::string line;
    while (std::getline(in, line)) {
        // Everything from the first # on is dropped, so a whole-line comment leaves no tokens.
        const std::size_t hash = line.find('#');
        if (hash != std::string::npos) line.erase(hash);
        Record tokens;
        std::size_t i = 0;
        const std::size_t n = line.size();
        // Blank lines give no record, so record indices count only lines with tokens, and every
        // record has at least one token; later code reads [0] on that basis.
        while (i < n) {
            while (i < n && is_token_space(line[i])) ++i;
            const std::size_t begin = i;
            while (i < n && !is_token_space(line[i])) ++i;
            if (i > begin) tokens.emplace_back(line, begin, i - begin);
        }
        if (!tokens.empty()) records.push_back(std::move(tokens));
    }
    // A path that opens but cannot be read (a directory, an I/O error) must
    // not pass for an empty file.
    if (in.bad()) throw std::runtime_error("could not open NEP model: " + quoted(path));
    return records;
}

// Bounds check for the fixed lines after the cutoff record; reading past the end fails instead of
// indexing out of range.
const Record& require_record(const std::vector<Record>& records, std::size_t index) {
    if (index >= records.size()) fail("unexpected end of NEP model");
    return records[index];
}

// Header: nep<version>[suffix] N symbol...
void read_header(const std::vector<Record>& records, NepModel& model) {
    // The header needs the nep name, the type count and at least one symbol.
    if (records.empty() || records[0].size() < 3 || !starts_with(records[0][0], "nep")) {
        fail("invalid NEP model header");
    }
    const Record& header = records[0];
    // Only the one character after nep is read as the version, so nep4 and nep4_zbl both give 4.
    model.version = parse_int_token(header[0].substr(3, 1), "NEP version");
    if (model.version < 3 || model.version > 5) fail("unsupported NEP model version");
    const std::string& kind = header[0];
    // A match anywhere in the name rejects the model.
    if (contains(kind, "spin") || contains(kind, "charge") || contains(kind, "dipole") ||
        contains(kind, "polar")) {
        fail("NepCalculator currently supports ordinary NEP descriptors only");
    }
    const std::int32_t num_types = parse_int_token(header[1], "number of NEP atom types");
    // The token count must match exactly: nep4 2 Si O has 4 tokens for 2 types.
    if (num_types < 1 || static_cast<std::uint64_t>(header.size()) != std::uint64_t(num_types) + 2) {
        fail("NEP model header has an invalid atom type list");
    }
    model.num_types = num_types;
    const std::size_t N = static_cast<std::size_t>(num_types);
    model.species.reserve(N);
    for (std::size_t t = 0; t < N; ++t) {
        const std::string& symbol = header[t + 2];
        const std::int32_t z = atomic_number_of_symbol(symbol);
        // A result of 0 is treated as an unknown symbol.
        if (z == 0) fail("unknown element in NEP model: " + quoted(symbol));
        // species lists every symbol in header order, repeats included, while type_of_element maps
        // each element to one type index.
        model.species.push_back(z);
        model.type_of_element.emplace(z, static_cast<std::int32_t>(t));  // first type keeps it
    }
}

// The cutoff line, after an optional zbl line: one pair for all types, or
// one pair per type. Returns the index of the cutoff record.
std::size_t read_cutoffs(const std::vector<Record>& records, NepModel& model) {
    if (records.size() < 2) fail("unexpected end of NEP model");
    std::size_t c = 1;
    // A zbl line right after the header moves the cutoff line, and every line after it, down one
    // record; c is the base that the later readers add to.
    if (records[1][0] == "zbl") {
        if (records.size() < 3) fail("unexpected end of NEP model");
        c = 2;
    }

    const std::size_t N = static_cast<std::size_t>(model.num_types);
    const Record& cut = records[c];
    if (starts_with(cut[0], "spin_")) fail("spin NEP descriptors are not supported by NepCalculator");
    if (cut[0] != "cutoff") fail("NEP model is missing cutoff");
    model.radial_cutoffs.resize(N);
    model.angular_cutoffs.resize(N);
    // Five tokens give one radial and one angular cutoff for all types; the last two tokens are
    // not read here. With one type, the per-type length 2N + 3 is also 5, and both forms give the
    // same result.
    if (cut.size() == 5) {
        const double rc = parse_finite_double_token(cut[1], "radial cutoff");
        const double ra = parse_finite_double_token(cut[2], "angular cutoff");
        for (std::size_t t = 0; t < N; ++t) {
            model.radial_cutoffs[t] = rc;
            model.angular_cutoffs[t] = ra;
        }
    } else {
        // Otherwise the line must hold the word, a radial and an angular value per type, and two
        // more tokens, so 2 types need 7 tokens.
        if (static_cast<std::uint64_t>(cut.size()) != 2 * std::uint64_t(N) + 3) {
            fail("NEP cutoff line has an invalid number of values");
        }
        for (std::size_t t = 0; t < N; ++t) {
            model.radial_cutoffs[t] = parse_finite_double_token(cut[1 + 2 * t], "radial cutoff");
            model.angular_cutoffs[t] = parse_finite_double_token(cut[2 + 2 * t], "angular cutoff");
        }
    }
    // Each cutoff must be above zero, a test that also rejects NaN. The model-wide radial and
    // angular cutoffs are raised to the largest per-type values; the calculator uses the larger of
    // the two for its neighbour search.
    for (std::size_t t = 0; t < N; ++t) {
        if (!(model.radial_cutoffs[t] > 0.0) || !(model.angular_cutoffs[t] > 0.0)) {
            fail("NEP cutoffs must be positive");
        }
        if (model.radial_cutoffs[t] > model.radial_cutoff) model.radial_cutoff = model.radial_cutoffs[t];
        if (model.angular_cutoffs[t] > model.angular_cutoff)
            model.angular_cutoff = model.angular_cutoffs[t];
    }
    return c;
}

// The n_max, basis_size and l_max lines after the cutoff record `c`, and the
// descriptor dimension they give.
void read_descriptor_sizes(const std::vector<Record>& records, std::size_t c, NepModel& model) {
    const Record& nmax = require_record(records, c + 1);
    if (nmax.size() != 3 || nmax[0] != "n_max") fail("invalid NEP n_max line");
    model.n_max_radial = parse_int_token(nmax[1], "radial n_max");
    model.n_max_angular = parse_int_token(nmax[2], "angular n_max");

    const Record& basis = require_record(records, c + 2);
    if (basis.size() != 3 || basis[0] != "basis_size") fail("invalid NEP basis_size line");
    model.basis_size_radial = parse_int_token(basis[1], "radial basis size");
    model.basis_size_angular = parse_int_token(basis[2], "angular basis size");

    const Record& lmax = require_record(records, c + 3);
    // The l_max line needs its value and at least two flags. Up to six flags are read; any missing
    // ones keep their default, and tokens after the sixth are ignored.
    if (lmax.size() < 4 || lmax[0] != "l_max") fail("invalid NEP l_max line");
    model.l_max = parse_int_token(lmax[1], "l_max");
    if (model.l_max < 0 || model.l_max > 8) fail("NEP l_max must be in [0, 8]");
    std::int32_t set_flags = 0;
    for (std::size_t i = 0; i < 6; ++i) {
        if (2 + i >= lmax.size()) break;
        model.angular_flags[i] = parse_int_token(lmax[2 + i], "NEP angular flag") != 0;
        if (model.angular_flags[i]) ++set_flags;
    }
    // Each set flag adds one block of invariants after the l_max degree blocks.
    model.num_L = model.l_max + set_flags;
    const std::int64_t nr = model.n_max_radial, na = model.n_max_angular;
    // Computed in 64 bits so that large parsed sizes cannot overflow the test; the limit keeps dim
    // at most 256. n_max 4 and 4 with num_L 5 give 4 + 5 * 5 + 1 = 30.
    if (nr < 0 || na < 0 || model.basis_size_radial < 0 || model.basis_size_angular < 0 ||
        nr + (na + 1) * model.num_L > 255) {
        fail("invalid NEP descriptor dimensions");
    }
    model.dim = static_cast<std::int32_t>(nr + (na + 1) * model.num_L + 1);
}

struct AnnSizes {
    std::int32_t n1 = 0;  // first hidden layer
    std::int32_t n2 = 0;  // second hidden layer, 0 for none
};

AnnSizes read_ann_line(const std::vector<Record>& records, std::size_t c, const NepModel& model) {
    // The ANN line is the fourth record after the cutoff record, and a second hidden layer is
    // accepted only for version 4.
    const Record& ann = require_record(records, c + 4);
    if (ann.size() != 3 || ann[0] != "ANN") fail("invalid NEP ANN line");
    AnnSizes sizes;
    sizes.n1 = parse_int_token(ann[1], "NEP first hidden layer size");
    sizes.n2 = parse_int_token(ann[2], "NEP second hidden layer size");
    if (sizes.n1 < 1 || sizes.n2 < 0) fail("invalid NEP ANN sizes");
    if (sizes.n2 > 0 && model.version != 4) fail("unsupported two-layer NEP model");
    return sizes;
}

// Parameters of the network, which the descriptor skips.
std::uint64_t network_weight_count(const NepModel& model, AnnSizes ann) {
    const std::uint64_t dim = static_cast<std::uint64_t>(model.dim);
    const std::uint64_t N1 = static_cast<std::uint64_t>(ann.n1), N2 = static_cast<std::uint64_t>(ann.n2);
    const std::uint64_t types = static_cast<std::uint64_t>(model.num_types);
    const std::string label = "NEP network weight count";
    if (ann.n2 > 0) {
        // Two-layer form: n1 (dim + 1) + n2 (n1 + 2) per type, times the type count.
        return checked_count_mul(checked_count_add(checked_count_mul(N1, dim + 1, label),
                                                   checked_count_mul(N2, N1 + 2, label), label),
                                 types, label);
    }
    if (model.version == 3) return checked_count_mul(N1, dim + 2, label);
    if (model.version == 4) return checked_count_mul(checked_count_mul(N1, dim + 2, label), types, label);
    return checked_count_mul(checked_count_add(checked_count_mul(N1, dim + 2, label), 1, label), types,
                             label);
}

// Every record after the ANN line: the network weights, one bias, the radial
// and angular coefficients (file order) and the q scaler.
void read_parameter_block(const std::vector<Record>& records, std::size_t c, AnnSizes ann,
                          NepModel& model) {
    // Every parameter must be a number, also the ones the descriptor ignores.
    std::vector<double> params;
    // Every token after the ANN line forms one flat run, whatever its line breaks.
    for (std::size_t r = c + 5; r < records.size(); ++r) {
        for (const std::string& token : records[r])
            params.push_back(parse_finite_double_token(token, "NEP parameter"));
    }

    const std::uint64_t weights = network_weight_count(model, ann);
    const std::uint64_t dim = static_cast<std::uint64_t>(model.dim);
    const std::uint64_t types = static_cast<std::uint64_t>(model.num_types);
    const std::uint64_t pairs = types * types;  // N < 2^31, so N^2 fits
    const std::uint64_t nr1 = std::uint64_t(model.n_max_radial) + 1;
    const std::uint64_t kr1 = std::uint64_t(model.basis_size_radial) + 1;
    const std::uint64_t na1 = std::uint64_t(model.n_max_angular) + 1;
    const std::uint64_t ka1 = std::uint64_t(model.basis_size_angular) + 1;
    // For 2 types, n_max 4 and basis size 8, the radial coefficients number 5 * 9 * 4 = 180.
    const std::uint64_t radial_count = checked_count_mul(checked_count_mul(nr1, kr1, "NEP radial basis"),
                                                         pairs, "NEP radial coefficients");
    const std::uint64_t angular_count = checked_count_mul(checked_count_mul(na1, ka1, "NEP angular basis"),
                                                          pairs, "NEP angular coefficients");

    std::uint64_t needed = weights;
    // needed is the weights, one more value, both coefficient sets and dim scaler values. A false
    // add_if_fits also ends in the truncated-block failure. Surplus numbers are accepted and
    // ignored.
    const bool fits = add_if_fits(needed, 1) && add_if_fits(needed, radial_count) &&
                      add_if_fits(needed, angular_count) && add_if_fits(needed, dim);
    if (!fits || needed > params.size()) fail("NEP model parameter block is truncated");

    // From here every count is bounded by params.size().
    const std::size_t radial_begin = static_cast<std::size_t>(weights) + 1;
    // radial_begin skips the weights and the one value after them, and the three kept slices
    // follow back to back.
    const std::size_t angular_begin = radial_begin + static_cast<std::size_t>(radial_count);
    const std::size_t scaler_begin = angular_begin + static_cast<std::size_t>(angular_count);
    model.radial_coefficients.assign(params.begin() + radial_begin, params.begin() + angular_begin);
    model.angular_coefficients.assign(params.begin() + angular_begin, params.begin() + scaler_begin);
    model.q_scaler.assign(params.begin() + scaler_begin, params.begin() + scaler_begin + dim);
}

// File order is [n][k][t_i][t_j]; the kernel wants each pair's block
// contiguous so its k sums run over consecutive values.
void rearrange_by_pair(const std::vector<double>& file, std::size_t N, std::size_t n1c, std::size_t k1c,
                       std::vector<double>& pair) {
    // pair has the same size as the file vector, and the loops below overwrite every element.
    pair.assign(file.size(), 0.0);
    for (std::size_t ti = 0; ti < N; ++ti) {
        for (std::size_t tj = 0; tj < N; ++tj) {
            const std::size_t p = ti * N + tj;
            for (std::size_t n = 0; n < n1c; ++n) {
                for (std::size_t k = 0; k < k1c; ++k) {
                    // With N = 2, two rows and three coefficients, the file value at n 1, k 2, ti
                    // 0, tj 1 sits at ((1*3 + 2)*2 + 0)*2 + 1 = 21 and moves to pair 1's block at
                    // (1*2 + 1)*3 + 2 = 11.
                    pair[(p * n1c + n) * k1c + k] = file[((n * k1c + k) * N + ti) * N + tj];
                }
            }
        }
    }
}

// The per-pair tables the kernel reads: coefficient blocks and mean cutoffs.
void build_pair_tables(NepModel& model) {
    const std::size_t N = static_cast<std::size_t>(model.num_types);
    rearrange_by_pair(model.radial_coefficients, N, std::size_t(model.n_max_radial) + 1,
                      std::size_t(model.basis_size_radial) + 1, model.pair_radial_coefficients);
    rearrange_by_pair(model.angular_coefficients, N, std::size_t(model.n_max_angular) + 1,
                      std::size_t(model.basis_size_angular) + 1, model.pair_angular_coefficients);

    model.pair_radial_cutoffs.resize(N * N);
    model.pair_angular_cutoffs.resize(N * N);
    for (std::size_t ti = 0; ti < N; ++ti) {
        for (std::size_t tj = 0; tj < N; ++tj) {
            // A pair's cutoff is the mean of its two types' cutoffs, so it is symmetric: 6 and 4
            // give 5 for both orders.
            model.pair_radial_cutoffs[ti * N + tj] = (model.radial_cutoffs[ti] + model.radial_cutoffs[tj]) *
                                                     0.5;
            model.pair_angular_cutoffs[ti * N + tj] = (model.angular_cutoffs[ti] +
                                                       model.angular_cutoffs[tj]) *
                                                      0.5;
        }
    }
}

}  // namespace

NepModelPtr read_nep_model(const std::string& path) {
    // The whole file is tokenised into memory before any parsing.
    const std::vector<Record> records = read_records(path);
    auto model = std::make_shared<NepModel>();
    model->model_path = path;
    // Each reader relies on fields set by the ones before it: the sizes need num_types, the
    // parameter block needs dim and version, and the pair tables need the coefficients.
    read_header(records, *model);
    const std::size_t c = read_cutoffs(records, *model);
    read_descriptor_sizes(records, c, *model);
    const AnnSizes ann = read_ann_line(records, c, *model);
    read_parameter_block(records, c, ann, *model);
    build_pair_tables(*model);
    return model;
}

}  // namespace nimbrel
