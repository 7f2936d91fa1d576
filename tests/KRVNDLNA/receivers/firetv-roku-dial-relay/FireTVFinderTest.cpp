// The Fire TV registry merging the sightings of one box (its DIAL server and the
// renderers of receiver applications) into one device, as the renderer list sees it.
#include "tests/KRVNDLNA/receivers/firetv-roku-dial-relay/ReceiverTestSupport.h"

using namespace tavtest;

namespace {

// Plays the two ways one box is seen, as a DIAL server and as a renderer, and checks that they end
// up in one FireTVDevice. DIAL records go straight to the registry, renderers go through the
// wrapper, which passes them to the registry on the way into the list; both helpers then run the
// loop so that queued work is done before a test reads anything. Matching goes by address, and the
// merged device takes the renderer's uuid while remembering the DIAL one. Tests compare the
// registry's devices with listed(), whose entries read "alias uuid" in list order.
class FireTVMerging : public ReceiverFixture {
protected:
    // The DIAL road: the UPnP side hands an Amazon "AFT" record to the registry.
    void seeDial(const std::shared_ptr<KRVNRendererDevice>& record)
    {
        registries->fireTVAddFireTVDialDevice(record);
        loop.runPending();
    }
    // The renderer road: every renderer passes the registries on its way into the list.
    void seeRenderer(const std::shared_ptr<KRVNRendererDevice>& record)
    {
        wrapper->addMediaRenderer(record);
        loop.runPending();
    }
};

TEST_F(FireTVMerging, DialThenRendererBecomesOneFireTVWithTheRenderersUuid)
{
    // Before any renderer is known the device carries the DIAL uuid, counts as a native app and is
    // inactive, though it is already listed.
    seeDial(dialSighting("dial-1", "Den", "10.0.0.5"));
    EXPECT_EQ(listed(), (std::vector<std::string>{"FIRETVDIAL dial-1"}));
    // The pointer is kept so that the check after the merge can prove that the same object was
    // updated, not replaced. Code holding the device from before the merge therefore sees the new
    // uuid, type and location.
    const auto device = fireTV->deviceWithUUID("dial-1");
    ASSERT_TRUE(device);
    EXPECT_EQ(device->mrType(), KRVNMediaRendererTypeNativeApp);
    EXPECT_FALSE(device->isActive());
    EXPECT_EQ(device->host(), "10.0.0.5");

    seeRenderer(rendererSighting("dmr-1", "Den", "10.0.0.5"));
    EXPECT_EQ(listed(), (std::vector<std::string>{"FireTV dmr-1"})) << "the DIAL entry leaves the list";
    ASSERT_EQ(fireTV->fireTVDevices().size(), 1u);
    EXPECT_EQ(fireTV->fireTVDevices().front(), device) << "the same device object, merged";
    EXPECT_EQ(device->uuid(), "dmr-1");
    EXPECT_EQ(device->dialUuid(), "dial-1");
    EXPECT_EQ(device->mrType(), KRVNMediaRendererTypeUPnP);
    EXPECT_TRUE(device->isActive());
    EXPECT_EQ(device->modelName(), "KorvaneTV FireTV DLNA DMR");
    // The location moves from the DIAL server's description on port 60000 to the renderer's on
    // port 49152.
    EXPECT_EQ(device->location(), "http://10.0.0.5:49152/description.xml");
    // The DIAL uuid is still recognised after the device has taken the renderer's uuid. The
    // renderer's own uuid must not match, or its disappearance would be ignored too.
    EXPECT_TRUE(fireTV->isFireTVDialDeviceUUID("dial-1")) << "the DIAL sighting's disappearance is ignored";
    EXPECT_FALSE(fireTV->isFireTVDialDeviceUUID("dmr-1"));
}

// The reverse order does not simply mirror the first test. The late DIAL sighting adds its uuid,
// the application URL and the application name, but leaves the model, manufacturer, location and
// alias that came from the renderer.
TEST_F(FireTVMerging, RendererThenDialKeepsTheRenderersFieldsAndGainsTheDialResource)
{
    seeRenderer(rendererSighting("dmr-1", "Den", "10.0.0.5"));
    EXPECT_EQ(listed(), (std::vector<std::string>{"FireTV dmr-1"}));
    const auto device = fireTV->deviceWithUUID("dmr-1");
    ASSERT_TRUE(device);
    EXPECT_TRUE(device->isActive());
    // A renderer alone brings no DIAL resource, so there is no application URL until the DIAL
    // server is seen.
    EXPECT_FALSE(device->appUrl());

    seeDial(dialSighting("dial-1", "Den", "10.0.0.5"));
    EXPECT_EQ(listed(), (std::vector<std::string>{"FireTV dmr-1"}));
    ASSERT_EQ(fireTV->fireTVDevices().size(), 1u);
    EXPECT_EQ(device->alias(), "FireTV");
    EXPECT_EQ(device->dialUuid(), "dial-1");
    EXPECT_EQ(device->appUrl(), "http://10.0.0.5:60000/apps/");
    EXPECT_EQ(device->dialAppName(), FireTVFinder::kKorvaneTVHostID);
    EXPECT_EQ(device->modelName(), "KorvaneTV FireTV DLNA DMR") << "no descriptive field changes";
    EXPECT_EQ(device->manufacturer(), "Korvane");
    EXPECT_EQ(device->location(), "http://10.0.0.5:49152/description.xml");
}

TEST_F(FireTVMerging, ReceiverFamiliesByModelName)
{
    struct Case {
        std::string running;  // our DIAL application name
        std::string model;
        std::string alias;    // what the renderer list shows
        bool merged;
    };
    const std::string ours = FireTVFinder::kKorvaneTVHostID;
    // The alias depends on the configured application as well as the model. "Plenvora FireTV DLNA
    // DMR" becomes "FireTVPL" and stays unmerged under our own id, but "FireTV" and merged once
    // the Plenvora id is configured; then the KorvaneTV model is the foreign one and gets
    // "FireTVKO".
    const std::vector<Case> cases = {
        {ours, "KorvaneTV FireTV DLNA DMR", "FireTV", true},
        {ours, "Plenvora FireTV DLNA DMR", "FireTVPL", false},
        {ours, "Trimbeck DLNA DMR", "FireTVTR", false},
        {ours, "Salvenne DLNA DMR", "FireTVSA", false},
        {ours, "Dormecky DLNA DMR", "FireTVDORM", false},
        {ours, "korvanetv firetv dlna dmr", "plain", false}, // exact names only
        {ours, "Some TV", "plain", false},
        {FireTVFinder::kPlenvoraHostID, "Plenvora FireTV DLNA DMR", "FireTV", true},
        {FireTVFinder::kPlenvoraHostID, "KorvaneTV FireTV DLNA DMR", "FireTVKO", false},
        {FireTVFinder::kRemoteControlHostID, "Trimbeck DLNA DMR", "FireTV", true},
        {FireTVFinder::kRemoteControlHostID, "Some TV", "plain", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.running + " / " + c.model);
        // The configured application is switched before each lookup, because the registry is asked
        // afresh for every row.
        features->fireTVDialID = c.running;
        const std::string uuid = "dmr-" + std::to_string(++n);
        // The registry keeps merged devices from earlier rows, so each row needs a new uuid, name
        // and address to avoid joining one of them.
        auto record = rendererSighting(uuid, "TV " + uuid, "10.0.1." + std::to_string(n), c.model);
        // A marker alias: finding "plain" afterwards shows that an unknown model leaves the
        // record's alias untouched.
        record->setAlias(std::string("plain"));
        const auto joined = fireTV->FindNativePlayerOnDevice(record);
        ASSERT_TRUE(joined);
        EXPECT_EQ(joined->alias(), c.alias);
        EXPECT_EQ(std::dynamic_pointer_cast<FireTVDevice>(joined) != nullptr, c.merged);
        // A merged record comes back as a different object, a FireTVDevice now held by the
        // registry. An unmerged one comes back as itself, at most with a new alias, and is not
        // registered.
        EXPECT_EQ(joined == record, !c.merged);
        EXPECT_EQ(fireTV->deviceWithUUID(uuid) != nullptr, c.merged);
    }
}

TEST_F(FireTVMerging, RelayDevicesAndFireTVDevicesPassUnchanged)
{
    // This record has the address and model of a receiver that would merge, so the "FireTVOON"
    // alias must be what keeps it out. A record that is already a FireTVDevice is likewise handed
    // back as is, and neither is added to the registry.
    auto relay = rendererSighting("oon-1", "Den", "10.0.0.5");
    relay->setAlias(std::string("FireTVOON"));
    EXPECT_EQ(fireTV->FindNativePlayerOnDevice(relay), relay);
    const auto device = FireTVDevice::initWithFireTVDMRDevice(rendererSighting("dmr-9", "Den", "10.0.0.5"));
    EXPECT_EQ(fireTV->FindNativePlayerOnDevice(device), device);
    EXPECT_TRUE(fireTV->fireTVDevices().empty());
}

TEST_F(FireTVMerging, TwoSticksOfOneNameStayTwoDevices)
{
    seeDial(dialSighting("dial-a", "Fire TV", "10.0.0.5"));
    seeDial(dialSighting("dial-b", "Fire TV", "10.0.0.6"));
    EXPECT_EQ(listed(), (std::vector<std::string>{"FIRETVDIAL dial-a", "FIRETVDIAL dial-b"}));

    // The second stick's receiver joins the second stick, though the first has the same name.
    seeRenderer(rendererSighting("dmr-b", "Fire TV", "10.0.0.6"));
    EXPECT_EQ(listed(), (std::vector<std::string>{"FIRETVDIAL dial-a", "FireTV dmr-b"}));
    EXPECT_EQ(fireTV->deviceWithUUID("dmr-b")->dialUuid(), "dial-b");
    EXPECT_EQ(fireTV->deviceWithUUID("dial-a")->dlnaUuid(), std::nullopt);

    seeRenderer(rendererSighting("dmr-a", "Fire TV", "10.0.0.5"));
    // A merged entry goes to the end of the list, so dmr-a, which joined last, follows dmr-b
    // although its stick was seen first.
    EXPECT_EQ(listed(), (std::vector<std::string>{"FireTV dmr-b", "FireTV dmr-a"}));
    EXPECT_EQ(fireTV->fireTVDevices().size(), 2u);
    EXPECT_EQ(fireTV->deviceWithHost("10.0.0.5")->uuid(), "dmr-a");
    EXPECT_EQ(fireTV->deviceWithHost("10.0.0.6")->uuid(), "dmr-b");
}

TEST_F(FireTVMerging, AddressDecidesAndTheNameOnlyBreaksTies)
{
    // A receiver that announces another name than the stick still joins the stick at its address.
    seeDial(dialSighting("dial-1", "Den", "10.0.0.5"));
    seeRenderer(rendererSighting("dmr-1", "Den (KorvaneTV)", "10.0.0.5"));
    EXPECT_EQ(listed(), (std::vector<std::string>{"FireTV dmr-1"}));
    EXPECT_EQ(fireTV->deviceWithUUID("dmr-1")->friendlyName(), "Den") << "the stick's name stays";

    // A renderer of our family at an address no stick was seen at is a Fire TV of its own.
    seeRenderer(rendererSighting("dmr-2", "Den", "10.0.0.9"));
    EXPECT_EQ(listed(), (std::vector<std::string>{"FireTV dmr-1", "FireTV dmr-2"}));
    const auto lone = fireTV->deviceWithUUID("dmr-2");
    ASSERT_TRUE(lone);
    EXPECT_TRUE(lone->isActive());
    EXPECT_FALSE(lone->dialUuid());

    // The same DIAL server seen again (same uuid) is merged, not added.
    seeDial(dialSighting("dial-1", "Den", "10.0.0.5"));
    // Still two devices: the repeated dial-1 finds the device that already carries it, even though
    // that device now answers to dmr-1.
    EXPECT_EQ(fireTV->fireTVDevices().size(), 2u);
}

// A second renderer of our family at the address of a Fire TV that already plays through its
// own (another receiver beside it) is a device of its own, and a second DIAL server there
// joins that one: the Fire TV keeps the renderer and the DIAL server it had.
TEST_F(FireTVMerging, ASecondSightingAtTheAddressNeverTakesOverTheFireTV)
{
    seeDial(dialSighting("dial-1", "Den", "10.0.0.5"));
    seeRenderer(rendererSighting("dmr-1", "Den", "10.0.0.5"));
    const auto fire = fireTV->deviceWithUUID("dmr-1");
    ASSERT_TRUE(fire);

    seeRenderer(rendererSighting("dmr-2", "Den 2", "10.0.0.5"));
    seeDial(dialSighting("dial-2", "Den 2", "10.0.0.5"));
    EXPECT_EQ(fireTV->fireTVDevices().size(), 2u);
    EXPECT_EQ(fire->uuid(), "dmr-1");
    EXPECT_EQ(fire->dlnaUuid(), "dmr-1");
    EXPECT_EQ(fire->dialUuid(), "dial-1");
    EXPECT_EQ(fire->friendlyName(), "Den");
    const auto second = fireTV->deviceWithUUID("dmr-2");
    ASSERT_TRUE(second);
    EXPECT_NE(second, fire);
    EXPECT_EQ(second->dialUuid(), "dial-2");
    // Order counts in this comparison: dmr-1 stands last although it was seen first.
    EXPECT_EQ(listed(), (std::vector<std::string>{"FireTV dmr-2", "FireTV dmr-1"}));
}

TEST_F(FireTVMerging, RemovalsAndLookups)
{
    seeDial(dialSighting("dial-1", "Den", "10.0.0.5"));
    seeRenderer(rendererSighting("dmr-1", "Den", "10.0.0.5"));
    // This second stick never gets a renderer, so it outlives the removal below and gives the
    // final reset something to clear.
    seeDial(dialSighting("dial-2", "Attic", "10.0.0.6"));
    EXPECT_EQ(fireTV->deviceWithHost("10.0.0.6"), fireTV->deviceWithUUID("dial-2"));
    EXPECT_EQ(fireTV->deviceWithFriendlyName("Den"), fireTV->deviceWithUUID("dmr-1"));
    EXPECT_FALSE(fireTV->deviceWithUUID("dial-1")) << "the merged device answers with the renderer's uuid";
    // An absent name matches no device.
    EXPECT_FALSE(fireTV->deviceWithFriendlyName(std::nullopt));

    // The renderer leaves the list (its receiver quit): the registry forgets the device.
    wrapper->removeDeviceWithUUID(std::string("dmr-1"));
    loop.runPending();
    EXPECT_FALSE(fireTV->deviceWithFriendlyName("Den"));
    EXPECT_FALSE(fireTV->isFireTVDialDeviceUUID("dial-1"));

    fireTV->resetDeviceList();
    EXPECT_TRUE(fireTV->fireTVDevices().empty());
    EXPECT_TRUE(listed().empty());
}

TEST_F(FireTVMerging, BecomingActiveNeedsTheRenderer)
{
    seeDial(dialSighting("dial-1", "Den", "10.0.0.5"));
    const auto device = fireTV->deviceWithUUID("dial-1");
    // Without a renderer this call must leave the device inactive; being seen over DIAL is not
    // enough.
    fireTV->FireTVDeviceDidBecomeActive(device);
    EXPECT_FALSE(device->isActive());
    device->updateFireTVDMRDevicePropertiesInDevice(rendererSighting("dmr-1", "Den", "10.0.0.5"));
    // The flag is cleared after the renderer has joined, so that only the next call can account
    // for the device being active.
    device->setIsActiveFireTVDevice(false);
    fireTV->FireTVDeviceDidBecomeActive(device);
    EXPECT_TRUE(device->isActive());
}

TEST_F(FireTVMerging, DeviceAnswersAndLogDictionary)
{
    // Built directly, outside the registry, so the answers below come from the device alone.
    const auto device = FireTVDevice::initFireTVDialDevice(dialSighting("dial-1", "Den", "10.0.0.5"), {});
    EXPECT_EQ(device->uuid(), "dial-1");
    EXPECT_EQ(device->firstAddedDeviceUuid(), "dial-1");
    EXPECT_TRUE(device->isFirstDetectedDeviceDial());
    EXPECT_EQ(device->iconURL(), std::nullopt);
    EXPECT_TRUE(device->supportsNativePlayer());
    EXPECT_EQ(device->doesSupportNativePlayerForDevice(), true);
    EXPECT_EQ(device->isNativePlayerRequiredForDevice(), true);
    // Starts as true so that false afterwards proves the callback ran, and ran before the call
    // returned. The returned true is not the answer about ads; that comes only through the
    // callback.
    bool ads = true;
    EXPECT_TRUE(device->doesNativePlayerSupportAds([&](bool supported) { ads = supported; }));
    EXPECT_FALSE(ads);
    const auto dict = device->descriptionDict();
    EXPECT_EQ(dict["url"], "http://10.0.0.5:60000/upnp/dev/dial-1/desc");
    EXPECT_EQ(dict["isActiveFireTVDevice"], "no");
    EXPECT_EQ(dict["super"]["friendlyName"], "Den");

    // A location that does not parse as a URL leaves no host, so the placeholder text stands in
    // for it and the dictionary shows "nil". The uuid does not depend on the location and is kept.
    const auto bare = FireTVDevice::initWithFireTVDMRDevice(sighting("dmr-1", "Den", "not a url", "Korvane", "M"));
    EXPECT_EQ(bare->host(), FireTVDevice::kNoIPHost);
    EXPECT_EQ(bare->descriptionDict()["url"], "nil");
    EXPECT_EQ(bare->getDLNAUUID(), std::optional<KRVNRendererDevice::Text>("dmr-1"));
}

} // namespace
