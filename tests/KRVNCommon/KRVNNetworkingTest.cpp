/*
 * Checks which address the network watcher picks from a list of interfaces and which notifications
 * it posts when that choice changes, without touching real interfaces. The tests put made-up
 * entries into a fake list, the watcher reads it through a callback, and a recorder notes each
 * notification with its thread. Most watchers get an interval of one hour, so readings happen when
 * a test asks for them; the last test uses 20 ms and leaves the reading to the network thread. The
 * list and the recorder are locked because that thread may use them alongside the test. The fake
 * list has to outlive the watcher that reads it.
 */
#include "KRVNCommon/KRVNNetworking.h"
#include "platform/NotificationCenter.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using Kind = platform::NetworkInterfaces::Kind;
using Address = platform::NetworkInterfaces::Address;
using namespace std::chrono_literals;

namespace {

// Builds an entry that qualifies as it stands: up, running and Ethernet unless told otherwise.
// Tests then spoil one property at a time.
Address entry(const std::string& name, const std::string& address, Kind kind = Kind::Ethernet)
{
    Address a;
    a.interfaceName = name;
    a.address = address;
    // Zeroed first, so text that does not parse leaves the value 0.
    in_addr raw{};
    ::inet_pton(AF_INET, address.c_str(), &raw);
    a.addressValue = ntohl(raw.s_addr);
    a.up = true;
    a.running = true;
    a.kind = kind;
    return a;
}

// Works on its own copy. The plain function pointer accepts only lambdas that capture nothing.
Address with(Address a, void (*change)(Address&))
{
    change(a);
    return a;
}

// The interface list the watcher reads, changed by the test.
struct FakeInterfaces {
    std::mutex mutex;
    // An empty list means no interfaces; nullopt means the list could not be read. The watcher
    // tests use both.
    std::optional<std::vector<Address>> list = std::vector<Address>{};
    void set(std::optional<std::vector<Address>> entries)
    {
        std::lock_guard lock(mutex);
        list = std::move(entries);
    }
    KRVNNetworking::InterfaceSource source()
    {
        // The callback keeps a pointer to this object and returns a copy made under the lock, so a
        // later set() cannot alter a list the watcher is working on.
        return [this] {
            std::lock_guard lock(mutex);
            return list;
        };
    }
};

// Records the watcher's notifications with the thread they came on.
struct Notifications {
    // Passing the watcher as the sender keeps other watchers' notifications out. Delivery on the
    // posting thread makes the recorded id that of the poster.
    explicit Notifications(const KRVNNetworking& watcher)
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
    // Empties only the names; the thread ids keep adding up from construction.
    std::vector<std::string> take()
    {
        std::lock_guard lock(mutex);
        auto result = names;
        names.clear();
        return result;
    }
    std::mutex mutex;
    std::vector<std::string> names;
    std::vector<std::thread::id> threads;
    // Declared last and so destroyed first, before the vectors and the mutex its handlers use.
    std::vector<platform::NotificationCenter::Registration> registrations;
};

} // namespace

TEST(KRVNNetworkingRule, ChoosesTheFirstQualifyingAddressInOrder)
{
    struct Case {
        const char* what;
        std::vector<Address> list;
        std::optional<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"first of two", {entry("eth0", "192.168.1.20"), entry("wlan0", "10.0.0.5", Kind::Wireless)}, "192.168.1.20"},
        {"order, not name", {entry("wlp2s0", "10.0.0.5", Kind::Wireless), entry("enp3s0", "192.168.1.20")}, "10.0.0.5"},
        {"link-local skipped", {entry("eth0", "169.254.3.4"), entry("wlan0", "10.0.0.5", Kind::Wireless)}, "10.0.0.5"},
        {"loopback skipped",
         {with(entry("lo", "127.0.0.1", Kind::Other), [](Address& a) { a.loopback = true; }), entry("eth1", "10.1.1.1")},
         "10.1.1.1"},
        {"point-to-point skipped",
         {with(entry("tun0", "10.8.0.2", Kind::Other), [](Address& a) { a.pointToPoint = true; }),
          entry("eth0", "192.168.0.9")},
         "192.168.0.9"},
        {"bridges and tunnels skipped", {entry("virbr0", "192.168.122.1", Kind::Virtual), entry("eth0", "10.2.0.3")},
         "10.2.0.3"},
        {"down skipped", {with(entry("eth0", "10.0.0.1"), [](Address& a) { a.up = false; }), entry("eth1", "10.0.0.2")},
         "10.0.0.2"},
        {"no carrier skipped",
         {with(entry("eth0", "10.0.0.1"), [](Address& a) { a.running = false; }), entry("eth1", "10.0.0.2")},
         "10.0.0.2"},
        {"only link-local", {entry("eth0", "169.254.3.4")}, std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeInterfaces fake;
        fake.set(c.list);
        // Neither start() nor an update is called, so the getters have to give the right answer by
        // themselves.
        KRVNNetworking watcher(fake.source(), 1h);
        EXPECT_EQ(watcher.wifiIPAddress(), c.expected) << c.what;
        EXPECT_EQ(watcher.wifiAvailable(), c.expected.has_value()) << c.what;
    }
}

// The recorded pattern tells the cases apart: gaining an address gives two address notices and one
// for availability, swapping it gives a single address notice, and losing it gives one of each.
TEST(KRVNNetworkingWatcher, AnnouncesChangesLossAndReturnOfTheAddress)
{
    FakeInterfaces fake;
    fake.set(std::vector<Address>{entry("eth0", "192.168.1.20")});
    KRVNNetworking watcher(fake.source(), 1h);
    Notifications seen(watcher);
    EXPECT_NE(watcher.ownNetworkThread(), std::thread::id());

    watcher.start(); // the first reading: the new address, then the availability flip
    EXPECT_EQ(seen.take(), (std::vector<std::string>{"address", "address", "availability"}));
    watcher.start(); // once only
    // The list is unchanged, so a fresh reading must stay silent.
    watcher.updateWifiIPAddress();
    EXPECT_TRUE(seen.take().empty());

    fake.set(std::vector<Address>{entry("eth0", "192.168.1.21")});
    watcher.updateWifiIPAddress();
    // There was an address before and after, so availability does not flip.
    EXPECT_EQ(seen.take(), (std::vector<std::string>{"address"}));
    EXPECT_EQ(watcher.wifiIPAddress(), "192.168.1.21");

    fake.set(std::nullopt); // the list cannot be read: no address
    watcher.updateWifiIPAddress();
    EXPECT_EQ(seen.take(), (std::vector<std::string>{"address", "availability"}));
    EXPECT_FALSE(watcher.wifiAvailable());
    EXPECT_EQ(watcher.wifiIPAddress(), std::nullopt);

    fake.set(std::vector<Address>{entry("wlan0", "10.0.0.5", Kind::Wireless)});
    watcher.updateWifiIPAddress();
    EXPECT_EQ(seen.take(), (std::vector<std::string>{"address", "address", "availability"}));
    EXPECT_TRUE(watcher.wifiAvailable());
}

TEST(KRVNNetworkingWatcher, AnObserverReadingTheAddressAsItGoesHearsOfTheLossOnce)
{
    FakeInterfaces fake;
    fake.set(std::vector<Address>{entry("eth0", "192.168.1.20")});
    KRVNNetworking watcher(fake.source(), 1h);
    watcher.start();
    // Created after start(), so the notices of the first reading are not recorded.
    Notifications seen(watcher);
    // As the HTTP server does: each address change reads the address again.
    std::vector<std::pair<std::optional<std::string>, bool>> read;
    auto registration = platform::NotificationCenter::defaultCenter().addObserver(
        KRVNNetworking::kWiFiIPAddressChangedNotification,
        [&](const platform::Notification&) { read.emplace_back(watcher.wifiIPAddress(), watcher.wifiAvailable()); },
        platform::NotificationCenter::Delivery::PostingThread, &watcher);

    fake.set(std::vector<Address>{});
    watcher.updateWifiIPAddress();
    EXPECT_EQ(seen.take(), (std::vector<std::string>{"address", "availability"}));
    // The observer already sees no address and no availability during the address notice, although
    // the availability notice comes after it. The single entry shows that reading again announced
    // nothing more.
    EXPECT_EQ(read, (std::vector<std::pair<std::optional<std::string>, bool>>{{std::nullopt, false}}));
}

TEST(KRVNNetworkingWatcher, TheNetworkThreadReadsOnItsOwnAndPostsFromThere)
{
    FakeInterfaces fake;
    KRVNNetworking watcher(fake.source(), 20ms);
    // Registered while the list is still empty, so the first address cannot arrive unrecorded.
    Notifications seen(watcher);
    const std::thread::id networkThread = watcher.ownNetworkThread();
    ASSERT_NE(networkThread, std::thread::id());
    fake.set(std::vector<Address>{entry("eth0", "10.9.8.7")});
    // Waits at most about 3 seconds, 300 rounds of 10 ms, and ends as soon as the network thread
    // has picked up the entry.
    for (int i = 0; i < 300 && !watcher.wifiAvailable(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(watcher.wifiAvailable());
    EXPECT_EQ(watcher.wifiIPAddress(), "10.9.8.7");
    {
        // The network thread may still be adding to the vector.
        std::lock_guard lock(seen.mutex);
        ASSERT_FALSE(seen.threads.empty());
        EXPECT_EQ(seen.threads.front(), networkThread);
    }

    // Work posted to the network loop runs on the network thread.
    std::promise<std::thread::id> ranOn;
    boost::asio::post(watcher.ownNetworkRunLoop(), [&] { ranOn.set_value(std::this_thread::get_id()); });
    auto future = ranOn.get_future();
    // The bounded wait turns a loop that is not running into a failure, where get() alone would
    // hang.
    ASSERT_EQ(future.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(future.get(), networkThread);
}
