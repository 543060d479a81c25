#include "foundation/json_text.h"

#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

using Corvanta::PellixServices::JsonToString;
using Corvanta::PellixServices::ParseJson;

Json::Value Parsed(const std::string& text) {
    Json::Value root;
    EXPECT_TRUE(ParseJson(text, root)) << text;
    return root;
}

struct TextCase {
    const char* name;
    Json::Value value;
    std::string expected;
};

Json::Value Object(std::initializer_list<std::pair<const char*, Json::Value>> members) {
    Json::Value object(Json::objectValue);
    for (const auto& [key, member] : members) object[key] = member;
    return object;
}

Json::Value Array(std::initializer_list<Json::Value> elements) {
    Json::Value array(Json::arrayValue);
    for (const auto& element : elements) array.append(element);
    return array;
}

TEST(JsonToString, WritesTheTextFormByteForByte) {
    const TextCase cases[] = {
        {"null", Json::Value(), "null"},
        {"booleans", Array({true, false}), "[\n\ttrue,\n\tfalse\n]"},
        {"empty containers", Object({{"a", Json::Value(Json::arrayValue)}, {"b", Json::Value(Json::objectValue)}}),
         "{\n\t\"a\" : [],\n\t\"b\" : {}\n}"},
        {"integral double has no fraction", Json::Value(3.0), "3"},
        {"double keeps seventeen digits", Json::Value(0.1), "0.10000000000000001"},
        {"negative double", Json::Value(-2.5), "-2.5"},
        {"large double uses an exponent", Json::Value(1e300), "1.0000000000000001e+300"},
        {"int64 extremes",
         Array({Json::Value(std::numeric_limits<Json::Int64>::min()),
                Json::Value(std::numeric_limits<Json::Int64>::max())}),
         "[\n\t-9223372036854775808,\n\t9223372036854775807\n]"},
        {"uint64 maximum", Json::Value(std::numeric_limits<Json::UInt64>::max()), "18446744073709551615"},
        {"zero", Json::Value(0), "0"},
        {"control bytes in upper-case hex", Json::Value(std::string("\x01|\x1f|\x7f", 5)), "\"\\u0001|\\u001F|\x7f\""},
        {"embedded NUL", Json::Value(std::string("a\0b", 3)), "\"a\\u0000b\""},
        {"two-letter escapes", Json::Value("\"\\\b\f\n\r\t"), "\"\\\"\\\\\\b\\f\\n\\r\\t\""},
        {"raw UTF-8 and slash", Json::Value("\xC3\xA9/x"), "\"\xC3\xA9/x\""},
        {"keys sorted as unsigned bytes, prefix first", Object({{"ab", 3}, {"\xC3\xA9", 4}, {"a", 2}, {"B", 1}}),
         "{\n\t\"B\" : 1,\n\t\"a\" : 2,\n\t\"ab\" : 3,\n\t\"\xC3\xA9\" : 4\n}"},
        {"array of two integers", Array({1, 2}), "[\n\t1,\n\t2\n]"},
        {"nested values after a key open on the next line at the key's indentation",
         Object({{"list", Array({Object({{"x", 1}}), Array({}), Array({7})})},
                 {"obj", Object({{"inner", Object({{"y", "z"}})}})}}),
         "{\n"
         "\t\"list\" : \n"
         "\t[\n"
         "\t\t{\n"
         "\t\t\t\"x\" : 1\n"
         "\t\t},\n"
         "\t\t[],\n"
         "\t\t[\n"
         "\t\t\t7\n"
         "\t\t]\n"
         "\t],\n"
         "\t\"obj\" : \n"
         "\t{\n"
         "\t\t\"inner\" : \n"
         "\t\t{\n"
         "\t\t\t\"y\" : \"z\"\n"
         "\t\t}\n"
         "\t}\n"
         "}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JsonToString(c.value), c.expected) << c.name;
    }
}

TEST(JsonToString, EscapesKeysLikeStrings) {
    Json::Value object(Json::objectValue);
    object[std::string("k\x02\"", 3)] = 1;
    EXPECT_EQ(JsonToString(object), "{\n\t\"k\\u0002\\\"\" : 1\n}");
}

TEST(JsonToString, ReadsBackToTheSameValue) {
    const std::string text =
        "{\n\t\"a\" : \n\t[\n\t\t1,\n\t\t-2,\n\t\t0.25,\n\t\t\"\\u001F\\t\xC3\xA9\",\n\t\tnull\n\t],\n"
        "\t\"b\" : \n\t{\n\t\t\"c\" : true\n\t}\n}";
    EXPECT_EQ(JsonToString(Parsed(text)), text);
}

TEST(ParseJson, FollowsTheReaderSettings) {
    // Comments are accepted and dropped, any root is allowed, trailing text is ignored and the
    // later of two duplicate keys wins.
    EXPECT_EQ(JsonToString(Parsed("// lead\n{\"a\" : 1 /* inline */}")), "{\n\t\"a\" : 1\n}");
    EXPECT_EQ(JsonToString(Parsed("\"text\"")), "\"text\"");
    EXPECT_EQ(JsonToString(Parsed("[1] trailing")), "[\n\t1\n]");
    EXPECT_EQ(JsonToString(Parsed("{\"a\":1,\"a\":2}")), "{\n\t\"a\" : 2\n}");
    EXPECT_EQ(JsonToString(Parsed("\"\\u00e9\"")), "\"\xC3\xA9\"");
}

TEST(ParseJson, KeepsIntegersAndDoublesApart) {
    EXPECT_TRUE(Parsed("-9223372036854775808").isInt64());
    EXPECT_EQ(Parsed("18446744073709551615").type(), Json::uintValue);
    EXPECT_EQ(Parsed("18446744073709551616").type(), Json::realValue);
    EXPECT_EQ(Parsed("1.0").type(), Json::realValue);
    EXPECT_EQ(JsonToString(Parsed("1.0")), "1");
    EXPECT_EQ(JsonToString(Parsed("1e2")), "100");
}

TEST(ParseJson, RefusesInvalidTextWithoutThrowing) {
    const std::string deep = std::string(1001, '[') + std::string(1001, ']');
    for (const std::string& text :
         {std::string(), std::string("{"), std::string("{'a':1}"), std::string("{1:2}"), deep}) {
        Json::Value root;
        EXPECT_FALSE(ParseJson(text, root)) << text.substr(0, 20);
    }
}

std::string NestedObjects(int levels, const std::string& innermost) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += "{\"a\":";
    return text + innermost + std::string(static_cast<size_t>(levels), '}');
}

// The root is the first level; a scalar inside n containers stands at level n + 1.
TEST(ParseJson, AcceptsSixtyFourLevelsOfNestingAndNoMore) {
    const struct {
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"64 empty arrays", std::string(64, '[') + std::string(64, ']'), true},
        {"65 empty arrays", std::string(65, '[') + std::string(65, ']'), false},
        {"a number in 63 arrays", std::string(63, '[') + "1" + std::string(63, ']'), true},
        {"a number in 64 arrays", std::string(64, '[') + "1" + std::string(64, ']'), false},
        {"a text in 63 objects", NestedObjects(63, "\"x\""), true},
        {"a text in 64 objects", NestedObjects(64, "\"x\""), false},
        {"900 arrays", std::string(900, '[') + std::string(900, ']'), false},
    };
    for (const auto& c : cases) {
        Json::Value root;
        EXPECT_EQ(ParseJson(c.text, root), c.accepted) << c.name;
    }
}

TEST(JsonToString, CutTextBeginsLikeTheWholeTextAndStopsSoonAfterTheLimit) {
    Json::Value wide(Json::arrayValue);
    for (int i = 0; i < 20000; ++i) wide.append(Object({{"key", i}, {"list", Array({"a", "b"})}}));
    Json::Value longKey(Json::objectValue);
    longKey[std::string(1 << 20, 'k')] = 1;
    const Json::Value values[] = {wide, Json::Value(std::string(1 << 20, 'x')),
                                  Object({{"a", wide}, {"b", std::string(1 << 20, 'y')}}), longKey};
    for (const Json::Value& value : values) {
        const std::string whole = JsonToString(value);
        for (size_t limit : {size_t{0}, size_t{1}, size_t{100}, size_t{4096}}) {
            SCOPED_TRACE(limit);
            const std::string cut = JsonToString(value, limit);
            EXPECT_EQ(cut.substr(0, limit), whole.substr(0, limit));
            EXPECT_GT(cut.size(), limit);
            // What stays open is closed after the cut: a few bytes a level.
            EXPECT_LT(cut.size(), limit + 64);
        }
        EXPECT_EQ(JsonToString(value, whole.size()), whole);
    }
}

}  // namespace
