#pragma once
// The small JSON reader behind MLIP-4 potential files. It is deliberately
// lenient where potential writers are known to be (a leading '+', ".5",
// raw control bytes inside strings) and reports every fault with the byte
// offset at which it was found.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

enum class JsonType : std::int32_t { null = 0, boolean = 1, number = 2, string = 3, array = 4, object = 5 };

// Every value carries every field; only those of its type mean anything.
struct JsonValue {
    JsonType type = JsonType::null;
    bool boolean = false;
    double number = 0.0;  // always finite
    std::string string;   // escapes already replaced
    std::vector<JsonValue> array;
    std::map<std::string, JsonValue> object;  // byte-wise key order; the first of equal keys wins

    JsonValue() = default;
    JsonValue(const JsonValue&) = default;
    JsonValue(JsonValue&&) = default;
    JsonValue& operator=(const JsonValue&) = default;
    JsonValue& operator=(JsonValue&&) = default;
    // Frees the subtree without recursing once per level, so a tree of any
    // depth cannot exhaust the stack on its way out.
    ~JsonValue();
};

struct JsonCursor {
    std::string_view text;  // not owned
    std::uint64_t pos = 0;  // next unread byte
};

// Containers nested deeper than this fail with "nesting too deep": the
// parser recurses once per level.
inline constexpr int kJsonMaxDepth = 256;

// Advances over space, tab, line feed and carriage return only.
void json_skip_blanks(JsonCursor& cursor);

// std::invalid_argument "invalid MLIP-4 JSON at byte <pos>: <message>".
[[noreturn]] void json_throw_error(const JsonCursor& cursor, const std::string& message);

void json_expect_char(JsonCursor& cursor, char c);
void json_parse_string(JsonValue& out, JsonCursor& cursor);
void parse_json_value(JsonValue& out, JsonCursor& cursor);

// A whole document: blanks, one value, blanks, then the end of the text
// ("trailing characters" otherwise).
JsonValue parse_json_document(std::string_view text);

// Member lookup; a missing key, or a value that is not an object, throws
// std::invalid_argument "MLIP-4 JSON is missing key '<key>'".
const JsonValue& json_object_at(const JsonValue& value, const std::string& key);

// A number that is an exact signed 32-bit integer (3.0 is 3).
std::int32_t json_to_int(const JsonValue& value);

}  // namespace nimbrel
