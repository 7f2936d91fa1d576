#include "platform/AppDelegate.h"
#include "platform/Bundle.h"
#include "platform/Paths.h"

#include "tests/support/BesideExecutable.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace fs = std::filesystem;
using platform::AppDelegate;
using platform::Bundle;

TEST(AppDelegate, ApplicationNameFallsBackWhenTheBundleNameIsEmpty)
{
    EXPECT_EQ(AppDelegate::applicationName(), "Tavrimo");
    Bundle::setInfoValue("CFBundleName", "");
    EXPECT_EQ(AppDelegate::applicationName(), "KorvaneTV");
    Bundle::setInfoValue("CFBundleName", nullptr);
    EXPECT_EQ(AppDelegate::applicationName(), "KorvaneTV");
    Bundle::setInfoValue("CFBundleName", "Tavrimo");
}

TEST(AppDelegate, SupportDirectoryIsCreatedUnderTheDataHome)
{
    const auto expected = platform::Paths::dataHome() / "KorvaneTV" / "Tavrimo";
    const auto path = AppDelegate::applicationSupportDirectory();
    ASSERT_TRUE(path);
    EXPECT_EQ(fs::path(*path), expected);
    EXPECT_TRUE(fs::is_directory(*path));
    EXPECT_EQ(AppDelegate::applicationSupportDirectory(), path); // exists: answered as is
}

TEST(AppDelegate, SupportDirectoryOccupiedByAFileAnswersNone)
{
    Bundle::setInfoValue("CFBundleName", "Occupied");
    const auto occupied = platform::Paths::dataHome() / "KorvaneTV" / "Occupied";
    fs::create_directories(occupied.parent_path());
    tavtest::writeFile(occupied, "not a folder");
    EXPECT_FALSE(AppDelegate::applicationSupportDirectory());
    EXPECT_TRUE(fs::is_regular_file(occupied)); // left alone
    Bundle::setInfoValue("CFBundleName", "Tavrimo");
}

TEST(AppDelegate, EnsureDirectoryExistsAtPath)
{
    tavtest::TempDir dir;
    tavtest::writeFile(dir / "file", "x");
    fs::create_directory(dir / "folder");
    struct Case {
        fs::path path;
        bool answer;
    };
    const Case cases[] = {
        {dir / "folder", true},              // already a folder
        {dir / "new", true},                 // created
        {dir / "file", true},                // a file there is replaced by an empty folder
        {dir / "missing" / "child", false},  // parents are not created
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(AppDelegate::ensureDirectoryExistsAtPath(c.path.string()), c.answer);
        EXPECT_EQ(fs::is_directory(c.path), c.answer);
    }
    EXPECT_TRUE(fs::is_empty(dir / "file"));
}

TEST(AppDelegate, TemporaryDirectoryIsPrivateStableWithinARunAndFreshPerRun)
{
    const auto first = AppDelegate::temporaryDirectory();
    ASSERT_TRUE(first);
    EXPECT_EQ(AppDelegate::temporaryDirectory(), first);
    const auto runtime = platform::Paths::runtimeDir();
    ASSERT_TRUE(runtime);
    EXPECT_EQ(fs::path(*first).parent_path(), *runtime / "tv.korvane.tavrimo");
    struct stat info{};
    ASSERT_EQ(::stat(first->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const auto root = AppDelegate::httpServerRootDirectory();
    ASSERT_TRUE(root);
    EXPECT_EQ(fs::path(*root), fs::path(*first) / "MediaFiles");
    EXPECT_TRUE(fs::is_directory(*root));

    const auto otherRun = runChild({tavtest::besideExecutable(TAV_PLATFORM_CHILD), "tempdir"});
    ASSERT_EQ(otherRun.status, 0);
    const std::string otherPath = otherRun.output.substr(0, otherRun.output.find('\n'));
    EXPECT_FALSE(otherPath.empty());
    EXPECT_NE(otherPath, *first);
    EXPECT_EQ(fs::path(otherPath).parent_path(), fs::path(*first).parent_path());
}
