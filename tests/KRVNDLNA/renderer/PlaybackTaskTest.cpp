// The playback task against a strict scripted television on the virtual main loop: the
// family's action sequences with their pacing, the URL preparation for the mirror stream
// and for remote URLs, the resends, the reset fallback and the texts of the final errors,
// the family workarounds, the hand-over to other kinds of TV, and the playback options.
#include "KRVNCommon/KRVNCommon.h"
#include "tests/support/FeatureSwitches.h"
#include "KRVNDLNA/renderer/KRVNMediaRenderer.h"
#include "KRVNDLNA/renderer/KRVNPlaybackOptions.h"
#include "KRVNDLNA/renderer/KRVNPlaybackTask.h"
#include "KRVNDLNA/renderer/KRVNTaskManager.h"
#include "KRVNDLNA/server/KRVNHLSClient.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"
#include "KRVNDLNA/upnp/KRVNUPnPService.h"
#include "KRVNDLNA/upnp/KRVNUPnPServiceWrapper.h"
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"
#include "KRVNDLNA/upnp/PLT_DeviceData.h"
#include "KRVNModel/FeatureProtocol.h"
#include "KRVNModel/KRVNMediaRendererType.h"
#include "KRVNModel/KRVNRendererCapabilitiesManager.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "KRVNModel/KRVNRendererDeviceState.h"

#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/VirtualMainLoop.h"

#include "tests/KRVNDLNA/renderer/RendererTestDoubles.h"
#include "tests/KRVNDLNA/renderer/TestMediaModel.h"
#include "tests/fakes/FakeUPnPDevice.h"
#include "tests/rig/RealTimePump.h"
#include "tests/support/TempDir.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <thread>

using namespace std::chrono_literals;
using tavtest::TestItem;
using tavtest::TestMediaModel;

namespace {

// The expected strings and regexes below spell this address out again, with escaped dots in the
// regexes, so it cannot change here alone.
constexpr const char* kServerURL = "http://10.0.0.1:8080";

// Fixes the kind of television through the virtual mrType(), so the value the playback task
// branches on is the one the test passed. The fixture's device() also stores the same kind with
// setMrType, which keeps both ways of reading it in agreement.
class FamilyDevice : public KRVNRendererDevice {
public:
    explicit FamilyDevice(KRVNMediaRendererType type) : type_(type) {}
    KRVNMediaRendererType mrType() const override { return type_; }

private:
    KRVNMediaRendererType type_;
};

// Roku, Chromecast and Fire TV start switched on. A test that hands over to the Samsung receiver
// sets that switch itself, and one test turns chromecast off to see that nothing is handed over.
// The object is shared with the services, so a change takes effect between two plays of one test.
class Switches : public tavtest::FeatureSwitches {
public:
    Switches() { roku = chromecast = fireTV = true; }
};

// The layers above the renderer as the playback task sees them: a server URL, the
// feature switches, a media proxy (when given a URL) and drivers that write down what
// they were handed.
class PlaybackServices : public tavtest::RecordingServices {
public:
    std::optional<std::string> httpServerURL() const override { return serverURL; }
    std::shared_ptr<FeatureProtocol> features() const override { return switches; }
    // The request is written down before it is decided, so a proxy attempt leaves an entry in
    // handed() even when there is no proxy. Without proxyURL the base class answers, which is how
    // the tests play "no proxy running". With it, the second member of the result is just a
    // non-null owner that stands for an open proxy context.
    std::optional<ProxiedItem> createProxyContextForMediaItem(const std::shared_ptr<KRVNMediaItem>& item,
                                                              const Device& device) override
    {
        record("proxy");
        if (!proxyURL) return KRVNRendererServices::createProxyContextForMediaItem(item, device);
        return ProxiedItem{*proxyURL, std::make_shared<int>(0)};
    }
    // Goes into the same list as the driver calls. Tests that compare the size of handed() before
    // and after a play would therefore also notice a call of this one in between.
    void closeAllProxyConnections() override { record("closeAllProxyConnections"); }
    // Unlike most of the other drivers this one also writes the title down, because the title
    // given to Cast is chosen by the playback task and differs from the item's own "Clip".
    bool chromecastPlayOnDevice(const Device&, const std::string& url, const std::string& title,
                                const std::shared_ptr<KRVNPlaybackOptions>&) override
    {
        return record("cast " + url + " " + title);
    }
    bool lgPlayMedia(const std::string& url, const std::string&, const Device&) override { return record("lg " + url); }
    bool fireTVPlayMedia(const std::string& url, const std::string&, const Device&) override
    {
        return record("firetv " + url);
    }
    bool oonPlayMedia(const std::string& url, const std::string&, const Device&) override { return record("oon " + url); }
    bool rokuPlayMedia(const std::string& url, const std::string& type, const Device&) override
    {
        return record("roku " + url + " " + type);
    }
    bool samsungPlayMedia(const std::string& url, const std::string&, const Device&) override
    {
        return record("samsung " + url);
    }

    // Returns a copy made under the lock, so a test can keep and index the result while later
    // hand-overs extend the original list.
    std::vector<std::string> handed() const
    {
        std::lock_guard lock(mutex_);
        return handed_;
    }

    // Tests reset this to play a missing local server. The mirror stream has no address to offer
    // then, and its task must fail instead of sending something.
    std::optional<std::string> serverURL = std::string(kServerURL);
    // Empty means that no proxy is running. Families that play through the proxy need it set
    // before the play, or their task would have no URL to send.
    std::optional<std::string> proxyURL;
    std::shared_ptr<Switches> switches = std::make_shared<Switches>();

private:
    // The constant true doubles as the drivers' success result, so a hand-over in these tests is
    // reported as accepted. The two callers that are not drivers ignore it.
    bool record(const std::string& what)
    {
        std::lock_guard lock(mutex_);
        handed_.push_back(what);
        return true;
    }
    // Mutable because handed() is const and still has to lock.
    mutable std::mutex mutex_;
    std::vector<std::string> handed_;
};

using Dictionary = KRVNRendererSequences::Dictionary;

// The step lists a family's sequences name.
std::shared_ptr<const Dictionary> descriptions()
{
    // Family tables name these lists: {"Default", "Stop"} means Stop and then SetURI.
    // StandardPlusPlay is the one list here that names Play itself; the others still end with Play
    // on the wire, because the task appends it. Standard, for example, gives SetAVTransportURI and
    // Play.
    Dictionary steps = Dictionary::object();
    steps["Standard"] = Dictionary::array({"SetURI"});
    steps["StandardPlusPlay"] = Dictionary::array({"SetURI", "Play"});
    steps["Stop"] = Dictionary::array({"Stop", "SetURI"});
    // The Reset step appears on the wire as a SetAVTransportURI with an empty URI. The list thus
    // reads there as "Stop", "SetAVTransportURI ", the item's own SetAVTransportURI and the
    // appended "Play".
    steps["Reset"] = Dictionary::array({"Stop", "Reset", "SetURI"});
    return std::make_shared<const Dictionary>(std::move(steps));
}

class PlaybackTask : public ::testing::Test {
protected:
    // Installs the process-wide parts first (main loop, model, services, alert log, task factory)
    // and builds the controller wrapper after them, so that whatever the wrapper or a renderer
    // looks up is already the test's own. TearDown has to undo each of these, since they outlive
    // the fixture.
    void SetUp() override
    {
        platform::MainLoop::setMain(&loop);
        KRVNRendererMediaModel::install(model);
        KRVNRendererServices::install(services);
        KRVNCommon::setAlertDelegate(&alerts);
        KRVNPlaybackTask::registerPlaybackTaskFactory();
        wrapper = KRVNMediaControllerWrapper::initWithMediaController(nullptr, &defaults, &upnp);
        KRVNMediaControllerWrapper::setDefaultWrapper(wrapper);
        // Delivery on the posting thread appends the entry during the post itself, so a test can
        // count the reports without giving the loop another turn for them. The lambda captures the
        // fixture, which is why TearDown drops the registration.
        watch = platform::NotificationCenter::defaultCenter().addObserver(
            KRVNTaskManager::kUnauthorizedDeviceNotification,
            [this](const platform::Notification& n) { unauthorized.push_back(n.userInfo); },
            platform::NotificationCenter::Delivery::PostingThread);
    }
    // Takes things down from the top. The renderer finishes and the loop runs what that posted
    // while the services are still installed; then the wrapper goes and the loop runs again for
    // anything its end posted. Uninstalling the services first would let this late work meet null
    // globals.
    void TearDown() override
    {
        if (renderer) renderer->finish();
        loop.runPending();
        renderer.reset();
        watch = {};
        KRVNMediaControllerWrapper::setDefaultWrapper(nullptr);
        wrapper.reset();
        loop.runPending();
        // The HLS client is shared by the whole process, and a context left open would be counted
        // by the next test, several of which expect exactly one or none.
        KRVNHLSClient::sharedClient().closeAllContexts();
        KRVNTaskManager::setPlaybackTaskFactory(nullptr);
        KRVNCommon::setAlertDelegate(nullptr);
        KRVNRendererServices::install(nullptr);
        KRVNRendererMediaModel::install(nullptr);
        // The capabilities manager is a shared object too. Empty lists keep one test's family
        // tables, workarounds and time limits from steering the next test.
        auto& capabilities = KRVNRendererCapabilitiesManager::defaultManager();
        capabilities.setRendererWorkaroundsLists({});
        capabilities.setRendererSequenceLists({});
        capabilities.setActionResponseTimeouts({});
        // Comes last because the steps above still run the loop, and it must be done before the
        // member it points to is destroyed.
        platform::MainLoop::setMain(nullptr);
    }

    // The family's sequences ({"Default": "Stop"}) and workarounds.
    void family(const std::string& alias, Dictionary sequences, std::vector<std::string> workarounds = {})
    {
        // Both setters receive a table with this one alias, so a call replaces the earlier family
        // instead of adding to it, and leaving out the workarounds clears those of the previous
        // case. The alias has to be the one given to device(), or the device finds no entry.
        auto& capabilities = KRVNRendererCapabilitiesManager::defaultManager();
        capabilities.setRendererSequenceLists(
            {{alias, std::make_shared<const KRVNRendererSequences>(std::move(sequences), descriptions())}});
        capabilities.setRendererWorkaroundsLists(
            {{alias, std::make_shared<const KRVNRendererWorkarounds>(std::move(workarounds))}});
    }
    // Each device made here has the same UUID, name and host. A test that wants the same
    // television at a new address changes the host alone. The name "Living Room" comes back in the
    // error texts and in the unauthorized notification.
    std::shared_ptr<KRVNRendererDevice> device(KRVNMediaRendererType mrType = KRVNMediaRendererTypeUPnP,
                                               const std::string& alias = "RigTV")
    {
        auto made = std::make_shared<FamilyDevice>(mrType);
        made->setFriendlyName("Living Room");
        made->setUuid("uuid-1");
        made->setHost("10.0.0.7");
        made->setModelName("Model " + alias);
        made->setAlias(alias);
        made->setMrType(mrType);
        return made;
    }
    // Expects an earlier renderer to be finished by the caller, since it merely replaces the
    // pointer. The fake television is the fixture's current one, so its faults and state must be
    // set before the call if the renderer is to meet them from its first question on.
    std::shared_ptr<KRVNMediaRenderer> start(std::shared_ptr<KRVNRendererDevice> tvDevice = nullptr)
    {
        if (!tvDevice) tvDevice = device();
        renderer = KRVNMediaRenderer::initWithRendererDevice(tvDevice, tv, std::make_shared<PLT_DeviceData>());
        wrapper->addMediaRenderer(tvDevice);
        renderer->initRenderer(false);
        loop.runPending();
        // Drops the traffic of the renderer's start-up, so that what a test reads afterwards
        // belongs to its own plays.
        tv->clearCalls();
        return renderer;
    }
    // The fixture keeps every item it makes until its end, so callers can pass the result straight
    // to play() without holding it, and tests that do hold it can read back the type, profile and
    // duration the task stored.
    std::shared_ptr<TestItem> item(const std::string& uri, int32_t mediaType = 1)
    {
        auto made = std::make_shared<TestItem>();
        made->title = "Clip";
        made->uri = uri;
        made->mediaType = mediaType;
        items.push_back(made);
        return made;
    }
    // The flags are added together. Plain plays use 1, the metadata test uses 3 (1 + 2) to leave
    // the metadata out, and the sequence test uses 9 (1 + 8) to ask for the reset sequence.
    void play(const std::shared_ptr<TestItem>& what, int flags = 1, std::shared_ptr<KRVNPlaybackOptions> options = nullptr)
    {
        renderer->addPlaybackTask(TestMediaModel::item(what), flags, std::move(options));
    }
    // Looks among the queued tasks first and then among the ended ones, because a task that
    // reached PLAYING or handed over has left the queue while its context id is still of interest.
    // The cast passes over other kinds of task, such as a stop task. Null means that the current
    // renderer has had no playback task.
    std::shared_ptr<KRVNPlaybackTask> playbackTask() const
    {
        for (const auto& task : renderer->taskManager()->taskQueue())
            if (auto playback = std::dynamic_pointer_cast<KRVNPlaybackTask>(task)) return playback;
        for (const auto& task : renderer->taskManager()->deadTasks())
            if (auto playback = std::dynamic_pointer_cast<KRVNPlaybackTask>(task)) return playback;
        return nullptr;
    }
    // Advances virtual time in steps of 10 ms without waiting for real time. A span that is no
    // multiple of 10 ms is rounded up: 25 ms would advance 30. Work done on other threads gets no
    // real time here, which is why the HLS and redirect tests pump differently.
    void run(std::chrono::milliseconds span)
    {
        for (auto passed = 0ms; passed < span; passed += 10ms) loop.advance(10ms);
    }
    // An empty queue means ended, not successful: a failed task leaves it as well. Tests therefore
    // check the alerts or the wire beside it.
    bool idle() const { return renderer->taskManager()->taskQueue().empty(); }
    // The transport actions sent, without the polling.
    std::vector<std::string> wire() const
    {
        // SetAVTransportURI is matched by its beginning because the recorded call carries the URI
        // after a space; an empty URI leaves just that trailing space. Play and Stop have no such
        // argument and are compared whole.
        std::vector<std::string> out;
        for (const auto& call : tv->calls())
            if (call.starts_with("SetAVTransportURI") || call == "Play" || call == "Stop") out.push_back(call);
        return out;
    }
    std::vector<tavtest::ScriptedTV::Sent> transportSent() const
    {
        // Uses the same filter as wire() but keeps the time and the metadata of each send. The two
        // filters have to stay alike, since tests index this list and print the other one when a
        // count is wrong.
        std::vector<tavtest::ScriptedTV::Sent> out;
        for (const auto& sent : tv->sent())
            if (sent.written.starts_with("SetAVTransportURI") || sent.written == "Play" || sent.written == "Stop")
                out.push_back(sent);
        return out;
    }

    // Declared first and so destroyed last, after every member below that may still refer to the
    // main loop.
    platform::VirtualMainLoop loop;
    tavtest::TempDir dir;
    platform::UserDefaults defaults{dir / "defaults.json"};
    // Refers to defaults, which in turn was built from a path inside dir, so these three must stay
    // in this order of declaration.
    KRVNUPnPServiceWrapper upnp{std::make_unique<KRVNUPnPService>(std::make_shared<PLT_CtrlPoint>()), defaults};
    std::shared_ptr<tavtest::ScriptedTV> tv = std::make_shared<tavtest::ScriptedTV>();
    std::shared_ptr<TestMediaModel> model = std::make_shared<TestMediaModel>();
    std::shared_ptr<PlaybackServices> services = std::make_shared<PlaybackServices>();
    tavtest::AlertLog alerts;
    std::shared_ptr<KRVNMediaControllerWrapper> wrapper;
    std::shared_ptr<KRVNMediaRenderer> renderer;
    std::vector<std::shared_ptr<TestItem>> items;
    std::vector<nlohmann::json> unauthorized;
    platform::NotificationCenter::Registration watch;
};

// ---------------------------------------------------------------------------------------
// The mirror stream on a DLNA television

TEST_F(PlaybackTask, MirrorStreamBecomesAServerStreamSetWithMetadataThenPlayedAfterEightTenths)
{
    start();
    const auto mirror = item("mirror://VovEduvir", 257);
    play(mirror);
    // Taken after the request and before the loop turns, so the first delay is measured from the
    // moment the play was asked for.
    const int64_t requested = static_cast<int64_t>(loop.clock().nowNanos());
    run(3s);

    const auto sent = transportSent();
    ASSERT_EQ(sent.size(), 2u) << ::testing::PrintToString(wire());
    // The forty hexadecimal digits are captured because they are the id of the stream context,
    // under which the shared client must be able to find it.
    static const std::regex mirrorURL(R"(SetAVTransportURI http://10\.0\.0\.1:8080/mirror/([0-9a-f]{40}))");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(sent[0].written, match, mirrorURL)) << sent[0].written;
    EXPECT_TRUE(KRVNHLSClient::sharedClient().contextWithID(match[1].str())) << "the route finds the context";
    EXPECT_NE(sent[0].metadata.find("<DIDL-Lite"), std::string::npos);
    // "SetAVTransportURI " is 18 characters long (17 letters and the space), so substr(18) leaves
    // the bare URL. The metadata has to name the same URL as the action.
    EXPECT_NE(sent[0].metadata.find(match[0].str().substr(18)), std::string::npos) << "the DIDL-Lite names the URL";
    EXPECT_EQ(sent[1].written, "Play");
    // The first step 0.8 s after the start, Play 0.8 s after the SetAVTransportURI answer.
    EXPECT_NEAR((sent[0].atNanos - requested) / 1e9, 0.8, 0.05);
    // Measured from send to send, which is the same as from the answer here because the scripted
    // television answers practically at once in virtual time.
    EXPECT_NEAR((sent[1].atNanos - sent[0].atNanos) / 1e9, 0.8, 0.05);

    EXPECT_EQ(renderer->state()->transportState(), KRVNRendererTransportStatePlaying);
    EXPECT_TRUE(idle()) << "PLAYING ends the task";
    EXPECT_TRUE(alerts.alerts().empty());
    EXPECT_EQ(renderer->lastRequestedURI(), match[0].str().substr(18));
}

TEST_F(PlaybackTask, MirrorContextsRestartEachConnectionOnlyForTheFamiliesThatNeedIt)
{
    // The last row is the counter-check: a family outside the special ones must keep its context
    // running across connections.
    for (const auto& [alias, reset] : std::vector<std::pair<std::string, bool>>{
             {"SonyTV", true}, {"PanasonicTV", true}, {"LGDLNATV", true}, {"RigTV", false}}) {
        if (renderer) renderer->finish();
        loop.runPending();
        // Without this the context of the previous family could still be listed, and ids[0] might
        // be the wrong one.
        KRVNHLSClient::sharedClient().closeAllContexts();
        start(device(KRVNMediaRendererTypeUPnP, alias));
        play(item("mirror://VovEduvir", 257));
        run(2s);
        const auto ids = KRVNHLSClient::sharedClient().contextIDs();
        ASSERT_EQ(ids.size(), 1u) << alias;
        EXPECT_EQ(KRVNHLSClient::sharedClient().contextWithID(ids[0])->shouldResetForEachConnection(), reset) << alias;
    }
}

TEST_F(PlaybackTask, AMirrorStreamRefusedForItsMIMETypeIsOfferedOnceMoreWithTheTelevisionsOwnType)
{
    // With offered set, the television refuses once and then accepts; with nullopt it has no
    // usable MPEG-TS type and refuses every time, so the two halves of the loop below expect
    // different traffic.
    struct Case {
        const char* name;
        std::vector<std::string> sinks;
        std::optional<std::string> offered;
    };
    // A sink reads protocol:network:type:additional. In the first row video/mpeg wins although
    // video/MP2T stands before it, and its entry with a DLNA profile does not put that profile
    // into the retry, which ends in a plain star. The third row has the right type but not over
    // http-get, so there is nothing to offer.
    const Case cases[] = {
        {"video/mpeg first among the television's types",
         {"http-get:*:video/mp4:*", "http-get:*:video/MP2T:*", "http-get:*:video/mpeg:DLNA.ORG_PN=MPEG_TS_SD_EU_ISO",
          "http-get:*:video/mpeg:*"},
         "video/mpeg"},
        {"video/mp2t", {"http-get:*:audio/mpeg:*", "http-get:*:video/mp2t:*"}, "video/mp2t"},
        {"MPEG-TS only over another protocol", {"rtsp-rtp-udp:*:video/mpeg:*"}, std::nullopt},
        {"no MPEG-TS type", {"http-get:*:video/mp4:*"}, std::nullopt},
    };
    const std::string tts = "http-get:*:video/vnd.dlna.mpeg-tts:*";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (renderer) renderer->finish();
        loop.runPending();
        KRVNHLSClient::sharedClient().closeAllContexts();
        // A new television for each case, because a permanent fault or an unused queued one would
        // otherwise carry over.
        tv = std::make_shared<tavtest::ScriptedTV>();
        if (c.offered) {
            // A queued fault answers one request and is used up, so the second offer succeeds. An
            // entry in faults, as in the other branch, answers every request.
            tv->queueFaults("SetAVTransportURI", {{714, "Illegal MIME-type"}});
        } else {
            tv->faults["SetAVTransportURI"] = {714, "Illegal MIME-type"};
        }
        auto television = device();
        television->setProtocolInfo(c.sinks);
        start(television);
        auto mirror = item("mirror://VovEduvir", 257);
        mirror->contentType = "video/vnd.dlna.mpeg-tts";
        play(mirror);
        run(8s);

        const auto sent = transportSent();
        // Both branches read sent[0], and the first also sent[1]; stopping here keeps a short list
        // from being read past its end.
        ASSERT_GE(sent.size(), 2u) << ::testing::PrintToString(wire());
        EXPECT_NE(sent[0].metadata.find(tts), std::string::npos) << sent[0].metadata;
        const auto ids = KRVNHLSClient::sharedClient().contextIDs();
        if (c.offered) {
            // One context after two offers shows that the retry reuses the open stream and changes
            // just its type, not its URL.
            ASSERT_EQ(ids.size(), 1u);
            const auto context = KRVNHLSClient::sharedClient().contextWithID(ids[0]);
            ASSERT_EQ(sent.size(), 3u) << ::testing::PrintToString(wire());
            EXPECT_EQ(sent[1].written, sent[0].written) << "the same URL";
            EXPECT_NE(sent[1].metadata.find("http-get:*:" + *c.offered + ":*"), std::string::npos) << sent[1].metadata;
            EXPECT_EQ(sent[2].written, "Play");
            EXPECT_EQ(context->httpContentType(), *c.offered) << "the server answers the TV with the type it accepted";
            EXPECT_EQ(renderer->state()->transportState(), KRVNRendererTransportStatePlaying);
        } else {
            // As before: the same offer resent until the task gives up.
            for (const auto& offer : sent) {
                EXPECT_TRUE(offer.written.starts_with("SetAVTransportURI")) << offer.written;
                EXPECT_NE(offer.metadata.find(tts), std::string::npos) << offer.metadata;
            }
            EXPECT_TRUE(idle());
            EXPECT_TRUE(ids.empty()) << "the failed play closed the stream it had opened";
        }
    }
}

TEST_F(PlaybackTask, MirrorWithoutALocalServerFailsTheTaskInsteadOfSendingABrokenURL)
{
    services->serverURL.reset();
    start();
    play(item("mirror://VovEduvir", 257));
    run(2s);
    // The failure happens while the URL is prepared, before any step, so the television hears
    // neither a SetAVTransportURI nor a Stop.
    EXPECT_TRUE(wire().empty());
    EXPECT_TRUE(idle());
    ASSERT_EQ(alerts.alerts().size(), 1u);
}

// ---------------------------------------------------------------------------------------
// Sequences

TEST_F(PlaybackTask, FamilySequencesAndWorkaroundsGiveTheWire)
{
    // A row describes a family and the state its television reports, and the exact list of
    // transport actions expected from them. The comparison is of the whole list, so an extra Stop
    // or a second Play fails it too.
    struct Case {
        const char* name;
        std::string alias;
        Dictionary sequences;
        std::vector<std::string> workarounds;
        std::string tvState;
        int flags;
        std::vector<std::string> expected;
    };
    const std::string set = "SetAVTransportURI http://10.0.0.1:8080/clip.mp4";
    // The rows show which input wins. DontStopWhenAlreadyStopped removes the Stop on a STOPPED
    // television; the reset flag picks the "Reset" entry over "Default"; the FireTV alias
    // overrides a table that says Stop; an empty table behaves like Standard. InitWithMp4 puts one
    // more SetAVTransportURI in front, empty with StandardPlusPlay and carrying the item with
    // Standard.
    const std::vector<Case> cases = {
        {"Stop sequence on a playing TV: one Play", "RigTV", {{"Default", "Stop"}}, {}, "PLAYING", 1,
         {"Stop", set, "Play"}},
        {"Stop sequence on a stopped TV, DontStopWhenAlreadyStopped", "RigTV", {{"Default", "Stop"}},
         {"DontStopWhenAlreadyStopped"}, "STOPPED", 1, {set, "Play"}},
        {"reset flag: Stop, empty URI, the item, Play", "RigTV", {{"Default", "Standard"}, {"Reset", "Reset"}}, {},
         "PLAYING", 9, {"Stop", "SetAVTransportURI ", set, "Play"}},
        {"FireTV: SetURI, Play whatever the family says", "FireTV", {{"Default", "Stop"}}, {}, "PLAYING", 1,
         {set, "Play"}},
        {"no sequence table: SetURI then Play", "RigTV", Dictionary::object(), {}, "PLAYING", 1, {set, "Play"}},
        {"no sequence table on a stopped TV", "RigTV", Dictionary::object(), {}, "STOPPED", 1, {set, "Play"}},
        {"InitWithMp4 on an empty TV: logo slot, the item, Play", "RigTV", {{"Default", "StandardPlusPlay"}},
         {"InitWithMp4"}, "NO_MEDIA_PRESENT", 1, {"SetAVTransportURI ", set, "Play"}},
        {"InitWithMp4 with Standard: the item twice, Play", "RigTV", {{"Default", "Standard"}}, {"InitWithMp4"},
         "NO_MEDIA_PRESENT", 1, {set, set, "Play"}},
    };
    for (const auto& c : cases) {
        if (renderer) renderer->finish();
        loop.runPending();
        family(c.alias, c.sequences, c.workarounds);
        // Set before start(), so the renderer knows the state when the sequence is chosen and does
        // not decide on the state left by the previous case.
        tv->transportState = c.tvState;
        start(device(KRVNMediaRendererTypeUPnP, c.alias));
        // The arguments are, in order: proxy disabled, redirect follower disabled, native HLS
        // forced, forced content type, forced DLNA flags. With the follower off and the type
        // given, the task can prepare the URL without asking the origin, so virtual time alone
        // carries it through.
        play(item("http://10.0.0.1:8080/clip.mp4"), c.flags,
             KRVNPlaybackOptions::initOptionsDisableProxy(false, true, false, std::string("video/mp4"), std::nullopt));
        run(6s);
        EXPECT_EQ(wire(), c.expected) << c.name;
        EXPECT_TRUE(idle()) << c.name;
        EXPECT_TRUE(alerts.alerts().empty()) << c.name;
    }
}

TEST_F(PlaybackTask, MetadataIsLeftOutByTheFlagOrTheWorkaroundAndWDTVGetsTheStarProfile)
{
    struct Case {
        const char* name;
        std::string alias;
        std::vector<std::string> workarounds;
        int flags;
        bool metadata;
    };
    // The first two rows reach the same result by different roads, the flag of the single play (3
    // = 1 + 2) and the workaround of the family. The WDTV row has neither and must keep its
    // metadata.
    for (const Case& c : std::vector<Case>{{"flag 2", "RigTV", {}, 3, false},
                                           {"DontSendMetadata", "RigTV", {"DontSendMetadata"}, 1, false},
                                           {"WDTV", "WDTV", {}, 1, true}}) {
        if (renderer) renderer->finish();
        loop.runPending();
        family(c.alias, {{"Default", "Standard"}}, c.workarounds);
        start(device(KRVNMediaRendererTypeUPnP, c.alias));
        const auto clip = item("http://10.0.0.1:8080/clip.mp4");
        play(clip, c.flags,
             KRVNPlaybackOptions::initOptionsDisableProxy(false, true, false, std::string("video/mp4"), std::nullopt));
        run(4s);
        const auto sent = transportSent();
        ASSERT_FALSE(sent.empty()) << c.name;
        // Two booleans are compared: metadata must be empty exactly when the row says there is
        // none.
        EXPECT_EQ(sent[0].metadata.empty(), !c.metadata) << c.name;
        if (c.alias == "WDTV") {
            // The star replaces the fixed profile that an mp4 otherwise gets. It becomes the
            // fourth field of the protocol info, giving http-get:*:video/mp4:* in the metadata.
            EXPECT_EQ(clip->dlnaPN, "*");
            EXPECT_NE(sent[0].metadata.find("http-get:*:video/mp4:*"), std::string::npos) << sent[0].metadata;
        }
    }
}

// ---------------------------------------------------------------------------------------
// Errors

TEST_F(PlaybackTask, TransportLockedThreeTimesResendsThenFallsBackThenReportsOnce)
{
    // The table has no "Reset" entry, so the fallback uses the default reset sequence, which for
    // this family sends the item again without a Stop.
    family("SamsungTV", {{"Default", "Standard"}});
    // The fault stays for the whole test. Neither round gets past SetAVTransportURI, which is why
    // no Play is expected at the end.
    tv->faults["SetAVTransportURI"] = {705, "Transport Locked"};
    services->proxyURL = "http://10.0.0.1:8081/proxy/clip.mp4"; // this family plays through the proxy
    start(device(KRVNMediaRendererTypeUPnP, "SamsungTV"));
    play(item("http://10.0.0.1:8080/clip.mp4"), 1,
         KRVNPlaybackOptions::initOptionsDisableProxy(false, true, false, std::string("video/mp4"), std::nullopt));
    run(30s);

    const auto sent = transportSent();
    // Four sends of the item 1 s apart, then the family's reset sequence (the default one
    // here): four sends of the item again, then the text, once.
    ASSERT_EQ(sent.size(), 8u) << ::testing::PrintToString(wire());
    // Covers the gaps inside the first round of one send and three resends. The gap between
    // sent[3] and sent[4] is left to the next check, because it separates the two rounds and has a
    // different length.
    for (size_t i = 1; i < 4; ++i) EXPECT_NEAR((sent[i].atNanos - sent[i - 1].atNanos) / 1e9, 1.0, 0.05) << i;
    EXPECT_NEAR((sent[4].atNanos - sent[3].atNanos) / 1e9, 0.8, 0.05) << "the fallback starts after the first-step delay";
    // A round has four sends, and a report goes out for each of the three that are followed by a
    // resend: 2 x 3 = 6. The last refusal of a round is answered by the fallback or by the final
    // text instead.
    EXPECT_EQ(unauthorized.size(), 6u) << "three resends before and three within the fallback";
    ASSERT_FALSE(unauthorized.empty());
    EXPECT_EQ(unauthorized[0]["ErrorCode"], 705);
    EXPECT_EQ(unauthorized[0]["DeviceFriendlyName"], "Living Room");
    // Both rounds fail with the same error, yet the user sees one text, after the second.
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(alerts.alerts()[0],
              "1 Transport locked / The device cannot be controlled at this moment, try again later or restart the device");
    EXPECT_TRUE(idle());
    EXPECT_EQ(tv->count("Play"), 0u);
}

TEST_F(PlaybackTask, FinalErrorsBecomeTheirTexts)
{
    struct Case {
        const char* name;
        std::string action;
        int code;
        std::vector<std::string> workarounds;
        std::string alert;
        std::vector<std::string> expected;
    };
    const std::string set = "SetAVTransportURI http://10.0.0.1:8080/clip.mp4";
    // In the first row the Play of the list fails and moves on to the appended one, which is sent
    // once and resent three times: 1 + 4 = 5. The reset sequence then runs once and its failing
    // Play ends the task. The other rows fail at the first step, get 1 + 3 sends and no reset
    // sequence.
    const std::vector<Case> cases = {
        {"701 on the last step: the reset sequence once, then the description", "Play", 701, {},
         "1 Error occurred / There was a problem starting playback on Living Room. You may have to restart it and try again.",
         {set, "Play", "Play", "Play", "Play", "Play", "Stop", "SetAVTransportURI ", set, "Play"}},
        {"716", "SetAVTransportURI", 716, {},
         "1 Resource not found / Your device cannot reach the content. It maybe be because it's not capable of playing "
         "it or there are some network problems.",
         {set, set, set, set}},
        {"718 with CurrentlyInUse", "SetAVTransportURI", 718, {"CurrentlyInUse"},
         "1 Your WD TV is currently in use / Please press the STOP or HOME button on the WD TV Remote Control to stop "
         "the current playback to enable the use of KorvaneTV.",
         // The TV reports STOPPED: the logo slot is set once; its 718 is not reported again.
         {set, set, set, set, "SetAVTransportURI "}},
        {"501: the description", "SetAVTransportURI", 501, {},
         "1 Error occurred / There was a problem starting playback on Living Room. You may have to restart it and try again.",
         {set, set, set, set}},
    };
    for (const auto& c : cases) {
        if (renderer) renderer->finish();
        loop.runPending();
        // The television is shared by the cases and a fault is stored per action, so the Play
        // fault of the first row would otherwise still be there for the rows that fail
        // SetAVTransportURI.
        tv->faults.clear();
        tv->faults[c.action] = {c.code, "Failure " + std::to_string(c.code)};
        family("RigTV", {{"Default", "StandardPlusPlay"}, {"Reset", "Reset"}}, c.workarounds);
        // The alert log grows over all cases. Counting from here shows that this case added one
        // text, and back() below is then that text.
        const size_t alertsBefore = alerts.alerts().size();
        start();
        play(item("http://10.0.0.1:8080/clip.mp4"), 1,
             KRVNPlaybackOptions::initOptionsDisableProxy(false, true, false, std::string("video/mp4"), std::nullopt));
        // Has to cover the slowest row, which spends its resends and afterwards goes through a
        // whole reset sequence.
        run(20s);
        EXPECT_EQ(wire(), c.expected) << c.name;
        const auto shown = alerts.alerts();
        ASSERT_EQ(shown.size(), alertsBefore + 1) << c.name;
        EXPECT_EQ(shown.back(), c.alert) << c.name;
        if (c.code == 718) {
            EXPECT_GE(tv->count("GetTransportInfo"), 1u) << "the TV is asked whether it is in use";
        }
        EXPECT_TRUE(idle()) << c.name;
    }
}

TEST_F(PlaybackTask, LGDLNAFamilyNeverEndsOnErrorsAndTimesOutEachActionAfterFiveSeconds)
{
    family("LGDLNATV", {{"Default", "StandardPlusPlay"}});
    // The action is received but gets no answer, so what moves the sequence on is the family's own
    // response timer and not an error from the television.
    tv->unanswered.insert("SetAVTransportURI");
    tv->faults["Play"] = {500, "Action failed"};
    services->proxyURL = "http://10.0.0.1:8081/proxy/clip.mp4"; // this family plays through the proxy
    start(device(KRVNMediaRendererTypeUPnP, "LGDLNATV"));
    play(item("http://10.0.0.1:8080/clip.mp4"), 1,
         KRVNPlaybackOptions::initOptionsDisableProxy(false, true, false, std::string("video/mp4"), std::nullopt));
    run(20s);
    const auto sent = transportSent();
    ASSERT_GE(sent.size(), 2u) << ::testing::PrintToString(wire());
    EXPECT_EQ(sent[1].written, "Play");
    EXPECT_NEAR((sent[1].atNanos - sent[0].atNanos) / 1e9, 5.1, 0.05) << "5 s response timer, then 0.1 s";
    // The first Play moves on to the appended one, whose error is resent three times.
    EXPECT_EQ(tv->count("Play"), 5u);
    EXPECT_TRUE(alerts.alerts().empty()) << "nothing is reported for this family";
    // An exhausted action does not end the task here as it does for other families; it stays
    // queued without a report.
    EXPECT_FALSE(idle()) << "the task waits for PLAYING";
    // The runtime's own time-out of the unanswered action (60 s) is ignored as well.
    run(45s);
    EXPECT_TRUE(alerts.alerts().empty());
}

// ---------------------------------------------------------------------------------------
// Other kinds of television

TEST_F(PlaybackTask, OtherKindsOfTelevisionGetTheURLFromTheirDriverAndTheTaskEndsAtOnce)
{
    struct Case {
        const char* name;
        KRVNMediaRendererType mrType;
        std::string alias;
        std::string uri;
        std::string expected; // empty: nothing handed over
    };
    services->switches->samsung = true;
    // The Cast row shows that the query of the mirror address is replaced: noHWEncoder goes and
    // the alias comes, and the title is not the item's. The relay and Fire TV rows get the mirror
    // address as it is, and the Samsung row a file's URL unchanged.
    const std::vector<Case> cases = {
        {"Cast with the mirror URL: alias query", KRVNMediaRendererTypeChromecast, "CASTGoogle",
         "mirror://VovEduvir?noHWEncoder=true", "cast mirror://VovEduvir?alias=CASTGoogle KorvaneTV"},
        {"relay", KRVNMediaRendererTypeRelay, "OONTV", "mirror://VovEduvir", "oon mirror://VovEduvir"},
        {"Fire TV over the relay", KRVNMediaRendererTypeNativeApp, "FireTVOON", "mirror://VovEduvir",
         "firetv mirror://VovEduvir"},
        {"Samsung receiver, file", KRVNMediaRendererTypeNativeApp, "SamsungTVNative", "http://10.0.0.1:8080/a.mp4",
         "samsung http://10.0.0.1:8080/a.mp4"},
    };
    for (const auto& c : cases) {
        if (renderer) renderer->finish();
        loop.runPending();
        // The list of hand-overs is not cleared between cases, so each case is judged by what it
        // adds.
        const size_t before = services->handed().size();
        start(device(c.mrType, c.alias));
        play(item(c.uri));
        run(1s);
        const auto handed = services->handed();
        ASSERT_EQ(handed.size(), before + 1) << c.name;
        EXPECT_EQ(handed.back(), c.expected) << c.name;
        // These kinds are driven outside UPnP; a transport action beside the hand-over would start
        // the content twice.
        EXPECT_TRUE(wire().empty()) << c.name;
        EXPECT_TRUE(idle()) << c.name;
    }
    // A switched-off driver gets nothing; the task still ends.
    services->switches->chromecast = false;
    renderer->finish();
    loop.runPending();
    // Read after the old renderer has finished and its pending work has run, so that nothing from
    // its end counts against the switched-off driver.
    const size_t before = services->handed().size();
    start(device(KRVNMediaRendererTypeChromecast, "CASTGoogle"));
    play(item("mirror://VovEduvir"));
    run(1s);
    EXPECT_EQ(services->handed().size(), before);
    EXPECT_TRUE(idle());
}

TEST_F(PlaybackTask, RokuAndSamsungGetAStreamContextOfTheServerForTheMirror)
{
    services->switches->samsung = true;
    start(device(KRVNMediaRendererTypeRoku, "ROKU"));
    play(item("mirror://VovEduvir"));
    run(1s);
    EXPECT_TRUE(idle()) << "the task ends before the context opens";
    static const std::regex roku(R"(roku http://10\.0\.0\.1:8080/mirror/[0-9a-f]{40} .*)");
    // The list also takes proxy requests, so a size of exactly one shows that the mirror went to
    // the driver without trying the proxy.
    ASSERT_EQ(services->handed().size(), 1u);
    EXPECT_TRUE(std::regex_match(services->handed()[0], roku)) << services->handed()[0];

    renderer->finish();
    loop.runPending();
    start(device(KRVNMediaRendererTypeNativeApp, "SamsungTVNative"));
    play(item("mirror://VovEduvir"));
    run(1s);
    // The Samsung receiver gets the path with /ws/ in it, which sets its stream apart from the
    // plain /mirror/ address that Roku gets.
    static const std::regex samsung(R"(samsung http://10\.0\.0\.1:8080/mirror/ws/[0-9a-f]{40})");
    ASSERT_EQ(services->handed().size(), 2u);
    EXPECT_TRUE(std::regex_match(services->handed()[1], samsung)) << services->handed()[1];
}

// A mirror stream context lives as long as its session, on every road that opens one: a
// stop request leaves it to the session's end (the engine's stream ends later, for some TVs
// only seconds after they report Stopped), the next play request closes it, and the
// session's end closes every mirror context.
TEST_F(PlaybackTask, AMirrorContextLivesUntilTheNextPlayOrTheEndOfItsSession)
{
    // Each row takes a different road to an open mirror context. The same steps run for all of
    // them: play, stop, play again, end of the session.
    struct Case {
        const char* name;
        KRVNMediaRendererType mrType;
        std::string alias;
        std::string handedPrefix; // what the driver was given; empty: a DLNA renderer
    };
    services->switches->samsung = true;
    const Case cases[] = {
        {"DLNA renderer", KRVNMediaRendererTypeUPnP, "RigTV", ""},
        {"Fire TV receiver's renderer", KRVNMediaRendererTypeUPnP, "FireTV", ""},
        {"Roku", KRVNMediaRendererTypeRoku, "ROKU", "roku http://10.0.0.1:8080/mirror/"},
        {"Samsung receiver", KRVNMediaRendererTypeNativeApp, "SamsungTVNative", "samsung http://10.0.0.1:8080/mirror/ws/"},
        {"LG receiver without CMAF", KRVNMediaRendererTypeNativeApp, "LGTVNative", "lg http://10.0.0.1:8080/mirror/"},
    };
    auto& client = KRVNHLSClient::sharedClient();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (renderer) renderer->finish();
        loop.runPending();
        // The client is shared between the rows, and the checks below compare its complete list of
        // contexts.
        client.closeAllContexts();
        start(device(c.mrType, c.alias));

        play(item("mirror://VovEduvir", 257));
        run(3s);
        ASSERT_TRUE(idle()) << "the task has ended (PLAYING, or handed over)";
        // By now the task has ended and sits among the ended tasks, from which playbackTask()
        // still finds it. The id has to be read here, before the stop and the second play bring
        // further tasks.
        const auto task = playbackTask();
        ASSERT_TRUE(task);
        const std::string first = task->mirrorContextId();
        ASSERT_EQ(client.contextIDs(), std::vector<std::string>{first});
        EXPECT_TRUE(client.contextWithID(first)->isMirror());
        // The address given to the driver must contain the id of the very context that is open,
        // otherwise the television would ask for a stream nobody serves.
        if (!c.handedPrefix.empty()) {
            EXPECT_TRUE(services->handed().back().starts_with(c.handedPrefix + first)) << services->handed().back();
        }

        // Stopped: the television may pull for a while yet; the context waits for the session.
        renderer->addStopTask();
        run(2s);
        EXPECT_TRUE(idle());
        EXPECT_TRUE(client.contextWithID(first)) << "a stop request leaves the mirror context to its session";

        // Played again: the earlier context ends with the request.
        play(item("mirror://VovEduvir", 257));
        // Checked before the loop turns again: the earlier context is closed inside the play
        // request, not by a later step of the new task. No moment exists in which both streams
        // could be read.
        EXPECT_FALSE(client.contextWithID(first)) << "the next play request closes the earlier stream";
        run(3s);
        const auto ids = client.contextIDs();
        ASSERT_EQ(ids.size(), 1u);
        // A new id shows that the second play opened its own context and did not revive the first.
        EXPECT_NE(ids[0], first);

        // The session's end (the facade's mirrorStreamDidEnd) closes what is left.
        EXPECT_EQ(client.closeMirrorContexts(), 1u);
        EXPECT_TRUE(client.contextIDs().empty());
    }

    // A play request that replaces a Roku hand-over before its step ran: the context that the
    // replaced task still makes is closed at once, and the file opens none.
    renderer->finish();
    loop.runPending();
    start(device(KRVNMediaRendererTypeRoku, "ROKU"));
    // No turn of the loop lies between this request and the next, so the hand-over has not run its
    // step when it is replaced.
    play(item("mirror://VovEduvir", 257));
    play(item("http://10.0.0.1:8080/a.mp4"), 1,
         KRVNPlaybackOptions::initOptionsDisableProxy(false, true, false, std::string("video/mp4"), {}));
    run(2s);
    // Empty on two counts: the replaced hand-over leaves nothing open, and the mp4 that replaced
    // it needs no context.
    EXPECT_TRUE(client.contextIDs().empty());
}

// The session streams through one mirror context: the renderer made for its television's
// new address opens its own, and the one the renderer of the old address opened closes at
// once with its connections, so that no reader of it pulls beside the new one. Each context
// kept tells the application that the television starts a stream of its own.
TEST_F(PlaybackTask, AMirrorContextOpenedForTheSessionClosesTheEarlierOnesOfEveryRenderer)
{
    auto& client = KRVNHLSClient::sharedClient();
    start();
    play(item("mirror://VovEduvir", 257));
    run(3s);
    // Holding the context itself keeps it readable after the client has dropped it, so that
    // isClosed() can be asked further down.
    const auto old = client.contextWithID(playbackTask()->mirrorContextId());
    ASSERT_TRUE(old);
    EXPECT_EQ(services->count("startsAfresh"), 1u);

    // Its television is back at another address: the old renderer hands over, and the one
    // made for the new address plays the mirror stream.
    const auto oldRenderer = renderer;
    oldRenderer->handOver();
    // device() gives the same UUID as before, so with only the host changed this is the same
    // television at a new address.
    auto moved = device();
    moved->setHost("10.0.0.9");
    start(moved);
    play(item("mirror://VovEduvir", 257));
    run(3s);
    // playbackTask() looks at the current renderer, so this is the id opened for the new address
    // and not the old one.
    const std::string kept = playbackTask()->mirrorContextId();
    EXPECT_EQ(client.contextIDs(), std::vector<std::string>{kept});
    EXPECT_TRUE(old->isClosed());
    EXPECT_EQ(services->count("startsAfresh"), 2u);
    // TearDown finishes the fixture's current renderer only, so the older one has to be finished
    // here.
    oldRenderer->finish();
    loop.runPending();
}

// A proxied live HLS play reloads its playlist while it plays; once another play request or
// a stop request replaces it, its context closes and the origin hears no more reloads.
TEST_F(PlaybackTask, AProxiedLiveHLSPlayStopsReloadingOnceReplaced)
{
    tavtest::FakeUPnPDevice origin;
    // Live (no end): one-second segments, reloaded every second.
    origin.serve("/live/index.m3u8",
                 "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:1.0,\nseg0.ts\n",
                 {{"Content-Type", "application/vnd.apple.mpegurl"}});
    const auto hlsOptions = [] {
        return KRVNPlaybackOptions::initOptionsDisableProxy(false, true, false, std::string("application/x-mpegURL"), {});
    };
    // The contexts load and reload on their own threads: the main loop turns in step with real time.
    const auto pump = [&](std::chrono::milliseconds span, const std::function<bool()>& done = nullptr) {
        const auto until = std::chrono::steady_clock::now() + span;
        while (std::chrono::steady_clock::now() < until) {
            if (done && done()) return true;
            std::this_thread::sleep_for(5ms);
            loop.advance(5ms);
        }
        return done ? done() : true;
    };
    const auto reloads = [&] { return origin.countRequests("GET", "/live/index.m3u8"); };
    // Both ways of replacing the play must close the context, so the same scenario runs once for
    // each.
    for (const bool byStop : {false, true}) {
        SCOPED_TRACE(byStop ? "replaced by a stop request" : "replaced by another play");
        if (renderer) renderer->finish();
        loop.runPending();
        tv->clearCalls();
        start();
        // The origin counts across both rounds, so the second round needs its own starting point.
        const size_t before = reloads();
        play(item(origin.baseUrl() + "/live/index.m3u8"), 1, hlsOptions());
        // Three requests are the first load and two reloads, which proves that the context really
        // polls. Otherwise the later check for silence would pass without meaning anything.
        ASSERT_TRUE(pump(10s, [&] { return reloads() >= before + 3; })) << "the live playlist was not reloaded";
        const auto task = playbackTask();
        ASSERT_TRUE(task);
        // Taken before the replacement, because afterwards playbackTask() may return the new task.
        const std::string id = task->hlsContextId();
        ASSERT_FALSE(id.empty());
        ASSERT_TRUE(KRVNHLSClient::sharedClient().contextWithID(id));

        if (byStop) {
            renderer->addStopTask();
        } else {
            play(item("http://10.0.0.1:8080/a.mp4"), 1,
                 KRVNPlaybackOptions::initOptionsDisableProxy(false, true, false, std::string("video/mp4"), {}));
        }
        // Gives the replacement time to take effect and a reload already under way time to reach
        // the origin, before the count is frozen below.
        pump(500ms);
        EXPECT_FALSE(KRVNHLSClient::sharedClient().contextWithID(id));
        const size_t atReplacement = reloads();
        pump(2500ms); // two and a half reload periods
        EXPECT_EQ(reloads(), atReplacement) << "the replaced play's playlist is still reloaded";
    }
}

// ---------------------------------------------------------------------------------------
// Content decisions for URLs (redirect following off: the options give the type)

TEST_F(PlaybackTask, ContentTypeProfileAndProxyDecisions)
{
    // A row gives what the caller, the device and the family say about the content, and then what
    // must be sent and stored. The default limit of 5000 characters is far above these URLs, so
    // the rows that set a smaller one are the ones about length.
    struct Case {
        const char* name;
        std::string uri;
        std::optional<std::string> contentType;
        std::optional<std::string> forcedFlags;
        bool disableProxy = false;
        int maxURLLength = 5000;
        std::optional<std::string> proxyURL;
        std::vector<std::string> workarounds;
        // Expected: the URL given (empty: nothing sent), the stored type and profile.
        std::string sent;
        std::optional<std::string> storedType;
        std::optional<std::string> storedProfile;
    };
    const std::string mp4Profile =
        "DLNA.ORG_PN=MPEG4_P2_SP_AAC;DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01500000000000000000000000000000";
    const std::string url = "http://10.0.0.1:8080/clip";
    // Comparisons are exact: MP2T is renamed and mp2t is not, jpg is an image and JPG falls back
    // to video/mp4 and then gets that type's profile. The length limit is inclusive. The URL has
    // 25 characters, so a limit of 25 sends it directly and 24 goes through the proxy. Disabling
    // the proxy or the marker in the URL overrides the limit, while a needed but missing proxy
    // fails the task.
    const std::vector<Case> cases = {
        {"MP2T is announced as DLNA TTS", url, "video/MP2T", {}, false, 5000, {}, {}, url, "video/vnd.dlna.mpeg-tts", {}},
        {"lower-case mp2t is left", url, "video/mp2t", {}, false, 5000, {}, {}, url, "video/mp2t", {}},
        {"mp4 gets the fixed profile", url, "video/mp4", {}, false, 5000, {}, {}, url, "video/mp4", mp4Profile},
        {"alternate mp4 profile", url, "video/mp4", {}, false, 5000, {}, {"AlternateContentFeaturesForMP4"}, url,
         "video/mp4",
         "DLNA.ORG_PN=AVC_MP4_BL_CIF15_AAC;DLNA.ORG_OP=01;DLNA.ORG_FLAGS=01700000000000000000000000000000"},
        {"forced flags win", url, "video/mp4", "DLNA.ORG_OP=01", false, 5000, {}, {}, url, "video/mp4", "DLNA.ORG_OP=01"},
        {"no type: jpg guessed", "http://10.0.0.1:8080/photo.jpg", {}, {}, false, 5000, {}, {},
         "http://10.0.0.1:8080/photo.jpg", "image/jpeg", {}},
        {"no type: JPG is not jpg", "http://10.0.0.1:8080/photo.JPG", {}, {}, false, 5000, {}, {},
         "http://10.0.0.1:8080/photo.JPG", "video/mp4", mp4Profile},
        {"plain text: nothing sent", url, "text/plain", {}, false, 5000, {}, {}, "", "text/plain", {}},
        {"URL as long as the limit: direct", url, "audio/mpeg", {}, false, static_cast<int>(url.size()), {}, {}, url,
         "audio/mpeg", {}},
        {"one character more: the proxy", url, "audio/mpeg", {}, false, static_cast<int>(url.size()) - 1,
         "http://10.0.0.1:8081/proxy/abc.mp3", {}, "http://10.0.0.1:8081/proxy/abc.mp3", "audio/mpeg", {}},
        {"proxy disabled: the long URL as it is", url, "audio/mpeg", {}, true, 3, {}, {}, url, "audio/mpeg", {}},
        {"no-proxy marker", url + "?KRVNNoProxy", "audio/mpeg", {}, false, 3, {}, {}, url + "?KRVNNoProxy", "audio/mpeg",
         {}},
        {"no proxy running: the task fails", url, "audio/mpeg", {}, false, 3, {}, {}, "", "audio/mpeg", {}},
        {"NoHTTPS is ignored while Roku is supported", "https://10.0.0.1:8443/clip", "audio/mpeg", {}, false, 5000, {},
         {"NoHTTPS"}, "https://10.0.0.1:8443/clip", "audio/mpeg", {}},
    };
    for (const auto& c : cases) {
        if (renderer) renderer->finish();
        loop.runPending();
        tv->clearCalls();
        family("RigTV", {{"Default", "StandardPlusPlay"}}, c.workarounds);
        // Assigned for every case, also when empty, so that a proxy set for one row is not there
        // for the next.
        services->proxyURL = c.proxyURL;
        auto tvDevice = device();
        // The limit belongs to the device and is set before the renderer is made from it.
        tvDevice->setMaxDLNAURLLength(c.maxURLLength);
        start(tvDevice);
        const auto clip = item(c.uri);
        play(clip, 1, KRVNPlaybackOptions::initOptionsDisableProxy(c.disableProxy, true, false, c.contentType, c.forcedFlags));
        run(4s);
        const auto calls = wire();
        if (c.sent.empty()) {
            EXPECT_TRUE(calls.empty()) << c.name << ": " << ::testing::PrintToString(calls);
        } else {
            ASSERT_FALSE(calls.empty()) << c.name;
            // Looks at the first action alone; which actions follow is the business of the
            // sequence tests.
            EXPECT_EQ(calls[0], "SetAVTransportURI " + c.sent) << c.name;
        }
        // Type and profile are stored on the item during preparation, so they are checked for the
        // rows that send nothing as well.
        EXPECT_EQ(clip->contentType, c.storedType) << c.name;
        EXPECT_EQ(clip->dlnaPN, c.storedProfile) << c.name;
    }
}

TEST_F(PlaybackTask, HLSOnATelevisionWithoutNativeHLSIsReservedAsOneStream)
{
    // The source playlist comes from a loopback origin: the context loads it for real.
    tavtest::FakeUPnPDevice origin;
    origin.serve("/live/index.m3u8",
                 "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:4\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:4.0,\nseg0.ts\n",
                 {{"Content-Type", "application/vnd.apple.mpegurl"}});
    start();
    const auto source = item(origin.baseUrl() + "/live/index.m3u8");
    play(source, 1,
         KRVNPlaybackOptions::initOptionsDisableProxy(false, true, false, std::string("application/x-mpegURL"), {}));
    // The context answers from its own threads: the main loop turns in step with real time.
    tavtest::pumpInStepWithRealTime(loop, [&] { return !wire().empty(); }, 10s);
    const auto calls = wire();
    ASSERT_FALSE(calls.empty());
    static const std::regex hls(R"(SetAVTransportURI http://10\.0\.0\.1:8080/hls/[0-9a-f]{40})");
    EXPECT_TRUE(std::regex_match(calls[0], hls)) << calls[0];
    // The item now describes what the television receives: one continuous transport stream from
    // the local server, no longer a playlist. Both the flag and the type have changed for that.
    EXPECT_TRUE(source->hlsProxy);
    EXPECT_EQ(source->contentType, "video/vnd.dlna.mpeg-tts");
    const auto task = playbackTask();
    ASSERT_TRUE(task);
    // The last 40 characters of the call are the id in the URL, which ties the address on the wire
    // to the context the task owns.
    EXPECT_EQ(calls[0].substr(calls[0].size() - 40), task->hlsContextId());

    // With native HLS forced the HLS type makes the proxy needed.
    renderer->finish();
    loop.runPending();
    tv->clearCalls();
    services->proxyURL = "http://10.0.0.1:8081/proxy/index.m3u8";
    start();
    // The third argument forces native HLS, so the playlist itself is to be played and no stream
    // context stands in for it. The address comes from the proxy, and turning the virtual loop is
    // enough.
    play(item("http://10.0.0.1:9000/live/index.m3u8"), 1,
         KRVNPlaybackOptions::initOptionsDisableProxy(false, true, true, std::string("application/x-mpegURL"), {}));
    run(3s);
    ASSERT_FALSE(wire().empty());
    EXPECT_EQ(wire()[0], "SetAVTransportURI http://10.0.0.1:8081/proxy/index.m3u8");
}

// A television that plays HLS itself is told the source's length as a player reads it: an
// ended media playlist's, or for a master playlist the one of the variant it lists first
// (not the lowest bandwidth, by which the entries are sorted); a live stream, a variant that
// cannot be loaded and masters nested without end give none.
TEST_F(PlaybackTask, NativeHLSIsGivenTheLengthOfTheVariantAMasterListsFirst)
{
    // Builds a media playlist of equal segments. Its length is segments times seconds, 19 x 5.0 =
    // 95, and the end tag decides whether that length counts or the list is live.
    const auto media = [](int segments, double each, bool ended) {
        std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:5\n#EXT-X-MEDIA-SEQUENCE:0\n";
        for (int i = 0; i < segments; ++i) text += fmt::format("#EXTINF:{:.3f},\nseg{}.ts\n", each, i);
        return ended ? text + "#EXT-X-ENDLIST\n" : text;
    };
    // Writes the variants in the given order. The masters below put the higher bandwidth first, so
    // that choosing by bandwidth and choosing by position give different answers.
    const auto master = [](const std::vector<std::pair<int, std::string>>& variants) {
        std::string text = "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-INDEPENDENT-SEGMENTS\n";
        for (const auto& [bandwidth, uri] : variants)
            text += fmt::format("#EXT-X-STREAM-INF:BANDWIDTH={},CODECS=\"avc1.64001f,mp4a.40.2\"\n{}\n", bandwidth, uri);
        return text;
    };
    tavtest::FakeUPnPDevice origin;
    const std::vector<std::pair<std::string, std::string>> type = {{"Content-Type", "application/vnd.apple.mpegurl"}};
    origin.serve("/ended.m3u8", media(19, 5.0, true), type);
    origin.serve("/short.m3u8", media(3, 4.0, true), type);
    origin.serve("/live.m3u8", media(19, 5.0, false), type);
    origin.serve("/fraction.m3u8", media(3, 3.333, true), type);
    // The first variant is relative to /vod/, so "../ended.m3u8" means /ended.m3u8 with 95 s. The
    // second would give 3 x 4.0 = 12 s, so a wrong choice shows in the duration.
    origin.serve("/vod/master.m3u8", master({{4000000, "../ended.m3u8"}, {800000, "/short.m3u8"}}), type);
    origin.serve("/live-master.m3u8", master({{4000000, "live.m3u8"}, {800000, "ended.m3u8"}}), type);
    origin.serve("/missing-master.m3u8", master({{4000000, "gone.m3u8"}, {800000, "ended.m3u8"}}), type);
    // Two levels have to be resolved: vod/master.m3u8 against the root, then its ../ended.m3u8
    // against /vod/, which again gives 95 s.
    origin.serve("/outer.m3u8", master({{1000000, "vod/master.m3u8"}}), type);
    origin.serve("/loop.m3u8", master({{1000000, "loop.m3u8"}}), type);
    origin.serve("/empty.m3u8", "#EXTM3U\n#EXT-X-VERSION:3\n", type);

    struct Case {
        const char* path;
        int64_t duration;
    };
    const std::vector<Case> cases = {
        {"/ended.m3u8", 95},          // an ended media playlist
        {"/fraction.m3u8", 9},        // 9.999 s: whole seconds, truncated
        {"/live.m3u8", 0},            // live: no length
        {"/vod/master.m3u8", 95},     // its first variant (relative), not its lowest
        {"/live-master.m3u8", 0},     // its first variant is live
        {"/missing-master.m3u8", 0},  // its first variant cannot be loaded
        {"/outer.m3u8", 95},          // a master naming a master
        {"/loop.m3u8", 0},            // a master naming itself
        {"/empty.m3u8", 0},           // neither segments nor variants
    };
    for (const auto& c : cases) {
        if (renderer) renderer->finish();
        loop.runPending();
        tv->clearCalls();
        auto tvDevice = device();
        tvDevice->setSupportsNativeHLS(true);
        start(tvDevice);
        const auto source = item(origin.baseUrl() + c.path);
        // A start value that is no possible result, so that an expected 0 proves the task wrote it
        // and did not leave the field alone.
        source->duration = -1;
        play(source, 1,
             KRVNPlaybackOptions::initOptionsDisableProxy(false, true, false, std::string("application/x-mpegURL"), {}));
        // The loads answer from the HTTP client's threads: the main loop turns in step with
        // real time.
        tavtest::pumpInStepWithRealTime(loop, [&] { return !wire().empty(); }, 20s);
        const auto calls = wire();
        ASSERT_FALSE(calls.empty()) << c.path;
        static const std::regex native(R"(SetAVTransportURI http://10\.0\.0\.1:8080/hls_native/[0-9a-f]{40})");
        EXPECT_TRUE(std::regex_match(calls[0], native)) << c.path << ": " << calls[0];
        EXPECT_EQ(source->duration, c.duration) << c.path;
        // The television reads the playlist itself, so the item must not be marked as one
        // continuous stream, even though the URL leads to the local server.
        EXPECT_FALSE(source->hlsProxy) << c.path;
    }
    // Checked once after all cases: no row may have asked for the second variant of the first
    // master.
    EXPECT_EQ(origin.countRequests("GET", "/short.m3u8"), 0u) << "the lowest variant is not the first listed";
}

// An HLS play waits for its origin (the playlist the context opens, or the variant whose
// length a native-HLS television is told), and then 0.8 s for its first step, when another
// play request replaces it: the replaced task ends without telling the television anything,
// and the new one plays at once.
TEST_F(PlaybackTask, AnHLSPlayReplacedBeforeItsFirstStepSendsNothing)
{
    struct Case {
        const char* name;
        bool nativeHLS;
        std::string played;
        std::string held; // the origin answers it only at the test's end; empty: nothing held
    };
    // The rows stop the play at different points: while the playlist loads, for both kinds of
    // television, while the variant behind a master loads, and after the URL is ready but before
    // the 0.8 s of the first step have passed.
    const Case cases[] = {
        {"proxied HLS, its playlist held", false, "/held.m3u8", "/held.m3u8"},
        {"native HLS, its playlist held", true, "/held.m3u8", "/held.m3u8"},
        {"native HLS, the variant that gives its length held", true, "/master.m3u8", "/held.m3u8"},
        {"proxied HLS, its URL ready and its first step due", false, "/ready.m3u8", ""},
    };
    const auto hlsOptions = [] {
        return KRVNPlaybackOptions::initOptionsDisableProxy(false, true, false, std::string("application/x-mpegURL"), {});
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tavtest::FakeUPnPDevice origin;
        const std::string held = c.held;
        // The handler keeps its own copy of the path, because it runs for the origin and should
        // not depend on the loop's variables.
        origin.setHandler([held](const tavtest::FakeUPnPDevice::Request& request) {
            tavtest::FakeUPnPDevice::Answer answer;
            answer.headers = {{"Content-Type", "application/vnd.apple.mpegurl"}};
            // With held empty no request path can match, so the last row gets its answers at once.
            answer.waitForGate = request.path == held;
            answer.body = request.path == "/master.m3u8"
                              ? "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nheld.m3u8\n"
                              : "#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4.0,\nseg0.ts\n#EXT-X-ENDLIST\n";
            return answer;
        });
        if (renderer) renderer->finish();
        loop.runPending();
        tv->clearCalls();
        auto tvDevice = device();
        tvDevice->setSupportsNativeHLS(c.nativeHLS);
        start(tvDevice);

        play(item(origin.baseUrl() + c.played), 1, hlsOptions());
        // Waits until the play is at the point the row is about. With a held path this is the
        // first request for it. Otherwise it is the moment the task's URI names a /hls/ context,
        // which is checked while the step itself is still due.
        ASSERT_TRUE(tavtest::pumpInStepWithRealTime(
            loop,
            [&] {
                if (!c.held.empty()) return origin.countRequests("GET", c.held) == 1;
                const auto task = playbackTask();
                return task && task->URI().value_or("").find("/hls/") != std::string::npos;
            },
            10s));
        // Makes sure that the play has really been caught before its first step; otherwise the
        // replacement would prove nothing.
        ASSERT_TRUE(wire().empty());
        play(item("http://10.0.0.1:8080/a.mp4"), 1,
             KRVNPlaybackOptions::initOptionsDisableProxy(false, true, false, std::string("video/mp4"), {}));
        // Well within the origin's time limit (5 s a load): the replaced load was cancelled.
        // The steps' delays pass on the main loop four times faster than real time.
        for (const auto until = std::chrono::steady_clock::now() + 4s;
             !idle() && std::chrono::steady_clock::now() < until;) {
            std::this_thread::sleep_for(5ms);
            // Each 5 ms of real time advance the loop by 20 ms. The 4 s limit thus allows up to
            // about 16 s of virtual time, ample for the new play's two delays.
            loop.advance(20ms);
        }
        const auto calls = wire();
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls[0], "SetAVTransportURI http://10.0.0.1:8080/a.mp4") << ::testing::PrintToString(calls);
        // Searching for "/hls" catches both /hls/ and /hls_native/, so a late action of either
        // kind of replaced play would be found.
        for (const auto& call : calls) EXPECT_EQ(call.find("/hls"), std::string::npos) << call;
        EXPECT_TRUE(idle()) << "the new play reached PLAYING";
        // The held requests are let go before the origin stops, so that no answer is still waiting
        // at the gate when it shuts down.
        origin.releaseGate();
        origin.stop();
    }
}

TEST_F(PlaybackTask, ARedirectedURLIsPlayedAtItsDestinationWithTheAnnouncedFeatures)
{
    tavtest::FakeUPnPDevice origin;
    const std::string base = origin.baseUrl();
    // The two answers separate the roles: the first carries nothing but the new location, the
    // second the type and the DLNA features that the task has to pick up.
    origin.serve("/r302", "", {{"Location", base + "/song.mp3"}}, 302);
    origin.serve("/song.mp3", "", {{"Content-Type", "audio/mpeg"}, {"contentFeatures.dlna.org", "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01"}});
    start();
    const auto song = item(base + "/r302", 2);
    // Played without options, so here the redirect follower is at work and the type is found out
    // and not given.
    play(song);
    // The follower answers from its own thread: the main loop turns in step with real time.
    tavtest::pumpInStepWithRealTime(loop, [&] { return !wire().empty(); }, 10s);
    const auto sent = transportSent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0].written, "SetAVTransportURI " + base + "/song.mp3");
    EXPECT_EQ(song->contentType, "audio/mpeg");
    // The feature header is stored as the profile word for word, and the metadata check below
    // finds it there again.
    EXPECT_EQ(song->dlnaPN, "DLNA.ORG_PN=MP3;DLNA.ORG_OP=01");
    EXPECT_NE(sent[0].metadata.find("DLNA.ORG_PN=MP3"), std::string::npos) << sent[0].metadata;
    EXPECT_NE(sent[0].metadata.find("audio/mpeg"), std::string::npos) << sent[0].metadata;

    // A target the follower must not follow: the content cannot be reached.
    origin.serve("/to-file", "", {{"Location", "file:///etc/passwd"}}, 302);
    // Requested as soon as the first item's SetAVTransportURI was seen, when that item's Play was
    // still to come. This explains the one extra action in the count below.
    play(item(base + "/to-file", 2));
    tavtest::pumpInStepWithRealTime(loop, [&] { return !alerts.alerts().empty(); }, 10s);
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_EQ(transportSent().size(), sent.size() + 1) << "only the Play of the first item followed";
}

// ---------------------------------------------------------------------------------------
// Small pieces

TEST(PlaybackTaskPieces, RewriteURIEncodesQueryValuesWhereverTheyOccur)
{
    // A missing URI becomes an empty string, not an error, so callers need no check of their own.
    EXPECT_EQ(KRVNPlaybackTask::rewriteURI(std::nullopt), "");
    EXPECT_EQ(KRVNPlaybackTask::rewriteURI(std::string("http://h/a.mp4")), "http://h/a.mp4");
    // The value a:b is found in the query, and its encoded form replaces the same text in the path
    // as well. A URL that repeats a query value elsewhere is thus changed in both places.
    EXPECT_EQ(KRVNPlaybackTask::rewriteURI(std::string("http://h/a:b/x?k=a:b")), "http://h/a%3Ab/x?k=a%3Ab");
    // The value of u ends at the ampersand. Its colon becomes %3A and its slashes %2F, while n=1
    // contains nothing to encode and stays.
    EXPECT_EQ(KRVNPlaybackTask::rewriteURI(std::string("http://h/x?u=http://o/p&n=1")),
              "http://h/x?u=http%3A%2F%2Fo%2Fp&n=1");
    // Text without a query to take apart comes back unchanged.
    EXPECT_EQ(KRVNPlaybackTask::rewriteURI(std::string("not a url")), "not a url");
}

TEST(PlaybackTaskPieces, GuessedContentTypeAndDefaultOptions)
{
    EXPECT_EQ(KRVNPlaybackTask::guessContentTypeFromUrl("http://h/a.jpg"), "image/jpeg");
    // The comparison is case-sensitive, and anything other than .jpg counts as video/mp4, even a
    // .png.
    EXPECT_EQ(KRVNPlaybackTask::guessContentTypeFromUrl("http://h/a.JPG"), "video/mp4");
    EXPECT_EQ(KRVNPlaybackTask::guessContentTypeFromUrl("http://h/a.png"), "video/mp4");
    const auto options = KRVNPlaybackOptions::defaultOptions();
    EXPECT_FALSE(options->disableProxy());
    EXPECT_FALSE(options->disableRedirectFollower());
    EXPECT_FALSE(options->forceNativeHLS());
    EXPECT_FALSE(options->forcedContentType());
    EXPECT_FALSE(options->forcedDLNAFlags());
}

TEST_F(PlaybackTask, EmptyRequestsAreReported)
{
    start();
    // An item the model answers no URI for.
    struct NoURIModel : TestMediaModel {
        std::optional<std::string> uri(const Item&) const override { return std::nullopt; }
    };
    // Installed after start(), so the renderer comes up with the normal model and the play alone
    // meets the empty answer. TearDown uninstalls whichever model is current.
    KRVNRendererMediaModel::install(std::make_shared<NoURIModel>());
    play(item("http://10.0.0.1:8080/clip.mp4"));
    run(1s);
    // The request must not vanish silently: one alert is shown, and the task leaves the queue
    // without having sent anything.
    ASSERT_EQ(alerts.alerts().size(), 1u);
    EXPECT_TRUE(wire().empty());
    EXPECT_TRUE(idle());
}

} // namespace
