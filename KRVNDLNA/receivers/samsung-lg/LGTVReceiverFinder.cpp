/*
 * Looks up LG devices in a weakly held finder and hands them to the websocket server wrapped in a
 * face. A new face is made for each lookup, so two faces of one device are different objects. With
 * the finder gone, lookups give null and activation reports are dropped.
 */
#include "KRVNDLNA/receivers/samsung-lg/LGTVReceiverFinder.h"

#include "KRVNDLNA/receivers/samsung-lg/LGTVReceiverFace.h"
#include "KRVNDLNA/receivers/samsung-lg/LGTVWSFinder.h"

LGTVReceiverFinder::LGTVReceiverFinder(std::weak_ptr<LGTVWSFinder> finder) : finder_(std::move(finder)) {}

std::shared_ptr<WSReceiverDevice> LGTVReceiverFinder::deviceWithHost(const std::string& host) const
{
    const auto finder = finder_.lock();
    const auto device = finder ? finder->deviceWithHost(host) : nullptr;
    return device ? std::make_shared<LGTVReceiverFace>(device) : nullptr;
}

std::shared_ptr<WSReceiverDevice> LGTVReceiverFinder::deviceWithUUID(const std::string& uuid) const
{
    const auto finder = finder_.lock();
    if (!finder) return nullptr;
    // A device that gives no answer counts as no match.
    for (const auto& device : finder->LGTVWSDevices())
        if (device->matchesUUID(uuid).value_or(false)) return std::make_shared<LGTVReceiverFace>(device);
    return nullptr;
}

void LGTVReceiverFinder::deviceDidBecomeActive(const std::shared_ptr<WSReceiverDevice>& device)
{
    const auto face = std::dynamic_pointer_cast<LGTVReceiverFace>(device);
    const auto finder = finder_.lock();
    if (face && finder) finder->LGTVWSDeviceDidBecomeActive(face->device());
}
