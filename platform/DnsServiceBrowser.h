#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Finds the services of one DNS-SD type (Bonjour) through the system's avahi-daemon and
// resolves each one it finds into its addresses. This program never speaks multicast DNS
// itself: without a daemon nothing is found, and a daemon that starts (or restarts) later
// is picked up without a new browser.
//
// A service is one instance name of the type in a domain on one network interface; seen
// over IPv4 and IPv6 mDNS alike it is still one service, removed when the last of them
// goes. Each newly found service gets one resolution, given up after the resolve limit. A
// resolution asks for the host's IPv4 and IPv6 addresses apart (the daemon answers each
// question with one address, whichever record it meets first) and is reported once: as
// soon as an IPv4 address is known, or else, with the IPv6 addresses found, once the IPv4
// question has failed or the limit has passed. A resolution that finds no address is never
// reported. A removal carries the addresses the service last resolved to (none when it
// never resolved).
//
// Handlers run on the browser's own thread (the first daemon state inside start());
// none runs once the destructor returns. A handler must not destroy its browser.
class DnsServiceBrowser {
public:
    struct SocketAddress {
        int family = 0;   // AF_INET or AF_INET6
        std::string text; // numeric text form, without interface scope
        uint16_t port = 0;
        uint32_t interfaceIndex = 0; // the network interface it was found on; 0: not known

        bool isLinkLocalIPv6() const;
        // The text to connect to: `text`, with the interface as scope ("fe80::1%eth0") for a
        // link-local IPv6 address, which means nothing without one.
        std::string hostText() const;
    };
    struct Service {
        std::string name; // the instance name
        std::string type;
        std::string domain;
        std::vector<SocketAddress> addresses;
    };
    enum class DaemonState {
        Running,     // browsing
        Waiting,     // connected to the system bus; no avahi-daemon there (yet, or any more)
        Unavailable, // the system bus itself cannot be reached: nothing is found
    };
    struct Handlers {
        std::function<void(const Service&)> resolved;
        std::function<void(const Service&)> removed;
        // Each change of the daemon's state, with a reason for the log.
        std::function<void(DaemonState, const std::string& reason)> daemonStateChanged;
    };

    static constexpr std::chrono::milliseconds kDefaultResolveLimit{5000};

    // The address a peer of the service is best reached at: the first IPv4 address, else the
    // first IPv6 address that is not link-local, else the first link-local IPv6 address whose
    // interface is known (connect to its hostText()). Addresses with no text, with port 0 or
    // of another family are never chosen. std::nullopt when none is usable.
    static std::optional<SocketAddress> usableAddress(const std::vector<SocketAddress>& addresses);

    // `domain` empty: the default browsing domains.
    DnsServiceBrowser(std::string type, std::string domain, Handlers handlers,
                      std::chrono::milliseconds resolveLimit = kDefaultResolveLimit);
    ~DnsServiceBrowser();
    DnsServiceBrowser(const DnsServiceBrowser&) = delete;
    DnsServiceBrowser& operator=(const DnsServiceBrowser&) = delete;

    // Starts the browser's thread and its connection to the daemon; once only. False when
    // the system bus cannot be reached (reported as Unavailable too).
    bool start();

    // Resolutions under way (for the log and tests).
    size_t pendingResolutionCount() const { return pendingResolutions_.load(); }

    struct Avahi; // the Avahi side, in the source file alone

private:
    std::unique_ptr<Avahi> avahi_;
    std::atomic<size_t> pendingResolutions_{0};
};

} // namespace platform
