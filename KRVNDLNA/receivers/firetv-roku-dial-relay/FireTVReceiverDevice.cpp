/*
 * Passes each call from the websocket server on to the Fire TV device behind it, which is reached
 * through a weak reference. Every method locks that reference once and keeps the result in a
 * local, so the device cannot go away between the check and the call. With the device gone,
 * queries answer an empty string, the local renderer type, false or an empty function, and
 * messages are dropped.
 */
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVReceiverDevice.h"

#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVDevice.h"

FireTVReceiverDevice::FireTVReceiverDevice(std::weak_ptr<FireTVDevice> device) : device_(std::move(device)) {}

std::string FireTVReceiverDevice::uuid() const
{
    const auto owner = device();
    return owner ? owner->uuid().value_or("") : std::string();
}

std::string FireTVReceiverDevice::host() const
{
    const auto owner = device();
    return owner ? owner->receiverHost().value_or("") : std::string();
}

KRVNMediaRendererType FireTVReceiverDevice::mrType() const
{
    const auto owner = device();
    return owner ? owner->mrType() : KRVNMediaRendererTypeLocal;
}

bool FireTVReceiverDevice::isActive() const
{
    const auto owner = device();
    return owner && owner->isActive();
}

void FireTVReceiverDevice::processMessage(const nlohmann::json& message)
{
    if (const auto owner = device()) {
        owner->processMessage(message);
    }
}

std::function<void()> FireTVReceiverDevice::socketServerReady() const
{
    const auto owner = device();
    return owner ? owner->socketServerReady() : std::function<void()>();
}

void FireTVReceiverDevice::sendAppInformationUpdate(const nlohmann::json& information)
{
    if (const auto owner = device()) {
        // The device gets its own copy, so the caller's const information stays unchanged whatever
        // the device does with it.
        nlohmann::json copy = information;
        owner->sendAppInformationUpdate(copy);
    }
}
