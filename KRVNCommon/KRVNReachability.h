#pragma once

#include <string>

// Whether a URL's host is this machine or on its local network.
class KRVNReachability {
public:
    // True when the host (name or address) resolves to an IPv4 address inside the subnet
    // of an interface of this machine that is up, or to one of this machine's addresses.
    static bool isLocalNetworkURL(const std::string& url);
    // True when the host resolves to an address of this machine (loopback included).
    static bool isLocalURL(const std::string& url);

    // The host part of a URL ("http://user@host:80/x" gives "host"); empty when there is none.
    static std::string hostOfURL(const std::string& url);
};
