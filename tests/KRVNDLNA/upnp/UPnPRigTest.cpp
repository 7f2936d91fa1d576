// Discovery and control of real renderers (gmediarender, rygel) in a network namespace
// of their own, joined to the test's own namespace by a veth pair. Needs root.
#include "KRVNDLNA/upnp/KRVNUPnPServiceWrapper.h"
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"
#include "KRVNDLNA/upnp/UPnPCurlFetcher.h"

#include "tests/KRVNDLNA/upnp/CtrlPointRecorder.h"
#include "tests/rig/NetnsRig.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace std::chrono_literals;
using tavtest::NetnsRig;
using tavtest::pumpUntil;

namespace {

const std::string kUuid = "8f1c2f36-5e2b-4d0a-9a5e-0a0b0c0d0e0f";
const std::string kAVTransport = "urn:schemas-upnp-org:service:AVTransport:1";
const std::string kConnectionManager = "urn:schemas-upnp-org:service:ConnectionManager:1";
const std::string kRenderingControl = "urn:schemas-upnp-org:service:RenderingControl:1";

// Writes down, in order, when known devices are inspected, searches go out, search answers
// come in and descriptions arrive.
class OrderRecordingCtrlPoint : public PLT_CtrlPoint {
public:
    using PLT_CtrlPoint::PLT_CtrlPoint;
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
    std::mutex mutex_;
    std::vector<std::string> log_;
};

class UPnPRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto why = NetnsRig::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        rig = std::make_unique<NetnsRig>();
        ASSERT_TRUE(rig->ok()) << rig->error();
    }
    template <class T = PLT_CtrlPoint>
    std::shared_ptr<T> makeCtrlPoint()
    {
        PLT_CtrlPoint::Options options;
        options.loop = &loop;
        options.fetcher = std::make_shared<UPnPCurlFetcher>(UPnPCurlFetcher::Limits{5s, 4 << 20});
        auto ctrlPoint = std::make_shared<T>(nullptr, options);
        ctrlPoint->AddListener(&recorder);
        return ctrlPoint;
    }
    tavtest::CtrlPointRecorder::ActionAnswer invoke(PLT_CtrlPoint& ctrlPoint, const std::shared_ptr<PLT_DeviceData>& device,
                                                    const std::string& serviceType, const std::string& name,
                                                    const std::vector<std::pair<std::string, std::string>>& arguments)
    {
        std::shared_ptr<PLT_Action> action;
        EXPECT_EQ(ctrlPoint.CreateAction(device, serviceType, name, action), 0) << name;
        if (!action) return {NPT_FAILURE, nullptr};
        for (const auto& [key, value] : arguments) EXPECT_EQ(action->SetArgumentValue(key, value), 0) << key;
        const size_t before = recorder.answers().size();
        EXPECT_EQ(ctrlPoint.InvokeAction(action), 0);
        EXPECT_TRUE(pumpUntil(loop, [&] { return recorder.answers().size() > before; }, 6s));
        return recorder.answers().back();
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
    EXPECT_EQ(device->GetLocalIfaceIp(), NetnsRig::kAppAddress);

    const auto protocols = invoke(*ctrlPoint, device, kConnectionManager, "GetProtocolInfo", {});
    EXPECT_EQ(protocols.result, 0);
    EXPECT_NE(protocols.action->GetArgumentValue("Sink").find("http-get:*:"), std::string::npos);
    const auto transport = invoke(*ctrlPoint, device, kAVTransport, "GetTransportInfo", {{"InstanceID", "0"}});
    EXPECT_EQ(transport.result, 0);
    EXPECT_FALSE(transport.action->GetArgumentValue("CurrentTransportState").empty());
    const auto volume = invoke(*ctrlPoint, device, kRenderingControl, "GetVolume", {{"InstanceID", "0"}, {"Channel", "Master"}});
    EXPECT_EQ(volume.result, 0);
    const std::string level = volume.action->GetArgumentValue("CurrentVolume");
    EXPECT_TRUE(!level.empty() && std::all_of(level.begin(), level.end(), ::isdigit)) << level;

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
    defaults.setObject("KnownUPnPDevices",
                       {{kUuid, {{"Location", "http://" + std::string(NetnsRig::kTvAddress) + ":49494/description.xml"},
                                 {"ModelName", "gmediarender"},
                                 {"FriendlyName", "Rig Renderer"}}}});
    auto ctrlPoint = makeCtrlPoint<OrderRecordingCtrlPoint>();
    KRVNUPnPServiceWrapper wrapper(std::make_unique<KRVNUPnPService>(ctrlPoint), defaults);
    wrapper.start();
    ASSERT_TRUE(pumpUntil(loop, [&] { return recorder.count("added:" + kUuid) > 0; }, 6s));
    const auto log = ctrlPoint->log();
    ASSERT_GE(log.size(), 7u);
    EXPECT_EQ(log[0], "inspect " + kUuid);
    EXPECT_EQ(log[1], "search urn:schemas-upnp-org:device:MediaRenderer:1");
    EXPECT_EQ(std::count(log.begin(), log.end(), "description " + kUuid), 1) << "one fetch for both roads";

    // Killed without a goodbye: gone once its lease runs out twice over.
    rig->stop(renderer, SIGKILL);
    const uint32_t lease = recorder.device(kUuid)->GetLeaseTime();
    loop.advance(std::chrono::seconds(2 * lease + 10));
    EXPECT_EQ(recorder.count("removed:" + kUuid), 1u);
    wrapper.stop();
}

TEST_F(UPnPRig, SearchDatagramsOnTheWire)
{
    struct Datagram {
        std::string text;
        int ttl = -1;
        uint16_t port = 0;
    };
    std::vector<Datagram> seen;
    std::atomic<bool> listening{false};
    std::thread listener([&] {
        if (!rig->enterTv()) return;
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::setsockopt(fd, IPPROTO_IP, IP_RECVTTL, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(1900);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ip_mreq group{};
        inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
        inet_pton(AF_INET, NetnsRig::kTvAddress, &group.imr_interface);
        ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof group);
        listening = true;
        const auto deadline = std::chrono::steady_clock::now() + 3s;
        while (std::chrono::steady_clock::now() < deadline && seen.size() < 2) {
            pollfd waiting{fd, POLLIN, 0};
            if (::poll(&waiting, 1, 100) <= 0) continue;
            char buffer[2048];
            char control[256];
            sockaddr_in from{};
            iovec io{buffer, sizeof buffer};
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
    listener.join();
    ctrlPoint->Stop(nullptr);

    ASSERT_EQ(seen.size(), 2u) << "the request goes out twice";
    for (const auto& datagram : seen) {
        EXPECT_EQ(datagram.text, "M-SEARCH * HTTP/1.1\r\nMX: 5\r\nST: upnp:rootdevice\r\nMAN: \"ssdp:discover\"\r\n"
                                 "Connection: close\r\nHost: 239.255.255.250:1900\r\n\r\n");
        EXPECT_EQ(datagram.ttl, 4);
        EXPECT_EQ(datagram.port, seen.front().port);
        EXPECT_TRUE(datagram.port >= 1024 && datagram.port <= 16023 && datagram.port != 1900 &&
                    !(datagram.port >= 8080 && datagram.port <= 8083))
            << datagram.port;
    }
}

TEST_F(UPnPRig, RygelPlaybinRendererIsFoundAndAnswers)
{
    if (runChild({"/bin/sh", "-c", "command -v rygel"}).status != 0) GTEST_SKIP() << "rygel is not installed";
    const std::string config = rig->workDir() + "/rygel.conf";
    tavtest::writeFile(config, "[general]\nupnp-enabled=true\ninterface=" + std::string(NetnsRig::kTvInterface) +
                                   "\nport=49500\nenable-transcoding=false\n[Playbin]\nenabled=true\ntitle=Rig Rygel\n"
                                   "[MediaExport]\nenabled=false\n[Tracker]\nenabled=false\n[Tracker3]\nenabled=false\n");
    const std::string home = rig->workDir();
    ASSERT_GT(rig->startInTv({"rygel", "-c", config}, "rygel.log",
                             {"HOME=" + home, "XDG_CONFIG_HOME=" + home, "XDG_CACHE_HOME=" + home, "XDG_DATA_HOME=" + home}),
              0);
    auto ctrlPoint = makeCtrlPoint();
    KRVNUPnPService service(ctrlPoint);
    service.Start();
    std::shared_ptr<PLT_DeviceData> found;
    // Rygel takes a moment to come up: search again until it answers.
    for (int round = 0; round < 4 && !found; ++round) {
        service.SearchForMediaRenderers();
        pumpUntil(loop, [&] {
            for (const auto& root : ctrlPoint->GetRootDevices()) {
                if (root->GetFriendlyName() == "Rig Rygel" && recorder.count("added:" + root->GetUUID())) found = root;
            }
            return found != nullptr;
        }, 3s);
    }
    ASSERT_TRUE(found) << tavtest::readFile(rig->workDir() + "/rygel.log");
    // Rygel offers newer versions of the services.
    std::string avTransport;
    for (const auto& candidate : found->GetServices()) {
        if (candidate->GetServiceType().starts_with("urn:schemas-upnp-org:service:AVTransport:"))
            avTransport = candidate->GetServiceType();
    }
    const auto transport = invoke(*ctrlPoint, found, avTransport, "GetTransportInfo", {{"InstanceID", "0"}});
    EXPECT_EQ(transport.result, 0);
    EXPECT_FALSE(transport.action->GetArgumentValue("CurrentTransportState").empty());
    service.Stop();
}

} // namespace
