// Discovery and control of real renderers (gmediarender, rygel) in a network namespace
// of their own, joined to the test's own namespace by a veth pair. Needs root.
#include "KRVNCommon/KRVNNetworking.h"
#include "KRVNDLNA/upnp/KRVNMediaController.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"
#include "KRVNDLNA/upnp/KRVNUPnPServiceWrapper.h"
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"
#include "KRVNDLNA/upnp/UPnPCurlFetcher.h"

#include "tests/KRVNDLNA/upnp/AVTestDoubles.h"
#include "tests/KRVNDLNA/upnp/CtrlPointRecorder.h"
#include "KRVNModel/MediaItems/KRVNMediaItem.h"
#include "tests/rig/NetnsRig.h"
#include "tests/rig/RigFileServer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include "platform/NotificationCenter.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;
using tavtest::NetnsRig;
using tavtest::pumpUntil;

namespace {

// The identity gmediarender is started with, and so the key under which the recorder reports it: a
// test waits for "added:" or "removed:" followed by this text. Starting the renderer with another
// value would leave those waits to run out.
const std::string kUuid = "8f1c2f36-5e2b-4d0a-9a5e-0a0b0c0d0e0f";
// The full types, version included, are what FindServiceByType and CreateAction are asked for.
const std::string kAVTransport = "urn:schemas-upnp-org:service:AVTransport:1";
const std::string kConnectionManager = "urn:schemas-upnp-org:service:ConnectionManager:1";
const std::string kRenderingControl = "urn:schemas-upnp-org:service:RenderingControl:1";

// Writes down, in order, when known devices are inspected, searches go out, search answers
// come in and descriptions arrive.
class OrderRecordingCtrlPoint : public PLT_CtrlPoint {
public:
    using PLT_CtrlPoint::PLT_CtrlPoint;
    // Each override writes its note before it hands the call on, so whatever the base class sets
    // off from inside the call is logged after it. Noting afterwards could turn the order round
    // that the test compares.
    NPT_Result InspectDevice(const UPnPUrl& location, const std::string& uuid, uint32_t lease) override
    {
        note("inspect " + uuid);
        return PLT_CtrlPoint::InspectDevice(location, uuid, lease);
    }
    NPT_Result Search(const UPnPUrl& url, const std::string& target, unsigned mx, Duration period, Duration delay) override
    {
        note("search " + target);
        return PLT_CtrlPoint::Search(url, target, mx, period, delay);
    }
    NPT_Result ProcessSsdpSearchResponse(NPT_Result result, const UPnPPacketContext& context,
                                         const UPnPHttpMessage* response) override
    {
        note("answer");
        return PLT_CtrlPoint::ProcessSsdpSearchResponse(result, context, response);
    }
    NPT_Result ProcessGetDescriptionResponse(NPT_Result result, const UPnPHttpFetcher::Request& request,
                                             const UPnPHttpFetcher::Result& response, uint32_t lease,
                                             const std::string& uuid) override
    {
        note("description " + uuid);
        return PLT_CtrlPoint::ProcessGetDescriptionResponse(result, request, response, lease, uuid);
    }
    // Hands out a copy made under the lock, so a test can index and count it while further notes
    // are still being added.
    std::vector<std::string> log()
    {
        std::lock_guard lock(mutex_);
        return log_;
    }

private:
    void note(const std::string& text)
    {
        std::lock_guard lock(mutex_);
        log_.push_back(text);
    }
    // Guards log_, which note() appends to and log() copies.
    std::mutex mutex_;
    std::vector<std::string> log_;
};

// Gives each test a renderer's network, a loop the test itself pumps, and a recorder of what the
// control point reports. Nothing moves on the loop by itself: a test starts something, then pumps
// until the recorder shows the result. Control points and services are locals of the test bodies,
// so they are gone before these members are torn down.
class UPnPRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An empty reason means the namespace can be made here. Skipping or failing an assertion
        // in SetUp also keeps the test body from running, so the bodies may use rig without
        // checking it.
        if (const auto why = NetnsRig::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        rig = std::make_unique<NetnsRig>();
        ASSERT_TRUE(rig->ok()) << rig->error();
    }
    // Builds a control point, or a subclass that keeps its constructor, on the fixture's loop with
    // a real curl fetcher. It is returned unstarted: the test starts it itself or through a
    // service that wraps it.
    template <class T = PLT_CtrlPoint>
    std::shared_ptr<T> makeCtrlPoint()
    {
        PLT_CtrlPoint::Options options;
        options.loop = &loop;
        // The second limit works out at 4 × 1,048,576 = 4,194,304.
        options.fetcher = std::make_shared<UPnPCurlFetcher>(UPnPCurlFetcher::Limits{5s, 4 << 20});
        auto ctrlPoint = std::make_shared<T>(nullptr, options);
        // The recorder is registered by address. It is a fixture member, so it outlives the
        // control points the test bodies hold.
        ctrlPoint->AddListener(&recorder);
        return ctrlPoint;
    }
    // Sends one action straight through the control point and pumps the loop until the recorder
    // holds its answer. If no answer comes, the result is NPT_FAILURE with the action still set;
    // the action is null only when CreateAction gave none.
    tavtest::CtrlPointRecorder::ActionAnswer invoke(PLT_CtrlPoint& ctrlPoint, const std::shared_ptr<PLT_DeviceData>& device,
                                                    const std::string& serviceType, const std::string& name,
                                                    const std::vector<std::pair<std::string, std::string>>& arguments)
    {
        std::shared_ptr<PLT_Action> action;
        EXPECT_EQ(ctrlPoint.CreateAction(device, serviceType, name, action), 0) << name;
        if (!action) return {NPT_FAILURE, nullptr};
        for (const auto& [key, value] : arguments) EXPECT_EQ(action->SetArgumentValue(key, value), 0) << key;
        EXPECT_EQ(ctrlPoint.InvokeAction(action), 0);
        // Other answers (the media controller's own probe) may arrive meanwhile: wait for ours.
        tavtest::CtrlPointRecorder::ActionAnswer ours{NPT_FAILURE, action};
        EXPECT_TRUE(pumpUntil(loop, [&] {
            for (const auto& answer : recorder.answers()) {
                // Matched by the action object and not by its name, so another answer to an action
                // of the same name is not taken for this one.
                if (answer.action == action) {
                    ours = answer;
                    return true;
                }
            }
            return false;
        }, 6s));
        return ours;
    }

    std::unique_ptr<NetnsRig> rig; // first: torn down last
    platform::VirtualMainLoop loop;
    tavtest::CtrlPointRecorder recorder;
};

TEST_F(UPnPRig, GmediarenderIsFoundControlledAndSaysGoodbye)
{
    const pid_t renderer = rig->startGmediarender(kUuid, "Rig Renderer");
    ASSERT_GT(renderer, 0) << "gmediarender did not start";
    auto ctrlPoint = makeCtrlPoint();
    KRVNUPnPService service(ctrlPoint);
    service.Start();
    service.SearchForMediaRenderers();
    ASSERT_TRUE(pumpUntil(loop, [&] { return recorder.count("added:" + kUuid) > 0; }, 6s))
        << "not announced within 6 s of the search";

    const auto device = recorder.device(kUuid);
    EXPECT_EQ(device->GetFriendlyName(), "Rig Renderer");
    EXPECT_EQ(device->GetType(), "urn:schemas-upnp-org:device:MediaRenderer:1");
    EXPECT_TRUE(device->FindServiceByType(kAVTransport) && device->FindServiceByType(kConnectionManager) &&
                device->FindServiceByType(kRenderingControl));
    // The device remembers which of our own addresses it was found through; here that is our end
    // of the veth pair.
    EXPECT_EQ(device->GetLocalIfaceIp(), NetnsRig::kAppAddress);

    const auto protocols = invoke(*ctrlPoint, device, kConnectionManager, "GetProtocolInfo", {});
    EXPECT_EQ(protocols.result, 0);
    // Only the start of an entry is looked for, as the content formats that follow it depend on
    // how the renderer was built.
    EXPECT_NE(protocols.action->GetArgumentValue("Sink").find("http-get:*:"), std::string::npos);
    const auto transport = invoke(*ctrlPoint, device, kAVTransport, "GetTransportInfo", {{"InstanceID", "0"}});
    EXPECT_EQ(transport.result, 0);
    EXPECT_FALSE(transport.action->GetArgumentValue("CurrentTransportState").empty());
    const auto volume = invoke(*ctrlPoint, device, kRenderingControl, "GetVolume", {{"InstanceID", "0"}, {"Channel", "Master"}});
    EXPECT_EQ(volume.result, 0);
    const std::string level = volume.action->GetArgumentValue("CurrentVolume");
    // The empty check is needed because all_of is true for an empty range, so a missing volume
    // would otherwise pass as a number.
    EXPECT_TRUE(!level.empty() && std::all_of(level.begin(), level.end(), ::isdigit)) << level;

    // SIGTERM lets the renderer shut down in order and send its goodbye. The next test uses
    // SIGKILL, which leaves it no chance to.
    rig->stop(renderer, SIGTERM);
    EXPECT_TRUE(pumpUntil(loop, [&] { return recorder.count("removed:" + kUuid) > 0; }, 5s))
        << "goodbye did not remove the renderer";
    service.Stop();
}

TEST_F(UPnPRig, KnownDeviceIsInspectedFirstAndExpiresWhenSilent)
{
    const pid_t renderer = rig->startGmediarender(kUuid, "Rig Renderer");
    ASSERT_GT(renderer, 0) << "gmediarender did not start";
    tavtest::TempDir dir;
    platform::UserDefaults defaults(dir / "defaults.json");
    // The entry has to be stored before the wrapper starts, since the known device is expected to
    // be inspected ahead of any search. The location must match where gmediarender serves its
    // description in the rig.
    defaults.setObject("KnownUPnPDevices",
                       {{kUuid, {{"Location", "http://" + std::string(NetnsRig::kTvAddress) + ":49494/description.xml"},
                                 {"ModelName", "gmediarender"},
                                 {"FriendlyName", "Rig Renderer"}}}});
    auto ctrlPoint = makeCtrlPoint<OrderRecordingCtrlPoint>();
    KRVNUPnPServiceWrapper wrapper(std::make_unique<KRVNUPnPService>(ctrlPoint), defaults);
    wrapper.start();
    ASSERT_TRUE(pumpUntil(loop, [&] { return recorder.count("added:" + kUuid) > 0; }, 6s));
    const auto log = ctrlPoint->log();
    // One inspection, five searches and one description would already come to 7. The assertion
    // also covers the indexing of the first two entries below.
    ASSERT_GE(log.size(), 7u);
    EXPECT_EQ(log[0], "inspect " + kUuid);
    EXPECT_EQ(log[1], "search urn:schemas-upnp-org:device:MediaRenderer:1");
    // Both the inspection and a search answer lead to the same description. The note is written
    // before the base class handles the response, so the fetch that led to the "added" event is
    // already in this copy of the log.
    EXPECT_EQ(std::count(log.begin(), log.end(), "description " + kUuid), 1) << "one fetch for both roads";

    // Killed without a goodbye: gone once its lease runs out twice over.
    rig->stop(renderer, SIGKILL);
    // The recorder still hands out the device although its process is gone; the lease is the one
    // the renderer announced.
    const uint32_t lease = recorder.device(kUuid)->GetLeaseTime();
    // The loop's clock is moved by hand, so no real time is spent: a lease of 1800 s would mean a
    // jump of 2 × 1800 + 10 = 3610 s. The extra 10 s carry the clock clearly past the second
    // lease.
    loop.advance(std::chrono::seconds(2 * lease + 10));
    // Exactly one removal: expiry must not report the same device twice.
    EXPECT_EQ(recorder.count("removed:" + kUuid), 1u);
    wrapper.stop();
}

// A thread in the television's namespace listens as a renderer would, while the control point
// searches from ours. What arrives is compared byte for byte, so a change in header order or
// spacing fails here too.
TEST_F(UPnPRig, SearchDatagramsOnTheWire)
{
    struct Datagram {
        std::string text;
        // Stays -1 when the kernel delivers no TTL, which then fails the comparison below instead
        // of passing by chance.
        int ttl = -1;
        uint16_t port = 0;
    };
    // Written by the listener thread alone and read by the test after join(), so it needs no lock.
    std::vector<Datagram> seen;
    std::atomic<bool> listening{false};
    // Linux keeps the network namespace per thread. Entering the television's from a thread of its
    // own leaves the test's thread, and the control point it creates, on our side.
    std::thread listener([&] {
        if (!rig->enterTv()) return;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        // Switches on both options below. IP_RECVTTL makes the kernel attach the TTL of each
        // datagram as control data; without it recvmsg would give the text and the sender only.
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
        // The address stays zero, meaning any: a socket bound to the interface's own address would
        // not receive datagrams sent to the multicast group.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(1900);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ip_mreq group{};
        inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
        // Names the interface to join on, so that the membership does not depend on the routes of
        // the namespace.
        inet_pton(AF_INET, NetnsRig::kTvAddress, &group.imr_interface);
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);
        // Set only once the group is joined. The test waits for it before searching, because a
        // datagram sent earlier would be lost and UDP does not repeat it.
        listening = true;
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < deadline && seen.size() < 2) {
            pollfd waiting{fd, POLLIN, 0};
            // The short wait brings the loop back to its deadline every 100 ms even when nothing
            // arrives; a timeout and an interrupted poll are both just tried again.
            if (::poll(&waiting, 1, 100) <= 0) continue;
            char buffer[2048];
            char control[256];
            sockaddr_in from{};
            iovec io{buffer, sizeof buffer};
            // Built anew each round, because recvmsg overwrites the name and control lengths with
            // what it received.
            msghdr message{};
            message.msg_name = &from;
            message.msg_namelen = sizeof from;
            message.msg_iov = &io;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            const ssize_t size = ::recvmsg(fd, &message, 0);
            if (size <= 0) continue;
            Datagram datagram{std::string(buffer, static_cast<size_t>(size)), -1, ntohs(from.sin_port)};
            // Walks the control messages for the TTL. It is copied out with memcpy because the
            // data is not sure to be aligned for an int.
            for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
                if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_TTL)
                    std::memcpy(&datagram.ttl, CMSG_DATA(header), sizeof datagram.ttl);
            }
            seen.push_back(datagram);
        }
        ::close(fd);
    });
    while (!listening) std::this_thread::sleep_for(10ms);

    auto ctrlPoint = makeCtrlPoint();
    ASSERT_EQ(ctrlPoint->Start(nullptr), 0);
    EXPECT_EQ(ctrlPoint->Search(PLT_CtrlPoint::MulticastSearchUrl(), "upnp:rootdevice", 5, 0ms, 0ms), 0);
    // The listener ends at the second datagram or after 3 s. Joining before Stop gives the
    // repeated request time to go out.
    listener.join();
    ctrlPoint->Stop(nullptr);

    ASSERT_EQ(seen.size(), 2u) << "the request goes out twice";
    for (const auto& datagram : seen) {
        EXPECT_EQ(datagram.text, "M-SEARCH * HTTP/1.1\r\nMX: 5\r\nST: upnp:rootdevice\r\nMAN: \"ssdp:discover\"\r\n"
                                 "Connection: close\r\nHost: 239.255.255.250:1900\r\n\r\n");
        EXPECT_EQ(datagram.ttl, 4);
        // Both copies come from one socket, so answers to either reach the same port.
        EXPECT_EQ(datagram.port, seen.front().port);
        // The allowed range holds 16023 - 1024 + 1 = 15000 ports, less 1900 and 8080 to 8083: 8081
        // fails, 8084 passes.
        EXPECT_TRUE(datagram.port >= 1024 && datagram.port <= 16023 && datagram.port != 1900 &&
                    !(datagram.port >= 8080 && datagram.port <= 8083))
            << datagram.port;
    }
}

TEST_F(UPnPRig, RygelPlaybinRendererIsFoundAndAnswers)
{
    // "command -v" exits with a non-zero status when the shell finds no such program, so the test
    // is skipped where rygel is absent.
    if (runChild({"/bin/sh", "-c", "command -v rygel"}).status != 0) GTEST_SKIP() << "rygel is not installed";
    ASSERT_GT(rig->startRygel("Rig Rygel", "Rygel Developers", "Rygel"), 0)
        << tavtest::readFile(rig->workDir() + "/rygel.log");
    auto ctrlPoint = makeCtrlPoint();
    KRVNUPnPService service(ctrlPoint);
    service.Start();
    // The renderer as the control point and the action layer (which makes its services
    // report version 1) both list it.
    const auto listed = [&]() -> std::shared_ptr<PLT_DeviceData> {
        // Looks by friendly name, as the test does not choose this renderer's UUID. A root counts
        // only when the recorder and the media controller know it as well; until then it is
        // treated as not listed.
        for (const auto& root : ctrlPoint->GetRootDevices()) {
            if (root->GetFriendlyName() == "Rig Rygel" && recorder.count("added:" + root->GetUUID()) &&
                service.GetMediaController()->GetDeviceData(root->GetUUID()))
                return root;
        }
        return nullptr;
    };
    std::shared_ptr<PLT_DeviceData> found;
    // Rygel takes a moment to come up: search again until it answers.
    for (int round = 0; round < 4 && !found; ++round) {
        service.SearchForMediaRenderers();
        // The predicate stores what it finds, so a round that times out leaves found null and the
        // next one searches again: at most 4 × 3 s = 12 s.
        pumpUntil(loop, [&] { return (found = listed()) != nullptr; }, 3s);
    }
    ASSERT_TRUE(found) << tavtest::readFile(rig->workDir() + "/rygel.log");
    // Rygel may say goodbye and announce itself again as it comes up, a new device for the
    // same UUID: the test goes on with the device listed once none has left for two seconds.
    const std::string removed = "removed:" + found->GetUUID();
    // Each round waits for the number of removals to change. Two quiet seconds end the loop, and
    // five rounds bound it when the device keeps leaving.
    for (int round = 0; round < 5; ++round) {
        const size_t left = recorder.count(removed);
        if (!pumpUntil(loop, [&] { return recorder.count(removed) != left; }, 2s)) break;
    }
    // Looked up again, because the object found earlier may belong to a device that has since
    // left.
    ASSERT_TRUE(pumpUntil(loop, [&] { return (found = listed()) != nullptr; }));
    // Rygel offers newer versions of the services; the action layer drives them as version 1.
    std::string avTransport;
    // Reads the type as the device reports it now. With no AVTransport service the text stays
    // empty and the comparison below fails.
    for (const auto& candidate : found->GetServices()) {
        if (candidate->GetServiceType().starts_with("urn:schemas-upnp-org:service:AVTransport:"))
            avTransport = candidate->GetServiceType();
    }
    EXPECT_EQ(avTransport, "urn:schemas-upnp-org:service:AVTransport:1");
    const auto transport = invoke(*ctrlPoint, found, avTransport, "GetTransportInfo", {{"InstanceID", "0"}});
    EXPECT_EQ(transport.result, 0);
    ASSERT_TRUE(transport.action);
    EXPECT_FALSE(transport.action->GetArgumentValue("CurrentTransportState").empty());
    // The same question again, this time through the media controller, which reports to a task
    // instead of the control point's listeners.
    auto task = std::make_shared<tavtest::RecordingTask>();
    EXPECT_TRUE(service.GetMediaController()->GetTransportInfo(found, task));
    EXPECT_TRUE(pumpUntil(loop, [&] { return !task->log.empty(); }));
    EXPECT_TRUE(task->log.last().starts_with("transport ")) << task->log.last();
    service.Stop();
}

} // namespace

namespace {



// Makes the given loop the main loop for as long as the scope lives. On leaving it sets none, so
// no pointer to the fixture's loop stays behind; a main loop set earlier is not restored.
struct MainLoopScope {
    explicit MainLoopScope(platform::MainLoop* loop) { platform::MainLoop::setMain(loop); }
    ~MainLoopScope() { platform::MainLoop::setMain(nullptr); }
};

// Runs a whole session through the upper layers: list the renderer, hand it a file, play it, read
// position, volume and mute, then change our address and see the renderer leave and return.
TEST_F(UPnPRig, MediaControllerPlaysAFileOnGmediarenderAndFollowsAddressChanges)
{
    // gmediarender is in no family of the capabilities list: list every renderer.
    ::setenv("KRVNShowAllDevices", "1", 1);
    const pid_t renderer = rig->startGmediarender(kUuid, "Rig Renderer");
    ASSERT_GT(renderer, 0) << "gmediarender did not start";
    // Declared ahead of the services and the wrapper, so they are destroyed while the main loop is
    // still set.
    MainLoopScope mainLoop(&loop);
    tavtest::TempDir dir;
    platform::UserDefaults defaults(dir / "defaults.json");
    std::filesystem::create_directories(dir / "media");
    tavtest::writeSilentWav(dir / "media" / "tone.wav", 20);
    // Our own HTTP server hands the TV the file, as in a real session.
    const uint16_t port = 8099;
    tavtest::RigFileServer files((dir / "media").string(), NetnsRig::kAppAddress, port);
    ASSERT_TRUE(files.started()) << files.error();

    auto ctrlPoint = makeCtrlPoint();
    KRVNUPnPServiceWrapper services(std::make_unique<KRVNUPnPService>(ctrlPoint), defaults);
    KRVNMediaController* controller = services.mediaController();
    auto wrapper = KRVNMediaControllerWrapper::initWithMediaController(controller, &defaults, &services);
    // Guards counts and offMainThread, since the subscriber must not assume which thread calls it:
    // that is the very thing being checked.
    std::mutex countsMutex;
    std::vector<int64_t> counts;
    bool offMainThread = false;
    const auto mainThread = std::this_thread::get_id();
    auto watch = wrapper->devicesList().subscribe([&](const int64_t& count) {
        std::lock_guard lock(countsMutex);
        counts.push_back(count);
        // Once true it stays true, so a single call from another thread is enough to fail the
        // check below.
        offMainThread |= std::this_thread::get_id() != mainThread;
    });

    services.start();
    ASSERT_TRUE(pumpUntil(loop, [&] { return wrapper->deviceCount() == 1; }, 8s)) << "renderer not listed";
    const auto tv = wrapper->deviceAtIndex(0);
    EXPECT_EQ(tv->friendlyName(), "Rig Renderer");
    EXPECT_EQ(tv->uuid(), kUuid);
    EXPECT_TRUE(tv->canControlVolume());
    EXPECT_TRUE(tv->canMute());
    EXPECT_EQ(tv->location(), "http://" + std::string(NetnsRig::kTvAddress) + ":49494/description.xml");
    EXPECT_EQ(tv->host(), NetnsRig::kTvAddress);
    EXPECT_FALSE(offMainThread) << "the list changed off the main loop";
    const auto data = controller->GetDeviceData(kUuid);
    ASSERT_TRUE(data);

    // Sends one action and waits for the answer its task hears.
    auto act = [&](const std::function<void(const std::shared_ptr<tavtest::RecordingTask>&)>& send) {
        auto task = std::make_shared<tavtest::RecordingTask>();
        send(task);
        pumpUntil(loop, [&] { return !task->log.empty(); }, 6s);
        return task->log.last();
    };

    const std::string url = "http://" + std::string(NetnsRig::kAppAddress) + ":" + std::to_string(port) + "/tone.wav";
    // The metadata a session sends: our media item's DIDL-Lite for the file.
    const auto item = KRVNMediaItem::initWithUri(url, std::string("Rig tone"));
    ASSERT_TRUE(item);
    const std::string didl = item->getDidlForURI(url, nullptr);
    EXPECT_NE(didl.find("<DIDL-Lite"), std::string::npos) << didl;
    EXPECT_EQ(act([&](auto task) { controller->SetAVTransportURI(data, task, url, didl); }), "setURI");
    EXPECT_EQ(act([&](auto task) { controller->Play(data, task); }), "play");

    // An answer to Play means the command was accepted, not that sound is running: a renderer may
    // pass through a transitional state first. So the state is asked for repeatedly, for up to 5
    // s.
    const auto playStart = std::chrono::steady_clock::now();
    std::string state;
    while (std::chrono::steady_clock::now() - playStart < 5s) {
        state = act([&](auto task) { controller->GetTransportInfo(data, task); });
        if (state.starts_with("transport PLAYING")) break;
        // The predicate never holds, so this is a pause of 200 ms during which the loop is still
        // served; a plain sleep would hold up its work.
        pumpUntil(loop, [] { return false; }, 200ms);
    }
    EXPECT_TRUE(state.starts_with("transport PLAYING")) << state;
    EXPECT_LT(std::chrono::steady_clock::now() - playStart, 5s);

    auto position = [&] {
        const std::string answer = act([&](auto task) { controller->GetPositionInfo(data, task); });
        // "position <track> <uri> <metadata> <duration> <seconds>": the last field is the position.
        if (!answer.starts_with("position ")) return -1.0;
        return std::stod(answer.substr(answer.rfind(' ') + 1));
    };
    const double first = position();
    // UPnP renderers commonly report positions in whole seconds, so the pause is longer than two
    // of them: 1 may become 3, and rounding cannot hide the advance.
    pumpUntil(loop, [] { return false; }, 2200ms);
    const double second = position();
    EXPECT_GE(first, 0);
    EXPECT_GT(second, first) << "RelTime did not advance";
    EXPECT_TRUE(files.wasAskedFor("/tone.wav")) << "the renderer did not fetch the file";

    EXPECT_EQ(act([&](auto task) { EXPECT_TRUE(controller->SetVolume(data, task, 0.3f)); }), "setVolume");
    EXPECT_EQ(act([&](auto task) { controller->GetVolume(data, task); }), "volume 0.3");
    // Mute is set and read both ways, so an answer that never changes cannot pass.
    EXPECT_EQ(act([&](auto task) { controller->SetMute(data, task, true); }), "setMute");
    EXPECT_EQ(act([&](auto task) { controller->GetMute(data, task); }), "mute true");
    EXPECT_EQ(act([&](auto task) { controller->SetMute(data, task, false); }), "setMute");
    EXPECT_EQ(act([&](auto task) { controller->GetMute(data, task); }), "mute false");

    // A new LAN address drops every UPnP renderer; the search that follows brings it back.
    {
        // Drops the counts of the first discovery, so that the 0 looked for below has to come from
        // the address change.
        std::lock_guard lock(countsMutex);
        counts.clear();
    }
    platform::NotificationCenter::defaultCenter().post(
        platform::Notification{KRVNNetworking::kWiFiIPAddressChangedNotification, nullptr, nlohmann::json::object()});
    // Wants a 0 somewhere and a 1 at the end: 0, 1 passes, while 1 alone (never left) and 1, 0
    // (not back yet) do not.
    EXPECT_TRUE(pumpUntil(loop, [&] {
        std::lock_guard lock(countsMutex);
        return std::find(counts.begin(), counts.end(), 0) != counts.end() && !counts.empty() && counts.back() == 1;
    }, 10s)) << "the renderer did not leave and come back";
    EXPECT_EQ(wrapper->deviceCount(), 1);
    EXPECT_TRUE(controller->GetDeviceData(kUuid));

    services.stop();
    // The subscription goes before the wrapper whose list it watches, and the wrapper before the
    // services it was given a pointer to.
    watch.reset();
    wrapper.reset();
}

} // namespace

// A machine with four interface addresses (a container bridge, a VPN): every refresh
// searches five targets from each, and each search listens for 30 s. Meanwhile the actions
// of a session (Play, Stop) are answered at once.
TEST_F(UPnPRig, ActionsAreAnsweredWhileRefreshesSearchFromFourAddresses)
{
    // Three more addresses on our end of the veth pair, which with its own make four. Each must
    // really be added, or the load described above would be smaller.
    for (const char* address : {"10.99.0.11/24", "10.99.0.12/24", "10.99.0.13/24"}) {
        const ChildResult added =
            runChild({NetnsRig::toolPath("ip"), "addr", "add", address, "dev", NetnsRig::kAppInterface});
        ASSERT_EQ(added.status, 0) << added.output;
    }
    const pid_t renderer = rig->startGmediarender(kUuid, "Rig Renderer");
    ASSERT_GT(renderer, 0) << "gmediarender did not start";
    auto ctrlPoint = makeCtrlPoint();
    KRVNUPnPService service(ctrlPoint);
    service.Start();
    // Five targets from four addresses make 20 searches; with the four refreshes below that is 5 ×
    // 20 = 100.
    service.SearchForMediaRenderers();
    ASSERT_TRUE(pumpUntil(loop, [&] { return recorder.count("added:" + kUuid) > 0; }, 6s));
    const auto device = recorder.device(kUuid);

    // Four refreshes: with the first search, 100 searches listen at once.
    for (int refresh = 0; refresh < 4; ++refresh) service.SearchForMediaRenderers();
    for (const char* name : {"Play", "Stop"}) {
        const auto sent = std::chrono::steady_clock::now();
        std::vector<std::pair<std::string, std::string>> arguments = {{"InstanceID", "0"}};
        // AVTransport's Play takes a speed besides the instance; Stop takes the instance alone.
        if (std::string(name) == "Play") arguments.emplace_back("Speed", "1");
        const auto answer = invoke(*ctrlPoint, device, kAVTransport, name, arguments);
        // The result code is not compared, as no file has been set for the renderer to play. What
        // counts is that an answer arrives, and how soon.
        ASSERT_TRUE(answer.action) << name;
        // An action queued behind even one 30 s search would far exceed this. An answer between 2
        // and 6 s fails here; none within 6 s already fails inside invoke.
        EXPECT_LT(std::chrono::steady_clock::now() - sent, 2s) << name << " waited behind the searches";
    }
    service.Stop();
}
