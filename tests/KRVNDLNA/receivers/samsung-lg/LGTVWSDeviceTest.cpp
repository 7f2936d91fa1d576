// The LG webOS device against a fake television: pairing, the pinned certificate, the
// receiver application's list, store page, launch and close, and the device's two faces.
#include "tests/KRVNDLNA/receivers/samsung-lg/LGDeviceTestSupport.h"

using namespace tavtest;
using namespace tavtest::lg;
using namespace std::chrono_literals;

namespace {

// Follows one pairing from the first hello to the stored key. Two clocks matter in these tests:
// settle waits in real time for socket traffic, while loop.advance moves the virtual time that the
// device's timers use.
TEST_F(LGDevice, PairsByPinAndKeepsTheKeyInAPrivateFile)
{
    LogReader log;
    auto device = makeDevice();
    // Without a key the device waits, registered with nothing, until something needs the television.
    ASSERT_TRUE(settle([&] { return device->socketOpened() && tv->countType("hello") == 1; }));
    // The condition can't become true, so this just lets 100 ms pass, giving an unwanted
    // registration the chance to arrive before the count is checked.
    settle([] { return false; }, 100ms);
    EXPECT_EQ(tv->countType("register"), 0u);
    std::optional<bool> installed;
    // This question is what needs the television: it starts the registration, and its answer stays
    // open until the pairing is done and the app list has been read.
    device->isNativePlayerInstalled([&](bool answer) { installed = answer; });
    ASSERT_TRUE(tvHeard([](const auto& r) { return r.value("type", "") == "register"; }, 1)) << log.sinceStart();
    const auto requests = tv->requests();
    // The hello goes first, with a numeric id; then the registration without a key.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0]["type"], "hello");
    EXPECT_TRUE(requests[0]["id"].is_number());
    EXPECT_EQ(requests[0]["id"], 1);
    // Unlike the hello's number, the id of the registration is a string, and the PIN request
    // further down carries the same "2".
    EXPECT_EQ(requests[1]["id"], "2");
    EXPECT_FALSE(requests[1]["payload"].contains("client-key"));
    EXPECT_EQ(requests[1]["payload"]["pairingType"], "PIN");
    EXPECT_EQ(requests[1]["payload"]["manifest"]["permissions"].size(), 19u);
    // In both states 0 means registered. A 1 here says that the device isn't connected and that
    // the user hasn't decided yet.
    EXPECT_EQ(device->conectionState(), 1);
    EXPECT_EQ(device->connectionPermissionState(), 1);

    ASSERT_TRUE(settle([&] { return device->connecting(); }));
    device->sendPin("4711", nullptr);
    ASSERT_TRUE(settle([&] { return device->conectionState() == 0; }));
    std::string pinRequest;
    for (const auto& request : tv->requests())
        if (request.value("uri", "") == "ssap://pairing/setPin") pinRequest = request.dump();
    // The whole text can be compared because nlohmann::json keeps object keys sorted, so dump()
    // gives the same order whatever order the request was built in.
    EXPECT_EQ(pinRequest, R"({"id":"2","payload":{"pin":"4711"},"type":"request","uri":"ssap://pairing/setPin"})");
    EXPECT_EQ(device->connectionPermissionState(), 0);
    EXPECT_TRUE(device->connected());
    EXPECT_EQ(storedKey(), "client-key-1");
    const auto file = platform::UserDefaults::suite(LGTVWSDevice::kPairingSuite).filePath();
    struct stat status {};
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    // The mask drops the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for group and others.
    EXPECT_EQ(status.st_mode & 0777, 0600);
    EXPECT_EQ(readFile(file).find("client-key-1") != std::string::npos, true);
    EXPECT_EQ(device->pinnedCertificate().has_value(), true);
    // Registered: the app list is asked and the receiver application found.
    ASSERT_TRUE(settle([&] { return installed.has_value(); }));
    EXPECT_EQ(installed, true);
    EXPECT_EQ(device->installationState(), 0);
    EXPECT_GE(hook->activations, 1);
    // The log reader was made before the device, so this covers the whole pairing: the PIN must
    // not appear in the log at any point.
    EXPECT_EQ(log.sinceStart().find("4711"), std::string::npos);
}

TEST_F(LGDevice, RegistrationOutcomes)
{
    struct Case {
        const char* name;
        std::optional<std::string> stored; // the key stored before
        std::function<void(FakeWebOSTV::Script&)> script;
        std::optional<std::string> pin; // sent once the television prompts
        // Expected connectionPermissionState: 0 granted, 2 refused at the prompt, 3 wrong PIN. The
        // value 1 means still undecided, which is why the loop below waits for it to change.
        int permission;
        int connection;
        std::optional<std::string> keyAfter;
    };
    // In the last two cases the script doesn't list "stale-key" among the known keys, so the
    // stored key isn't enough and the television prompts. Both end with no key stored: a failed
    // registration drops the old key instead of keeping it for another try.
    const Case cases[] = {
        {"a stored key registers without a PIN; the new key replaces it", "old-key",
         [](auto& s) { s.knownKeys = {"old-key"}; s.rotateKeys = true; s.newClientKey = "rotated-key"; }, std::nullopt,
         0, 0, "rotated-key"},
        {"a wrong PIN", "stale-key", [](auto&) {}, "1234", 3, 1, std::nullopt},
        {"the prompt refused", "stale-key", [](auto& s) { s.refusePrompt = true; }, std::nullopt, 2, 2, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restartTV(tv->identity());
        tv->changeScript(c.script);
        auto& suite = platform::UserDefaults::suite(LGTVWSDevice::kPairingSuite);
        if (c.stored) suite.setString("key_for_" + kServiceUuid, *c.stored);
        auto device = makeDevice();
        ASSERT_TRUE(tvHeard([](const auto& r) { return r.value("type", "") == "register"; }, 1));
        // Index 0 is the hello and index 1 the registration. The index holds in each round because
        // restartTV begins with an empty request record.
        EXPECT_EQ(tv->requests()[1]["payload"].value("client-key", ""), c.stored.value_or(""));
        if (c.pin) {
            ASSERT_TRUE(settle([&] { return device->connecting(); }));
            device->sendPin(*c.pin, nullptr);
        }
        ASSERT_TRUE(settle([&] { return !device->connecting() && device->connectionPermissionState() != 1; }));
        EXPECT_EQ(device->connectionPermissionState(), c.permission);
        EXPECT_EQ(device->conectionState(), c.connection);
        EXPECT_EQ(storedKey(), c.keyAfter);
        // A wrong PIN or a refusal must not set off a second registration by itself, as that would
        // put a new prompt on the screen.
        EXPECT_EQ(tv->countType("register"), 1u);
        devices.clear();
        // The pairing store outlives the device. Without this, the key left by one case, such as
        // "rotated-key", would still be there for the next.
        forgetStoredPairing();
    }
}

// The television's socket closing while it waits for the PIN fails the registration, and
// with it everything that waited for it (the installation check and an app list), at once.
// A lost connection is no refusal by the user: the permission stays as it was, and the next
// request for the television asks for the pairing again.
TEST_F(LGDevice, ASocketClosingDuringTheRegistrationFailsWhatWaitedForIt)
{
    LogReader log;
    auto device = makeDevice();
    ASSERT_TRUE(settle([&] { return device->socketOpened(); }));
    std::optional<bool> installed;
    device->isNativePlayerInstalled([&](bool answer) { installed = answer; });
    ASSERT_TRUE(tvHeard([](const auto& r) { return r.value("type", "") == "register"; }, 1));
    ASSERT_TRUE(settle([&] { return device->connecting(); }));
    std::vector<std::string> lists;
    // Asked while the registration is still open, so the list request has to wait for the same
    // outcome as the installation check.
    device->fetchAPPListWithCompletion([&](auto reply) { lists.push_back(reply.value_or("nil")); });

    tv->stop();
    ASSERT_TRUE(settle([&] { return installed.has_value() && !lists.empty(); })) << log.sinceStart();
    EXPECT_EQ(installed, false);
    // Exactly one "nil": the waiting request is answered once, with no value, and not again by a
    // later timeout.
    EXPECT_EQ(lists, std::vector<std::string>{"nil"});
    EXPECT_FALSE(device->connecting());
    EXPECT_FALSE(device->connected());
    // The callback's false only says that the check failed. The state keeps 2, since 1 would claim
    // that the television had answered without the application in its list.
    EXPECT_EQ(device->installationState(), 2) << "still undetermined";
    EXPECT_NE(log.sinceStart().find("closed before the TV answered the registration"), std::string::npos);
    EXPECT_EQ(device->connectionPermissionState(), 1) << "not registered, and not refused";
    EXPECT_EQ(device->conectionState(), 1);

    // The television is back: the next check registers anew, and the prompt's PIN pairs.
    restartTV(tv->identity());
    std::optional<bool> again;
    device->isNativePlayerInstalled([&](bool answer) { again = answer; });
    ASSERT_TRUE(tvHeard([](const auto& r) { return r.value("type", "") == "register"; }, 1)) << log.sinceStart();
    ASSERT_TRUE(settle([&] { return device->connecting(); }));
    device->sendPin("4711", nullptr);
    ASSERT_TRUE(settle([&] { return again.has_value(); })) << log.sinceStart();
    EXPECT_EQ(again, true);
    EXPECT_EQ(device->connectionPermissionState(), 0);
}

// The pinned certificate decides before anything is sent. The test pairs once, swaps the
// television behind the address, and then pairs again on the user's request.
TEST_F(LGDevice, ATelevisionShowingAnotherCertificateIsRefusedUntilPairedAgain)
{
    auto first = makeDevice();
    ASSERT_TRUE(settle([&] { return first->socketOpened(); }));
    // Asking to connect starts the registration just as an installation check does, so the prompt
    // comes without any question about the app list.
    first->connectApp(nullptr);
    ASSERT_TRUE(settle([&] { return first->connecting(); }));
    first->sendPin("4711", nullptr);
    ASSERT_TRUE(settle([&] { return first->conectionState() == 0; }));
    devices.clear();

    // Another television (another certificate) at the same address.
    restartTV(FakeWebOSTV::makeIdentity());
    // The new television would accept the stored key, so a refusal can only come from its
    // certificate. Its own key, "client-key-2", later shows which television the second pairing
    // was made with.
    tv->changeScript([](auto& s) { s.knownKeys = {"client-key-1"}; s.newClientKey = "client-key-2"; });
    LogReader log;
    auto device = makeDevice();
    ASSERT_TRUE(settle([&] { return device->certificateRefused(); }));
    EXPECT_EQ(device->conectionState(), 1);
    EXPECT_NE(log.sinceStart().find("ERROR: the LG TV at " + address + " shows another certificate"), std::string::npos);
    loop.advance(15min); // no retry reaches it
    settle([] { return false; }, 200ms);
    // At least one connection did arrive, so the empty request list below means that the device
    // held back, not that it failed to reach the television.
    EXPECT_GE(tv->connectionsAccepted(), 1u);
    EXPECT_TRUE(tv->requests().empty()); // not even the hello, let alone the key
    // A refused certificate ends the openings at the first attempt, whereas a television that
    // doesn't answer is tried again with growing pauses.
    EXPECT_EQ(device->openAttempts(), 1);

    // The user pairs again: a new PIN pairing pins the new certificate.
    const auto oldPin = device->pinnedCertificate();
    // Forgetting the pairing is enough to start over: no other call is made before the new
    // registration is heard, and it goes out without the old key.
    device->forgetPairing();
    ASSERT_TRUE(tvHeard([](const auto& r) { return r.value("type", "") == "register"; }, 1));
    EXPECT_FALSE(tv->requests().back()["payload"].contains("client-key"));
    ASSERT_TRUE(settle([&] { return device->connecting(); }));
    device->sendPin("4711", nullptr);
    ASSERT_TRUE(settle([&] { return device->conectionState() == 0; }));
    EXPECT_EQ(storedKey(), "client-key-2");
    // A changed pin proves that the second pairing replaced the stored certificate. Had the old
    // one stayed, the next opening would be refused again.
    EXPECT_NE(device->pinnedCertificate(), oldPin);
}

// Three readings of the app list share one hook and one television: an exact match, a match in
// other letter case, and no answer at all. The activation count therefore runs on across the
// devices made here.
TEST_F(LGDevice, AppListDecidesInstallationAndTimesOutAtThreeSeconds)
{
    auto device = registeredDevice();
    EXPECT_EQ(device->installationState(), 0);
    EXPECT_EQ(hook->activations, 1);

    // Other letter case: installed for every check but the strict one.
    tv->changeScript([](auto& s) { s.installedApps = {"TV.KORVANE.RECEIVER"}; });
    std::vector<std::optional<bool>> strict;
    {
        auto other = makeDevice();
        ASSERT_TRUE(settle([&] { return other->conectionState() == 0 && checked(other); }));
        EXPECT_EQ(other->installationState(), 0);
        other->launchAppStoreIfNotInstalled();
        // The first device accounts for one activation. The other two come from the second
        // device's own check and from this call, which activates the application it finds instead
        // of opening the store.
        ASSERT_TRUE(settle([&] { return hook->activations == 3; }));
        EXPECT_EQ(requestsTo("ssap://system.launcher/launch"), 0u); // no store page
    }
    {
        auto strictDevice = makeDevice();
        // Asked while undetermined: NO at once, the real answer later.
        EXPECT_FALSE(strictDevice->isAppInstalledInDevice([&](bool installed) { strict.push_back(installed); }));
        ASSERT_TRUE(settle([&] { return strict.size() == 1; }));
        // The same list that gave installation state 0 above gives false here, because this check
        // compares the application id letter by letter.
        EXPECT_EQ(strict[0], false);
    }

    // Silence: every waiting request hears "App Check Timed Out" at the first expiry.
    tv->changeScript([](auto& s) { s.answerAppList = false; });
    std::vector<std::string> answers;
    // The timeline from here: first request at 0 s, second at 1 s, silence checked at 2.9 s, both
    // answered at 3 s. The second request has then waited only 2 s, so the timer belongs to the
    // first one and serves all that wait.
    device->fetchAPPListWithCompletion([&](auto reply) { answers.push_back(reply.value_or("nil")); });
    loop.advance(1s);
    device->fetchAPPListWithCompletion([&](auto reply) { answers.push_back(reply.value_or("nil")); });
    loop.advance(1900ms);
    EXPECT_TRUE(answers.empty());
    loop.advance(100ms);
    EXPECT_EQ(answers, (std::vector<std::string>{"App Check Timed Out", "App Check Timed Out"}));
    // This passes 4 s, where a timer of the second request's own would have ended. The count must
    // stay at two, one answer for each request.
    loop.advance(5s);
    EXPECT_EQ(answers.size(), 2u);
    EXPECT_EQ(requestsTo("ssap://com.webos.applicationManager/listApps") >= 2, true);
}

TEST_F(LGDevice, StorePageThenPollsUntilTheApplicationIsInstalled)
{
    // The list is emptied before the device is made, so that its first check already finds the
    // application missing and sets state 1.
    tv->changeScript([](auto& s) { s.installedApps.clear(); });
    auto device = registeredDevice();
    EXPECT_EQ(device->installationState(), 1);
    device->requestNativePlayerInstallation();
    // The store page goes out under the fixed id "5", while the launch of the receiver application
    // uses "4". The tests tell the two apart by id because both go to the same uri.
    ASSERT_TRUE(tvHeard([](const auto& r) { return isId(r, "5"); }, 1));
    const auto store = lastWithId("5");
    EXPECT_EQ(store["uri"], "ssap://system.launcher/launch");
    EXPECT_EQ(store["payload"]["id"], "com.webos.app.discovery");
    EXPECT_EQ(store["payload"]["params"]["query"], "category/GAME_APPS/" + kReceiverApp);

    const auto lists = [&] { return requestsTo("ssap://com.webos.applicationManager/listApps"); };
    ASSERT_TRUE(settle([&] { return lists() == 3u; })); // registration, store check, first poll
    // The count goes from 3 to 4 for this request's own check. A second chain of polls would show
    // in the loop below as two new lists per interval instead of one.
    device->requestNativePlayerInstallation(); // a second request adds no second poll chain
    ASSERT_TRUE(settle([&] { return lists() == 4u; })); // its own check; the poll goes on alone
    for (int poll = 0; poll < 2; ++poll) {
        // The last poll's answer is in before time moves on: the next poll counts from it.
        ASSERT_TRUE(settle([&] { return device->pendingAppListRequests() == 0; }));
        const size_t before = lists();
        loop.advance(4900ms);
        // A request sent too early would need real time to cross the socket, so the test waits a
        // little before it trusts that the count hasn't moved.
        settle([] { return false; }, 50ms);
        EXPECT_EQ(lists(), before);
        loop.advance(100ms);
        // Polls are 5 s apart: nothing after 4.9 s, then exactly one more list with the last 100
        // ms.
        ASSERT_TRUE(settle([&] { return lists() == before + 1; }));
    }
    tv->changeScript([](auto& s) { s.installedApps = {kReceiverApp}; });
    // The answer still under way may be the old empty list. Once it is in, the poll 5 s later is
    // the one that reads the changed list.
    ASSERT_TRUE(settle([&] { return device->pendingAppListRequests() == 0; }));
    loop.advance(5s);
    ASSERT_TRUE(settle([&] { return device->installationState() == 0; }));
    const size_t atInstall = lists();
    EXPECT_EQ(hook->activations, 1);
    // Thirty seconds would hold six more polls, so an unchanged count shows that finding the
    // application ended the chain.
    loop.advance(30s);
    settle([] { return false; }, 50ms);
    EXPECT_EQ(lists(), atInstall);
}

TEST_F(LGDevice, LaunchCarriesTheServerAddressAndCloseReportsItsOutcome)
{
    auto device = registeredDevice();
    struct Case {
        bool answersSession;
        int launchState;
    };
    // A launch counts only when the television returns a session. With one the state becomes 1,
    // without one it falls back to 0, even though the previous case had left it at 1.
    for (const Case c : {Case{true, 1}, Case{false, 0}}) {
        tv->changeScript([&](auto& s) { s.launchAnswersSession = c.answersSession; });
        std::optional<bool> launched;
        device->launchAppWithCompletion([&](bool ok) { launched = ok; });
        // The record of requests runs on over both cases, so the second launch is the second
        // request with id "4".
        ASSERT_TRUE(tvHeard([](const auto& r) { return isId(r, "4"); }, c.answersSession ? 1 : 2));
        const auto launch = lastWithId("4");
        EXPECT_EQ(launch["payload"]["id"], kReceiverApp);
        // The receiver application learns from these parameters where to connect back to. The port
        // travels as a string, although the server supplies it as a number.
        EXPECT_EQ(launch["payload"]["params"], (nlohmann::json{{"ip", "10.99.0.1"}, {"port", "9001"}, {"tvIp", address}}));
        // The outcome of this wait is ignored on purpose: without a session there may be no
        // callback within 500 ms, and value_or(false) below treats no answer like a failed launch.
        settle([&] { return launched.has_value(); }, 500ms);
        EXPECT_EQ(device->launchState(), c.launchState);
        EXPECT_EQ(launched.value_or(false), c.answersSession);
        if (c.answersSession) {
            EXPECT_TRUE(device->isReceiverAppLaunched());
            EXPECT_EQ(device->curLaunchSessionId(), "launch-session-1");
        }
    }
    for (const bool fails : {false, true}) {
        tv->changeScript([&](auto& s) { s.closeFails = fails; });
        std::optional<bool> closed;
        device->closeAppWithCompletion([&](bool ok) { closed = ok; });
        ASSERT_TRUE(settle([&] { return closed.has_value(); }));
        EXPECT_EQ(*closed, !fails);
        // The state is 0 even when the television reports that the close failed; the failure
        // reaches the caller through the callback alone.
        EXPECT_EQ(device->launchState(), 0);
    }
    // The second launch had already left the state at 0, yet both closes went out: closing doesn't
    // depend on the device believing that the application runs.
    EXPECT_EQ(requestsTo("ssap://system.launcher/close"), 2u);
}

TEST_F(LGDevice, HelloReleaseSetsDelaysAndSupport)
{
    struct Case {
        std::string release;
        bool accepted;
        uint64_t acceptable;
        uint64_t minimum;
        bool supported;
    };
    // Delays are in nanoseconds. Release 3.2 gets 4 s and 0.5 s, while 3.49 already gets the 2 s
    // and 1 s of release 4.0, so the change lies between those two. An empty release reads as 0
    // and keeps the same 2 s and 1 s, and 4.5 is unsupported only because the hook turns it down.
    const Case cases[] = {
        {"4.0", true, 2'000'000'000, 1'000'000'000, true},
        {"3.49", true, 2'000'000'000, 1'000'000'000, true},
        {"3.2", true, 4'000'000'000, 500'000'000, true},
        {"", true, 2'000'000'000, 1'000'000'000, true},
        {"4.5", false, 2'000'000'000, 1'000'000'000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.release);
        // The script has to be in place before the device is made, since the device says hello as
        // soon as its socket opens.
        tv->changeScript([&](auto& s) { s.osVersion = c.release; });
        hook->versionsAsked.clear();
        hook->accept = [&](double) { return c.accepted; };
        auto device = makeDevice();
        ASSERT_TRUE(settle([&] { return device->socketOpened() && tv->countType("hello") > 0; }));
        // With an empty release the condition can't come true, so the wait is cut to 100 ms. Its
        // result isn't checked here; the next line compares the release itself.
        settle([&] { return device->deviceOSReleaseVersion() != 0; }, c.release.empty() ? 100ms : 3s);
        EXPECT_DOUBLE_EQ(device->deviceOSReleaseVersion(), c.release.empty() ? 0 : std::stod(c.release));
        EXPECT_EQ(device->acceptableDelay(), c.acceptable);
        EXPECT_EQ(device->minAcceptableDelay(), c.minimum);
        EXPECT_EQ(device->supportsNativePlayer(), c.supported);
        EXPECT_EQ(hook->versionsAsked.size(), c.release.empty() ? 0u : 1u); // release 0 is never asked about
        devices.clear();
        // A restarted television counts hellos from zero, so the wait at the top of the next round
        // can't be met by an earlier device's hello.
        restartTV(tv->identity());
    }
}

// A reply nested a million levels deep overflowed the stack where the device copies its
// payload: it is dropped as no JSON object, and the next reply is read.
TEST_F(LGDevice, AReplyNestedTooDeepIsDropped)
{
    auto device = makeDevice();
    // The television's own hello must be in first. If it came later, it would overwrite the
    // releases that are set by hand below.
    ASSERT_TRUE(settle([&] { return device->socketOpened() && device->deviceOSReleaseVersion() == 4.0; }));
    // The brackets balance, so the text is well-formed and depth is the only thing that can get it
    // dropped.
    const std::string deep = std::string(1'000'000, '[') + std::string(1'000'000, ']');
    device->receivedReply(R"({"type": "hello", "id": "1", "payload": {"deviceOSReleaseVersion": "3.2", "x": )" +
                          deep + "}}");
    EXPECT_DOUBLE_EQ(device->deviceOSReleaseVersion(), 4.0) << "still the fake television's own hello";
    // The same message without the nested part is taken, which proves that type, id and release
    // were acceptable and that the depth alone caused the drop.
    device->receivedReply(R"({"type": "hello", "id": "1", "payload": {"deviceOSReleaseVersion": "3.2"}})");
    EXPECT_DOUBLE_EQ(device->deviceOSReleaseVersion(), 3.2);
}

TEST_F(LGDevice, AFileOrSoftwareEncoderURLTurnsTheReceiverFaceIntoTheDLNAOne)
{
    // With this the hook lets the device become active after its check, and an active device shows
    // the receiver face from which the steps start.
    hook->activate = true;
    auto device = registeredDevice();
    device->setDLNAuuid(kDLNAUuid);
    ASSERT_TRUE(device->isActive());
    wrapper->addMediaRenderer(device);
    listed();
    ASSERT_TRUE(wrapper->setCurrentDeviceWithUUID(kServiceUuid, true));
    EXPECT_EQ(device->alias(), "LGTVNative");
    EXPECT_EQ(device->mrType(), KRVNMediaRendererTypeNativeApp);
    EXPECT_EQ(device->uuid(), kServiceUuid);

    struct Step {
        std::string url;
        std::string alias;
        KRVNMediaRendererType mrType;
        std::string uuid;
        bool reoffered;
    };
    // The steps build on each other: each starts with the face the previous one left. The third
    // isn't offered again because the DLNA face is already showing, and the empty URL at the end
    // keeps the receiver face. A mirror URL alone stays with the receiver; noHWEncoder=true is
    // what moves it to DLNA.
    const Step steps[] = {
        {"mirror://VovEduvir", "LGTVNative", KRVNMediaRendererTypeNativeApp, kServiceUuid, false},
        {"file:///home/user/Videos/clip.mp4", "LGDLNATV", KRVNMediaRendererTypeUPnP, kDLNAUuid, true},
        {"mirror://VovEduvir?noHWEncoder=true", "LGDLNATV", KRVNMediaRendererTypeUPnP, kDLNAUuid, false},
        {"http://10.99.0.1:8080/mirror", "LGTVNative", KRVNMediaRendererTypeNativeApp, kServiceUuid, true},
        {"", "LGTVNative", KRVNMediaRendererTypeNativeApp, kServiceUuid, false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.url);
        const auto currentBefore = wrapper->currentMediaRenderer();
        device->setPlaybackURL(step.url);
        // The renderer list hears of a changed face through the loop, so pending work has to run
        // before the list and the selection are read.
        loop.runPending();
        EXPECT_EQ(device->alias(), step.alias);
        EXPECT_EQ(device->mrType(), step.mrType);
        EXPECT_EQ(device->uuid(), step.uuid);
        // One entry only: the device is listed under its new face and identifier, and the old
        // entry must be gone.
        EXPECT_EQ(listed(), std::vector<std::string>{step.alias + " " + step.uuid});
        if (step.reoffered) {
            EXPECT_EQ(wrapper->currentMediaRenderer(), nullptr); // deselected
            // The receiver face is selected again (the DLNA face needs a UPnP renderer, none here).
            if (step.mrType == KRVNMediaRendererTypeNativeApp) {
                ASSERT_TRUE(wrapper->setCurrentDeviceWithUUID(step.uuid, true));
            }
        } else {
            // After the file URL nothing is selected, so for the third step "unchanged" means
            // still null.
            EXPECT_EQ(wrapper->currentMediaRenderer(), currentBefore);
        }
    }
    // Both identifiers find the device whichever face it shows, so a lookup with the hidden one
    // still succeeds.
    EXPECT_TRUE(device->matchesUUID(kDLNAUuid).value_or(false));
    EXPECT_TRUE(device->matchesUUID(kServiceUuid).value_or(false));
}

TEST_F(LGDevice, OpeningsBackOffAndStopAfterTenMinutes)
{
    tv.reset(); // nothing listens on 3001
    auto device = makeDevice();
    std::vector<int> attemptsAt; // attempts seen at each virtual second
    for (int second = 0; second < 15 * 60; ++second) {
        // Each opening's failure is in before time moves on.
        ASSERT_TRUE(settle([&] { return !device->socketOpening(); }));
        // Noted before the clock moves, so the index is the virtual second and entry 0 already
        // holds the opening made at the start.
        attemptsAt.push_back(device->openAttempts());
        loop.advance(1s);
    }
    // 1, 2, 4, 8, 16 and then 30 s apart.
    std::vector<int> firstAttemptSeconds;
    // The loop compares with the entry before, so it finds only the retries. Counted from the
    // first opening they fall at 1, 3, 7, 15, 31 and 61 s, and the gap checked last, between the
    // fifth and sixth, is 30 s and not the 32 s that doubling would give.
    for (int second = 1; second < static_cast<int>(attemptsAt.size()); ++second)
        if (attemptsAt[second] > attemptsAt[second - 1]) firstAttemptSeconds.push_back(second);
    ASSERT_GE(firstAttemptSeconds.size(), 7u);
    EXPECT_EQ(firstAttemptSeconds[1] - firstAttemptSeconds[0], 2);
    EXPECT_EQ(firstAttemptSeconds[2] - firstAttemptSeconds[1], 4);
    EXPECT_EQ(firstAttemptSeconds[5] - firstAttemptSeconds[4], 30);
    // None after ten minutes.
    EXPECT_LE(firstAttemptSeconds.back(), 10 * 60 + 31);
    // The count at minute eleven equals the one at the end, so no opening happened in the last
    // four minutes. The waits above make for about 25 openings in all, hence the limit of 30.
    EXPECT_EQ(attemptsAt.back(), attemptsAt[11 * 60]);
    EXPECT_LT(attemptsAt.back(), 30);
}

} // namespace

namespace {

TEST_F(LGDevice, ACloseOnAClosedSocketReopensItOnce)
{
    auto device = registeredDevice();
    device->closeSocket();
    EXPECT_FALSE(device->socketOpened());
    // The baseline for both halves: the openings are counted from here, one for each close on a
    // closed socket.
    const int opened = device->openAttempts();
    // The television is still there: the socket opens again and the close goes out.
    std::optional<bool> closed;
    device->closeAppWithCompletion([&](bool ok) { closed = ok; });
    ASSERT_TRUE(settle([&] { return closed.has_value(); }));
    EXPECT_EQ(device->openAttempts(), opened + 1);
    EXPECT_EQ(requestsTo("ssap://system.launcher/close"), 1u);

    // The television is gone: one more opening, then the close fails.
    device->closeSocket();
    tv.reset();
    // Cleared so that the next wait can't be satisfied by the answer to the first close.
    closed.reset();
    device->closeAppWithCompletion([&](bool ok) { closed = ok; });
    ASSERT_TRUE(settle([&] { return closed.has_value(); }));
    EXPECT_EQ(*closed, false);
    // One opening more than in the first half: a close that can't reach the television fails after
    // a single try and doesn't wait for the growing pauses between retries.
    EXPECT_EQ(device->openAttempts(), opened + 2);
}

} // namespace
