/*
 * Holds, under one mutex, the finders, callbacks and directory through which televisions are
 * looked up. Lookups copy what they need under the lock and call it after release, so a callback
 * may itself use the registry. A replaced callback can therefore still be running, or run once
 * more, after its setter returns.
 */
#include "KRVNDLNA/server/WSReceiverRegistry.h"

#include "KRVNDLNA/server/KRVNHTTPDeviceDirectory.h"
#include "KRVNDLNA/server/WSReceiverFinder.h"

const std::shared_ptr<WSReceiverRegistry>& WSReceiverRegistry::onlyInstance()
{
    // Allocated once and never freed, so the returned reference stays valid even while static
    // objects are destroyed at exit.
    static const auto* registry = new std::shared_ptr<WSReceiverRegistry>(std::make_shared<WSReceiverRegistry>());
    return *registry;
}

void WSReceiverRegistry::setFinder(Family family, std::shared_ptr<WSReceiverFinder> finder)
{
    std::lock_guard lock(mutex_);
    // A null finder unregisters the family, so the map never holds a null entry.
    if (finder) {
        finders_[family] = std::move(finder);
    } else {
        finders_.erase(family);
    }
}

std::shared_ptr<WSReceiverFinder> WSReceiverRegistry::finder(Family family) const
{
    std::lock_guard lock(mutex_);
    const auto found = finders_.find(family);
    return found == finders_.end() ? nullptr : found->second;
}

void WSReceiverRegistry::setCurrentDeviceSource(CurrentDeviceSource source)
{
    std::lock_guard lock(mutex_);
    currentDevice_ = std::move(source);
}

void WSReceiverRegistry::setDeviceSelector(DeviceSelector selector)
{
    std::lock_guard lock(mutex_);
    selector_ = std::move(selector);
}

void WSReceiverRegistry::setDeviceDirectory(std::shared_ptr<KRVNHTTPDeviceDirectory> directory)
{
    std::lock_guard lock(mutex_);
    directory_ = std::move(directory);
}

std::shared_ptr<WSReceiverDevice> WSReceiverRegistry::currentDevice() const
{
    CurrentDeviceSource source;
    {
        std::lock_guard lock(mutex_);
        source = currentDevice_;
    }
    return source ? source() : nullptr;
}

bool WSReceiverRegistry::hasCurrentDeviceSource() const
{
    std::lock_guard lock(mutex_);
    return static_cast<bool>(currentDevice_);
}

bool WSReceiverRegistry::setCurrentDeviceWithUUID(const std::string& uuid, bool silentInit) const
{
    DeviceSelector selector;
    {
        std::lock_guard lock(mutex_);
        selector = selector_;
    }
    if (!selector) {
        return false;
    }
    // True means only that a selector was called; its outcome is not reported.
    selector(uuid, silentInit);
    return true;
}

bool WSReceiverRegistry::isKnownHost(const std::string& address) const
{
    // alternateHost is empty by default, so an empty address would match a current device that has
    // none.
    if (address.empty()) {
        return false;
    }
    std::map<Family, std::shared_ptr<WSReceiverFinder>> finders;
    std::shared_ptr<KRVNHTTPDeviceDirectory> directory;
    {
        std::lock_guard lock(mutex_);
        finders = finders_;
        directory = directory_;
    }
    for (const auto& [family, finder] : finders) {
        if (finder && finder->deviceWithHost(address)) {
            return true;
        }
    }
    // currentDevice locks the mutex itself, and std::mutex is not recursive, so this call must
    // stay outside the locked block above.
    if (const auto current = currentDevice()) {
        if (current->host() == address || current->alternateHost() == address) {
            return true;
        }
    }
    return directory && directory->rendererDeviceWithHost(address) != nullptr;
}
