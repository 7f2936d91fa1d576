/*
 * Keeps the list of Roku players and carries traffic both ways between them and the rest of the
 * program. A discovery record becomes a device that is listed first and checked second; the check
 * reports back through rokuDeviceDetected, which offers a reachable player to the renderer list on
 * the main loop. Requests go the other way: the caller's record is matched by uuid to the listed
 * device, which does the work. The list, the channel id and the activation handler share one
 * recursive lock, which is released before a device is stopped, the handler is called or the main
 * loop is waited for.
 */
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/RokuFinder.h"

#include "KRVNDLNA/receivers/firetv-roku-dial-relay/ReceiverMainThread.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/RokuDevice.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"

#include "KRVNCommon/KRVNLog.h"
#include "platform/MainLoop.h"

#include <algorithm>

std::shared_ptr<RokuFinder> RokuFinder::onlyInstance()
{
    // Kept for the whole run: devices and pending requests may still call back at exit.
    static auto* const instance = new std::shared_ptr<RokuFinder>(std::make_shared<RokuFinder>());
    return *instance;
}

void RokuFinder::setRokuChannelID(const std::string& channelID)
{
    std::lock_guard lock(lock_);
    rokuChannelID_ = channelID;
}

std::string RokuFinder::rokuChannelID() const
{
    std::lock_guard lock(lock_);
    return rokuChannelID_;
}

void RokuFinder::setActivationHandler(ActivationHandler handler)
{
    std::lock_guard lock(lock_);
    activationHandler_ = std::move(handler);
}

// A record that already is a RokuDevice is ignored, so a player handed back in does not get a
// second object. weak_from_this() yields a usable delegate only while a shared_ptr owns the
// registry, as onlyInstance() arranges.
void RokuFinder::addRokuDevice(const Record& record)
{
    if (!record) {
        KRVNLog(this, "WARNING: no Roku record to add");
        return;
    }
    if (std::dynamic_pointer_cast<RokuDevice>(record)) return;
    const Device device = RokuDevice::initWithDevice(record, weak_from_this());
    // Listed before the check, because the check reports to this registry and requests by uuid
    // should find the player meanwhile.
    addDevice(device);
    device->fetchKorvaneAppID();
}

// With A and B listed, a new object with A's uuid drops A and leaves B followed by the new one.
// Adding a listed object again moves it to the end without stopping it. A device without a uuid
// matches no older entry, so only the same pointer is replaced.
void RokuFinder::addDevice(const Device& device)
{
    if (!device) return;
    Device older;
    {
        std::lock_guard lock(lock_);
        // The lookup locks again on this thread, which the recursive mutex permits. Lookup and
        // replacement must stay under one lock, or two threads could each list an object for the
        // same uuid.
        older = deviceWithUUID(device->uuid());
        if (older) std::erase(rokuDevices_, older);
        std::erase(rokuDevices_, device);
        rokuDevices_.push_back(device);
    }
    // A newer object of the same player takes over: the old one stops its heartbeat.
    if (older && older != device) older->stop();
}

// Matches by uuid, not by pointer, so whichever object is listed for that uuid goes. It is not
// stopped here; rokuDeviceDidBecomeLost does that itself.
void RokuFinder::removeDevice(const Device& device)
{
    if (!device) return;
    std::lock_guard lock(lock_);
    if (const auto registered = deviceWithUUID(device->uuid())) std::erase(rokuDevices_, registered);
}

RokuFinder::Device RokuFinder::deviceWithUUID(const std::optional<std::string>& uuid)
{
    if (!uuid) return nullptr;
    std::lock_guard lock(lock_);
    const auto found = std::find_if(rokuDevices_.begin(), rokuDevices_.end(),
                                    [&](const Device& device) { return device->uuid() == uuid; });
    return found == rokuDevices_.end() ? nullptr : *found;
}

std::vector<RokuFinder::Device> RokuFinder::activeDevices()
{
    std::lock_guard lock(lock_);
    std::vector<Device> active;
    for (const auto& device : rokuDevices_)
        if (device->isActiveRokuDevice()) active.push_back(device);
    return active;
}

std::vector<RokuFinder::Device> RokuFinder::rokuDevices()
{
    std::lock_guard lock(lock_);
    return rokuDevices_;
}

void RokuFinder::resetDeviceList()
{
    // activeDevices() returns a copy, so the lock is free while runAndWait blocks. Were it held, a
    // main-loop task that needs the registry could not finish and both threads would wait on each
    // other.
    for (const auto& device : activeDevices()) {
        const auto uuid = device->uuid();
        ReceiverMainThread::runAndWait(
            [uuid] {
                if (const auto wrapper = KRVNMediaControllerWrapper::defaultWrapper()) wrapper->removeDeviceWithUUID(uuid);
            },
            "the removal of a Roku player");
    }
    std::vector<Device> dropped;
    {
        std::lock_guard lock(lock_);
        // The swap empties the list in one step, so lookups no longer find a device by the time it
        // is stopped.
        dropped.swap(rokuDevices_);
    }
    for (const auto& device : dropped) device->stop();
}

// ---------------------------------------------------------------------------------------
// Device events

void RokuFinder::rokuDeviceDetected(const Device& device, bool /*isActive*/)
{
    if (!device) return;
    // An unreachable player stays listed from addRokuDevice but is not offered. One that answers
    // without having the channel is offered, since isActive is not consulted.
    if (!device->isReachable()) {
        KRVNLog(this, "RKF : Roku not reachable, probably it is OON Roku");
        return;
    }
    // A player whose newer object replaced it stays out.
    if (device->isStopped()) return;
    // Without the check for a stopped device, a late answer to a replaced object would put it back
    // in the list here and stop the newer one.
    addDevice(device);
    ReceiverMainThread::post([device] {
        if (const auto wrapper = KRVNMediaControllerWrapper::defaultWrapper()) {
            wrapper->addMediaRenderer(device);
        } else {
            KRVNLog(KRVNLogClass<RokuFinder>(), "WARNING: no renderer list to offer Roku player {} to",
                    device->friendlyName().value_or("(null)"));
        }
    });
}

void RokuFinder::rokuDeviceDidBecomeActive(const Device& device)
{
    if (!device) return;
    // The handler is copied under the lock and called without it, so a slow handler does not hold
    // up other threads. With no main loop it runs directly on the reporting thread.
    ActivationHandler handler;
    {
        std::lock_guard lock(lock_);
        handler = activationHandler_;
    }
    if (!handler) return;
    if (auto* loop = platform::MainLoop::main()) {
        loop->post([handler, device] { handler(device); });
    } else {
        handler(device);
    }
}

void RokuFinder::rokuDeviceDidBecomeLost(const Device& device)
{
    if (!device) return;
    removeDevice(device);
    device->stop();
    // The captured pointer keeps the device alive until the main loop has taken it off the
    // renderer list, although the registry has already let go of it.
    ReceiverMainThread::post([device] {
        if (const auto wrapper = KRVNMediaControllerWrapper::defaultWrapper()) wrapper->removeDeviceFromPlt(device);
    });
}

// ---------------------------------------------------------------------------------------
// Requests

RokuFinder::Device RokuFinder::registered(const Record& record, const char* missing)
{
    // The record only supplies the uuid and need not be the listed object. A null message makes a
    // miss silent, as getPositionFromDevice wants.
    Device device = record ? deviceWithUUID(record->uuid()) : nullptr;
    if (!device && missing) KRVNLog(this, "{}", missing);
    return device;
}

// True means that a listed device was given the request, not that playback started; the other
// requests answer in the same way.
bool RokuFinder::playMedia(const std::string& url, const std::string& contentType, const Record& onDevice)
{
    const auto device = registered(onDevice, "RKF : Cannot find specified Roku device");
    if (device) device->playMedia(url, contentType);
    return device != nullptr;
}

bool RokuFinder::pauseMediaOnDevice(const Record& record)
{
    const auto device = registered(record, "RKF : Cannot find specified Roku device to PAUSE");
    if (device) device->pauseMedia();
    return device != nullptr;
}

bool RokuFinder::resumeMediaOnDevice(const Record& record)
{
    const auto device = registered(record, "RKF : Cannot find specified Roku device to RESUME");
    if (device) device->resumeMedia();
    return device != nullptr;
}

bool RokuFinder::seekMedia(uint64_t seconds, const Record& onDevice)
{
    const auto device = registered(onDevice, "RKF : Cannot find specified Roku device to SEEK");
    if (device) device->seekMedia(seconds);
    return device != nullptr;
}

bool RokuFinder::stopMediaOnDevice(const Record& record)
{
    const auto device = registered(record, "RKF : Cannot find specified Roku device to STOP");
    if (device) device->stopMedia();
    return device != nullptr;
}

bool RokuFinder::getPositionFromDevice(const Record& record)
{
    const auto device = registered(record, nullptr);
    if (device) device->getPosition();
    return device != nullptr;
}

bool RokuFinder::installPlayerOnDevice(const Record& record)
{
    const auto device = registered(record, "RKF : Cannot find specified Roku device to install player app");
    if (device) device->addChannel(rokuChannelID());
    return device != nullptr;
}
