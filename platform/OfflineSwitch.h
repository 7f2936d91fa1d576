#pragma once

#include <string>

namespace platform {

// The switch that keeps the program inside this machine and its local network:
// TAVRIMO_OFFLINE set to "1" or "YES" (the test suite sets it for every test process).
// While it is on, no request leaves for the maker's services or any other host outside
// the local network, and no name is looked up through DNS: the fetchers refuse every URL
// whose host is not a numeric address of this machine or of a private, link-local or
// unique-local network ("localhost" counts as this machine), also behind a redirect.
class OfflineSwitch {
public:
    static constexpr const char* kEnvironmentVariable = "TAVRIMO_OFFLINE";

    // Read at every call (tests switch it).
    static bool isOn();
    // Whether a request to the URL may be made now: always while the switch is off.
    static bool allowsURL(const std::string& url);
    // Whether the host (a name, a dotted IPv4 address or an IPv6 address, bracketed or
    // not) is this machine or a numeric address of a local network.
    static bool isLocalHost(const std::string& host);
    // The error of a refused request: names the host and the switch.
    static std::string refusal(const std::string& url);
    // On a libcurl transfer (CURL*), while the switch is on: no name resolution at all, and
    // no connection to an address outside the local network (redirects included).
    static void restrictTransfer(void* curlEasy);
};

} // namespace platform
