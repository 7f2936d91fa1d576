/*
 * Answers the websocket server's lookups by asking the Fire TV registry and wrapping the device
 * found in a new face object. The registry is held weakly and locked for the length of one lookup;
 * null comes back when it is gone or knows no match.
 */
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVReceiverFinder.h"

#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVDevice.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVFinder.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVReceiverDevice.h"

FireTVReceiverFinder::FireTVReceiverFinder(std::weak_ptr<FireTVFinder> finder) : finder_(std::move(finder)) {}

std::shared_ptr<WSReceiverDevice> FireTVReceiverFinder::deviceWithUUID(const std::string& uuid) const
{
    const auto registry = finder_.lock();
    const auto device = registry ? registry->receiverWithUUID(uuid) : nullptr;
    // Each lookup makes a new face, so two answers for one device are different pointers.
    return device ? std::make_shared<FireTVReceiverDevice>(device) : nullptr;
}

std::shared_ptr<WSReceiverDevice> FireTVReceiverFinder::deviceWithHost(const std::string& host) const
{
    const auto registry = finder_.lock();
    const auto device = registry ? registry->deviceWithReceiverHost(host) : nullptr;
    return device ? std::make_shared<FireTVReceiverDevice>(device) : nullptr;
}
