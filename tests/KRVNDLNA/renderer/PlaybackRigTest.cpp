// The playback task against gmediarender in a network namespace of its own (root only):
// the live mirror stream and a file, both served by our own HTTP server, reach PLAYING
// through the full road (URL preparation, SetAVTransportURI with DIDL-Lite, Play 0.8 s
// later), and the television really fetches the stream.
#include "KRVNModel/KRVNMediaType.h"
#include "KRVNModel/MediaItems/KRVNMediaItem.h"
#include "KRVNDLNA/server/KRVNProxyContext.h"
#include "KRVNDLNA/server/KRVNProxyService.h"
#include "KRVNDLNA/renderer/KRVNMediaControllerActions.h"
#include "KRVNDLNA/renderer/KRVNMediaRenderer.h"
#include "KRVNDLNA/renderer/KRVNPlaybackTask.h"
#include "KRVNDLNA/renderer/KRVNTaskManager.h"
#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNDLNA/server/KRVNHLSClientContext.h"
#include "KRVNDLNA/server/KRVNHLSStreamReader.h"
#include "KRVNDLNA/server/KRVNHTTPDeviceDirectory.h"
#include "KRVNDLNA/server/KRVNHTTPServer.h"
#include "KRVNDLNA/upnp/KRVNMediaController.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"
#include "KRVNDLNA/upnp/KRVNUPnPService.h"
#include "KRVNDLNA/upnp/KRVNUPnPServiceWrapper.h"
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"
#include "KRVNDLNA/upnp/UPnPCurlFetcher.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "KRVNModel/KRVNRendererCapabilitiesManager.h"
#include "KRVNModel/KRVNRendererDeviceState.h"

#include "platform/UserDefaults.h"
#include "platform/VirtualMainLoop.h"

#include "tests/KRVNDLNA/renderer/RendererTestDoubles.h"
#include "tests/KRVNDLNA/renderer/TestMediaModel.h"
#include "tests/KRVNDLNA/server/HLSTestSupport.h"
#include "tests/KRVNDLNA/server/ServerTestSupport.h"
#include "tests/rig/DisguisedRenderer.h"
#include "tests/rig/NetnsRig.h"
#include "tests/rig/RealTimePump.h"
#include "tests/rig/RigFileServer.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/BesideExecutable.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <signal.h>
#include <thread>

using namespace std::chrono_literals;
using tavtest::NetnsRig;
using tavtest::TestMediaModel;

namespace {

const std::string kUuid = "5d1c2f36-5e2b-4d0a-9a5e-0a0b0c0d0e16";
constexpr uint16_t kServerPort = 8098;

// The actions as they leave for the television, with the time they left.
class TimedActions : public KRVNRendererActions {
public:
    struct Sent {
        std::string name;
        std::string uri;
        std::string metadata;
        std::chrono::steady_clock::time_point at;
    };
    explicit TimedActions(KRVNMediaController* controller) : inner_(controller) {}

    bool SetAVTransportURI(const Device& d, const Task& t, const std::string& uri, const std::string& metadata) override
    {
        note("SetAVTransportURI", uri, metadata);
        return inner_.SetAVTransportURI(d, t, uri, metadata);
    }
    bool Play(const Device& d, const Task& t) override
    {
        note("Play");
        return inner_.Play(d, t);
    }
    bool Stop(const Device& d, const Task& t) override
    {
        note("Stop");
        return inner_.Stop(d, t);
    }
    bool Pause(const Device& d, const Task& t) override { return inner_.Pause(d, t); }
    bool Seek(const Device& d, const Task& t, float p) override { return inner_.Seek(d, t, p); }
    bool GetTransportInfo(const Device& d, const Task& t) override { return inner_.GetTransportInfo(d, t); }
    bool GetPositionInfo(const Device& d, const Task& t) override { return inner_.GetPositionInfo(d, t); }
    bool GetMediaInfo(const Device& d, const Task& t) override { return inner_.GetMediaInfo(d, t); }
    bool SetVolume(const Device& d, const Task& t, float v) override { return inner_.SetVolume(d, t, v); }
    bool SetMute(const Device& d, const Task& t, bool m) override { return inner_.SetMute(d, t, m); }
    bool GetVolume(const Device& d, const Task& t) override { return inner_.GetVolume(d, t); }
    bool GetMute(const Device& d, const Task& t) override { return inner_.GetMute(d, t); }
    bool GetProtocolInfo(const Device& d, const Task& t) override { return inner_.GetProtocolInfo(d, t); }

    std::vector<Sent> sent() const
    {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        sent_.clear();
    }

private:
    void note(const std::string& name, const std::string& uri = {}, const std::string& metadata = {})
    {
        std::lock_guard lock(mutex_);
        sent_.push_back({name, uri, metadata, std::chrono::steady_clock::now()});
    }
    KRVNMediaControllerActions inner_;
    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
};

// The television's host is a known device: the stream routes answer it.
class KnownTV : public KRVNHTTPDeviceDirectory {
public:
    std::shared_ptr<KRVNRendererDevice> rendererDeviceWithHost(const std::string& host) const override
    {
        if (host != NetnsRig::kTvAddress) return nullptr;
        auto device = std::make_shared<KRVNRendererDevice>();
        device->setHost(host);
        return device;
    }
};

class ServerServices : public tavtest::RecordingServices {
public:
    std::optional<std::string> httpServerURL() const override
    {
        return "http://" + std::string(NetnsRig::kAppAddress) + ":" + std::to_string(kServerPort);
    }
};

// The same, with the program's media proxy serving the items the task proxies.
class ProxyServices : public ServerServices {
public:
    explicit ProxyServices(std::shared_ptr<KRVNProxyService> proxy) : proxy_(std::move(proxy)) {}
    std::optional<ProxiedItem> createProxyContextForMediaItem(const std::shared_ptr<KRVNMediaItem>& item,
                                                              const Device& requestingRendererDevice) override
    {
        const auto context = proxy_->createContextForMediaItem(item);
        if (!context || !context->proxyURL()) return std::nullopt;
        context->setRequestingRendererDevice(requestingRendererDevice);
        return ProxiedItem{*context->proxyURL(), context};
    }
    void closeAllProxyConnections() override { proxy_->closeAllConnections(); }

private:
    std::shared_ptr<KRVNProxyService> proxy_;
};

class PlaybackRig : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (const auto why = NetnsRig::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
        ::setenv("KRVNShowAllDevices", "1", 1); // gmediarender is in no family of the list
        rig = std::make_unique<NetnsRig>();
        ASSERT_TRUE(rig->ok()) << rig->error();
        platform::MainLoop::setMain(&loop);
        KRVNRendererMediaModel::install(model);
        KRVNRendererServices::install(std::make_shared<ServerServices>());
        KRVNPlaybackTask::registerPlaybackTaskFactory();
    }
    void TearDown() override
    {
        if (services) services->stop();
        renderer.reset();
        if (wrapper) {
            KRVNMediaControllerWrapper::setDefaultWrapper(nullptr);
            wrapper.reset();
        }
        services.reset();
        loop.runPending();
        if (server) server->stop();
        if (delegate) delegate->cancel();
        KRVNHLSClient::sharedClient().closeAllContexts();
        KRVNTaskManager::setPlaybackTaskFactory(nullptr);
        KRVNRendererServices::install(nullptr);
        KRVNRendererMediaModel::install(nullptr);
        platform::MainLoop::setMain(nullptr);
        ::unsetenv("KRVNShowAllDevices");
    }

    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout)
    {
        return tavtest::pumpInStepWithRealTime(loop, done, timeout);
    }

    // Our server on the application side, the UPnP stack, the TV selected with its renderer:
    // gmediarender, or the TV that startTV starts (answering what failed, empty when none)
    // and that calls itself friendlyName.
    void bringUp(std::function<std::string()> startTV = nullptr, const std::string& friendlyName = {})
    {
        std::filesystem::create_directories(dir / "media");
        tavtest::writeSilentWav(dir / "media" / "long.wav", 60);
        // The engine's stand-in: the sample stream fed into a growing file as a live source.
        (void)servertest::sampleTransportStream();
        delegate = std::make_unique<servertest::TestDelegate>(dir / "live.ts");
        KRVNHTTPServer::Options options;
        options.firstPort = kServerPort;
        options.lastPort = kServerPort;
        options.bindAddress = NetnsRig::kAppAddress;
        options.documentRoot = (dir / "media").string();
        options.delegate = delegate.get();
        options.devices = std::make_shared<KnownTV>();
        options.lanAddress = [] { return std::optional<std::string>(NetnsRig::kAppAddress); };
        server = std::make_unique<KRVNHTTPServer>(options);
        std::string error;
        ASSERT_TRUE(server->start(&error)) << error;

        if (startTV) {
            const std::string error = startTV();
            ASSERT_EQ(error, "") << "the television did not start";
        } else {
            ASSERT_GT(rig->startGmediarender(kUuid, "Rig Renderer"), 0) << "the television did not start";
        }
        PLT_CtrlPoint::Options cpOptions;
        cpOptions.loop = &loop;
        cpOptions.fetcher = std::make_shared<UPnPCurlFetcher>(UPnPCurlFetcher::Limits{5s, 4 << 20});
        auto ctrlPoint = std::make_shared<PLT_CtrlPoint>(nullptr, cpOptions);
        services = std::make_unique<KRVNUPnPServiceWrapper>(std::make_unique<KRVNUPnPService>(ctrlPoint), defaults);
        KRVNMediaController* controller = services->mediaController();
        wrapper = KRVNMediaControllerWrapper::initWithMediaController(controller, &defaults, services.get());
        KRVNMediaControllerWrapper::setDefaultWrapper(wrapper);
        actions = std::make_shared<TimedActions>(controller);
        wrapper->setMediaRendererFactory(
            [this](const auto& device, KRVNMediaController*, const auto& deviceData) -> KRVNMediaControllerWrapper::Renderer {
                return KRVNMediaRenderer::initWithRendererDevice(device, actions, deviceData);
            });
        services->start();
        ASSERT_TRUE(pumpUntil([&] { return wrapper->deviceCount() == 1; }, 8s)) << "renderer not listed";
        std::string uuid = kUuid;
        if (startTV) {
            const auto devices = wrapper->rendererDevices();
            ASSERT_EQ(devices.size(), 1u);
            ASSERT_EQ(devices[0]->friendlyName().value_or(""), friendlyName);
            uuid = devices[0]->uuid().value_or("");
        }
        ASSERT_TRUE(wrapper->setCurrentDeviceWithUUID(uuid, false));
        renderer = std::dynamic_pointer_cast<KRVNMediaRenderer>(wrapper->currentMediaRenderer());
        ASSERT_TRUE(renderer);
        ASSERT_TRUE(pumpUntil([&] { return !renderer->initializing(); }, 5s));
    }

    // The program's own capabilities list, by which televisions are known by their make.
    static void loadCapabilitiesList()
    {
        std::ifstream list(tavtest::besideExecutable(TAV_CAPABILITIES_LIST), std::ios::binary);
        const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(list)), std::istreambuf_iterator<char>());
        ASSERT_TRUE(KRVNRendererCapabilitiesManager::defaultManager().setDevicesListFromData(bytes));
    }

    KRVNRendererMediaModel::Item item(const std::string& uri, int32_t mediaType)
    {
        auto made = std::make_shared<tavtest::TestItem>();
        made->title = "Rig item";
        made->uri = uri;
        made->mediaType = mediaType;
        items.push_back(made);
        return TestMediaModel::item(made);
    }
    bool playing() const
    {
        return renderer->state()->transportState() == KRVNRendererTransportStatePlaying &&
               renderer->taskManager()->taskQueue().empty();
    }
    // The two transport actions of a playback: SetAVTransportURI with DIDL-Lite, then Play
    // about 0.8 s later.
    void expectSetThenPlay(const std::string& uriPattern)
    {
        const auto sent = actions->sent();
        ASSERT_EQ(sent.size(), 2u);
        EXPECT_EQ(sent[0].name, "SetAVTransportURI");
        EXPECT_TRUE(std::regex_match(sent[0].uri, std::regex(uriPattern))) << sent[0].uri;
        EXPECT_NE(sent[0].metadata.find("<DIDL-Lite"), std::string::npos) << sent[0].metadata;
        EXPECT_NE(sent[0].metadata.find(sent[0].uri), std::string::npos) << "the DIDL-Lite names the URL";
        EXPECT_EQ(sent[1].name, "Play");
        const double gap = std::chrono::duration<double>(sent[1].at - sent[0].at).count();
        EXPECT_GT(gap, 0.75) << "Play waits its 0.8 s";
        EXPECT_LT(gap, 2.0) << "generous on a loaded machine";
    }

    // The position the television reports starts and then advances by `seconds` within
    // `within`, still playing; then the renderer is finished and the stack stopped.
    void expectPlaysOnThenFinish(double seconds, std::chrono::seconds within)
    {
        ASSERT_TRUE(pumpUntil([&] { return renderer->state()->trackPosition() >= 1; }, 15s))
            << renderer->state()->trackPosition();
        const double first = renderer->state()->trackPosition();
        EXPECT_TRUE(pumpUntil([&] { return renderer->state()->trackPosition() >= first + seconds; }, within))
            << first << " -> " << renderer->state()->trackPosition();
        EXPECT_EQ(renderer->state()->transportState(), KRVNRendererTransportStatePlaying);
        finish();
    }
    void finish()
    {
        renderer->finish();
        pumpUntil([&] { return wrapper->deadMediaRenderers().size() == 1; }, 5s);
        services->stop();
    }

    std::unique_ptr<NetnsRig> rig; // first: torn down last
    platform::VirtualMainLoop loop;
    tavtest::TempDir dir;
    platform::UserDefaults defaults{dir / "defaults.json"};
    std::shared_ptr<TestMediaModel> model = std::make_shared<TestMediaModel>();
    std::vector<std::shared_ptr<tavtest::TestItem>> items;
    std::unique_ptr<servertest::TestDelegate> delegate;
    std::unique_ptr<KRVNHTTPServer> server;
    std::unique_ptr<KRVNUPnPServiceWrapper> services;
    std::shared_ptr<KRVNMediaControllerWrapper> wrapper;
    std::shared_ptr<TimedActions> actions;
    std::shared_ptr<KRVNMediaRenderer> renderer;
};

TEST_F(PlaybackRig, TheMirrorStreamAndAServedFilePlayOnGmediarender)
{
    bringUp();
    if (HasFatalFailure()) return;
    const std::string server = "http://" + std::string(NetnsRig::kAppAddress) + ":" + std::to_string(kServerPort);

    // The live mirror stream: a stream context of our server, fetched by the TV.
    actions->clear();
    renderer->addPlaybackTask(item("mirror://VovEduvir", 257), 1, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return playing(); }, 20s)) << renderer->state()->transportStateString();
    expectSetThenPlay(server + "/mirror/[0-9a-f]{40}");
    EXPECT_TRUE(pumpUntil([&] { return delegate->bytesServed.load() > 0; }, 10s))
        << "gmediarender pulled the stream from our server";
    // It keeps playing the live stream.
    const uint64_t served = delegate->bytesServed.load();
    pumpUntil([] { return false; }, 3s);
    EXPECT_EQ(renderer->state()->transportState(), KRVNRendererTransportStatePlaying);
    EXPECT_GT(delegate->bytesServed.load(), served) << "the stream keeps flowing";

    // A file of our server, through the redirect follower (its real request included).
    actions->clear();
    renderer->addPlaybackTask(item(server + "/long.wav", 2), 1, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return playing() && renderer->state()->trackURI() == server + "/long.wav"; }, 30s))
        << renderer->state()->transportStateString() << " " << renderer->state()->trackURI();
    const auto sent = actions->sent();
    // The TV was playing: the family's sequence may stop it first; the last two are ours.
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[sent.size() - 2].name, "SetAVTransportURI");
    EXPECT_EQ(sent[sent.size() - 2].uri, server + "/long.wav");
    EXPECT_NE(sent[sent.size() - 2].metadata.find("<DIDL-Lite"), std::string::npos);
    EXPECT_EQ(sent.back().name, "Play");

    finish();
}

// Files whose names hold what a URL's path must escape ('?', '#', '%', blanks, letters
// beyond ASCII) play on the television, from the server's own folder and published from
// anywhere else: the URL our server makes for each reads back as that file, the television
// plays it, and a GET from the television's address gets 200 and the whole file.
TEST_F(PlaybackRig, FilesWithAnyNamePlayOnGmediarender)
{
    bringUp();
    if (HasFatalFailure()) return;
    const struct {
        const char* name;
        bool inServerFolder;
    } files[] = {{"What now?.mp4", true}, {"50% #2.mp4", false}, {"Ünïcode film.mkv", true}, {"What now?.mp4", false}};
    std::filesystem::create_directories(dir / "elsewhere");
    for (const auto& file : files) {
        SCOPED_TRACE(std::string(file.name) + (file.inServerFolder ? " in the server's folder" : " elsewhere"));
        const auto path = (file.inServerFolder ? dir / "media" : dir / "elsewhere") / file.name;
        if (!std::filesystem::exists(path)) {
            const auto made = runChild({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                        "testsrc=size=160x120:rate=10", "-f", "lavfi", "-i", "sine=frequency=440",
                                        "-t", "30", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                        "-c:a", "aac", path.string()});
            ASSERT_EQ(made.status, 0) << made.output;
        }
        const auto url = file.inServerFolder ? server->URLForLocalPath(path.string()) : server->publishFile(path.string());
        ASSERT_TRUE(url);
        EXPECT_EQ(url->find_first_of("?# "), std::string::npos) << *url;

        renderer->addPlaybackTask(item(*url, KRVNMediaTypeVideo), 1, nullptr);
        ASSERT_TRUE(pumpUntil([&] { return playing() && renderer->state()->trackURI() == *url; }, 30s))
            << renderer->state()->transportStateString() << " " << renderer->state()->trackURI();
        EXPECT_TRUE(pumpUntil([&] { return renderer->state()->trackPosition() >= 2; }, 20s))
            << "the television's position stayed at " << renderer->state()->trackPosition();
        const auto fetched = runChild({"/usr/sbin/ip", "netns", "exec", rig->tvNamespace(), "/usr/bin/curl", "-s",
                                       "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code} %{size_download}", *url});
        EXPECT_EQ(fetched.output, "200 " + std::to_string(std::filesystem::file_size(path)));
    }
    finish();
}

} // namespace

namespace {

TEST_F(PlaybackRig, AFileThroughTheMediaProxyPlaysOnGmediarender)
{
    // Real media items: the proxy serves KRVNMediaItem objects.
    KRVNRendererMediaModel::install(nullptr);
    KRVNProxyService::Options proxyOptions;
    proxyOptions.bindAddress = NetnsRig::kAppAddress;
    proxyOptions.lanAddress = [] { return std::optional<std::string>(NetnsRig::kAppAddress); };
    auto proxy = std::make_shared<KRVNProxyService>(proxyOptions);
    ASSERT_TRUE(proxy->start());
    KRVNRendererServices::install(std::make_shared<ProxyServices>(proxy));
    bringUp();
    if (HasFatalFailure()) return;
    const std::string server = "http://" + std::string(NetnsRig::kAppAddress) + ":" + std::to_string(kServerPort);
    const std::string proxyBase = "http://" + std::string(NetnsRig::kAppAddress) + ":" + std::to_string(proxy->portNumber()) + "/";

    // Any URL is longer than this TV takes: the media proxy serves it.
    renderer->rendererDevice()->setMaxDLNAURLLength(16);
    auto song = KRVNMediaItem::initWithUri(server + "/long.wav", std::string("Rig item"));
    song->setMediaType(KRVNMediaTypeAudio);
    actions->clear();
    renderer->addPlaybackTask(song, 1, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return playing() && renderer->state()->trackURI().rfind(proxyBase, 0) == 0; }, 30s))
        << renderer->state()->transportStateString() << " " << renderer->state()->trackURI();
    const auto sent = actions->sent();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[sent.size() - 2].name, "SetAVTransportURI");
    EXPECT_EQ(sent[sent.size() - 2].uri.rfind(proxyBase, 0), 0u) << sent[sent.size() - 2].uri;
    EXPECT_EQ(sent.back().name, "Play");
    EXPECT_TRUE(pumpUntil([&] { return proxy->connectionCount() > 0; }, 10s)) << "gmediarender fetched through the proxy";

    finish();
    proxy->stop();
}

} // namespace

namespace {

TEST_F(PlaybackRig, RemoteHLSProxiedByOurServerPlaysOnGmediarender)
{
    // An on-demand HLS stream as ffmpeg's muxer writes it, served by nginx on the
    // application side's loopback (where our HLS client fetches it; the TV never sees it).
    const auto origin = dir / "origin";
    std::filesystem::create_directories(origin / "vod");
    const auto made = servertest::run(
        {"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-f",
         "lavfi", "-i", "sine=frequency=440:sample_rate=44100", "-t", "24", "-c:v", "libx264", "-preset",
         "ultrafast", "-g", "25", "-c:a", "aac", "-f", "hls", "-hls_time", "2", "-hls_playlist_type", "vod",
         (origin / "vod/index.m3u8").string()},
        120);
    ASSERT_EQ(made.status, 0) << made.output;
    hlstest::NginxServer nginx(origin, dir / "nginx");
    ASSERT_TRUE(nginx.start());

    // Real media items: the task writes the main resource of a KRVNMediaItem.
    KRVNRendererMediaModel::install(nullptr);
    bringUp();
    if (HasFatalFailure()) return;
    ASSERT_FALSE(renderer->supportsNativeHLS()) << "a plain DLNA renderer gets HLS re-served as one stream";
    const std::string server = "http://" + std::string(NetnsRig::kAppAddress) + ":" + std::to_string(kServerPort);

    auto movie = KRVNMediaItem::initWithUri(nginx.url("/vod/index.m3u8"), std::string("Rig HLS"));
    movie->setMediaType(KRVNMediaTypeVideo);
    actions->clear();
    renderer->addPlaybackTask(movie, 1, nullptr);
    const std::regex hlsURL(server + "/hls/([0-9a-f]{40})");
    ASSERT_TRUE(pumpUntil([&] { return playing() && std::regex_match(renderer->state()->trackURI(), hlsURL); }, 30s))
        << renderer->state()->transportStateString() << " " << renderer->state()->trackURI();
    expectSetThenPlay(server + "/hls/[0-9a-f]{40}");
    const auto sent = actions->sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_NE(sent[0].metadata.find("video/vnd.dlna.mpeg-tts"), std::string::npos) << sent[0].metadata;

    // The context the TV was told of is the task's, and the TV reads it from our server.
    std::smatch match;
    ASSERT_TRUE(std::regex_match(sent[0].uri, match, hlsURL));
    const auto context = KRVNHLSClient::sharedClient().contextWithID(match[1].str());
    ASSERT_TRUE(context);
    EXPECT_GT(nginx.requestsFor("/vod/index"), 0u) << "our HLS client loaded the playlist";
    EXPECT_TRUE(pumpUntil([&] { return !context->connections().empty(); }, 10s)) << "gmediarender asked for /hls/";
    EXPECT_TRUE(pumpUntil([&] { return context->streamReader()->bytesSent() > 256 * 1024; }, 20s))
        << "the stream flows to the TV: " << context->streamReader()->bytesSent();
    EXPECT_GT(nginx.requestsFor("/vod/index1.ts"), 0u) << "the segments came from the origin";

    // It plays on: the position the TV reports moves with the media.
    expectPlaysOnThenFinish(3, 15s);
}

} // namespace

namespace {

// Debian's rygel as a strict DLNA television of the Sharp family: it lists MPEG-TS only as
// "video/mpeg" in its sink list and refuses other MIME types with 714.
TEST_F(PlaybackRig, ARendererThatRefusesTheMirrorsMIMETypeGetsItsOwnTypeAndPlays)
{
    loadCapabilitiesList();
    if (HasFatalFailure()) return;
    bringUp([this] { return rig->startRygel("Rig Rygel", "Sharp", "AQUOS LC-60LE") > 0 ? "" : "rygel did not start"; },
            "Rig Rygel");
    if (HasFatalFailure()) return;
    const auto television = renderer->rendererDevice();
    EXPECT_EQ(KRVNRendererCapabilitiesManager::defaultManager().aliasForRendererDevice(*television).value_or(""),
              "SharpTV");
    // Its sink list, read when it was found.
    ASSERT_TRUE(pumpUntil([&] { return television->protocolInfo().is_array(); }, 10s));
    const std::string server = "http://" + std::string(NetnsRig::kAppAddress) + ":" + std::to_string(kServerPort);

    actions->clear();
    auto mirror = std::make_shared<tavtest::TestItem>();
    mirror->title = "Screen mirroring";
    mirror->uri = "mirror://VovEduvir";
    mirror->mediaType = 257;
    mirror->filename = "dummy.ts";
    mirror->contentType = "video/vnd.dlna.mpeg-tts";
    items.push_back(mirror);
    renderer->addPlaybackTask(TestMediaModel::item(mirror), 1, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return playing(); }, 30s)) << renderer->state()->transportStateString();

    // Refused (714) with the stream's own type, accepted at once with the one from its list.
    std::vector<TimedActions::Sent> offers;
    for (const auto& sent : actions->sent()) {
        if (sent.name == "SetAVTransportURI") offers.push_back(sent);
    }
    ASSERT_EQ(offers.size(), 2u);
    const std::regex mirrorURL(server + "/mirror/([0-9a-f]{40})");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(offers[0].uri, match, mirrorURL)) << offers[0].uri;
    EXPECT_EQ(offers[1].uri, offers[0].uri);
    EXPECT_NE(offers[0].metadata.find("http-get:*:video/vnd.dlna.mpeg-tts:*"), std::string::npos) << offers[0].metadata;
    EXPECT_NE(offers[1].metadata.find("http-get:*:video/mpeg:*"), std::string::npos) << offers[1].metadata;
    EXPECT_EQ(actions->sent().back().name, "Play");

    // It fetches the stream, which our server answers as "video/mpeg".
    const auto context = KRVNHLSClient::sharedClient().contextWithID(match[1].str());
    ASSERT_TRUE(context);
    EXPECT_EQ(context->httpContentType(), "video/mpeg");
    EXPECT_TRUE(pumpUntil([&] { return !context->connections().empty() && delegate->bytesServed.load() > 0; }, 10s))
        << "rygel pulled the stream from our server";
    const pid_t head = rig->startInTv({"curl", "-s", "-I", "--max-time", "5", offers[0].uri}, "head.txt");
    ASSERT_GT(head, 0);
    pumpUntil([] { return false; }, 1s);
    rig->stop(head, SIGTERM);
    std::ifstream answer(rig->workDir() + "/head.txt");
    const std::string headers((std::istreambuf_iterator<char>(answer)), std::istreambuf_iterator<char>());
    EXPECT_NE(headers.find("Content-type: video/mpeg"), std::string::npos) << headers;

    // It plays on: its position advances for 20 s.
    expectPlaysOnThenFinish(20, 40s);

    // Polled many times a second all along, over one kept connection: rygel holds every
    // connection a client closed until it runs out of descriptors, so a connection per
    // action would leave hundreds here.
    const pid_t sockets = rig->startInTv({"ss", "-Htan", "state", "all", "( sport = :49152 )"}, "sockets.txt");
    ASSERT_GT(sockets, 0);
    pumpUntil([] { return false; }, 1s);
    rig->stop(sockets, SIGTERM);
    std::ifstream listing(rig->workDir() + "/sockets.txt");
    size_t ours = 0;
    for (std::string line; std::getline(listing, line);) {
        ours += line.find(std::string(NetnsRig::kAppAddress) + ":") != std::string::npos ? 1 : 0;
    }
    EXPECT_LE(ours, 8u) << "connections from the program to rygel's control port";
}

} // namespace

namespace {

// The text of the playlist without the lines that hold the text.
std::string withoutLines(const std::string& playlist, const std::vector<std::string>& texts)
{
    std::istringstream in(playlist);
    std::string kept;
    for (std::string line; std::getline(in, line);) {
        if (std::none_of(texts.begin(), texts.end(), [&](const auto& text) { return line.find(text) != std::string::npos; }))
            kept += line + "\n";
    }
    return kept;
}

// A Samsung Tizen television plays HLS itself: the program relays a streaming site's master
// playlist to it unchanged, and tells it the length it reads from the variant the master
// lists first, as a player would (here 95 s); a live stream has no length.
TEST_F(PlaybackRig, NativeHLSOfAMasterPlaylistReachesTheTelevisionWithItsLength)
{
    // The site: ffmpeg's on-demand stream of 95 s listed as two variants of a master
    // playlist, and the same stream live (without its end), served by nginx on the
    // application side's address, where the television fetches the variants and segments.
    const auto origin = dir / "origin";
    std::filesystem::create_directories(origin / "vod");
    const auto made = servertest::run(
        {"/usr/bin/ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10", "-t", "95",
         "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-f", "hls", "-hls_time", "5", "-hls_playlist_type", "vod",
         (origin / "vod/index.m3u8").string()},
        120);
    ASSERT_EQ(made.status, 0) << made.output;
    const std::string ended = tavtest::readFile(origin / "vod/index.m3u8");
    ASSERT_NE(ended.find("#EXT-X-ENDLIST"), std::string::npos);
    tavtest::writeFile(origin / "vod/high.m3u8", ended);
    const std::string live = withoutLines(ended, {"#EXT-X-ENDLIST", "#EXT-X-PLAYLIST-TYPE"});
    tavtest::writeFile(origin / "vod/live.m3u8", live);
    tavtest::writeFile(origin / "vod/live-high.m3u8", live);
    const auto master = [](const std::string& first, const std::string& second) {
        return "#EXTM3U\n#EXT-X-VERSION:3\n"
               "#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=1280x720\nvod/" + first + "\n"
               "#EXT-X-STREAM-INF:BANDWIDTH=4000000,RESOLUTION=1920x1080\nvod/" + second + "\n";
    };
    tavtest::writeFile(origin / "master.m3u8", master("index.m3u8", "high.m3u8"));
    tavtest::writeFile(origin / "live.m3u8", master("live.m3u8", "live-high.m3u8"));
    hlstest::NginxServer nginx(origin, dir / "nginx", NetnsRig::kAppAddress);
    ASSERT_TRUE(nginx.start());

    // The television as a Samsung Tizen set announces its renderer; on the user's road only
    // televisions of the capabilities list's families are listed (not gmediarender's own
    // sighting).
    ::unsetenv("KRVNShowAllDevices");
    loadCapabilitiesList();
    if (HasFatalFailure()) return;
    KRVNRendererMediaModel::install(nullptr); // real media items
    tavtest::DisguisedRenderer tizen;
    const tavtest::DisguisedRenderer::Identity samsung{"0f5a8c3e-1d2b-4c5e-8f70-5a5e5a0b2080", "[TV] Samsung Q60",
                                                       "Samsung Electronics", "QE55Q60RAT", "Tizen,Y2019,UHD_SCREEN"};
    bringUp([&] { return tizen.start(*rig, samsung); }, samsung.friendlyName);
    if (HasFatalFailure()) return;
    EXPECT_EQ(renderer->rendererDevice()->alias().value_or(""), "SamsungTV");
    ASSERT_TRUE(renderer->supportsNativeHLS()) << "a Tizen set plays HLS itself";
    const std::string server = "http://" + std::string(NetnsRig::kAppAddress) + ":" + std::to_string(kServerPort);
    const std::regex nativeURL(server + "/hls_native/[0-9a-f]{40}");
    // The item's offer to the television, once the task made it.
    const auto offerOf = [&](const std::string& notURI) -> std::optional<TimedActions::Sent> {
        for (const auto& sent : actions->sent())
            if (sent.name == "SetAVTransportURI" && sent.uri != notURI) return sent;
        return std::nullopt;
    };

    // The ended stream: the television is told its length, plays it, and fetches the
    // variant and its segments itself.
    auto movie = KRVNMediaItem::initWithUri(nginx.url("/master.m3u8"), std::string("Rig HLS"));
    movie->setMediaType(KRVNMediaTypeVideo);
    actions->clear();
    renderer->addPlaybackTask(movie, 1, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return offerOf("").has_value(); }, 30s)) << "nothing was offered to the television";
    const auto offer = *offerOf("");
    EXPECT_TRUE(std::regex_match(offer.uri, nativeURL)) << offer.uri;
    EXPECT_NE(offer.metadata.find("duration=\"0:01:35.000\""), std::string::npos) << offer.metadata;
    EXPECT_NE(offer.metadata.find("http-get:*:application/vnd.apple.mpegurl:DLNA.ORG_PN=HLS"), std::string::npos)
        << offer.metadata;
    EXPECT_TRUE(pumpUntil([&] { return playing() && renderer->state()->trackURI() == offer.uri; }, 30s))
        << renderer->state()->transportStateString() << " " << renderer->state()->trackURI();
    EXPECT_TRUE(pumpUntil([&] { return nginx.requestsFor("/vod/index0.ts") > 0; }, 20s))
        << "the television fetched no segment from the site";

    // The live stream: no length.
    actions->clear();
    auto broadcast = KRVNMediaItem::initWithUri(nginx.url("/live.m3u8"), std::string("Rig live HLS"));
    broadcast->setMediaType(KRVNMediaTypeVideo);
    renderer->addPlaybackTask(broadcast, 1, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return offerOf(offer.uri).has_value(); }, 30s)) << "the live stream was not offered";
    const auto liveOffer = *offerOf(offer.uri);
    EXPECT_TRUE(std::regex_match(liveOffer.uri, nativeURL)) << liveOffer.uri;
    EXPECT_EQ(liveOffer.metadata.find("duration="), std::string::npos) << liveOffer.metadata;

    finish();
}

} // namespace
