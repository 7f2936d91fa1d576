// Fuzz target over what an LG webOS television sends when it is found: its SSDP answer or
// announcement (read as the discovery's socket reads it; the description load it starts
// goes to a port on loopback where nothing listens) and its device description, read
// into the service record as a finished load reads it.
//
// The input is the datagram, a NUL byte, and the description.

#include "KRVNDLNA/receivers/samsung-lg/SSDPDiscoveryProvider.h"
#include "KRVNDLNA/receivers/samsung-lg/SSDPSocketListener.h"
#include "KRVNDLNA/receivers/samsung-lg/ServiceDescription.h"
#include "platform/MainLoop.h"
#include "platform/VirtualMainLoop.h"

#include "tests/support/FuzzSupport.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using tavfuzz::require;

namespace {

struct Rig {
    platform::VirtualMainLoop loop;
    std::shared_ptr<SSDPDiscoveryProvider> provider;
    std::shared_ptr<SSDPSocketListener> listener;

    Rig()
    {
        SSDPDiscoveryProvider::Options options;
        options.loop = &loop;
        options.descriptionTimeout = std::chrono::milliseconds(500);
        provider = SSDPDiscoveryProvider::init(options);
        listener = SSDPSocketListener::initWithAddress("127.0.0.1", 0);
    }
};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    return tavfuzz::initialize<Rig>();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Rig& rig = tavfuzz::rig<Rig>();
    tavfuzz::Pieces input(data, size);
    const std::string datagram = input.next();
    rig.provider->socket(*rig.listener, std::vector<uint8_t>(datagram.begin(), datagram.end()), "127.0.0.1");
    rig.loop.runPending();

    const std::string xml = input.next();
    ServiceDescription record = ServiceDescription::initWithAddress("10.99.0.9", "uuid:webos-fuzz");
    if (SSDPDiscoveryProvider::readDescription(xml, record)) {
        require(record.locationXML == xml && record.serviceList.is_array());
        require(record.UUID == "uuid:webos-fuzz");
    } else {
        require(record.friendlyName.empty() && record.locationXML.empty());
    }
    return 0;
}
