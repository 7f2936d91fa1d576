// Fuzz target over the audio driver list the program downloads from the maker's storage:
// the document is read as the refresh reads it, compared with the list in force, and the
// valid and best drivers and the support page are taken from it, as the panel asks for
// them. Besides crashes it checks that the support page is an https address.

#include "engine/AudioDriverManager.h"

#include "tests/support/FuzzSupport.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

using tavfuzz::require;

namespace {

struct Rig {
    std::unique_ptr<AudioDriverManager> manager = [] {
        AudioDriverManager::Environment environment;
        environment.refreshListFromServer = false;
        environment.systemVersion = platform::SystemVersion{6, 1, 0};
        environment.soundServerTimeout = std::chrono::milliseconds(100);
        return std::make_unique<AudioDriverManager>(environment);
    }();
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return tavfuzz::initialize<Rig>();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto& manager = tavfuzz::rig<Rig>().manager;
    const auto list = manager->driversListFromJSONData(std::string(tavfuzz::textOf(data, size)));
    if (!list) return 0;
    require(list->is_array());
    const auto before = manager->driversList();
    (void)AudioDriverManager::driverlist(list, before);
    require(AudioDriverManager::driverlist(list, list) == std::all_of(list->begin(), list->end(), [](const auto& e) {
                return e.is_object();
            }));
    manager->setDriversList(list);
    if (const auto valid = manager->validDrivers()) require(valid->is_array() && !valid->empty());
    (void)manager->bestDriver();
    std::string scheme = manager->supportPageURLBestAudioDriver().substr(0, 8);
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    require(scheme == "https://");
    manager->setDriversList(before);
    return 0;
}
