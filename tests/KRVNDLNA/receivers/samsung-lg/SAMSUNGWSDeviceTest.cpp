// A Samsung Tizen device against a fake television's application interface: the
// installation check, the launch and its refusals, the store page, the installation wait
// on virtual time, and the sender registry's address.
#include "tests/KRVNDLNA/receivers/samsung-lg/SamsungTestSupport.h"
#include "tests/support/LogReader.h"

using namespace tavtest;
using namespace tavtest::samsung;

namespace {

class SamsungDevice : public SamsungFixture {
protected:
    // Runs one installation check to its answer before returning. The answer itself is dropped:
    // callers read the outcome from the device's state, the posted notifications and the finder's
    // list.
    std::shared_ptr<SAMSUNGWSDevice> checkedDevice()
    {
        const auto device = listedDevice();
        EXPECT_TRUE(device);
        // Empty until the callback runs, so that "not answered yet" is told apart from "answered
        // no".
        std::optional<bool> installed;
        device->isNativePlayerInstalled([&](bool answer) { installed = answer; });
        EXPECT_TRUE(settle([&] { return installed.has_value(); }));
        return device;
    }
    // Asks twice for an installation (one wait runs) and runs the wait to its end on
    // virtual time; the checks made.
    size_t installWait(const std::shared_ptr<SAMSUNGWSDevice>& device)
    {
        const std::string& id = device->appId();
        // Only the difference is returned, so earlier checks on the same television do not disturb
        // the count.
        const size_t before = tv->count("GET", id);
        device->requestNativePlayerInstallation();
        device->requestNativePlayerInstallation();
        // Twenty steps is only a ceiling above the twelve checks expected: a wait that failed to
        // end would give a wrong count instead of hanging the test.
        for (int step = 0; step < 20; ++step) {
            // The check's answer either ends the wait or sets the timer of the next check.
            EXPECT_TRUE(settle([&] { return !device->isInstallWaitRunning() || loop.pendingCount() > 0; }));
            if (!device->isInstallWaitRunning()) break;
            // The television answers in real time but the timer runs on virtual time, so each step
            // first settles the answer and then moves the clock one interval to set off the next
            // check.
            loop.advance(SAMSUNGWSDevice::kInstallPollInterval);
        }
        // The condition is never true, so this simply lets 30 ms of real time pass for a surplus
        // request to reach the television before the count is taken.
        settle([] { return false; }, 30ms);
        return tv->count("GET", id) - before;
    }
    Posted posted;
};

TEST_F(SamsungDevice, TheCheckAsksTheTelevisionAndMakesAFoundDeviceActive)
{
    const auto device = checkedDevice();
    const auto requests = tv->requests();
    // Exactly one request: the check alone neither launches the application nor opens the store
    // page.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].path, "/api/v2/applications/" + kReceiverApp);
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(requests[0].headers.at("charset"), "UTF-8");
    EXPECT_TRUE(device->isReceiverAppFound());
    EXPECT_TRUE(device->isNativeAppInstallOnDeviceChecked());
    // The connection state is optional; a device that never learned it must fail here, hence the
    // false default.
    EXPECT_TRUE(device->isConnected().value_or(false));
    EXPECT_EQ(device->nativeAppState(), SAMSUNGWSDevice::kAppInstalled);
    EXPECT_TRUE(device->isActiveWSDevice());
    // A found receiver changes how the device is listed, from its DLNA identifier to its native
    // name and address. The next test expects the DLNA form to stay.
    EXPECT_EQ(listed(), std::vector<std::string>{"SamsungTVNative " + address});
}

TEST_F(SamsungDevice, ACheckThatFindsNothingOrIsRefusedLeavesTheDLNAForm)
{
    struct Case {
        std::string name;
        std::function<void(FakeTizenTV::Script&)> script;
        bool connectionAllowed;
        std::vector<nlohmann::json> unauthorized;
    };
    // Both cases end as "not installed", but only the 401 means that the television refuses us: it
    // alone sets the connection to false and posts a notification with the code, name and product
    // capability.
    const Case cases[] = {
        {"not installed", [](auto& s) { s.installedApps.clear(); }, true, {}},
        {"refused", [](auto& s) { s.checkStatus = 401; }, false,
         {{{"ErrorCode", 401}, {"DeviceFriendlyName", "[TV] Samsung Q60"}, {"DeviceProductCap", kProductCap}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tv->changeScript(c.script);
        posted.unauthorized.clear();
        const auto device = checkedDevice();
        EXPECT_FALSE(device->isReceiverAppFound());
        EXPECT_TRUE(device->isNativeAppInstallOnDeviceChecked());
        // The optional is compared with a plain bool, so an unset connection state matches neither
        // true nor false and fails.
        EXPECT_EQ(device->isConnected(), c.connectionAllowed);
        EXPECT_EQ(device->nativeAppState(), SAMSUNGWSDevice::kAppNotInstalled);
        EXPECT_FALSE(device->isActiveWSDevice());
        EXPECT_EQ(posted.unauthorized, c.unauthorized);
        EXPECT_EQ(listed(), std::vector<std::string>{"SamsungTV " + kDLNAUuid});
        // Back to a television that answers normally with the receiver installed, so that one
        // case's refusal does not carry over into the next.
        tv->changeScript([](auto& s) {
            s = FakeTizenTV::Script{};
            s.installedApps = {kReceiverApp};
        });
    }
    // A television that does not answer: logged, and counted as a completed check.
    tv.reset();
    LogReader log;
    const auto device = checkedDevice();
    EXPECT_TRUE(device->isNativeAppInstallOnDeviceChecked());
    EXPECT_EQ(log.count("Failed to get receiver app installation status with error"), 1u);
}

TEST_F(SamsungDevice, TheLaunchAndItsRefusals)
{
    struct Case {
        std::string name;
        std::function<void(FakeTizenTV::Script&)> script;
        bool launched;
        size_t storePages;
        std::vector<int> errorCodes;
    };
    // A missing application still answers the launch with true and leads to one store page. A
    // refusal answers false with the television's own 401, and a launch held past the time limit
    // answers false with 408; neither opens the store.
    const Case cases[] = {
        {"installed", [](auto&) {}, true, 0, {}},
        {"not found", [](auto& s) { s.installedApps.clear(); }, true, 1, {}},
        {"refused", [](auto& s) { s.launchStatus = 401; }, false, 0, {401}},
        {"held until the time limit", [](auto& s) { s.holdLaunch = true; }, false, 0, {408}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tv.reset();
        // A new television for each case starts its request counts at zero, so the counts below
        // belong to this case alone.
        tv = std::make_unique<FakeTizenTV>(address);
        tv->changeScript([&](auto& s) {
            s.installedApps = {kReceiverApp};
            // Runs after the default application is set, so that a case can take it away again.
            c.script(s);
        });
        posted.unauthorized.clear();
        posted.progress.clear();
        const auto device = listedDevice();
        std::optional<bool> answer;
        device->launchNativePlayerIfRequired([&](bool launched) { answer = launched; });
        ASSERT_TRUE(settle([&] { return answer.has_value(); }));
        EXPECT_EQ(answer, c.launched);
        EXPECT_EQ(device->isNativeAppConnected(), c.launched);
        EXPECT_EQ(tv->count("POST", kReceiverApp), 1u);
        // Opening the store page comes with two progress posts, so one page means waiting for one
        // PUT and two posts, for up to 8 seconds.
        settle([&] { return tv->count("PUT", kStoreId) >= c.storePages && posted.progress.size() >= 2 * c.storePages; },
               c.storePages ? 8s : 50ms);
        EXPECT_EQ(tv->count("PUT", kStoreId), c.storePages);
        std::vector<int> codes;
        for (const auto& info : posted.unauthorized) codes.push_back(info["ErrorCode"]);
        EXPECT_EQ(codes, c.errorCodes);
        if (c.storePages) {
            // A playback that was running ends.
            EXPECT_EQ(posted.progress, (std::vector<nlohmann::json>{{{"status", "paused"}}, {{"status", "stopped"}}}));
            // State 6 is "stopped", in step with the last progress post.
            EXPECT_EQ(device->playbackState(), 6);
        }
        tv.reset();
        // Without this the device listed for this case would still be in the finder's list when
        // the next case asks for its own.
        finder->resetDeviceList();
    }
}

TEST_F(SamsungDevice, AnInstallationWaitChecksTwelveTimesFiveSecondsApartThenResets)
{
    tv->changeScript([](auto& s) { s.installedApps.clear(); });
    const auto device = listedDevice();
    device->setIsCurrentDevice(true);
    // Two requests share one wait. Its first check goes out at once and the others follow one
    // interval apart; the total of 12 lies below the helper's limit of 20 steps, so the wait ended
    // by itself.
    EXPECT_EQ(installWait(device), 12u);
    // One page for both requests and all twelve checks: the page is not opened again while a wait
    // is running.
    EXPECT_EQ(tv->count("PUT", kStoreId), 1u);
    // The reset clears the counter and the page flag, which is what lets the request further down
    // open the store page a second time.
    EXPECT_EQ(device->installationPollingFlag(), 0u);
    EXPECT_FALSE(device->isInstallPageLaunched());
    EXPECT_FALSE(device->isActiveWSDevice());

    // Installed from the store page (opened again after the reset): the next check finds it
    // and the wait ends.
    const size_t checks = tv->count("GET", kReceiverApp);
    device->requestNativePlayerInstallation();
    // Four progress posts are two for the first wait's page and two for this one. The pending
    // timer shows that the first check has already come back empty, so the installation below can
    // only be seen by the second.
    ASSERT_TRUE(settle([&] { return loop.pendingCount() > 0 && posted.progress.size() == 4; }));
    EXPECT_EQ(tv->count("PUT", kStoreId), 2u);
    tv->changeScript([](auto& s) { s.installedApps = {kReceiverApp}; });
    loop.advance(SAMSUNGWSDevice::kInstallPollInterval);
    ASSERT_TRUE(settle([&] { return !device->isInstallWaitRunning(); }));
    // One check at the request and one after the interval; finding the receiver ends the wait well
    // before twelve.
    EXPECT_EQ(tv->count("GET", kReceiverApp) - checks, 2u);
    EXPECT_TRUE(device->isActiveWSDevice());
    EXPECT_EQ(posted.deviceState, 1);
    EXPECT_EQ(listed(), std::vector<std::string>{"SamsungTVNative " + address});
}

// The wait is for the receiver the feature switches name (the build's own, whatever its
// identifier reads); a device of another receiver (a sibling application's) checks once and
// opens the store page at every request.
TEST_F(SamsungDevice, WhichReceiversWaitForTheirInstallation)
{
    // The identifiers have to match as a whole: a longer one that merely begins with the
    // configured name does not wait, and two empty ones do not count as a match.
    const struct {
        const char* configured; // the feature switches' identifier
        const char* receiver;   // the device's
        bool waits;
    } cases[] = {
        {TAV_SAMSUNG_NATIVE_ID, TAV_SAMSUNG_NATIVE_ID, true},
        {"kRv4NTz8Qe.Korvane", "kRv4NTz8Qe.Korvane", true},
        {"kRv4NTz8Qe.Korvane", "x.Plenvora", false},
        {"kRv4NTz8Qe.Korvane", "kRv4NTz8Qe.KorvaneTV", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.configured) + " / " + c.receiver);
        features->samsungID = c.configured;
        SAMSUNGWSDevice::Options options = deviceOptions();
        options.appId = c.receiver;
        EXPECT_EQ(SAMSUNGWSDevice::initWithDevice(renderer(), finder, options)->waitsForInstallation(), c.waits);
    }
    // The loop left the switch empty; with it naming the fixture's receiver again, the device made
    // below is one of another receiver and so does not wait.
    features->samsungID = kReceiverApp;

    tv->changeScript([](auto& s) { s.installedApps.clear(); });
    SAMSUNGWSDevice::Options options = deviceOptions();
    options.appId = "x.Plenvora";
    const auto device = SAMSUNGWSDevice::initWithDevice(renderer(), finder, options);
    // Each round's two back-to-back requests make one check and one store page, so the running
    // page count equals the round: 1, then 2. Nothing is kept from the first round that would hold
    // back the second page.
    for (size_t request = 1; request <= 2; ++request) {
        EXPECT_EQ(installWait(device), 1u);
        EXPECT_TRUE(settle([&] { return tv->count("PUT", kStoreId) == request; }));
    }
}

TEST_F(SamsungDevice, TheSenderRegistryIsAskedOverHTTPSWithEachValueEscaped)
{
    struct Case {
        std::string appId;
        std::string base;
        std::string host;
        std::string url;
    };
    // The configured receiver is registered under the bare address, while another receiver adds
    // "_" and its identifier, so two applications for one television get separate entries. A base
    // with or without a final slash gives exactly one slash before "write". In the odd address
    // "&", "=" and "#" become %26, %3D and %23, and the real port field stays the only one.
    const Case cases[] = {
        {kReceiverApp, "https://registry.example/samsung/", "10.99.0.2",
         "https://registry.example/samsung/write?uuid=10.99.0.2&ip=10.99.0.1&port=9003"},
        {"x.Plenvora", "https://registry.example/p/", "10.99.0.2",
         "https://registry.example/p/write?uuid=10.99.0.2_x.Plenvora&ip=10.99.0.1&port=9003"},
        // A television announcing an odd address cannot add fields to the query.
        {kReceiverApp, "https://registry.example/s", "1.2.3.4&port=1#",
         "https://registry.example/s/write?uuid=1.2.3.4%26port%3D1%23&ip=10.99.0.1&port=9003"},
    };
    for (const auto& c : cases) {
        auto options = deviceOptions();
        options.appId = c.appId;
        options.senderRegistry.baseURL = c.base;
        auto record = renderer();
        // The address is set on the record before the device is made from it.
        record->setHost(c.host);
        const auto device = SAMSUNGWSDevice::initWithDevice(record, finder, options);
        EXPECT_EQ(device->senderRegistryURL("10.99.0.1", 9003), c.url);
    }
    // The settings name the registries; a plain-HTTP registry is never asked, and the
    // launch goes on without it.
    auto& defaults = platform::UserDefaults::standardUserDefaults();
    defaults.setString(SAMSUNGWSDevice::kSenderRegistrySetting, "http://registry.example/");
    auto options = deviceOptions();
    // With no base address in the options, the stored setting is the one that names the registry.
    options.senderRegistry.baseURL.reset();
    const auto device = SAMSUNGWSDevice::initWithDevice(renderer(), finder, options);
    // Building the address does not look at the scheme; plain HTTP is turned down only when the
    // information is to be published.
    EXPECT_EQ(device->senderRegistryURL("10.99.0.1", 9003), "http://registry.example/write?uuid=" + address +
                                                                "&ip=10.99.0.1&port=9003");
    LogReader log;
    bool published = false;
    // The completion has to run even though nothing was sent, since whatever waits for it would
    // otherwise never continue.
    device->publishSenderInfo([&] { published = true; });
    EXPECT_TRUE(settle([&] { return published; }));
    EXPECT_EQ(log.count("is reached over HTTPS only"), 1u);
    EXPECT_EQ(log.count("No Internet!!!! Cannot publish websocket details"), 1u);
    // The standard defaults are shared by the whole process, so a setting left behind would reach
    // later tests.
    defaults.removeObjectForKey(SAMSUNGWSDevice::kSenderRegistrySetting);
}

} // namespace
