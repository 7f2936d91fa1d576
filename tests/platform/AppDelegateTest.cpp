/*
 * Checks the application's name and the folders derived from it: the support folder under the data
 * home, and the temporary folder of a run under the cache home. Most tests call AppDelegate in
 * this process, while the tests of temporary folders also start a child program, since cleanup
 * between runs needs more than one process. The bundle name is shared by the tests, so those that
 * change it set it back to "Tavrimo" before they end.
 */
#include "platform/AppDelegate.h"
#include "platform/Bundle.h"
#include "platform/Paths.h"

#include "tests/support/BesideExecutable.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using platform::AppDelegate;
using platform::Bundle;

TEST(AppDelegate, ApplicationNameFallsBackWhenTheBundleNameIsEmpty)
{
    // Relies on the bundle starting out as "Tavrimo"; an empty and a null name must then both give
    // the fallback.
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
    // A name of its own gives a path that the other tests do not use, so the file placed there
    // blocks only this test.
    Bundle::setInfoValue("CFBundleName", "Occupied");
    const auto occupied = platform::Paths::dataHome() / "KorvaneTV" / "Occupied";
    // The parent is created first, so that the file is the only thing in the way.
    fs::create_directories(occupied.parent_path());
    tavtest::writeFile(occupied, "not a folder");
    // A failed EXPECT lets the test go on, so the bundle name is restored below in either case.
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
        // The same flag serves both checks: a true answer must leave a folder at the path, and a
        // false one must leave none.
        EXPECT_EQ(fs::is_directory(c.path), c.answer);
    }
    // The file held "x", so an empty folder here shows that it was replaced, not kept.
    EXPECT_TRUE(fs::is_empty(dir / "file"));
}

TEST(AppDelegate, TemporaryDirectoryIsPrivateStableWithinARunAndFreshPerRun)
{
    const auto first = AppDelegate::temporaryDirectory();
    ASSERT_TRUE(first);
    // A second call in the same run must give the same folder, since paths handed out earlier
    // point into it.
    EXPECT_EQ(AppDelegate::temporaryDirectory(), first);
    // On disk under the cache home, not in the runtime folder (a small memory file system).
    EXPECT_EQ(fs::path(*first).parent_path(), platform::Paths::cacheHome() / "KorvaneTV" / "tv.korvane.tavrimo");
    struct stat info{};
    ASSERT_EQ(::stat(first->c_str(), &info), 0);
    // The mask keeps the permission bits and drops the file type; 0700 leaves access to the owner
    // alone. The shared parent is held to the same mode below.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((platform::Paths::cacheHome() / "KorvaneTV").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const auto root = AppDelegate::httpServerRootDirectory();
    ASSERT_TRUE(root);
    EXPECT_EQ(fs::path(*root), fs::path(*first) / "MediaFiles");
    EXPECT_TRUE(fs::is_directory(*root));

    // Another run gets a folder of its own beside this one, and removes it when it ends.
    const auto otherRun = runChild({tavtest::besideExecutable(TAV_PLATFORM_CHILD), "tempdir"});
    ASSERT_EQ(otherRun.status, 0);
    // The child prints its folder's path as its first line.
    const std::string otherPath = otherRun.output.substr(0, otherRun.output.find('\n'));
    EXPECT_FALSE(otherPath.empty());
    EXPECT_NE(otherPath, *first);
    EXPECT_EQ(fs::path(otherPath).parent_path(), fs::path(*first).parent_path());
    EXPECT_FALSE(fs::exists(otherPath)) << "the run's exit left its folder";
    EXPECT_TRUE(fs::is_directory(*root)) << "another run's end removed this run's folder";
}

namespace {

// A run that keeps its temporary folder until it is killed; its folder's path.
struct HoldingRun {
    pid_t pid = -1;
    std::string folder;

    // Waits for the child to print its folder, at most 500 tries 10 ms apart, so about five
    // seconds. After that folder stays empty, which the test must check.
    HoldingRun()
    {
        const tavtest::TempDir out("holding-run");
        ChildOptions options;
        options.output = ChildStream::file((out / "out").string());
        pid = spawnChild({tavtest::besideExecutable(TAV_PLATFORM_CHILD), "holdtempdir"}, options);
        for (int i = 0; i < 500 && folder.empty(); ++i) {
            const std::string text = tavtest::readFile(out / "out");
            // The path is taken only once its newline is there, because an earlier read could
            // catch half of it.
            if (text.find('\n') != std::string::npos) folder = text.substr(0, text.find('\n'));
            else ::usleep(10'000);
        }
    }
    void kill()
    {
        // Without a child there is nothing to end, and kill() with a pid of -1 would signal every
        // process it may reach.
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        // Waiting reaps the child, so it is truly gone when this returns. SIGKILL cannot be
        // caught, so the child gets no chance to clean up.
        int status = 0;
        ::waitpid(pid, &status, 0);
        // Makes the destructor's call a no-op after an explicit kill, so a pid the system has
        // reused is not signalled.
        pid = -1;
    }
    ~HoldingRun() { kill(); }
};

} // namespace

// A run that was killed leaves its folder with the converted copies in it; the next start
// removes it, and never the folder of a run that still lives.
TEST(AppDelegate, TheNextStartRemovesWhatAKilledRunLeftAndKeepsALiveRunsFolder)
{
    // This run's folder must exist before the other runs start, or the last check would not show
    // that they spared it.
    ASSERT_TRUE(AppDelegate::temporaryDirectory());
    HoldingRun killed;
    // Started while the first run still lives, so its own start has no dead run's folder to
    // remove.
    HoldingRun living;
    ASSERT_FALSE(killed.folder.empty());
    ASSERT_FALSE(living.folder.empty());
    ASSERT_TRUE(fs::exists(fs::path(killed.folder) / "MediaFiles" / "media1.mp4"));
    killed.kill();
    EXPECT_TRUE(fs::exists(fs::path(killed.folder) / "MediaFiles" / "media1.mp4")) << "a killed run removes nothing";

    // This start comes after the kill, so it is the one that must tell the dead run's folder from
    // the two live ones.
    const auto next = runChild({tavtest::besideExecutable(TAV_PLATFORM_CHILD), "tempdir"});
    ASSERT_EQ(next.status, 0);
    EXPECT_FALSE(fs::exists(killed.folder)) << "the next start left the killed run's folder";
    EXPECT_TRUE(fs::exists(fs::path(living.folder) / "MediaFiles" / "media1.mp4")) << "a living run's folder was removed";
    EXPECT_TRUE(fs::is_directory(*AppDelegate::temporaryDirectory())) << "this run's folder was removed";
    living.kill();
}
