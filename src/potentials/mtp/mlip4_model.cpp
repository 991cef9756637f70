/*
 * Loads an MLIP-4 JSON potential into a NativeMtp4State and evaluates its radial part for one atom
 * pair. read_mlip4_potential parses the file, reads species, parameters and scaling, then
 * read_radial_basis checks the radial settings and precomputes the per-class constants.
 * read_basis_functions then reads, deduplicates and compiles the basis graphs, and only after
 * compilation are the parameter counts checked and the state handed to the model. At evaluation
 * time mlip4_radial_basis fills one value per basis function from a squared distance, and
 * mlip4_radial_functions combines those values with the pair's coefficients.
 */
#include "potentials/mtp/mlip4_model.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "core/checked.hpp"
#include "core/checks.hpp"
#include "core/text_parse.hpp"
#include "potentials/mtp/mlip4_basis.hpp"
#include "potentials/mtp/mlip4_cinf_table.hpp"
#include "potentials/mtp/mlip4_json.hpp"

namespace nimbrel {

namespace {

// Series of the RadialBasisCinf normalisation in cos(2 m theta), m = 0 .. 25.
constexpr double kCinfNormSeries[26] = {
    6.598475130317484,      -4.486925113119175,      0.7496714847137209,     -0.08441513980264906,
    0.006887063375835999,   -0.00047838567375194243, 2.2093325830418913e-05, -1.8454904855839844e-06,
    -8.554433936835119e-08, -2.982686951740625e-08,  -5.892365949133273e-09, -1.2802527652642414e-09,
    -2.777453642358751e-10, -6.094063790876926e-11,  -1.348085858745822e-11, -3.004282842016014e-12,
    -6.739089630156531e-13, -1.520525930680874e-13,  -3.4487286159652e-14,   -7.8591405857736e-15,
    -1.7986686386677e-15,   -4.13261515722e-16,      -9.53039079889e-17,     -2.21086369711e-17,
    -5.392575066e-18,       -1.19016224866e-18};

// Recurrence of RadialBasisVdw, one row per basis function (row 0 unused).
constexpr Mlip4Recurrence kVdwRecurrence[21] = {
    {0.0, 0.0, 0.0},
    {8.872487187883284, -0.5422673965908963, 0.0},
    {6.792512682983876, -0.5091137723402054, -0.11270796776868278},
    {5.972002400505755, -0.49087114241565555, -0.14722092496126352},
    {5.530598320075912, -0.48035575337826497, -0.16744802378433613},
    {5.255319423424717, -0.4740985766689242, -0.1808122633621807},
    {5.067596302630623, -0.47032060045247903, -0.19028339087109822},
    {4.9315709616362255, -0.46805169339824887, -0.19733221438355172},
    {4.82855147527615, -0.46673400566672774, -0.2027751415885972},
    {4.74785129937756, -0.4660322465482525, -0.2071014475294185},
    {4.682927545738707, -0.46573736030877994, -0.21062159215708787},
    {4.629555818318056, -0.4657149683071808, -0.21354163399558965},
    {4.584890170484104, -0.46587647915647734, -0.21600344379545805},
    {4.546945216517202, -0.4661622475210167, -0.2181077327517342},
    {4.514294869328139, -0.4665314145160493, -0.21992787517373352},
    {4.4858890321049545, -0.466955593424251, -0.22151853809869307},
    {4.460937755716289, -0.46741484165219815, -0.22292125214046166},
    {4.438835621855327, -0.4678950315618141, -0.22416811324448324},
    {4.419110980184993, -0.46838609928224884, -0.22528430543278916},
    {4.401391023970225, -0.4688808571975269, -0.2262898588616433},
    {4.385377236254711, -0.4693741757292287, -0.2272008995687825},
};

// Used when a RadialBasisVdwDamped file has no "params"; evaluation reads p[0] and p[1] as common
// factors and p[2 + species] per species, so these four values cover species 0 and 1.
const std::vector<double> kDefaultVdwParams = {-0.33528, 2.86229, 1.001, 1.452};

double finite_number(const JsonValue& v) {
    // The parser stores only finite numbers, so checking the type is enough.
    if (v.type != JsonType::number) fail("MLIP-4 JSON value is not a finite number");
    return v.number;
}

// Arrays are walked, never guessed at: a scalar where a list belongs is a
// broken file, not an empty list.
const std::vector<JsonValue>& array_of(const JsonValue& v) {
    if (v.type != JsonType::array) fail("MLIP-4 JSON value is not an array");
    return v.array;
}

bool has_member(const JsonValue& v, const std::string& key) {
    return v.type == JsonType::object && v.object.find(key) != v.object.end();
}

// Accepts either the bare object or a two-element array whose first item is a class-name string,
// as in ["SomeClass", {...}], and returns the object.
const JsonValue& root_object(const JsonValue& root) {
    if (root.type == JsonType::object) return root;
    if (root.type == JsonType::array && root.array.size() == 2 && root.array[0].type == JsonType::string &&
        root.array[1].type == JsonType::object)
        return root.array[1];
    fail("MLIP-4 potential JSON must be an object or [class, object]");
}

void read_radial_basis(NativeMtp4State& st, const JsonValue& pot) {
    const JsonValue& rb = json_object_at(pot, "radial_basis");
    if (rb.type != JsonType::array || rb.array.size() != 2) fail("invalid MLIP-4 radial_basis JSON");
    if (rb.array[0].type != JsonType::string) fail("MLIP-4 JSON value is not a string");
    st.radial_basis_class = rb.array[0].string;
    const JsonValue& p = rb.array[1];
    st.basis_size = json_to_int(json_object_at(p, "basis_size"));

    // This class returns before maxdist_sq and recurrence are set; its evaluation branch reads
    // neither, and it has no lower distance bound.
    if (st.radial_basis_class == "RadialBasisVdwDamped") {
        st.maxdist = finite_number(json_object_at(p, "cutoff"));
        st.mindist = 0.0;
        if (has_member(p, "params")) {
            for (const JsonValue& v : array_of(json_object_at(p, "params")))
                st.vdw_params.push_back(finite_number(v));
        } else {
            st.vdw_params = kDefaultVdwParams;
        }
        if (!((st.basis_size == 1 || st.basis_size == 2) && st.maxdist > 0.0 && st.vdw_params.size() >= 2))
            fail("invalid MLIP-4 RadialBasisVdwDamped parameters");
        return;
    }

    st.mindist = finite_number(json_object_at(p, "mindist"));
    st.maxdist = finite_number(json_object_at(p, "maxdist"));
    // The upper bound of 21 matches the rows of kVdwRecurrence and kCinfRecurrenceSeries that the
    // branches below read by basis index.
    if (!(st.basis_size >= 1 && st.basis_size <= 21 && st.mindist >= 0.0 && st.mindist < st.maxdist))
        fail("invalid MLIP-4 radial basis parameters");
    st.maxdist_sq = st.maxdist * st.maxdist;
    st.recurrence.assign(static_cast<std::size_t>(st.basis_size), Mlip4Recurrence{});

    if (st.radial_basis_class == "RadialBasisVdw") {
        if (!(st.mindist > 0.0)) fail("RadialBasisVdw requires mindist > 0");
        // Row j is copied to slot j; the evaluator starts its recurrence at slot 1, so slot 0 is
        // never read.
        for (std::int32_t j = 0; j < st.basis_size; ++j) st.recurrence[j] = kVdwRecurrence[j];
        // Squared distances at or below 1.02 mindist^2 take the constant short-range values in
        // mlip4_radial_basis.
        st.aux1 = (st.mindist * st.mindist) * 1.02;
    } else if (st.radial_basis_class == "RadialBasisCinf") {
        // mindist < maxdist was checked above, so q lies in [0, 1).
        const double q = st.mindist / st.maxdist;
        // Beyond 0.8 the angle below has no real value and every radial
        // value would be NaN.
        if (q > 0.8) fail("invalid MLIP-4 radial basis parameters");
        // Squared cutoff just inside maxdist^2: for q = 0.5 it is 0.99 maxdist^2, so 1 -
        // d2/maxdist^2 stays positive wherever the exponential is evaluated.
        st.aux1 = ((49.0 + q) * st.maxdist_sq) / 50.0;
        // Always negative, from -2 at q = 0 to -0.72 at q = 0.8; it is the numerator of the
        // exponent in the Cinf evaluation.
        st.aux2 = (1.0 - q * q) * -2.0;
        const double theta = std::acos(1.25 * q);
        // Smallest terms first, each cosine of its own multiple of theta.
        const auto series = [theta](const double* c) {
            double sum = 0.0;
            for (int m = 25; m >= 0; --m) sum = sum + c[m] * std::cos(static_cast<double>(2 * m) * theta);
            return sum;
        };
        for (std::int32_t j = 0; j < st.basis_size; ++j) {
            const double(&c)[3][26] = kCinfRecurrenceSeries[j];
            st.recurrence[j] = Mlip4Recurrence{series(c[0]), series(c[1]), series(c[2])};
        }
        // Normalisation factor multiplied into the first Cinf basis value.
        st.aux3 = series(kCinfNormSeries);
    } else if (st.radial_basis_class != "RadialBasisChebyshev") {
        fail("unsupported native MLIP-4 radial basis JSON class");
    }
}

void read_basis_functions(NativeMtp4State& st, const JsonValue& basis) {
    const JsonValue& is_orth = json_object_at(basis, "is_orth");
    if (is_orth.type != JsonType::boolean) fail("MLIP-4 JSON value is not a boolean");
    st.is_orth = is_orth.boolean;

    for (const JsonValue& entry : array_of(json_object_at(basis, "basis_functions"))) {
        if (entry.type != JsonType::array) fail("MLIP-4 mtp_basis entry must be an integer array");
        std::vector<std::int32_t> values;
        values.reserve(entry.array.size());
        for (const JsonValue& v : entry.array) values.push_back(json_to_int(v));
        const std::uint64_t L = values.size();
        // Solves L = n(n + 1) for n: L = 6 gives sqrt(25) = 5 and n = 2; L = 5 rounds to n = 2 too
        // but fails the check because 2 * 3 is not 5; an empty entry gives n = 0 and fails.
        const double root = std::round((std::sqrt(4.0 * static_cast<double>(L) + 1.0) - 1.0) / 2.0);
        const std::uint64_t n = static_cast<std::uint64_t>(root);
        if (n < 1 || n > static_cast<std::uint64_t>(INT32_MAX) || L != n * (n + 1))
            fail("MLIP-4 basis function has a nonsquare tensor matrix");
        for (std::int32_t v : values)
            if (v < 0) fail("MLIP-4 basis function contains a negative index");
        st.basis_functions.push_back(Mlip4BasisFunction{static_cast<std::int32_t>(n), std::move(values)});
    }
    // Sorting and then removing adjacent equal graphs leaves each distinct basis function once, in
    // sorted order.
    std::sort(st.basis_functions.begin(), st.basis_functions.end());
    st.basis_functions.erase(std::unique(st.basis_functions.begin(), st.basis_functions.end()),
                             st.basis_functions.end());
    // Every graph is registered before compile_mlip4_basis runs, because compilation builds the
    // shared leaves, nodes and outputs from the complete set.
    for (const Mlip4BasisFunction& f : st.basis_functions) get_or_compile_basis_entry(st, f);
    compile_mlip4_basis(st);
}

}  // namespace

// The state is built apart and moved into model only after every check passes, so a throw at any
// step leaves model as it was.
void read_mlip4_potential(NativeMtp4Model& model, const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    // The path need not be UTF-8; quoted() keeps the message readable in Python.
    if (!in) fail("cannot open MLIP-4 JSON potential '" + quoted(path) + "'");
    // Reads the whole file as bytes; binary mode keeps line ends unchanged for the parser.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const JsonValue doc = parse_json_document(text);
    const JsonValue& root = root_object(doc);

    auto st = std::make_unique<NativeMtp4State>();
    // The capitalised key is used when present, otherwise the lower-case one is required.
    const JsonValue& pot = has_member(root, "PairDescriptorPot")
                               ? json_object_at(root, "PairDescriptorPot")
                               : json_object_at(root, "pair_descriptor_pot");
    const JsonValue& basis = json_object_at(root, "mtp_basis");

    for (const JsonValue& v : array_of(json_object_at(pot, "species_order")))
        st->species_order.push_back(json_to_int(v));
    st->species_count = checked_int32(static_cast<std::int64_t>(st->species_order.size()));
    for (const JsonValue& v : array_of(json_object_at(pot, "params")))
        st->params.push_back(finite_number(v));
    if (has_member(pot, "hypers")) {
        const std::vector<JsonValue>& hypers = array_of(json_object_at(pot, "hypers"));
        // Only the first hyper is read, as the radial scaling; without hypers scaling keeps its
        // default.
        if (!hypers.empty()) st->scaling = finite_number(hypers[0]);
    }
    read_radial_basis(*st, pot);
    read_basis_functions(*st, basis);

    // Counted in 64 bits without wrapping: a basis whose radial labels or
    // size the parameters cannot cover is refused, however large.
    const char* short_params = "MLIP-4 MTP params is shorter than the parsed descriptor basis";
    // Parameters start with S*S*F*B radial coefficients, the layout mlip4_radial_functions
    // indexes, followed by S values and one per output. For S = 2, F = 3, B = 4 and 10 outputs, 48
    // + 2 + 10 = 60 are needed.
    std::uint64_t needed = 0;
    const std::uint64_t S = static_cast<std::uint64_t>(st->species_count);
    if (__builtin_mul_overflow(S, S, &needed) ||
        __builtin_mul_overflow(needed, static_cast<std::uint64_t>(st->radial_funcs_count), &needed) ||
        __builtin_mul_overflow(needed, static_cast<std::uint64_t>(st->basis_size), &needed) ||
        !add_if_fits(needed, S) || !add_if_fits(needed, st->outputs.size()) || st->params.size() < needed)
        fail(short_params);
    model.state = std::move(st);
}

// Q must hold basis_size values. ti and tj are read only by RadialBasisVdwDamped, and the class is
// chosen by comparing strings on each call.
void mlip4_radial_basis(const NativeMtp4State& st, double d2, std::int32_t ti, std::int32_t tj, double* Q) {
    const std::int32_t B = st.basis_size;
    const std::string& cls = st.radial_basis_class;
    const double r = std::sqrt(d2);
    if (cls == "RadialBasisChebyshev") {
        if (d2 >= st.maxdist_sq) {
            std::fill(Q, Q + B, 0.0);
            return;
        }
        const double e = r - st.maxdist;
        Q[0] = e * e;
        if (B > 1) {
            // Maps r linearly so that mindist gives x = -1 and maxdist gives x = 1.
            const double x = (2.0 * r - (st.maxdist + st.mindist)) / (st.maxdist - st.mindist);
            Q[1] = (e * x) * e;
            // Chebyshev recurrence applied to values already scaled by (r - maxdist)^2, so every
            // value falls to zero at the cutoff.
            for (std::int32_t k = 2; k < B; ++k) Q[k] = 2.0 * x * Q[k - 1] - Q[k - 2];
        }
    } else if (cls == "RadialBasisVdw") {
        // At or inside the aux1 distance the result is constant: 2.5 first, the rest zero.
        if (d2 <= st.aux1) {
            std::fill(Q, Q + B, 0.0);
            Q[0] = 2.5;
            return;
        }
        if (d2 >= st.maxdist_sq) {
            std::fill(Q, Q + B, 0.0);
            return;
        }
        const double t = st.mindist;
        // Between the two bounds s lies in (mindist^2 / maxdist^2, 1 / 1.02), so s - 1 is negative
        // and u lies in (0, 1).
        const double s = (t * t) / d2;
        const double u = std::exp(1.0 / (s - 1.0));
        Q[0] = std::pow(1.0 - 2.718281828459045 * u, 3.0) * 2.5;
        if (B >= 2) {
            Q[1] = ((s * s) * s) * u * 102.29506754983308;
            for (std::int32_t k = 1; k + 1 < B; ++k) {
                const Mlip4Recurrence& c = st.recurrence[k];
                // Step k = 1 leaves out the z term, so Q[2] depends on Q[1] only.
                Q[k + 1] = k == 1 ? c.x * ((c.y + s) * Q[k]) : c.x * ((c.y + s) * Q[k] + c.z * Q[k - 1]);
            }
        }
    } else if (cls == "RadialBasisVdwDamped") {
        const std::vector<double>& p = st.vdw_params;
        // Species index t needs p[2 + t] to exist: with four params only species 0 and 1 pass, and
        // a negative index fails too.
        if (ti < 0 || tj < 0 || static_cast<std::size_t>(ti) + 2 >= p.size() ||
            static_cast<std::size_t>(tj) + 2 >= p.size())
            fail("RadialBasisVdwDamped params do not cover MLIP-4 species");
        // R combines the two species values, scaled by p[0] and shifted by p[1].
        const double R = (p[2 + ti] + p[2 + tj]) * p[0] + p[1];
        const double a = d2;
        const double b = R * R;
        // a is the squared distance, so this is 100 / (r^6 + R^6) and the second value 100 / (r^8
        // + R^8); this class applies no cutoff.
        Q[0] = 100.0 / (a * a * a + b * b * b);
        if (B == 2) Q[1] = 100.0 / (a * a * a * a + b * b * b * b);
    } else {  // RadialBasisCinf, the only other class a loaded state can hold
        if (d2 >= st.aux1) {
            std::fill(Q, Q + B, 0.0);
            return;
        }
        // d2 < aux1 < maxdist^2 here, so s < 1 and 1 - s is positive.
        const double s = d2 / st.maxdist_sq;
        Q[0] = std::exp(st.aux2 / (1.0 - s)) * st.aux3;
        // Starts at k = 0 with a zero previous value, so Q[1] is x * (y + s) * Q[0] from row 0.
        for (std::int32_t k = 0; k + 1 < B; ++k) {
            const Mlip4Recurrence& c = st.recurrence[k];
            const double previous = k == 0 ? 0.0 : Q[k - 1];
            Q[k + 1] = c.x * ((c.y + s) * Q[k] + c.z * previous);
        }
    }
}

// For each radial function mu, f[mu] is scaling times the dot product of the pair's B coefficients
// with Q. They start at ((ti*S + tj)*F + mu)*B: for S = 2, F = 3, B = 4, ti = 1, tj = 0 and mu = 2
// that is offset 32. f must hold radial_funcs_count values.
void mlip4_radial_functions(const NativeMtp4State& st, const double* Q, std::int32_t ti, std::int32_t tj,
                            double* f) {
    const std::int64_t S = st.species_count, F = st.radial_funcs_count, B = st.basis_size;
    for (std::int64_t mu = 0; mu < F; ++mu) {
        const double* c = st.params.data() + ((ti * S + tj) * F + mu) * B;
        double sum = 0.0;
        for (std::int64_t k = 0; k < B; ++k) sum += (c[k] * Q[k]) * st.scaling;
        f[mu] = sum;
    }
}

}  // namespace nimbrel
