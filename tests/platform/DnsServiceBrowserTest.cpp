// Which of a resolved service's addresses a peer is reached at, and the text to connect to.
#include "platform/DnsServiceBrowser.h"

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/socket.h>

using platform::DnsServiceBrowser;
using Address = DnsServiceBrowser::SocketAddress;

namespace {

// Gives a real interface index, so that a scoped address can be expected to end in "%lo". It is 0
// when no interface has that name, which the first test rules out.
uint32_t loopbackIndex()
{
    return ::if_nametoindex("lo");
}

} // namespace

// The pairs in both orders show that the kind of address decides, not its place in the list.
TEST(DnsServiceBrowserTest, UsableAddressPrefersIPv4ThenGlobalIPv6ThenScopedLinkLocal)
{
    const uint32_t lo = loopbackIndex();
    ASSERT_NE(lo, 0u);
    struct Case {
        const char* what;
        std::vector<Address> addresses;
        const char* host; // hostText() of the choice; nullptr: none usable
        uint16_t port;
    };
    // An entry must be usable before its rank counts: in the port 0 case the IPv4 address is
    // passed over and fe80::1%lo on port 8010 wins. A link-local address with interface index 0 is
    // unusable, as nothing says which link it is on, while a global one needs no index.
    const std::vector<Case> cases = {
        {"IPv4 only", {{AF_INET, "10.99.0.2", 8009, lo}}, "10.99.0.2", 8009},
        {"link-local IPv6 then IPv4", {{AF_INET6, "fe80::1", 8009, lo}, {AF_INET, "10.99.0.2", 8009, lo}}, "10.99.0.2", 8009},
        {"IPv4 then link-local IPv6", {{AF_INET, "10.99.0.2", 8009, lo}, {AF_INET6, "fe80::1", 8009, lo}}, "10.99.0.2", 8009},
        {"global IPv6 then IPv4", {{AF_INET6, "2001:db8::2", 8009, lo}, {AF_INET, "10.99.0.2", 8009, lo}}, "10.99.0.2", 8009},
        {"only link-local IPv6, with its interface", {{AF_INET6, "fe80::1", 8009, lo}}, "fe80::1%lo", 8009},
        {"only link-local IPv6, interface unknown", {{AF_INET6, "fe80::1", 8009, 0}}, nullptr, 0},
        {"link-local then global IPv6", {{AF_INET6, "fe80::1", 8009, lo}, {AF_INET6, "2001:db8::2", 8009, lo}}, "2001:db8::2", 8009},
        {"global IPv6 only", {{AF_INET6, "2001:db8::2", 8009, 0}}, "2001:db8::2", 8009},
        {"IPv4 on port 0 skipped", {{AF_INET, "10.99.0.2", 0, lo}, {AF_INET6, "fe80::1", 8010, lo}}, "fe80::1%lo", 8010},
        {"no text, other family skipped", {{AF_INET, "", 8009, lo}, {AF_UNIX, "/run/x", 8009, lo}}, nullptr, 0},
        {"nothing", {}, nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto chosen = DnsServiceBrowser::usableAddress(c.addresses);
        // A null host means that no choice is expected, so the checks that read the chosen address
        // are skipped.
        if (!c.host) {
            EXPECT_FALSE(chosen.has_value());
            continue;
        }
        ASSERT_TRUE(chosen.has_value());
        EXPECT_EQ(chosen->hostText(), c.host);
        EXPECT_EQ(chosen->port, c.port);
    }
}

TEST(DnsServiceBrowserTest, OnlyLinkLocalIPv6TextCarriesItsInterface)
{
    const uint32_t lo = loopbackIndex();
    const struct {
        Address address;
        const char* host;
    } cases[] = {
        {{AF_INET6, "fe80::1", 8009, lo}, "fe80::1%lo"},
        {{AF_INET6, "fe80::1", 8009, 999999}, "fe80::1%999999"}, // an interface gone: its number
        {{AF_INET6, "fe80::1", 8009, 0}, "fe80::1"},
        {{AF_INET6, "2001:db8::2", 8009, lo}, "2001:db8::2"},
        {{AF_INET6, "ff02::fb", 8009, lo}, "ff02::fb"},
        {{AF_INET, "169.254.1.1", 8009, lo}, "169.254.1.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address.text);
        EXPECT_EQ(c.address.hostText(), c.host);
    }
}
