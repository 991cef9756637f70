#pragma once
// Reading numbers and quoting tokens for the model-file readers. Files come
// from anywhere and the host program may have changed the process locale, so
// conversions look at whole tokens and always read a full stop as the
// decimal point.
#include <locale.h>

#include <cstdint>
#include <string>

namespace nimbrel {

// Whole-token conversions, independent of the process locale. Failures are
// std::invalid_argument "invalid <label>: <token>" with the token quoted.
std::int32_t parse_int_token(const std::string& token, const char* label);
double parse_finite_double_token(const std::string& token, const char* label);

// The "C" locale, for conversions that must read a full stop as the decimal
// point whatever LC_NUMERIC the host program has set.
locale_t classic_locale();

// `text` made safe to show in a message: well-formed UTF-8 is kept, every
// other byte (and a NUL) becomes \xNN.
std::string quoted(const std::string& text);

// The white space that separates tokens: space, \t, \n, \v, \f, \r.
inline bool is_token_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace nimbrel
