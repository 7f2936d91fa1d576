/*
 * Supplies discovery tests with fixture text, a delegate that collects reports, and a search
 * answer built from its parts. The delegate's callbacks append under one mutex and wake any
 * waiter. A test first calls waitFor and then takes copies under the same mutex, since further
 * reports may still be coming in.
 */
#pragma once

#include "KRVNDLNA/receivers/samsung-lg/DiscoveryProviderDelegate.h"
#include "KRVNDLNA/receivers/samsung-lg/SSDPDiscoveryProvider.h"
#include "tests/support/BesideExecutable.h"
#include "tests/support/RealTimeWait.h"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace tavtest {

// A missing file gives an empty string rather than a failure, so a wrong name shows up only in the
// test's later checks.
inline std::string lgFixture(const std::string& name)
{
    std::ifstream file(tavtest::besideExecutable(TAV_LG_FIXTURES) + "/" + name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// What a discovery reported, from whichever thread; tests wait for it in real time.
class DiscoveryRecorder : public DiscoveryProviderDelegate {
public:
    void didFindWebOSService(const ServiceDescription& service) override
    {
        std::lock_guard lock(mutex_);
        found.push_back(service);
        changed_.notify_all();
    }
    void didLoseWebOSService(const ServiceDescription& service) override
    {
        std::lock_guard lock(mutex_);
        lost.push_back(service);
        changed_.notify_all();
    }
    // Waits until at least n found (and m lost) services were reported.
    bool waitFor(size_t foundCount, size_t lostCount = 0,
                 std::chrono::milliseconds timeout = tavtest::kRealTimeWaitLimit)
    {
        std::unique_lock lock(mutex_);
        // The counts are totals since the recorder was made, as the lists are never cleared: after
        // one find, waiting for a second needs 2, not 1. Returns false when the time runs out.
        return changed_.wait_for(lock, timeout,
                                 [&] { return found.size() >= foundCount && lost.size() >= lostCount; });
    }
    std::vector<ServiceDescription> foundCopy()
    {
        std::lock_guard lock(mutex_);
        return found;
    }
    std::vector<ServiceDescription> lostCopy()
    {
        std::lock_guard lock(mutex_);
        return lost;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ServiceDescription> found;
    std::vector<ServiceDescription> lost;
};

// A search answer as a webOS TV sends it.
inline std::string searchAnswer(const std::string& usn, const std::string& location,
                                const std::string& st = SSDPDiscoveryProvider::kServiceFilter)
{
    // The empty line at the end closes the headers; there is no body. Passing another st makes an
    // answer for a different service.
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=1800\r\nEXT:\r\nLOCATION: " + location +
           "\r\nSERVER: WebOS/4.1.0 UPnP/1.0\r\nST: " + st + "\r\nUSN: " + usn + "\r\n\r\n";
}

} // namespace tavtest
