#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class KRVNControlledRenderer;

// The face of a renderer task that waits for the answer of a UPnP AV action: the action
// layer delivers each answer, fault or time-out of an action it sent for the task here.
// The renderer's tasks implement it. Calls arrive on the UPnP runtime's threads; a task
// moves to the main thread itself where it needs to.
//
// The action layer never keeps a task alive: a task released before its answer arrives
// simply hears nothing.
class KRVNRendererActionTask {
public:
    virtual ~KRVNRendererActionTask() = default;

    // The task's kind (0: the polling task, whose answers are not logged); none for an
    // object that does not answer it, whose answers are dropped.
    virtual std::optional<int> taskType() const = 0;
    // False once the task was invalidated; its successful answers then go to handleTaskInvalid.
    virtual bool isValid() const = 0;
    // The renderer the task works for (asked for its workarounds); may be null.
    virtual std::shared_ptr<KRVNControlledRenderer> mediaRenderer() const = 0;
    virtual void setActionFailureCount(int count) = 0;
    // One line for the log.
    virtual std::string description() const = 0;

    // The action got no answer in time.
    virtual void handleTimeout() = 0;
    // A UPnP fault (its code, 0 when the answer carried none) or another failed exchange.
    virtual void handleError(int code, const std::string& description) = 0;
    // An answer with missing or unreadable arguments (code -1, the action's name).
    virtual void handleActionResponseError(int code, const std::string& description) = 0;
    // A successful answer for a task that was invalidated meanwhile.
    virtual void handleTaskInvalid() = 0;

    // Results. A task that does not wait for an action's answer ignores it.
    virtual void onSetAVTransportURIResult() {}
    virtual void onPlayResult() {}
    virtual void onPauseResult() {}
    virtual void onStopResult() {}
    virtual void onSeekResult() {}
    virtual void onSetMuteResult() {}
    virtual void onSetVolumeResult() {}
    virtual void onGetTransportInfoResult(const std::string& state, const std::string& status, int64_t playbackSpeed)
    {
        (void)state;
        (void)status;
        (void)playbackSpeed;
    }
    virtual void onGetPositionInfoResult(uint32_t track, const std::string& trackURI, const std::string& trackMetadata,
                                         double trackDuration, double trackPosition)
    {
        (void)track;
        (void)trackURI;
        (void)trackMetadata;
        (void)trackDuration;
        (void)trackPosition;
    }
    virtual void onGetMediaInfoResultCurrentURI(const std::string& currentURI, const std::string& currentMetadata)
    {
        (void)currentURI;
        (void)currentMetadata;
    }
    virtual void onGetCurrentTransportActionsResult() {}
    virtual void onGetMuteResult(bool mute) { (void)mute; }
    virtual void onGetVolumeResult(float volume) { (void)volume; }
};
