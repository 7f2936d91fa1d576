#include "platform/JsonText.h"
#include "platform/UTF8.h"

#include <gtest/gtest.h>

#include <string>

using platform::JsonText;
using platform::UTF8;

namespace {

const std::string kFFFD = "\xEF\xBF\xBD";

std::string repeated(const std::string& text, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

} // namespace

// One replacement for each maximal ill-formed part, as Unicode recommends; well-formed text
// (the shortest forms, no surrogates, nothing beyond U+10FFFF) passes unchanged.
TEST(UTF8, IllFormedPartsAreEachReplacedOnce)
{
    struct Case {
        const char* name;
        std::string text;
        std::string mended;
    };
    const Case cases[] = {
        {"ASCII", "Living Room", "Living Room"},
        {"two, three and four bytes", "S\xC3\xA9jour \xE2\x82\xAC \xF0\x9F\x93\xBA", "S\xC3\xA9jour \xE2\x82\xAC \xF0\x9F\x93\xBA"},
        {"the highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"Latin-1", "Caf\xE9 TV", "Caf" + kFFFD + " TV"},
        {"Latin-1 at the end", "Caf\xE9", "Caf" + kFFFD},
        {"Unicode's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + kFFFD + kFFFD + kFFFD + "b" + kFFFD + "c" + kFFFD + kFFFD + "d"},
        {"an overlong form", "\xC0\xAF", kFFFD + kFFFD},
        {"an overlong three-byte form", "\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},
        {"a surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
        {"bytes never used", "\xF5\xFF", kFFFD + kFFFD},
        {"a cut four-byte sequence", "\xF0\x9F\x93", kFFFD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UTF8::replacingInvalid(c.text), c.mended);
        EXPECT_EQ(UTF8::isValid(c.text), c.text == c.mended);
        EXPECT_TRUE(UTF8::isValid(c.mended));
        // nlohmann's own replacement agrees.
        EXPECT_EQ(JsonText::dump(nlohmann::json(c.text)), "\"" + c.mended + "\"");
    }
}

// What a peer sent is written as JSON text whatever its bytes, where nlohmann's dump throws;
// a value nested deeper than any document of ours is written as a note, not walked.
TEST(JsonText, DumpsWhatPeersSentWithoutThrowing)
{
    const nlohmann::json description = {{"friendlyName", {{"text", "Caf\xE9 TV"}}}, {"UDN\xE9", {{"text", "uuid:1"}}}};
    EXPECT_THROW((void)description.dump(), nlohmann::json::type_error);
    EXPECT_EQ(JsonText::dump(description),
              "{\"UDN" + kFFFD + "\":{\"text\":\"uuid:1\"},\"friendlyName\":{\"text\":\"Caf" + kFFFD + " TV\"}}");
    EXPECT_EQ(JsonText::dump(nlohmann::json{{"a", 1}}, 2), "{\n  \"a\": 1\n}");
    nlohmann::ordered_json ordered;
    ordered["z"] = "\xFF";
    ordered["a"] = 1;
    EXPECT_EQ(JsonText::dump(ordered), "{\"z\":\"" + kFFFD + "\",\"a\":1}");

    // 200,000 levels: nlohmann's recursive writer would run out of stack.
    const nlohmann::json deep = nlohmann::json::parse(repeated("[", 200'000) + repeated("]", 200'000));
    EXPECT_EQ(JsonText::dump(deep), "\"(a JSON value nested more than 512 levels deep)\"");
    const nlohmann::json nested = {{"a", nlohmann::json::parse(repeated("[", 511) + repeated("]", 511))}};
    EXPECT_EQ(JsonText::dump(nested), "{\"a\":" + repeated("[", 511) + repeated("]", 511) + "}");
}
