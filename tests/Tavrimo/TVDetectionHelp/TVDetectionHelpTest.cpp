// The help shown when no TV is found: its text from the program's resources, read as
// strict UTF-8, and its two buttons.
#include "Tavrimo/TVDetectionHelp/TVDetectionHelp.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The whole log line for a missing resource, compared exactly. The row with invalid UTF-8 expects
// the same words followed by the reason.
const std::string kFailure =
    "TVDetectionHelp.TVDetectionHelp ERROR :  Failed to read the bundled file \"DeviceDetectionHelp.txt\"";

// The resources folder is a test's own for the life of the value.
class ResourcesFolder {
public:
    // The folder member exists before this body runs and outlives the destructor's body, so the
    // variable never names a folder already gone. It is set for the whole process, so two of these
    // values must not live at once.
    ResourcesFolder() { ::setenv("TAVRIMO_DATA_DIR", folder.path().c_str(), 1); }
    ~ResourcesFolder() { ::unsetenv("TAVRIMO_DATA_DIR"); }
    void write(const std::string& bytes)
    {
        // The temporary stream closes at the end of the statement, so the bytes are written out
        // before the help is made.
        std::ofstream(folder / "DeviceDetectionHelp.txt", std::ios::binary) << bytes;
    }
    tavtest::TempDir folder;
};

TEST(TVDetectionHelp, TheHelpTextIsTheResourceReadAsStrictUTF8)
{
    struct Case {
        const char* name;
        std::optional<std::string> bytes; // none: no resource
        std::optional<QString> text;
        std::vector<std::string> log;
    };
    // 0xC3 opens a two-byte sequence and 0x28 cannot continue one, so the second row is refused.
    // An empty file is still a text, unlike a missing one, and logs nothing.
    const Case cases[] = {
        {"no resource", std::nullopt, std::nullopt, {kFailure}},
        {"not UTF-8", std::string("\xC3\x28", 2), std::nullopt,
         {kFailure + " with error: the file is not valid UTF-8 text"}},
        {"UTF-8", std::string("Same network, caf\xC3\xA9 Wi-Fi.\n"), QStringLiteral("Same network, caf\u00e9 Wi-Fi.\n"), {}},
        {"empty", std::string(), QString(), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ResourcesFolder resources;
        if (c.bytes) {
            resources.write(*c.bytes);
        }
        std::vector<std::string> log;
        TVDetectionHelp help({[] {}, [&](const std::string& line) { log.push_back(line); }}, nullptr);
        EXPECT_EQ(help.hasHelpText(), c.text.has_value());
        EXPECT_EQ(help.helpText().value_or(QStringLiteral("<none>")), c.text.value_or(QStringLiteral("<none>")));
        EXPECT_EQ(log, c.log);
    }
}

TEST(TVDetectionHelp, TheProgramsOwnResourceIsRead)
{
    std::vector<std::string> log;
    // No folder of the test's own is set here. If loading fails, its first log line becomes the
    // assertion's message.
    const auto text = TVDetectionHelp::loadHelpText([&](const std::string& line) { log.push_back(line); });
    ASSERT_TRUE(text) << (log.empty() ? "" : log.front());
    EXPECT_TRUE(text->contains(QStringLiteral("Scan Again")));
}

TEST(TVDetectionHelp, ScanAgainScansAndGoesBackContactSupportOnlyGoesToSupport)
{
    int reloads = 0;
    ScreenBinding screen;
    screen.assign(WidgetScreen::TVDetectionHelp);
    TVDetectionHelp help({[&] { ++reloads; }, [](const std::string&) {}}, nullptr);
    help.setScreen(&screen);
    help.contactSupport();
    EXPECT_EQ(screen.name(), QStringLiteral("support"));
    EXPECT_EQ(reloads, 0);
    // contactSupport() has left the help, so the screen is put back before the other button is
    // tried.
    screen.assign(WidgetScreen::TVDetectionHelp);
    help.scanAgain();
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(screen.name(), QStringLiteral("main"));
}

} // namespace
