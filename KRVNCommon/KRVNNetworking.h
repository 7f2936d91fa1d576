#pragma once

#include "KRVNCommon/KRVNNotificationNames.h"
#include "platform/NetworkInterfaces.h"
#include "platform/SerialQueue.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The device layer's network thread and its watcher of this machine's LAN address.
//
// The network thread runs an Asio io_context for the life of the process; the device
// layer's network work is scheduled on it (networkRunLoop). On it the LAN address is
// re-read every second and the kind of network is logged every 30 s.
//
// The LAN address is the first IPv4 address, in the system's order, of an interface that
// is up with its link running, is neither loopback nor point-to-point, carries Ethernet
// or Wi-Fi (software-only devices such as bridges, tunnels and dummies do not count;
// veth, macvlan and bonds do, as they are a container's or a host's uplink), and whose
// address is not link-local (169.254/16). Interface names do not matter. When no such
// interface has a usable address, a software device that carries the IPv4 default route
// is taken in its place: the machine's LAN address on a bridge (br0 of a host that runs
// virtual machines). A bridge of containers or virtual machines, which carries no default
// route, never is.
//
// Changes are posted directly on the default notification centre, on the thread that
// read them, with the watcher as object: "KRVNNetworkingWiFiIPAddressChangedNotification"
// when the address changes or the availability flips, then
// "KRVNNetworkingWiFiAvailabilityChangedNotification" when the availability flips.
// When no interface qualifies there is no address (wifiIPAddress answers none).
class KRVNNetworking {
public:
    using Address = platform::NetworkInterfaces::Address;
    using InterfaceSource = std::function<std::optional<std::vector<Address>>()>;

    static constexpr const char* kWiFiIPAddressChangedNotification = KRVNNotificationNames::kKRVNNetworkingWiFiIPAddressChangedNotification;
    static constexpr const char* kWiFiAvailabilityChangedNotification =
        KRVNNotificationNames::kKRVNNetworkingWiFiAvailabilityChangedNotification;
    static constexpr const char* kNetworkThreadName = "KorvaneTV Network Thread";

    // The process's watcher; creating it starts the network thread.
    static KRVNNetworking& instance();
    // The network thread of the process's watcher and its io_context; both wait (bounded)
    // until the thread has started.
    static std::thread::id networkThread();
    static boost::asio::io_context& networkRunLoop();

    // A watcher of its own, reading interfaces from the source (tests). Its network
    // thread runs in the network namespace of the creating thread and ends with it.
    explicit KRVNNetworking(InterfaceSource source = &platform::NetworkInterfaces::ipv4Addresses,
                            std::chrono::milliseconds updateInterval = std::chrono::seconds(1));
    ~KRVNNetworking();
    KRVNNetworking(const KRVNNetworking&) = delete;
    KRVNNetworking& operator=(const KRVNNetworking&) = delete;

    // This watcher's network thread and io_context (the class methods above ask the
    // process's watcher).
    std::thread::id ownNetworkThread() const;
    boost::asio::io_context& ownNetworkRunLoop() { return context_; }

    // Starts watching once (one reading at once on the caller's thread); again only after stop().
    void start();
    void stop();
    bool isStarted() const { return started_.load(); }

    // The LAN address, read now when none is known yet; none while there is none.
    std::optional<std::string> wifiIPAddress();
    bool wifiAvailable() const { return wifiAvailable_.load(); }
    // The Wi-Fi network name of the interface carrying the LAN address, when it is Wi-Fi.
    std::optional<std::string> fetchSSIDInfo();
    // Logs the wired interface that carries the LAN address with its host name.
    void printActiveEthernetConnectionDetails();

    // One reading and its notifications (the 1-second timer runs this).
    void updateWifiIPAddress();

private:
    void runNetworkThread();
    struct RepeatingTimer;
    void scheduleRepeating(std::chrono::steady_clock::duration interval, std::function<void()> task);
    std::optional<std::string> findWifiIPAddress();
    void updateWifiAvailability(bool available);
    void getNetWorkInfo();
    std::string getWifiPhysicalMode();
    std::optional<Address> currentInterface();
    // The interfaces that may carry the LAN address, in the order they are tried (see above).
    static std::vector<Address> lanCandidates(const std::vector<Address>& entries);
    void postChange(const char* name);

    InterfaceSource source_;
    std::chrono::milliseconds updateInterval_;
    std::atomic<bool> started_{false};
    std::atomic<bool> wifiAvailable_{false};
    mutable std::mutex stateMutex_;
    std::optional<std::string> wifiIPAddress_;
    std::recursive_mutex updateMutex_; // one reading at a time, notifications included
    std::shared_ptr<void> self_;       // the notifications' object (never owns the watcher)

    boost::asio::io_context context_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::vector<std::unique_ptr<RepeatingTimer>> timers_; // touched on the network thread only
    mutable std::mutex threadMutex_;
    mutable std::condition_variable threadStarted_;
    std::optional<std::thread::id> threadId_;
    // Network-kind logging may look a host name up: it runs on a queue of its own so
    // that the network thread never waits for DNS.
    platform::SerialQueue infoQueue_{"KorvaneTV Network Info"};
    std::thread thread_;
};
