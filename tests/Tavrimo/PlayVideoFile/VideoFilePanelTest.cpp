// The open panel of "Browse Files" in a widget application offscreen: what it offers, that
// Escape closes it with nothing chosen, and that a confirmed file is handed on.
#include "Tavrimo/PlayVideoFile/VideoFilePanel.h"

#include <QApplication>
#include <QDir>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/UserDefaults.h"
#include "tests/support/TempDir.h"

namespace {

// Finds the panel the way a user would see it: the first visible file dialog among the top-level
// windows. A closed dialog that is only hidden doesn't count, and null means none is showing.
QFileDialog* openPanel()
{
    for (QWidget* widget : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QFileDialog*>(widget); dialog && dialog->isVisible()) {
            return dialog;
        }
    }
    return nullptr;
}

TEST(VideoFilePanelTest, OffersOneVideoFileAndClosesWithEscape)
{
    // Set before the application is constructed, because Qt picks its platform plugin there.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    int argc = 1;
    char name[] = "PlayVideoFile_panel_tests";
    char* argv[] = {name, nullptr};
    QApplication application(argc, argv);

    const QStringList patterns = VideoFilePanel::videoNamePatterns();
    for (const char* pattern : {"*.mp4", "*.mkv", "*.avi", "*.mov", "*.webm"}) {
        EXPECT_TRUE(patterns.contains(QLatin1String(pattern))) << pattern;
    }
    for (const char* pattern : {"*.txt", "*.mp3", "*.png"}) {
        EXPECT_FALSE(patterns.contains(QLatin1String(pattern))) << pattern;
    }

    const tavtest::TempDir folder("panel");
    std::ofstream(folder / "holiday.mkv") << "not really a film";

    VideoFilePanel panel;
    // All the callbacks below add to this one list, so its size shows whether a cancelled or
    // repeated open still reports something.
    QList<QUrl> chosen;
    ASSERT_TRUE(panel.open([&](const QUrl& url) { chosen << url; }));
    QFileDialog* dialog = openPanel();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(panel.isOpen());
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Open a movie file"));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    EXPECT_TRUE(dialog->windowFlags().testFlag(Qt::WindowStaysOnTopHint)) << "kept above the panel";
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), QStringLiteral("Open"));
    // The label, and later the button box, can be found as children only in Qt's own widget
    // dialog; a native one would have neither.
    auto* message = dialog->findChild<QLabel*>(QStringLiteral("videoFilePanelMessage"));
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(message->text(), QStringLiteral("Please select a movie file to show on TV."));
    EXPECT_TRUE(message->isVisible());
    // The filters are joined into one string, so it doesn't matter which of them carries the
    // pattern.
    EXPECT_TRUE(dialog->nameFilters().join(QLatin1Char(' ')).contains(QLatin1String("*.mp4")));

    // A second Browse raises the same panel.
    ASSERT_TRUE(panel.open([&](const QUrl& url) { chosen << url; }));
    EXPECT_EQ(openPanel(), dialog);

    QTest::keyClick(dialog, Qt::Key_Escape);
    QApplication::processEvents();
    EXPECT_FALSE(panel.isOpen());
    EXPECT_TRUE(chosen.isEmpty());

    // Confirmed: the file goes on, once.
    ASSERT_TRUE(panel.open([&](const QUrl& url) { chosen << url; }));
    // Looked up afresh, since the panel may have made a new dialog after the Escape.
    dialog = openPanel();
    ASSERT_NE(dialog, nullptr);
    // The folder is set first because selectFile gets a bare name, which is resolved against the
    // dialog's current folder.
    dialog->setDirectory(QString::fromStdString(folder.path().string()));
    dialog->selectFile(QStringLiteral("holiday.mkv"));
    auto* buttons = dialog->findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    QPushButton* confirm = buttons->button(QDialogButtonBox::Open);
    ASSERT_NE(confirm, nullptr);
    EXPECT_EQ(confirm->text(), QStringLiteral("Open"));
    confirm->click();
    QApplication::processEvents();
    // Three opens have passed a callback by now, yet one confirmation must yield exactly one URL.
    ASSERT_EQ(chosen.size(), 1);
    EXPECT_EQ(chosen.first(), QUrl::fromLocalFile(QString::fromStdString((folder / "holiday.mkv").string())));

    // Where the panel opens: the last played file's folder, else the user's videos folder
    // (as the user's folders file names it, ~/Videos without one), else home.
    namespace fs = std::filesystem;
    // The steps below delete and create folders under the home directory and write to the
    // configuration directory, so HOME and XDG_CONFIG_HOME must name places that belong to the
    // test.
    const fs::path home = QDir::homePath().toStdString();
    const fs::path userDirs = fs::path(qEnvironmentVariable("XDG_CONFIG_HOME").toStdString()) / "user-dirs.dirs";
    const fs::path films = home / "Films";
    const fs::path videos = home / "Videos";
    fs::remove_all(videos);
    // Opens the panel, notes its folder and closes it again. Without the Escape the next call
    // would only raise the same dialog, still in its old folder. If no dialog shows, the empty
    // string fails the comparison instead of crashing.
    const auto opensIn = [&] {
        panel.open([&](const QUrl& url) { chosen << url; });
        QFileDialog* shown = openPanel();
        const QString where = shown ? shown->directory().absolutePath() : QString();
        if (shown) QTest::keyClick(shown, Qt::Key_Escape);
        QApplication::processEvents();
        return where.toStdString();
    };
    // Cleared so that a remembered folder can't win over the lower choices. The cases then climb
    // in priority, each adding a stronger choice while the weaker ones stay in place: ~/Videos
    // still exists when Films is expected.
    platform::UserDefaults::standardUserDefaults().removeObjectForKey(VideoFilePanel::kLastFolderKey);
    EXPECT_EQ(opensIn(), home.string()) << "no videos folder: home";
    fs::create_directories(videos);
    EXPECT_EQ(opensIn(), videos.string());
    fs::create_directories(films);
    tavtest::writeFile(userDirs, "XDG_VIDEOS_DIR=\"$HOME/Films\"\n");
    EXPECT_EQ(opensIn(), films.string()) << "the user's own videos folder";
    VideoFilePanel::rememberFolderOf(QString::fromStdString((folder / "holiday.mkv").string()));
    EXPECT_EQ(opensIn(), folder.path().string()) << "the last played file's folder";
    // Asked directly, with a folder that doesn't exist: the choice falls back to the next in line,
    // Films, not all the way to home.
    EXPECT_EQ(VideoFilePanel::startFolder(QStringLiteral("/no/such/folder")).toStdString(), films.string())
        << "a last folder that is gone";
    // Removed so that a later run or test doesn't find Films named as the videos folder.
    fs::remove(userDirs);
}

} // namespace
