/*
 * Writes transport answers into a device state between beginUpdates and a closing call, then
 * checks what the getters report and which changed flags are set. The writes behave as a pending
 * set: endUpdates makes it current and sets the flags by comparing it with what was current
 * before. abortUpdates closes the bracket without applying, and the pending values wait for the
 * next bracket. The mappings from text to code are static and are tested without a state object.
 * The notification test also needs a main loop installed before it starts.
 */
#include "KRVNModel/KRVNRendererDeviceState.h"

#include "KRVNCommon/KRVNNotifications.h"
#include "platform/MainLoop.h"
#include "platform/VirtualMainLoop.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

TEST(KRVNRendererDeviceStateTest, NewStateAndOneBracket)
{
    KRVNRendererDeviceState state;
    EXPECT_EQ(state.transportState(), KRVNRendererTransportStateNoMediaPresent);
    EXPECT_EQ(state.transportStateString(), "NOMEDIAPRESENT");
    EXPECT_EQ(state.transportActions(), KRVNRendererTransportActionPlay);
    EXPECT_FALSE(state.trackURIChanged() || state.transportStateChanged() || state.transportStatusChanged());
    EXPECT_FALSE(state.transportStatusString().has_value());

    state.beginUpdates();
    state.didReceiveTransportInfo("PAUSED_PLAYBACK", "OK", 1);
    state.didReceivePositionInfo(3, "http://10.0.0.2:8080/mirror/1", "<DIDL-Lite/>", 120.5, 7.25);
    state.didReceiveTransportActions("Play,Stop,Pause,Seek");
    // Nothing is current inside the bracket.
    EXPECT_EQ(state.transportState(), KRVNRendererTransportStateNoMediaPresent);
    EXPECT_EQ(state.trackURI(), "");
    state.endUpdates();

    EXPECT_FALSE(state.isUpdating());
    EXPECT_EQ(state.transportState(), KRVNRendererTransportStatePaused);
    // The state string is the class's own spelling, not the text received: PAUSED_PLAYBACK comes
    // back as PAUSED, just as a new state says NOMEDIAPRESENT while the incoming form is
    // NO_MEDIA_PRESENT.
    EXPECT_EQ(state.transportStateString(), "PAUSED");
    EXPECT_EQ(state.transportStatus(), KRVNRendererTransportStatusOK);
    EXPECT_EQ(state.transportStatusString(), "OK");
    EXPECT_EQ(state.playbackSpeed(), 1);
    EXPECT_EQ(state.currentTrack(), 3);
    EXPECT_EQ(state.trackURI(), "http://10.0.0.2:8080/mirror/1");
    EXPECT_EQ(state.trackMetadata(), "<DIDL-Lite/>");
    EXPECT_DOUBLE_EQ(state.trackDuration(), 120.5);
    EXPECT_DOUBLE_EQ(state.trackPosition(), 7.25);
    // The actions form a bit mask: Play alone is 1, and the four names received here fill the
    // lowest four bits, which gives 15.
    EXPECT_EQ(state.transportActions(), 15);
    EXPECT_TRUE(state.transportStateChanged());
    EXPECT_TRUE(state.trackURIChanged());
    // The status text went from absent to OK, yet this flag stays false: a first OK does not count
    // as a change.
    EXPECT_FALSE(state.transportStatusChanged());

    // The same answers again change nothing; a bracket of transport information alone
    // keeps the position of the previous one.
    state.beginUpdates();
    // The status is the one value that differs from the previous bracket, so the other two flags
    // must go back to false instead of lingering from the first endUpdates.
    state.didReceiveTransportInfo("PAUSED_PLAYBACK", "ERROR_OCCURRED", 1);
    state.didReceiveTransportActions("Play,Stop,Pause,Seek");
    state.endUpdates();
    EXPECT_FALSE(state.transportStateChanged());
    EXPECT_FALSE(state.trackURIChanged());
    EXPECT_TRUE(state.transportStatusChanged());
    EXPECT_EQ(state.trackURI(), "http://10.0.0.2:8080/mirror/1");
    EXPECT_EQ(state.currentTrack(), 3);
}

TEST(KRVNRendererDeviceStateTest, TextsMapToCodes)
{
    struct StateCase {
        const char* text;
        KRVNRendererTransportState state;
    };
    // The elements spell out StateCase because a range-for over a braced list has to deduce one
    // common type. The lower-case "playing" shows that matching is case-sensitive and that a text
    // without a match falls back to no media.
    for (const auto& c : {StateCase{"PLAYING", KRVNRendererTransportStatePlaying},
                          StateCase{"PAUSED_PLAYBACK", KRVNRendererTransportStatePaused},
                          StateCase{"STOPPED", KRVNRendererTransportStateStopped},
                          StateCase{"TRANSITIONING", KRVNRendererTransportStateTransitioning},
                          StateCase{"NO_MEDIA_PRESENT", KRVNRendererTransportStateNoMediaPresent},
                          StateCase{"playing", KRVNRendererTransportStateNoMediaPresent}}) {
        EXPECT_EQ(KRVNRendererDeviceState::transportStateFromString(c.text), c.state) << c.text;
    }
    struct StatusCase {
        const char* text;
        KRVNRendererTransportStatus status;
    };
    for (const auto& c : {StatusCase{"OK", KRVNRendererTransportStatusOK},
                          StatusCase{"ERROR_OCCURRED", KRVNRendererTransportStatusErrorOccurred},
                          StatusCase{"STATUS_MEDIA_END", KRVNRendererTransportStatusMediaEnd},
                          StatusCase{"URI", KRVNRendererTransportStatusURI},
                          StatusCase{"PREPARE", KRVNRendererTransportStatusPrepare},
                          StatusCase{"", KRVNRendererTransportStatusOK}}) {
        EXPECT_EQ(KRVNRendererDeviceState::transportStatusFromString(c.text), c.status) << c.text;
    }
    struct ActionsCase {
        const char* text;
        int bits;
    };
    // Pieces are cut at commas without trimming: in "Play, Stop" the second piece begins with a
    // blank and matches nothing, which leaves 1 for Play.
    for (const auto& c : {ActionsCase{"Play,Stop,Pause,Seek", 15}, ActionsCase{"Play, Stop", 1},
                          ActionsCase{"Next,Previous", 48}, ActionsCase{"", 0}, ActionsCase{"X_DLNA_SeekTime", 0}}) {
        EXPECT_EQ(KRVNRendererDeviceState::transportActionsFromString(c.text), c.bits) << c.text;
    }
}

TEST(KRVNRendererDeviceStateTest, AbortedBracketStaysPendingAndWritesOutsideABracketThrow)
{
    KRVNRendererDeviceState state;
    state.beginUpdates();
    state.didReceiveTransportInfo("PLAYING", "OK", 1);
    state.didReceivePositionInfo(1, "http://a/1", "", 10, 1);
    state.endUpdates();

    state.beginUpdates();
    state.didReceiveTransportInfo("STOPPED", "OK", 1);
    state.didReceivePositionInfo(2, "http://a/2", "", 10, 0);
    state.abortUpdates();
    EXPECT_EQ(state.transportState(), KRVNRendererTransportStatePlaying);
    EXPECT_EQ(state.trackURI(), "http://a/1");
    EXPECT_TRUE(state.transportStateChanged()); // still the flags of the last endUpdates

    // EXPECT_THROW could not compare the message, so the exception is caught by hand. FAIL is
    // reached when the call returns normally.
    try {
        state.didReceiveTransportInfo("TRANSITIONING", "OK", 1);
        FAIL() << "writing outside a bracket must throw";
    } catch (const std::logic_error& error) {
        EXPECT_STREQ(error.what(), "You must use the beginUpdates method before updating data");
    }
    // Refused values must not reach the pending set either: after the next bracket the state is
    // STOPPED, not TRANSITIONING, and the URI is the aborted one, not "x".
    EXPECT_THROW(state.didReceivePositionInfo(9, "x", "", 0, 0), std::logic_error);
    EXPECT_THROW(state.didReceiveTransportActions("Play"), std::logic_error);

    // The next bracket also applies what the aborted one wrote and nobody overwrote.
    state.beginUpdates();
    state.didReceiveTransportActions("Stop");
    state.endUpdates();
    EXPECT_EQ(state.transportState(), KRVNRendererTransportStateStopped);
    EXPECT_EQ(state.trackURI(), "http://a/2");
    // The comparison is with the URI that was current, the one from the first bracket, so a value
    // written before the abort still counts as a change when it is finally applied.
    EXPECT_TRUE(state.trackURIChanged());
    EXPECT_EQ(state.transportActions(), KRVNRendererTransportActionStop);
}

TEST(KRVNRendererDeviceStateTest, EndUpdatesWithNotificationAppliesAndPosts)
{
    platform::VirtualMainLoop loop;
    platform::MainLoop::setMain(&loop);
    auto state = std::make_shared<KRVNRendererDeviceState>();
    int received = 0;
    std::shared_ptr<void> object;
    // The address of this variable identifies the observer and its value is not used; the same
    // address must be given when unregistering.
    const int observer = 0;
    KRVNNotifications::RegisterObserver(&observer, "KRVN_DEVICE_STATE_CHANGED", [&](const platform::Notification& n) {
        ++received;
        object = n.object;
    });

    state->beginUpdates();
    state->didReceiveTransportInfo("PLAYING", "OK", 1);
    state->endUpdatesWithNotification("KRVN_DEVICE_STATE_CHANGED");
    EXPECT_EQ(state->transportState(), KRVNRendererTransportStatePlaying);
    EXPECT_FALSE(state->isUpdating());
    // Delivery is checked after the loop has run, whereas the new state is already current when
    // endUpdatesWithNotification returns.
    loop.runPending();
    EXPECT_EQ(received, 1);
    EXPECT_EQ(object.get(), state.get());

    // The callback refers to locals of this test and the main loop is a local too, so both
    // registrations have to be undone before the function returns.
    KRVNNotifications::UnregisterObserver(&observer);
    platform::MainLoop::setMain(nullptr);
}
