/*
 * Parses JSON text into a tree of JsonValue through one JsonCursor that every reader advances past
 * what it consumes. parse_value looks at the first non-blank byte and hands off to the string,
 * array, object, literal or number reader, and the container readers call it again for each
 * element. Any fault goes through json_throw_error with the cursor's offset at that moment. The
 * JsonValue destructor frees nested values in a loop rather than by recursion, and two lookup
 * helpers read members and integers out of the finished tree.
 */
#include "potentials/mtp/mlip4_json.hpp"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <type_traits>
#include <utility>

#include "core/checks.hpp"
#include "core/text_parse.hpp"

namespace nimbrel {

// std::vector relocates its elements by moving only when the move constructor cannot throw;
// otherwise growing an array, or the destructor's pending stack, would deep-copy whole subtrees.
static_assert(std::is_nothrow_move_constructible_v<JsonValue>,
              "values are moved into their parents, never copied");

JsonValue::~JsonValue() {
    // A value with no children has nothing to unwind, so the common leaf case returns at once.
    if (array.empty() && object.empty()) return;
    // Children are moved onto a local stack and emptied there, so every
    // destructor that actually runs sees a value without children.
    std::vector<JsonValue> pending;
    const auto take_children = [&pending](JsonValue& v) {
        for (JsonValue& child : v.array) pending.push_back(std::move(child));
        v.array.clear();
        for (auto& member : v.object) pending.push_back(std::move(member.second));
        v.object.clear();
    };
    take_children(*this);
    while (!pending.empty()) {
        // The child is moved out before pop_back, then stripped of its own children; when v goes
        // out of scope its containers are empty, so its destructor takes the early return above.
        JsonValue v = std::move(pending.back());
        pending.pop_back();
        take_children(v);
    }
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool at_end(const JsonCursor& cursor) { return cursor.pos >= cursor.text.size(); }

char peek(const JsonCursor& cursor) { return cursor.text[cursor.pos]; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Consumes an optional sign, digits, an optional fraction and an optional exponent, with every
// part allowed to be empty, so "+.5" is accepted. A lone "-" or "1e" is consumed but strtod_l
// stops short of the token's end, giving "invalid number"; a byte that starts none of these parts
// consumes nothing and gives "expected a number".
void parse_number(JsonValue& out, JsonCursor& cursor) {
    const std::uint64_t start = cursor.pos;
    const auto take = [&cursor](auto pred) {
        if (!at_end(cursor) && pred(peek(cursor))) {
            ++cursor.pos;
            return true;
        }
        return false;
    };
    const auto sign = [](char c) { return c == '+' || c == '-'; };
    const auto digits = [&] {
        while (take(is_digit)) {
        }
    };
    take(sign);
    digits();
    if (take([](char c) { return c == '.'; })) digits();
    if (take([](char c) { return c == 'e' || c == 'E'; })) {
        take(sign);
        digits();
    }
    if (cursor.pos == start) json_throw_error(cursor, "expected a number");
    // The consumed bytes hold only signs, digits, a point and an exponent
    // mark, so the conversion cannot wander into hexadecimal or "inf". The
    // file's full stop is the decimal point whatever the process locale.
    const std::string token(cursor.text.substr(start, cursor.pos - start));
    char* end = nullptr;
    errno = 0;
    // Overflow such as "1e999" yields an infinite value and fails the isfinite test below.
    const double value = strtod_l(token.c_str(), &end, classic_locale());
    // Underflow (ERANGE with a zero or subnormal result) is accepted.
    if (end != token.c_str() + token.size() || !std::isfinite(value))
        json_throw_error(cursor, "invalid number");
    out.type = JsonType::number;
    out.number = value;
}

// Called after the opening quote and leaves the cursor after the closing one. Every byte other
// than a backslash is copied unchanged, including raw control bytes and multi-byte UTF-8
// sequences.
void parse_string_body(std::string& out, JsonCursor& cursor) {
    for (;;) {
        if (at_end(cursor)) json_throw_error(cursor, "unterminated string");
        const char c = peek(cursor);
        ++cursor.pos;
        if (c == '"') return;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (at_end(cursor)) json_throw_error(cursor, "unterminated string escape");
        const char e = peek(cursor);
        ++cursor.pos;
        switch (e) {
            case '"':
            case '/':
            case '\\': out.push_back(e); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u':
                // Potential files carry only ASCII names; code points are
                // not decoded.
                if (cursor.text.size() - cursor.pos < 4) json_throw_error(cursor, "short unicode escape");
                // Whatever the four bytes after the u are, they are passed over, so each such
                // escape adds exactly one '?' to the string.
                cursor.pos += 4;
                out.push_back('?');
                break;
            default: json_throw_error(cursor, "invalid string escape");
        }
    }
}

// The word must match byte for byte at the cursor: "nul" fails as "invalid literal", while "truex"
// reads true and leaves the x to the caller's next check.
void parse_literal(JsonValue& out, JsonCursor& cursor, std::string_view word) {
    if (cursor.text.substr(cursor.pos, word.size()) != word) json_throw_error(cursor, "invalid literal");
    cursor.pos += word.size();
    if (word == "null") {
        out.type = JsonType::null;
    } else {
        out.type = JsonType::boolean;
        out.boolean = word == "true";
    }
}

void parse_value(JsonValue& out, JsonCursor& cursor, int depth);

// Blanks before the bracket are skipped, so "[ ]" and "{\n}" read as empty containers.
bool close_if(JsonCursor& cursor, char c) {
    json_skip_blanks(cursor);
    if (!at_end(cursor) && peek(cursor) == c) {
        ++cursor.pos;
        return true;
    }
    return false;
}

void parse_array(JsonValue& out, JsonCursor& cursor, int depth) {
    ++cursor.pos;  // '['
    out.type = JsonType::array;
    if (close_if(cursor, ']')) return;
    for (;;) {
        // The element is created in place and then filled, so it is never copied into the array
        // afterwards.
        out.array.emplace_back();
        parse_value(out.array.back(), cursor, depth + 1);
        // After each element the reader takes either the closing bracket or a comma; "[1,]" then
        // sees ']' as the next element and fails with "expected a number".
        if (close_if(cursor, ']')) return;
        json_expect_char(cursor, ',');
    }
}

void parse_object(JsonValue& out, JsonCursor& cursor, int depth) {
    ++cursor.pos;  // '{'
    out.type = JsonType::object;
    if (close_if(cursor, '}')) return;
    for (;;) {
        JsonValue key;
        json_parse_string(key, cursor);
        json_expect_char(cursor, ':');
        JsonValue member;
        parse_value(member, cursor, depth + 1);
        // try_emplace leaves an existing member untouched, so a repeated key is still parsed in
        // full but its value is dropped when member goes out of scope.
        out.object.try_emplace(std::move(key.string), std::move(member));
        if (close_if(cursor, '}')) return;
        json_expect_char(cursor, ',');
    }
}

// depth counts the containers enclosing the value being parsed.
void parse_value(JsonValue& out, JsonCursor& cursor, int depth) {
    json_skip_blanks(cursor);
    if (at_end(cursor)) json_throw_error(cursor, "unexpected end of input");
    switch (peek(cursor)) {
        case '"': json_parse_string(out, cursor); return;
        case '[':
        case '{':
            // The root has depth 0, so up to 256 nested containers are accepted and the 257th
            // fails here.
            if (depth >= kJsonMaxDepth) json_throw_error(cursor, "nesting too deep");
            if (peek(cursor) == '[') {
                parse_array(out, cursor, depth);
            } else {
                parse_object(out, cursor, depth);
            }
            return;
        case 't': parse_literal(out, cursor, "true"); return;
        case 'f': parse_literal(out, cursor, "false"); return;
        case 'n': parse_literal(out, cursor, "null"); return;
        // Every other byte is handed to the number reader, so an unexpected character such as 'x'
        // is reported as "expected a number".
        default: parse_number(out, cursor); return;
    }
}

}  // namespace

void json_skip_blanks(JsonCursor& cursor) {
    while (!at_end(cursor) && is_blank(peek(cursor))) ++cursor.pos;
}

void json_throw_error(const JsonCursor& cursor, const std::string& message) {
    // The offset is wherever the cursor stands when the error is raised: after the whole token for
    // a bad number, after the escape letter for a bad escape.
    fail("invalid MLIP-4 JSON at byte " + std::to_string(cursor.pos) + ": " + message);
}

void json_expect_char(JsonCursor& cursor, char c) {
    json_skip_blanks(cursor);
    if (at_end(cursor) || peek(cursor) != c) json_throw_error(cursor, std::string("expected '") + c + "'");
    ++cursor.pos;
}

void json_parse_string(JsonValue& out, JsonCursor& cursor) {
    json_expect_char(cursor, '"');
    out.type = JsonType::string;
    parse_string_body(out.string, cursor);
}

void parse_json_value(JsonValue& out, JsonCursor& cursor) { parse_value(out, cursor, 0); }

JsonValue parse_json_document(std::string_view text) {
    JsonCursor cursor{text, 0};
    JsonValue root;
    json_skip_blanks(cursor);
    parse_json_value(root, cursor);
    json_skip_blanks(cursor);
    // Only blanks may follow the value, so "1 2" fails here with the offset of the 2.
    if (!at_end(cursor)) json_throw_error(cursor, "trailing characters");
    return root;
}

const JsonValue& json_object_at(const JsonValue& value, const std::string& key) {
    const auto it = value.object.find(key);
    if (it == value.object.end()) fail("MLIP-4 JSON is missing key '" + key + "'");
    return it->second;
}

std::int32_t json_to_int(const JsonValue& value) {
    if (value.type != JsonType::number) fail("MLIP-4 JSON value is not a finite number");
    const double x = value.number;
    // A NaN cannot reach this test because stored numbers are finite. 2.5 fails the trunc test and
    // 3e9 fails the range test, while -0.0 converts to 0.
    if (std::trunc(x) != x || x < -2147483648.0 || x > 2147483647.0) {
        fail("MLIP-4 JSON value is not an integer");
    }
    return static_cast<std::int32_t>(x);
}

}  // namespace nimbrel
