// Second-screen discovery without a network: the search cycle on virtual time with
// recording listeners, and datagrams handed to the provider as its listeners would,
// with descriptions served on loopback.
#include "KRVNDLNA/receivers/samsung-lg/SSDPDiscoveryProvider.h"
#include "KRVNDLNA/receivers/samsung-lg/ServiceDescription.h"
#include "platform/VirtualMainLoop.h"

#include "tests/KRVNDLNA/receivers/samsung-lg/DiscoveryTestSupport.h"
#include "tests/fakes/FakeUPnPDevice.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

using namespace tavtest;
using namespace std::chrono_literals;

namespace {

// Copied into a std::string so that the test datagrams below can be joined to it with plus. The
// golden search text in the cycle test spells its ST value out in full instead.
const std::string kFilter = SSDPDiscoveryProvider::kServiceFilter;

// Two records that differ only in lastDetection are equal and hash alike. The device slot does
// take part: the table below shows that filling it on one side makes the records unequal.
TEST(ServiceDescription, EqualityIgnoresLastDetectionAndDevice)
{
    ServiceDescription a = ServiceDescription::initWithAddress("10.0.0.7", "abc-123");
    a.serviceId = "webOS TV";
    a.port = 3001;
    a.type = kFilter;
    a.friendlyName = "Living room";
    a.commandURL = "http://10.0.0.7:1234/desc.xml";
    a.serviceList = nlohmann::json::array({{{"serviceType", {{"text", kFilter}}}}});
    a.locationResponseHeaders = {{"Content-Type", "text/xml"}};
    ServiceDescription b = a;
    b.lastDetection = a.lastDetection + 100;
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.hash(), b.hash());
    // Unordered containers use the std::hash specialisation, so it has to agree with the member
    // function.
    EXPECT_EQ(std::hash<ServiceDescription>()(a), a.hash());

    // One field change with the name printed when the comparison misses it. A plain function
    // pointer is enough because the lambdas in the table capture nothing.
    struct Change {
        const char* what;
        void (*apply)(ServiceDescription&);
    };
    const Change changes[] = {
        {"address", [](ServiceDescription& d) { d.address = "10.0.0.8"; }},
        {"port", [](ServiceDescription& d) { d.port = 3000; }},
        {"friendlyName", [](ServiceDescription& d) { d.friendlyName.clear(); }},
        {"version", [](ServiceDescription& d) { d.version = "1"; }},
        {"commandURL", [](ServiceDescription& d) { d.commandURL = "http://10.0.0.7:1/"; }},
        {"serviceList", [](ServiceDescription& d) { d.serviceList = nlohmann::json(); }},
        {"headers", [](ServiceDescription& d) { d.locationResponseHeaders["Server"] = "webOS"; }},
        {"device", [](ServiceDescription& d) { d.device = std::make_shared<int>(1); }},
    };
    // Each round starts from a fresh copy of the base record, so exactly one field differs at a
    // time. A field dropped from the comparison then fails under its own name instead of hiding
    // behind an earlier change.
    for (const auto& change : changes) {
        ServiceDescription other = a;
        change.apply(other);
        EXPECT_FALSE(a == other) << change.what;
    }

    // A copy keeps everything compared except the device slot, and is stamped anew.
    a.device = std::make_shared<int>(7);
    // An old stamp makes the next check certain: a copy that kept the original's time would show
    // 1.0, and two fresh stamps could be too close to tell apart.
    a.lastDetection = 1.0;
    const ServiceDescription copied = a.copy();
    EXPECT_EQ(copied.device, nullptr);
    EXPECT_GT(copied.lastDetection, 1.0);
    // The copy has an empty device slot and the slot counts in equality, so the original's must be
    // emptied before the two can match.
    a.device = nullptr;
    EXPECT_EQ(copied, a);
}

// Writes a record to JSON and reads it back, once without and once with a port. What the JSON form
// leaves out has to come back empty, and the remaining compared fields unchanged.
TEST(ServiceDescription, JSONFormCarriesTheIdentityOnly)
{
    ServiceDescription record = ServiceDescription::initWithAddress("10.0.0.7", "abc-123");
    record.serviceId = "webOS TV";
    record.type = kFilter;
    record.modelName = "LG TV";
    record.commandURL = "http://10.0.0.7:1234/desc.xml";
    record.locationXML = "<root/>";
    record.serviceList = nlohmann::json::array({nlohmann::json::object()});
    record.locationResponseHeaders = {{"Server", "webOS"}};

    struct Case {
        uint64_t port;
        bool hasPort;
    };
    // Port 0 stands for no port: the key is left out and reading the object back gives 0 again.
    // Port 3001 is written and returns as 3001.
    for (const Case c : {Case{0, false}, Case{3001, true}}) {
        record.port = c.port;
        const nlohmann::json object = record.toJSONObject();
        EXPECT_EQ(object.contains("port"), c.hasPort) << c.port;
        if (c.hasPort) {
            EXPECT_EQ(object["port"], 3001);
        }
        EXPECT_EQ(object["address"], "10.0.0.7");
        EXPECT_EQ(object["commandURL"], "http://10.0.0.7:1234/desc.xml");
        // The record above never sets friendlyName, so its place in this list shows that an unset
        // name adds no key. The XML, the service list and the headers were filled in and are still
        // left out.
        for (const char* left : {"locationXML", "serviceList", "locationResponseHeaders", "lastDetection", "device",
                                 "friendlyName"})
            EXPECT_FALSE(object.contains(left)) << left;

        const ServiceDescription back = ServiceDescription::initWithJSONObject(object);
        EXPECT_EQ(back.port, c.port);
        // Checked by itself because equality ignores lastDetection, so the comparison below would
        // not notice a wrong value.
        EXPECT_EQ(back.lastDetection, 0);
        // The expected result is the record minus the three filled fields that the JSON form
        // drops. A new compared field that is not written to JSON would have to be cleared here
        // too.
        ServiceDescription identity = record;
        identity.locationXML.clear();
        identity.serviceList = nlohmann::json();
        identity.locationResponseHeaders.clear();
        EXPECT_EQ(back, identity);
    }
}

// A listener that only records what it is asked to send, and when.
class RecordingListener : public SSDPSocketListener {
public:
    // One recorded datagram. The local port tells the two listeners apart, since both write to the
    // same list, and the time counts from the start of the test's loop.
    struct Send {
        int64_t fromPort;
        std::string bytes;
        std::string to;
        uint16_t toPort;
        std::chrono::nanoseconds at;
    };
    RecordingListener(int64_t port, boost::asio::io_context& io, platform::VirtualMainLoop& loop,
                      std::vector<Send>& sends)
        : SSDPSocketListener(SSDPDiscoveryProvider::kMulticastAddress, port, io), loop_(loop), sends_(sends)
    {
    }
    // Reports success without opening a socket, so the provider carries on as if it were listening
    // while nothing reaches the network.
    bool open() override { return true; }
    void sendData(const std::vector<uint8_t>& data, const std::string& to, uint16_t toPort) override
    {
        // The virtual clock starts at one second, so that second is taken off: a send at loop time
        // 2 s is stored as 1 s, and the first search as 0.
        sends_.push_back({port(), std::string(data.begin(), data.end()), to, toPort,
                          std::chrono::nanoseconds(loop_.clock().nowNanos() - 1'000'000'000)});
    }

private:
    // Both references point to members of the fixture. They stay valid because the provider that
    // holds the listeners is a local of the test body and goes before the fixture does.
    platform::VirtualMainLoop& loop_;
    std::vector<Send>& sends_;
};

// Runs the search timers on virtual time. Advancing the loop fires the due sends, and the
// listeners append them to one shared list, which keeps their order across both ports.
class SearchCycle : public ::testing::Test {
protected:
    std::shared_ptr<SSDPDiscoveryProvider> makeProvider()
    {
        SSDPDiscoveryProvider::Options options;
        options.loop = &loop;
        options.http = &http;
        // The provider calls this for each socket it wants. Counting the calls lets a test see
        // whether listeners are reused between cycles and made anew after a stop.
        options.makeListener = [this](const std::string& address, int64_t port) {
            EXPECT_EQ(address, "239.255.255.250");
            ++listenersMade;
            return std::make_shared<RecordingListener>(port, io, loop, sends);
        };
        return SSDPDiscoveryProvider::init(options);
    }
    // Sends as (time in ms, local port) pairs.
    std::vector<std::pair<long, int64_t>> schedule() const
    {
        std::vector<std::pair<long, int64_t>> out;
        for (const auto& send : sends)
            out.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(send.at).count(), send.fromPort);
        return out;
    }

    platform::VirtualMainLoop loop; // starts at 1 s
    boost::asio::io_context io;
    platform::HttpClient http;
    std::vector<RecordingListener::Send> sends;
    int listenersMade = 0;
};

// Checks the whole timetable, the exact request text, and that a stop leaves nothing behind. The
// 25 seconds take in the cycles begun at 0, 10 and 20 s, which makes 18 sends; the next one is due
// at 30 s.
TEST_F(SearchCycle, SixSearchesEveryTenSecondsFromTheSearchPortAndPort1900)
{
    auto provider = makeProvider();
    provider->startDiscovery();
    provider->startDiscovery(); // a second start adds no chain
    loop.advance(25s);

    // A cycle sends once from each port at its start, then twice from the search port after one
    // second and twice after two. Local port 0 is the search listener, which leaves the choice of
    // port to the system.
    const std::vector<std::pair<long, int64_t>> oneCycle = {{0, 0}, {0, 1900}, {1000, 0}, {1000, 0}, {2000, 0}, {2000, 0}};
    std::vector<std::pair<long, int64_t>> expected;
    // Shifts the single cycle by each start: the entry at 1000 ms in the cycle begun at 10,000 ms
    // is expected at 11,000 ms.
    for (long start : {0L, 10'000L, 20'000L})
        for (auto [at, port] : oneCycle) expected.emplace_back(start + at, port);
    EXPECT_EQ(schedule(), expected);
    // Three cycles and a repeated start still share the same two listeners.
    EXPECT_EQ(listenersMade, 2);

    // Compared byte for byte, so header order, the quotes around the MAN value and the closing
    // blank line all count.
    const std::string golden = "M-SEARCH * HTTP/1.1\r\n"
                               "HOST: 239.255.255.250:1900\r\n"
                               "MAN: \"ssdp:discover\"\r\n"
                               "MX: 5\r\n"
                               "ST: urn:lge-com:service:webos-second-screen:1\r\n"
                               "\r\n";
    for (const auto& send : sends) {
        EXPECT_EQ(send.bytes, golden);
        EXPECT_EQ(send.to, "239.255.255.250");
        EXPECT_EQ(send.toPort, 1900);
    }

    // Stopped half-way through a cycle: the delayed sends and the cycle go with it.
    loop.advance(5s + 500ms);
    // The clock now stands at 30.5 s. The cycle begun at 30 s has sent its first two searches,
    // making 20, and its other four are still waiting for 31 and 32 s.
    const size_t before = sends.size();
    provider->stopDiscovery();
    EXPECT_FALSE(provider->isRunning());
    EXPECT_EQ(provider->searchSocket(), nullptr);
    // An empty queue shows that the delayed sends were cancelled, not merely left to find a
    // stopped provider when they fire.
    EXPECT_EQ(loop.pendingCount(), 0u);
    loop.advance(30s);
    EXPECT_EQ(sends.size(), before);

    // Started again: one fresh chain with fresh listeners.
    provider->startDiscovery();
    // Two seconds just reach the last sends of one cycle. Exactly six more means that the old
    // chain did not come back to life beside the new one.
    loop.advance(2s);
    EXPECT_EQ(sends.size(), before + 6);
    EXPECT_EQ(listenersMade, 4);
}

// Datagrams handed to the provider as its listeners hand them, from 127.0.0.1, with
// descriptions served there.
class Datagrams : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The handler shares holdDescriptions and failNext with the test body, so both sides take
        // the mutex around them.
        tv.setHandler([this](const FakeUPnPDevice::Request& request) {
            FakeUPnPDevice::Answer answer;
            std::lock_guard lock(mutex);
            answer.waitForGate = holdDescriptions;
            // Counts down the failures still to be given: with failNext at 1 the first request
            // gets a 404 and the second gets the description.
            if (failNext > 0) {
                --failNext;
                answer.status = 404;
                answer.body = "<html>no</html>";
                return answer;
            }
            answer.body = request.path == "/nested.xml" ? lgFixture("webos-description-nested.xml")
                                                         : lgFixture("webos-description.xml");
            answer.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""}};
            return answer;
        });
        // No listener factory is set because these tests do not start discovery; they pass
        // datagrams straight to the provider's receiving method.
        SSDPDiscoveryProvider::Options options;
        options.loop = &loop;
        options.http = &http;
        provider = SSDPDiscoveryProvider::init(options);
        provider->setDelegate(recorder);
    }
    // The fixture lets go of its provider before opening the gate, so descriptions still held back
    // are not released into a provider in use. The gate opens before the stop so that no answer is
    // left waiting on it.
    void TearDown() override
    {
        provider.reset();
        tv.releaseGate();
        tv.stop();
    }
    // The listener only fills the argument that the receiving method expects and is not opened.
    // The sender address matters: a description is loaded only when the host in its Location is
    // that same address.
    void hear(const std::string& datagram, const std::string& from = "127.0.0.1")
    {
        auto listener = SSDPSocketListener::initWithAddress("0.0.0.0", 0, io);
        provider->socket(*listener, std::vector<uint8_t>(datagram.begin(), datagram.end()), from);
    }
    std::string location(const std::string& path = "/desc.xml") const { return tv.baseUrl() + path; }

    platform::VirtualMainLoop loop;
    boost::asio::io_context io;
    platform::HttpClient http;
    FakeUPnPDevice tv;
    std::mutex mutex;
    bool holdDescriptions = false;
    int failNext = 0;
    // Declared after the loop and the HTTP client, which it was given as plain pointers, so that
    // they outlive it.
    std::shared_ptr<SSDPDiscoveryProvider> provider;
    std::shared_ptr<DiscoveryRecorder> recorder = std::make_shared<DiscoveryRecorder>();
};

// Takes the list of UUIDs being described as the sign that a datagram was accepted. It is read
// right after each datagram, so the decision has to be made within the receiving call.
TEST_F(Datagrams, OnlyAnswersAndAnnouncementsOfTheServiceWithAUUIDStartADescription)
{
    {
        std::lock_guard lock(mutex);
        // With the answers held back, an accepted UUID stays in the describing list long enough to
        // be seen; otherwise a quick load could finish before the check.
        holdDescriptions = true;
    }
    const std::string loc = location();
    const std::string usn = "uuid:abc-123::" + kFilter;
    // Starts with a line break to end the header before it and finishes with the blank line, so a
    // case needs to supply only its first line and the headers that differ.
    const std::string rest = "\r\nLOCATION: " + loc + "\r\nUSN: " + usn + "\r\n\r\n";
    struct Case {
        const char* name;
        std::string datagram;
        std::string uuid; // empty: ignored
    };
    // The last case gives its length explicitly because its first byte is NUL, which would
    // otherwise end the string at once.
    const Case cases[] = {
        {"search answer", searchAnswer(usn, loc), "abc-123"},
        {"answer header names in lower case",
         "HTTP/1.1 200 OK\r\nlocation: " + loc + "\r\nst: " + kFilter + "\r\nusn: " + usn + "\r\n\r\n", "abc-123"},
        {"status 404", "HTTP/1.1 404 Not Found\r\nST: " + kFilter + rest, ""},
        {"another search target", searchAnswer(usn, loc, "urn:schemas-upnp-org:device:MediaRenderer:1"), ""},
        {"a search of another host",
         "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 5\r\nST: " + kFilter + rest,
         ""},
        {"alive announcement", "NOTIFY * HTTP/1.1\r\nNT: " + kFilter + "\r\nNTS: ssdp:alive" + rest, "abc-123"},
        {"announcement of another type",
         "NOTIFY * HTTP/1.1\r\nNT: upnp:rootdevice\r\nNTS: ssdp:alive" + rest, ""},
        {"USN without a type", searchAnswer("uuid:abc-123", loc), "abc-123"},
        {"USN with an empty UUID", searchAnswer("uuid:::", loc), ""},
        {"USN of three characters", searchAnswer("abc", loc), ""},
        {"no USN", "HTTP/1.1 200 OK\r\nLOCATION: " + loc + "\r\nST: " + kFilter + "\r\n\r\n", ""},
        {"no Location", "HTTP/1.1 200 OK\r\nST: " + kFilter + "\r\nUSN: " + usn + "\r\n\r\n", ""},
        {"header not complete", "HTTP/1.1 200 OK\r\nST " + kFilter, ""},
        {"not HTTP at all", std::string("\x00\x01\xff garbage", 12), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new provider for each case, because abc-123 from an accepted one would still be
        // loading and would show up in the cases that expect nothing. The options are given by
        // position, so reordering the members of Options changes what these values set.
        provider = SSDPDiscoveryProvider::init({&loop, &http, {}, 10s, 1u << 20});
        provider->setDelegate(recorder);
        hear(c.datagram);
        const auto describing = provider->describingUUIDs();
        if (c.uuid.empty()) {
            EXPECT_TRUE(describing.empty());
        } else {
            EXPECT_EQ(describing, std::vector<std::string>{c.uuid});
        }
    }
    // The prefix goes and the cut is made at the last double colon, so an earlier one stays in the
    // UUID. By the same rule "uuid:::" leaves an empty UUID, which is ignored above.
    EXPECT_EQ(SSDPDiscoveryProvider::uuidFromUSN("uuid:abc-123::urn:a::urn:b"), "abc-123::urn:a");
}

// Follows one television through found, lost and found again, with repeated datagrams at each of
// the first two stages.
TEST_F(Datagrams, ATelevisionIsDescribedOnceReportedOnceAndLostOnGoodbye)
{
    const std::string answer = searchAnswer("uuid:abc-123::" + kFilter, location());
    // These five arrive before the record is known to be found, the next five after it. Neither a
    // UUID being loaded nor one already found may start another load.
    for (int i = 0; i < 5; ++i) hear(answer);
    ASSERT_TRUE(recorder->waitFor(1));
    for (int i = 0; i < 5; ++i) hear(answer);
    // Real time, not virtual: it gives an unwanted second request the chance to reach the fake
    // television before the count.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(tv.countRequests("GET", "/desc.xml"), 1u);
    ASSERT_EQ(recorder->foundCopy().size(), 1u);

    const ServiceDescription found = recorder->foundCopy()[0];
    EXPECT_EQ(found.UUID, "abc-123");
    EXPECT_EQ(found.address, "127.0.0.1");
    EXPECT_EQ(found.port, 3001u);
    EXPECT_EQ(found.serviceId, "webOS TV");
    EXPECT_EQ(found.type, kFilter);
    EXPECT_EQ(found.friendlyName, "[LG] webOS TV OLED55");
    EXPECT_EQ(found.manufacturer, "LG Electronics");
    EXPECT_EQ(found.modelName, "LG TV");
    EXPECT_EQ(found.modelNumber, "1.0");
    EXPECT_EQ(found.modelDescription, "LG WebOSTV");
    EXPECT_EQ(found.commandURL, location());
    EXPECT_EQ(found.locationXML, lgFixture("webos-description.xml"));
    ASSERT_EQ(found.serviceList.size(), 1u);
    EXPECT_EQ(found.serviceList[0]["serviceType"]["text"], kFilter);
    EXPECT_EQ(found.locationResponseHeaders.at("Content-Type"), "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(provider->foundServices().size(), 1u);

    // A goodbye carries no Location, so the record to drop is found by the UUID in its USN alone.
    const auto goodbye = [&](const std::string& uuid) {
        return "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: " + kFilter +
               "\r\nNTS: ssdp:byebye\r\nUSN: uuid:" + uuid + "::" + kFilter + "\r\n\r\n";
    };
    // Neither an unknown UUID nor a second goodbye for the same one may produce a report, so the
    // three datagrams lead to a single loss.
    hear(goodbye("someone-else"));
    hear(goodbye("abc-123"));
    hear(goodbye("abc-123"));
    ASSERT_TRUE(recorder->waitFor(1, 1));
    ASSERT_EQ(recorder->lostCopy().size(), 1u);
    const ServiceDescription lost = recorder->lostCopy()[0];
    EXPECT_EQ(lost, found);
    EXPECT_TRUE(provider->foundServices().empty());

    // Back again: described anew, here with its second-screen service on an embedded device.
    hear(searchAnswer("uuid:abc-123::" + kFilter, location("/nested.xml")));
    // The recorder's counts run on over the whole test: two found and one lost, with the new
    // record at index 1.
    ASSERT_TRUE(recorder->waitFor(2, 1));
    const ServiceDescription again = recorder->foundCopy()[1];
    EXPECT_EQ(again.friendlyName, "Bedroom TV");
    // Services of the embedded device are listed together with the outer ones, and the
    // second-screen service comes last of the three.
    ASSERT_EQ(again.serviceList.size(), 3u);
    EXPECT_EQ(again.serviceList[2]["serviceType"]["text"], kFilter);
}

TEST_F(Datagrams, AFailedDescriptionIsLoadedAgainAtTheNextAnswer)
{
    {
        std::lock_guard lock(mutex);
        failNext = 1;
    }
    const std::string answer = searchAnswer("uuid:abc-123::" + kFilter, location());
    hear(answer);
    ASSERT_TRUE(tv.waitForRequests(1, "GET", "/desc.xml"));
    // The request reaching the television does not mean that the provider has dealt with the 404
    // yet. Polls for up to two seconds (200 times 10 ms), because an answer heard while the UUID
    // is still listed would be taken for a repeat and start no load.
    for (int i = 0; i < 200 && !provider->describingUUIDs().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(provider->describingUUIDs().empty());
    EXPECT_TRUE(recorder->foundCopy().empty());

    // A description without "root.device" fails the same way.
    tv.serve("/empty.xml", "<?xml version=\"1.0\"?><root><specVersion/></root>");
    hear(searchAnswer("uuid:def-456::" + kFilter, location("/empty.xml")));
    ASSERT_TRUE(tv.waitForRequests(1, "GET", "/empty.xml"));

    hear(answer);
    ASSERT_TRUE(recorder->waitFor(1));
    EXPECT_EQ(recorder->foundCopy()[0].UUID, "abc-123");
    // One request for the 404 and one for the load that succeeded.
    EXPECT_EQ(tv.countRequests("GET", "/desc.xml"), 2u);
}

TEST_F(Datagrams, DescriptionsComeOnlyFromTheAnsweringHostOverHttp)
{
    // Needs a second loopback address. It serves a good description, so only the rule about the
    // host can keep the record from being found.
    FakeUPnPDevice elsewhere("127.0.0.2");
    elsewhere.serve("/desc.xml", lgFixture("webos-description.xml"));
    const std::string port = std::to_string(tv.port());
    // The datagrams come from 127.0.0.1. The localhost entry leads to the same machine but is
    // still refused, since the host has to be the sender's address itself and names are not
    // accepted in its place.
    const std::string locations[] = {
        elsewhere.baseUrl() + "/desc.xml",          // another host
        "https://127.0.0.1:" + port + "/desc.xml",  // another scheme
        "ftp://127.0.0.1:" + port + "/desc.xml",
        "file:///etc/passwd",
        "http://localhost:" + port + "/desc.xml",   // a name, not the sender's address
    };
    for (const auto& where : locations) {
        hear(searchAnswer("uuid:abc-123::" + kFilter, where));
        // The refusal comes before the UUID is noted, which is why the same UUID can serve for
        // each location.
        EXPECT_TRUE(provider->describingUUIDs().empty()) << where;
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(elsewhere.requests().size(), 0u);
    EXPECT_EQ(tv.requests().size(), 0u);
    elsewhere.stop();
}

// Twelve answers with different UUIDs are all accepted, but only ten loads go out while the gate
// is shut. The other two wait in the provider and still count as being described.
TEST_F(Datagrams, AtMostTenDescriptionsLoadAtOnce)
{
    {
        std::lock_guard lock(mutex);
        holdDescriptions = true;
    }
    for (int i = 0; i < 12; ++i) hear(searchAnswer("uuid:tv-" + std::to_string(i) + "::" + kFilter, location()));
    ASSERT_TRUE(tv.waitForRequests(10, "GET", "/desc.xml"));
    // Leaves time for an eleventh request to show itself if the limit did not hold.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(tv.countRequests("GET", "/desc.xml"), 10u);
    EXPECT_EQ(provider->describingUUIDs().size(), 12u);
    // The finished loads make room for the two waiting ones. Those also ask to wait at the gate,
    // as holdDescriptions is still set, but it stays open once released.
    tv.releaseGate();
    ASSERT_TRUE(recorder->waitFor(12));
    EXPECT_EQ(tv.countRequests("GET", "/desc.xml"), 12u);
}

// One host's televisions, found and loading, stop at its share; another host's are still
// described.
TEST_F(Datagrams, OneHostHasAShareOfTheServices)
{
    {
        std::lock_guard lock(mutex);
        holdDescriptions = true;
    }
    const size_t share = SSDPDiscoveryProvider::kMaxFoundPerHost;
    for (size_t i = 0; i < share + 4; ++i) hear(searchAnswer("uuid:tv-" + std::to_string(i) + "::" + kFilter, location()));
    // Whichever of the two limits is smaller stops the loop above; the answers beyond it are
    // dropped, not queued for later.
    EXPECT_EQ(provider->describingUUIDs().size(), std::min(share, SSDPDiscoveryProvider::kMaxDescribingPerHost));
    tv.releaseGate();
    // Dropped answers are not repeated here, so the full share must have been accepted at once.
    // The test therefore relies on kMaxDescribingPerHost being no smaller than the share.
    ASSERT_TRUE(recorder->waitFor(share));
    // Nothing is loading any more, so it is the found records alone that use up the share and turn
    // this one away.
    hear(searchAnswer("uuid:tv-late::" + kFilter, location()));
    EXPECT_TRUE(provider->describingUUIDs().empty());

    FakeUPnPDevice other("127.0.0.2");
    other.serve("/desc.xml", lgFixture("webos-description.xml"));
    // The sender is given explicitly so that it matches the host in the Location; with the default
    // address the answer would be refused for another reason.
    hear(searchAnswer("uuid:tv-other::" + kFilter, other.baseUrl() + "/desc.xml"), "127.0.0.2");
    ASSERT_TRUE(recorder->waitFor(share + 1));
    EXPECT_EQ(provider->foundServices().size(), share + 1);
    // Neither the four surplus televisions nor the late one caused a request.
    EXPECT_EQ(tv.countRequests("GET", "/desc.xml"), share);
    other.stop();
}

// A description is read (up to the size limit of its load) before the provider takes its
// lock: while one is read, datagrams are handled, the state answers and a stop goes through,
// and the stopped provider reports nothing of the description read meanwhile.
TEST_F(Datagrams, ADescriptionIsReadWithoutHoldingUpTheSocketsOrAStop)
{
    std::mutex gate;
    std::condition_variable changed;
    bool reading = false;
    bool released = false;
    SSDPDiscoveryProvider::Options options;
    options.loop = &loop;
    options.http = &http;
    // Stands in for the reading step: it reports that it has begun, waits to be released, and then
    // does the real reading. The record is therefore complete, and only the stop can keep it from
    // being reported.
    options.readDescription = [&](const std::string& xml, ServiceDescription& record) {
        std::unique_lock lock(gate);
        reading = true;
        changed.notify_all();
        changed.wait(lock, [&] { return released; });
        return SSDPDiscoveryProvider::readDescription(xml, record);
    };
    provider = SSDPDiscoveryProvider::init(options);
    provider->setDelegate(recorder);
    // Can be called more than once, as happens when the test runs to its end: once in the body and
    // once from the guard below.
    const auto release = [&] {
        std::lock_guard lock(gate);
        released = true;
        changed.notify_all();
    };
    // However the test ends, the reading goes on before the provider goes.
    struct ReleasedFirst {
        std::function<void()> release;
        ~ReleasedFirst() { release(); }
    } releasedFirst{release};

    hear(searchAnswer("uuid:abc-123::" + kFilter, location()));
    {
        std::unique_lock lock(gate);
        // Waits until the reading is under way, so that what follows really happens during it. The
        // block gives the mutex back, which release needs.
        ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return reading; }));
    }
    // Runs on its own thread so that a provider blocked by the reading shows up as a timeout
    // instead of hanging the test. Put no fatal assertion between here and the release: the future
    // is destroyed before the guard and would wait for a task that nothing sets free.
    auto meanwhile = std::async(std::launch::async, [&] {
        hear(searchAnswer("uuid:def-456::" + kFilter, location()));
        const auto describing = provider->describingUUIDs();
        provider->stopDiscovery();
        return describing;
    });
    const bool prompt = meanwhile.wait_for(5s) == std::future_status::ready;
    // Released before the result is checked or fetched, so that get() below can return even when
    // the provider was held up.
    release();
    EXPECT_TRUE(prompt) << "the provider waited for the reading";
    // The list was taken before the stop, so it holds both the UUID whose description is being
    // read and the one heard meanwhile.
    EXPECT_EQ(meanwhile.get(), (std::vector<std::string>{"abc-123", "def-456"}));
    // Gives the released reading time to come back to the stopped provider, where a wrongly
    // delivered record would appear.
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(recorder->foundCopy().empty());
    EXPECT_TRUE(provider->foundServices().empty());
}

} // namespace
