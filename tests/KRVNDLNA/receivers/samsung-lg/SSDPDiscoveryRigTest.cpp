// Second-screen discovery on a private network made by the test (root): the listener's
// sockets on the multicast group and on a port of their own, and a fake webOS TV in its
// own namespace answering the search and serving its description.
#include "KRVNDLNA/receivers/samsung-lg/SSDPDiscoveryProvider.h"
#include "KRVNDLNA/receivers/samsung-lg/SSDPSocketListener.h"
#include "KRVNDLNA/upnp/PLT_SsdpListener.h"
#include "platform/VirtualMainLoop.h"

#include "tests/KRVNDLNA/receivers/samsung-lg/DiscoveryTestSupport.h"
#include "tests/fakes/FakeSsdpResponder.h"
#include "tests/fakes/FakeUPnPDevice.h"
#include "tests/rig/NetnsRig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tavtest;
using namespace std::chrono_literals;

namespace {

const std::string kFilter = SSDPDiscoveryProvider::kServiceFilter;

std::vector<uint8_t> bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

// Datagrams a listener delivered, with their senders.
class Inbox : public SocketListenerDelegate, public PLT_SsdpPacketListener {
public:
    void socket(SSDPSocketListener&, const std::vector<uint8_t>& data, const std::string& from) override
    {
        std::lock_guard lock(mutex_);
        received_.emplace_back(std::string(data.begin(), data.end()), from);
        changed_.notify_all();
    }
    NPT_Result OnSsdpPacket(const UPnPHttpMessage& request, const UPnPPacketContext& context) override
    {
        std::lock_guard lock(mutex_);
        received_.emplace_back(request.serialize(), context.remoteAddress);
        changed_.notify_all();
        return NPT_SUCCESS;
    }
    bool waitFor(size_t count, std::chrono::milliseconds timeout = 5s)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return received_.size() >= count; });
    }
    std::vector<std::pair<std::string, std::string>> received()
    {
        std::lock_guard lock(mutex_);
        return received_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::pair<std::string, std::string>> received_;
};

// An io_context on a thread of its own for the listeners' reads.
struct NetworkThread {
    NetworkThread() : work(boost::asio::make_work_guard(io)), thread([this] { io.run(); }) {}
    ~NetworkThread()
    {
        work.reset();
        io.stop();
        thread.join();
    }
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
    std::thread thread;
};

class DiscoveryRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto why = NetnsRig::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        rig = std::make_unique<NetnsRig>();
        ASSERT_TRUE(rig->ok()) << rig->error();
        network = std::make_unique<NetworkThread>();
    }
    void TearDown() override { network.reset(); }

    std::unique_ptr<NetnsRig> rig; // first: torn down last
    std::unique_ptr<NetworkThread> network;
};

TEST_F(DiscoveryRig, ListenersShareTheGroupPortAndReadEveryDatagram)
{
    // Two listeners on the group's port beside the UPnP runtime's own SSDP listener.
    Inbox groupA, groupB, runtime;
    PLT_SsdpListener upnp(network->io, 1900);
    ASSERT_TRUE(upnp.Start());
    upnp.AddListener(&runtime);
    auto a = SSDPSocketListener::initWithAddress("239.255.255.250", 1900, network->io);
    auto b = SSDPSocketListener::initWithAddress("239.255.255.250", 1900, network->io);
    a->setDelegate(&groupA);
    b->setDelegate(&groupB);
    ASSERT_TRUE(a->open());
    ASSERT_TRUE(b->open());

    // A listener that was never opened opens on its first send.
    auto sender = SSDPSocketListener::initWithAddress("0.0.0.0", 0, network->io);
    const std::string notify = "NOTIFY * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nNT: " + kFilter +
                               "\r\nNTS: ssdp:byebye\r\nUSN: uuid:abc::" + kFilter + "\r\n\r\n";
    sender->sendData(bytes(notify), "239.255.255.250", 1900);
    ASSERT_TRUE(sender->isOpen());
    for (Inbox* inbox : {&groupA, &groupB, &runtime}) ASSERT_TRUE(inbox->waitFor(1));
    EXPECT_EQ(groupA.received()[0].first, notify);
    EXPECT_EQ(groupB.received()[0].first, notify);
    EXPECT_EQ(groupA.received()[0].second, NetnsRig::kAppAddress);

    // A listener on a port the system chose gets unicast replies there.
    Inbox replies;
    auto own = SSDPSocketListener::initWithAddress("0.0.0.0", 0, network->io);
    own->setDelegate(&replies);
    ASSERT_TRUE(own->open());
    ASSERT_NE(own->localPort(), 0);
    sender->sendData(bytes("HTTP/1.1 200 OK\r\n\r\n"), "127.0.0.1", own->localPort());
    ASSERT_TRUE(replies.waitFor(1));
    EXPECT_EQ(replies.received()[0].second, "127.0.0.1");

    // An empty datagram reaches nobody; the one behind it does.
    sender->sendData({}, "127.0.0.1", own->localPort());
    sender->sendData(bytes("x"), "127.0.0.1", own->localPort());
    ASSERT_TRUE(replies.waitFor(2));
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(replies.received().size(), 2u);
    EXPECT_EQ(replies.received()[1].first, "x");

    upnp.Stop();
    for (auto* listener : {a.get(), b.get(), own.get(), sender.get()}) listener->close();
    EXPECT_FALSE(a->isOpen());
}

TEST_F(DiscoveryRig, DatagramsWaitingTogetherAreEachDelivered)
{
    boost::asio::io_context idle; // not run until all three wait in the socket
    Inbox inbox;
    auto listener = SSDPSocketListener::initWithAddress("0.0.0.0", 0, idle);
    listener->setDelegate(&inbox);
    ASSERT_TRUE(listener->open());
    auto sender = SSDPSocketListener::initWithAddress("0.0.0.0", 0, network->io);
    for (const char* text : {"one", "two", "three"}) sender->sendData(bytes(text), "127.0.0.1", listener->localPort());
    std::this_thread::sleep_for(50ms);
    for (int i = 0; i < 100 && inbox.received().size() < 3; ++i) idle.run_for(20ms);
    const auto received = inbox.received();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0].first, "one");
    EXPECT_EQ(received[1].first, "two");
    EXPECT_EQ(received[2].first, "three");
    listener->close();
}

TEST_F(DiscoveryRig, AWebOSTelevisionIsFoundOnceDescribedAndLost)
{
    const std::string uuid = "2a4f1c0e-7b11-4a2e-9b4c-5e0d1f3a6c21";
    std::atomic<int> failNext{0};
    std::atomic<bool> nested{false};
    std::unique_ptr<FakeUPnPDevice> description;
    std::unique_ptr<FakeSsdpResponder> ssdp;
    // A second responder beside the TV names a description on another host.
    std::unique_ptr<FakeSsdpResponder> strayAnswers;
    FakeUPnPDevice elsewhere(NetnsRig::kAppAddress);
    elsewhere.serve("/desc.xml", lgFixture("webos-description.xml"));
    std::atomic<bool> started{false};
    std::thread([&] {
        if (!rig->enterTv()) return;
        description = std::make_unique<FakeUPnPDevice>(NetnsRig::kTvAddress);
        description->setHandler([&](const FakeUPnPDevice::Request&) {
            FakeUPnPDevice::Answer answer;
            if (failNext > 0) {
                --failNext;
                answer.status = 500;
                return answer;
            }
            answer.body = lgFixture(nested ? "webos-description-nested.xml" : "webos-description.xml");
            answer.headers = {{"Content-Type", "text/xml"}};
            return answer;
        });
        ssdp = std::make_unique<FakeSsdpResponder>(
            NetnsRig::kTvAddress,
            std::vector<FakeSsdpResponder::Announcement>{{uuid, kFilter, description->baseUrl() + "/desc.xml"}});
        strayAnswers = std::make_unique<FakeSsdpResponder>(
            NetnsRig::kTvAddress,
            std::vector<FakeSsdpResponder::Announcement>{{"stray-1", kFilter, elsewhere.baseUrl() + "/desc.xml"}});
        started = ssdp->ok() && strayAnswers->ok();
    }).join();
    ASSERT_TRUE(started);

    platform::VirtualMainLoop loop;
    platform::HttpClient http; // its thread lives in this test's network
    SSDPDiscoveryProvider::Options options;
    options.loop = &loop;
    options.http = &http;
    options.makeListener = [this](const std::string& address, int64_t port) {
        return SSDPSocketListener::initWithAddress(address, port, network->io);
    };
    auto provider = SSDPDiscoveryProvider::init(options);
    auto recorder = std::make_shared<DiscoveryRecorder>();
    provider->setDelegate(recorder);

    // One cycle: six searches, answered six times, one description load.
    provider->startDiscovery();
    loop.advance(2s);
    ASSERT_TRUE(recorder->waitFor(1));
    for (int i = 0; i < 100 && ssdp->answersSent() < 6; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ssdp->answersSent(), 6u);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(description->countRequests("GET", "/desc.xml"), 1u);
    ASSERT_EQ(recorder->foundCopy().size(), 1u);
    const ServiceDescription found = recorder->foundCopy()[0];
    EXPECT_EQ(found.UUID, uuid);
    EXPECT_EQ(found.address, NetnsRig::kTvAddress);
    EXPECT_EQ(found.port, 3001u);
    EXPECT_EQ(found.serviceId, "webOS TV");
    EXPECT_EQ(found.friendlyName, "[LG] webOS TV OLED55");
    EXPECT_EQ(found.modelName, "LG TV");
    EXPECT_EQ(found.serviceList.size(), 1u);

    // It leaves.
    ssdp->notify(false);
    ASSERT_TRUE(recorder->waitFor(1, 1));
    EXPECT_EQ(recorder->lostCopy()[0].UUID, uuid);

    // It comes back; its first description load fails and the next answer loads it again.
    failNext = 1;
    nested = true;
    loop.advance(8s); // the next cycle's first searches
    ASSERT_TRUE(description->waitForRequests(2, "GET", "/desc.xml"));
    for (int i = 0; i < 200 && !provider->describingUUIDs().empty(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(recorder->foundCopy().size(), 1u);
    loop.advance(1s);
    ASSERT_TRUE(recorder->waitFor(2, 1));
    EXPECT_EQ(recorder->foundCopy()[1].serviceList.size(), 3u);
    EXPECT_EQ(recorder->lostCopy().size(), 1u);

    // The stray answers named a description on another host: never fetched.
    EXPECT_GT(strayAnswers->answersSent(), 0u);
    EXPECT_TRUE(elsewhere.requests().empty());

    provider->stopDiscovery();
    EXPECT_EQ(loop.pendingCount(), 0u);
    elsewhere.stop();
    description->stop();
}

} // namespace
