/*
 * Tests the MLIP-4 JSON reader. It checks error messages carrying the byte offset of each fault,
 * the accepted literals, strings, containers and number spellings, locale independence, how far a
 * cursor advances, destruction of very deep trees, and member and integer lookups.
 * parse_json_document parses one whole value and rejects trailing text. parse_json_value and
 * json_expect_char advance a JsonCursor over a string. message_of captures the message of a thrown
 * error so it can be compared.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "messages.hpp"
#include "potentials/mtp/mlip4_json.hpp"

using namespace nimbrel;

namespace {

using test_support::message_of;

// Returns the message that parsing text throws.
std::string parse_error(const std::string& text) {
    return message_of([&] { parse_json_document(text); });
}

// Builds a number value directly, bypassing the parser, so json_to_int can be fed values such as
// 1e-300 or -0.0 exactly.
JsonValue number(double x) {
    JsonValue v;
    v.type = JsonType::number;
    v.number = x;
    return v;
}

struct ErrorCase {
    std::string text;
    std::string message;  // after the common prefix
};

class JsonErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(JsonErrors, ReportTheFaultAndItsBytePosition) {
    EXPECT_EQ(parse_error(GetParam().text), "invalid MLIP-4 JSON at byte " + GetParam().message);
}

// Returns depth opening brackets followed by depth closing ones: nested(256) is accepted and
// nested(257) refused.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Offsets count bytes, and whitespace is skipped before a fault is reported, so "{} x" reports 3.
// Form feed and vertical tab are not whitespace. 1e400 fails at its end, byte 5. The outer object
// counts as one level, so 256 arrays inside it fail at the last bracket, byte 5 + 255 = 260.
INSTANTIATE_TEST_SUITE_P(
    Documents, JsonErrors,
    ::testing::Values(
        ErrorCase{"", "0: unexpected end of input"}, ErrorCase{" \t\r\n", "4: unexpected end of input"},
        ErrorCase{"{} x", "3: trailing characters"}, ErrorCase{"truex", "4: trailing characters"},
        ErrorCase{"\"\xc3\xa9\" x", "5: trailing characters"},  // bytes, not characters
        ErrorCase{"[1,]", "3: expected a number"}, ErrorCase{"[1 2]", "3: expected ','"},
        ErrorCase{"[1", "2: expected ','"}, ErrorCase{"{1:2}", "1: expected '\"'"},
        ErrorCase{"{\"a\" 1}", "5: expected ':'"}, ErrorCase{"{\"a\":1 \"b\":2}", "7: expected ','"},
        ErrorCase{"{\"a\":", "5: unexpected end of input"}, ErrorCase{"tru", "0: invalid literal"},
        ErrorCase{"[nul]", "1: invalid literal"}, ErrorCase{"nan", "0: invalid literal"},
        ErrorCase{"\f1", "0: expected a number"}, ErrorCase{"\v", "0: expected a number"},
        ErrorCase{"NaN", "0: expected a number"}, ErrorCase{"Infinity", "0: expected a number"},
        ErrorCase{"-", "1: invalid number"}, ErrorCase{".", "1: invalid number"},
        ErrorCase{"1e", "2: invalid number"}, ErrorCase{"1e+", "3: invalid number"},
        ErrorCase{"1e400", "5: invalid number"}, ErrorCase{"-1e400", "6: invalid number"},
        ErrorCase{"\"abc", "4: unterminated string"}, ErrorCase{"\"abc\\\"", "6: unterminated string"},
        ErrorCase{"\"abc\\", "5: unterminated string escape"},
        ErrorCase{"\"\\u12\"", "3: short unicode escape"}, ErrorCase{"\"\\x\"", "3: invalid string escape"},
        ErrorCase{nested(257), "256: nesting too deep"},
        ErrorCase{"{\"a\":" + nested(256) + "}", "260: nesting too deep"}));

TEST(Json, LiteralsStringsAndContainers) {
    const JsonValue root = parse_json_document(
        " {\"b\": [true, false, null], \"a\": 1, \"a\": 2, \"s\": "
        "\"t\\u00e9\\\"\\/\\\\\\b\\f\\n\\r\\t\tx\ny\"} ");
    ASSERT_EQ(root.type, JsonType::object);
    ASSERT_EQ(root.object.size(), 3u);
    EXPECT_EQ(root.object.begin()->first, "a");        // byte-wise key order
    EXPECT_EQ(json_object_at(root, "a").number, 1.0);  // the first of equal keys stays
    const JsonValue& b = json_object_at(root, "b");
    ASSERT_EQ(b.type, JsonType::array);
    ASSERT_EQ(b.array.size(), 3u);
    EXPECT_EQ(b.array[0].type, JsonType::boolean);
    EXPECT_TRUE(b.array[0].boolean);
    EXPECT_FALSE(b.array[1].boolean);
    EXPECT_EQ(b.array[2].type, JsonType::null);
    // \u and its four bytes become one '?'; raw tab and line feed are kept.
    EXPECT_EQ(json_object_at(root, "s").string, std::string("t?\"/\\\b\f\n\r\t\tx\ny"));
    EXPECT_EQ(parse_json_document("\"\\uZZZZ\"").string, "?");
    EXPECT_EQ(parse_json_document("[]").array.size(), 0u);
    EXPECT_EQ(parse_json_document(" { } ").type, JsonType::object);
    // 256 levels is the deepest nesting accepted.
    EXPECT_EQ(parse_json_document(nested(256)).type, JsonType::array);
}

// The reader accepts spellings that strict JSON refuses: a plus sign, leading zeros, and a bare
// leading or trailing point. Underflow rounds to zero, while the smallest denormal and the largest
// finite double parse exactly.
TEST(Json, NumbersAcceptedAsThePotentialWritersProduceThem) {
    const struct {
        const char* text;
        double value;
    } cases[] = {{"-0", -0.0},
                 {"+1", 1.0},
                 {"007", 7.0},
                 {".5", 0.5},
                 {"1.", 1.0},
                 {"1e5", 1e5},
                 {"2E-3", 2e-3},
                 {"-1.25e+2", -125.0},
                 {"1e-400", 0.0},
                 {"4.9e-324", std::numeric_limits<double>::denorm_min()},
                 {"1.7976931348623157e308", std::numeric_limits<double>::max()}};
    for (const auto& c : cases) {
        const JsonValue v = parse_json_document(c.text);
        EXPECT_EQ(v.type, JsonType::number) << c.text;
        EXPECT_EQ(v.number, c.value) << c.text;
        // signbit separates -0 from 0, which compare equal.
        EXPECT_EQ(std::signbit(v.number), std::signbit(c.value)) << c.text;
    }
}

TEST(Json, NumbersIgnoreTheProcessLocale) {
    const char* const previous = std::setlocale(LC_NUMERIC, nullptr);
    // The name returned by setlocale may be overwritten by the next call, so it is copied before
    // switching.
    const std::string saved = previous ? previous : "C";
    bool switched = false;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            switched = true;
            break;
        }
    }
    // The test is skipped when none of the listed locales is installed, in which case the locale
    // was never changed.
    if (!switched) GTEST_SKIP() << "no decimal-comma locale installed";
    const double value = parse_json_document("2.5").number;
    // The locale is restored before checking, so later tests run in the original locale.
    std::setlocale(LC_NUMERIC, saved.c_str());
    EXPECT_EQ(value, 2.5);
}

TEST(Json, CursorStopsJustAfterTheValue) {
    JsonCursor cursor{"  [1, {\"k\": \"v\"}]  , 7", 0};
    JsonValue v;
    parse_json_value(v, cursor);
    // Position 17 is just past ']'; the following spaces are left for the next read.
    EXPECT_EQ(cursor.pos, 17u);
    // json_expect_char skips the two spaces, matches the comma at byte 19 and stops just after it.
    json_expect_char(cursor, ',');
    EXPECT_EQ(cursor.pos, 20u);
    // The space is skipped and the '7' at byte 21 is reported.
    EXPECT_EQ(message_of([&] { json_expect_char(cursor, ':'); }),
              "invalid MLIP-4 JSON at byte 21: expected ':'");
}

TEST(Json, DeepTreesAreFreedWithoutDeepRecursion) {
    // Far deeper than the parser allows and than a recursive destructor
    // could survive on a default stack.
    JsonValue root;
    JsonValue* leaf = &root;
    // Alternates object and array levels, each holding one child, 200000 deep. The tree is built
    // by hand because the parser stops at 256 levels.
    for (int i = 0; i < 200000; ++i) {
        leaf->type = i % 2 ? JsonType::array : JsonType::object;
        if (i % 2) {
            leaf->array.emplace_back();
            leaf = &leaf->array.back();
        } else {
            leaf = &leaf->object["k"];
        }
    }
    // moved holds the whole chain and is destroyed at scope end, where a recursive destructor
    // would exhaust the stack.
    JsonValue moved = std::move(root);
    EXPECT_EQ(moved.object.size(), 1u);
}

TEST(Json, LookupsOfMembersAndIntegers) {
    const JsonValue root = parse_json_document("{\"n\": 3.0, \"s\": \"x\", \"a\": [1]}");
    // 3.0 is integral, so it converts.
    EXPECT_EQ(json_to_int(json_object_at(root, "n")), 3);
    EXPECT_EQ(message_of([&] { json_object_at(root, "missing"); }), "MLIP-4 JSON is missing key 'missing'");
    // Not an object: its map is empty.
    EXPECT_EQ(message_of([&] { json_object_at(json_object_at(root, "a"), "n"); }),
              "MLIP-4 JSON is missing key 'n'");

    // The full int32 range is accepted, and -0.0 gives 0.
    EXPECT_EQ(json_to_int(number(-2147483648.0)), INT32_MIN);
    EXPECT_EQ(json_to_int(number(2147483647.0)), INT32_MAX);
    EXPECT_EQ(json_to_int(number(-0.0)), 0);
    // Fractions, values just past either end of the int32 range, and tiny non-zero numbers all
    // fail.
    for (const double bad : {3.5, -0.5, 2147483648.0, -2147483649.0, 1e10, 1e-300}) {
        EXPECT_EQ(message_of([&] { json_to_int(number(bad)); }), "MLIP-4 JSON value is not an integer")
            << bad;
    }
    // Any non-number type, even a string holding digits, gets the other message.
    for (const char* text : {"\"3\"", "true", "null", "[3]", "{}"}) {
        EXPECT_EQ(message_of([&] { json_to_int(parse_json_document(text)); }),
                  "MLIP-4 JSON value is not a finite number")
            << text;
    }
}

}  // namespace
