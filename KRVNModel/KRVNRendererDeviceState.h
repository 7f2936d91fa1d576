#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The AVTransport state a DLNA TV reports.
enum KRVNRendererTransportState : int {
    KRVNRendererTransportStatePlaying = 0,        // "PLAYING"
    KRVNRendererTransportStatePaused = 1,         // "PAUSED_PLAYBACK"
    KRVNRendererTransportStateStopped = 2,        // "STOPPED"
    KRVNRendererTransportStateTransitioning = 3,  // "TRANSITIONING"
    KRVNRendererTransportStateNoMediaPresent = 4, // any other text
    KRVNRendererTransportStateBuffering = 5,      // never received; the renderer's buffering
};

enum KRVNRendererTransportStatus : int {
    KRVNRendererTransportStatusOK = 0, // any text not listed
    KRVNRendererTransportStatusErrorOccurred = 1, // "ERROR_OCCURRED"
    KRVNRendererTransportStatusMediaEnd = 2,      // "STATUS_MEDIA_END"
    KRVNRendererTransportStatusURI = 3,           // "URI"
    KRVNRendererTransportStatusPrepare = 4,       // "PREPARE"
};

// The transport actions a TV currently allows, as bits.
enum KRVNRendererTransportAction : int {
    KRVNRendererTransportActionPlay = 1,
    KRVNRendererTransportActionPause = 2,
    KRVNRendererTransportActionStop = 4,
    KRVNRendererTransportActionSeek = 8,
    KRVNRendererTransportActionPrevious = 16,
    KRVNRendererTransportActionNext = 32,
};

// What a DLNA TV last reported of its AVTransport service. The renderer's polling task
// writes the answers of one poll inside an update bracket:
//     state->beginUpdates();
//     state->didReceiveTransportInfo("PLAYING", "OK", 1);
//     state->didReceivePositionInfo(...);
//     state->endUpdates();
//     if (state->transportStateChanged()) { ... }
// Values written inside the bracket become current together at endUpdates, so readers on
// other threads never see half a poll. Writing outside a bracket is a programming error
// (std::logic_error). Every member may be called from any thread.
class KRVNRendererDeviceState : public std::enable_shared_from_this<KRVNRendererDeviceState> {
public:
    KRVNRendererDeviceState() = default;
    KRVNRendererDeviceState(const KRVNRendererDeviceState&) = delete;
    KRVNRendererDeviceState& operator=(const KRVNRendererDeviceState&) = delete;

    // Current position information.
    int64_t currentTrack() const;
    std::string trackURI() const;
    std::string trackMetadata() const; // DIDL-Lite as received
    double trackDuration() const;      // seconds
    double trackPosition() const;      // seconds
    // Current transport information.
    KRVNRendererTransportState transportState() const;
    KRVNRendererTransportStatus transportStatus() const;
    int64_t playbackSpeed() const;
    // "PLAYING", "PAUSED", "STOPPED", "TRANSITIONING", "NOMEDIAPRESENT", "BUFFERING".
    std::string transportStateString() const;
    // The status text last made current, as the TV sent it; none before the first.
    std::optional<std::string> transportStatusString() const;

    // KRVNRendererTransportAction bits; Play until a TV reported otherwise.
    int transportActions() const { return transportActions_.load(); }
    // Whether the last endUpdates changed these.
    bool trackURIChanged() const { return trackURIChanged_.load(); }
    bool transportStateChanged() const { return transportStateChanged_.load(); }
    bool transportStatusChanged() const { return transportStatusChanged_.load(); }
    bool isBuffering() const { return isBuffering_.load(); }
    void setIsBuffering(bool value) { isBuffering_.store(value); }
    bool isUpdating() const { return isUpdating_.load(); }

    // The update bracket.
    void beginUpdates();
    void didReceiveTransportInfo(const std::string& state, const std::string& transportStatus, int64_t playbackSpeed);
    void didReceivePositionInfo(int64_t track, const std::string& trackURI, const std::string& trackMetadata,
                                double trackDuration, double trackPosition);
    // Comma-separated action names ("Play,Stop,Seek"), each compared exactly.
    void didReceiveTransportActions(const std::string& actions);
    // Closes the bracket and makes what it received current, with the change flags.
    void endUpdates();
    // Closes the bracket without making anything current; what it received stays
    // pending and becomes current with the next endUpdates unless overwritten.
    void abortUpdates();
    // endUpdates, then (for a non-empty name) posts that notification at once with this
    // object, when it is held by a std::shared_ptr, as the notification's object.
    void endUpdatesWithNotification(const std::string& notificationName);
    // Kept for the log of a poll; writes nothing.
    void printState() const {}

    static KRVNRendererTransportState transportStateFromString(const std::string& text);
    static KRVNRendererTransportStatus transportStatusFromString(const std::string& text);
    static int transportActionsFromString(const std::string& text);

private:
    struct PositionInfo {
        int64_t currentTrack = 0;
        std::string trackURI;
        std::string trackMetadata;
        double trackDuration = 0;
        double trackPosition = 0;
    };
    struct TransportInfo {
        KRVNRendererTransportState transportState = KRVNRendererTransportStateNoMediaPresent;
        KRVNRendererTransportStatus transportStatus = KRVNRendererTransportStatusOK;
        int64_t playbackSpeed = 0;
    };

    // Throws when no bracket is open.
    void requireUpdating() const;

    mutable std::recursive_mutex mutex_;
    PositionInfo position_;
    TransportInfo transport_;
    PositionInfo pendingPosition_;
    TransportInfo pendingTransport_;
    std::optional<std::string> transportStateText_;
    std::optional<std::string> transportStatusText_;
    std::optional<std::string> pendingStateText_;
    std::optional<std::string> pendingStatusText_;
    int pendingActions_ = 0;
    std::atomic<int> transportActions_{KRVNRendererTransportActionPlay};
    std::atomic<bool> isUpdating_{false};
    std::atomic<bool> isBuffering_{false};
    std::atomic<bool> trackURIChanged_{false};
    std::atomic<bool> transportStateChanged_{false};
    std::atomic<bool> transportStatusChanged_{false};
};
