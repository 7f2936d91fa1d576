#pragma once

// A scripted television behind the renderer's action road, the recorded services of the
// layers above the renderer, and a playback task standing in for the full one.
#include "KRVNCommon/KRVNAlertDelegate.h"
#include "KRVNDLNA/renderer/KRVNMediaRenderer.h"
#include "KRVNDLNA/renderer/KRVNMediaRendererTask.h"
#include "KRVNDLNA/renderer/KRVNRendererActions.h"
#include "KRVNDLNA/renderer/KRVNRendererServices.h"

#include "platform/NotificationCenter.h"

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tavtest {

// A DLNA television as the action layer would report it. Every action is written down
// ("Play", "SetVolume 0.5"); answers are delivered later on the main loop, like answers
// from the UPnP runtime's threads, unless the action is scripted to fail to be sent, to
// get no answer, or to get a UPnP fault.
class ScriptedTV : public KRVNRendererActions {
public:
    struct Fault {
        int code;
        std::string description;
    };

    bool SetAVTransportURI(const Device& device, const Task& task, const std::string& uri,
                           const std::string& metadata) override;
    bool Play(const Device& device, const Task& task) override;
    bool Stop(const Device& device, const Task& task) override;
    bool Pause(const Device& device, const Task& task) override;
    bool Seek(const Device& device, const Task& task, float position) override;
    bool GetTransportInfo(const Device& device, const Task& task) override;
    bool GetPositionInfo(const Device& device, const Task& task) override;
    bool GetMediaInfo(const Device& device, const Task& task) override;
    bool SetVolume(const Device& device, const Task& task, float volume) override;
    bool SetMute(const Device& device, const Task& task, bool mute) override;
    bool GetVolume(const Device& device, const Task& task) override;
    bool GetMute(const Device& device, const Task& task) override;
    bool GetProtocolInfo(const Device& device, const Task& task) override;

    std::vector<std::string> calls() const;
    size_t count(const std::string& action) const;
    void clearCalls();

    // Every action with its metadata and the main loop's clock when it was sent.
    struct Sent {
        std::string written;
        std::string metadata;
        int64_t atNanos = 0;
    };
    std::vector<Sent> sent() const;
    // Faults for the next calls of an action, one per call, before `faults` is asked.
    void queueFaults(const std::string& action, std::vector<Fault> next);

    // What the television reports.
    std::string transportState = "STOPPED";
    // The state a Play leads to.
    std::string playState = "PLAYING";
    std::string transportStatus = "OK";
    std::string trackURI;
    std::string trackMetadata;
    double trackDuration = 0;
    double trackPosition = 0;
    float volume = 0.25f;
    bool muted = false;
    // Scripted failures by action name ("Seek"). An unanswered action hears the UPnP
    // runtime's own time-out after 60 s.
    std::set<std::string> notSent;
    std::set<std::string> unanswered;
    std::map<std::string, Fault> faults;

private:
    bool act(const std::string& name, const std::string& written, const Task& task,
             std::function<void(KRVNRendererActionTask&)> answer);
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<Sent> sent_;
    std::map<std::string, std::vector<Fault>> queued_;
    std::string pendingMetadata_;
};

// What the renderer asked of the facade, the delegate, the proxy and the drivers.
class RecordingServices : public KRVNRendererServices {
public:
    void copyState(int32_t state) override { note("copyState " + std::to_string(state)); }
    bool updateTransportStatus(int32_t) override { return true; }
    bool playbackFailedWithError(int32_t code) override
    {
        note("playbackFailed " + std::to_string(code));
        return true;
    }
    bool playbackStartsAfresh() override
    {
        note("startsAfresh");
        return true;
    }
    void closeAllConnectionsFromHost(const std::string& host) override { note("closeProxy " + host); }
    void chromecastStop() override { note("castStop"); }
    void rokuStopMediaOnDevice(const Device&) override { note("rokuStop"); }
    void lgStopMediaOnDevice(const Device&) override { note("lgStop"); }
    void samsungStopMediaOnDevice(const Device&) override { note("samsungStop"); }
    void oonStopMediaOnDevice(const Device&) override { note("oonStop"); }
    bool clearPlaybackURL(const Device&) override
    {
        note("clearPlaybackURL");
        return true;
    }
    bool isRendererTestHost() const override { return testHost; }

    std::vector<std::string> events() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    size_t count(const std::string& event) const;
    bool testHost = false;

private:
    void note(const std::string& event)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// Alerts with their messages.
class AlertLog : public KRVNAlertDelegate {
public:
    std::optional<bool> showSDKAlertForType(int) override { return false; }
    bool respondsToAlertFromSDK() const override { return true; }
    void alertFromSDK(const std::string& title, const std::optional<std::string>& message, int type) override
    {
        std::lock_guard lock(mutex_);
        alerts_.push_back(std::to_string(type) + " " + title + " / " + message.value_or("(none)"));
    }
    std::vector<std::string> alerts() const
    {
        std::lock_guard lock(mutex_);
        return alerts_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> alerts_;
};

// Plays an item the plain way: SetAVTransportURI with the item's URI, then Play; ends when
// the renderer announces PLAYING (or when it finds itself invalid).
class TestPlaybackTask final : public KRVNMediaRendererTask {
public:
    TestPlaybackTask(const std::shared_ptr<KRVNMediaRenderer>& renderer, KRVNMediaRenderer::Item item, uint32_t flags);
    ~TestPlaybackTask() override;
    std::optional<int> taskType() const override { return TaskTypePlayback; }
    void start() override;
    void onSetAVTransportURIResult() override;
    void onPlayResult() override;
    uint32_t flags() const { return flags_; }

protected:
    const char* className() const override { return "TestPlaybackTask"; }

private:
    void stateChanged();
    KRVNMediaRenderer::Item item_;
    uint32_t flags_;
    platform::NotificationCenter::Registration watch_;
    std::atomic<bool> ended_{false};
};

} // namespace tavtest
