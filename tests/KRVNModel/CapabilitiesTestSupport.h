#pragma once

#include "KRVNCommon/KRVNResourceManager.h"
#include "KRVNModel/KRVNRendererCapabilitiesManager.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "platform/HttpClient.h"
#include "platform/UserDefaults.h"

#include "tests/support/BesideExecutable.h"
#include "tests/support/TempDir.h"

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace tavtest {

// A capabilities manager over private folders: its Library folder, resources and
// settings live in a fresh temporary folder; the bundle is the source tree's resources
// folder unless a test names another one.
struct CapabilitiesWorld {
    TempDir dir{"tavcaps"};
    KRVNResourceManager resources{dir / "library" / "KorvaneTV"};
    platform::UserDefaults defaults{dir / "defaults.json"};
    std::unique_ptr<platform::HttpClient> http;

    explicit CapabilitiesWorld(const std::optional<std::string>& bundleDirectory = besideExecutable(TAV_TEST_RESOURCES_DIR),
                               std::optional<std::string> caFile = std::nullopt)
    {
        ::setenv("TAVRIMO_DATA_DIR", bundleDirectory ? bundleDirectory->c_str() : (dir / "nobundle").c_str(), 1);
        platform::HttpClient::Options options;
        options.caInfoFile = std::move(caFile);
        http = std::make_unique<platform::HttpClient>(options);
        // No test reaches past loopback: the refresh goes to a closed port unless a test
        // points it at its fixture server.
        defaults.setString(KRVNRendererCapabilitiesManager::kStorageURLKey, "https://127.0.0.1:9/");
    }

    KRVNRendererCapabilitiesManager::Environment environment()
    {
        return {dir / "library", &resources, http.get(), &defaults};
    }
    std::unique_ptr<KRVNRendererCapabilitiesManager> makeManager()
    {
        return std::make_unique<KRVNRendererCapabilitiesManager>(environment());
    }
};

inline std::vector<uint8_t> bytesOf(std::string_view text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

// A DLNA renderer record as the UPnP side fills it from a description.
struct DeviceDescription {
    std::optional<std::string> manufacturer;
    std::optional<std::string> modelName;
    std::optional<std::string> friendlyName;
    std::optional<std::string> modelDescription;
    std::optional<std::string> manufacturerURL;
    std::optional<std::string> modelURL;
    std::optional<std::string> modelNumber;
    std::optional<std::string> alias;
};

inline std::shared_ptr<KRVNRendererDevice> makeDevice(const DeviceDescription& d)
{
    auto device = std::make_shared<KRVNRendererDevice>();
    device->setManufacturer(d.manufacturer);
    device->setModelName(d.modelName);
    device->setFriendlyName(d.friendlyName);
    device->setModelDescription(d.modelDescription);
    device->setManufacturerURL(d.manufacturerURL);
    device->setModelURL(d.modelURL);
    device->setModelNumber(d.modelNumber);
    device->setAlias(d.alias);
    return device;
}

} // namespace tavtest
