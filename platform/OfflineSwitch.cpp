/*
 * Tells hosts of this machine and its local network from others, and holds libcurl transfers to
 * that boundary while an environment variable is set. A URL goes to hostOf, where libcurl's own
 * parser finds the host, and then to isLocalHost, which compares the text with numeric ranges and
 * asks no DNS. allowsURL applies this before a request; restrictTransfer installs two callbacks
 * that repeat it while the transfer resolves names and opens sockets. No state is kept between
 * calls.
 */
#include "platform/OfflineSwitch.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <memory>

namespace platform {
namespace {

bool isLocalIPv4(uint32_t address) // host byte order
{
    const auto in = [address](uint32_t network, int bits) {
        const uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
        return (address & mask) == network;
    };
    return in(0x7F000000, 8) ||  // 127/8, this machine
           in(0x0A000000, 8) ||  // 10/8
           in(0xAC100000, 12) || // 172.16/12
           in(0xC0A80000, 16) || // 192.168/16
           in(0xA9FE0000, 16);   // 169.254/16, link-local
}

bool isLocalIPv6(const in6_addr& address)
{
    const uint8_t* bytes = address.s6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&address) || IN6_IS_ADDR_LINKLOCAL(&address)) {
        return true;
    }
    if ((bytes[0] & 0xFE) == 0xFC) { // fc00::/7, unique local
        return true;
    }
    if (IN6_IS_ADDR_V4MAPPED(&address)) {
        uint32_t v4 = 0;
        std::memcpy(&v4, bytes + 12, sizeof v4);
        return isLocalIPv4(ntohl(v4));
    }
    return false;
}

std::string hostOf(const std::string& url)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    // With no flags libcurl rejects a URL without a scheme. The empty host returned for a failure
    // is not local, so such a URL is refused while the switch is on.
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return {};
    }
    char* host = nullptr;
    if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) {
        return {};
    }
    std::string text = host;
    curl_free(host);
    return text;
}

// Before each resolution of a transfer's host (libcurl asks also for numeric ones): a
// name outside this machine is refused, its DNS query would leave it. The transfer's URL
// is the one about to be fetched, a redirect's target included.
int checkResolve(void*, void*, void* transfer)
{
    char* url = nullptr;
    // A nonzero result makes libcurl fail the transfer, so an unreadable URL counts as a refusal.
    if (curl_easy_getinfo(static_cast<CURL*>(transfer), CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) {
        return 1;
    }
    return OfflineSwitch::isLocalHost(hostOf(url)) ? 0 : 1;
}

// Called for each socket a transfer opens (redirects too), before it connects: none for an
// address outside the local network.
curl_socket_t openLocalSocket(void*, curlsocktype, curl_sockaddr* address)
{
    char text[INET6_ADDRSTRLEN] = {};
    bool local = false;
    // The address becomes text so that isLocalHost stays the single rule; other address families
    // leave local false.
    if (address->family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address->addr);
        local = ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) && OfflineSwitch::isLocalHost(text);
    } else if (address->family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address->addr);
        local = ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) && OfflineSwitch::isLocalHost(text);
    }
    if (!local) {
        return CURL_SOCKET_BAD;
    }
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

} // namespace

bool OfflineSwitch::isOn()
{
    const char* value = std::getenv(kEnvironmentVariable);
    return value && (std::strcmp(value, "1") == 0 || std::strcmp(value, "YES") == 0);
}

bool OfflineSwitch::isLocalHost(const std::string& given)
{
    std::string host = given;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    // inet_pton takes no zone, so "fe80::1%eth0" is tested as "fe80::1".
    if (const size_t zone = host.find('%'); zone != std::string::npos) {
        host.erase(zone);
    }
    // Accepted by its text alone; on a restricted transfer openLocalSocket still checks the
    // address it resolved to.
    if (host == "localhost") {
        return true;
    }
    in_addr v4{};
    if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
        return isLocalIPv4(ntohl(v4.s_addr));
    }
    in6_addr v6{};
    if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
        return isLocalIPv6(v6);
    }
    return false; // a name: its lookup would leave the machine
}

bool OfflineSwitch::allowsURL(const std::string& url)
{
    return !isOn() || isLocalHost(hostOf(url));
}

std::string OfflineSwitch::refusal(const std::string& url)
{
    const std::string host = hostOf(url);
    return "not requested: " + (host.empty() ? std::string("the URL") : host) +
           " lies outside the local network and " + kEnvironmentVariable + " is set";
}

void OfflineSwitch::restrictTransfer(void* curlEasy)
{
    // The switch is read here, not in the callbacks, so this has to run before the transfer
    // starts.
    if (!curlEasy || !isOn()) {
        return;
    }
    CURL* easy = static_cast<CURL*>(curlEasy);
    curl_easy_setopt(easy, CURLOPT_RESOLVER_START_FUNCTION, &checkResolve);
    curl_easy_setopt(easy, CURLOPT_RESOLVER_START_DATA, easy);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &openLocalSocket);
}

} // namespace platform
