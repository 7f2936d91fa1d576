/*
 * Takes the host out of a URL, resolves it to IPv4 addresses and compares these with the machine's
 * interfaces. One matching address among several is enough. A host that is missing or has no IPv4
 * address counts as not local. The lookup through getaddrinfo can block, so callers should not be
 * on a thread that must stay responsive.
 */
#include "KRVNCommon/KRVNReachability.h"

#include "platform/NetworkInterfaces.h"
#include "platform/OfflineSwitch.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <vector>

namespace {

// The host's IPv4 addresses in host byte order (a literal is taken as it is).
std::vector<uint32_t> resolve(const std::string& host)
{
    std::vector<uint32_t> result;
    // A name of another machine is looked up through DNS, outside the local network.
    if (host.empty() || (platform::OfflineSwitch::isOn() && !platform::OfflineSwitch::isLocalHost(host))) {
        return result;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) {
        return result;
    }
    std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(list, ::freeaddrinfo);
    for (addrinfo* entry = list; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET && entry->ai_addr) {
            // Host byte order puts the first byte of the address on top, as the shift in
            // isLoopback needs.
            result.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr));
        }
    }
    return result;
}

bool isLoopback(uint32_t address) { return (address >> 24) == 127; }

} // namespace

std::string KRVNReachability::hostOfURL(const std::string& url)
{
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        return "";
    }
    size_t start = scheme + 3;
    const size_t end = url.find_first_of("/?#", start);
    std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // The last '@' ends the user part, so "a@b@host" gives "host".
    const size_t at = authority.rfind('@');
    if (at != std::string::npos) {
        authority.erase(0, at + 1);
    }
    // Handled before the port is cut off, because an IPv6 literal has colons of its own. Without
    // its brackets it still resolves to nothing, as resolve asks for IPv4 only.
    if (!authority.empty() && authority.front() == '[') {
        const size_t close = authority.find(']');
        return close == std::string::npos ? "" : authority.substr(1, close - 1);
    }
    const size_t colon = authority.find(':');
    return colon == std::string::npos ? authority : authority.substr(0, colon);
}

bool KRVNReachability::isLocalURL(const std::string& url)
{
    const auto addresses = resolve(hostOfURL(url));
    if (addresses.empty()) {
        return false;
    }
    const auto interfaces = platform::NetworkInterfaces::ipv4Addresses();
    for (uint32_t address : addresses) {
        if (isLoopback(address)) {
            return true;
        }
        // Without an interface list the loop goes on, since a later address may still be loopback.
        if (!interfaces) {
            continue;
        }
        // Interfaces that are down count here too, unlike in isLocalNetworkURL.
        for (const auto& entry : *interfaces) {
            if (entry.addressValue == address) {
                return true;
            }
        }
    }
    return false;
}

bool KRVNReachability::isLocalNetworkURL(const std::string& url)
{
    const auto addresses = resolve(hostOfURL(url));
    if (addresses.empty()) {
        return false;
    }
    const auto interfaces = platform::NetworkInterfaces::ipv4Addresses();
    for (uint32_t address : addresses) {
        if (isLoopback(address)) {
            return true;
        }
        if (!interfaces) {
            continue;
        }
        for (const auto& entry : *interfaces) {
            if (!entry.up) {
                continue;
            }
            if (entry.addressValue == address ||
                (entry.netmaskValue != 0 && (entry.addressValue & entry.netmaskValue) == (address & entry.netmaskValue))) {
                return true;
            }
        }
    }
    return false;
}
