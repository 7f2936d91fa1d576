/*
 * Turns the system's address list into one record per interface that is up. The system reports an
 * entry per address, so entries are merged by name, and the IPv4 addresses are gathered as text on
 * the way.
 */
#include "KRVNDLNA/upnp/UPnPNetworkInterfaces.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

std::vector<UPnPNetworkInterfaces::Interface> UPnPNetworkInterfaces::enumerate(std::string* error)
{
    std::vector<Interface> result;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) {
        if (error) *error = std::strerror(errno);
        return result;
    }
    for (ifaddrs* item = list; item; item = item->ifa_next) {
        if (!item->ifa_name || !(item->ifa_flags & IFF_UP)) continue;
        Interface* entry = nullptr;
        for (auto& existing : result) {
            if (existing.name == item->ifa_name) entry = &existing;
        }
        // The first entry of a name sets the flags; later ones only add addresses. The pointer
        // into the vector is looked up anew for each entry, since push_back may move the records.
        if (!entry) {
            Interface fresh;
            fresh.name = item->ifa_name;
            fresh.up = true;
            fresh.loopback = item->ifa_flags & IFF_LOOPBACK;
            fresh.pointToPoint = item->ifa_flags & IFF_POINTOPOINT;
            fresh.multicast = item->ifa_flags & IFF_MULTICAST;
            fresh.broadcast = item->ifa_flags & IFF_BROADCAST;
            result.push_back(std::move(fresh));
            entry = &result.back();
        }
        // An entry may carry no address at all, hence the null test.
        if (item->ifa_addr && item->ifa_addr->sa_family == AF_INET) {
            char text[INET_ADDRSTRLEN] = {};
            const auto* address = reinterpret_cast<const sockaddr_in*>(item->ifa_addr);
            if (inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) entry->addresses.emplace_back(text);
        }
    }
    freeifaddrs(list);
    return result;
}
