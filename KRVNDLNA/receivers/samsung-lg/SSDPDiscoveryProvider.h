#pragma once

#include "KRVNDLNA/receivers/samsung-lg/DiscoveryProviderDelegate.h"
#include "KRVNDLNA/receivers/samsung-lg/SSDPSocketListener.h"
#include "KRVNDLNA/receivers/samsung-lg/ServiceDescription.h"
#include "platform/HttpClient.h"
#include "platform/MainLoop.h"

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

// Finds LG webOS televisions by their second-screen service. Every 10 s it searches for
// "urn:lge-com:service:webos-second-screen:1" (from a port of its own at 0, 1, 1, 2 and 2 s,
// and from port 1900 at 0 s), listens to the answers and to announcements, loads the device
// description of each new television and reports it once to its delegate; a goodbye
// reports the television lost.
//
// Timers run on the main loop; datagrams are handled on the listeners' network thread and
// descriptions complete on the HTTP client's thread, so the delegate hears from those.
// Descriptions are loaded only from http URLs on the answering host's own address, at
// most 10 at a time, each bounded in time and size; a failed load is tried again at the
// television's next answer. What strangers can make it keep is bounded: kMaxDescribing
// descriptions loading or waiting (kMaxDescribingPerHost of one host) and kMaxFound
// services found or loading (kMaxFoundPerHost of one host); an answer beyond is dropped,
// the first of a run told in the log. Held by shared_ptr.
class SSDPDiscoveryProvider : public SocketListenerDelegate,
                              public std::enable_shared_from_this<SSDPDiscoveryProvider> {
public:
    static constexpr const char* kServiceFilter = "urn:lge-com:service:webos-second-screen:1";
    static constexpr const char* kServiceId = "webOS TV";
    static constexpr const char* kMulticastAddress = "239.255.255.250";
    static constexpr uint16_t kSsdpPort = 1900;
    static constexpr uint16_t kSecondScreenPort = 3001;
    static constexpr auto kRefreshInterval = std::chrono::seconds(10);
    static constexpr size_t kMaxConcurrentLoads = 10;
    static constexpr size_t kMaxDescribing = 64;
    static constexpr size_t kMaxDescribingPerHost = 16;
    static constexpr size_t kMaxFound = 256;
    static constexpr size_t kMaxFoundPerHost = 16;

    using ListenerFactory = std::function<std::shared_ptr<SSDPSocketListener>(const std::string& address, int64_t port)>;
    struct Options {
        platform::MainLoop* loop = nullptr;   // default: the process's main loop
        platform::HttpClient* http = nullptr; // default: the shared client
        ListenerFactory makeListener;         // default: listeners on the network thread
        std::chrono::milliseconds descriptionTimeout{10'000};
        size_t maxDescriptionBytes = 1u << 20;
        // Reads a loaded description into its record; default: readDescription().
        std::function<bool(const std::string& xml, ServiceDescription& record)> readDescription;
    };

    static std::shared_ptr<SSDPDiscoveryProvider> init();
    static std::shared_ptr<SSDPDiscoveryProvider> init(Options options);
    ~SSDPDiscoveryProvider() override;
    SSDPDiscoveryProvider(const SSDPDiscoveryProvider&) = delete;
    SSDPDiscoveryProvider& operator=(const SSDPDiscoveryProvider&) = delete;

    // Runs one search cycle at once and one every 10 s; nothing when already running.
    void startDiscovery();
    // Cancels the cycle, the delayed sends and the description loads, closes and drops both
    // listeners and forgets every service. No delegate call.
    void stopDiscovery();
    bool isRunning() const;

    void setDelegate(std::weak_ptr<DiscoveryProviderDelegate> delegate);

    // Every datagram of both listeners.
    void socket(SSDPSocketListener& listener, const std::vector<uint8_t>& data, const std::string& fromAddress) override;

    // The search request, byte for byte.
    static std::string searchRequest();
    // The UUID in a USN ("uuid:<UUID>::<type>" or "uuid:<UUID>"); empty when there is none.
    static std::string uuidFromUSN(const std::string& usn);
    // The step of a description load that reads the television's device description: its
    // names, the whole text and the services of the device and its embedded devices go into
    // the record. False (the record untouched) for a text that is no XML with a root device.
    static bool readDescription(const std::string& xml, ServiceDescription& record);

    std::shared_ptr<SSDPSocketListener> searchSocket() const;
    std::shared_ptr<SSDPSocketListener> multicastSocket() const;
    // The reported services by UUID, and the UUIDs whose description is loading.
    std::map<std::string, ServiceDescription> foundServices() const;
    std::vector<std::string> describingUUIDs() const;

private:
    explicit SSDPDiscoveryProvider(Options options);

    void searchCycle();
    void sendSearch(const std::shared_ptr<SSDPSocketListener>& listener);
    void sendLater(std::chrono::milliseconds delay);
    std::shared_ptr<SSDPSocketListener> openListener(int64_t port);
    void handleAnswer(const std::string& uuid, const std::string& type, const std::string& location,
                      const std::string& fromAddress);
    void reportLost(const ServiceDescription& lost);
    // Whether a new television at the address may be described (under the lock); logs the
    // first refusal of a run.
    bool hasRoomLocked(const std::string& uuid, const std::string& address);
    void loadDescription(const std::string& uuid, const std::string& url);
    void startQueuedLoads();
    void didLoadDescription(uint64_t generation, const std::string& uuid, const platform::HttpResponse& response);
    std::shared_ptr<DiscoveryProviderDelegate> currentDelegate() const;

    Options options_;
    platform::MainLoop& loop_;
    platform::HttpClient& http_;

    mutable std::mutex mutex_; // everything below
    bool running_ = false;
    uint64_t generation_ = 0; // grows at every stop: older loads report nothing
    platform::MainLoop::TimerId refreshTimer_ = 0;
    std::set<platform::MainLoop::TimerId> delayedSends_;
    std::shared_ptr<SSDPSocketListener> searchSocket_;
    std::shared_ptr<SSDPSocketListener> multicastSocket_;
    std::map<std::string, ServiceDescription> found_;
    std::map<std::string, ServiceDescription> hello_; // description loading
    std::deque<std::pair<std::string, std::string>> queuedLoads_; // UUID, URL
    std::set<platform::HttpClient::RequestId> runningLoads_; // to cancel at stop
    size_t loadsInFlight_ = 0;
    std::weak_ptr<DiscoveryProviderDelegate> delegate_;
    static constexpr size_t kMaxRefusedLocations = 64;
    std::set<std::string> refusedLocations_; // logged already
    bool refusing_ = false; // an answer was dropped for want of room since the last was taken
};
