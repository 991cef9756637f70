/*
 * Loads an MTP potential file into an OfficialMtpModel. The first non-blank character decides the
 * format: '{' or '[' goes to the MLIP-4 JSON reader. Anything else is parsed as MLIP-2 text in a
 * fixed order: header lines, optional name and scaling, species count, radial basis, radial
 * coefficient blocks for each species pair, then the three alpha tables. Index ranges are checked
 * only after every table is read. Every failure is raised through throw_mlip2_error, and no table
 * is preallocated beyond kReserveLimit whatever count the file states.
 */
#include "potentials/mtp/mlip2_reader.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <locale>
#include <stdexcept>

#include "core/text_parse.hpp"

namespace nimbrel {

namespace {

// Tables are grown as they are read, never sized from the counts a file
// claims: a short file with huge counts must fail to read, not to allocate.
constexpr std::size_t kReserveLimit = std::size_t{1} << 16;

// Formatted extraction skips leading whitespace. A non-numeric token, end of file, or a value
// outside the int32 range sets failbit and throws, naming the label.
std::int32_t read_int(std::istream& in, const std::string& path, const std::string& label) {
    std::int32_t v = 0;
    if (!(in >> v)) throw_mlip2_error(path, "could not read " + label);
    return v;
}

// Same as read_int for a double. "nan" or "inf" written as text fail here, because extraction does
// not accept them.
double read_number(std::istream& in, const std::string& path, const std::string& label) {
    double v = 0.0;
    if (!(in >> v)) throw_mlip2_error(path, "could not read " + label);
    return v;
}

// operator>> for char skips whitespace, so this returns the next non-blank character.
char read_char(std::istream& in, const std::string& path, const std::string& label) {
    char c = 0;
    if (!(in >> c)) throw_mlip2_error(path, "could not read " + label);
    return c;
}

// The separator between two values may be any character, but one that could
// begin a number means the values were not separated at all: taking it as
// the separator would silently eat the first digit of the next value.
void read_separator(std::istream& in, const std::string& path, const std::string& label) {
    // Example: in "{1 2 3 4}" the whitespace is skipped, read_char returns '2', and the read fails
    // as "missing separator" instead of consuming the digit.
    const char c = read_char(in, path, label);
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')
        throw_mlip2_error(path, "missing " + label);
}

// The key and "=" are separate whitespace-delimited tokens, so "key=" written without a space does
// not match.
void expect_assignment(std::istream& in, const std::string& key, const std::string& path) {
    mlip2_expect_token(in, key, path);
    mlip2_expect_token(in, "=", path);
}

// Reads one whitespace-delimited token. It returns false only at end of input or on a stream
// failure.
bool next_token(std::istream& in, std::string& token) { return static_cast<bool>(in >> token); }

// Line 1 or 2 of the header: exactly `expected`, or it followed by one CR.
bool header_line_is(std::istream& in, const std::string& expected) {
    // The file is opened in binary mode, so a CRLF file leaves the CR on each line read by
    // getline; that is why the CR form is accepted.
    std::string line;
    if (!std::getline(in, line)) return false;
    return line == expected || line == expected + "\r";
}

// Lets MLIP-2 callers read the header fields of an MLIP-4 potential from the same members. The
// alpha tables, radial_coeffs and scaling of the model are not touched here.
void read_mlip4_into(OfficialMtpModel& model, const std::string& path) {
    model.is_mlip4 = true;
    model.mlip4 = std::make_shared<NativeMtp4Model>();
    read_mlip4_potential(*model.mlip4, path);
    const NativeMtp4State& st = *model.mlip4->state;
    model.species_count = st.species_count;
    model.min_dist = st.mindist;
    model.max_dist = st.maxdist;
    model.radial_basis_size = st.basis_size;
    model.radial_funcs_count = st.radial_funcs_count;
    model.radial_basis_type = st.radial_basis_class;
}

}  // namespace

// The path and any token a message repeats come from the caller or the file
// and need not be UTF-8; quoted() keeps the message readable in Python.
void throw_mlip2_error(const std::string& path, const std::string& message) {
    throw std::invalid_argument("invalid MLIP-2 MTP potential '" + quoted(path) + "': " + message);
}

// A missing token and a different token give the same "expected" message.
void mlip2_expect_token(std::istream& in, const std::string& expected, const std::string& path) {
    std::string token;
    if (!(in >> token) || token != expected) throw_mlip2_error(path, "expected '" + expected + "'");
}

// Unlike mlip2_expect_token, any token is accepted; only end of input fails.
std::string mlip2_read_token(std::istream& in, const std::string& path, const std::string& label) {
    std::string token;
    if (!(in >> token)) throw_mlip2_error(path, "could not read " + label);
    return token;
}

// Reads exactly count rows. Example: "alpha_index_basic = { {0, 0, 0, 0}, {1, 1, 0, 0} }" with
// count 2.
void mlip2_read_int4_rows(std::istream& in, const std::string& path, const std::string& name,
                          std::int32_t count, std::vector<std::array<std::int32_t, 4>>& rows) {
    expect_assignment(in, name, path);
    if (read_char(in, path, name + " opening brace") != '{')
        throw_mlip2_error(path, "expected opening brace for " + name);
    rows.clear();
    // A negative count is clamped to 0 for the reservation; the loop then runs zero times and only
    // the closing brace is expected.
    rows.reserve(std::min<std::size_t>(static_cast<std::size_t>(std::max(count, 0)), kReserveLimit));
    for (std::int32_t r = 0; r < count; ++r) {
        // Any characters before a row's '{' are discarded, such as a comma or a newline. Hitting
        // end of file while searching throws.
        while (read_char(in, path, name + " row") != '{') {
        }
        std::array<std::int32_t, 4> row{};
        for (int v = 0; v < 4; ++v) {
            if (v > 0) read_separator(in, path, name + " separator");
            row[v] = read_int(in, path, name + " value");
        }
        // The '}' must come directly after the fourth value, apart from whitespace.
        if (read_char(in, path, name + " row closing brace") != '}')
            throw_mlip2_error(path, "expected row closing brace for " + name);
        rows.push_back(row);
        // One character is consumed between rows, whatever it is. Anything beyond that is
        // discarded by the search for the next '{'.
        if (r + 1 < count) read_char(in, path, name + " row separator");
    }
    if (read_char(in, path, name + " closing brace") != '}')
        throw_mlip2_error(path, "expected closing brace for " + name);
}

void read_mlip2_potential(OfficialMtpModel& model, const std::string& path) {
    // The file system sees the path only up to a NUL, so such a path would
    // open some other file; it names none.
    std::ifstream in;
    // A path containing NUL leaves the stream unopened, so it reports "cannot open file" below.
    if (path.find('\0') == std::string::npos) in.open(path, std::ios::binary);
    if (!in.is_open()) throw_mlip2_error(path, "cannot open file");
    // Numbers are written with a full stop whatever locale the host set.
    in.imbue(std::locale::classic());

    in >> std::ws;
    // After skipping whitespace, peek sees the first non-blank character, or EOF for an empty
    // file, which falls through to the MLIP-2 header check and fails there.
    const int first = in.peek();
    if (first == '{' || first == '[') {
        // The MLIP-4 reader is given the path, not this stream, so this handle is closed before it
        // runs.
        in.close();
        read_mlip4_into(model, path);
        return;
    }
    // clear() drops any flags left by skipping whitespace and peeking, so the rewind and the
    // header reads start from a good stream.
    in.clear();
    in.seekg(0);

    // The stream was rewound, so a leading blank line or a space before "MTP", which the format
    // dispatch skipped, makes this check fail.
    if (!header_line_is(in, "MTP")) throw_mlip2_error(path, "file is not in MTP format");
    if (!header_line_is(in, "version = 1.1.0"))
        throw_mlip2_error(path, "only MTP version 1.1.0 is supported");

    std::string token;
    if (!next_token(in, token)) throw_mlip2_error(path, "missing potential header");
    // The name must be a single token and is read only to be discarded.
    if (token == "potential_name") {
        mlip2_expect_token(in, "=", path);
        mlip2_read_token(in, path, "potential_name");
        if (!next_token(in, token)) throw_mlip2_error(path, "missing species_count");
    }
    // This scaling is stored. A second scaling after radial_basis_type multiplies into it, e.g.
    // 2.0 and then 0.5 give 1.0, and the second alone multiplies the default 1.0.
    if (token == "scaling") {
        mlip2_expect_token(in, "=", path);
        model.scaling = read_number(in, path, "scaling");
        if (!next_token(in, token)) throw_mlip2_error(path, "missing species_count");
    }
    if (token != "species_count") throw_mlip2_error(path, "expected species_count");
    mlip2_expect_token(in, "=", path);
    model.species_count = read_int(in, path, "species_count");
    if (model.species_count < 1) throw_mlip2_error(path, "species_count must be positive");

    if (!next_token(in, token)) throw_mlip2_error(path, "missing radial_basis_type");
    // The rest of the tag's line is discarded whole, so the tag value may contain spaces or be
    // empty.
    if (token == "potential_tag") {
        std::string rest;
        std::getline(in, rest);
        if (!next_token(in, token)) throw_mlip2_error(path, "missing radial_basis_type");
    }
    if (token != "radial_basis_type") throw_mlip2_error(path, "expected radial_basis_type");
    mlip2_expect_token(in, "=", path);
    model.radial_basis_type = mlip2_read_token(in, path, "radial_basis_type");
    // Any other basis type is rejected before its parameters are read.
    if (model.radial_basis_type != "RBChebyshev" && model.radial_basis_type != "RBChebyshev_repuls")
        throw_mlip2_error(path,
                          "only RBChebyshev and RBChebyshev_repuls potentials are currently supported");

    if (!next_token(in, token)) throw_mlip2_error(path, "missing radial basis parameters");
    if (token == "scaling") {
        mlip2_expect_token(in, "=", path);
        model.scaling *= read_number(in, path, "radial basis scaling");
        if (!next_token(in, token)) throw_mlip2_error(path, "missing min_dist");
    }
    if (token != "min_dist") throw_mlip2_error(path, "expected min_dist");
    mlip2_expect_token(in, "=", path);
    model.min_dist = read_number(in, path, "min_dist");
    expect_assignment(in, "max_dist", path);
    model.max_dist = read_number(in, path, "max_dist");
    expect_assignment(in, "radial_basis_size", path);
    model.radial_basis_size = read_int(in, path, "radial_basis_size");
    // isfinite rejects NaN and infinities, and min_dist must satisfy 0 <= min_dist < max_dist.
    if (!(std::isfinite(model.min_dist) && std::isfinite(model.max_dist) && model.min_dist >= 0.0 &&
          model.min_dist < model.max_dist && model.radial_basis_size >= 1))
        throw_mlip2_error(path, "invalid radial basis parameters");

    expect_assignment(in, "radial_funcs_count", path);
    model.radial_funcs_count = read_int(in, path, "radial_funcs_count");
    if (model.radial_funcs_count < 1) throw_mlip2_error(path, "radial_funcs_count must be positive");

    mlip2_expect_token(in, "radial_coeffs", path);
    // The product S*S*F*B is checked for overflow in 64 bits before any coefficient is read. A
    // large count that does not overflow only caps the reservation, and the file must still supply
    // every number.
    const std::uint64_t S = static_cast<std::uint64_t>(model.species_count);
    const std::uint64_t F = static_cast<std::uint64_t>(model.radial_funcs_count);
    const std::uint64_t B = static_cast<std::uint64_t>(model.radial_basis_size);
    std::uint64_t total = 0;
    if (__builtin_mul_overflow(S, S, &total) || __builtin_mul_overflow(total, F, &total) ||
        __builtin_mul_overflow(total, B, &total))
        throw_mlip2_error(path, "radial coefficient count overflows 64 bits");
    model.radial_coeffs.clear();
    model.radial_coeffs.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(total, kReserveLimit)));
    // Blocks come in storage order, so appending fills entry
    // ((i * S + j) * F + mu) * B + m.
    for (std::int32_t i = 0; i < model.species_count; ++i) {
        for (std::int32_t j = 0; j < model.species_count; ++j) {
            // Blocks must be named exactly "i-j" with no spaces, e.g. "0-1", and must appear in
            // row-major order of the species pair.
            const std::string block = mlip2_read_token(in, path, "radial species pair");
            if (block != std::to_string(i) + "-" + std::to_string(j))
                throw_mlip2_error(path, "unexpected radial coefficient block " + quoted(block));
            for (std::int32_t mu = 0; mu < model.radial_funcs_count; ++mu) {
                // Successive groups for mu may be separated only by whitespace; a comma where '{'
                // is expected throws.
                if (read_char(in, path, "radial coefficients opening brace") != '{')
                    throw_mlip2_error(path, "expected opening brace for radial coefficients");
                // Example with S=2, F=1, B=2: value m=1 of pair (1,0) lands at ((1*2+0)*1+0)*2+1 =
                // 5, the sixth number appended.
                for (std::int32_t m = 0; m < model.radial_basis_size; ++m) {
                    if (m > 0) read_separator(in, path, "radial coefficients separator");
                    model.radial_coeffs.push_back(read_number(in, path, "radial coefficients value"));
                }
                if (read_char(in, path, "radial coefficients closing brace") != '}')
                    throw_mlip2_error(path, "expected closing brace for radial coefficients");
            }
        }
    }

    expect_assignment(in, "alpha_moments_count", path);
    model.alpha_moments_count = read_int(in, path, "alpha_moments_count");
    expect_assignment(in, "alpha_index_basic_count", path);
    const std::int32_t basic_count = read_int(in, path, "alpha_index_basic_count");
    if (!(model.alpha_moments_count >= 1 && basic_count >= 1))
        throw_mlip2_error(path, "alpha counts must be positive");
    // Basic row j accumulates into moment j.
    if (basic_count > model.alpha_moments_count)
        throw_mlip2_error(path, "alpha_index_basic_count exceeds alpha_moments_count");
    mlip2_read_int4_rows(in, path, "alpha_index_basic", basic_count, model.alpha_index_basic);

    expect_assignment(in, "alpha_index_times_count", path);
    const std::int32_t times_count = read_int(in, path, "alpha_index_times_count");
    // Zero is allowed here, giving an empty table of products, but the braces must still be
    // present.
    if (times_count < 0) throw_mlip2_error(path, "alpha_index_times_count must not be negative");
    mlip2_read_int4_rows(in, path, "alpha_index_times", times_count, model.alpha_index_times);

    expect_assignment(in, "alpha_scalar_moments", path);
    const std::int32_t scalar_count = read_int(in, path, "alpha_scalar_moments");
    if (scalar_count < 1) throw_mlip2_error(path, "alpha_scalar_moments must be positive");
    expect_assignment(in, "alpha_moment_mapping", path);
    // The mapping is read like a single row of scalar_count integers, with any non-numeric
    // character as separator.
    if (read_char(in, path, "alpha_moment_mapping opening brace") != '{')
        throw_mlip2_error(path, "expected opening brace for alpha_moment_mapping");
    model.alpha_moment_mapping.clear();
    model.alpha_moment_mapping.reserve(
        std::min<std::size_t>(static_cast<std::size_t>(scalar_count), kReserveLimit));
    for (std::int32_t t = 0; t < scalar_count; ++t) {
        if (t > 0) read_separator(in, path, "alpha_moment_mapping separator");
        model.alpha_moment_mapping.push_back(read_int(in, path, "alpha_moment_mapping value"));
    }
    if (read_char(in, path, "alpha_moment_mapping closing brace") != '}')
        throw_mlip2_error(path, "expected closing brace for alpha_moment_mapping");

    // All range checks come after every table is read, because alpha_index_times and the mapping
    // are checked against the moment count M.
    const std::int32_t M = model.alpha_moments_count;
    for (const auto& row : model.alpha_index_basic) {
        // Powers up to the exponent sum are tabulated per pair; beyond 64 no
        // real direction moment stays representable anyway.
        const std::int64_t degree = static_cast<std::int64_t>(row[1]) + row[2] + row[3];
        if (row[0] < 0 || row[0] >= model.radial_funcs_count || row[1] < 0 || row[2] < 0 || row[3] < 0 ||
            degree > 64)
            throw_mlip2_error(path, "alpha_index_basic contains an out-of-range value");
    }
    // Columns 0, 1 and 3 (the two factors and the target moment) are checked against M; the
    // multiplicity column is not range-checked here.
    for (const auto& row : model.alpha_index_times) {
        if (row[0] < 0 || row[0] >= M || row[1] < 0 || row[1] >= M || row[3] < 0 || row[3] >= M)
            throw_mlip2_error(path, "alpha_index_times contains an out-of-range value");
    }
    for (std::int32_t v : model.alpha_moment_mapping) {
        if (v < 0 || v >= M) throw_mlip2_error(path, "alpha_moment_mapping contains an out-of-range value");
    }
    // Checked last because it must cover the product of both scaling entries, e.g. 1e200 * 1e200
    // becomes infinite and is rejected.
    if (!std::isfinite(model.scaling)) throw_mlip2_error(path, "scaling must be finite");
}

}  // namespace nimbrel
