#include "engine/DMRManager.h"
#include "engine/Features.h"

#include "KRVNCommon/KRVNLogger.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"

#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Device = DMRManager::Device;
using Text = KRVNRendererDevice::Text;

// The facade as the device manager sees it. Its device list stands for the controller
// wrapper's; the alias filter keeps one entry per TV as the facade does (the alias earlier
// in the list wins; one TV = same host, or same name where "FireTVFling" is involved).
class FakeDeviceLayer : public KorvaneTVDeviceLayer {
public:
    void startWithDelegate(KorvaneTVDelegate* delegate, std::shared_ptr<FeatureProtocol> features) override
    {
        ++starts;
        startedDelegate = delegate;
        startedFeatures = std::move(features);
        extensionAtStart = extension;
    }
    void setExtension(bool inExtension) override { extension = inExtension; }
    platform::Observable<KRVNDeviceTransportState>& transportState() override { return transportState_; }
    platform::Observable<double>& trackPosition() override { return trackPosition_; }
    platform::Observable<double>& duration() override { return duration_; }
    platform::Observable<int32_t>& qualityTier() override { return qualityTier_; }
    platform::Observable<int32_t>& deviceCount() override { return deviceCount_; }
    // Playback calls are accepted and dropped: the tests drive the manager through the device list
    // and the device count, not through playback.
    void playMedia(const std::string&, const Device&, bool) override {}
    void stopMediaOnDevice(const Device&) override {}
    void mirrorStreamDidEnd() override {}

    // Walks the raw list in order and builds the result in one pass: devices with an alias outside
    // the given list are skipped, the first sighting of a TV opens an entry, and a later sighting
    // of the same TV either replaces that entry or is dropped. Each call is counted so that a test
    // can tell whether a manager still refreshes.
    std::vector<Device> detectedMediaRenderersForAliases(const std::vector<std::string>& aliases) override
    {
        ++listQueries;
        // The rank is the alias's position in the given list, so a lower number is the preferred
        // alias. An alias that is not listed gets the list's size as its rank, which the loop
        // below uses as the sign to skip the device.
        const auto rank = [&aliases](const Text& alias) {
            return std::find(aliases.begin(), aliases.end(), alias.value_or("")) - aliases.begin();
        };
        std::vector<Device> result;
        for (const Device& d : devices) {
            if (static_cast<size_t>(rank(d->alias())) == aliases.size()) {
                continue;
            }
            bool matched = false;
            for (Device& e : result) {
                // An entry already kept as FireTVFling is matched by friendly name alone. An entry
                // kept under another alias is matched by host, and also by name when the newcomer
                // is FireTVFling.
                const bool fling = e->alias() == "FireTVFling" || d->alias() == "FireTVFling";
                if ((fling && e->friendlyName() == d->friendlyName())
                    || (e->alias() != "FireTVFling" && e->host() == d->host())) {
                    matched = true;
                    // The comparison is strict, so of two devices with the same alias at one host
                    // the one listed first stays. A better-ranked newcomer is written through the
                    // reference into the existing slot and keeps that slot's position in the
                    // result.
                    if (rank(d->alias()) < rank(e->alias())) {
                        e = d;
                    }
                }
            }
            if (!matched) {
                result.push_back(d);
            }
        }
        return result;
    }
    // Searches the raw list, not the alias-filtered one, so it still finds a device that the
    // filter dropped in favour of another at the same host. Returns null when the uuid is not
    // detected.
    Device detectedMediaRendererWithUUID(const std::string& uuid) override
    {
        for (const Device& d : devices) {
            if (d->uuid() == uuid) {
                return d;
            }
        }
        return nullptr;
    }
    // This answer and the next depend on the alias alone, so a test picks the outcome by the alias
    // it gives a device.
    bool doesSupportCMAF(const Device& device) override { return device->alias() == "OONCMAFLG"; }
    bool isRokuWithLimitedAccess(const Device& device) override { return device->alias() == "ROKU-limited"; }
    void installRokuPlayerOnDevice(const Device& device) override { rokuInstalls.push_back(device); }

    std::vector<Device> devices;
    int starts = 0;
    int listQueries = 0;
    // Both flags begin as true, so a false extensionAtStart proves that the manager called
    // setExtension(false) before it started the layer. A call that came after the start would
    // leave the second flag true.
    bool extension = true;
    bool extensionAtStart = true;
    KorvaneTVDelegate* startedDelegate = nullptr;
    std::shared_ptr<FeatureProtocol> startedFeatures;
    std::vector<Device> rokuInstalls;

private:
    platform::Observable<KRVNDeviceTransportState> transportState_{KRVNDeviceTransportStateStopped};
    platform::Observable<double> trackPosition_{0};
    platform::Observable<double> duration_{0};
    platform::Observable<int32_t> qualityTier_{4};
    platform::Observable<int32_t> deviceCount_{0};
};

// Stands for the mirroring engine. A stop request moves it to the stopping state and it stays
// there until a test sets another state, which lets a later refresh meet a stop that is still
// under way.
class FakeEngine : public MirroringSessionControl {
public:
    MirroringEngineState currentState() const override { return state; }
    void stopMirroringWithCompletionBlock(std::function<void()> completionBlock) override
    {
        ++stops;
        // The manager is expected to request the stop without a completion block; passing one
        // fails the running test.
        EXPECT_FALSE(completionBlock);
        state = MirroringEngineStateStopping;
    }
    MirroringEngineState state = MirroringEngineStateIdle;
    int stops = 0;
};

// A device of a family that answers the receiver-application operations, each answer
// settable; its type and activity are the stored fields, as family devices keep them.
class ReceiverDevice : public KRVNRendererDevice {
public:
    KRVNMediaRendererType mrType() const override { return storedMrType(); }
    bool isActive() const override { return storedIsActive(); }
    bool supportsNativePlayer() const override { return nativePlayer; }
    void setSupportsNativePlayer(bool value) override { nativePlayer = value; }

    // An empty optional means that the device does not answer this operation, and the manager then
    // falls back to a default for the device's kind. A contained false is a real answer and must
    // not trigger that fallback.
    std::optional<bool> isConnectionRequired() override { return connectionRequired; }
    // Two levels of optional: the outer one empty means no answer, while an outer value holding an
    // empty text means that the device answered and knows no uuid.
    std::optional<Text> getDLNAUUID() override { return dlnaUUID; }
    std::optional<bool> doesSupportNativePlayerForDevice() override { return nativeExists; }
    std::optional<bool> isNativePlayerRequiredForDevice() override { return nativeRequired; }
    std::optional<bool> isNativePlayerReady() override { return ready; }
    std::optional<double> getDeviceOSVersion() override { return osVersion; }
    std::optional<bool> doesNativePlayerHandleStreamOrientation() override { return handlesOrientation; }
    std::optional<bool> doesNativePlayerNeedOriginalResolution() override { return needsOriginalResolution; }
    // The returned bool tells whether the device answers at all; the answer itself goes to the
    // completion, which runs before this returns. The launch and ads questions work the same way.
    bool isNativePlayerInstalled(Completion completion) override { return answerWith(installed, completion); }
    bool launchNativePlayerIfRequired(Completion completion) override { return answerWith(launched, completion); }
    bool doesNativePlayerSupportAds(Completion completion) override { return answerWith(ads, completion); }
    bool requestNativePlayerInstallation() override
    {
        // Adds one only when the request is answered, because the bool converts to 0 or 1.
        requests += answersRequest;
        return answersRequest;
    }
    // Accepts the PIN "0000" and refuses others. A refusal still counts as an answer: the
    // completion gets false and the method returns true. Without pairing it returns false, records
    // nothing and leaves the completion uncalled.
    bool sendPin(const std::string& pin, Completion completion) override
    {
        if (!answersPin) {
            return false;
        }
        pins.push_back(pin);
        completion(pin == "0000");
        return true;
    }
    // Keeps a copy of the message as it was when it arrived, so tests can check its fields after
    // the manager's call has returned.
    bool sendAppInformationUpdate(nlohmann::json& information) override
    {
        if (!answersAppInformation) {
            return false;
        }
        sentInformation.push_back(information);
        return true;
    }

    // All of these begin empty, so a freshly made device answers none of the questions and a test
    // fills in just the answers it wants.
    std::optional<bool> connectionRequired, nativeExists, nativeRequired, ready, handlesOrientation,
        needsOriginalResolution, installed, launched, ads;
    std::optional<Text> dlnaUUID;
    std::optional<double> osVersion;
    // The native player flag begins as true so that a test can see the manager switch it off; the
    // other three begin as false, meaning the operation is not answered.
    bool answersRequest = false, answersPin = false, answersAppInformation = false, nativePlayer = true;
    int requests = 0;
    std::vector<std::string> pins;
    std::vector<nlohmann::json> sentInformation;

private:
    // Turns a stored answer into the callback form: an empty answer returns false and leaves the
    // completion alone, a filled one calls it at once and returns true. Tests can therefore
    // compare collected answers right after the call.
    static bool answerWith(const std::optional<bool>& answer, const Completion& completion)
    {
        if (!answer) {
            return false;
        }
        completion(*answer);
        return true;
    }
};

std::shared_ptr<KRVNRendererDevice> tv(const std::string& name, const Text& alias, const Text& host,
                                       const Text& productCap = std::nullopt)
{
    auto device = std::make_shared<KRVNRendererDevice>();
    device->setFriendlyName(name);
    device->setAlias(alias);
    device->setHost(host);
    device->setUuid("uuid-" + name + "-" + host.value_or("none"));
    device->setProductCap(productCap);
    return device;
}

// How often the text occurs in the log text.
size_t countOf(const std::string& log, const std::string& text)
{
    size_t found = 0;
    // The search resumes behind each hit, so overlapping hits count once: "aa" occurs once in
    // "aaa". The text must not be empty, since the position would then stop advancing.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) {
        ++found;
    }
    return found;
}

// Every device made here has the same host, and its uuid comes from the name alone, as in
// "uuid-Sony". The tests pass these devices to the manager directly or make them current; put
// together into the layer's list, they could be merged as one TV.
std::shared_ptr<ReceiverDevice> receiver(const std::string& name, const Text& alias, KRVNMediaRendererType mrType, bool active)
{
    auto device = std::make_shared<ReceiverDevice>();
    device->setFriendlyName(name);
    device->setAlias(alias);
    device->setHost(std::string("10.0.0.77"));
    device->setUuid("uuid-" + name);
    device->setMrType(mrType);
    device->setIsActive(active);
    return device;
}

// Keeps the order of the list, so comparing the result checks the sorting as well as the content.
// A device without a name shows up as "(none)".
std::vector<std::string> names(const DMRManager::Devices& devices)
{
    std::vector<std::string> result;
    for (const auto& device : devices) {
        result.push_back(device->friendlyName().value_or("(none)"));
    }
    return result;
}

class DMRManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The logger belongs to the process, so it is prepared once, by the first test that gets
        // here; the initializer of a function's static variable runs a single time.
        static const bool logReady = [] {
            KRVNLogger::instance().setStderrLoggingEnabled(false);
            KRVNLogger::instance().prepare();
            return true;
        }();
        (void)logReady;
        // Lines still buffered from an earlier test must reach the file before its size is taken.
        // Otherwise they would land behind the recorded offset and be read as output of this test.
        KRVNLogger::instance().flush();
        logStart = std::filesystem::file_size(*KRVNLogger::instance().currentLogPath());
        // Stores the address of each announced device, or null when the current device was
        // cleared. The addresses are compared and not dereferenced, so a device may be released
        // after its notification.
        registration = platform::NotificationCenter::defaultCenter().addObserver(
            "KRVNCurrentDeviceChangedNotification",
            [this](const platform::Notification& n) { posted.push_back(n.object.get()); });
    }

    // The argument stands for the answer of the hardware encoder probe, from which the manager
    // derives its support for native players. The environment holds plain pointers to fixture
    // members, so the manager must not outlive the test.
    std::unique_ptr<DMRManager> makeManager(bool hardwareEncoder = false)
    {
        DMRManager::Environment environment;
        environment.deviceLayer = &layer;
        environment.engine = &engine;
        environment.delegate = delegate;
        environment.isHWAcceleratedEncoderAvailable = [hardwareEncoder] { return hardwareEncoder; };
        return std::make_unique<DMRManager>(environment);
    }

    // What the log received since the test began.
    std::string logSinceStart()
    {
        // Without the flush, a line logged just before the call might not be in the file yet and a
        // search for it would fail.
        KRVNLogger::instance().flush();
        return tavtest::readFile(*KRVNLogger::instance().currentLogPath()).substr(logStart);
    }

    FakeDeviceLayer layer;
    FakeEngine engine;
    // The delegate is only handed through to the facade: any distinct address serves.
    KorvaneTVDelegate* delegate = reinterpret_cast<KorvaneTVDelegate*>(&engine);
    // Filled in the order of posting, so tests can check the sequence as well as the count.
    std::vector<const void*> posted;
    platform::NotificationCenter::Registration registration;
    size_t logStart = 0;
};

} // namespace

TEST_F(DMRManagerTest, CreationStartsTheDeviceLayerOnceAndFollowsTheDeviceCount)
{
    // The list is filled before the manager exists because creation already refreshes it: Kitchen
    // is expected below without any change of the device count.
    layer.devices = {tv("Kitchen", "FireTV", "10.0.0.2")};
    auto manager = makeManager(true);
    EXPECT_EQ(layer.starts, 1);
    EXPECT_FALSE(layer.extensionAtStart);
    EXPECT_EQ(layer.startedDelegate, delegate);
    EXPECT_NE(dynamic_cast<Features*>(layer.startedFeatures.get()), nullptr);
    EXPECT_TRUE(manager->supportNativePlayers());
    // The probe's result is also written to the shared settings. Those hold one value for the
    // process, so the second manager made in this test turns it back to false.
    EXPECT_TRUE(DMRManager::sharedSettings().boolForKey("supportNativePlayers"));
    EXPECT_EQ(names(manager->supportedDevices()), (std::vector<std::string>{"Kitchen"}));

    int announcements = 0;
    auto watch = manager->supportedDevicesObservable().subscribe([&](const DMRManager::Devices&) { ++announcements; });
    layer.devices.push_back(tv("Attic", "FIRETVDIAL", "10.0.0.3"));
    layer.devices.push_back(tv("Den", "ROKU", "10.0.0.4"));
    layer.deviceCount().set(3);
    // Two TVs were added but the count changed once, so one announcement is expected. Attic then
    // sorts ahead of Kitchen although it was detected later, and the ROKU device goes to the other
    // list.
    EXPECT_EQ(announcements, 1);
    EXPECT_EQ(names(manager->supportedDevices()), (std::vector<std::string>{"Attic", "Kitchen"}));
    EXPECT_EQ(names(manager->otherSupportedAliasDevices()), (std::vector<std::string>{"Den"}));
    EXPECT_NE(logSinceStart().find("The number of detected devices changed. Refresh the supported devices list."),
              std::string::npos);

    auto without = makeManager(false);
    EXPECT_FALSE(without->supportNativePlayers());
    EXPECT_FALSE(DMRManager::sharedSettings().boolForKey("supportNativePlayers"));

    // A released manager no longer listens.
    manager.reset();
    // Both managers listen to the same layer, so both must be released before the query count is
    // taken; one left alive would raise it at the next change.
    without.reset();
    const int queries = layer.listQueries;
    layer.deviceCount().set(4);
    EXPECT_EQ(layer.listQueries, queries);

    // The engine and the encoder probe are left out here, and the constructor must refuse such an
    // environment instead of starting with it.
    DMRManager::Environment incomplete;
    incomplete.deviceLayer = &layer;
    EXPECT_THROW(DMRManager{incomplete}, std::logic_error);
}

TEST_F(DMRManagerTest, ListsKeepOneEntryPerTVSortedByName)
{
    const auto dial = tv("Fire Stick", "FIRETVDIAL", "10.0.0.5");
    const auto receiverApp = tv("Fire Stick", "FireTV", "10.0.0.5");
    layer.devices = {dial,
                     tv("b", "FireTV", "10.0.0.6"),
                     receiverApp,
                     tv("A", "FIRETVDIAL", "10.0.0.7"),
                     tv("a", "FireTV", "10.0.0.8"),
                     tv("Sony", "SonyTV", "10.0.0.9"),
                     tv("Cast", "CASTGoogle", "10.0.0.10"),
                     tv("Nameless", std::nullopt, "10.0.0.11"),
                     tv("Panasonic", "PanasonicTV", "10.0.0.12")};
    auto manager = makeManager();
    const auto supported = manager->supportedDevices();
    // Sorting is case-sensitive, with capitals ahead of small letters: "A" and "Fire Stick"
    // precede "a" and "b". The nine detected devices give four entries here, because two share a
    // host and four have other aliases or none.
    EXPECT_EQ(names(supported), (std::vector<std::string>{"A", "Fire Stick", "a", "b"}));
    EXPECT_EQ(supported[1], receiverApp); // the "FireTV" device of that host
    EXPECT_EQ(names(manager->otherSupportedAliasDevices()), (std::vector<std::string>{"Cast", "Panasonic", "Sony"}));

    const auto others = DMRManager::otherSupportedAliasValidAliasses();
    EXPECT_EQ(others.size(), 14u);
    EXPECT_EQ(others.front(), "CAST");
    EXPECT_EQ(others.back(), "SharpTV");
    // Neither Fire TV alias may be in this list, which keeps the two lists apart: a device's alias
    // places it in one or the other.
    EXPECT_EQ(std::count(others.begin(), others.end(), "FireTV") + std::count(others.begin(), others.end(), "FIRETVDIAL"), 0);
    EXPECT_NE(logSinceStart().find("Other supported device aliases:  (CAST, CASTGoogle, SamsungTV"), std::string::npos);

    // Names are matched exactly, so "a" finds index 2 and not the "A" at index 0. The lookups
    // cover the supported list alone: Sony is detected but gives null, and a missing name gives
    // index -1.
    EXPECT_EQ(manager->getSupportedDeviceWithFriendlyName(std::string("a")), supported[2]);
    EXPECT_EQ(manager->getSupportedDeviceIndexWithFriendlyName(std::string("b")), 3);
    EXPECT_EQ(manager->getSupportedDeviceWithFriendlyName(std::string("Sony")), nullptr);
    EXPECT_EQ(manager->getSupportedDeviceIndexWithFriendlyName(std::nullopt), -1);
}

TEST_F(DMRManagerTest, CurrentDeviceFlagsNotificationAndAnnouncements)
{
    const auto first = tv("One", "FireTV", "10.0.0.2");
    const auto second = tv("Two", "FireTV", "10.0.0.3");
    layer.devices = {first, second};
    auto manager = makeManager();
    EXPECT_TRUE(posted.empty()); // no current device before, none after the first refresh
    // With no current device the alias reads as SamsungTV and not as empty, so callers that ask
    // early still get a value.
    EXPECT_EQ(manager->currentDeviceAlias(), "SamsungTV");

    int announced = 0;
    auto watch = manager->currentDeviceObservable().subscribe([&](const Device&) { ++announced; });
    manager->setCurrentDevice(first);
    EXPECT_TRUE(first->isCurrentDevice());
    manager->setCurrentDevice(second);
    EXPECT_FALSE(first->isCurrentDevice());
    EXPECT_TRUE(second->isCurrentDevice());
    manager->setCurrentDevice(second); // same object: only announced
    // Three calls give two notifications but three announcements: setting the same object again
    // reaches the observers of the value without posting a change.
    EXPECT_EQ(posted, (std::vector<const void*>{first.get(), second.get()}));
    EXPECT_EQ(announced, 3);
    EXPECT_EQ(manager->currentDevice(), second);
    EXPECT_EQ(manager->currentDeviceAlias(), "FireTV");

    // The TV is found again as a new record (its uuid): that one becomes current.
    const auto again = tv("Two", "FireTV", "10.0.0.3");
    layer.devices = {first, again};
    layer.deviceCount().set(2);
    EXPECT_EQ(manager->currentDevice(), again);
    EXPECT_TRUE(again->isCurrentDevice());
    EXPECT_FALSE(second->isCurrentDevice());
    EXPECT_EQ(posted.back(), again.get());
    EXPECT_EQ(engine.stops, 0);
}

TEST_F(DMRManagerTest, LostCurrentDeviceStopsTheSessionOnce)
{
    const auto target = tv("Target", "FireTV", "10.0.0.2");
    layer.devices = {target};
    auto manager = makeManager();
    manager->setCurrentDevice(target);
    // Drops the notification caused by making the target current, so the checks below see just
    // what the refreshes post.
    posted.clear();

    // Idle engine: a refresh without the TV clears the current device, stops nothing.
    layer.devices.clear();
    layer.deviceCount().set(0);
    EXPECT_EQ(manager->currentDevice(), nullptr);
    EXPECT_EQ(posted, (std::vector<const void*>{nullptr}));
    EXPECT_EQ(engine.stops, 0);

    // No current device and an idle engine: nothing stopped and nothing posted.
    layer.deviceCount().set(0);
    EXPECT_EQ(posted.size(), 1u);

    // A session whose TV vanishes is stopped once; the next refresh finds it stopping.
    layer.devices = {target};
    layer.deviceCount().set(1);
    manager->setCurrentDevice(target);
    // The session is switched on after the TV has become current, so the stop counted below can
    // come only from the loss.
    engine.state = MirroringEngineStateMirroring;
    layer.devices.clear();
    layer.deviceCount().set(0);
    EXPECT_EQ(engine.stops, 1);
    EXPECT_EQ(engine.state, MirroringEngineStateStopping);
    // The count is 0 already, so this relies on the observable telling its listeners about a set
    // even when the value is equal. The manager has no current device by now but still looks at
    // the engine, finds it stopping, and logs that instead of asking again.
    layer.deviceCount().set(0);
    EXPECT_EQ(engine.stops, 1);
    const std::string log = logSinceStart();
    EXPECT_NE(log.find("Target device has been lost, stop mirroring"), std::string::npos);
    EXPECT_NE(log.find("MirroringEngine is already in stopping state. Not calling stopMirroing again!"),
              std::string::npos);

    // The TV of another list never keeps the current device.
    const auto sony = tv("Sony", "SonyTV", "10.0.0.9");
    layer.devices = {sony};
    // Sony is detected, but its alias belongs to the other list. By default only a device of the
    // supported list stays current, so the next refresh clears it.
    manager->setCurrentDevice(sony);
    engine.state = MirroringEngineStateIdle;
    layer.deviceCount().set(1);
    EXPECT_EQ(manager->currentDevice(), nullptr);
}

// A TV chosen on the command line may be of any family: it stays current while it is
// detected, whatever other TVs come and go (among them a DLNA renderer on the same host, a
// Fire TV, or another device of its family at its address), and only its own loss stops the
// session.
TEST_F(DMRManagerTest, ACurrentDeviceOfAnyAliasStaysWhileItIsDetected)
{
    const auto cast = tv("Living room", "CAST", "10.0.0.2");
    layer.devices = {cast};
    auto manager = makeManager();
    EXPECT_FALSE(manager->keepsCurrentDeviceOfAnyAlias());
    // The setting is off by default and must be on before the first refresh, since that refresh
    // would otherwise drop the CAST device.
    manager->setKeepsCurrentDeviceOfAnyAlias(true);
    manager->setCurrentDevice(cast);
    engine.state = MirroringEngineStateMirroring;
    posted.clear();

    const auto renderer = tv("Renderer", "ToshibaTV", "10.0.0.2");
    const auto fireTV = tv("Fire TV", "FireTV", "10.0.0.2");
    // Another Cast device at its address, listed before it: the list shows one of the two.
    const auto twin = tv("Living room speaker", "CAST", "10.0.0.2");
    // Each list is one refresh of the same manager. In {twin, cast} both have the alias CAST and
    // the same host, so the layer's filter keeps twin, the earlier one; cast can then be found
    // just through its uuid in the raw list.
    for (const auto& devices :
         std::vector<DMRManager::Devices>{{cast, renderer}, {cast, renderer, fireTV}, {twin, cast}, {cast}}) {
        layer.devices = devices;
        layer.deviceCount().set(static_cast<int32_t>(devices.size()));
        EXPECT_EQ(manager->currentDevice(), cast) << devices.size() << " devices";
    }
    EXPECT_TRUE(cast->isCurrentDevice());
    EXPECT_TRUE(posted.empty()) << "the current device never changed";
    EXPECT_EQ(engine.stops, 0);
    // The last list holds a CAST device alone, which is not among the supported Fire TV aliases.
    // The current device thus stays although the supported list is empty.
    EXPECT_EQ(manager->supportedDevices().size(), 0u);

    // Found again as a new record (its uuid): that one becomes current.
    const auto again = tv("Living room", "CAST", "10.0.0.2");
    layer.devices = {again};
    layer.deviceCount().set(1);
    EXPECT_EQ(manager->currentDevice(), again);
    EXPECT_EQ(posted, (std::vector<const void*>{again.get()}));

    // Gone: the session stops once and the device is no longer current.
    layer.devices = {renderer};
    layer.deviceCount().set(1);
    EXPECT_EQ(manager->currentDevice(), nullptr);
    EXPECT_EQ(engine.stops, 1);

    // Without the setting (the panel's TVs) such a device is lost at the next refresh.
    auto panel = makeManager();
    layer.devices = {cast};
    // The first manager still listens to the layer as well, but it has no current device any more;
    // the check below concerns the new manager, which runs with the default setting.
    panel->setCurrentDevice(cast);
    layer.deviceCount().set(1);
    EXPECT_EQ(panel->currentDevice(), nullptr);
}

// The TV of a session is followed by its identity: TVs that come and go, also at its own
// address and listed before it, never become current in its place; a new record of it does;
// its DIAL sighting hands over to the receiver of its own address; and only its own loss
// stops the session.
TEST_F(DMRManagerTest, TheCurrentTVIsFollowedByItsIdentity)
{
    const auto fire = tv("Living room", "FireTV", "10.0.0.2");
    const auto elsewhere = tv("Bedroom", "FireTV", "10.0.0.3");
    const auto twin = tv("Living room twin", "FireTV", "10.0.0.2"); // another face at its address
    const auto fireAgain = tv("Living room", "FireTV", "10.0.0.2");  // a new record of it
    layer.devices = {fire};
    auto manager = makeManager();
    manager->setCurrentDevice(fire);
    engine.state = MirroringEngineStateMirroring;
    posted.clear();

    // The rows are successive refreshes of one manager, so their order matters: each starts from
    // the current device that the row before left behind.
    const struct {
        const char* change;
        DMRManager::Devices detected;
        Device current;
        std::vector<std::string> listed;
    } changes[] = {
        {"a Fire TV elsewhere comes", {elsewhere, fire}, fire, {"Bedroom", "Living room"}},
        {"another device of its address comes, listed first", {twin, elsewhere, fire}, fire, {"Bedroom", "Living room"}},
        {"the one elsewhere leaves", {twin, fire}, fire, {"Living room"}},
        {"a new record of it", {twin, fireAgain}, fireAgain, {"Living room"}},
    };
    for (const auto& step : changes) {
        SCOPED_TRACE(step.change);
        layer.devices = step.detected;
        layer.deviceCount().set(static_cast<int32_t>(step.detected.size()));
        EXPECT_EQ(manager->currentDevice(), step.current);
        EXPECT_EQ(names(manager->supportedDevices()), step.listed);
        EXPECT_EQ(engine.stops, 0);
    }
    // Four refreshes lead to one notification, for the new record in the last row. Changes around
    // the current TV must not look like a change of it.
    EXPECT_EQ(posted, (std::vector<const void*>{fireAgain.get()}));

    // Gone, while the other device of its address stays: the session stops, and that device
    // is not taken for it.
    layer.devices = {twin};
    layer.deviceCount().set(1);
    EXPECT_EQ(manager->currentDevice(), nullptr);
    EXPECT_EQ(engine.stops, 1);

    // The DIAL sighting of a Fire TV is current; the receiver's renderer of its address is the
    // same TV under the preferred alias and takes over.
    const auto dial = tv("Stick", "FIRETVDIAL", "10.0.0.5");
    // Its name differs from the DIAL device's, so the uuids differ too and cannot link the two;
    // the handover rests on the shared host and the preferred alias. The variable hides the helper
    // function of the same name for the rest of this test.
    const auto receiver = tv("Stick receiver", "FireTV", "10.0.0.5");
    layer.devices = {dial};
    layer.deviceCount().set(1);
    manager->setCurrentDevice(dial);
    layer.devices = {dial, receiver};
    // Both sightings are still detected at this point. The current device changes because the
    // FireTV alias ranks ahead of FIRETVDIAL, not because the DIAL record has gone.
    layer.deviceCount().set(2);
    EXPECT_EQ(manager->currentDevice(), receiver);
}

TEST_F(DMRManagerTest, CodecCheckOverEveryCodecAndAliasColumn)
{
    auto manager = makeManager();
    struct Column {
        const char* label;
        std::shared_ptr<KRVNRendererDevice> device;
    };
    // Builds an LG device that reports the given system version, or does not answer the version
    // question when none is given.
    auto lg = [](const char* alias, std::optional<double> version) {
        auto device = receiver("LG", std::string(alias), KRVNMediaRendererTypeUPnP, true);
        device->osVersion = version;
        return device;
    };
    // The position in this array selects the letter in each row of the table below, so a column
    // added or moved here must be added or moved in all rows.
    const Column columns[] = {
        {"SonyTV", tv("S", "SonyTV", "h")},
        {"SamsungTV", tv("S", "SamsungTV", "h")},
        {"CAST", tv("S", "CAST", "h")},
        {"ARCELIK", tv("S", "ARCELIK", "h")},
        {"LGDLNATV no version", lg("LGDLNATV", std::nullopt)},
        {"LGTVNative 2.5", lg("LGTVNative", 2.5)},
        {"LGTVNative 3.5", lg("LGTVNative", 3.5)},
        {"LGTVNative 5.0", lg("LGTVNative", 5.0)},
    };
    // One row per codec number 0 to 26; one letter per column above.
    const char* expected[] = {
        "NNNNNNNN", // 0 other
        "NYNNYYYY", // 1 H.263
        "YYYYYYYY", // 2 H.264
        "NYNNNNYY", // 3 HEVC
        "NYNNYYYY", // 4 MPEG-1
        "NYNNYYYY", // 5 MPEG-2
        "YYNNYYYY", // 6 MPEG-4 part 2
        "NYNNNNNN", // 7 VP6
        "NYNNYNNN", // 8 VP8
        "NYNNNNNY", // 9 VP9
        "NYNNYYYY", // 10 VC-1
        "NNNNYYNN", // 11 MS-MPEG4 v3
        "NNNNNYYY", // 12 RealVideo 4
        "YYYYYYYY", // 13 AAC
        "YYYYYYYY", // 14 MP3
        "YYNYYYYY", // 15 AC-3
        "NYNNYYYY", // 16 MP2
        "NYNNYYYY", // 17 PCM
        "NYNNYYYY", // 18 Vorbis
        "NYNNYYYY", // 19 WMA 1
        "NYNNYYYY", // 20 WMA 2
        "NNNNYYYY", // 21 DTS
        "NNNNYYYY", // 22 FLAC
        "NNNNYYYY", // 23 Speex
        "NNNNNYYY", // 24 Cook
        "NNNNNNNN", // 25 AMR
        "NNNNNNNN", // 26 unknown
    };
    // Checks 27 codecs on 8 devices, 216 answers, at 30 frames per second and height 1080 so that
    // the limits on rate and 4K stay out of play. Example: row 3, "NYNNNNYY", accepts HEVC on
    // Samsung and on LG 3.5 and 5.0, but not on LG 2.5 or without a version.
    for (int32_t codec = 0; codec <= 26; ++codec) {
        for (size_t column = 0; column < std::size(columns); ++column) {
            manager->setCurrentDevice(columns[column].device);
            EXPECT_EQ(manager->doesCurrentDeviceSupportCodec(codec, 30.0f, 1080), expected[codec][column] == 'Y')
                << "codec " << codec << " on " << columns[column].label;
        }
    }
    EXPECT_NE(logSinceStart().find("ERROR: Unknown codec 0"), std::string::npos);
}

TEST_F(DMRManagerTest, CodecCheckFrameRateAndHeightRules)
{
    auto manager = makeManager();
    auto lgWith = [](std::optional<double> version) {
        auto device = receiver("LG", std::string("LGTVNative"), KRVNMediaRendererTypeUPnP, true);
        device->osVersion = version;
        return device;
    };
    struct Case {
        const char* label;
        std::shared_ptr<KRVNRendererDevice> device;
        int32_t codec;
        float fps;
        int32_t height;
        bool supported;
    };
    // The LG rows pin two limits: 2160 lines need a known, recent enough version and a moderate
    // frame rate (5.0 passes at 30 and fails at 60), and HEVC starts at exactly 3.0, with 2.5
    // refused. At 1080 lines an LG without a version passes even at 60.
    const Case cases[] = {
        {"LG webOS 5 4K at 60", lgWith(5.0), MediaCodecNumberH264, 60.0f, 2160, false},
        {"LG webOS 5 4K at 30", lgWith(5.0), MediaCodecNumberH264, 30.0f, 2160, true},
        {"LG webOS 2.5 4K at 30", lgWith(2.5), MediaCodecNumberH264, 30.0f, 2160, false},
        {"LG webOS 2.5 HEVC", lgWith(2.5), MediaCodecNumberHEVC, 30.0f, 1080, false},
        {"LG webOS 3.0 HEVC", lgWith(3.0), MediaCodecNumberHEVC, 30.0f, 1080, true},
        {"LG without version 4K", lgWith(std::nullopt), MediaCodecNumberH264, 24.0f, 2160, false},
        {"LG without version 1080", lgWith(std::nullopt), MediaCodecNumberH264, 60.0f, 1080, true},
        {"Sharp at 60", tv("S", "SharpTV", "h"), MediaCodecNumberAAC, 60.0f, 480, false},
        {"Sharp at 30", tv("S", "SharpTV", "h"), MediaCodecNumberH264, 30.0f, 1080, true},
        {"Sharp at 30 HEVC", tv("S", "SharpTV", "h"), MediaCodecNumberHEVC, 30.0f, 1080, false},
        {"Samsung 2013 at 60 1080", tv("S", "SamsungTV", "h", "Y2013,TIZEN"), MediaCodecNumberH264, 60.0f, 1080, false},
        {"Samsung 2013 at 60 720", tv("S", "SamsungTV", "h", "Y2013,TIZEN"), MediaCodecNumberH264, 60.0f, 720, true},
        {"Samsung 2013 at 30 1080", tv("S", "SamsungTV", "h", "Y2013"), MediaCodecNumberH264, 30.0f, 1080, true},
        {"Samsung 2016 at 60 1080", tv("S", "SamsungTV", "h", "Y2016"), MediaCodecNumberH264, 60.0f, 1080, true},
        {"Sony at 60 4K", tv("S", "SonyTV", "h"), MediaCodecNumberH264, 60.0f, 2160, true},
        {"device without alias", tv("S", std::nullopt, "h"), MediaCodecNumberH264, 30.0f, 1080, false},
        {"no device", nullptr, MediaCodecNumberH264, 30.0f, 1080, false},
    };
    // For Sharp the frame rate decides before the codec: AAC, which passes in every column of the
    // codec table, is refused at 60. For Samsung the refusal needs Y2013, 60 frames and 1080 lines
    // together; changing one of them, to 720 or 30 or Y2016, passes. Without an alias or a device
    // the answer is false.
    for (const Case& c : cases) {
        manager->setCurrentDevice(c.device);
        EXPECT_EQ(manager->doesCurrentDeviceSupportCodec(c.codec, c.fps, c.height), c.supported) << c.label;
    }
    const std::string log = logSinceStart();
    EXPECT_NE(log.find("LG TV :Video Frame Rate is unsupported for this 4k video file, fps : 60.000000"), std::string::npos);
    EXPECT_NE(log.find("LG TV : Supported webOS version : 3.000000 and codec 3 combination"), std::string::npos);
    EXPECT_NE(log.find(" LG TV : non-WebOS 4k video playback is not supported"), std::string::npos);
    EXPECT_NE(log.find("ERROR: No current device alias when defining supported media codecs!"), std::string::npos);
}

TEST_F(DMRManagerTest, StreamFormAndCapabilityQuestions)
{
    auto manager = makeManager();
    platform::UserDefaults& settings = DMRManager::sharedSettings();
    // The stored alias lives in process-wide settings, so it is cleared first to keep values from
    // other tests out of the checks below.
    settings.setObject("device.alias", nullptr);

    EXPECT_FALSE(manager->isCurrentDeviceCMAF());
    EXPECT_FALSE(manager->doesCurrentDeviceSupportFastSearch());
    // With no current device the stored alias decides: SonyTV allows fast search, ROKU does not. A
    // current device without an alias, further down, falls back to the stored one in the same way.
    settings.setString("device.alias", "SonyTV");
    EXPECT_TRUE(manager->doesCurrentDeviceSupportFastSearch());
    settings.setString("device.alias", "ROKU");
    EXPECT_FALSE(manager->doesCurrentDeviceSupportFastSearch());

    manager->setCurrentDevice(tv("NoAlias", std::nullopt, "h"));
    settings.setString("device.alias", "CAST");
    EXPECT_TRUE(manager->doesCurrentDeviceSupportFastSearch());
    manager->setCurrentDevice(tv("Fire", "FireTV", "h"));
    // The stored alias would say no, so the yes below shows that the alias of the current device
    // takes precedence.
    settings.setString("device.alias", "ROKU");
    EXPECT_TRUE(manager->doesCurrentDeviceSupportFastSearch());
    EXPECT_FALSE(manager->isCurrentDeviceCMAF());
    EXPECT_FALSE(manager->isCurrentDeviceHLS());
    settings.setObject("device.alias", nullptr);

    manager->setCurrentDevice(receiver("Cast", std::string("CASTGoogle"), KRVNMediaRendererTypeChromecast, true));
    EXPECT_TRUE(manager->isCurrentDeviceCMAF());
    manager->setCurrentDevice(tv("Relay", "OONCMAFLG", "h"));
    EXPECT_TRUE(manager->isCurrentDeviceCMAF());

    struct FourK {
        Text alias;
        Text productCap;
        bool supported;
    };
    // Both halves are needed: a Samsung alias and UHD_SCREEN among the product capabilities. The
    // year alone, missing capabilities, or UHD_SCREEN on a Sony give no.
    const FourK fourK[] = {
        {"SamsungTV", "Y2019,UHD_SCREEN", true},
        {"SamsungTVNative_Manual", "UHD_SCREEN", true},
        {"SamsungTV", "Y2019", false},
        {"SamsungTV", std::nullopt, false},
        {"SonyTV", "UHD_SCREEN", false},
    };
    for (const FourK& c : fourK) {
        manager->setCurrentDevice(tv("TV", c.alias, "h", c.productCap));
        EXPECT_EQ(manager->doesCurrentDeviceSupport4KResolution(), c.supported) << *c.alias;
    }
}

TEST_F(DMRManagerTest, ReceiverOperationsWithoutAnswersFallBackByKind)
{
    auto manager = makeManager();
    // None of these three devices has an answer filled in, so what the manager returns below is
    // its own fallback, based on the device's type and activity.
    const auto sony = receiver("Sony", std::string("SonyTV"), KRVNMediaRendererTypeUPnP, true);
    const auto rokuActive = receiver("Roku", std::string("ROKU"), KRVNMediaRendererTypeRoku, true);
    const auto rokuInactive = receiver("Roku2", std::string("RokuTV"), KRVNMediaRendererTypeRoku, false);
    std::vector<bool> answers;
    const auto record = [&answers](bool value) { answers.push_back(value); };

    EXPECT_FALSE(manager->isConnectionRequiredForDevice(sony));
    // Without an answer the device's own uuid is used as its DLNA uuid.
    EXPECT_EQ(manager->getDLNAuuidForDevice(sony), "uuid-Sony");
    EXPECT_FALSE(manager->doesNativePlayerExistForDevice(sony));
    EXPECT_FALSE(manager->isNativePlayerRequiredForDevice(sony));
    EXPECT_TRUE(manager->doesNativePlayerExistForDevice(rokuActive));
    EXPECT_TRUE(manager->isNativePlayerRequiredForDevice(rokuInactive)); // by type alone
    EXPECT_TRUE(manager->isNativePlayerReadyOnDevice(sony));

    manager->isNativePlayerInstalledOnDevice(sony, record);
    manager->isNativePlayerInstalledOnDevice(rokuActive, record);
    manager->isNativePlayerInstalledOnDevice(rokuInactive, record);
    manager->launchNativePlayerIfRequiredOnDevice(sony, record);
    manager->doesNativePlayerSupportAdsOnDevice(sony, record);
    // In call order: Sony has no player installed, the active Roku has one, the inactive Roku does
    // not, a launch on Sony succeeds because none is required, and ads are not supported.
    EXPECT_EQ(answers, (std::vector<bool>{false, true, false, true, false}));

    manager->sendPinToDevice(sony, "1234", record);
    EXPECT_EQ(answers.size(), 5u); // no PIN pairing: the block is never called

    manager->requestNativePlayerInstallationOnDevice(sony);
    manager->requestNativePlayerInstallationOnDevice(rokuActive);
    EXPECT_TRUE(layer.rokuInstalls.empty());
    // Of the three devices just the inactive Roku leads to an installation through the layer: Sony
    // is not a Roku, and the active Roku counts as having the player already.
    manager->requestNativePlayerInstallationOnDevice(rokuInactive);
    EXPECT_EQ(layer.rokuInstalls, (std::vector<Device>{rokuInactive}));

    manager->disableNativePlayerOnDevice(sony);
    EXPECT_FALSE(sony->nativePlayer);
    EXPECT_TRUE(manager->isRokuWithLimitedAccess(receiver("R", std::string("ROKU-limited"), KRVNMediaRendererTypeRoku, true)));
    EXPECT_FALSE(manager->isRokuWithLimitedAccess(rokuActive));

    EXPECT_FALSE(manager->doesNativePlayerNeedOriginalResolutionOnDevice(sony));
    EXPECT_TRUE(manager->doesNativePlayerNeedOriginalResolutionOnDevice(receiver("C", std::string("CASTGoogle"), KRVNMediaRendererTypeChromecast, true)));
}

TEST_F(DMRManagerTest, ReceiverOperationsUseTheDeviceAnswersAndTheCurrentDevice)
{
    auto manager = makeManager();
    const auto app = receiver("Living Room", std::string("FireTV"), KRVNMediaRendererTypeNativeApp, true);
    app->connectionRequired = true;
    app->dlnaUUID = Text(std::nullopt); // answered: no DLNA renderer known
    app->nativeExists = true;
    app->nativeRequired = false;
    app->ready = false;
    app->installed = true;
    app->launched = false;
    app->ads = true;
    app->answersRequest = true;
    app->answersPin = true;
    app->needsOriginalResolution = false;
    app->handlesOrientation = true;
    app->setMrType(KRVNMediaRendererTypeRoku); // even a Roku-typed device is asked first
    // Roku-typed and inactive is the combination whose fallback would report no installed player
    // and send the installation to the layer. The opposite results below show that the device's
    // own answers come first.
    app->setIsActive(false);
    manager->setCurrentDevice(app);

    std::vector<bool> answers;
    const auto record = [&answers](bool value) { answers.push_back(value); };
    // A null device stands for the current one in all of these calls, so the answers below are
    // those stored in the app device.
    EXPECT_TRUE(manager->isConnectionRequiredForDevice(nullptr));
    EXPECT_EQ(manager->getDLNAuuidForDevice(nullptr), std::nullopt);
    EXPECT_TRUE(manager->doesNativePlayerExistForDevice(nullptr));
    EXPECT_FALSE(manager->isNativePlayerRequiredForDevice(nullptr));
    EXPECT_FALSE(manager->isNativePlayerReadyOnDevice(nullptr));
    EXPECT_TRUE(manager->doesNativePlayerHandleStreamOrientationOnDevice(nullptr));
    manager->isNativePlayerInstalledOnDevice(nullptr, record);
    manager->launchNativePlayerIfRequiredOnDevice(nullptr, record);
    manager->doesNativePlayerSupportAdsOnDevice(nullptr, record);
    manager->sendPinToDevice(nullptr, "0000", record);
    // In call order: installed, not launched, ads supported, and the PIN "0000" accepted.
    EXPECT_EQ(answers, (std::vector<bool>{true, false, true, true}));
    EXPECT_EQ(app->pins, (std::vector<std::string>{"0000"}));
    manager->requestNativePlayerInstallationOnDevice(nullptr);
    EXPECT_EQ(app->requests, 1);
    // The device took the request itself, so the layer must not be asked to install a second time.
    EXPECT_TRUE(layer.rokuInstalls.empty());
    EXPECT_NE(logSinceStart().find("isNativePlayerInstalled completionBlock"), std::string::npos);

    // Without any device: NO, blocks with NO, and nothing at all without a block.
    manager->setCurrentDevice(nullptr);
    answers.clear();
    EXPECT_FALSE(manager->isConnectionRequiredForDevice(nullptr));
    EXPECT_FALSE(manager->isNativePlayerReadyOnDevice(nullptr));
    EXPECT_EQ(manager->getDLNAuuidForDevice(nullptr), std::nullopt);
    manager->isNativePlayerInstalledOnDevice(nullptr, record);
    manager->launchNativePlayerIfRequiredOnDevice(nullptr, record);
    manager->doesNativePlayerSupportAdsOnDevice(nullptr, record);
    manager->sendPinToDevice(nullptr, "0000", record);
    manager->isNativePlayerInstalledOnDevice(nullptr, nullptr);
    manager->requestNativePlayerInstallationOnDevice(nullptr);
    manager->disableNativePlayerOnDevice(nullptr);
    // One false for each of the four calls that passed a block. Callers waiting for a block are
    // thus answered even when there is no device.
    EXPECT_EQ(answers, (std::vector<bool>{false, false, false, false}));
    EXPECT_NE(logSinceStart().find("WARNING: No device in DMRManager::isConnectionRequiredForDevice"), std::string::npos);
}

// A PIN goes to the given device, else to the current one; with neither it is answered NO
// at once (and logged), never left without an answer.
TEST_F(DMRManagerTest, APinGoesToItsDeviceOrIsAnsweredNoWithoutOne)
{
    auto manager = makeManager();
    const auto pairing = receiver("LG", std::string("LGTVNative"), KRVNMediaRendererTypeNativeApp, true);
    pairing->answersPin = true;
    const auto plain = receiver("Sony", std::string("SonyTV"), KRVNMediaRendererTypeUPnP, true);
    struct Case {
        const char* name;
        std::shared_ptr<ReceiverDevice> given;
        std::shared_ptr<ReceiverDevice> current;
        std::string pin;
        std::vector<bool> answers;
        std::vector<std::string> pinsOnTheTV;
        bool warns;
    };
    const Case cases[] = {
        {"the given device accepts", pairing, nullptr, "0000", {true}, {"0000"}, false},
        {"the given device refuses", pairing, nullptr, "1234", {false}, {"1234"}, false},
        {"the current device when none is given", nullptr, pairing, "0000", {true}, {"0000"}, false},
        {"the given device before the current one", pairing, plain, "0000", {true}, {"0000"}, false},
        {"no device at all: NO", nullptr, nullptr, "0000", {false}, {}, true},
        {"a device without PIN pairing leaves it to the device", plain, nullptr, "0000", {}, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pairing device is shared by all rows, so its recorded PINs are cleared to leave just
        // those of the current row.
        pairing->pins.clear();
        manager->setCurrentDevice(c.current);
        // The log keeps growing from row to row, so the warnings are counted before the call and
        // subtracted afterwards; the difference belongs to this row.
        const size_t warnings = countOf(logSinceStart(), "WARNING: No device in DMRManager::sendPinToDevice");
        std::vector<bool> answers;
        manager->sendPinToDevice(c.given, c.pin, [&answers](bool accepted) { answers.push_back(accepted); });
        EXPECT_EQ(answers, c.answers);
        EXPECT_EQ(pairing->pins, c.pinsOnTheTV);
        EXPECT_EQ(countOf(logSinceStart(), "WARNING: No device in DMRManager::sendPinToDevice") - warnings,
                  c.warns ? 1u : 0u);
    }
    // Without a block and a device, nothing happens and nothing breaks.
    manager->setCurrentDevice(nullptr);
    manager->sendPinToDevice(nullptr, "0000", nullptr);
}

TEST_F(DMRManagerTest, AppInformationUpdateTurnsOrientationForWidePictures)
{
    auto manager = makeManager();
    platform::UserDefaults& defaults = platform::UserDefaults::standardUserDefaults();
    // Registered values serve as fallbacks for keys without a stored one. The device type in the
    // sent message comes from here, while the orientation is stored anew for each row.
    defaults.registerDefaults({{"deviceType", "MacOS"}, {"orientation", "landscape"}});
    defaults.setInteger("ABTestScenario", 2);

    struct Case {
        std::optional<std::string> aspectRatio;
        std::string orientation;
        std::optional<bool> rotatesItself;
        std::string sentOrientation;
        std::string rotateOnDevice;
    };
    // The ratio "0.562500" (9/16) turns the picture: landscape and landscape_right become
    // portrait, portrait becomes landscape_left. The ratio "1.777778" (16/9) or none leaves the
    // orientation as it is. A device that rotates the stream itself also gets it unchanged,
    // together with rotateOnDevice "true".
    const Case cases[] = {
        {"0.562500", "landscape", std::nullopt, "portrait", "false"},
        {"0.562500", "landscape_right", false, "portrait", "false"},
        {"0.562500", "portrait", std::nullopt, "landscape_left", "false"},
        {"0.562500", "landscape", true, "landscape", "true"},
        {"1.777778", "landscape", std::nullopt, "landscape", "false"},
        {std::nullopt, "portrait", std::nullopt, "portrait", "false"},
    };
    for (const Case& c : cases) {
        // A new device for each row, so its list of sent messages holds just the one from this
        // row.
        auto device = receiver("Fire", std::string("FireTV"), KRVNMediaRendererTypeNativeApp, true);
        device->answersAppInformation = true;
        device->handlesOrientation = c.rotatesItself;
        defaults.setObject("aspectRatio", c.aspectRatio ? nlohmann::json(*c.aspectRatio) : nlohmann::json());
        defaults.setString("orientation", c.orientation);
        manager->sendAppInformationUpdateToDevice(device);
        // An ASSERT and not an EXPECT, because reading element 0 below would be out of range if
        // nothing had been sent.
        ASSERT_EQ(device->sentInformation.size(), 1u);
        const nlohmann::json& sent = device->sentInformation[0];
        SCOPED_TRACE(sent.dump());
        EXPECT_EQ(sent["orientation"], c.sentOrientation);
        // The flag travels as the text "true" or "false", not as a JSON boolean, whereas the
        // ABTestScenario value is sent as a number.
        EXPECT_EQ(sent["rotateOnDevice"], c.rotateOnDevice);
        EXPECT_EQ(sent["deviceType"], "MacOS");
        EXPECT_EQ(sent["ABTestScenario"], 2);
        EXPECT_EQ(sent.contains("aspectRatio"), c.aspectRatio.has_value());
    }
    // Removes the values stored by the loop, since the settings outlast this test.
    defaults.setObject("aspectRatio", nullptr);
    defaults.setObject("orientation", nullptr);
}

// The stream pipeline reads the current device on its own threads while the main thread
// replaces it; every reference handed out must stay usable.
TEST_F(DMRManagerTest, CurrentDeviceIsSafeToReadFromAnyThread)
{
    auto manager = makeManager();
    std::atomic<bool> done{false};
    std::atomic<size_t> reads{0};
    std::thread pipeline([&] {
        // The body runs before the flag is checked, so there is at least one pass even if the main
        // thread finishes first. That pass still counts a read when no device is current, because
        // the alias has a default then.
        do {
            // The local shared pointer keeps the device alive for the reads inside, even if the
            // main thread replaces it in the meantime.
            if (const Device device = manager->currentDevice()) {
                reads += device->alias().value_or("").size() > 0;
            }
            reads += manager->currentDeviceAlias().has_value();
        } while (!done);
    });
    for (int i = 0; i < 3000; ++i) {
        // Every third step clears the current device, the others install a new one of which the
        // test keeps no reference, so a replaced device can be destroyed while the reader is at
        // work. The last step, 2999, leaves none current.
        manager->setCurrentDevice(i % 3 == 2 ? nullptr : tv("TV " + std::to_string(i), "FireTV", "10.0.1.1"));
    }
    // Must be set before the join, since the reader loops until it sees the flag.
    done = true;
    pipeline.join();
    // The count merely shows that the reader did run; the real check is that both threads get
    // through without a crash.
    EXPECT_GT(reads.load(), 0u);
}

TEST(DMRManagerSharedInstanceTest, NeedsItsEnvironmentAndIsMadeOnce)
{
    // Holds as long as nothing in the process has set the environment earlier; the other tests
    // here build their own managers and leave the shared one alone.
    EXPECT_THROW(DMRManager::sharedInstance(), std::logic_error);

    // The process's manager outlives the test, so its facade and engine do too.
    static FakeDeviceLayer layer;
    static FakeEngine engine;
    // The delegate is left unset here, and creation is still expected to succeed; layer, engine
    // and encoder probe are supplied.
    DMRManager::Environment environment;
    environment.deviceLayer = &layer;
    environment.engine = &engine;
    environment.isHWAcceleratedEncoderAvailable = [] { return false; };
    DMRManager::setEnvironment(environment);
    DMRManager& manager = DMRManager::sharedInstance();
    EXPECT_EQ(&manager, &DMRManager::sharedInstance());
    // Several requests for the instance start the layer once, which shows that later calls return
    // the existing manager and do not build another.
    EXPECT_EQ(layer.starts, 1);
}
