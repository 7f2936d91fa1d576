#include "KRVNDLNA/upnp/PLT_DeviceData.h"

#include "tests/KRVNDLNA/upnp/fuzz/UPnPFuzzEntries.h"
#include "tests/support/BesideExecutable.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

// Every fixture, whole and cut short at many points, goes through the fuzz entry points.
TEST(UPnPCorpus, FixturesAndTheirPrefixesParseWithoutFault)
{
    size_t files = 0;
    const std::filesystem::path fixtures = tavtest::besideExecutable(TAV_UPNP_FIXTURES);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(fixtures)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        const std::string text = tavtest::readFile(entry.path());
        const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
        for (size_t cut = 0; cut <= text.size(); cut += std::max<size_t>(1, text.size() / 97)) {
            EXPECT_EQ(tavfuzz::ssdpDatagram(bytes, cut), 0);
            EXPECT_EQ(tavfuzz::descriptionDocument(bytes, cut), 0);
        }
        EXPECT_EQ(tavfuzz::ssdpDatagram(bytes, text.size()), 0);
        EXPECT_EQ(tavfuzz::descriptionDocument(bytes, text.size()), 0);
    }
    EXPECT_GE(files, 10u);
}

TEST(UPnPCorpus, HostileDocumentsAreRefused)
{
    const UPnPUrl base = *UPnPUrl::parse("http://10.99.0.2:49494/d.xml");
    std::shared_ptr<PLT_DeviceData> root;
    // External entities are never read: the entity names a file of the test's own (a system
    // file such as /etc/hostname is missing on a minimal system), whose text never shows.
    tavtest::TempDir folder;
    tavtest::writeFile(folder / "secret", "entity-text-read\n");
    const std::string external = "<?xml version=\"1.0\"?><!DOCTYPE r [<!ENTITY x SYSTEM \"file://" +
                                 (folder / "secret").string() +
                                 "\">]><root><device>"
                                 "<deviceType>t</deviceType><UDN>uuid:a</UDN><friendlyName>&x;</friendlyName></device></root>";
    if (PLT_DeviceData::SetDescription(root, 1800, base, external, "", 0) == NPT_SUCCESS) {
        EXPECT_EQ(root->GetFriendlyName().find("entity-text"), std::string::npos) << root->GetFriendlyName();
    }
    // Embedded devices nested without end are refused rather than followed.
    std::string deep = "<root>";
    for (int i = 0; i < 40; ++i) deep += "<device><deviceType>t</deviceType><UDN>uuid:" + std::to_string(i) + "</UDN><deviceList>";
    for (int i = 0; i < 40; ++i) deep += "</deviceList></device>";
    deep += "</root>";
    EXPECT_EQ(PLT_DeviceData::SetDescription(root, 1800, base, deep, "", 0), NPT_FAILURE);
}

} // namespace
