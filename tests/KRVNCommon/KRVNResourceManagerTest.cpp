/*
 * Checks where a named resource is read from and written to, using two temporary directories: one
 * plays the bundle, found through an environment variable, the other the Library, given to the
 * manager. Reads use the bundle copy until updateResource puts a file in the Library, which then
 * takes precedence even when it is damaged.
 */
#include "KRVNCommon/KRVNResourceManager.h"
#include "platform/PropertyList.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {
// Covers a string, an array, a nested dictionary, a negative integer, a real, a boolean and binary
// data, so the first test can check how each is converted.
const char* kBundleCopy = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict>
  <key>version</key><string>2024.1</string>
  <key>Aliases</key><array><string>FireTV</string><string>ROKU</string></array>
  <key>KeyValueSettings</key><dict><key>timeout</key><integer>-5</integer><key>ratio</key><real>1.5</real>
  <key>on</key><true/><key>blob</key><data>AAEC</data></dict>
</dict></plist>
)";
} // namespace

class KRVNResourceManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(bundle.path());
        tavtest::writeFile(bundle / "RendererCapabilities.plist", kBundleCopy);
        ::setenv("TAVRIMO_DATA_DIR", bundle.path().c_str(), 1);
    }
    // The variable belongs to the whole process, so it is removed before later tests could look in
    // a deleted directory.
    void TearDown() override { ::unsetenv("TAVRIMO_DATA_DIR"); }
    tavtest::TempDir bundle{"tavbundle"};
    tavtest::TempDir library{"tavlibrary"};
    // Declared after library because members are initialised in order of declaration and this one
    // needs its path.
    KRVNResourceManager manager{library.path()};
};

TEST_F(KRVNResourceManagerTest, BundleCopyUntilALibraryCopyIsWrittenThenTheLibraryCopy)
{
    auto list = manager.propertyListWithContentsOfResource("RendererCapabilities");
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ((*list)["version"], "2024.1");
    EXPECT_EQ((*list)["KeyValueSettings"]["timeout"], -5);
    EXPECT_EQ((*list)["KeyValueSettings"]["ratio"], 1.5);
    EXPECT_EQ((*list)["KeyValueSettings"]["on"], true);
    // get_binary throws if the value was not read as binary. Binding to a plain vector compares
    // the bytes alone.
    const std::vector<uint8_t>& blob = (*list)["KeyValueSettings"]["blob"].get_binary();
    EXPECT_EQ(blob, (std::vector<uint8_t>{0, 1, 2}));

    // The caller's copy is its own to change; the changed list becomes the Library copy.
    (*list)["version"] = "2025.2";
    (*list)["Aliases"].push_back("SonyTV");
    ASSERT_TRUE(manager.updateResource("RendererCapabilities", *list));
    const std::string libraryPath = manager.pathForResourceInLibrary("RendererCapabilities", "plist");
    EXPECT_EQ(libraryPath, (library / "RendererCapabilities.plist").string());
    EXPECT_EQ(tavtest::readFile(libraryPath).substr(0, 8), "bplist00"); // binary form
    // No temporary file may remain beside the finished one.
    EXPECT_FALSE(fs::exists(library / "RendererCapabilities.plist.tmp"));

    // With this file gone, the reread can only succeed from the Library.
    fs::remove(bundle / "RendererCapabilities.plist"); // the bundle copy is never read again
    const auto reread = manager.propertyListWithContentsOfResource("RendererCapabilities");
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(*reread, *list);
    EXPECT_EQ(fs::directory_iterator(library.path())->path().filename(), "RendererCapabilities.plist");
}

TEST_F(KRVNResourceManagerTest, DamagedLibraryCopyGivesNoneAndBadValuesWriteNothing)
{
    // The intact bundle copy is still in place, so getting none shows that a damaged Library copy
    // does not fall back to it.
    tavtest::writeFile(library / "RendererCapabilities.plist", "<plist><dict><key>broken");
    EXPECT_EQ(manager.propertyListWithContentsOfResource("RendererCapabilities"), std::nullopt);
    EXPECT_EQ(manager.propertyListWithContentsOfResource("Missing"), std::nullopt);

    // A property list has no null, so the update is refused and leaves no file behind.
    EXPECT_FALSE(manager.updateResource("CodecCache", nlohmann::json{{"a", nullptr}}));
    EXPECT_FALSE(fs::exists(library / "CodecCache.plist"));

    const std::vector<uint8_t> data = {'h', 'i'};
    // This overload takes an extension and raw bytes, which come back unchanged rather than as a
    // property list.
    ASSERT_TRUE(manager.updateResource("notes", "txt", data));
    EXPECT_EQ(manager.dataFromResource("notes", "txt"), data);
}
