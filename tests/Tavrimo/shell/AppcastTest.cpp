/*
 * Checks the path from feed text to an offered update: Appcast::parse() turns XML into items or an
 * error, and bestValidUpdate() picks at most one of them for a given build, kernel and skipped
 * version. Items passed over for a reason worth telling are reported through a callback, which the
 * tests collect as notes. Version comparison is tested by itself first, since the choice of a
 * build and the kernel minimum both rest on it. Feeds come from a fixture file or are built in
 * place.
 */
#include "Tavrimo/shell/Appcast.h"
#include "tests/support/BesideExecutable.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

// The path is resolved beside the test executable, so the working directory does not matter.
std::string fixture(const std::string& name)
{
    return tavtest::readFile(tavtest::besideExecutable(TAV_SHELL_FIXTURES) + "/appcast/" + name);
}

// A feed of one item with the given link, build and minimum kernel.
std::string oneItem(const std::string& link, const std::string& version, const std::string& minimumKernel = {})
{
    // The texts go in without XML escaping. The entity test depends on this: its "&big;" must
    // reach the parser as a reference.
    std::string item = "<item><title>T</title><link>" + link + "</link><t:version>" + version + "</t:version>";
    // An empty minimum leaves the element out altogether, which is the case of a feed that states
    // no requirement.
    if (!minimumKernel.empty()) {
        item += "<t:minimumKernelVersion>" + minimumKernel + "</t:minimumKernelVersion>";
    }
    return std::string("<rss version=\"2.0\" xmlns:t=\"") + Appcast::kNamespace + "\"><channel>" + item +
           "</item></channel></rss>";
}

} // namespace

TEST(AppcastTest, VersionsCompareNumericallyPartByPart)
{
    // Missing parts count as 0, so 1.2 equals 1.2.0, and leading zeros carry no weight, so 01.002
    // equals 1.2. Parts compare as numbers: 10 is above 9 in 1.10 against 1.9, where comparing
    // text would say the opposite. In the last pair the long part is just 2, below 3.
    const struct {
        const char* left;
        const char* right;
        int order;
    } cases[] = {
        {"1", "1", 0},
        {"1.2", "1.2.0", 0},
        {"1.2.0.0", "1.2", 0},
        {"01.002", "1.2", 0},
        {"1.10", "1.9", 1},
        {"2", "10", -1},
        {"1.0.1", "1.0", 1},
        {"0.9", "1", -1},
        // Longer than any integer type.
        {"123456789012345678901234567890", "123456789012345678901234567889", 1},
        {"1.00000000000000000000000000002", "1.3", -1},
    };
    // Each pair is also compared the other way round, where the sign must flip and 0 must stay 0.
    for (const auto& c : cases) {
        EXPECT_EQ(Appcast::compareVersions(c.left, c.right), c.order) << c.left << " vs " << c.right;
        EXPECT_EQ(Appcast::compareVersions(c.right, c.left), -c.order) << c.right << " vs " << c.left;
    }
    for (const char* valid : {"1", "0", "1.2.3", "10.0.17"}) {
        EXPECT_TRUE(Appcast::isValidVersion(valid)) << valid;
    }
    // A version is digits in parts joined by single dots. An empty part, a sign, a space or a
    // letter makes it invalid, and nothing is trimmed or cut off to rescue it.
    for (const char* invalid : {"", ".", ".1", "1.", "1..2", "1.2b3", " 1", "1 ", "-1", "v2", "1,2"}) {
        EXPECT_FALSE(Appcast::isValidVersion(invalid)) << '"' << invalid << '"';
    }
}

// The feed's items with their fields: the namespace under any prefix (another namespace's
// fields of the same name are not ours), notes from CDATA, space around texts trimmed.
TEST(AppcastTest, ParsesTheItemsOfTheChannel)
{
    // Starts non-empty to show that a successful parse clears the message of an earlier failure.
    std::string error = "stale";
    const auto appcast = Appcast::parse(fixture("releases.xml"), error);
    ASSERT_TRUE(appcast) << error;
    EXPECT_TRUE(error.empty());
    ASSERT_EQ(appcast->items().size(), 3u);

    // The highest build stands in the middle of the feed, so picking simply the first or the last
    // item would fail below.
    const AppcastItem& newest = appcast->items()[1];
    EXPECT_EQ(newest.title, "Tavrimo 0.10.0");
    EXPECT_EQ(newest.pubDate, "Tue, 02 Jul 2024 10:00:00 +0000");
    EXPECT_EQ(newest.releaseNotes, "Sound follows the TV's volume.\n<b>Fire TV</b> sessions start faster.");
    EXPECT_EQ(newest.link, "https://korvane.tv/tavrimo/releases/0.10.0");
    EXPECT_EQ(newest.versionString, "10");
    EXPECT_EQ(newest.displayVersionString, "0.10.0");
    EXPECT_EQ(newest.minimumKernelVersion, "5.10");
    // An absent minimum is nullopt, which is distinct from a minimum that is present but
    // unreadable; the latter rules an item out.
    EXPECT_EQ(appcast->items()[0].minimumKernelVersion, std::nullopt);

    // A foreign version element does not drop the item while parsing. It is kept with an empty
    // version, and only the choice of an update rejects it.
    const AppcastItem& foreign = appcast->items()[2];
    EXPECT_EQ(foreign.versionString, "");

    // The highest build wins whatever the order; the foreign item is noted and passed over.
    std::vector<std::string> notes;
    // The braces hold the running build, the running kernel and the build the user skipped, if
    // there is one.
    const auto best = appcast->bestValidUpdate({"1", "6.1.0", std::nullopt},
                                               [&](const AppcastItem& item, const std::string& reason) {
                                                   notes.push_back(item.title + ": " + reason);
                                               });
    ASSERT_TRUE(best);
    EXPECT_EQ(best->versionString, "10");
    EXPECT_EQ(notes, (std::vector<std::string>{"Not ours: its build version \"\" is no version number"}));
}

TEST(AppcastTest, FeedsThatAreNoRssChannelAreRefusedWithTheirReason)
{
    // The second text is only a part of the expected message, so the parser's own details may
    // follow it.
    const std::pair<const char*, const char*> cases[] = {
        {"", "not well-formed XML"},
        {"<rss><channel><item></channel></rss>", "not well-formed XML"},
        {"<?xml version=\"1.0\"?><rss><channel>", "not well-formed XML"},
        {"not xml at all", "not well-formed XML"},
        {"<feed xmlns=\"http://www.w3.org/2005/Atom\"/>", "no RSS document: its root element is <feed>"},
        {"<rss version=\"2.0\"><item/></rss>", "has no channel"},
    };
    for (const auto& [xml, reason] : cases) {
        std::string error;
        EXPECT_FALSE(Appcast::parse(xml, error)) << xml;
        EXPECT_NE(error.find(reason), std::string::npos) << xml << ": " << error;
    }
    // Entities the document declares are not expanded.
    std::string error;
    // The entity stands for 0123456789, a valid number above the running build 1. Had it been
    // expanded, the item would be offered, so no offer proves that it was not. The document as a
    // whole still parses.
    const auto withDoctype = Appcast::parse("<!DOCTYPE rss [<!ENTITY big \"0123456789\">]>" +
                                                oneItem("https://korvane.tv/r", "&big;"),
                                            error);
    ASSERT_TRUE(withDoctype) << error;
    EXPECT_FALSE(withDoctype->bestValidUpdate({"1", "6.1.0", std::nullopt}));
}

// Which single release is offered to build 5 on kernel 6.1.0, and what is noted.
TEST(AppcastTest, OffersANewerBuildWithAnHttpsLinkWhoseMinimumIsMet)
{
    const std::string page = "https://korvane.tv/tavrimo/r";
    // Items that are simply not newer are passed over silently: 5.0 equals the running 5, and 4.99
    // is below it. Minimums are inclusive, so 6.1 is met by kernel 6.1.0 and 6.1.1 is not.
    // Skipping a build also holds back those below it: with 7 skipped, 6 is not offered, while
    // with 6 skipped, 7 is.
    const struct {
        const char* name;
        std::string xml;
        std::optional<std::string> skipped;
        bool offered;
        const char* note; // empty: nothing noted
    } cases[] = {
        {"newer build", oneItem(page, "6"), std::nullopt, true, ""},
        {"newer in a later part", oneItem(page, "5.0.1"), std::nullopt, true, ""},
        {"same build", oneItem(page, "5.0"), std::nullopt, false, ""},
        {"older build", oneItem(page, "4.99"), std::nullopt, false, ""},
        {"minimum kernel met", oneItem(page, "6", "6.1"), std::nullopt, true, ""},
        {"minimum kernel above", oneItem(page, "6", "6.1.1"), std::nullopt, false,
         "it needs Linux 6.1.1 or later, and this system runs 6.1.0"},
        {"minimum kernel no version", oneItem(page, "6", "six"), std::nullopt, false,
         "its minimum kernel version \"six\" is no version number"},
        {"http link", oneItem("http://korvane.tv/tavrimo/r", "6"), std::nullopt, false,
         "its link is no https address: \"http://korvane.tv/tavrimo/r\""},
        {"file link", oneItem("file:///etc/passwd", "6"), std::nullopt, false, "its link is no https address"},
        {"link without host", oneItem("https:///r", "6"), std::nullopt, false, "its link is no https address"},
        {"no link", oneItem("", "6"), std::nullopt, false, "its link is no https address: \"\""},
        {"build no version", oneItem(page, "6beta"), std::nullopt, false,
         "its build version \"6beta\" is no version number"},
        {"skipped build", oneItem(page, "6"), "6", false, "the user skipped version 6"},
        {"newer than the skipped build", oneItem(page, "7"), "6", true, ""},
        {"older than the skipped build", oneItem(page, "6"), "7", false, "the user skipped version 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        const auto appcast = Appcast::parse(c.xml, error);
        ASSERT_TRUE(appcast) << error;
        std::vector<std::string> notes;
        const auto offered = appcast->bestValidUpdate(
            {"5", "6.1.0", c.skipped}, [&](const AppcastItem&, const std::string& reason) { notes.push_back(reason); });
        EXPECT_EQ(offered.has_value(), c.offered);
        if (std::string(c.note).empty()) {
            // notes.front() is evaluated only if the check fails, because GoogleTest reads the
            // streamed message only then. On an empty vector it must not be called.
            EXPECT_TRUE(notes.empty()) << notes.front();
        } else {
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_NE(notes.front().find(c.note), std::string::npos) << notes.front();
        }
    }
}
