#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// The system's IPv4 interface addresses (getifaddrs), in the system's order, with what
// kind of device carries each one. Everything is read in the network namespace of the
// calling thread.
class NetworkInterfaces {
public:
    enum class Kind {
        Ethernet, // an Ethernet-framed device that is not a software-only one
        Wireless, // a Wi-Fi device
        Virtual,  // bridges, tunnels, dummies and other software devices
        Other,    // loopback, point-to-point links, anything not Ethernet-framed
    };

    struct Address {
        std::string interfaceName;
        std::string address; // dotted decimal
        std::string netmask; // dotted decimal, empty when unknown
        uint32_t addressValue = 0; // host byte order
        uint32_t netmaskValue = 0; // host byte order
        bool up = false;
        bool running = false; // the link has carrier
        bool loopback = false;
        bool pointToPoint = false;
        // The interface carries an IPv4 default route (of the main routing table).
        bool defaultRoute = false;
        Kind kind = Kind::Other;
    };

    struct WirelessInfo {
        std::optional<std::string> ssid; // none when not associated or withheld
        double bitRateMbps = 0;
        std::string protocol; // e.g. "IEEE 802.11"
    };

    // Every IPv4 address of every interface; none when the list cannot be read.
    static std::optional<std::vector<Address>> ipv4Addresses();
    // The interfaces that carry an IPv4 default route, as the calling thread's namespace
    // routes (none when the table cannot be read).
    static std::vector<std::string> defaultRouteInterfaces();
    // The kind of the named interface.
    static Kind kindOf(const std::string& interfaceName);
    // The driver that runs the interface ("e1000e", "iwlwifi", "veth", "bridge"…), if known.
    static std::optional<std::string> driverOf(const std::string& interfaceName);
    // Wi-Fi details of the interface; none when it is not a Wi-Fi device.
    static std::optional<WirelessInfo> wirelessInfo(const std::string& interfaceName);
    // The host name of an IPv4 address by reverse lookup; the error code of getnameinfo
    // on failure (second member).
    static std::pair<std::string, int> hostNameOf(const std::string& address);
};

} // namespace platform
