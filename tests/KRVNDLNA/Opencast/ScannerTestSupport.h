/*
 * Copies the fields of each device a scanner reports as online or offline into a list guarded by a
 * mutex, so that a test can read the list while callbacks still arrive on another thread. Both
 * callbacks go through note(), which also keeps the thread they came on.
 */
#pragma once

#include "KRVNDLNA/Opencast/OCDevice.h"
#include "KRVNDLNA/Opencast/OCDeviceScanner.h"

#include "platform/VirtualMainLoop.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tavtest {

// A scanner listener that writes down what it is told, and whether on the main loop.
class ScannerRecorder : public OCDeviceScannerListener {
public:
    struct Report {
        bool online;
        std::string address;
        uint32_t port;
        std::string name;
        bool onMain;
    };

    void deviceDidComeOnline(const std::shared_ptr<OCDevice>& device) override { note(true, device); }
    void deviceDidGoOffline(const std::shared_ptr<OCDevice>& device) override { note(false, device); }

    std::vector<Report> reports() const
    {
        std::lock_guard guard(mutex_);
        return reports_;
    }
    size_t count(bool online) const
    {
        size_t n = 0;
        // reports() returns a copy taken under the lock, so the loop runs with the mutex free.
        for (const auto& report : reports()) n += report.online == online ? 1 : 0;
        return n;
    }

private:
    void note(bool online, const std::shared_ptr<OCDevice>& device)
    {
        std::lock_guard guard(mutex_);
        reports_.push_back({online, device->ipAddress(), device->servicePort(), device->friendlyName(),
                            platform::MainLoop::onMainThread()});
    }

    mutable std::mutex mutex_;
    std::vector<Report> reports_;
};

} // namespace tavtest
