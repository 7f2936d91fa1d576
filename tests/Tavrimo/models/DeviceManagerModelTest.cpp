// The device manager model over the real device manager and scripted devices, on virtual time.
#include "Tavrimo/models/DeviceManagerModel.h"

#include "tests/Tavrimo/models/ModelTestSupport.h"
#include "tests/support/LogReader.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using modeltest::Device;
using modeltest::tv;

namespace {

// Builds the model on the base fixture's loop, manager and device layer. Reports reach the model
// only when the test turns the loop, and delays pass only through runFor, so each step can be
// checked to the millisecond.
class DeviceManagerModelTest : public modeltest::DeviceLayerTest {
protected:
    std::unique_ptr<DeviceManagerModel> makeModel()
    {
        // The model gets plain pointers to the fixture's objects. The tests keep it in a local
        // variable, so it is gone before they are.
        return std::make_unique<DeviceManagerModel>(DeviceManagerModel::Environment{&loop, manager.get(), &layer});
    }
    // A current Samsung TV with this capability string, and its model.
    std::unique_ptr<DeviceManagerModel> samsungModel(const std::optional<std::string>& productCap)
    {
        samsung = tv("Samsung", "SamsungTV", KRVNMediaRendererTypeUPnP, std::nullopt, productCap);
        // The TV is detected and made current before the model is built, so the model starts out
        // with a Samsung TV.
        detect({samsung});
        manager->setCurrentDevice(samsung);
        return makeModel();
    }
    void report(KRVNDeviceTransportState state)
    {
        layer.transportState().set(state);
        // Handles the report before returning, so callers can check its effect on the next line.
        loop.runPending();
    }

    Device samsung;
    tavtest::LogReader log;
};

TEST_F(DeviceManagerModelTest, ListsAndCurrentDeviceAreStoredOnTheMainLoopWhateverThreadReportsThem)
{
    const auto living = tv("Living Room", "FireTV");
    const auto roku = tv("Den", "ROKU");
    detect({living, roku});
    manager->setCurrentDevice(living);
    auto model = makeModel();
    EXPECT_EQ(model->supportedDevices(), (std::vector<Device>{living}));
    EXPECT_EQ(model->otherDevices(), (std::vector<Device>{roku}));
    EXPECT_EQ(model->currentDevice(), living);

    // A lambda connected without a context object runs in the thread that emits, so the recorded
    // ids tell where the signal came from.
    std::vector<std::thread::id> signalThreads;
    QObject::connect(model.get(), &DeviceManagerModel::supportedDevicesChanged,
                     [&] { signalThreads.push_back(std::this_thread::get_id()); });
    QSignalSpy others(model.get(), &DeviceManagerModel::otherDevicesChanged);
    QSignalSpy current(model.get(), &DeviceManagerModel::currentDeviceChanged);

    // The device layer finds a second Fire TV and loses the current one, on its own thread.
    const auto kitchen = tv("Kitchen", "FIRETVDIAL");
    // The join means the detection is complete before the checks, so the old values below show a
    // deliberate delay and not a lucky race.
    std::thread([&] { detect({kitchen, roku}); }).join();
    // Nothing changes under the screens' feet until the main loop takes the report.
    EXPECT_EQ(model->supportedDevices(), (std::vector<Device>{living}));
    EXPECT_EQ(model->currentDevice(), living);
    EXPECT_TRUE(signalThreads.empty());
    loop.runPending();
    EXPECT_EQ(model->supportedDevices(), (std::vector<Device>{kitchen}));
    // The living room TV is missing from the new detection, so it is dropped as the current device
    // too.
    EXPECT_EQ(model->currentDevice(), nullptr);
    // A single entry with this thread's id: the change was signalled once, from the thread that
    // runs the loop.
    EXPECT_EQ(signalThreads, (std::vector<std::thread::id>{std::this_thread::get_id()}));
    EXPECT_EQ(current.count(), 1);
    EXPECT_EQ(others.count(), 0); // the other list is the same

    // A choice made on the main loop is seen at once.
    manager->setCurrentDevice(kitchen);
    EXPECT_EQ(model->currentDevice(), kitchen);
    // The wrapped value handed out by the model must unwrap to the very same device.
    EXPECT_EQ(DeviceManagerModel::deviceFrom(model->currentDeviceValue()), kitchen);
    ASSERT_EQ(model->supportedDeviceList().size(), 1);
    EXPECT_EQ(DeviceManagerModel::deviceFrom(model->supportedDeviceList()[0]), kitchen);
}

TEST_F(DeviceManagerModelTest, SamsungPromptComesAfterTheDelayOfTheTVsModelYear)
{
    struct Case {
        std::optional<std::string> productCap;
        std::chrono::milliseconds delay;
    };
    // The first case names two years and takes the 7000 ms of Y2017, not the 24500 ms of Y2013. A
    // TV without the string waits 4000 ms, the same as Y2018.
    for (const Case& c : {Case{"TV_Y2013_Y2017", 7000ms}, Case{std::nullopt, 4000ms}, Case{"Y2013", 24500ms},
                          Case{"SMART_Y2015", 7000ms}, Case{"Y2018", 4000ms}}) {
        SCOPED_TRACE(c.productCap.value_or("(none)"));
        auto model = samsungModel(c.productCap);
        report(KRVNDeviceTransportStateTransitioning);
        EXPECT_TRUE(model->isInTransitioningState());
        // Checks both sides of the limit: with Y2015 there is no prompt at 6999 ms and there is
        // one at 7000 ms.
        runFor(c.delay - 1ms);
        EXPECT_FALSE(model->showSamsungTransitioningAlert());
        runFor(1ms);
        EXPECT_TRUE(model->showSamsungTransitioningAlert());
        report(KRVNDeviceTransportStateStopped); // the next case starts from the idle prompt
    }
}

TEST_F(DeviceManagerModelTest, EveryTransitioningReportRestartsThePromptAndPausedKeepsIt)
{
    auto model = samsungModel(std::nullopt);
    report(KRVNDeviceTransportStateTransitioning);
    runFor(3000ms);
    // Restarts the delay at 3000 ms, so the prompt moves from 4000 to 7000 ms. The check at 6999
    // ms would fail if the first delay were still running.
    report(KRVNDeviceTransportStateTransitioning);
    runFor(3999ms);
    EXPECT_FALSE(model->showSamsungTransitioningAlert());
    // Arrives one millisecond before the prompt is due and must not cancel it, though it is stored
    // as the latest state.
    report(KRVNDeviceTransportStatePaused); // Paused
    runFor(1ms);
    EXPECT_TRUE(model->showSamsungTransitioningAlert());
    EXPECT_EQ(model->prevTransportState(), KRVNDeviceTransportStatePaused);
}

TEST_F(DeviceManagerModelTest, PlayingClearsThePromptOnce)
{
    auto model = samsungModel(std::nullopt);
    report(KRVNDeviceTransportStateTransitioning);
    runFor(4000ms);
    ASSERT_TRUE(model->showSamsungTransitioningAlert());
    // Created once the prompt is up, so it counts only the change back to hidden.
    QSignalSpy alert(model.get(), &DeviceManagerModel::showSamsungTransitioningAlertChanged);
    report(KRVNDeviceTransportStatePlaying);
    // The second report finds nothing left to clear: there is still one signal and one log line.
    report(KRVNDeviceTransportStatePlaying);
    EXPECT_FALSE(model->showSamsungTransitioningAlert());
    EXPECT_FALSE(model->isInTransitioningState());
    EXPECT_FALSE(model->hasConnectingMessageTimer());
    EXPECT_EQ(alert.count(), 1);
    EXPECT_EQ(log.count("invalidateConnectionMessageTimer called"), 1u);

    // A prompt pending when the TV plays never comes up.
    report(KRVNDeviceTransportStateTransitioning);
    report(KRVNDeviceTransportStatePlaying);
    // Longer than the longest delay of 24500 ms, so a prompt still pending would have come up.
    runFor(30s);
    EXPECT_FALSE(model->showSamsungTransitioningAlert());
}

TEST_F(DeviceManagerModelTest, PromptNeedsACurrentSamsungTV)
{
    auto model = samsungModel(std::nullopt);
    report(KRVNDeviceTransportStateTransitioning);
    // The delay began while the Samsung TV was current. That is not enough: the TV must still be
    // current when the prompt is due.
    manager->setCurrentDevice(nullptr);
    runFor(4000ms);
    EXPECT_FALSE(model->showSamsungTransitioningAlert()); // the TV was dropped meanwhile

    // Another TV's states are not handled at all.
    const auto fire = tv("Fire", "FireTV");
    detect({fire});
    manager->setCurrentDevice(fire);
    // The new model is built before the assignment destroys the old one, and it starts with no
    // earlier state.
    model = makeModel();
    report(KRVNDeviceTransportStatePlaying);
    report(KRVNDeviceTransportStateTransitioning);
    runFor(30s);
    EXPECT_FALSE(model->showSamsungTransitioningAlert());
    EXPECT_FALSE(model->isInTransitioningState());
    // Still undefined after two reports, so they were dropped before the state was stored and not
    // merely kept from raising the prompt.
    EXPECT_EQ(model->prevTransportState(), KRVNDeviceTransportStateUndefined);
}

TEST_F(DeviceManagerModelTest, ContinueBringsThePromptBackOnlyWhileTheTVIsTransitioning)
{
    auto model = samsungModel("Y2017");
    report(KRVNDeviceTransportStateTransitioning);
    runFor(7000ms);
    model->setShowSamsungTransitioningAlert(false); // the prompt closes itself on Continue
    // Sets the flag at once but leaves the prompt to the next turn of the loop. Showing it
    // directly would collide with the prompt that is just closing.
    model->continueSamsungTransitioning();
    EXPECT_TRUE(model->samsungTransitioningContinueClicked());
    EXPECT_FALSE(model->showSamsungTransitioningAlert()); // after the closing prompt is gone
    loop.runPending();
    EXPECT_TRUE(model->showSamsungTransitioningAlert());

    // Leaving the transitioning state clears the flag, so the second Continue has nothing to bring
    // back and does not set it again.
    report(KRVNDeviceTransportStateStopped);
    EXPECT_FALSE(model->samsungTransitioningContinueClicked());
    model->continueSamsungTransitioning();
    loop.runPending();
    EXPECT_FALSE(model->showSamsungTransitioningAlert());
    EXPECT_FALSE(model->samsungTransitioningContinueClicked());
}

TEST_F(DeviceManagerModelTest, PinVerdictRaisesTheAlertAndEndsTheObservation)
{
    // Both TVs have the same alias, so the observation at the end can be told apart only by the
    // device itself.
    const auto lg = tv("LG", "LGTVNative");
    const auto other = tv("Other", "LGTVNative");
    detect({lg, other});
    manager->setCurrentDevice(lg);
    auto model = makeModel();

    model->startObservingConnectionPermission();
    // Starting again for the same TV must not add a second subscriber, which would handle each
    // verdict twice.
    model->startObservingConnectionPermission();
    EXPECT_EQ(model->observedDevice(), lg);
    EXPECT_EQ(lg->connectionPermissionStateObservable().subscriberCount(), 1u);

    std::thread([&] { lg->setConnectionPermissionState(1); }).join(); // closed: not a verdict
    loop.runPending();
    EXPECT_EQ(model->observedDevice(), lg);
    // State 3 is the verdict that raises the alert. It is set on a foreign thread, so the alert
    // waits for the loop like any other report.
    std::thread([&] { lg->setConnectionPermissionState(3); }).join();
    EXPECT_FALSE(model->showInvalidPinAlert());
    loop.runPending();
    EXPECT_TRUE(model->showInvalidPinAlert());
    EXPECT_EQ(model->observedDevice(), nullptr);
    // The count shows that the subscription itself has ended, not only that the model forgot the
    // device.
    EXPECT_EQ(lg->connectionPermissionStateObservable().subscriberCount(), 0u);

    // A later verdict is not handled until the observation starts again.
    model->setShowInvalidPinAlert(false);
    lg->setConnectionPermissionState(3);
    loop.runPending();
    EXPECT_FALSE(model->showInvalidPinAlert());

    // Accepted: the observation ends without an alert.
    model->startObservingConnectionPermission();
    lg->setConnectionPermissionState(0);
    loop.runPending();
    EXPECT_EQ(model->observedDevice(), nullptr);
    EXPECT_FALSE(model->showInvalidPinAlert());

    // Starting for another TV moves the observation.
    model->startObservingConnectionPermission();
    manager->setCurrentDevice(other);
    // The second start releases the first TV and subscribes to the new current one, so at most one
    // TV is observed at a time.
    model->startObservingConnectionPermission();
    EXPECT_EQ(model->observedDevice(), other);
    EXPECT_EQ(lg->connectionPermissionStateObservable().subscriberCount(), 0u);
    EXPECT_EQ(other->connectionPermissionStateObservable().subscriberCount(), 1u);
}

TEST_F(DeviceManagerModelTest, RowsAreNamedAndPictured)
{
    // Names are extended only where two devices share one. Different kinds are told apart by kind,
    // as in "Room (Google Cast)" and "Room (DLNA)"; equal kinds by the last four characters of the
    // id, so "firetv-AAAA" gives "Hall (AAAA)".
    const auto castRoom = tv("Room", "CASTGoogle", KRVNMediaRendererTypeChromecast, "cast-0001");
    const auto dlnaRoom = tv("Room", "SonyTV", KRVNMediaRendererTypeUPnP, "dlna-0002");
    const auto hallA = tv("Hall", "FireTV", KRVNMediaRendererTypeUPnP, "firetv-AAAA");
    const auto hallB = tv("Hall", "FireTV", KRVNMediaRendererTypeUPnP, "firetv-BBBB");
    // These two share the name and also the id, so an addition could not tell them apart and the
    // name stays plain.
    const auto twice = tv("Twice", "FireTV", KRVNMediaRendererTypeUPnP, "same");
    const auto twiceAgain = tv("Twice", "FIRETVDIAL", KRVNMediaRendererTypeUPnP, "same");
    // An id shorter than four characters is used whole. This device and the next are not in the
    // detected list; their names still clash with the two Hall TVs that are.
    const auto shortID = tv("Hall", "FIRETVDIAL", KRVNMediaRendererTypeUPnP, "xy");
    const auto noID = tv("Hall", "FIRETVDIAL", KRVNMediaRendererTypeUPnP, std::nullopt);
    // Set explicitly so that the device surely has no id. The brackets then stay empty.
    noID->setUuid(std::nullopt);
    const auto trailing = tv("Bedroom\n", "FireTV");
    // Nothing is left once the trailing line breaks are cut, so this is treated like a missing
    // name.
    const auto feedsOnly = tv("\n\n", "FireTV");
    const auto nameless = tv(std::nullopt, "FireTV");
    detect({castRoom, dlnaRoom, hallA, hallB, twice, twiceAgain, trailing, feedsOnly, nameless});
    auto model = makeModel();
    // All nine must be listed, the two with the same id included, or the clashes tested below
    // would not arise.
    ASSERT_EQ(model->supportedDevices().size() + model->otherDevices().size(), 9u);

    const struct {
        Device device;
        const char* name;
    } names[] = {
        {castRoom, "Room (Google Cast)"}, {dlnaRoom, "Room (DLNA)"},   {hallA, "Hall (AAAA)"},
        {hallB, "Hall (BBBB)"},           {twice, "Twice"},             {shortID, "Hall (xy)"},
        {noID, "Hall ()"},                {trailing, "Bedroom"},        {feedsOnly, "Unknown Device"},
        {nameless, "Unknown Device"},     {nullptr, "Unknown Device"},
    };
    for (const auto& c : names) {
        EXPECT_EQ(model->displayName(c.device).toStdString(), c.name);
    }
    EXPECT_EQ(model->displayName(DeviceManagerModel::valueOf(castRoom)).toStdString(), "Room (Google Cast)");

    // None of these devices is detected first, so the picture depends on the device alone. A
    // manually added TV gets the same one as its plain alias, and an unknown or missing alias
    // falls back to "tv".
    const struct {
        Device device;
        const char* icon;
    } icons[] = {
        {tv("S", "SamsungTVNative"), "baseline_receiver"}, {tv("L", "LGTVNative"), "baseline_receiver"},
        {tv("A", "ANDROIDTV"), "Android"},                 {tv("C", "CASTGoogle", KRVNMediaRendererTypeChromecast), "Cast"},
        {tv("F", "FireTV"), "tv"},                         {tv("N", std::nullopt), "tv"},
        {tv("M", "SamsungTVNative_Manual"), "baseline_receiver"},
        {tv("c", "nativeTV", KRVNMediaRendererTypeChromecast), "Cast"}, // an alias the table does not list
    };
    for (const auto& c : icons) {
        EXPECT_EQ(model->iconName(c.device).toStdString(), c.icon) << c.device->alias().value_or("(none)");
    }
}

} // namespace
