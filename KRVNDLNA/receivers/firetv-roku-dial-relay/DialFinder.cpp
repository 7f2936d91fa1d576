/*
 * Keeps the list of DIAL devices and mirrors part of it into the renderer list on the main loop. A
 * record enters through addDialDevice(), which wraps it, stores it through dialDeviceDetected()
 * and, for one family alone, goes on to dialDeviceDidBecomeActive(). Removal takes the device off
 * the list first and off the renderer list second, with the caller waiting for the main loop.
 * Lookups and snapshots hand out shared pointers, so a device that a caller holds outlives its
 * removal.
 */
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/DialFinder.h"
#include "KRVNModel/KRVNReceiverFamily.h"

#include "KRVNDLNA/receivers/firetv-roku-dial-relay/DialDevice.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/ReceiverMainThread.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"

#include "KRVNCommon/KRVNLog.h"
#include "platform/JsonText.h"

#include <algorithm>

std::shared_ptr<DialFinder> DialFinder::onlyInstance()
{
    // Kept for the whole run: devices and pending requests may still call back at exit.
    static auto* const instance = new std::shared_ptr<DialFinder>(std::make_shared<DialFinder>());
    return *instance;
}

void DialFinder::addDialDevice(const std::shared_ptr<KRVNRendererDevice>& record)
{
    if (!record) {
        KRVNLog(this, "WARNING: no DIAL record to add");
        return;
    }
    const Device device = DialDevice::initWithDevice(record, weak_from_this());
    KRVNLog(this, "DIAL device found: {}", platform::JsonText::dump(device->descriptionDict()));
    dialDeviceDetected(device, true);
    if (device->alias() == KRVNReceiverFamily::kFireTVDial) dialDeviceDidBecomeActive(device);
}

void DialFinder::dialDeviceDetected(const Device& device, bool /*isActive*/)
{
    if (!device) return;
    std::lock_guard lock(lock_);
    // The same object is erased first, so the lookup by uuid can find only a different object for
    // the same TV. With [A, B, C], detecting B again gives [A, C, B], and a new object D with B's
    // uuid gives [A, C, D]. The lookup takes lock_ a second time, which needs the lock to be
    // re-entrant.
    std::erase(dialDevices_, device);
    const Device older = deviceWithUUID(device->uuid());
    dialDevices_.push_back(device);
    if (older) std::erase(dialDevices_, older);
}

void DialFinder::dialDeviceDidBecomeActive(const Device& device)
{
    if (!device) return;
    ReceiverMainThread::post([device] {
        if (const auto wrapper = KRVNMediaControllerWrapper::defaultWrapper()) {
            wrapper->addMediaRenderer(device);
        } else {
            KRVNLog(KRVNLogClass<DialFinder>(), "WARNING: no renderer list to offer DIAL device {} to",
                    device->friendlyName().value_or("(null)"));
        }
    });
    device->setIsActiveDialDevice(true);
}

void DialFinder::dialDeviceRemoved(const Device& device)
{
    if (!device) return;
    {
        // The lock ends with this block: the main loop may need it for a lookup while this thread
        // waits below, and neither could then go on.
        std::lock_guard lock(lock_);
        std::erase(dialDevices_, device);
    }
    const auto uuid = device->uuid();
    ReceiverMainThread::runAndWait(
        [uuid] {
            if (const auto wrapper = KRVNMediaControllerWrapper::defaultWrapper()) wrapper->removeDeviceWithUUID(uuid);
        },
        "the removal of a DIAL device");
}

DialFinder::Device DialFinder::deviceWithUUID(const std::optional<std::string>& uuid)
{
    // Two missing uuids compare equal as optionals, so without this test a device that has no uuid
    // would match.
    if (!uuid) return nullptr;
    std::lock_guard lock(lock_);
    const auto found = std::find_if(dialDevices_.begin(), dialDevices_.end(),
                                    [&](const Device& device) { return device->uuid() == uuid; });
    return found == dialDevices_.end() ? nullptr : *found;
}

DialFinder::Device DialFinder::deviceWithFriendlyName(const std::optional<std::string>& name)
{
    if (!name) return nullptr;
    std::lock_guard lock(lock_);
    const auto found = std::find_if(dialDevices_.begin(), dialDevices_.end(),
                                    [&](const Device& device) { return device->friendlyName() == name; });
    return found == dialDevices_.end() ? nullptr : *found;
}

std::vector<DialFinder::Device> DialFinder::activeDevices()
{
    std::lock_guard lock(lock_);
    std::vector<Device> active;
    std::copy_if(dialDevices_.begin(), dialDevices_.end(), std::back_inserter(active),
                 [](const Device& device) { return device->isActiveDialDevice(); });
    return active;
}

std::vector<DialFinder::Device> DialFinder::dialDevices()
{
    std::lock_guard lock(lock_);
    return dialDevices_;
}

void DialFinder::resetDeviceList()
{
    // activeDevices() returns a copy, so the loop holds no lock while it waits for each removal.
    for (const Device& device : activeDevices()) {
        const auto uuid = device->uuid();
        ReceiverMainThread::runAndWait(
            [uuid] {
                if (const auto wrapper = KRVNMediaControllerWrapper::defaultWrapper()) wrapper->removeDeviceWithUUID(uuid);
            },
            "the removal of a DIAL device");
    }
    std::lock_guard lock(lock_);
    dialDevices_.clear();
}
