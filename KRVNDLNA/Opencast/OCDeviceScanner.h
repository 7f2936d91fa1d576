#pragma once

#include "KRVNDLNA/Opencast/OCDeviceScannerListener.h"

#include "platform/DnsServiceBrowser.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

class OCDevice;

// Finds Cast devices over Bonjour ("_googlecast._tcp" in the default domains, through the
// system's avahi-daemon) and tells its listeners, on the main loop, when one comes online
// (its service resolved to an address and a port) or goes offline (its service removed).
// It keeps no list of devices: each resolution gives one online report, each removal one
// offline report. A service not resolved within 5 s is never reported.
//
// startScan() and stopScan() may be called from any thread; listeners are added, removed
// and called on the main loop. Destroy the scanner on the main loop.
class OCDeviceScanner {
public:
    static constexpr const char* kServiceType = "_googlecast._tcp";
    static constexpr std::chrono::milliseconds kResolveLimit{5000};

    OCDeviceScanner();
    ~OCDeviceScanner();
    OCDeviceScanner(const OCDeviceScanner&) = delete;
    OCDeviceScanner& operator=(const OCDeviceScanner&) = delete;

    // Starts a fresh browser; a running one is stopped first.
    void startScan();
    // Stops the browser; reports it had not delivered yet are dropped.
    void stopScan();
    bool isScanning() const;

    void addListener(std::shared_ptr<OCDeviceScannerListener> listener);
    void removeListener(const std::shared_ptr<OCDeviceScannerListener>& listener);

    // Services being resolved now.
    size_t pendingServiceCount() const;

    // The record of a resolved service, named after it: its usable address (an IPv4 one
    // first; a link-local IPv6 one only when nothing else is known, with its interface as
    // scope); nullptr when there is none.
    static std::shared_ptr<OCDevice> deviceFromService(const platform::DnsServiceBrowser::Service& service);

private:
    // One browser's life: reports it posted are delivered only while it is current.
    struct Scan {
        std::atomic<bool> current{true};
    };

    void deliver(const std::shared_ptr<Scan>& scan, const std::shared_ptr<OCDevice>& device, bool online);
    void stopLocked();

    mutable std::mutex lock_;
    std::unique_ptr<platform::DnsServiceBrowser> browser_;
    std::shared_ptr<Scan> scan_;
    std::vector<std::shared_ptr<OCDeviceScannerListener>> listeners_;
};
