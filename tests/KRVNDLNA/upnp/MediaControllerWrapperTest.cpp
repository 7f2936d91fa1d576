// The renderer device list: devices offered on the UPnP road (through the action layer)
// and by other families' registries, the current device with its renderer, the
// remembered selection, withdrawals and retired renderers.
#include "KRVNDLNA/upnp/KRVNMediaController.h"
#include "KRVNDLNA/upnp/KRVNMediaControllerWrapper.h"
#include "KRVNDLNA/upnp/KRVNUPnPServiceWrapper.h"
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"
#include "KRVNDLNA/upnp/PLT_DeviceData.h"
#include "KRVNDLNA/upnp/UPnPMoveRules.h"
#include "KRVNCommon/KRVNCommon.h"
#include "KRVNCommon/KRVNPair.h"
#include "KRVNCommon/KRVNPairResponseParser.h"
#include "KRVNModel/KRVNCodec.h"
#include "KRVNModel/KRVNRendererDeviceDescription.h"
#include "KRVNModel/MediaItems/KRVNMediaPlayList.h"

#include "platform/NotificationCenter.h"
#include "platform/UserDefaults.h"
#include "platform/VirtualMainLoop.h"

#include "tests/KRVNDLNA/upnp/AVTestDoubles.h"
#include "tests/KRVNDLNA/upnp/CtrlPointRecorder.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

// A device of a family that is not driven over UPnP.
class OtherFamilyDevice : public KRVNRendererDevice {
public:
    explicit OtherFamilyDevice(KRVNMediaRendererType type) : type_(type) {}
    KRVNMediaRendererType mrType() const override { return type_; }

private:
    KRVNMediaRendererType type_;
};

class ControllerWrapper : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::MainLoop::setMain(&loop);
        KRVNDriverRegistries::install(registries);
        KRVNCommon::setAlertDelegate(&alerts);
        changes = platform::NotificationCenter::defaultCenter().addObserver(
            "KRVN_DEVICE_CHANGED", [this](const platform::Notification&) { ++deviceChanged; },
            platform::NotificationCenter::Delivery::PostingThread);
        wrapper = make();
    }
    void TearDown() override
    {
        wrapper.reset();
        changes = {};
        KRVNCommon::setAlertDelegate(nullptr);
        KRVNDriverRegistries::install(nullptr);
        platform::MainLoop::setMain(nullptr);
        ::unsetenv("KRVNShowAllDevices");
    }

    std::shared_ptr<KRVNMediaControllerWrapper> make()
    {
        auto made = KRVNMediaControllerWrapper::initWithMediaController(&controller, &defaults, &services);
        made->setMediaRendererFactory([this](const auto& device, auto*, const auto& data) {
            ++renderersMade;
            rendererLog.add(device->friendlyName().value_or("?") + (data ? ": made with UPnP data" : ": made"));
            return std::make_shared<tavtest::FakeRenderer>(device, rendererLog);
        });
        return made;
    }

    std::shared_ptr<PLT_DeviceData> upnpDevice(const std::string& uuid, const std::string& name, const std::string& host)
    {
        std::shared_ptr<PLT_DeviceData> root;
        const std::string xml = tavtest::deviceDescription(
            "urn:schemas-upnp-org:device:MediaRenderer:1", uuid, name,
            {{"urn:schemas-upnp-org:service:AVTransport:1", "avt", "/avt.xml"},
             {"urn:schemas-upnp-org:service:ConnectionManager:1", "cm", "/cm.xml"},
             {"urn:schemas-upnp-org:service:RenderingControl:1", "rc", "/rc.xml"}});
        EXPECT_EQ(PLT_DeviceData::SetDescription(root, 1800, *UPnPUrl::parse("http://" + host + ":4321/d.xml"), xml,
                                                 "10.0.0.1", 0),
                  0);
        return root;
    }
    // A DLNA renderer found on the UPnP road: the action layer hands it to the wrapper on the main loop.
    std::shared_ptr<PLT_DeviceData> discover(const std::string& uuid, const std::string& name, const std::string& host,
                                             const std::string& alias = "")
    {
        if (!alias.empty()) registries->aliases[name] = alias;
        auto data = upnpDevice(uuid, name, host);
        EXPECT_EQ(controller.OnDeviceAdded(data), 0);
        loop.runPending();
        devices[uuid] = data;
        return data;
    }
    // The UPnP road reports the device gone.
    void vanish(const std::string& uuid, bool tellWrapper = true)
    {
        EXPECT_EQ(controller.OnDeviceRemoved(devices[uuid]), 0);
        if (tellWrapper) loop.runPending();
    }
    // A fresh record of a listed device, as a new sighting makes it.
    std::shared_ptr<KRVNRendererDevice> record(const std::string& uuid, const std::string& name, const std::string& host,
                                               KRVNMediaRendererType type = KRVNMediaRendererTypeUPnP)
    {
        auto device = type == KRVNMediaRendererTypeUPnP ? std::make_shared<KRVNRendererDevice>() : std::make_shared<OtherFamilyDevice>(type);
        device->setUuid(uuid);
        device->setFriendlyName(name);
        device->setLocation("http://" + host + ":4321/d.xml");
        return device;
    }
    std::vector<std::string> names()
    {
        std::vector<std::string> out;
        for (const auto& device : wrapper->rendererDevices()) out.push_back(device->friendlyName().value_or(""));
        return out;
    }
    std::string current()
    {
        const auto device = wrapper->currentDevice();
        return device ? device->friendlyName().value_or("") : "none";
    }
    int postedDeviceChanges()
    {
        loop.runPending();
        return std::exchange(deviceChanged, 0);
    }

    platform::VirtualMainLoop loop;
    tavtest::TempDir dir;
    platform::UserDefaults defaults{dir / "defaults.json"};
    std::shared_ptr<PLT_CtrlPoint> ctrlPoint = std::make_shared<PLT_CtrlPoint>();
    KRVNMediaController controller{ctrlPoint};
    KRVNUPnPServiceWrapper services{std::make_unique<KRVNUPnPService>(std::make_shared<PLT_CtrlPoint>()), defaults};
    std::shared_ptr<tavtest::RecordingRegistries> registries = std::make_shared<tavtest::RecordingRegistries>();
    tavtest::RecordingAlerts alerts;
    tavtest::EventLog rendererLog;
    int renderersMade = 0;
    int deviceChanged = 0;
    platform::NotificationCenter::Registration changes;
    std::map<std::string, std::shared_ptr<PLT_DeviceData>> devices;
    std::shared_ptr<KRVNMediaControllerWrapper> wrapper;
};

TEST_F(ControllerWrapper, OrderedInsertKeepsOneEntryPerUuidAndTheSelection)
{
    discover("a", "A", "10.0.0.11");
    discover("b", "B", "10.0.0.12");
    discover("c", "C", "10.0.0.13");
    EXPECT_EQ(names(), (std::vector<std::string>{"C", "B", "A"}));
    ASSERT_TRUE(wrapper->setCurrentDeviceWithUUID("a", false));
    EXPECT_EQ(rendererLog.all(), (std::vector<std::string>{"A: made with UPnP data", "A: init"}));

    // A new sighting of B replaces its entry; the same-named B2 lands behind it.
    wrapper->addMediaRenderer(record("b", "B", "10.0.0.12"));
    wrapper->addMediaRenderer(record("b2", "B", "10.0.0.14"));
    EXPECT_EQ(names(), (std::vector<std::string>{"B", "B", "C", "A"}));
    EXPECT_EQ(current(), "A");
    EXPECT_EQ(wrapper->currentDeviceIndex(), 3);
    EXPECT_EQ(wrapper->rendererDeviceWithHost("10.0.0.14")->uuid(), "b2");
    postedDeviceChanges();

    // The current device offered again lands elsewhere: its renderer is reused and started again.
    wrapper->addMediaRenderer(record("a", "A", "10.0.0.11"));
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "B", "B", "C"}));
    EXPECT_EQ(wrapper->currentDeviceIndex(), 0);
    EXPECT_EQ(renderersMade, 1);
    EXPECT_EQ(rendererLog.last(), "A: init");
    EXPECT_GT(postedDeviceChanges(), 0);
    // Landing on the same index changes nothing.
    rendererLog.clear();
    wrapper->addMediaRenderer(record("a", "A", "10.0.0.11"));
    EXPECT_TRUE(rendererLog.empty());
    EXPECT_EQ(postedDeviceChanges(), 0);
    EXPECT_EQ(wrapper->deviceCount(), 4);
}

// The selection is a television, not a place in the list: devices that land in front of it
// (another renderer of its box, with its name and address; a television elsewhere) or leave
// from in front of it move its place, never the selection. It keeps its renderer, nothing
// announces a change, and playback requests still reach it.
TEST_F(ControllerWrapper, TheSelectionStaysOnItsTelevisionWhateverComesAndGoesInFrontOfIt)
{
    discover("a", "Living room", "10.0.0.11");
    ASSERT_TRUE(wrapper->setCurrentDeviceWithUUID("a", false));
    rendererLog.clear();
    postedDeviceChanges();

    const struct {
        const char* change;
        std::function<void()> apply;
        std::vector<std::string> listed; // uuids, in list order
    } changes[] = {
        {"a television elsewhere", [this] { discover("b", "Kitchen", "10.0.0.12"); }, {"b", "a"}},
        {"another renderer of its box, with its name and address",
         [this] { wrapper->addMediaRenderer(record("twin", "Living room", "10.0.0.11")); }, {"twin", "b", "a"}},
        {"a new record of the other renderer", [this] { wrapper->addMediaRenderer(record("twin", "Living room", "10.0.0.11")); },
         {"twin", "b", "a"}},
        {"a device in front of it leaves", [this] { vanish("b"); }, {"twin", "a"}},
        {"a Cast entry of its address",
         [this] {
             wrapper->addMediaRenderer(record("cast", "Living room Cast", "10.0.0.11", KRVNMediaRendererTypeChromecast));
         },
         {"cast", "twin", "a"}},
        {"the renderer of its name leaves", [this] { wrapper->removeDeviceWithUUID("twin"); }, {"cast", "a"}},
    };
    for (const auto& step : changes) {
        SCOPED_TRACE(step.change);
        step.apply();
        std::vector<std::string> listed;
        for (const auto& device : wrapper->rendererDevices()) listed.push_back(device->uuid().value_or(""));
        ASSERT_EQ(listed, step.listed);
        ASSERT_TRUE(wrapper->currentDevice());
        EXPECT_EQ(wrapper->currentDevice()->uuid(), "a");
        EXPECT_EQ(wrapper->currentDeviceIndex(), wrapper->indexOfDeviceWithUUID("a"));
        ASSERT_TRUE(wrapper->currentMediaRenderer());
        EXPECT_EQ(wrapper->currentMediaRenderer()->rendererDevice()->uuid(), "a");
        EXPECT_EQ(postedDeviceChanges(), 0);
    }
    EXPECT_TRUE(rendererLog.empty()) << "its renderer was started again or another one made";
    EXPECT_EQ(renderersMade, 1);

    // Stop, as quitting asks for it: selecting the television again changes nothing, and the
    // stop reaches its renderer.
    EXPECT_TRUE(wrapper->setCurrentDeviceWithUUID("a", false));
    wrapper->stop();
    EXPECT_EQ(rendererLog.all(), std::vector<std::string>{"Living room: stop"});
}

// A device with the selected television's uuid at another address (a second box claiming
// its identity, or the television itself moved while its old record lingers) takes nothing
// while the listed one is there: the entry, the selection, the renderer and the remembered
// selection stay on the television at its address. Once that one is withdrawn (a goodbye,
// expiry, actions no longer answered) the newcomer takes its entry and the selection.
TEST_F(ControllerWrapper, AnotherAddressUnderTheSelectedIdentityWaitsUntilTheListedOneLeaves)
{
    const auto cast = KRVNMediaRendererTypeChromecast;
    const auto living = record("a", "Living room", "10.0.0.11", cast);
    wrapper->addMediaRenderer(living);
    ASSERT_TRUE(wrapper->setCurrentDeviceWithUUID("a", false));
    rendererLog.clear();
    postedDeviceChanges();

    const auto newcomer = record("a", "Living room (moved)", "10.0.0.66", cast);
    wrapper->addMediaRenderer(newcomer);
    EXPECT_EQ(wrapper->rendererDevices(), std::vector<std::shared_ptr<KRVNRendererDevice>>{living});
    EXPECT_EQ(wrapper->currentDevice(), living);
    EXPECT_EQ(wrapper->rendererDeviceWithHost("10.0.0.11"), living);
    EXPECT_FALSE(wrapper->rendererDeviceWithHost("10.0.0.66"));
    EXPECT_EQ(postedDeviceChanges(), 0);
    wrapper->stop();
    EXPECT_EQ(rendererLog.all(), std::vector<std::string>{"Living room: stop"});
    // The listed television offered again at its own address is taken as before.
    const auto again = record("a", "Living room", "10.0.0.11", cast);
    wrapper->addMediaRenderer(again);
    EXPECT_EQ(wrapper->currentDevice(), again);

    rendererLog.clear();
    wrapper->removeDeviceWithUUID("a");
    EXPECT_EQ(wrapper->rendererDevices(), std::vector<std::shared_ptr<KRVNRendererDevice>>{newcomer});
    EXPECT_EQ(wrapper->currentDevice(), newcomer);
    EXPECT_EQ(wrapper->rendererDeviceWithHost("10.0.0.66"), newcomer);
    EXPECT_FALSE(wrapper->rendererDeviceWithHost("10.0.0.11"));
    EXPECT_EQ(defaults.stringForKey("LastSelectedDeviceUUID"), "a");
    rendererLog.clear();
    wrapper->stop();
    EXPECT_EQ(rendererLog.all(), std::vector<std::string>{"Living room (moved): stop"});

    // Withdrawn in its turn, nothing stands by any more.
    wrapper->removeDeviceWithUUID("a");
    EXPECT_EQ(wrapper->deviceCount(), 0);
    EXPECT_EQ(current(), "none");
}

// What stood by for a uuid belongs to the entry it stood by for: once nothing is listed under
// that uuid (here the entry vanished when selected, which takes no stand-by along), the next
// device offered with it drops it, and withdrawing that device leaves nothing behind.
TEST_F(ControllerWrapper, ADeviceOfferedWithNothingListedUnderItsUuidDropsWhatStoodBy)
{
    discover("a", "Living room", "10.0.0.11");
    wrapper->addMediaRenderer(record("a", "Impostor", "10.0.0.66"));
    ASSERT_EQ(names(), std::vector<std::string>{"Living room"});
    vanish("a", false); // the UPnP side forgot it; the list learns it on selection
    EXPECT_FALSE(wrapper->setCurrentDeviceWithUUID("a", false));
    ASSERT_EQ(wrapper->deviceCount(), 0);

    const auto back = record("a", "Living room", "10.0.0.12");
    wrapper->addMediaRenderer(back);
    EXPECT_EQ(wrapper->rendererDevices(), std::vector<std::shared_ptr<KRVNRendererDevice>>{back});
    wrapper->removeDeviceWithUUID("a");
    EXPECT_EQ(wrapper->deviceCount(), 0) << "what stood by for the vanished entry took the uuid";
    EXPECT_FALSE(wrapper->rendererDeviceWithHost("10.0.0.66"));
    loop.runPending(); // the late removal report finds nothing to remove
    EXPECT_EQ(wrapper->deviceCount(), 0);
}

// A television that moved: the UPnP side found it gone from its address while another
// address claimed its identity. Its entry, the selection and its renderer stay until its
// record from there comes, which then takes the entry and the selection; the renderer before
// it hands over what it had in play (reporting no stop) and the new one, made for the new
// address, plays that on once set up. A device that is not current just takes its entry (also
// when it comes back at its old address). When no record comes within the wait, the entry is
// withdrawn as for a device that left.
TEST_F(ControllerWrapper, ATelevisionThatMovedTakesItsEntryAndItsSessionAtItsNewAddress)
{
    discover("a", "Living room", "10.0.0.11");
    discover("b", "Kitchen", "10.0.0.12");
    ASSERT_TRUE(wrapper->setCurrentDeviceWithUUID("a", false));
    const auto session = std::make_shared<KRVNMediaPlayList>();
    wrapper->currentMediaRenderer()->setPlaylist(session);
    rendererLog.clear();
    postedDeviceChanges();
    const auto moved = [&](const std::string& uuid, const std::string& to) {
        devices[uuid]->SetMovedTo(to);
        EXPECT_EQ(controller.OnDeviceRemoved(devices[uuid]), 0);
        loop.runPending();
    };
    const auto hostOf = [&](const std::string& uuid) {
        const int64_t index = wrapper->indexOfDeviceWithUUID(uuid);
        return index < 0 ? std::string("none") : wrapper->deviceAtIndex(index)->host().value_or("");
    };

    moved("a", "10.0.0.66");
    EXPECT_EQ(current(), "Living room");
    EXPECT_EQ(hostOf("a"), "10.0.0.11");
    ASSERT_TRUE(wrapper->currentMediaRenderer());
    EXPECT_EQ(wrapper->currentMediaRenderer()->rendererDevice()->host(), "10.0.0.11");
    EXPECT_TRUE(rendererLog.empty());
    EXPECT_EQ(postedDeviceChanges(), 0);

    loop.advance(UPnPMoveRules::moveGrace() / 2);
    discover("a", "Living room", "10.0.0.66");
    EXPECT_EQ(hostOf("a"), "10.0.0.66");
    ASSERT_TRUE(wrapper->currentDevice());
    EXPECT_EQ(wrapper->currentDevice()->host(), "10.0.0.66");
    EXPECT_EQ(rendererLog.all(), (std::vector<std::string>{"Living room: hand over", "Living room: made with UPnP data",
                                                           "Living room: init"}));
    const auto renderer = wrapper->currentMediaRenderer();
    ASSERT_TRUE(renderer);
    EXPECT_EQ(renderer->rendererDevice()->host(), "10.0.0.66");
    EXPECT_EQ(wrapper->storedPlaylistForMediaRenderer(renderer), session) << "the session is not played on";
    EXPECT_EQ(wrapper->rendererDeviceWithHost("10.0.0.66")->uuid(), "a");
    EXPECT_FALSE(wrapper->rendererDeviceWithHost("10.0.0.11"));
    EXPECT_EQ(defaults.stringForKey("LastSelectedDeviceUUID"), "a");
    EXPECT_EQ(wrapper->deviceCount(), 2);
    rendererLog.clear();
    loop.advance(UPnPMoveRules::moveGrace());
    EXPECT_EQ(hostOf("a"), "10.0.0.66") << "the end of the wait withdrew the television at its new address";
    EXPECT_TRUE(rendererLog.empty());

    // Not the current device: it takes its entry, the selection stays.
    moved("b", "10.0.0.77");
    discover("b", "Kitchen", "10.0.0.77");
    EXPECT_EQ(hostOf("b"), "10.0.0.77");
    EXPECT_EQ(wrapper->currentDevice()->host(), "10.0.0.66");
    EXPECT_TRUE(rendererLog.empty());

    // Back at its own address rather: its new record takes the entry all the same, and the end
    // of the wait withdraws nothing.
    moved("b", "10.0.0.88");
    discover("b", "Kitchen", "10.0.0.77");
    loop.advance(UPnPMoveRules::moveGrace() + std::chrono::seconds(1));
    EXPECT_EQ(hostOf("b"), "10.0.0.77");

    // No record comes: withdrawn once the wait is over, the current one as one that left.
    for (const std::string uuid : {"b", "a"}) {
        SCOPED_TRACE(uuid);
        moved(uuid, "10.0.0.99");
        loop.advance(UPnPMoveRules::moveGrace() - std::chrono::seconds(1));
        EXPECT_NE(hostOf(uuid), "none");
        loop.advance(std::chrono::seconds(2));
        EXPECT_EQ(hostOf(uuid), "none");
    }
    EXPECT_EQ(current(), "none");
    EXPECT_EQ(rendererLog.all(), std::vector<std::string>{"Living room: finish"});
}

TEST_F(ControllerWrapper, ATelevisionsSinkListStaysWithItsDevice)
{
    const auto a = record("a", "A", "10.0.0.11");
    const auto b = record("b", "B", "10.0.0.12");
    wrapper->addMediaRenderer(a);
    wrapper->addMediaRenderer(b);
    KRVNRendererDeviceDescription::DeviceData data;
    data.uuid = "a";
    data.friendlyName = "A";
    auto description = std::make_shared<KRVNRendererDeviceDescription>(data);
    description->setSupportedFormats({"http-get:*:video/mpeg:*", "http-get:*:audio/mpeg:*"});
    wrapper->sendDeviceDescription(description);
    EXPECT_EQ(a->protocolInfo(), nlohmann::json({"http-get:*:video/mpeg:*", "http-get:*:audio/mpeg:*"}));
    EXPECT_TRUE(b->protocolInfo().is_null());
}

// Once a television that moved is listed at its new address, notices about the record it had
// before change nothing: that record's removal (an action of its old renderer that timed out,
// say), nor a late report that it moved from its old address, to there or anywhere else.
TEST_F(ControllerWrapper, NoticesAboutTheRecordBeforeAMoveLeaveTheTelevisionAtItsNewAddress)
{
    discover("a", "Living room", "10.0.0.11");
    ASSERT_TRUE(wrapper->setCurrentDeviceWithUUID("a", false));
    const auto before = devices["a"];
    before->SetMovedTo("10.0.0.66");
    EXPECT_EQ(controller.OnDeviceRemoved(before), 0);
    loop.runPending();
    discover("a", "Living room", "10.0.0.66");
    ASSERT_TRUE(wrapper->currentDevice());
    ASSERT_EQ(wrapper->currentDevice()->host(), "10.0.0.66");

    EXPECT_NE(controller.OnDeviceRemoved(before), 0) << "the old record was taken for the one listed";
    loop.runPending();
    for (const char* to : {"10.0.0.66", "10.0.0.99"}) wrapper->deviceMovedWithUUID("a", "10.0.0.11", to);
    loop.advance(UPnPMoveRules::moveGrace() + std::chrono::seconds(1));
    EXPECT_EQ(wrapper->deviceCount(), 1) << "the television at its new address was withdrawn";
    ASSERT_TRUE(wrapper->currentDevice());
    EXPECT_EQ(wrapper->currentDevice()->host(), "10.0.0.66");
}

TEST_F(ControllerWrapper, SelectionByIndexAndPlaybackRequests)
{
    discover("a", "A", "10.0.0.11");
    wrapper->play(nullptr, nullptr); // nothing current: nothing happens
    EXPECT_TRUE(rendererLog.empty());
    ASSERT_TRUE(wrapper->setCurrentDeviceIndex(0));
    postedDeviceChanges();
    EXPECT_TRUE(wrapper->setCurrentDeviceIndex(0));
    EXPECT_EQ(postedDeviceChanges(), 0) << "selecting the current index posts nothing";
    EXPECT_TRUE(wrapper->setCurrentDeviceIndex(7));
    EXPECT_EQ(current(), "A");

    rendererLog.clear();
    wrapper->play(nullptr, nullptr);
    wrapper->playForce(nullptr, true, nullptr);
    wrapper->playSendMetadata(nullptr, false, nullptr);
    wrapper->seek(12.5);
    wrapper->togglePause();
    wrapper->stop();
    EXPECT_EQ(rendererLog.all(),
              (std::vector<std::string>{"A: play 1", "A: play 4", "A: play 2", "A: seek 12.5", "A: pause", "A: stop"}));

    EXPECT_TRUE(wrapper->setCurrentDeviceIndex(-1));
    EXPECT_EQ(current(), "none");
    EXPECT_EQ(rendererLog.last(), "A: finish");
    EXPECT_FALSE(wrapper->setCurrentDeviceWithUUID("gone", false));
    EXPECT_EQ(alerts.log.last(), "1 Selected Media Renderer is no longer available.");
}

TEST_F(ControllerWrapper, RememberedSelectionComesBack)
{
    discover("a", "A", "10.0.0.11");
    discover("b", "B", "10.0.0.12");
    ASSERT_TRUE(wrapper->setCurrentDeviceWithUUID("a", true));
    EXPECT_EQ(defaults.stringForKey("LastSelectedDeviceUUID"), "a");

    vanish("a");
    EXPECT_EQ(current(), "none");
    EXPECT_EQ(names(), std::vector<std::string>{"B"});
    EXPECT_EQ(defaults.stringForKey("LastSelectedDeviceUUID"), "a") << "the remembered selection outlives the device";

    rendererLog.clear();
    discover("a", "A", "10.0.0.11");
    EXPECT_EQ(current(), "A");
    EXPECT_EQ(rendererLog.all(), (std::vector<std::string>{"A: made with UPnP data", "A: init", "A: setPlaylist"}))
        << "the finished renderer is not reused";

    // A wrapper made later finds the remembered device when it is offered.
    wrapper->unsetCurrentDevice(false);
    EXPECT_TRUE(defaults.objectForKey("LastSelectedDeviceUUID").is_null());
    defaults.setObject("LastSelectedDeviceUUID", "b");
    auto later = make();
    later->addMediaRenderer(record("b", "B", "10.0.0.12"));
    ASSERT_TRUE(later->currentDevice());
    EXPECT_EQ(later->currentDevice()->uuid(), "b");
}

TEST_F(ControllerWrapper, CompanionEntryLeavesWithItsTelevision)
{
    struct Case {
        const char* alias;
        bool companionLeaves;
    } cases[] = {{"SonyTV", true}, {"ToshibaTV", true}, {"FireTV", false}, {"SamsungTV", false}};
    int round = 0;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.alias);
        const std::string host = "10.0.1." + std::to_string(++round);
        const std::string tv = "tv" + std::to_string(round);
        const std::string app = "app" + std::to_string(round);
        discover(tv, "TV " + std::to_string(round), host, entry.alias);
        wrapper->addMediaRenderer(record(app, "App " + std::to_string(round), host, KRVNMediaRendererTypeNativeApp));
        discover("far" + std::to_string(round), "Far " + std::to_string(round), "10.0.2." + std::to_string(round));
        registries->log.clear();
        wrapper->removeDeviceWithUUID(tv);
        EXPECT_EQ(wrapper->indexOfDeviceWithUUID(tv), -1);
        EXPECT_EQ(wrapper->indexOfDeviceWithUUID(app) == -1, entry.companionLeaves);
        EXPECT_NE(wrapper->indexOfDeviceWithUUID("far" + std::to_string(round)), -1);
        EXPECT_EQ(registries->log.count("cast reload"), entry.companionLeaves ? 1u : 0u);
    }
}

// One address with two listed entries (a television's Cast entry beside its DLNA renderer):
// the address names a listed device for as long as one of them is listed, whichever road
// takes the other away, and none once the last is gone.
TEST_F(ControllerWrapper, AnAddressStaysKnownWhileAnyOfItsEntriesIsListed)
{
    const std::string host = "10.0.3.7";
    struct Case {
        const char* name;
        bool castLeavesFirst;
        std::function<void(const std::string& uuid)> leave;
    } cases[] = {
        {"the Cast entry goes offline", true, [this](const std::string& uuid) { wrapper->removeDeviceWithUUID(uuid); }},
        {"the DLNA renderer says goodbye", false, [this](const std::string& uuid) { vanish(uuid); }},
        {"the DLNA renderer is gone when selected", false,
         [this](const std::string& uuid) {
             vanish(uuid, false); // the UPnP side forgot it; the list learns it on selection
             EXPECT_FALSE(wrapper->setCurrentDeviceWithUUID(uuid, false));
         }},
        {"the Cast entry moves to another address (offered there, then its record here leaves)", true,
         [this](const std::string& uuid) {
             wrapper->addMediaRenderer(record(uuid, "Living room", "10.0.3.99", KRVNMediaRendererTypeChromecast));
             wrapper->removeDeviceWithUUID(uuid);
             EXPECT_EQ(wrapper->rendererDeviceWithHost("10.0.3.99")->uuid(), uuid);
         }},
    };
    int round = 0;
    for (const auto& entry : cases) {
        SCOPED_TRACE(entry.name);
        const std::string dlna = "dlna" + std::to_string(++round);
        const std::string cast = "cast" + std::to_string(round);
        discover(dlna, "Living room TV", host, "SamsungTV");
        wrapper->addMediaRenderer(record(cast, "Living room", host, KRVNMediaRendererTypeChromecast));
        ASSERT_TRUE(wrapper->rendererDeviceWithHost(host));

        const std::string first = entry.castLeavesFirst ? cast : dlna;
        const std::string second = entry.castLeavesFirst ? dlna : cast;
        entry.leave(first);
        const auto known = wrapper->rendererDeviceWithHost(host);
        ASSERT_TRUE(known) << "the other entry of the address is still listed";
        EXPECT_EQ(known->uuid(), second);

        if (second == dlna) {
            vanish(dlna);
        } else {
            wrapper->removeDeviceWithUUID(cast);
        }
        EXPECT_FALSE(wrapper->rendererDeviceWithHost(host)) << "no entry of the address is left";
        wrapper->removeDeviceWithUUID(cast);
        EXPECT_EQ(wrapper->deviceCount(), 0);
    }
}

TEST_F(ControllerWrapper, VanishedDeviceIsDroppedWhenSelectedAndTheCurrentOneStays)
{
    discover("a", "A", "10.0.0.11");
    discover("b", "B", "10.0.0.12");
    discover("c", "C", "10.0.0.13");
    ASSERT_TRUE(wrapper->setCurrentDeviceWithUUID("a", true));
    ASSERT_EQ(wrapper->currentDeviceIndex(), 2);
    vanish("c", false); // the UPnP side forgot it; the wrapper has not heard yet

    EXPECT_FALSE(wrapper->setCurrentDeviceIndex(0));
    EXPECT_EQ(names(), (std::vector<std::string>{"B", "A"}));
    EXPECT_EQ(current(), "A");
    EXPECT_EQ(wrapper->currentDeviceIndex(), 1);
    EXPECT_EQ(wrapper->rendererDeviceWithHost("10.0.0.13"), nullptr);
    EXPECT_EQ(alerts.log.last(), "1 C is no longer available");
    loop.runPending(); // the late removal report finds nothing to remove
    EXPECT_EQ(names(), (std::vector<std::string>{"B", "A"}));
}

TEST_F(ControllerWrapper, AtMostTwoRetiredRenderersAreKept)
{
    for (const std::string uuid : {"a", "b", "c", "d"}) discover(uuid, uuid, "10.0.0." + std::to_string(uuid[0]));
    for (const std::string uuid : {"a", "b", "c", "d"}) ASSERT_TRUE(wrapper->setCurrentDeviceWithUUID(uuid, true));
    EXPECT_EQ(wrapper->mediaRenderers().size(), 4u) << "deselected renderers stay until retired";

    wrapper->removeMediaRendererWithUUID("a"); // not finishing: only logged
    EXPECT_EQ(wrapper->mediaRenderers().size(), 4u);
    for (const std::string uuid : {"a", "b", "c"}) {
        wrapper->removeDeviceWithUUID(uuid); // finishes its renderer
        wrapper->removeMediaRendererWithUUID(uuid);
    }
    const auto dead = wrapper->deadMediaRenderers();
    ASSERT_EQ(dead.size(), 2u);
    EXPECT_EQ(dead[0]->rendererDevice()->uuid(), "b");
    EXPECT_EQ(dead[1]->rendererDevice()->uuid(), "c");
    EXPECT_EQ(wrapper->mediaRenderers().size(), 1u);
    EXPECT_EQ(current(), "d");
}

TEST_F(ControllerWrapper, UnsupportedDevicesWaitForARecheck)
{
    registries->unsupported = {"X", "Y"};
    discover("x", "X", "10.0.0.21");
    discover("y", "Y", "10.0.0.22");
    wrapper->addMediaRenderer(record("x", "X", "10.0.0.21")); // offered again
    EXPECT_EQ(wrapper->deviceCount(), 0);
    EXPECT_EQ(wrapper->unsupportedDevices().size(), 2u);
    EXPECT_EQ(registries->log.count("remote UNSUPPORTED_DEVICE"), 3u);

    registries->unsupported.clear();
    wrapper->recheckUnsupportedDevices();
    EXPECT_EQ(names(), (std::vector<std::string>{"Y", "X"}));
    EXPECT_TRUE(wrapper->unsupportedDevices().empty());

    // Only "1" and "YES" switch the support check off.
    registries->unsupported = {"Z"};
    for (const char* value : {"yes", "true", "YES"}) {
        ::setenv("KRVNShowAllDevices", value, 1);
        wrapper->addMediaRenderer(record("z", "Z", "10.0.0.23"));
        EXPECT_EQ(wrapper->indexOfDeviceWithUUID("z") != -1, std::string(value) == "YES") << value;
    }
}

// A flood of new devices fills the list up to its bound and no further; listed devices are
// still refreshed and selected, and a device that leaves makes room for one new device.
TEST_F(ControllerWrapper, TheListAndTheParkedDevicesStopAtTheirBound)
{
    const size_t bound = KRVNMediaControllerWrapper::kMaxDevices;
    const auto host = [](size_t n) { return "10.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1); };
    for (size_t n = 0; n < bound + 50; ++n) {
        wrapper->addMediaRenderer(record("d" + std::to_string(n), "D", host(n), KRVNMediaRendererTypeRoku));
    }
    EXPECT_EQ(wrapper->deviceCount(), static_cast<int64_t>(bound));
    EXPECT_EQ(wrapper->indexOfDeviceWithUUID("d" + std::to_string(bound)), -1);
    EXPECT_EQ(wrapper->rendererDeviceWithHost(host(bound)), nullptr);

    ASSERT_TRUE(wrapper->setCurrentDeviceWithUUID("d7", true));
    wrapper->addMediaRenderer(record("d7", "D7", host(7), KRVNMediaRendererTypeRoku));
    EXPECT_EQ(current(), "D7");
    EXPECT_EQ(wrapper->deviceCount(), static_cast<int64_t>(bound));

    wrapper->removeDeviceWithUUID("d3");
    wrapper->addMediaRenderer(record("new-1", "N", "10.2.0.1", KRVNMediaRendererTypeRoku));
    wrapper->addMediaRenderer(record("new-2", "N", "10.2.0.2", KRVNMediaRendererTypeRoku));
    EXPECT_NE(wrapper->indexOfDeviceWithUUID("new-1"), -1);
    EXPECT_EQ(wrapper->indexOfDeviceWithUUID("new-2"), -1);
    EXPECT_EQ(current(), "D7");

    registries->unsupported = {"U"};
    for (size_t n = 0; n < bound + 50; ++n) wrapper->addMediaRenderer(record("u" + std::to_string(n), "U", host(n)));
    EXPECT_EQ(wrapper->unsupportedDevices().size(), bound);
}

// One host lists its share of devices and no more, however many it offers; its listed ones
// are still refreshed, and other hosts' devices are listed.
TEST_F(ControllerWrapper, OneHostListsItsShareOfDevices)
{
    const size_t share = KRVNMediaControllerWrapper::kMaxDevicesPerHost;
    for (size_t n = 0; n < share + 4; ++n)
        wrapper->addMediaRenderer(record("h" + std::to_string(n), "H", "10.3.0.1", KRVNMediaRendererTypeRoku));
    EXPECT_EQ(wrapper->deviceCount(), static_cast<int64_t>(share));
    EXPECT_EQ(wrapper->indexOfDeviceWithUUID("h" + std::to_string(share)), -1);

    wrapper->addMediaRenderer(record("h0", "H0 renamed", "10.3.0.1", KRVNMediaRendererTypeRoku));
    ASSERT_NE(wrapper->indexOfDeviceWithUUID("h0"), -1);
    EXPECT_EQ(wrapper->deviceAtIndex(wrapper->indexOfDeviceWithUUID("h0"))->friendlyName(), "H0 renamed");
    wrapper->addMediaRenderer(record("tv", "TV", "10.3.0.2", KRVNMediaRendererTypeRoku));
    EXPECT_NE(wrapper->indexOfDeviceWithUUID("tv"), -1);

    wrapper->removeDeviceWithUUID("h1");
    wrapper->addMediaRenderer(record("h-new", "H", "10.3.0.1", KRVNMediaRendererTypeRoku));
    EXPECT_NE(wrapper->indexOfDeviceWithUUID("h-new"), -1);
}

TEST_F(ControllerWrapper, UPnPRenderersAreRememberedOtherFamiliesAreNot)
{
    discover("a", "A", "10.0.0.11");
    wrapper->addMediaRenderer(record("roku", "Roku", "10.0.0.31", KRVNMediaRendererTypeRoku));
    wrapper->addMediaRenderer(record("cast", "Cast", "10.0.0.32", KRVNMediaRendererTypeChromecast));
    const auto remembered = services.rememberedDevices();
    EXPECT_TRUE(remembered.contains("a"));
    EXPECT_EQ(remembered["a"].value("Location", ""), "http://10.0.0.11:4321/d.xml");
    EXPECT_FALSE(remembered.contains("roku"));
    EXPECT_FALSE(remembered.contains("cast"));

    ASSERT_TRUE(wrapper->setCurrentDeviceWithUUID("roku", true));
    EXPECT_EQ(rendererLog.all().front(), "Roku: made") << "no UPnP data for a Roku";
}

TEST_F(ControllerWrapper, LimitedSonyWarningIsShownOncePerProcess)
{
    registries->workarounds = {"SonyTV:LimitedSonyTV"};
    discover("s1", "Sony 1", "10.0.0.41", "SonyTV");
    discover("s2", "Sony 2", "10.0.0.42", "SonyTV");
    ASSERT_TRUE(wrapper->setCurrentDeviceWithUUID("s1", true));
    ASSERT_TRUE(wrapper->setCurrentDeviceWithUUID("s2", true));
    EXPECT_EQ(alerts.log.count("1 Sony TV"), 1u);
}

} // namespace

TEST_F(ControllerWrapper, TheDeviceReportsReplyPairsAndTheCurrentRenderersShortName)
{
    // A reply as the service sends it, read by the pair parser, then by the wrapper's reader.
    KRVNPairResponseParser parser("DeviceDirectory/addDeviceSDK");
    parser.parseResponseData(
        "<ns:addDeviceSDKResponse xmlns:ns=\"http://services.korvane\">"
        "<ns:return type=\"korvane.model.Pair\"><one>proxy</one><two>true</two></ns:return>"
        "<ns:return type=\"korvane.model.Pair\"><one>containers</one><two>mp4, ts ,,mkv</two></ns:return>"
        "<ns:return type=\"korvane.model.Pair\"><one>2/13/1</one><two>codec</two></ns:return>"
        "<ns:return type=\"korvane.model.Pair\"><one>bad/codec</one><two>codec</two></ns:return>"
        "<ns:return type=\"korvane.model.Pair\"><one>5/0/2</one><two>codec</two></ns:return>"
        "</ns:addDeviceSDKResponse>");
    const auto pairs = KRVNPairResponseParser::pairs(parser.parsedResponseObject());
    ASSERT_EQ(pairs.size(), 5u);
    struct Case {
        std::vector<KRVNPair> pairs;
        std::optional<bool> proxy;
        std::optional<bool> useRenderingControl;
        std::vector<std::string> containers;
        std::vector<std::string> codecs;
    };
    const std::vector<Case> cases = {
        {pairs, true, std::nullopt, {"mp4", "ts", "mkv"}, {"2/13/1", "5/0/2"}},
        {{}, std::nullopt, std::nullopt, {}, {}},
        {{{"useRenderingControl", "false"}, {"proxy", "yes"}, {"containers", ""}}, false, false, {}, {}},
        {{{"useRenderingControl", "true"}, {"containers", "ts"}, {"containers", "mp4"}}, std::nullopt, true, {"mp4"}, {}},
        {{{std::nullopt, "codec"}, {"proxy", std::nullopt}, {"codec", "proxy"}}, false, std::nullopt, {}, {}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto report = KRVNMediaControllerWrapper::readDeviceReportPairs(cases[i].pairs);
        EXPECT_EQ(report.proxy, cases[i].proxy) << i;
        EXPECT_EQ(report.useRenderingControl, cases[i].useRenderingControl) << i;
        EXPECT_EQ(report.containers, cases[i].containers) << i;
        std::vector<std::string> codecs;
        for (const KRVNCodec* codec : report.codecs) codecs.push_back(codec->serverString());
        EXPECT_EQ(codecs, cases[i].codecs) << i;
    }

    // The device list tells the common utilities the current renderer's name.
    EXPECT_EQ(KRVNCommon::GetShortRendererName(), std::nullopt);
    discover("a", "Living Room:TV", "10.0.0.11");
    EXPECT_EQ(KRVNCommon::GetShortRendererName(), std::nullopt) << "nothing selected";
    ASSERT_TRUE(wrapper->setCurrentDeviceWithUUID("a", true));
    EXPECT_EQ(KRVNCommon::GetShortRendererName(), "Living");
    wrapper.reset();
    EXPECT_EQ(KRVNCommon::GetShortRendererName(), std::nullopt);
}
