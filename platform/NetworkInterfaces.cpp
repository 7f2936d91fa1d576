/*
 * Collects what the kernel knows about the machine's IPv4 interfaces: addresses from getifaddrs,
 * default routes from the route table under /proc, and device kind, driver and Wi-Fi details
 * through ioctls on a short-lived datagram socket. ipv4Addresses() joins these, opening one socket
 * and reading the routes once for the whole list, while the queries for a single interface open a
 * socket per call. Nothing is kept between calls, so they need no order and each answer reflects
 * the moment of asking. Reverse lookup stands apart and goes through the system resolver.
 */
#include "platform/NetworkInterfaces.h"

// <net/if.h> must come before the kernel headers, which then leave its types alone.
#include <net/if.h>

#include <arpa/inet.h>
#include <cstring>
#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/if_arp.h>
#include <linux/sockios.h>
#include <linux/wireless.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <memory>
#include <sstream>

namespace platform {
namespace {

// A datagram socket for interface ioctls, in the calling thread's network namespace.
class IoctlSocket {
public:
    // The descriptor is negative when the socket cannot be opened; nothing is thrown, so users of
    // fd() have to allow for that.
    IoctlSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {}
    ~IoctlSocket()
    {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    // Not copyable, since two owners would close the same descriptor.
    IoctlSocket(const IoctlSocket&) = delete;
    IoctlSocket& operator=(const IoctlSocket&) = delete;
    int fd() const { return fd_; }

private:
    int fd_;
};

bool copyName(const std::string& name, char (&target)[IFNAMSIZ])
{
    // IFNAMSIZ counts the terminating zero, so a name of 15 characters fits and one of 16 is
    // refused rather than cut, as a cut name could match another interface.
    if (name.empty() || name.size() >= IFNAMSIZ) {
        return false;
    }
    std::memset(target, 0, IFNAMSIZ);
    std::memcpy(target, name.data(), name.size());
    return true;
}

std::optional<std::string> driverWithSocket(int fd, const std::string& name)
{
    ifreq request{};
    if (!copyName(name, request.ifr_name)) {
        return std::nullopt;
    }
    ethtool_drvinfo info{};
    info.cmd = ETHTOOL_GDRVINFO;
    // The kernel writes its answer through this pointer, so info has to outlive the ioctl.
    request.ifr_data = reinterpret_cast<char*>(&info);
    if (::ioctl(fd, SIOCETHTOOL, &request) != 0) {
        return std::nullopt;
    }
    // Ends the text inside the fixed array even if the driver name fills it, before it is read as
    // a C string.
    info.driver[sizeof info.driver - 1] = '\0';
    return std::string(info.driver);
}

bool isWirelessWithSocket(int fd, const std::string& name)
{
    iwreq request{};
    if (!copyName(name, request.ifr_name)) {
        return false;
    }
    // Only devices with wireless extensions answer this request, so its success is the whole test
    // and the returned name is not looked at.
    return ::ioctl(fd, SIOCGIWNAME, &request) == 0;
}

// Software devices that never carry the machine's own link to the local network.
// Container uplinks (veth, macvlan, ipvlan) and bonds do, so they count as Ethernet.
bool isSoftwareOnlyDriver(const std::string& driver)
{
    static const std::array<const char*, 14> drivers = {"bridge", "tun", "dummy", "vxlan", "geneve", "openvswitch",
                                                        "vrf", "ifb", "nlmon", "vboxnet", "vmnet", "gre", "ip_gre",
                                                        "ipip"};
    // The match is on the whole name: "bridge" is found, while "veth" is not and so stays
    // Ethernet.
    for (const char* known : drivers) {
        if (driver == known) {
            return true;
        }
    }
    return false;
}

// Narrows the kind down step by step, and the order matters: Wi-Fi devices usually report Ethernet
// framing too, so they have to be recognised before the hardware type is checked.
NetworkInterfaces::Kind kindWithSocket(int fd, const std::string& name)
{
    if (fd < 0) {
        return NetworkInterfaces::Kind::Other;
    }
    if (isWirelessWithSocket(fd, name)) {
        return NetworkInterfaces::Kind::Wireless;
    }
    ifreq request{};
    if (!copyName(name, request.ifr_name) || ::ioctl(fd, SIOCGIFHWADDR, &request) != 0) {
        return NetworkInterfaces::Kind::Other;
    }
    if (request.ifr_hwaddr.sa_family != ARPHRD_ETHER) {
        return NetworkInterfaces::Kind::Other;
    }
    // Reached only by Ethernet-framed devices. A tap device with the driver "tun" becomes Virtual
    // here; a device whose driver cannot be read counts as Ethernet.
    const auto driver = driverWithSocket(fd, name);
    if (driver && isSoftwareOnlyDriver(*driver)) {
        return NetworkInterfaces::Kind::Virtual;
    }
    return NetworkInterfaces::Kind::Ethernet;
}

// Takes the address as the socket structures hold it, in network byte order; a value already
// passed through ntohl() would come out reversed on a little-endian machine.
std::string dotted(uint32_t networkOrder)
{
    char text[INET_ADDRSTRLEN] = {};
    in_addr address{};
    address.s_addr = networkOrder;
    ::inet_ntop(AF_INET, &address, text, sizeof text);
    return text;
}

// The IPv4 routing table of the calling thread's network namespace (a thread may have
// entered another one than its process's).
constexpr const char* kRouteTable = "/proc/thread-self/net/route";
// A route's flag: it is in use (RTF_UP).
constexpr unsigned long kRouteUp = 0x0001;

} // namespace

// Keeps the table's order and names each interface once, even if it has several default routes
// with different metrics. An unreadable table fails the first read and gives an empty list.
std::vector<std::string> NetworkInterfaces::defaultRouteInterfaces()
{
    std::vector<std::string> interfaces;
    std::ifstream table(kRouteTable);
    std::string line;
    std::getline(table, line); // the column names
    while (std::getline(table, line)) {
        // Iface Destination Gateway Flags RefCnt Use Metric Mask ...
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, refCount, use, metric, mask;
        // All eight columns up to the mask must be present; a shorter line is skipped.
        if (!(fields >> name >> destination >> gateway >> flags >> refCount >> use >> metric >> mask)) {
            continue;
        }
        unsigned long flagBits = 0;
        try {
            // The flags are hexadecimal without a prefix: "0003" gives 3, whose lowest bit marks
            // the route as in use.
            flagBits = std::stoul(flags, nullptr, 16);
        } catch (const std::exception&) {
            continue;
        }
        if (destination == "00000000" && mask == "00000000" && (flagBits & kRouteUp) != 0 &&
            std::find(interfaces.begin(), interfaces.end(), name) == interfaces.end()) {
            interfaces.push_back(name);
        }
    }
    return interfaces;
}

std::optional<std::vector<NetworkInterfaces::Address>> NetworkInterfaces::ipv4Addresses()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) {
        return std::nullopt;
    }
    // Frees the list on every way out, including an exception while the result is built.
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> owner(list, ::freeifaddrs);
    IoctlSocket socket;
    const std::vector<std::string> routed = defaultRouteInterfaces();
    std::vector<Address> result;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        // getifaddrs also lists entries of other families and entries without an address. An
        // interface with two IPv4 addresses yields two results.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name) {
            continue;
        }
        Address address;
        address.interfaceName = entry->ifa_name;
        const uint32_t raw = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
        address.address = dotted(raw);
        address.addressValue = ntohl(raw);
        if (entry->ifa_netmask && entry->ifa_netmask->sa_family == AF_INET) {
            const uint32_t mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
            address.netmask = dotted(mask);
            address.netmaskValue = ntohl(mask);
        }
        address.up = (entry->ifa_flags & IFF_UP) != 0;
        address.running = (entry->ifa_flags & IFF_RUNNING) != 0;
        address.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
        address.pointToPoint = (entry->ifa_flags & IFF_POINTOPOINT) != 0;
        address.defaultRoute = std::find(routed.begin(), routed.end(), address.interfaceName) != routed.end();
        // Loopback and point-to-point links are settled by their flags, without asking the device.
        address.kind = (address.loopback || address.pointToPoint) ? Kind::Other
                                                                  : kindWithSocket(socket.fd(), address.interfaceName);
        result.push_back(std::move(address));
    }
    return result;
}

NetworkInterfaces::Kind NetworkInterfaces::kindOf(const std::string& interfaceName)
{
    IoctlSocket socket;
    return kindWithSocket(socket.fd(), interfaceName);
}

std::optional<std::string> NetworkInterfaces::driverOf(const std::string& interfaceName)
{
    IoctlSocket socket;
    if (socket.fd() < 0) {
        return std::nullopt;
    }
    return driverWithSocket(socket.fd(), interfaceName);
}

std::optional<NetworkInterfaces::WirelessInfo> NetworkInterfaces::wirelessInfo(const std::string& interfaceName)
{
    IoctlSocket socket;
    iwreq request{};
    // Answering SIOCGIWNAME is what makes the interface a Wi-Fi device here; the failures further
    // down only leave single fields unset.
    if (socket.fd() < 0 || !copyName(interfaceName, request.ifr_name) ||
        ::ioctl(socket.fd(), SIOCGIWNAME, &request) != 0) {
        return std::nullopt;
    }
    WirelessInfo info;
    request.u.name[IFNAMSIZ - 1] = '\0';
    info.protocol = request.u.name;

    // One byte longer than the length given to the kernel and zeroed, so the text stays
    // terminated.
    std::array<char, IW_ESSID_MAX_SIZE + 1> essid{};
    iwreq essidRequest{};
    // The result needs no check, because the same name was already copied successfully above.
    copyName(interfaceName, essidRequest.ifr_name);
    essidRequest.u.essid.pointer = essid.data();
    essidRequest.u.essid.length = IW_ESSID_MAX_SIZE;
    if (::ioctl(socket.fd(), SIOCGIWESSID, &essidRequest) == 0 && essidRequest.u.essid.length > 0) {
        // The length is clamped to the buffer, and the string is built from it because an SSID may
        // contain zero bytes.
        const size_t length = std::min<size_t>(essidRequest.u.essid.length, IW_ESSID_MAX_SIZE);
        info.ssid = std::string(essid.data(), length);
    }

    // A fresh request each time, since the answers share one union and would overwrite each other.
    iwreq rateRequest{};
    copyName(interfaceName, rateRequest.ifr_name);
    if (::ioctl(socket.fd(), SIOCGIWRATE, &rateRequest) == 0) {
        // The kernel reports bits per second: 866700000 becomes 866.7.
        info.bitRateMbps = static_cast<double>(rateRequest.u.bitrate.value) / 1e6;
    }
    return info;
}

std::pair<std::string, int> NetworkInterfaces::hostNameOf(const std::string& address)
{
    sockaddr_in socketAddress{};
    socketAddress.sin_family = AF_INET;
    // Only dotted decimal passes; other text is refused with EAI_NONAME, without a lookup.
    if (::inet_pton(AF_INET, address.c_str(), &socketAddress.sin_addr) != 1) {
        return {"", EAI_NONAME};
    }
    char host[NI_MAXHOST] = {};
    // May block while the resolver works. With no flags set, an address without a name succeeds
    // and yields its numeric text.
    const int error = ::getnameinfo(reinterpret_cast<const sockaddr*>(&socketAddress), sizeof socketAddress, host,
                                    sizeof host, nullptr, 0, 0);
    if (error != 0) {
        return {"", error};
    }
    return {host, 0};
}

} // namespace platform
