// The mirror screen model over the real device manager and a fake engine, on virtual time.
#include "Tavrimo/models/MirrorScreenModel.h"

#include "platform/NotificationCenter.h"
#include "tests/Tavrimo/models/ModelTestSupport.h"

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using modeltest::tv;

namespace {

// Counts the notifications that close the panel while a test plays the TV and the engine. The
// engine starts out mirroring, because a Playing report closes the panel only in that state.
class MirrorScreenModelTest : public modeltest::DeviceLayerTest {
protected:
    MirrorScreenModelTest()
    {
        closes_ = center.addObserver("AppController.CloseWidgetNotification", [this](const platform::Notification&) {
            ++closes;
        });
        engine.state.set(MirroringEngineStateMirroring);
    }
    std::unique_ptr<MirrorScreenModel> makeModel()
    {
        return std::make_unique<MirrorScreenModel>(
            MirrorScreenModel::Environment{&loop, &layer, manager.get(), &engine, &center});
    }
    // The current TV gets this alias.
    void current(const std::string& alias)
    {
        const auto device = tv("TV", alias);
        detect({device});
        manager->setCurrentDevice(device);
    }
    // Does not turn the loop, so a test can look at the model between a report and its handling.
    void report(KRVNDeviceTransportState state) { layer.transportState().set(state); }

    platform::NotificationCenter center;
    int closes = 0;

private:
    // Declared after the center, so it is destroyed first, while the center still exists.
    platform::NotificationCenter::Registration closes_;
};

TEST_F(MirrorScreenModelTest, EveryPlayingReportClosesThePanelOnTheNextTurn)
{
    current("FireTV");
    auto model = makeModel();
    EXPECT_TRUE(model->areNotificationsEnabled());
    report(KRVNDeviceTransportStatePlaying);
    // The report is set but not handled yet: no notification and no new state before the loop
    // turns.
    EXPECT_EQ(closes, 0);
    EXPECT_EQ(model->transportState(), KRVNDeviceTransportStateUndefined);
    loop.runPending();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(model->transportState(), KRVNDeviceTransportStatePlaying);
    EXPECT_TRUE(model->mirroringStarted());
    // The state is the same as before, so this works only if repeated reports are delivered and
    // not just changes.
    report(KRVNDeviceTransportStatePlaying); // the viewer opened the panel again
    loop.runPending();
    EXPECT_EQ(closes, 2);

    // A report from the device layer's own thread.
    std::thread([&] { report(KRVNDeviceTransportStatePlaying); }).join();
    loop.runPending();
    EXPECT_EQ(closes, 3);

    // The engine went idle meanwhile: nothing, whatever the TV says.
    engine.state.set(MirroringEngineStateIdle);
    report(KRVNDeviceTransportStatePlaying);
    loop.runPending();
    EXPECT_EQ(closes, 3);
}

TEST_F(MirrorScreenModelTest, ANativeLGReceiverClosesThePanelOncePerStart)
{
    current("LGTVNative");
    auto model = makeModel();
    report(KRVNDeviceTransportStatePlaying);
    loop.runPending();
    // The start is already marked, so this second Playing does not close the panel. Other TVs, as
    // in the test above, close it on each report.
    report(KRVNDeviceTransportStatePlaying);
    loop.runPending();
    EXPECT_EQ(closes, 1);

    // Clears the started mark, which lets the next Playing close the panel once more.
    report(KRVNDeviceTransportStateStopped);
    loop.runPending();
    EXPECT_FALSE(model->mirroringStarted());
    runFor(1000ms);
    report(KRVNDeviceTransportStatePlaying); // playing again within the look's delay
    loop.runPending();
    EXPECT_EQ(closes, 2);
    // Together with the 1000 ms above this makes 4000 ms since Stopped. The look runs, finds the
    // start marked again and leaves the count at 2.
    runFor(3000ms); // the look after the Stopped report finds the panel closed already
    EXPECT_EQ(closes, 2);
    EXPECT_EQ(loop.pendingCount(), 0u);
}

TEST_F(MirrorScreenModelTest, StoppedFromADelayedStopTVIsLookedAtAgainLater)
{
    current("CAST");
    auto model = makeModel();
    report(KRVNDeviceTransportStatePlaying);
    loop.runPending();
    report(KRVNDeviceTransportStateStopped);
    loop.runPending();
    // Playing comes 2000 ms after Stopped and closes the panel a second time. The look is still
    // pending: nothing happens at 3999 ms, and at 4000 ms it closes the panel a third time.
    runFor(2000ms);
    report(KRVNDeviceTransportStatePlaying);
    loop.runPending();
    EXPECT_EQ(closes, 2);
    runFor(1999ms);
    EXPECT_EQ(closes, 2);
    runFor(1ms); // 4.0 s after Stopped: playing, so the panel closes again
    EXPECT_EQ(closes, 3);
}

TEST_F(MirrorScreenModelTest, StoppedFromOtherTVsIsNotLookedAtAgain)
{
    for (const char* alias : {"ROKU_Manual", "FireTVOON"}) {
        SCOPED_TRACE(alias);
        current(alias);
        auto model = makeModel();
        report(KRVNDeviceTransportStatePlaying);
        loop.runPending();
        // The counter runs on from one alias to the next, so the check compares with the value at
        // this point and not with a fixed number.
        const int before = closes;
        report(KRVNDeviceTransportStateStopped);
        loop.runPending();
        // With no look scheduled, Stopped leaves the started mark as it was.
        EXPECT_TRUE(model->mirroringStarted());
        EXPECT_EQ(loop.pendingCount(), 0u);
        EXPECT_EQ(closes, before);
    }
    // No current device: the device manager answers "SamsungTV", not in the set.
    manager->setCurrentDevice(nullptr);
    auto model = makeModel();
    report(KRVNDeviceTransportStateStopped);
    loop.runPending();
    EXPECT_EQ(loop.pendingCount(), 0u);
    EXPECT_TRUE(MirrorScreenModel::isInDelayedStopSet("HisenseTV"));
    EXPECT_FALSE(MirrorScreenModel::isInDelayedStopSet("ROKU_Manual"));
}

TEST_F(MirrorScreenModelTest, StatusLineNamesStateTVAndTime)
{
    auto model = makeModel();
    const auto named = [this](const std::optional<std::string>& name) {
        const auto device = tv(name, "FireTV");
        detect({device});
        manager->setCurrentDevice(device);
    };
    // The time drops fractions and has two digits for the hours: 3725.9 s gives 01:02:05, and
    // 360000 s, a full 100 hours, shows as zeros. Without a name the colon goes too and two blanks
    // remain. The name with %1 and %2 must come through as plain text, not be taken for
    // placeholders.
    const struct {
        MirroringEngineState state;
        std::optional<std::string> name;
        double duration;
        const char* line;
    } cases[] = {
        {MirroringEngineStateMirroring, "Living Room", 3723, "Mirroring : Living Room (01:02:03)"},
        {MirroringEngineStateStarting, "Kitchen", 0.4, "Starting : Kitchen (00:00:00)"},
        {MirroringEngineStateStopping, "Kitchen", 3725.9, "Stopping : Kitchen (01:02:05)"},
        {MirroringEngineStateMirroring, "Den", 360000, "Mirroring : Den (00:00:00)"},
        {MirroringEngineStateMirroring, std::nullopt, 5, "Mirroring  (00:00:05)"},
        {MirroringEngineStateMirroring, "%1 %2 TV", 61, "Mirroring : %1 %2 TV (00:01:01)"},
    };
    for (const auto& c : cases) {
        // The loop is not turned between these changes and the reads, so the line has to reflect
        // them at once.
        named(c.name);
        engine.state.set(c.state);
        engine.duration.set(c.duration);
        EXPECT_EQ(model->statusText().value_or("(none)").toStdString(), c.line);
        EXPECT_EQ(model->statusLine().toString().toStdString(), c.line);
    }
    engine.state.set(MirroringEngineStateIdle);
    EXPECT_FALSE(model->statusText().has_value());
    EXPECT_FALSE(model->statusLine().isValid());
    // Back to mirroring, so that the missing TV is the only reason left for having no line.
    engine.state.set(MirroringEngineStateMirroring);
    manager->setCurrentDevice(nullptr);
    EXPECT_FALSE(model->statusText().has_value());
}

} // namespace
