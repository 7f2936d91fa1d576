/*
 * Holds two sets of values, pending and current, guarded by one mutex. The didReceive methods
 * parse a TV's answers into the pending set, and endUpdates compares it with the current set,
 * records what changed and copies it over. The getters for position and transport read the current
 * set under the lock, while the action bits and flags are atomics read without it. The static
 * parsers turn the TV's texts into enum values and bits, with a fallback for texts they do not
 * know.
 */
#include "KRVNModel/KRVNRendererDeviceState.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNCommon/KRVNNotifications.h"

#include <stdexcept>
#include <string_view>

int64_t KRVNRendererDeviceState::currentTrack() const
{
    std::lock_guard lock(mutex_);
    return position_.currentTrack;
}

std::string KRVNRendererDeviceState::trackURI() const
{
    std::lock_guard lock(mutex_);
    return position_.trackURI;
}

std::string KRVNRendererDeviceState::trackMetadata() const
{
    std::lock_guard lock(mutex_);
    return position_.trackMetadata;
}

double KRVNRendererDeviceState::trackDuration() const
{
    std::lock_guard lock(mutex_);
    return position_.trackDuration;
}

double KRVNRendererDeviceState::trackPosition() const
{
    std::lock_guard lock(mutex_);
    return position_.trackPosition;
}

KRVNRendererTransportState KRVNRendererDeviceState::transportState() const
{
    std::lock_guard lock(mutex_);
    return transport_.transportState;
}

KRVNRendererTransportStatus KRVNRendererDeviceState::transportStatus() const
{
    std::lock_guard lock(mutex_);
    return transport_.transportStatus;
}

int64_t KRVNRendererDeviceState::playbackSpeed() const
{
    std::lock_guard lock(mutex_);
    return transport_.playbackSpeed;
}

// These names are not the ones transportStateFromString reads: a TV's "PAUSED_PLAYBACK" comes back
// from here as "PAUSED", which the parser would take for no media present.
std::string KRVNRendererDeviceState::transportStateString() const
{
    std::lock_guard lock(mutex_);
    switch (transport_.transportState) {
    case KRVNRendererTransportStatePlaying:
        return "PLAYING";
    case KRVNRendererTransportStatePaused:
        return "PAUSED";
    case KRVNRendererTransportStateStopped:
        return "STOPPED";
    case KRVNRendererTransportStateTransitioning:
        return "TRANSITIONING";
    case KRVNRendererTransportStateNoMediaPresent:
        return "NOMEDIAPRESENT";
    case KRVNRendererTransportStateBuffering:
        return "BUFFERING";
    }
    // Reached only for a value outside the enum, since each enumerator returns above.
    return "None";
}

std::optional<std::string> KRVNRendererDeviceState::transportStatusString() const
{
    std::lock_guard lock(mutex_);
    return transportStatusText_;
}

// Only raises the flag. Pending values are not reset, so a part the new bracket does not receive
// keeps what was last written to it.
void KRVNRendererDeviceState::beginUpdates()
{
    std::lock_guard lock(mutex_);
    isUpdating_.store(true);
}

// The didReceive methods call this after taking the lock and before touching any pending value, so
// a rejected write leaves the pending set as it was. The flag belongs to the object, not to a
// thread.
void KRVNRendererDeviceState::requireUpdating() const
{
    if (!isUpdating_.load()) {
        throw std::logic_error("You must use the beginUpdates method before updating data");
    }
}

void KRVNRendererDeviceState::didReceiveTransportInfo(const std::string& state, const std::string& transportStatus,
                                                      int64_t playbackSpeed)
{
    std::lock_guard lock(mutex_);
    requireUpdating();
    pendingTransport_.transportState = transportStateFromString(state);
    pendingTransport_.transportStatus = transportStatusFromString(transportStatus);
    pendingTransport_.playbackSpeed = playbackSpeed;
    // The raw texts are kept beside the parsed values because parsing loses detail: every unlisted
    // status becomes OK, yet transportStatusString can still give the TV's own wording.
    pendingStateText_ = state;
    pendingStatusText_ = transportStatus;
}

void KRVNRendererDeviceState::didReceivePositionInfo(int64_t track, const std::string& trackURI,
                                                     const std::string& trackMetadata, double trackDuration,
                                                     double trackPosition)
{
    std::lock_guard lock(mutex_);
    requireUpdating();
    pendingPosition_ = PositionInfo{track, trackURI, trackMetadata, trackDuration, trackPosition};
}

void KRVNRendererDeviceState::didReceiveTransportActions(const std::string& actions)
{
    std::lock_guard lock(mutex_);
    requireUpdating();
    // Replaces the earlier bits rather than adding to them, so an action missing from the new text
    // is no longer allowed after endUpdates.
    pendingActions_ = transportActionsFromString(actions);
}

void KRVNRendererDeviceState::endUpdates()
{
    std::lock_guard lock(mutex_);
    // The comparisons must come before the copies below, or both sides would be equal and no
    // change would ever show. Going from STOPPED to PLAYING sets the state flag; a following
    // bracket that receives PLAYING again clears it.
    trackURIChanged_.store(position_.trackURI != pendingPosition_.trackURI);
    transportStateChanged_.store(transport_.transportState != pendingTransport_.transportState);
    transportStatusChanged_.store(transport_.transportStatus != pendingTransport_.transportStatus);
    transportActions_.store(pendingActions_);
    transportStateText_ = pendingStateText_;
    transportStatusText_ = pendingStatusText_;
    position_ = pendingPosition_;
    transport_ = pendingTransport_;
    isUpdating_.store(false);
    printState();
}

void KRVNRendererDeviceState::abortUpdates()
{
    std::lock_guard lock(mutex_);
    isUpdating_.store(false);
}

void KRVNRendererDeviceState::endUpdatesWithNotification(const std::string& notificationName)
{
    // The lock is released when endUpdates returns, so the notification is posted without holding
    // it, and the new values are already current by then.
    endUpdates();
    if (notificationName.empty()) {
        return;
    }
    // Locking the weak pointer gives null for an object no shared pointer holds, where
    // shared_from_this would throw. The notification is then still posted, with a null object.
    // Otherwise the pointer keeps this state alive while it is handed over.
    std::shared_ptr<void> object = weak_from_this().lock();
    if (!object) {
        KRVNLog(this, "WARNING: Device state not held by a shared pointer; {} posted without its object",
                notificationName);
    }
    KRVNNotifications::Post(notificationName, std::move(object), true);
}

// The comparison is exact and case-sensitive, so "playing" counts as no media present. Buffering
// is never a result.
KRVNRendererTransportState KRVNRendererDeviceState::transportStateFromString(const std::string& text)
{
    if (text == "PLAYING") {
        return KRVNRendererTransportStatePlaying;
    }
    if (text == "PAUSED_PLAYBACK") {
        return KRVNRendererTransportStatePaused;
    }
    if (text == "STOPPED") {
        return KRVNRendererTransportStateStopped;
    }
    if (text == "TRANSITIONING") {
        return KRVNRendererTransportStateTransitioning;
    }
    return KRVNRendererTransportStateNoMediaPresent;
}

KRVNRendererTransportStatus KRVNRendererDeviceState::transportStatusFromString(const std::string& text)
{
    if (text == "ERROR_OCCURRED") {
        return KRVNRendererTransportStatusErrorOccurred;
    }
    if (text == "STATUS_MEDIA_END") {
        return KRVNRendererTransportStatusMediaEnd;
    }
    if (text == "URI") {
        return KRVNRendererTransportStatusURI;
    }
    if (text == "PREPARE") {
        return KRVNRendererTransportStatusPrepare;
    }
    return KRVNRendererTransportStatusOK;
}

// "Play,Stop,Seek" gives 1 | 4 | 8 = 13. Unknown names add no bit and repeated ones change
// nothing. Spaces are not trimmed, so "Play, Stop" gives only 1. The views point into the caller's
// text, so no piece is copied.
int KRVNRendererDeviceState::transportActionsFromString(const std::string& text)
{
    int bits = 0;
    std::string_view rest(text);
    while (!rest.empty()) {
        const size_t comma = rest.find(',');
        // Without a comma the length is npos, which makes substr take the whole rest as the last
        // name.
        const std::string_view name = rest.substr(0, comma);
        if (name == "Play") {
            bits |= KRVNRendererTransportActionPlay;
        } else if (name == "Pause") {
            bits |= KRVNRendererTransportActionPause;
        } else if (name == "Stop") {
            bits |= KRVNRendererTransportActionStop;
        } else if (name == "Seek") {
            bits |= KRVNRendererTransportActionSeek;
        } else if (name == "Previous") {
            bits |= KRVNRendererTransportActionPrevious;
        } else if (name == "Next") {
            bits |= KRVNRendererTransportActionNext;
        }
        if (comma == std::string_view::npos) {
            break;
        }
        // Skips the name and its comma. After a trailing comma the rest is empty, which ends the
        // loop.
        rest.remove_prefix(comma + 1);
    }
    return bits;
}
