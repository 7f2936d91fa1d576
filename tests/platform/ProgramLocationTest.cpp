/*
 * Checks how a program finds its own folder, the build tree around it and the resources folder.
 * The first two tests ask within the test process and compare the answers with paths worked out
 * from the executable's folder. The last one copies the platform child into temporary folders,
 * runs each copy and compares the JSON it prints, so the answers must follow from where the
 * executable lies. Resource paths are compared only when neither TAVRIMO_DATA_DIR nor the
 * installed data folder is present.
 */
#include "platform/Bundle.h"
#include "platform/ProgramLocation.h"

#include "tests/support/BesideExecutable.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

using platform::ProgramLocation;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The location report of a copy of the platform child placed at `folder`.
Json locationOfCopyIn(const fs::path& folder)
{
    fs::create_directories(folder);
    const fs::path copy = folder / "platform_child";
    // copy_file throws when the target exists, so each call needs a folder that holds no earlier
    // copy.
    fs::copy_file(tavtest::besideExecutable(TAV_PLATFORM_CHILD), copy);
    const auto result = runChild({copy.string(), "location"});
    EXPECT_EQ(result.status, 0) << result.output;
    // After a failed run, the empty object lets the callers' value() lookups fall back to their
    // defaults; a null value would make them throw.
    return result.status == 0 ? Json::parse(result.output) : Json::object();
}

} // namespace

TEST(ProgramLocation, RelativePathsResolveAgainstTheExecutablesFolder)
{
    const fs::path folder = ProgramLocation::folder();
    ASSERT_TRUE(folder.is_absolute());
    EXPECT_TRUE(fs::is_regular_file(tavtest::besideExecutable(TAV_PLATFORM_CHILD)));
    struct Case {
        const char* given;
        fs::path expected;
    };
    // With the executable in /b/tests/platform, the second case must give /b/tests/fixtures/a.xml:
    // both dot parts are folded away. An absolute path comes back unchanged.
    const Case cases[] = {
        {"child", folder / "child"},
        {"../fixtures/./a.xml", folder.parent_path() / "fixtures/a.xml"},
        {"/usr/bin/python3", "/usr/bin/python3"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ProgramLocation::besideExecutable(c.given), c.expected.string()) << c.given;
    }
    EXPECT_EQ(ProgramLocation::inBuildTree("/usr/bin/python3"), "/usr/bin/python3");
}

TEST(ProgramLocation, TheBuildTreeIsFoundFromTheExecutableAndTheResourcesFromIt)
{
    const auto root = ProgramLocation::buildTreeRoot();
    ASSERT_TRUE(root);
    EXPECT_TRUE(fs::is_regular_file(*root / "CMakeCache.txt"));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The added slash keeps /a/build from matching /a/build2.
    EXPECT_EQ(ProgramLocation::folder().string().rfind(root->string() + "/", 0), 0u) << ProgramLocation::folder();
    if (std::getenv("TAVRIMO_DATA_DIR") || fs::is_directory("/usr/local/share/tavrimo")) {
        GTEST_SKIP() << "the resources come from elsewhere on this machine";
    }
    // Run from the build tree, the program reads the resources of its sources.
    EXPECT_TRUE(fs::is_regular_file(platform::Bundle::resourcesDirectory() / "capabilities.plist"))
        << platform::Bundle::resourcesDirectory();
}

// A child resolves paths against its own executable, so the same compiled program finds
// its tree from wherever that tree lies: a copy in another tree finds that tree, and a
// copy outside any tree finds none.
TEST(ProgramLocation, ACopyOfTheProgramResolvesAgainstWhereItLies)
{
    const auto root = ProgramLocation::buildTreeRoot();
    ASSERT_TRUE(root);
    tavtest::TempDir temporary{"tavlocation"};
    // Symbolic links are resolved first because the paths below are compared as plain strings.
    const fs::path dir = fs::canonical(temporary.path());
    const bool resourcesFromTree = !std::getenv("TAVRIMO_DATA_DIR") && !fs::is_directory("/usr/local/share/tavrimo");

    const fs::path otherTree = dir / "checkout" / "build";
    fs::create_directories(otherTree);
    // An empty cache file is enough to mark the tree's root, which the child must find from two
    // folders further down.
    tavtest::writeFile(otherTree / "CMakeCache.txt", "");
    const Json inTree = locationOfCopyIn(otherTree / "tests" / "platform");
    EXPECT_EQ(inTree.value("folder", ""), (otherTree / "tests" / "platform").string());
    EXPECT_EQ(inTree.value("root", Json()), otherTree.string());
    if (resourcesFromTree) {
        // The resources keep their place relative to the root. If that is "../resources", a root
        // of /t/checkout/build gives /t/checkout/resources. Nothing creates that folder here, so
        // only the path is checked.
        const fs::path expected = (otherTree / fs::relative(platform::Bundle::resourcesDirectory(), *root))
                                      .lexically_normal();
        EXPECT_EQ(inTree.value("resources", ""), expected.string());
    }

    const Json alone = locationOfCopyIn(dir / "alone");
    EXPECT_EQ(alone.value("folder", ""), (dir / "alone").string());
    // The default of 0 is not null, so a report without the key fails here instead of passing as
    // "no root".
    EXPECT_TRUE(alone.value("root", Json(0)).is_null()) << alone;
    if (resourcesFromTree) {
        EXPECT_EQ(alone.value("resources", "?"), "");
    }
}
