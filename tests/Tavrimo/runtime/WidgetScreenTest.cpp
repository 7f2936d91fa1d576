// The panel's screens: their sizes and names, their equality, and the binding through which
// screens navigate.
#include "Tavrimo/runtime/ScreenBinding.h"
#include "Tavrimo/runtime/WidgetScreen.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

namespace {

TEST(WidgetScreen, EachCaseHasItsContentSizeAndName)
{
    // Each row gives a screen with the size and name expected of it; the loop also maps the name
    // back to the case, so the names must work in both directions.
    const struct {
        WidgetScreen screen;
        QSize size;
        const char* name;
    } rows[] = {
        {WidgetScreen::bulletin(QUrl("https://news.example/1")), {450, 370}, "bulletin"},
        {WidgetScreen::main(), {300, 420}, "main"},
        {WidgetScreen::support(), {300, 370}, "support"},
        {WidgetScreen::iOSVersion(), {300, 450}, "iOSVersion"},
        {WidgetScreen::androidVersion(), {300, 450}, "androidVersion"},
        {WidgetScreen::about(), {300, 340}, "about"},
        {WidgetScreen::tvDetectionHelp(), {300, 440}, "tvDetectionHelp"},
    };
    // Compares the table with the list of cases, so a case added to kCases without a row here
    // stops the test before the loop.
    ASSERT_EQ(std::size(rows), std::size(WidgetScreen::kCases));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.screen.contentSize(), row.size);
        EXPECT_EQ(row.screen.name(), QString::fromLatin1(row.name));
        EXPECT_EQ(WidgetScreen::caseNamed(row.name), row.screen.kind());
    }
    // An unknown name gives no case at all, not a fallback to the main screen, although main is
    // what a default-made screen is.
    EXPECT_EQ(WidgetScreen::caseNamed("none"), std::nullopt);
    EXPECT_EQ(WidgetScreen(), WidgetScreen::main());
}

TEST(WidgetScreen, EqualWhenTheSameCaseAndForTheBulletinTheSamePage)
{
    const QUrl page("https://news.example/1");
    // The second URL is built separately, so equality has to rest on the address and not on a
    // shared object.
    EXPECT_EQ(WidgetScreen::bulletin(page), WidgetScreen::bulletin(QUrl("https://news.example/1")));
    EXPECT_NE(WidgetScreen::bulletin(page), WidgetScreen::bulletin(QUrl("https://news.example/2")));
    EXPECT_NE(WidgetScreen::bulletin(page), WidgetScreen::main());
    EXPECT_NE(WidgetScreen::about(), WidgetScreen::support());
    // Only the bulletin carries a page.
    EXPECT_EQ(WidgetScreen(WidgetScreen::About, page), WidgetScreen::about());
    // The constructor drops a page handed to a case that has no use for one; otherwise two about
    // screens could differ by something that is not shown.
    EXPECT_TRUE(WidgetScreen(WidgetScreen::About, page).url().isEmpty());
}

// Only a different value announces a change: none to main, another case, a bulletin with
// another page; the same value again, or a bulletin without its page, nothing.
TEST(ScreenBinding, AnnouncesOnlyADifferentScreen)
{
    // One binding goes through all the steps below, so every row depends on the rows before it and
    // their order matters.
    ScreenBinding binding;
    QSignalSpy changes(&binding, &ScreenBinding::changed);
    EXPECT_FALSE(binding.hasScreen());
    EXPECT_TRUE(binding.name().isEmpty());

    // The changes column is a running total, not a count for each step. The second step assigns
    // main again and stays at 1, about raises it to 2, and assigning the bulletin case without a
    // page leaves both the total at 2 and the about screen in place.
    const struct {
        std::function<void()> assign;
        int changes;
        std::optional<WidgetScreen> after;
    } steps[] = {
        {[&] { binding.showMain(); }, 1, WidgetScreen::main()},
        {[&] { binding.assign(WidgetScreen::Main); }, 1, WidgetScreen::main()},
        {[&] { binding.assign(WidgetScreen::About); }, 2, WidgetScreen::about()},
        {[&] { binding.assign(WidgetScreen::About); }, 2, WidgetScreen::about()},
        {[&] { binding.assign(WidgetScreen::Bulletin); }, 2, WidgetScreen::about()},
        {[&] { binding.assignBulletin(QUrl("https://news.example/1")); }, 3, WidgetScreen::bulletin(QUrl("https://news.example/1"))},
        {[&] { binding.assignBulletin(QUrl("https://news.example/1")); }, 3, WidgetScreen::bulletin(QUrl("https://news.example/1"))},
        {[&] { binding.assignBulletin(QUrl("https://news.example/2")); }, 4, WidgetScreen::bulletin(QUrl("https://news.example/2"))},
        {[&] { binding.set(std::nullopt); }, 5, std::nullopt},
        {[&] { binding.set(std::nullopt); }, 5, std::nullopt},
    };
    int index = 0;
    for (const auto& step : steps) {
        // Puts the step's position, counted from 0, into failure messages, since the steps are
        // lambdas without a name.
        SCOPED_TRACE(index++);
        step.assign();
        EXPECT_EQ(changes.count(), step.changes);
        EXPECT_EQ(binding.get(), step.after);
    }
}

} // namespace
