/*
 * Checks the shared helpers for texts, dates, URLs, digests, H.264 data, localization and type
 * tests, mostly with tables of inputs and expected values. Dates, digests and Base64 are compared
 * with the output of python3 and the coreutils, so those programs must exist at the paths given.
 * Templates and translations are read from a temporary directory named by an environment variable.
 * Environment variables and the renderer name source belong to the whole process, so a test that
 * sets them clears them at its end.
 */
#include "KRVNCommon/H264AccessUnit.h"
#include "KRVNCommon/KRVNBase64.h"
#include "KRVNCommon/KRVNCommon.h"
#include "KRVNCommon/KRVNLocale.h"
#include "KRVNCommon/KRVNSecurityUtils.h"
#include "KRVNCommon/NSArrayBlocks.h"
#include "KRVNCommon/KRVNTagsList.h"
#include "KRVNCommon/NSObjectAdditions.h"
#include "KRVNCommon/NSStringUtilities.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"
#include "tests/support/TextLines.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

using std::chrono::system_clock;

namespace {

using tavtest::lines;

// The first word of a command's output for the file (sha1sum, md5sum) or all of it.
std::string tool(const std::vector<std::string>& command, bool firstWord)
{
    // sha1sum and md5sum print the digest, blanks and the file name, so the first word is the
    // digest. Without a blank find() gives npos and the whole output is returned.
    const std::string output = runChild(command).output;
    return firstWord ? output.substr(0, output.find(' ')) : output;
}

} // namespace

// The comparison is exact: another case, a trailing blank or an empty value leaves the flag off,
// and so does an unset variable.
TEST(KRVNCommonTest, EnvironmentFlagsAreOnOnlyForExactlyOneOrYES)
{
    const std::vector<std::pair<const char*, bool>> cases = {{"1", true},    {"YES", true},  {"yes", false},
                                                             {"true", false}, {"0", false},  {"", false},
                                                             {"1 ", false},   {"Yes", false}};
    for (const auto& [value, expected] : cases) {
        ::setenv("KRVNShowAllDevices", value, 1);
        EXPECT_EQ(KRVNCommon::EnvironmentVariableEnabled("KRVNShowAllDevices"), expected) << '"' << value << '"';
    }
    ::unsetenv("KRVNShowAllDevices");
    EXPECT_FALSE(KRVNCommon::EnvironmentVariableEnabled("KRVNShowAllDevices"));
}

// The type hangs on the part after the dot, whatever its case. "mp4" has no dot and so no ending;
// it gets the general type, as does the unlisted "mpeg".
TEST(KRVNCommonTest, MIMETypeByLowerCasedEnding)
{
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"MOVIE.MP4", "video/mp4"},           {"/a/b/clip.m4v", "video/mp4"},       {"x.jpg", "image/jpeg"},
        {"x.PNG", "image/png"},               {"song.mp3", "audio/mpeg"},           {"a.m4a", "audio/mp4a-latm"},
        {"a.mov", "video/quicktime"},         {"a.avi", "video/avi"},               {"a.mkv", "video/x-matroska"},
        {"a.wmv", "video/x-ms-wmv"},          {"clip.mpeg", "application/octet-stream"},
        {"mp4", "application/octet-stream"},  {"", "application/octet-stream"}};
    for (const auto& [name, type] : cases) {
        EXPECT_EQ(KRVNCommon::GetMIMETypeForFileAtPath(name), type) << name;
    }
}

TEST(KRVNCommonTest, HttpDateEqualsPythonsFormatdateOverManyInstants)
{
    // Picked by hand: the epoch, the last second of its first minute, a leap day, the largest
    // signed 32-bit value and the last second of 2099. Random instants fill the list up to 400.
    std::vector<long long> instants = {0, 59, 951782400 /* 2000-02-29 */, 1709164800, 1740837909, 2147483647,
                                       4102444799};
    // The fixed seed gives the same instants on every run, so a failure can be repeated.
    std::mt19937_64 random(42);
    std::uniform_int_distribution<long long> anyInstant(0, 4102444799LL);
    while (instants.size() < 400) {
        instants.push_back(anyInstant(random));
    }
    // One Python process formats all the instants and prints a line for each, in order. usegmt
    // makes the text end in "GMT", as HTTP dates do.
    std::vector<std::string> command = {"/usr/bin/python3", "-c",
                                        "import email.utils, sys\n"
                                        "for t in sys.argv[1:]: print(email.utils.formatdate(int(t), usegmt=True))"};
    for (long long t : instants) {
        command.push_back(std::to_string(t));
    }
    ::setenv("TZ", "Asia/Kathmandu", 1); // the local zone must not matter
    const auto expected = lines(runChild(command).output);
    // Fatal, because the loop indexes expected with the positions of instants; a failed Python run
    // would leave it short.
    ASSERT_EQ(expected.size(), instants.size());
    for (size_t i = 0; i < instants.size(); ++i) {
        EXPECT_EQ(KRVNCommon::dateAsString(system_clock::time_point(std::chrono::seconds(instants[i]))), expected[i])
            << instants[i];
    }
    ::unsetenv("TZ");
    // Fractions of a second are cut, not rounded.
    EXPECT_EQ(KRVNCommon::dateAsString(system_clock::time_point(std::chrono::milliseconds(1999))),
              "Thu, 01 Jan 1970 00:00:01 GMT");
}

TEST(KRVNCommonTest, TimeDurationAndByteTexts)
{
    // Fractions are cut and the sign goes in front of the whole text: -65 is one minute and five
    // seconds, so "-1:05".
    EXPECT_EQ(KRVNCommon::GetFormattedTimeInterval(7.9), "0:07");
    EXPECT_EQ(KRVNCommon::GetFormattedTimeInterval(-65), "-1:05");
    EXPECT_EQ(KRVNCommon::GetFormattedTimeInterval(3723), "1:02:03");
    // Days are split off first: 176523 seconds are 2 days and 3723 seconds, and 3723 = 3600 + 2 *
    // 60 + 3.
    EXPECT_EQ(KRVNCommon::GetFormattedTimeInterval(2 * 86400 + 3723), "2d 1:02:03");
    // Reads hours, minutes and seconds parted by colons or blanks. All three are required: "02:03"
    // gives 0, not 123.
    EXPECT_EQ(KRVNCommon::GetTimeIntervalFromFormattedString("1:02:03"), 3723);
    EXPECT_EQ(KRVNCommon::GetTimeIntervalFromFormattedString("1 2 3"), 3723);
    EXPECT_EQ(KRVNCommon::GetTimeIntervalFromFormattedString("02:03"), 0);
    // Units step by 1024, not 1000: 1536 / 1024 = 1.50, while 1000 is still below the first step.
    EXPECT_EQ(KRVNCommon::BitsBytesToHumanReadable(1536, "B"), "1.50KB");
    EXPECT_EQ(KRVNCommon::BitsBytesToHumanReadable(1000, "b"), "1000.00b");
    EXPECT_EQ(KRVNCommon::BitsBytesToHumanReadable(3LL * 1024 * 1024 * 1024, "B"), "3.00GB");
    EXPECT_EQ(KRVNCommon::DurationString(3723), "1:02:03");
    EXPECT_EQ(KRVNCommon::DurationString(65), "1:05");
    // The long form leaves out leading units that are zero, so 65 seconds have no hours. The third
    // argument replaces the "Duration: " prefix, and an empty one drops it.
    EXPECT_EQ(KRVNCommon::DurationString(3723, true), "Duration: 1 h. 2 min. 3 sec.");
    EXPECT_EQ(KRVNCommon::DurationString(65, true), "Duration: 1 min. 5 sec.");
    EXPECT_EQ(KRVNCommon::DurationString(5, true, ""), "5 sec.");
}

TEST(KRVNStringTest, UrlEscapingForms)
{
    // Takes a whole path with its query: "/", "?", "=" and "&" stay, blanks are escaped, and other
    // letters byte by byte from UTF-8, so "ä" becomes %C3%A4. "#" and "%" are escaped too.
    EXPECT_EQ(URLEncode("/media/My File ä.mp4?x=1&y=ü"), "/media/My%20File%20%C3%A4.mp4?x=1&y=%C3%BC");
    EXPECT_EQ(URLEncode("a#b%c"), "a%23b%25c");
    // A path keeps only its separators: a file's name never reads back as a query or fragment.
    EXPECT_EQ(URLPathEncode("/clips/What now?.mp4"), "/clips/What%20now%3F.mp4");
    EXPECT_EQ(URLPathEncode("/50% #2.mp4"), "/50%25%20%232.mp4");
    EXPECT_EQ(URLPathEncode("/Ünïcode film.mkv"), "/%C3%9Cn%C3%AFcode%20film.mkv");
    // Apart from "/", just letters, digits and "-", ".", "_", "~" stay. The rest is escaped, even
    // characters such as "+" or "@" that a path might hold as they are.
    EXPECT_EQ(URLPathEncode("/a+b&c=d;e:f@g'(h)!*$,~_-.mp4"), "/a%2Bb%26c%3Dd%3Be%3Af%40g%27%28h%29%21%2A%24%2C~_-.mp4");

    const std::string escaped = "http://10.0.0.5:8080/a%20b/c?x=1&y=%C3%A4";
    // Valid escapes pass unchanged, so an escaped URL is not escaped twice. A "%" without two hex
    // digits after it, as in "100%", makes the call fail.
    EXPECT_EQ(NSStringUtilities::stringByURLEncoding(escaped), escaped);
    EXPECT_EQ(NSStringUtilities::stringByURLEncoding("http://h/a b\"<ä>"), "http://h/a%20b%22%3C%C3%A4%3E");
    EXPECT_EQ(NSStringUtilities::stringByURLEncoding("100%"), std::nullopt);
    EXPECT_EQ(NSStringUtilities::stringByURLEncoding("100%25"), "100%25");
    EXPECT_EQ(NSStringUtilities::stringByURLDecoding("a%C3%A4"), "aä");
    // "zz" are no hex digits, and such an escape fails the whole text instead of being kept as
    // written.
    EXPECT_EQ(NSStringUtilities::stringByURLDecoding("%zz"), std::nullopt);
    EXPECT_EQ(NSStringUtilities::stringByURLDecoding("%FF"), std::nullopt); // not UTF-8

    // "/" and "?" stay and so does "ä", while the blank, "&" and "=" are escaped.
    EXPECT_EQ(NSStringUtilities::stringByAddingPercentEncodingForRFC3986("a b/ä?&=1"), "a%20b/ä?%26%3D1");
    // Just the ampersand is encoded; the angle brackets pass unchanged.
    EXPECT_EQ(NSStringUtilities::stringByXMLBracketsEncoding("a&b<c>"), "a&amp;b<c>");
    EXPECT_EQ(NSStringUtilities::stringByXMLBracketsDecoding("a&amp;b"), "a&b");
}

TEST(KRVNStringTest, ContainmentReplacementAndTags)
{
    EXPECT_TRUE(NSStringUtilities::containsString("SAMSUNG TV", "samsung", false));
    EXPECT_FALSE(NSStringUtilities::containsString("SAMSUNG TV", "samsung", true));
    EXPECT_TRUE(NSStringUtilities::containsString("Straße", "STRASSE", false)); // full case folding
    // An empty text is contained in nothing, unlike with std::string::find, which would find it at
    // 0.
    EXPECT_FALSE(NSStringUtilities::containsString("LG", "", false));

    // The two lists are paired by position, so lists of different length are a caller's error and
    // throw.
    EXPECT_EQ(NSStringUtilities::stringByReplacingOccurrencesOfStrings("{a} and {b}", {"{a}", "{b}"}, {"1", "2"}),
              "1 and 2");
    EXPECT_THROW(NSStringUtilities::stringByReplacingOccurrencesOfStrings("x", {"a"}, {}), std::logic_error);
    EXPECT_THROW(NSStringUtilities::stringByReplacingOccurrencesOfStrings("x", {"a", "b"}, {"c"}), std::logic_error);

    // Each tag turns into a blank and the ends are trimmed. The blank before <b> and the one for
    // the tag itself leave two between the words.
    EXPECT_EQ(NSStringUtilities::stringByRemovingHTMLTags(std::string("<p>Hello <b>world</b></p>\n")), "Hello  world");
    // A "<" that no ">" closes is not a tag and stays.
    EXPECT_EQ(NSStringUtilities::stringByRemovingHTMLTags(std::string("a < b")), "a < b");
    EXPECT_EQ(NSStringUtilities::stringByRemovingHTMLTags(std::nullopt), std::nullopt);
    EXPECT_EQ(NSStringUtilities::stringByRemovingHTMLTags2(std::string("<p>Hello<b>world</b></p>")), "Hello world");
}

TEST(KRVNArrayTest, RegexOrderCaseInsensitiveMembershipAndDescriptions)
{
    // Patterns are tried in list order. "(" is no valid expression and is passed over; then
    // "Sam.*" wins, although the later entry fits more exactly. A match may begin anywhere in the
    // text.
    EXPECT_EQ(NSArrayBlocks::firstRegexMatchingString({"(", "Sam.*", "Samsung TV 2020"}, "My Samsung TV 2020"), "Sam.*");
    // The anchor still counts: "Bravia" is there, but not at the start.
    EXPECT_EQ(NSArrayBlocks::firstRegexMatchingString({"^Bravia"}, "Sony Bravia"), std::nullopt);
    EXPECT_TRUE(NSArrayBlocks::containsNSString({"FireTV", "ROKU"}, "roku", false));
    EXPECT_FALSE(NSArrayBlocks::containsNSString({"FireTV", "ROKU"}, "roku", true));
    // One common element is enough; here it is "b".
    EXPECT_TRUE(NSArrayBlocks::containsStringFromArray({"a", "b"}, {"x", "b"}));
    EXPECT_EQ(NSArrayBlocks::descriptionsOfItemsInOneLine({"a", "b"}), "(\"a\", \"b\")");
    EXPECT_EQ(NSArrayBlocks::descriptionsOfItemsInOneLine({}), "()");
    const std::vector<int> numbers = {1, 2, 3, 4};
    EXPECT_EQ(NSArrayBlocks::where(numbers, [](int n) { return n % 2 == 0; }), (std::vector<int>{2, 4}));
    // No match gives an absent value rather than an empty vector, so a caller has to test the
    // optional first.
    EXPECT_EQ(NSArrayBlocks::where(std::vector<int>{}, [](int) { return true; }), std::nullopt);
    // Both 3 and 4 fit; the first is returned, and a second match is no error.
    EXPECT_EQ(NSArrayBlocks::singleOrDefault(numbers, [](int n) { return n > 2; }), 3);
}

TEST(KRVNCodingTest, Base64AndDigestsEqualTheCoreutils)
{
    tavtest::TempDir dir;
    // Lengths 0 to 3 cover each padding: "a" is YQ==, "ab" is YWI= and "abc" is YWJj. The last
    // input starts with a zero byte, so its length of 10 is given; otherwise the string would end
    // there.
    const std::vector<std::string> inputs = {"", "a", "ab", "abc", "Hello, Tavrimo!\n", "Grüße aus Köln — 東京",
                                             std::string("\x00\xff\x10 binary", 10)};
    int index = 0;
    for (const std::string& input : inputs) {
        // Each input gets a file of its own for the tools to read, so zero bytes and line ends
        // reach them unchanged.
        const auto file = (dir / ("in" + std::to_string(index++))).string();
        tavtest::writeFile(file, input);
        EXPECT_EQ(KRVNSecurityUtils::stringToSha1(input), tool({"/usr/bin/sha1sum", file}, true)) << input;
        EXPECT_EQ(KRVNSecurityUtils::stringToMD5(input), tool({"/usr/bin/md5sum", file}, true)) << input;
        const std::vector<uint8_t> bytes(input.begin(), input.end());
        const std::string encoded = KRVNBase64::encode(bytes);
        // -w0 keeps base64 from breaking lines, so its output can be compared whole.
        EXPECT_EQ(encoded, tool({"/usr/bin/base64", "-w0", file}, false)) << input;
        EXPECT_EQ(KRVNBase64::decode(encoded), bytes) << input;
    }
    // The texts differ just after the "Ä", so a digest that stopped at or dropped non-ASCII text
    // would come out equal.
    EXPECT_NE(KRVNSecurityUtils::stringToSha1("Ä1"), KRVNSecurityUtils::stringToSha1("Ä2"));
    EXPECT_NE(KRVNSecurityUtils::stringToMD5("Ä1"), KRVNSecurityUtils::stringToMD5("Ä2"));

    EXPECT_EQ(KRVNBase64::decode("QUJD")->size(), 3u);
    // Four characters carry three bytes and each "=" takes one away, which leaves two.
    EXPECT_EQ(KRVNBase64::decode("QUI=")->size(), 2u);
    // Three characters make no full group of four, so there is no result. The text below, five
    // bytes long in UTF-8, is refused as well.
    EXPECT_EQ(KRVNBase64::decode("QUJ"), std::nullopt);
    EXPECT_EQ(KRVNBase64::decode("QUJä"), std::nullopt);
    EXPECT_EQ(KRVNBase64::decode("Q!JD")->size(), 3u); // outside the alphabet counts as 0
}

TEST(H264AccessUnitTest, WhatTheStartOfAnAccessUnitTells)
{
    using Bytes = std::vector<uint8_t>;
    // Each unit is a start code of three or four bytes, a header byte and some payload. The low
    // five bits of the header are the type: 0x67 & 0x1F = 7 is a sequence parameter set, 0x68
    // gives 8 for a picture parameter set, 0x65 gives 5 for an IDR slice and 0x41 gives 1 for
    // another slice.
    const Bytes aud{0, 0, 0, 1, 0x09, 0xF0};
    const Bytes sps{0, 0, 0, 1, 0x67, 0x4D, 0x40, 0x28};
    const Bytes pps{0, 0, 1, 0x68, 0xEE, 0x3C, 0x80};
    const Bytes sei{0, 0, 1, 0x06, 0x05, 0x10, 0xFF};
    const Bytes idr{0, 0, 1, 0x65, 0x88, 0x84};
    const Bytes p{0, 0, 0, 1, 0x41, 0x9A};
    const auto join = [](std::initializer_list<Bytes> parts) {
        Bytes all;
        for (const auto& part : parts) {
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    };
    struct Case {
        const char* name;
        Bytes unit;
        std::vector<uint8_t> types;
        bool startsDecoding;
        // Absent means that the bytes so far do not decide it, unlike startsDecoding, which then
        // answers false.
        std::optional<bool> asFarAsSeen;
    };
    // The type list ends with the first slice, so the last p of the key frame is missing from it.
    // Decoding can start at an IDR slice with its parameter sets in front; an IDR slice alone or
    // parameter sets before an ordinary slice are not enough. A unit cut before its slice stays
    // undecided, since an IDR slice could still follow.
    const Case cases[] = {
        {"key frame as libx264 writes it", join({aud, sps, pps, sei, idr, p}), {9, 7, 8, 6, 5}, true, true},
        {"frame that needs the ones before", join({aud, p}), {9, 1}, false, false},
        {"IDR without parameter sets", join({aud, idr}), {9, 5}, false, false},
        {"recovery point of a gradual refresh", join({aud, sps, pps, sei, p}), {9, 7, 8, 6, 1}, false, false},
        {"cut before its slice", join({aud, sps, pps}), {9, 7, 8}, false, std::nullopt},
        {"no start code", Bytes{1, 2, 3, 4, 5}, {}, false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(H264AccessUnit::leadingNALTypes(c.unit.data(), c.unit.size()), c.types);
        EXPECT_EQ(H264AccessUnit::startsDecoding(c.unit.data(), c.unit.size()), c.startsDecoding);
        EXPECT_EQ(H264AccessUnit::startsDecodingAsFarAsSeen(c.unit.data(), c.unit.size()), c.asFarAsSeen);
    }
    // A null pointer counts as no data, whatever length comes with it.
    EXPECT_TRUE(H264AccessUnit::leadingNALTypes(nullptr, 10).empty());
}

TEST(KRVNCommonTest, TemplatesTextsDeviceNamesAndAbsentValues)
{
    tavtest::TempDir bundle;
    ::setenv("TAVRIMO_DATA_DIR", bundle.path().c_str(), 1);
    // Holds a doubled percent sign and more placeholders than the one that gets filled. In the
    // result "%%" has become "%", the later "%@" and "%d" are untouched, and the percent sign in
    // the inserted text is kept.
    tavtest::writeFile(bundle / "base.html", "<p style=\"width: 100%%\">%@</p> %@ %d");
    // A lone 0xE9 is not valid UTF-8. It reads back as the three bytes of U+FFFD, and the template
    // is not rejected.
    tavtest::writeFile(bundle / "broken.html", "caf\xE9");
    // "Bad" has a number where a text belongs, so looking it up gives the key.
    tavtest::writeFile(bundle / "en.strings", R"({"Hello": "Hallo", "Bad": 1, "Play %t% on %d%": "Spiele %t% auf %d%"})");
    // Valid JSON but not an object, so it serves as an empty table.
    tavtest::writeFile(bundle / "fr.strings", "[1]");

    // HTML templates: the base one takes the text at its first "%@"; a missing one is none.
    EXPECT_EQ(KRVNCommon::htmlWithContent("<b>50%</b>"), "<p style=\"width: 100%\"><b>50%</b></p> %@ %d");
    EXPECT_EQ(KRVNCommon::htmlStringForTemplateWithName("broken"), "caf\xEF\xBF\xBD");
    EXPECT_EQ(KRVNCommon::htmlStringForTemplateWithName("missing"), std::nullopt);

    // Texts by language: the table's entry, else the key itself.
    const std::vector<std::tuple<std::string, std::string, std::string>> texts = {
        {"Hello", "en", "Hallo"}, {"Unknown", "en", "Unknown"}, {"Bad", "en", "Bad"},
        {"Hello", "de", "Hello"}, {"Hello", "fr", "Hello"},     {"Hello", "../en", "Hello"},
    };
    // The key comes back for an unknown entry, a value that is no text, a missing table ("de"), a
    // table of the wrong shape ("fr") and the language "../en".
    for (const auto& [key, language, text] : texts) {
        EXPECT_EQ(KRVNLocale::GetStringForLanguage(key, language), text) << key << " in " << language;
    }
    EXPECT_EQ(KRVNLocale::GetString("Hello"), "Hallo");

    // Formatted texts, shortened to a limit by cutting one placeholder's value.
    struct Format {
        std::string key;
        std::map<std::string, std::string> values;
        // 0 stands for no limit. Otherwise it counts characters of the finished text, not bytes.
        size_t limit;
        // The placeholder whose value may be cut. One that does not occur in the text leaves it at
        // full length.
        std::optional<std::string> phrase;
        std::string text;
    };
    const std::map<std::string, std::string> film = {{"%t%", "A very long film title"}, {"%d%", "TV"}};
    // The full text has 36 characters, 22 of them the title. It is cut once 36 + 3 for the dots
    // exceeds the limit. At 38 the title loses 36 + 3 - 38 + 1 = 2 characters, which leaves 37 in
    // all; at 20 it loses 20 and keeps "A ". At 5 the whole title goes, but the dots and the fixed
    // words stay, so the text is longer than the limit. The accented row counts letters of two
    // bytes each: 7 + 3 - 8 + 1 = 3 of the six go.
    const std::vector<Format> formats = {
        {"Play %t% on %d%", film, 0, std::nullopt, "Spiele A very long film title auf TV"},
        {"Play %t% on %d%", film, 39, "%t%", "Spiele A very long film title auf TV"}, // 36 + 3 fits
        {"Play %t% on %d%", film, 38, "%t%", "Spiele A very long film tit... auf TV"},
        {"Play %t% on %d%", film, 20, "%t%", "Spiele A ... auf TV"},
        {"Play %t% on %d%", film, 5, "%t%", "Spiele ... auf TV"},                   // nothing of it left
        {"Play %t% on %d%", film, 20, "%x%", "Spiele A very long film title auf TV"}, // no such phrase
        {"%t%!", {{"%t%", "\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89\xC3\x89"}}, 8, "%t%", "\xC3\x89\xC3\x89\xC3\x89...!"},
        {"No placeholders", {}, 3, "%t%", "No placeholders"},
    };
    for (const auto& f : formats) {
        EXPECT_EQ(KRVNLocale::GetFormattedString(f.key, f.values, f.limit, f.phrase), f.text) << f.limit;
    }
    // Without the last two arguments the text is not shortened.
    EXPECT_EQ(KRVNLocale::GetFormattedString("Play %t% on %d%", film), formats[0].text);
    ::unsetenv("TAVRIMO_DATA_DIR");

    // Device names: handheld identifiers are named, any other is kept.
    const std::vector<std::pair<std::string, std::string>> devices = {
        {"iPhone2,1", "iPhone 3GS"}, {"iPad2,2", "iPad 2"}, {"iPod4,1", "iPod Touch (4th generation)"},
        {"i386", "iPhone Simulator"}, {"x86_64", "x86_64"}, {"", ""}};
    // An identifier that is not in the table comes back as it is, even an empty one.
    for (const auto& [identifier, name] : devices) {
        EXPECT_EQ(KRVNCommon::DeviceNameForIdentifier(identifier), name);
    }
    EXPECT_EQ(KRVNCommon::GetDeviceName(), KRVNCommon::GetDeviceIdentifier()); // a PC: its architecture

    // The current renderer's short name.
    EXPECT_EQ(KRVNCommon::GetShortRendererName(), std::nullopt);
    // The name is cut at the first blank, colon or semicolon; without one it stays whole. A source
    // that answers with no name gives no short name.
    const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> renderers = {
        {"Living Room TV", "Living"}, {"Bravia:KD-55", "Bravia"}, {"TV;2", "TV"}, {"Roku", "Roku"}, {std::nullopt, std::nullopt}};
    for (const auto& [friendly, shortName] : renderers) {
        // The lambda keeps its own copy of the name, so the source does not depend on the loop
        // variable.
        KRVNCommon::setCurrentRendererNameSource([name = friendly] { return name; });
        EXPECT_EQ(KRVNCommon::GetShortRendererName(), shortName);
    }
    // The source outlasts the test otherwise, and later callers in this process would still get
    // the last name set here.
    KRVNCommon::setCurrentRendererNameSource(nullptr);

    // Absent values, and type checks over several classes.
    const nlohmann::json null;
    // Zero, like the empty texts below, is a value and must not be taken for an absent one.
    const nlohmann::json zero = 0;
    EXPECT_TRUE(KRVNIsNilOrNull(null));
    // A pointer is looked through: one to a JSON null counts as absent, as does a null pointer
    // itself.
    EXPECT_TRUE(KRVNIsNilOrNull(&null));
    EXPECT_TRUE(KRVNIsNilOrNull(static_cast<const nlohmann::json*>(nullptr)));
    EXPECT_TRUE(KRVNIsNilOrNull(std::shared_ptr<int>()));
    EXPECT_TRUE(KRVNIsNilOrNull(std::optional<std::string>()));
    EXPECT_FALSE(KRVNIsNilOrNull(zero));
    EXPECT_FALSE(KRVNIsNilOrNull(nlohmann::json("")));
    EXPECT_FALSE(KRVNIsNilOrNull(std::make_shared<int>(0)));
    EXPECT_FALSE(KRVNIsNilOrNull(std::optional<std::string>("")));

    struct Base {
        // The virtual destructor makes the classes polymorphic, so the real type of an object can
        // be told at run time through a Base.
        virtual ~Base() = default;
    };
    struct Left : Base {};
    struct Right : Base {};
    struct LeftChild : Left {};
    const LeftChild child;
    const Base base;
    EXPECT_TRUE((isKindOfClassForMultipleClasses<Left>(child)));
    // One fitting class in the list is enough, and a derived object fits its base: LeftChild is a
    // Left, though not a Right.
    EXPECT_TRUE((isKindOfClassForMultipleClasses<Right, Left>(child)));
    EXPECT_FALSE((isKindOfClassForMultipleClasses<Right>(child)));
    // Inheritance works one way: a plain Base is none of the classes derived from it.
    EXPECT_FALSE((isKindOfClassForMultipleClasses<Left, Right, LeftChild>(base)));
    EXPECT_TRUE((isKindOfClassForMultipleClasses<Base>(std::make_shared<Right>())));
    // A null pointer has no object behind it and so fits no class, not even the one it is declared
    // with.
    EXPECT_FALSE((isKindOfClassForMultipleClasses<Base>(static_cast<const Base*>(nullptr))));

    EXPECT_EQ(KRVNTagsList::initWithTags({"news", "tv"}).getTags(), (std::vector<std::string>{"news", "tv"}));
}
