// Property lists from outside the program (the capabilities list): lists with a string
// that holds the character NUL (a UTF-16 string with U+0000 in a binary list, a raw NUL
// byte in an XML one) stopped the program inside the property-list library (found by the
// capabilities-list fuzz target); they are refused instead.
#include "platform/PropertyList.h"

#include "tests/support/BesideExecutable.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<uint8_t> fixture(const std::string& name)
{
    std::ifstream in(tavtest::besideExecutable(TAV_PLATFORM_FIXTURES) + "/plists/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(PropertyList, ListsWithANulInAStringAreRefused)
{
    for (const char* name : {"utf16-key-with-nul.plist", "utf16-string-with-nul.plist", "xml-string-with-nul.plist"}) {
        SCOPED_TRACE(name);
        const auto bytes = fixture(name);
        ASSERT_FALSE(bytes.empty());
        EXPECT_FALSE(platform::PropertyList::parse(bytes).has_value());
        EXPECT_FALSE(platform::PropertyList::parseOrdered(bytes).has_value());
    }
    const auto plain = platform::PropertyList::parse(fixture("utf16-without-nul.plist"));
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ((*plain)["\xc3\xa9t\xc3\xa9"], "caf\xc3\xa9");
    EXPECT_EQ((*plain)["list"][1].get<std::string>().size(), 40u);
}

} // namespace
