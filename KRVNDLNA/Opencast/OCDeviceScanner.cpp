/*
 * Turns the events of a DNS service browser into listener calls on the main loop. startScan()
 * pairs each browser with a Scan record that its device handlers capture, and deliver() tests that
 * record's flag when a posted report finally runs, so a stop also silences reports already queued.
 * The browser and the scan record are guarded by lock_. The listener list has no lock and relies
 * on being used on the main loop only.
 */
#include "KRVNDLNA/Opencast/OCDeviceScanner.h"

#include "KRVNDLNA/Opencast/OCDevice.h"

#include "KRVNCommon/KRVNLog.h"
#include "platform/ConsoleEcho.h"
#include "platform/MainLoop.h"

#include <algorithm>

OCDeviceScanner::OCDeviceScanner() = default;

OCDeviceScanner::~OCDeviceScanner()
{
    std::lock_guard guard(lock_);
    stopLocked();
}

void OCDeviceScanner::startScan()
{
    std::lock_guard guard(lock_);
    // A running browser goes first, or two would report every device.
    stopLocked();
    // The handlers hold this record itself, not scan_, so a late report from an old browser tests
    // its own flag even after a new scan has begun.
    auto scan = std::make_shared<Scan>();
    platform::DnsServiceBrowser::Handlers handlers;
    // No handler may take lock_: stopLocked() holds it while joining the thread they run on, and
    // the two would wait for each other.
    handlers.resolved = [this, scan](const platform::DnsServiceBrowser::Service& service) {
        if (auto device = deviceFromService(service)) deliver(scan, device, true);
    };
    handlers.removed = [this, scan](const platform::DnsServiceBrowser::Service& service) {
        auto device = deviceFromService(service);
        // Never resolved: listeners can match it by name alone.
        if (!device) device = std::make_shared<OCDevice>("", 0);
        // Needed for the placeholder; a device built from the service already has this name.
        device->setFriendlyName(service.name);
        deliver(scan, device, false);
    };
    handlers.daemonStateChanged = [this](platform::DnsServiceBrowser::DaemonState state, const std::string& reason) {
        if (state == platform::DnsServiceBrowser::DaemonState::Running)
            KRVNLog(this, "Browsing for Cast devices: {}", reason);
        else
            KRVNLog(this, "No Cast discovery for now: {}", reason);
    };
    browser_ = std::make_unique<platform::DnsServiceBrowser>(kServiceType, "", std::move(handlers), kResolveLimit);
    scan_ = scan;
    browser_->start();
}

void OCDeviceScanner::stopScan()
{
    std::lock_guard guard(lock_);
    stopLocked();
}

void OCDeviceScanner::stopLocked()
{
    // browser_ and scan_ are set and cleared together under lock_, so a browser here means a
    // record too, and a second stop does nothing.
    if (!browser_) return;
    // Cleared before the join, so reports posted while the browser winds down are dropped as well.
    scan_->current.store(false);
    // Joins the browser's thread: nothing of it runs after this.
    browser_.reset();
    scan_.reset();
    platform::ConsoleEcho::standardOutput().write("browser search stopped\n");
}

bool OCDeviceScanner::isScanning() const
{
    std::lock_guard guard(lock_);
    return browser_ != nullptr;
}

size_t OCDeviceScanner::pendingServiceCount() const
{
    std::lock_guard guard(lock_);
    return browser_ ? browser_->pendingResolutionCount() : 0;
}

void OCDeviceScanner::addListener(std::shared_ptr<OCDeviceScannerListener> listener)
{
    if (listener) listeners_.push_back(std::move(listener));
}

void OCDeviceScanner::removeListener(const std::shared_ptr<OCDeviceScannerListener>& listener)
{
    // Removes every equal entry: a listener added twice is called twice per report, but one
    // removal ends both.
    listeners_.erase(std::remove(listeners_.begin(), listeners_.end(), listener), listeners_.end());
}

std::shared_ptr<OCDevice> OCDeviceScanner::deviceFromService(const platform::DnsServiceBrowser::Service& service)
{
    const auto address = platform::DnsServiceBrowser::usableAddress(service.addresses);
    if (!address) return nullptr;
    auto device = std::make_shared<OCDevice>(address->hostText(), address->port);
    device->setFriendlyName(service.name);
    return device;
}

void OCDeviceScanner::deliver(const std::shared_ptr<Scan>& scan, const std::shared_ptr<OCDevice>& device, bool online)
{
    // The flag is tested before this is used, as the scanner may be gone by then; the captured
    // record keeps the flag itself alive.
    platform::MainLoop::runOnMain([this, scan, device, online] {
        // A stopped (or destroyed) scanner's last reports are dropped.
        if (!scan->current.load()) return;
        const auto listeners = listeners_; // a listener may remove itself
        for (const auto& listener : listeners) {
            if (online)
                listener->deviceDidComeOnline(device);
            else
                listener->deviceDidGoOffline(device);
        }
    });
}
