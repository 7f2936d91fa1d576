// The LAN address rule on real interfaces, in a network namespace of the test's own with
// veth pairs named as on real machines (eth0, wlan0) and a bridge. Needs root.
#include "KRVNCommon/KRVNNetworking.h"
#include "KRVNCommon/KRVNReachability.h"
#include "platform/NetworkInterfaces.h"
#include "platform/NotificationCenter.h"

#include "tests/support/ChildProcess.h"
#include "tests/support/LogReader.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using Kind = platform::NetworkInterfaces::Kind;

namespace {

const std::string ipTool = "/usr/sbin/ip";

bool ip(const std::string& ns, const std::string& command)
{
    std::vector<std::string> args = {ipTool, "-n", ns};
    size_t start = 0;
    while (start < command.size()) {
        const size_t end = command.find(' ', start);
        args.push_back(command.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? command.size() : end + 1;
    }
    const bool ok = runChild(args).status == 0;
    EXPECT_TRUE(ok) << "ip -n " << ns << " " << command;
    return ok;
}

class KRVNNetworkingNamespaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root for network namespaces";
        }
        ns = "tavnet" + std::to_string(::getpid());
        ASSERT_EQ(runChild({ipTool, "netns", "add", ns}).status, 0);
        created = true;
        ASSERT_TRUE(ip(ns, "link set lo up"));
        // This thread enters the namespace; threads it starts from now on live there too.
        previous = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        const int target = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(previous, 0);
        ASSERT_GE(target, 0);
        ASSERT_EQ(::setns(target, CLONE_NEWNET), 0);
        ::close(target);
    }
    void TearDown() override
    {
        if (previous >= 0) {
            EXPECT_EQ(::setns(previous, CLONE_NEWNET), 0);
            ::close(previous);
        }
        if (created) {
            runChild({ipTool, "netns", "del", ns});
        }
    }
    std::string ns;
    bool created = false;
    int previous = -1;
};

struct Seen {
    explicit Seen(const KRVNNetworking& watcher)
    {
        for (const char* name : {KRVNNetworking::kWiFiIPAddressChangedNotification,
                                 KRVNNetworking::kWiFiAvailabilityChangedNotification}) {
            registrations.push_back(platform::NotificationCenter::defaultCenter().addObserver(
                name,
                [this](const platform::Notification& n) {
                    std::lock_guard lock(mutex);
                    names.push_back(n.name == KRVNNetworking::kWiFiIPAddressChangedNotification ? "address"
                                                                                                  : "availability");
                    threads.push_back(std::this_thread::get_id());
                },
                platform::NotificationCenter::Delivery::PostingThread, &watcher));
        }
    }
    // Waits (bounded) until `count` notifications came, then a little more for strays.
    std::vector<std::string> take(size_t count)
    {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(mutex);
                if (names.size() >= count) {
                    break;
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        std::this_thread::sleep_for(250ms);
        std::lock_guard lock(mutex);
        auto result = names;
        names.clear();
        return result;
    }
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<std::thread::id> threads;
    std::vector<platform::NotificationCenter::Registration> registrations;
};

} // namespace

TEST_F(KRVNNetworkingNamespaceTest, AddressRuleOrderRemovalAndNotificationsOnRealInterfaces)
{
    // A bridge with an address comes first in the system's order, then eth0 with a
    // link-local address, then wlan0.
    ASSERT_TRUE(ip(ns, "link add br0 type bridge"));
    ASSERT_TRUE(ip(ns, "addr add 192.168.50.1/24 dev br0"));
    ASSERT_TRUE(ip(ns, "link add eth0 type veth peer name eth0p"));
    ASSERT_TRUE(ip(ns, "link add wlan0 type veth peer name wlan0p"));
    ASSERT_TRUE(ip(ns, "addr add 169.254.3.4/16 dev eth0"));
    ASSERT_TRUE(ip(ns, "addr add 10.0.0.5/24 dev wlan0"));
    for (const char* link : {"br0", "eth0", "eth0p", "wlan0", "wlan0p"}) {
        ASSERT_TRUE(ip(ns, std::string("link set ") + link + " up"));
    }
    // A bridge without a running port has no carrier; give it one so that only its
    // kind keeps it out.
    ASSERT_TRUE(ip(ns, "link add brport type veth peer name brpeer"));
    ASSERT_TRUE(ip(ns, "link set brport master br0"));
    ASSERT_TRUE(ip(ns, "link set brport up"));
    ASSERT_TRUE(ip(ns, "link set brpeer up"));

    EXPECT_EQ(platform::NetworkInterfaces::kindOf("br0"), Kind::Virtual);
    bool bridgeActive = false;
    for (int i = 0; i < 100 && !bridgeActive; ++i) {
        for (const auto& entry : platform::NetworkInterfaces::ipv4Addresses().value_or(
                 std::vector<platform::NetworkInterfaces::Address>{})) {
            bridgeActive = bridgeActive || (entry.interfaceName == "br0" && entry.up && entry.running);
        }
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(bridgeActive); // so only its kind keeps it out
    EXPECT_EQ(platform::NetworkInterfaces::kindOf("eth0"), Kind::Ethernet);
    EXPECT_EQ(platform::NetworkInterfaces::kindOf("lo"), Kind::Other);

    KRVNNetworking watcher(&platform::NetworkInterfaces::ipv4Addresses, 100ms);
    Seen seen(watcher);
    EXPECT_EQ(seen.take(3), (std::vector<std::string>{"address", "address", "availability"}));
    EXPECT_EQ(watcher.wifiIPAddress(), "10.0.0.5"); // not the bridge, not link-local
    {
        std::lock_guard lock(seen.mutex);
        for (const auto& thread : seen.threads) {
            EXPECT_EQ(thread, watcher.ownNetworkThread());
        }
    }

    // A routable address on eth0 comes before wlan0 in the system's order.
    ASSERT_TRUE(ip(ns, "addr add 192.168.1.20/24 dev eth0"));
    EXPECT_EQ(seen.take(1), (std::vector<std::string>{"address"}));
    EXPECT_EQ(watcher.wifiIPAddress(), "192.168.1.20");

    // Removal is noticed.
    ASSERT_TRUE(ip(ns, "addr del 192.168.1.20/24 dev eth0"));
    EXPECT_EQ(seen.take(1), (std::vector<std::string>{"address"}));
    EXPECT_EQ(watcher.wifiIPAddress(), "10.0.0.5");

    // wlan0 loses its link: no address at all, not the last one seen.
    ASSERT_TRUE(ip(ns, "link set wlan0p down"));
    EXPECT_EQ(seen.take(2), (std::vector<std::string>{"address", "availability"}));
    EXPECT_FALSE(watcher.wifiAvailable());
    EXPECT_EQ(watcher.wifiIPAddress(), std::nullopt);

    ASSERT_TRUE(ip(ns, "link set wlan0p up"));
    EXPECT_EQ(seen.take(3), (std::vector<std::string>{"address", "address", "availability"}));
    EXPECT_EQ(watcher.wifiIPAddress(), "10.0.0.5");

    // The address has no name (no name server is reachable from here): the details are
    // logged all the same, and that is no error. Offline, no name is asked for at all.
    for (const bool offline : {false, true}) {
        SCOPED_TRACE(offline ? "offline" : "online");
        if (!offline) ::unsetenv("TAVRIMO_OFFLINE");
        tavtest::LogReader log;
        watcher.printActiveEthernetConnectionDetails();
        ::setenv("TAVRIMO_OFFLINE", "1", 1);
        const std::string details =
            "Found Wired ethernet network interface \"wlan0\" with ipAddress \"10.0.0.5\" network hostname \"";
        EXPECT_EQ(log.count(offline ? details + "\"" : details), 1u) << log.sinceStart();
        EXPECT_EQ(log.count("error in getnameinfo"), 0u) << log.sinceStart();
    }

    // Local and local-network hosts, judged in this namespace.
    EXPECT_TRUE(KRVNReachability::isLocalURL("http://10.0.0.5:8080/x"));
    EXPECT_TRUE(KRVNReachability::isLocalURL("http://127.0.0.1/"));
    EXPECT_FALSE(KRVNReachability::isLocalURL("http://10.0.0.99/"));
    EXPECT_TRUE(KRVNReachability::isLocalNetworkURL("http://10.0.0.99:8060/query"));
    EXPECT_FALSE(KRVNReachability::isLocalNetworkURL("http://8.8.8.8/"));
}

// A desktop that runs virtual machines keeps its LAN address on a bridge (br0, with the
// Ethernet port enslaved) that carries the default route: that address is the LAN address
// while no Ethernet or Wi-Fi interface has one. The virtual machines' own bridge, with a
// running port too but without the default route, never is.
TEST_F(KRVNNetworkingNamespaceTest, ABridgeCarryingTheDefaultRouteHoldsTheLANAddressWhenNoInterfaceDoes)
{
    ASSERT_TRUE(ip(ns, "link add virbr0 type bridge"));
    ASSERT_TRUE(ip(ns, "addr add 192.168.122.1/24 dev virbr0"));
    ASSERT_TRUE(ip(ns, "link add vnet0 type veth peer name vnet0p"));
    ASSERT_TRUE(ip(ns, "link set vnet0 master virbr0"));
    ASSERT_TRUE(ip(ns, "link add br0 type bridge"));
    ASSERT_TRUE(ip(ns, "link add eth0 type veth peer name eth0p"));
    ASSERT_TRUE(ip(ns, "link set eth0 master br0"));
    ASSERT_TRUE(ip(ns, "addr add 10.20.0.7/24 dev br0"));
    ASSERT_TRUE(ip(ns, "link add wlan0 type veth peer name wlan0p"));
    for (const char* link : {"virbr0", "vnet0", "vnet0p", "br0", "eth0", "eth0p", "wlan0", "wlan0p"}) {
        ASSERT_TRUE(ip(ns, std::string("link set ") + link + " up"));
    }
    ASSERT_TRUE(ip(ns, "route add default via 10.20.0.1 dev br0"));
    EXPECT_EQ(platform::NetworkInterfaces::defaultRouteInterfaces(), std::vector<std::string>{"br0"});
    // Both bridges run (a port each), so only the route tells them apart.
    bool running = false;
    for (int i = 0; i < 100 && !running; ++i) {
        int bridges = 0;
        for (const auto& entry : platform::NetworkInterfaces::ipv4Addresses().value_or(
                 std::vector<platform::NetworkInterfaces::Address>{})) {
            if ((entry.interfaceName == "br0" || entry.interfaceName == "virbr0") && entry.up && entry.running) {
                EXPECT_EQ(entry.kind, Kind::Virtual);
                EXPECT_EQ(entry.defaultRoute, entry.interfaceName == "br0");
                ++bridges;
            }
        }
        running = bridges == 2;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(running);

    KRVNNetworking watcher(&platform::NetworkInterfaces::ipv4Addresses, 100ms);
    Seen seen(watcher);
    EXPECT_EQ(seen.take(3), (std::vector<std::string>{"address", "address", "availability"}));
    EXPECT_EQ(watcher.wifiIPAddress(), "10.20.0.7");

    // An address on the Wi-Fi interface comes first; gone again, the bridge's is back.
    ASSERT_TRUE(ip(ns, "addr add 10.0.0.5/24 dev wlan0"));
    EXPECT_EQ(seen.take(1), (std::vector<std::string>{"address"}));
    EXPECT_EQ(watcher.wifiIPAddress(), "10.0.0.5");
    ASSERT_TRUE(ip(ns, "addr del 10.0.0.5/24 dev wlan0"));
    EXPECT_EQ(seen.take(1), (std::vector<std::string>{"address"}));
    EXPECT_EQ(watcher.wifiIPAddress(), "10.20.0.7");

    // Without the default route neither bridge holds the LAN address.
    ASSERT_TRUE(ip(ns, "route del default via 10.20.0.1 dev br0"));
    EXPECT_EQ(seen.take(2), (std::vector<std::string>{"address", "availability"}));
    EXPECT_EQ(watcher.wifiIPAddress(), std::nullopt);
}
