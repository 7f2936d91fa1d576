// Fuzz target over the capabilities list the program downloads from the maker's storage
// (a property list, XML or binary): the list is read and applied as the refresh applies
// it, and the renderer's lookups run for a few televisions, as a renderer asks them when
// it is made and when it plays. Besides crashes it checks that every timeout is positive.

#include "KRVNModel/KRVNRendererCapabilitiesManager.h"
#include "KRVNModel/KRVNRendererCapabilityList.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "KRVNModel/KRVNRendererResponseTimeouts.h"
#include "KRVNModel/KRVNRendererSequences.h"
#include "KRVNModel/KRVNRendererWorkarounds.h"
#include "platform/Paths.h"

#include "tests/support/FuzzSupport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using tavfuzz::require;

namespace {

std::shared_ptr<KRVNRendererDevice> television(const std::string& name, const std::string& manufacturer,
                                               const std::string& model)
{
    auto device = std::make_shared<KRVNRendererDevice>();
    device->setFriendlyName(name);
    device->setManufacturer(manufacturer);
    device->setModelName(model);
    device->setModelNumber(std::string("1.0"));
    device->setLocation(std::string("http://10.99.0.13:9197/dmr"));
    return device;
}

struct Rig {
    // No resources: the list is applied, never stored.
    KRVNRendererCapabilitiesManager manager{
        KRVNRendererCapabilitiesManager::Environment{platform::Paths::dataHome(), nullptr, nullptr, nullptr}};
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return tavfuzz::initialize<Rig>();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    KRVNRendererCapabilitiesManager& manager = tavfuzz::rig<Rig>().manager;
    static const std::vector<std::shared_ptr<KRVNRendererDevice>> televisions = {
        television("[TV] Samsung Q60", "Samsung Electronics", "QE55Q60"),
        television("BRAVIA 4K GB", "Sony Corporation", "KD-55XF9005"),
        television("Regza", "TOSHIBA", "55UL21A"),
        television("\xc3\x9c" "ber TV", "Unknown", ""),
    };
    if (!manager.setDevicesListFromData(std::vector<uint8_t>(data, data + size))) return 0;
    for (const auto& device : televisions) {
        device->setAlias(std::nullopt);
        (void)manager.isMediaRendererSupported(*device);
        if (const auto capabilities = manager.getCapabilitiesForDevice(*device)) {
            for (int type = 0; type < 8; ++type) (void)capabilities->getCapabilitiesForMediaType(type);
        }
        if (const auto sequences = manager.getSequencesForDevice(*device)) {
            (void)sequences->defaultSequence();
            (void)sequences->resetSequence();
        }
        if (const auto workarounds = manager.getWorkaroundsForDevice(*device)) {
            (void)workarounds->isWorkaroundEnabled("VolumeZeroFail");
        }
        if (const auto timeouts = manager.getResponseTimeoutsForDevice(*device)) {
            for (int action = 0; action < 14; ++action) require(timeouts->timeoutForAction(action) > 0);
        }
        (void)manager.keyValueSettingsForDevice(*device);
        (void)manager.mappedPath("/media/a.mov", *device);
        (void)manager.mappedContentType("video/quicktime", *device);
    }
    return 0;
}
