// A Roku player driven over ECP: its identity from the discovery record, the channel
// check, the heartbeat on the virtual clock, the play and install requests the player
// receives.
#include "tests/KRVNDLNA/receivers/firetv-roku-dial-relay/RokuTestSupport.h"

#include "KRVNDLNA/server/HLSm3u8Proxy.h"
#include "tests/support/KindedDevice.h"
#include "tests/support/LogReader.h"

using namespace tavtest;
using namespace std::chrono_literals;

namespace {

// Runs RokuDevice against fake players on loopback addresses and checks both what the device
// reports and which HTTP requests the player receives. A discovery record or sighting becomes a
// device, a channel check settles whether it is active, and a check that finds the channel starts
// the heartbeat. Device events collect in the fixture's `events`, while pump and pumpFor turn the
// main loop so that timed work can run. Checks run on a thread that is joined first, so their
// results can be read without turning the loop.
class RokuDeviceTest : public RokuFixture {};

// The host is set after the location because setting a location changes the host too. A uuid of
// nullopt leaves the record without an identity, which makes the device form its own.
std::shared_ptr<KRVNRendererDevice> record(const std::optional<std::string>& location, const std::string& host,
                                           const std::optional<std::string>& uuid,
                                           KRVNMediaRendererType kind = KRVNMediaRendererTypeLocal)
{
    auto device = deviceOfKind(kind);
    device->setLocation(location);
    device->setHost(host);
    device->setUuid(uuid);
    device->setFriendlyName(std::string("Den Roku"));
    return device;
}

} // namespace

TEST_F(RokuDeviceTest, IdentityComesFromTheRecord)
{
    struct Case {
        const char* what;
        std::optional<std::string> location;
        std::string host;
        std::optional<std::string> uuid;
        KRVNMediaRendererType kind;
        std::string url, expectedUuid, alias;
    };
    const std::vector<Case> cases = {
        {"ECP root", "http://10.0.0.7:8060/", "10.0.0.7", "roku:ecp:A1", KRVNMediaRendererTypeLocal, "http://10.0.0.7:8060/", "roku:ecp:A1", "ROKU"},
        {"description path: its origin", "http://10.0.0.7:8060/dd.xml", "10.0.0.7", "u", KRVNMediaRendererTypeLocal, "http://10.0.0.7:8060/", "u", "ROKU"},
        {"another host's location", "http://10.0.0.99:8060/", "10.0.0.7", "u", KRVNMediaRendererTypeLocal, "http://10.0.0.7:8060/", "u", "ROKU"},
        {"not http", "https://10.0.0.7:8060/", "10.0.0.7", "u", KRVNMediaRendererTypeLocal, "http://10.0.0.7:8060/", "u", "ROKU"},
        {"no location", std::nullopt, "10.0.0.7", "u", KRVNMediaRendererTypeLocal, "http://10.0.0.7:8060/", "u", "ROKU"},
        {"no uuid", std::nullopt, "10.0.0.7", std::nullopt, KRVNMediaRendererTypeLocal, "http://10.0.0.7:8060/", "10.0.0.7:581734", "ROKU"},
        {"relay record", std::nullopt, "10.0.0.7", "u", KRVNMediaRendererTypeRelay, "http://10.0.0.7:8060/", "u", "ROKU_Manual"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = record(c.location, c.host, c.uuid, c.kind);
        // A record's host follows its location; the host given last is the player's.
        r->setHost(c.host);
        const auto device = RokuDevice::initWithDevice(r, events);
        EXPECT_EQ(device->url(), c.url);
        EXPECT_EQ(device->ipAddress(), "10.0.0.7");
        EXPECT_EQ(device->uuid(), c.expectedUuid);
        EXPECT_EQ(device->alias(), c.alias);
        EXPECT_EQ(device->host(), "10.0.0.7");
        // The type is Roku whatever kind the record had; of these expectations only the alias
        // still tells a relay record ("ROKU_Manual") from a local one.
        EXPECT_EQ(device->mrType(), KRVNMediaRendererTypeRoku);
        EXPECT_FALSE(device->isActive());
        EXPECT_TRUE(device->supportsNativeHLS());
        EXPECT_FALSE(device->canControlVolume());
    }
}

TEST_F(RokuDeviceTest, ChannelIsFoundByItsStoreIDAsPlainText)
{
    struct Case {
        const char* what;
        std::string storeID;
        std::string list;
        bool found;
        std::string appID;
    };
    // The list is searched line by line, and the id comes from the line that holds the text:
    // 581734 in the name of app 12 gives "12". A matching line without an id does not end the
    // search. "58.734" would match 581734 if it were taken as a regular expression, so it must
    // find nothing. The id becomes part of the launch path, which is why "../x?y" is refused
    // although its line matches.
    const std::vector<Case> cases = {
        {"its line's id", "581734", "<app id=\"31012\">A</app>\n<app id=\"12\" version=\"1\">Caldrenne 581734</app>\n", true, "12"},
        {"case does not matter", "CalDrenne", "<app id=\"dev\">caldrenne</app>", true, "dev"},
        {"a line without id is passed over", "581734", "<app>581734</app>\n<app id=\"581734\">x</app>", true, "581734"},
        {"no line holds it", "581734", "<app id=\"12\">Other</app>", false, ""},
        {"not a pattern", "58.734", "<app id=\"12\">581734</app>", false, ""},
        {"an id that is no word", "581734", "<app id=\"../x?y\">581734</app>", false, ""},
        {"no store id", "", "<app id=\"12\">Other</app>", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        features->rokuID = c.storeID;
        const auto device = RokuDevice::initWithDevice(record("http://10.0.0.7:8060/", "10.0.0.7", "u"), events);
        // Each case has a fresh device, so an empty appID after a failed search shows that the
        // search stored nothing.
        EXPECT_EQ(device->appIDFoundInData(c.list), c.found);
        EXPECT_EQ(device->appID(), c.appID);
    }
}

TEST_F(RokuDeviceTest, InstalledChannelStartsATwoSecondHeartbeat)
{
    // When each channel list request arrives, on the virtual clock. Made before the player,
    // so that a heartbeat still in flight when the test ends finds them until the player stops.
    std::mutex mutex;
    std::vector<uint64_t> asked;
    FakeRokuPlayer player("127.0.0.101");
    ASSERT_TRUE(player.ok());
    player.setRequestObserver([&](const std::string&, const std::string& path) {
        std::lock_guard lock(mutex);
        // Only channel list requests are timed; any other request would split an interval in two.
        // The lock is needed because requests arrive while the test reads the list through
        // `intervals`.
        if (path == "/query/apps") asked.push_back(loop.clock().nowNanos());
    });
    const auto intervals = [&] {
        std::lock_guard lock(mutex);
        std::vector<double> seconds;
        // Interval i lies between requests i and i + 1, so n requests give n - 1 intervals.
        // Requests at 1e9 and 3e9 ns give 2.0 s.
        for (size_t i = 1; i < asked.size(); ++i) seconds.push_back((asked[i] - asked[i - 1]) / 1e9);
        return seconds;
    };
    const auto device = RokuDevice::initWithDevice(rokuSighting(player), events);
    std::thread([&] { device->fetchKorvaneAppID(); }).join();
    EXPECT_EQ(events->all(), (std::vector<std::string>{"detected active"}));
    EXPECT_TRUE(device->isActive());
    EXPECT_TRUE(device->isReachable());
    EXPECT_EQ(device->appID(), kRokuStoreID);
    EXPECT_TRUE(device->isHeartbeatRunning());

    // The first beat follows the check at once; then one every 2 s of the virtual clock
    // (counted from the answer, which takes a little virtual time to come in here).
    const auto expectBeatsTwoSecondsApart = [&](size_t from) {
        const auto seen = intervals();
        for (size_t i = from; i < seen.size(); ++i) {
            EXPECT_GE(seen[i], 2.0) << "interval " << i;
            EXPECT_LT(seen[i], 3.5) << "interval " << i;
        }
    };
    // Five requests are the check, the beat that follows at once and three timed beats. That makes
    // four intervals; the check starts at 1 to leave out the short one between the check and the
    // first beat.
    ASSERT_TRUE(pump([&] { return player.channelListRequests() == 5; }, 15s, 10ms));
    expectBeatsTwoSecondsApart(1);

    // Asking again keeps the one heartbeat.
    std::promise<bool> answer;
    device->isNativePlayerInstalled([&](bool installed) { answer.set_value(installed); });
    // get() blocks this thread without turning the main loop, so the answer must arrive without
    // the loop's help.
    EXPECT_TRUE(answer.get_future().get());
    const size_t afterQuestion = player.channelListRequests();
    ASSERT_TRUE(pump([&] { return player.channelListRequests() == afterQuestion + 3; }, 15s, 10ms));
    // Starting here skips the interval from the question to the beat after it, which may be
    // shorter than 2 s. If 6 requests were seen by then, 9 requests give intervals 0 to 7, and 6
    // and 7 are checked. A second heartbeat would show as a gap below 2 s.
    expectBeatsTwoSecondsApart(afterQuestion);

    // The channel goes away: the next beat says so, once.
    player.setChannelInstalled(false);
    ASSERT_TRUE(pump([&] { return events->count("detected inactive") == 1; }, 5s, 100ms));
    // Two more beats fit into 4 s; they find the channel still missing and must not report it
    // again.
    pumpFor(4s, 100ms);
    EXPECT_EQ(events->count("detected inactive"), 1u);
    EXPECT_FALSE(device->isActive());
    device->stop();
}

TEST_F(RokuDeviceTest, ChannelCheckAnswers)
{
    struct Case {
        const char* what;
        FakeRokuPlayer::Access access;
        const char* address;
        bool reachable, limited, active;
    };
    // Limited access is still an answer, so the player counts as reachable, but the channel is not
    // confirmed and the device stays inactive. Silence and refusal end alike.
    const std::vector<Case> cases = {
        {"limited access", FakeRokuPlayer::Access::Limited, "127.0.0.102", true, true, false},
        {"no answer within 1.5 s", FakeRokuPlayer::Access::Silent, "127.0.0.103", false, false, false},
        {"refused", FakeRokuPlayer::Access::Down, "127.0.0.104", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeRokuPlayer player(c.address);
        ASSERT_TRUE(player.ok());
        player.setAccess(c.access);
        const auto device = RokuDevice::initWithDevice(rokuSighting(player), events);
        const auto started = std::chrono::steady_clock::now();
        std::thread([&] { device->checkWhetherDeviceIsActive(); }).join();
        // This is real time, not the virtual clock: the 1.5 s limit must end the check by itself
        // while nobody turns the loop.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
        EXPECT_EQ(device->isReachable(), c.reachable);
        EXPECT_EQ(device->isLimitedAccess(), c.limited);
        EXPECT_EQ(device->isActive(), c.active);
        EXPECT_FALSE(device->isHeartbeatRunning());
    }
}

TEST_F(RokuDeviceTest, FifthMissedHeartbeatLosesThePlayerOnce)
{
    FakeRokuPlayer player("127.0.0.105");
    ASSERT_TRUE(player.ok());
    const auto device = RokuDevice::initWithDevice(rokuSighting(player), events);
    std::thread([&] { device->fetchKorvaneAppID(); }).join();
    // The second request is the first beat, so the heartbeat is known to be running before the
    // player starts dropping requests.
    ASSERT_TRUE(pump([&] { return player.channelListRequests() == 2; }, 5s, 0ms));

    // Four misses, then an answer: nothing reported, the count starts again.
    player.setAccess(FakeRokuPlayer::Access::Dropped);
    ASSERT_TRUE(pump([&] { return device->flatlineCounter() == 4; }));
    player.setAccess(FakeRokuPlayer::Access::Full);
    ASSERT_TRUE(pump([&] { return device->flatlineCounter() == 0; }));
    EXPECT_EQ(events->count("lost"), 0u);

    // Five in a row: lost, once, and the heartbeat ends.
    LogReader log;
    player.setAccess(FakeRokuPlayer::Access::Dropped);
    ASSERT_TRUE(pump([&] { return events->count("lost") == 1; }));
    const size_t requests = player.channelListRequests();
    // Five beats would fit into these 10 s if the heartbeat had not ended.
    pumpFor(10s, 200ms);
    EXPECT_EQ(events->count("lost"), 1u);
    EXPECT_FALSE(device->isHeartbeatRunning());
    EXPECT_EQ(player.channelListRequests(), requests);
    EXPECT_EQ(log.count("We have a flatline!!! Applying shock"), 4u);
    EXPECT_EQ(log.count("No heartbeat detected."), 1u);
}

TEST_F(RokuDeviceTest, PlayLaunchesTheChannelWithTheStream)
{
    FakeRokuPlayer player("127.0.0.106");
    ASSERT_TRUE(player.ok());
    player.setChannelListening(false);
    int owner = 0;
    // Registered before encodeToLocalURL is used below, whose value() throws if no local URL comes
    // back. The address of `owner` is the key that removes the provider at the end, so that it
    // does not outlive this test.
    HLSm3u8Proxy::setServerURLProvider(&owner, [] { return std::optional<std::string>("http://10.0.0.2:8080"); });
    const auto device = RokuDevice::initWithDevice(rokuSighting(player), events);
    std::thread([&] { device->checkWhetherDeviceIsActive(); }).join();

    const std::string hls = "http://cdn.example/live/a b/index.M3U8";
    const std::string wrapped = HLSm3u8Proxy::encodeToLocalURL(hls, true).value();
    // Keeps letters, digits and "-._~" and writes every other byte as % and two upper-case hex
    // digits, so ":" becomes "%3A". The unsigned char matters: isalnum is undefined for negative
    // values.
    const auto escape = [](const std::string& text) {
        std::string out;
        for (unsigned char c : text)
            out += std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ? std::string(1, static_cast<char>(c))
                                                                                   : fmt::format("%{:02X}", c);
        return out;
    };
    struct Case {
        std::string url, contentType, format, sent;
    };
    // The content type decides the format, and the extension, in either case, is used only when
    // the type is empty. Wrapping goes by the URL instead: the .M3U8 address is sent through the
    // proxy even when its format is "mp4". In the last case "&", "=" and "#" must be escaped, or
    // the player would read them as part of the launch request's own query.
    const std::vector<Case> cases = {
        {"http://10.0.0.2:8080/mirror/ab12", "video/mp2t", "ts", "http://10.0.0.2:8080/mirror/ab12"},
        {"http://10.0.0.2:8080/media/Film.MP4", "", "mp4", "http://10.0.0.2:8080/media/Film.MP4"},
        {hls, "video/mp4", "mp4", wrapped},
        {hls, "", "hls", wrapped},
        {"http://10.0.0.2:8080/f?a=1&b=[2]#c", "video/vnd.dlna.mpeg-tts", "ts", "http://10.0.0.2:8080/f?a=1&b=[2]#c"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        device->playMedia(cases[i].url, cases[i].contentType);
        ASSERT_TRUE(player.waitForLaunches(i + 1));
        EXPECT_EQ(player.launches()[i], std::string("/launch/") + kRokuStoreID + "?streamformat=" + cases[i].format +
                                            "&url=" + escape(cases[i].sent));
    }
    EXPECT_EQ(player.launchedStreamURL(), cases.back().sent);
    // Written out in full so that an error in `escape` or in the store ID constant cannot hide by
    // appearing on both sides of the comparison.
    EXPECT_EQ(player.launches().front(), "/launch/581734?streamformat=ts&url=http%3A%2F%2F10.0.0.2%3A8080%2Fmirror%2Fab12");
    HLSm3u8Proxy::removeServerURLProvider(&owner);
    device->stop();
}

TEST_F(RokuDeviceTest, InstallOpensTheStoreThenWatchesForTheChannel)
{
    FakeRokuPlayer player("127.0.0.107");
    ASSERT_TRUE(player.ok());
    player.setChannelInstalled(false);
    player.setInstallOnRequest(true);
    const auto device = RokuDevice::initWithDevice(rokuSighting(player), events);
    std::thread([&] { device->fetchKorvaneAppID(); }).join();
    // The channel must be missing at first, so that the later active state can come only from the
    // watch.
    ASSERT_FALSE(device->isActive());

    device->addChannel(kRokuStoreID);
    ASSERT_TRUE(player.waitForLaunches(1));
    EXPECT_EQ(player.launches()[0], "/launch/11?contentID=581734");
    const size_t checks = player.channelListRequests();
    pumpFor(9500ms, 100ms);
    EXPECT_EQ(player.channelListRequests(), checks) << "the watch waits 10 s first";
    // The watch reports "became active", a different event from the "detected active" of an
    // ordinary check.
    ASSERT_TRUE(pump([&] { return events->count("became active") == 1; }));
    EXPECT_TRUE(device->isActive());
    pumpFor(12s, 200ms);
    EXPECT_EQ(events->count("became active"), 1u);
    device->stop();
}

// The watch gives up after 10 minutes of checks, and ends with the device.
TEST_F(RokuDeviceTest, InstallWatchEnds)
{
    FakeRokuPlayer player("127.0.0.108");
    ASSERT_TRUE(player.ok());
    player.setChannelInstalled(false);
    const auto device = RokuDevice::initWithDevice(rokuSighting(player), events);
    device->addChannel(kRokuStoreID);
    ASSERT_TRUE(player.waitForLaunches(1));
    // No check was asked for in this test, so every channel list request counted here belongs to
    // the watch.
    ASSERT_TRUE(pump([&] { return player.channelListRequests() == 1; }, 5s, 500ms));
    ASSERT_TRUE(pump([&] { return player.channelListRequests() == static_cast<size_t>(RokuDevice::kInstallWatchSteps); },
                     30s, 1s));
    pumpFor(5min, 1s);
    EXPECT_EQ(player.channelListRequests(), static_cast<size_t>(RokuDevice::kInstallWatchSteps));

    // A watch that has given up does not block a new one: asking again opens the store and starts
    // checking afresh.
    device->addChannel(kRokuStoreID);
    ASSERT_TRUE(player.waitForLaunches(2));
    const size_t before = player.channelListRequests();
    ASSERT_TRUE(pump([&] { return player.channelListRequests() == before + 2; }, 10s, 500ms));
    device->stop();
    pumpFor(30s, 500ms);
    // Two checks were already seen; the third allows for one that was under way when stop() was
    // called.
    EXPECT_LE(player.channelListRequests(), before + 3);
}
