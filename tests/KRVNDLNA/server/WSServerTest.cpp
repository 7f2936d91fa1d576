// The receiver applications' websocket server against a real websocket client (Python's
// websockets), with fake drivers: the port search, ping, the routing table, and who may
// connect and speak for which television. Televisions are played by loopback addresses
// (127.0.0.2, 127.0.0.3, ...), with loopback not trusted as this machine's own programs.
#include "KRVNCommon/KRVNLogger.h"
#include "KRVNCommon/KRVNNetworking.h"
#include "KRVNCommon/KRVNNotifications.h"
#include "KRVNDLNA/server/KRVNWebSocket.h"
#include "KRVNDLNA/server/KRVNWebSocketServer.h"
#include "KRVNDLNA/server/WSReceiverDevice.h"
#include "KRVNDLNA/server/WSReceiverFinder.h"
#include "KRVNDLNA/server/WSReceiverRegistry.h"
#include "KRVNDLNA/server/WSServer.h"
#include "platform/AsioMainLoop.h"
#include "platform/UserDefaults.h"

#include "tests/support/BesideExecutable.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <future>
#include <thread>

using namespace std::chrono_literals;
using Family = WSReceiverDevice::Family;
using json = nlohmann::json;

namespace {

// A driver that records what it is given instead of acting on it. The mutex guards the two lists
// and the alternate host, since the server's side writes them while the test's thread reads; the
// two flags are atomic for the same reason.
class FakeDevice : public WSReceiverDevice {
public:
    FakeDevice(Family family, std::string uuid, std::string host, KRVNMediaRendererType mrType)
        : family_(family), uuid_(std::move(uuid)), host_(std::move(host)), mrType_(mrType)
    {
    }
    Family family() const override { return family_; }
    std::string uuid() const override { return uuid_; }
    std::string host() const override { return host_; }
    KRVNMediaRendererType mrType() const override { return mrType_; }
    bool isActive() const override { return active; }
    void processMessage(const json& message) override
    {
        std::lock_guard lock(mutex);
        messages.push_back(message);
    }
    std::string alternateHost() const override
    {
        std::lock_guard lock(mutex);
        return alternate;
    }
    void setAlternateHost(const std::string& host) override
    {
        std::lock_guard lock(mutex);
        alternate = host;
    }
    bool isReceiverAppLaunched() const override { return launched; }
    std::function<void()> socketServerReady() const override { return ready; }
    void sendAppInformationUpdate(const json& information) override
    {
        std::lock_guard lock(mutex);
        updates.push_back(information);
    }
    // Hands out a copy made under the lock, so an assertion compares a stable list even if another
    // message arrives meanwhile.
    std::vector<json> received() const
    {
        std::lock_guard lock(mutex);
        return messages;
    }
    std::vector<json> appUpdates() const
    {
        std::lock_guard lock(mutex);
        return updates;
    }

    std::atomic<bool> active{true};
    std::atomic<bool> launched{false};
    // Not guarded by the mutex, so set it before the device is made current. Left empty, it means
    // that no driver is waiting for the server.
    std::function<void()> ready;

private:
    const Family family_;
    const std::string uuid_;
    const std::string host_;
    const KRVNMediaRendererType mrType_;
    mutable std::mutex mutex;
    std::vector<json> messages;
    std::vector<json> updates;
    std::string alternate;
};

// A driver registry: its devices by uuid and host.
class FakeFinder : public WSReceiverFinder {
public:
    // The list has no lock. The tests change it only before the server starts or between finished
    // client runs.
    void add(std::shared_ptr<FakeDevice> device) { devices.push_back(std::move(device)); }
    std::shared_ptr<WSReceiverDevice> deviceWithUUID(const std::string& uuid) const override
    {
        for (const auto& d : devices) {
            if (d->uuid() == uuid) {
                return d;
            }
        }
        return nullptr;
    }
    // The first match wins, so two devices with the same host are told apart by the order in which
    // they were added.
    std::shared_ptr<WSReceiverDevice> deviceWithHost(const std::string& host) const override
    {
        for (const auto& d : devices) {
            if (d->host() == host) {
                return d;
            }
        }
        return nullptr;
    }
    void deviceDidBecomeActive(const std::shared_ptr<WSReceiverDevice>& device) override
    {
        activated.push_back(device->uuid());
        // The cast holds because add() takes only FakeDevice. Setting the flag here is what lets
        // the next message find the device active.
        static_cast<FakeDevice&>(*device).active = true;
    }
    std::vector<std::shared_ptr<FakeDevice>> devices;
    std::vector<std::string> activated; // main thread only
};

struct ClientRun {
    int status = -1;
    std::string output;
    // Matches up to the line's end, so a longer message that merely begins with the text does not
    // count.
    bool received(const std::string& text) const { return output.find("RECV " + text + "\n") != std::string::npos; }
};

// Runs the client as a child process and blocks until it ends; the timeout command bounds a hung
// client to 40 seconds. A non-empty local address becomes the peer address that the server judges
// the connection by.
ClientRun client(uint16_t port, const std::string& local, std::vector<std::string> messages,
                 std::vector<std::string> options = {})
{
    std::vector<std::string> argv{"/usr/bin/timeout", "40", "/usr/bin/python3",
                                  tavtest::besideExecutable(TAV_WS_CLIENT),
                                  "ws://127.0.0.1:" + std::to_string(port) + "/"};
    if (!local.empty()) {
        argv.insert(argv.end(), {"--local", local});
    }
    argv.insert(argv.end(), options.begin(), options.end());
    // Ends the options, so a message that begins with a dash is still taken as a message.
    argv.emplace_back("--");
    argv.insert(argv.end(), messages.begin(), messages.end());
    const auto result = runChild(argv);
    return {result.status, result.output};
}

// Sends the messages and then a ping: once the pong is back, every message was routed.
ClientRun speak(uint16_t port, const std::string& local, std::vector<std::string> messages)
{
    messages.push_back("__ping__");
    return client(port, local, std::move(messages), {"--wait-for", "__pong__"});
}

// Tries the predicate before looking at the clock, so even a zero limit gets one attempt. The
// predicate runs on the calling thread, about every 10 ms, and must therefore be safe to call
// beside the server's threads.
template <typename Predicate>
bool waitUntil(Predicate predicate, std::chrono::milliseconds limit = 15s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// A listening TCP socket on all interfaces, holding the port.
class PortHolder {
public:
    // Each step runs only if the one before it succeeded, and a taken port ends in ok() being
    // false rather than in an exception. Binding to any address makes the port count as taken for
    // a loopback server too.
    explicit PortHolder(uint16_t port) : acceptor_(context_)
    {
        boost::system::error_code ec;
        const boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::address_v4::any(), port);
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) {
            acceptor_.bind(endpoint, ec);
        }
        if (!ec) {
            acceptor_.listen(4, ec);
        }
        ok_ = !ec;
    }
    bool ok() const { return ok_; }

private:
    // Declared before the acceptor, which is built on it and must be destroyed first. The context
    // is never run: listening alone is enough to hold the port.
    boost::asio::io_context context_;
    boost::asio::ip::tcp::acceptor acceptor_;
    bool ok_ = false;
};

bool portIsFree(uint16_t port)
{
    // The temporary releases the port again at the end of this statement, so the answer holds only
    // for that moment. Tests that need the port take it themselves and check ok().
    return PortHolder(port).ok();
}

// Gives each test its own main loop on a separate thread, a registry with two fake finders, and a
// current device. The registry's callbacks may run on other threads than the test, so current and
// address are touched under currentMutex. A test adds its devices, may set the current one, and
// then calls startServer.
class WSServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        KRVNLogger::instance().setStderrLoggingEnabled(getenv("WSLOG") != nullptr);
        // The loop is made the main one before its thread starts and before any server exists, so
        // nothing can look for the main loop too early.
        platform::MainLoop::setMain(&loop);
        mainThread = std::thread([this] { loop.run(); });
        registry = std::make_shared<WSReceiverRegistry>();
        registry->setFinder(Family::FireTV, fireTV);
        registry->setFinder(Family::LG, lg);
        registry->setCurrentDeviceSource([this] {
            std::lock_guard lock(currentMutex);
            return current;
        });
        registry->setDeviceSelector([this](const std::string& uuid, bool) {
            std::lock_guard lock(currentMutex);
            // An unknown uuid leaves the current device as it is. The search does not stop at the
            // first hit, so for a uuid in both finders the LG device would win.
            for (const auto& finder : {fireTV, lg}) {
                if (auto d = finder->deviceWithUUID(uuid)) {
                    current = d;
                }
            }
        });
    }
    void TearDown() override
    {
        // The server goes first, while the loop still runs and can serve what the shutdown posts
        // to it. The thread must be joined before the fixture is destroyed, because destroying a
        // joinable thread ends the process.
        server.reset();
        loop.stop();
        mainThread.join();
        platform::MainLoop::setMain(nullptr);
    }
    // A server on a free port on loopback, the address 127.0.0.1.
    void startServer(bool trustLoopback, int32_t minPort = 0, int32_t maxPort = 0, std::string bindAddress = "127.0.0.1")
    {
        WSServer::Options options;
        options.minPort = minPort;
        options.maxPort = maxPort;
        options.bindAddress = std::move(bindAddress);
        options.trustLoopback = trustLoopback;
        options.registry = registry;
        // A callback instead of a fixed string, so the server sees the address as it is at the
        // time of asking.
        options.lanAddress = [this]() -> std::optional<std::string> {
            std::lock_guard lock(currentMutex);
            return address;
        };
        server = WSServer::create(std::move(options));
        // Creation returns before the server listens, and the port is only settled once it has
        // started.
        ASSERT_TRUE(waitUntil([&] { return server->started(); }));
        // The port actually in use, which differs from minPort when that is 0 or when taken ports
        // were skipped.
        port = static_cast<uint16_t>(server->server()->port());
    }
    void setCurrent(std::shared_ptr<WSReceiverDevice> device)
    {
        std::lock_guard lock(currentMutex);
        current = std::move(device);
    }
    // Runs a task on the main loop and waits for it.
    void onMain(const std::function<void()>& task)
    {
        std::promise<void> done;
        // Capturing by reference is fine because the caller stays here until the task is done.
        // Called from the main loop's own thread this would wait forever, since the task could not
        // run.
        loop.post([&] {
            task();
            done.set_value();
        });
        done.get_future().wait();
    }

    platform::AsioMainLoop loop;
    std::thread mainThread;
    std::shared_ptr<WSReceiverRegistry> registry;
    std::shared_ptr<FakeFinder> fireTV = std::make_shared<FakeFinder>();
    std::shared_ptr<FakeFinder> lg = std::make_shared<FakeFinder>();
    std::mutex currentMutex;
    std::shared_ptr<WSReceiverDevice> current;
    std::string address = "127.0.0.1";
    std::shared_ptr<WSServer> server;
    uint16_t port = 0;
};

} // namespace

TEST_F(WSServerTest, TakenPortsAreSkippedAndAnAddressChangeStartsAgainFromTheFirst)
{
    EXPECT_EQ(WSServer::kMinPort, 9001);
    EXPECT_EQ(WSServer::kMaxPort, 9010);
    // The real range when its first ports are free on this machine, else another one.
    uint16_t first = 9001;
    // All three are needed: two to be held by the test and the third for the server to land on.
    if (!portIsFree(9001) || !portIsFree(9002) || !portIsFree(9003)) {
        first = 39001;
    }
    // Held by pointer so that the test can free it halfway; the second port stays taken to the
    // end.
    auto taken1 = std::make_unique<PortHolder>(first);
    PortHolder taken2(static_cast<uint16_t>(first + 1));
    ASSERT_TRUE(taken1->ok() && taken2.ok());
    std::atomic<int> startedPosts{0};
    // Registered before the server starts, so that the first notification is not missed.
    const auto registration = platform::NotificationCenter::defaultCenter().addObserver(
        WSServer::kStartedNotification, [&](const platform::Notification&) { ++startedPosts; });

    startServer(true, first, static_cast<int32_t>(first + 9), "");
    // With first = 9001 the ports 9001 and 9002 are held, so the search ends at 9003.
    EXPECT_EQ(server->port(), first + 2);
    EXPECT_EQ(server->serverURL(), "ws://127.0.0.1:" + std::to_string(first + 2));
    // The notification may arrive after started() is already true, so the count is waited for
    // rather than read at once.
    EXPECT_TRUE(waitUntil([&] { return startedPosts.load() == 1; }));
    EXPECT_TRUE(client(port, "", {"__ping__"}, {"--wait-for", "__pong__"}).received("__pong__"));

    // The first port frees up; a new LAN address starts the search from it again.
    taken1.reset();
    {
        std::lock_guard lock(currentMutex);
        address = "127.0.0.1"; // the listening address stays reachable; the announced one is what changes
    }
    server->_updateServerURLWithIPAddress(std::string("10.11.12.13"));
    // Both conditions are needed: the old server also answers started(), and the port alone does
    // not show that it is listening.
    ASSERT_TRUE(waitUntil([&] { return server->started() && server->port() == first; }));
    EXPECT_EQ(server->serverURL(), "ws://10.11.12.13:" + std::to_string(first));
    EXPECT_EQ(server->ipadress(), "10.11.12.13");
    EXPECT_TRUE(waitUntil([&] { return startedPosts.load() == 2; }));
    // The same address again changes nothing.
    const auto running = server->server();
    // The same server object afterwards shows that nothing was torn down and started again.
    server->_updateServerURLWithIPAddress(std::string("10.11.12.13"));
    EXPECT_EQ(server->server(), running);
}

TEST_F(WSServerTest, AllPortsTakenLeavesTheServerDown)
{
    uint16_t first = 0;
    std::vector<std::unique_ptr<PortHolder>> holders;
    // Three pairs of ports are tried in case something on the machine uses one. Clearing the list
    // first releases a half-taken pair, and the pair that succeeds stays held until the test ends.
    for (uint16_t base : {39101, 39201, 39301}) {
        holders.clear();
        holders.push_back(std::make_unique<PortHolder>(base));
        holders.push_back(std::make_unique<PortHolder>(static_cast<uint16_t>(base + 1)));
        if (holders[0]->ok() && holders[1]->ok()) {
            first = base;
            break;
        }
    }
    ASSERT_NE(first, 0);
    // Built by hand because startServer expects the server to come up.
    WSServer::Options options;
    options.minPort = first;
    options.maxPort = first + 1;
    options.registry = registry;
    options.lanAddress = [] { return std::optional<std::string>("127.0.0.1"); };
    server = WSServer::create(std::move(options));
    ASSERT_TRUE(waitUntil([&] { return server->port() == first + 1 && !server->started(); }));
    // The condition above can already hold while the last attempt is still under way, so the test
    // gives a late start time to show itself.
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(server->started());
    EXPECT_EQ(server->port(), first + 1);
}

TEST_F(WSServerTest, PingIsAnsweredAndRoutesNothing)
{
    // The device is both the current one and the one registered for the client's address, so a
    // ping taken for a message would have a way to reach it.
    auto fire = std::make_shared<FakeDevice>(Family::FireTV, "ftv", "127.0.0.1", KRVNMediaRendererTypeNativeApp);
    fireTV->add(fire);
    setCurrent(fire);
    startServer(true);
    const auto run = client(port, "", {"__ping__"}, {"--wait-for", "__pong__"});
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_TRUE(run.received("__pong__")) << run.output;
    EXPECT_TRUE(fire->received().empty());
    EXPECT_TRUE(fire->appUpdates().empty());
    EXPECT_TRUE(server->connectionEstablished());
}

TEST_F(WSServerTest, StatusMessagesReachTheirDevices)
{
    startServer(true);
    const json status = {{"status", "playing"}, {"position", 12}};
    // Returns only after the pong, so the assertions can look at the devices without waiting.
    const auto send = [&](const json& message) { return speak(port, "", {message.dump()}); };

    {
        SCOPED_TRACE("the current LG receiver, by its address");
        auto tv = std::make_shared<FakeDevice>(Family::LG, "lg-uuid", "127.0.0.1", KRVNMediaRendererTypeNativeApp);
        setCurrent(tv);
        send({{"uuid", "127.0.0.1"}, {"message", status}});
        send({{"uuid", "lg-uuid"}}); // no message: nothing to hand on
        EXPECT_EQ(tv->received(), std::vector<json>{status});
    }
    {
        SCOPED_TRACE("an LG receiver speaking from a second address after its init");
        auto tv = std::make_shared<FakeDevice>(Family::LG, "lg-uuid", "10.1.1.5", KRVNMediaRendererTypeNativeApp);
        setCurrent(tv);
        const json init = {{"status", "none"}, {"msg", "init"}};
        send({{"uuid", "10.1.1.9"}, {"message", init}});
        send({{"uuid", "10.1.1.9"}, {"message", status}});
        send({{"uuid", "10.1.1.10"}, {"message", status}}); // a third address is not the device's
        EXPECT_EQ(tv->alternateHost(), "10.1.1.9");
        EXPECT_EQ(tv->received(), (std::vector<json>{init, status}));
    }
    {
        SCOPED_TRACE("no current device: a known inactive LG device is activated");
        auto tv = std::make_shared<FakeDevice>(Family::LG, "lg-2", "127.0.0.1", KRVNMediaRendererTypeUPnP);
        tv->active = false;
        lg->add(tv);
        setCurrent(nullptr);
        send({{"uuid", "127.0.0.1"}, {"message", status}});
        EXPECT_EQ(tv->received(), std::vector<json>{status});
        // The list belongs to the main loop's thread, so it is read there.
        onMain([&] { EXPECT_EQ(lg->activated, std::vector<std::string>{"lg-2"}); });
        // Now active, and still no current device: it is selected.
        send({{"uuid", "127.0.0.1"}, {"message", status}});
        std::lock_guard lock(currentMutex);
        EXPECT_EQ(current, tv);
        lg->devices.clear();
    }
    {
        SCOPED_TRACE("a Fire TV receiver by its uuid, and by its host");
        auto tv = std::make_shared<FakeDevice>(Family::FireTV, "ftv-1", "127.0.0.1", KRVNMediaRendererTypeNativeApp);
        fireTV->add(tv);
        setCurrent(nullptr);
        // Both keys lead to the same device, so "connected" appearing once in the list shows that
        // the match by uuid ended the routing.
        send({{"uuid", "ftv-1"}, {"host", "127.0.0.1"}, {"message", "connected"}}); // by uuid, and routing ends
        send({{"host", "127.0.0.1"}, {"message", "playing"}});
        EXPECT_EQ(tv->received(), (std::vector<json>{"connected", "playing"}));
        EXPECT_TRUE(tv->appUpdates().empty());
    }
    {
        SCOPED_TRACE("the current Fire TV on its DLNA renderer gets the application information once");
        platform::UserDefaults::standardUserDefaults().setObject("deviceType", "MacOS");
        platform::UserDefaults::standardUserDefaults().setObject("orientation", "landscape");
        // This is the device from the block before, left in the finder on purpose. The current
        // device shares its host but is not registered, so the message goes to one and the
        // application information to the other.
        auto tv = std::static_pointer_cast<FakeDevice>(fireTV->devices.front());
        setCurrent(std::make_shared<FakeDevice>(Family::FireTV, "ftv-dlna", "127.0.0.1", KRVNMediaRendererTypeUPnP));
        auto currentTV = std::static_pointer_cast<FakeDevice>(current);
        send({{"host", "127.0.0.1"}, {"message", "buffering"}});
        EXPECT_EQ(tv->received().back(), "buffering");
        const json expected = {{"deviceType", "MacOS"}, {"orientation", "landscape"}, {"ABTestScenario", 0}};
        EXPECT_EQ(currentTV->appUpdates(), std::vector<json>{expected});
    }
    {
        SCOPED_TRACE("malformed messages are dropped and do not disturb the next");
        auto tv = std::static_pointer_cast<FakeDevice>(fireTV->devices.front());
        const size_t before = tv->received().size();
        setCurrent(nullptr);
        // A message nested half a million levels deep (just under the 1 MiB message limit)
        // overflowed the stack where the routing copies its "message".
        const tavtest::TempDir folder;
        const std::string deep = folder.path() / "deep.json";
        // Two runs of 500,000 brackets plus 34 other characters make 1,000,034 bytes, below the
        // limit of 1,048,576. The temporary stream closes at the end of the statement, so the file
        // is complete before the client starts.
        std::ofstream(deep) << R"({"host": "127.0.0.1", "message": )" << std::string(500'000, '[')
                            << std::string(500'000, ']') << "}";
        // The deep message travels as a file name because Linux does not accept a single
        // command-line argument that long.
        const auto run = speak(port, "", {"not json", "[1,2]", R"({"uuid": 7, "message": "x"})",
                                          R"({"host": ["127.0.0.1"], "message": "x"})", "@" + deep,
                                          json({{"host", "127.0.0.1"}, {"message", "after"}}).dump()});
        EXPECT_TRUE(run.received("__pong__")) << run.output;
        // Five messages are dropped and the sixth arrives, so the count grows by exactly one.
        ASSERT_EQ(tv->received().size(), before + 1);
        EXPECT_EQ(tv->received().back(), "after");
    }
}

TEST_F(WSServerTest, TheStartCallsTheWaitingDriverOrArmsTheLGRestart)
{
    std::atomic<int> readyCalls{0};
    auto samsung = std::make_shared<FakeDevice>(Family::Samsung, "sam", "127.0.0.1", KRVNMediaRendererTypeNativeApp);
    // Set before the device becomes current, as the server may call it as soon as it has started.
    samsung->ready = [&] { ++readyCalls; };
    setCurrent(samsung);
    startServer(true);
    EXPECT_TRUE(waitUntil([&] { return readyCalls.load() == 1; }));
    EXPECT_FALSE(server->restartOnFail());

    // An LG receiver current at the start: a websocket failure while its receiver
    // application runs restarts the server on the same port.
    auto tv = std::make_shared<FakeDevice>(Family::LG, "lg", "127.0.0.1", KRVNMediaRendererTypeNativeApp);
    tv->launched = true;
    setCurrent(tv);
    const auto before = server->server();
    server->restartServer();
    // started() can still be true for the old server, so the test also waits for a different
    // server object.
    ASSERT_TRUE(waitUntil([&] { return server->server() != before && server->started(); }));
    EXPECT_TRUE(server->restartOnFail());
    const auto afterRestart = server->server();
    // The pong shows that the connection worked before --abort makes it fail. That failure, with
    // the LG receiver marked as launched, is what has to trigger the restart awaited below.
    const auto run = client(port, "", {"__ping__"}, {"--wait-for", "__pong__", "--abort"});
    EXPECT_TRUE(run.received("__pong__")) << run.output;
    ASSERT_TRUE(waitUntil([&] { return server->server() != afterRestart && server->started(); }));
    EXPECT_EQ(server->port(), port);
    EXPECT_TRUE(client(port, "", {"__ping__"}, {"--wait-for", "__pong__"}).received("__pong__"));
}

TEST_F(WSServerTest, OnlyKnownTelevisionsConnectAndEachSpeaksOnlyForItself)
{
    auto first = std::make_shared<FakeDevice>(Family::FireTV, "ftv-a", "127.0.0.2", KRVNMediaRendererTypeNativeApp);
    auto second = std::make_shared<FakeDevice>(Family::FireTV, "ftv-b", "127.0.0.3", KRVNMediaRendererTypeNativeApp);
    fireTV->add(first);
    fireTV->add(second);
    // Loopback gets no special trust here, so each 127.0.0.x address is judged as a television of
    // its own.
    startServer(false);

    const auto stranger = client(port, "127.0.0.4", {"__ping__"}, {"--wait-for", "__pong__"});
    EXPECT_EQ(stranger.status, 3) << stranger.output;
    EXPECT_NE(stranger.output.find("REFUSED 403"), std::string::npos) << stranger.output;

    // The second television claims to be the first: dropped. The first speaks for itself.
    EXPECT_TRUE(speak(port, "127.0.0.3", {json({{"host", "127.0.0.2"}, {"message", "forged"}}).dump(),
                                          json({{"uuid", "ftv-a"}, {"message", "forged"}}).dump()})
                    .received("__pong__"));
    // The pong above came after both forged messages, so they had been handled by now. They were
    // dropped without closing the connection.
    EXPECT_TRUE(first->received().empty());
    EXPECT_TRUE(speak(port, "127.0.0.2", {json({{"host", "127.0.0.2"}, {"message", "mine"}}).dump()})
                    .received("__pong__"));
    EXPECT_EQ(first->received(), std::vector<json>{"mine"});

    // An LG receiver may not name an address it does not speak from as its second one.
    auto tv = std::make_shared<FakeDevice>(Family::LG, "lg", "127.0.0.2", KRVNMediaRendererTypeNativeApp);
    setCurrent(tv);
    speak(port, "127.0.0.2", {json({{"uuid", "127.0.0.9"}, {"message", {{"status", "none"}, {"msg", "init"}}}}).dump()});
    EXPECT_EQ(tv->alternateHost(), "");
    EXPECT_TRUE(tv->received().empty());

    // Instructions go to the television's own websocket, not to the one that opened last.
    setCurrent(first);
    // The client call blocks until its process ends, so both listeners run on threads of their own
    // while the test sends.
    auto listenerA = std::async(std::launch::async, [&] {
        return client(port, "127.0.0.2", {}, {"--wait-for", "LOAD"});
    });
    // Waiting for the first television before starting the second fixes the order: the second
    // one's websocket is the last opened, so a server that picked the latest would fail the checks
    // below.
    ASSERT_TRUE(waitUntil([&] { return server->socketForHost("127.0.0.2") != nullptr; }));
    auto listenerB = std::async(std::launch::async, [&] {
        // Reads for three seconds instead of waiting for a text, which gives a misdirected LOAD
        // time to appear in the output.
        return client(port, "127.0.0.3", {}, {"--read-seconds", "3"});
    });
    ASSERT_TRUE(waitUntil([&] { return server->socketForHost("127.0.0.3") != nullptr; }));
    ASSERT_TRUE(server->socket());
    EXPECT_EQ(server->socket()->peerAddress(), "127.0.0.2");
    EXPECT_TRUE(server->sendToDevice(*first, "LOAD"));
    const auto a = listenerA.get();
    const auto b = listenerB.get();
    EXPECT_TRUE(a.received("LOAD")) << a.output;
    EXPECT_EQ(b.output.find("LOAD"), std::string::npos) << b.output;
}
