// Fuzz target over what the maker's relay service sends on its websocket: the messages of
// the connection, acted on as the relay client does (players found, their properties,
// proxies, lost peers, playback states). The input holds the messages in order, separated
// by NUL bytes. After each input the players it made are lost again through the relay's
// own message, so that inputs stay apart.

#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONDevice.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/OONFinder.h"

#include "tests/support/FuzzSupport.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

using tavfuzz::require;

namespace {

// The relay client (its connection's set-up reads the system's certificate store, which
// takes long under the sanitizers).
struct Rig {
    std::shared_ptr<OONFinder> finder = [] {
        OONFinder::Options options;
        // Nothing listens there: the connection fails at once and every send is turned away.
        options.relayAddress = "wss://127.0.0.1:9";
        options.sendOpenWait = std::chrono::milliseconds(0);
        options.openTimeout = std::chrono::milliseconds(1000);
        return OONFinder::create(options);
    }();
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return tavfuzz::initialize<Rig>();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const auto& finder = tavfuzz::rig<Rig>().finder;
    tavfuzz::Pieces messages(data, size);
    while (!messages.empty()) {
        finder->processStringMessage(messages.next());
    }
    for (const auto& device : finder->devices()) {
        require(device && !device->remoteID().empty());
        finder->processStringMessage(nlohmann::json{{"LOST_CONNECTION", device->remoteID()}}.dump());
    }
    require(finder->devices().empty());
    return 0;
}
