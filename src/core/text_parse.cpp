#include "core/text_parse.hpp"

#include <locale.h>

#include <cerrno>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "core/checks.hpp"

namespace nimbrel {

// A host program may switch LC_NUMERIC to a decimal-comma locale; model files
// always use a full stop, so conversions run in a private "C" locale.
locale_t classic_locale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (loc == static_cast<locale_t>(0)) throw std::runtime_error("could not create the C locale");
    return loc;
}

namespace {

[[noreturn]] void invalid_token(const std::string& token, const char* label) {
    fail(std::string("invalid ") + label + ": " + quoted(token));
}

}  // namespace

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

std::int32_t parse_int_token(const std::string& token, const char* label) {
    std::size_t i = 0;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-')) {
        negative = token[i] == '-';
        ++i;
    }
    if (i == token.size()) invalid_token(token, label);
    std::int64_t value = 0;
    for (; i < token.size(); ++i) {
        const char c = token[i];
        if (c < '0' || c > '9') invalid_token(token, label);
        value = value * 10 + (c - '0');
        if (value > std::int64_t(INT32_MAX) + 1) invalid_token(token, label);
    }
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) invalid_token(token, label);
    return static_cast<std::int32_t>(value);
}

double parse_finite_double_token(const std::string& token, const char* label) {
    const char* begin = token.c_str();
    char* end = nullptr;
    errno = 0;
    const double value = strtod_l(begin, &end, classic_locale());
    const bool whole = end != begin && end == begin + token.size();
    if (!whole || errno == ERANGE || !std::isfinite(value)) invalid_token(token, label);
    return value;
}

}  // namespace nimbrel
