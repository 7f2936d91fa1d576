// Reading JSON from outside the program: the nesting depth counted outside strings, and
// texts that nest deeper than the bound refused before the library builds them.
#include "KRVNCommon/KRVNJSON.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string nested(size_t depth, const std::string& inner = "")
{
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST(KRVNJSON, NestingIsCountedOutsideStrings)
{
    const struct {
        std::string text;
        size_t depth;
    } cases[] = {
        {"", 0},
        {"42", 0},
        {"\"[[[{{{\"", 0},
        {"[]", 1},
        {R"({"a": [1, {"b": [2]}]})", 4},
        {R"({"a": "\"[[[", "b": [["\\"]]})", 3},
        {R"(["\\\"[", [[]]])", 3},
        {"[[[", 3},
        {"]]][", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KRVNJSON::nestingDepth(c.text), c.depth) << c.text;
    }
}

TEST(KRVNJSON, ReadsUpToTheBoundAndRefusesWhatLiesDeeperOrIsNoJSON)
{
    std::string error;
    const auto deepest = KRVNJSON::parse(nested(KRVNJSON::kMaxDepth, "7"), &error);
    ASSERT_FALSE(deepest.is_discarded()) << error;
    EXPECT_TRUE(error.empty());
    EXPECT_EQ(deepest.dump(), nested(KRVNJSON::kMaxDepth, "7"));

    EXPECT_TRUE(KRVNJSON::parse(nested(KRVNJSON::kMaxDepth + 1), &error).is_discarded());
    EXPECT_EQ(error, "arrays and objects nested 129 deep (at most 128)");

    // Half a million levels (1 MB): a copy of it overflowed a thread's stack.
    EXPECT_TRUE(KRVNJSON::parse(R"({"message": )" + nested(500'000) + "}").is_discarded());

    error.clear();
    EXPECT_TRUE(KRVNJSON::parse("{\"a\": ", &error).is_discarded());
    EXPECT_NE(error.find("parse error"), std::string::npos) << error;
    // Brackets inside strings are no nesting.
    EXPECT_EQ(KRVNJSON::parse("\"" + nested(1000) + "\"").get<std::string>(), nested(1000));
    // A text that is no UTF-8 is no JSON.
    EXPECT_TRUE(KRVNJSON::parse("\"caf\xe9\"").is_discarded());
}

} // namespace
