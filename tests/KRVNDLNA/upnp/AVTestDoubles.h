/*
 * Test doubles for the device layer that turn calls into short event texts, which a test then
 * compares. Each double overrides an interface, answers from values the test has set, and adds its
 * texts to an EventLog. The fake renderer writes to a log owned by the test, so several renderers
 * can share one sequence, while the task, registries and alerts each carry their own. Only the
 * logs are locked; flags and lookup tables are plain members, so set them before other threads use
 * the double.
 */
#pragma once

#include "KRVNCommon/KRVNAlertDelegate.h"
#include "tests/support/FeatureSwitches.h"
#include "KRVNDLNA/upnp/KRVNControlledRenderer.h"
#include "KRVNDLNA/upnp/KRVNDriverRegistries.h"
#include "KRVNDLNA/upnp/KRVNRendererActionTask.h"
#include "KRVNModel/FeatureProtocol.h"
#include "KRVNModel/KRVNRendererDevice.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace tavtest {

// A thread-safe list of event texts.
class EventLog {
public:
    void add(std::string event)
    {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    // Returns a copy made under the lock, so a test can walk the result while other threads go on
    // adding.
    std::vector<std::string> all() const
    {
        std::lock_guard lock(mutex_);
        return events_;
    }
    size_t count(const std::string& event) const
    {
        std::lock_guard lock(mutex_);
        // Counts exact matches of the whole text, so "play" does not count "play 1".
        return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
    }
    std::string last() const
    {
        std::lock_guard lock(mutex_);
        // An empty log gives "", because back() on an empty vector is undefined. Use empty() to
        // tell this from a recorded empty text.
        return events_.empty() ? "" : events_.back();
    }
    bool empty() const
    {
        std::lock_guard lock(mutex_);
        return events_.empty();
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

private:
    // Mutable so that the const readers can lock it too.
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

// A renderer standing in for the renderer control: records what the wrapper asks of it.
class FakeRenderer : public KRVNControlledRenderer {
public:
    // The log is kept by reference and must outlive the renderer. The device must not be null,
    // since note() dereferences it for every event.
    FakeRenderer(std::shared_ptr<KRVNRendererDevice> device, EventLog& log, std::set<std::string> workarounds = {})
        : device_(std::move(device)), log_(log), workarounds_(std::move(workarounds))
    {
    }
    std::shared_ptr<KRVNRendererDevice> rendererDevice() const override { return device_; }
    bool isFinishing() const override { return finishing_; }
    // As the renderer's: a finishing renderer is not finished again.
    void finish() override
    {
        if (finishing_) return;
        finishing_ = true;
        note("finish");
    }
    // Shares finishing_ with finish(), so whichever runs first wins: after finish() this returns
    // null and logs nothing, and after a hand-over finish() does nothing. The playlist is returned
    // but also kept, so playlist() still gives it afterwards.
    std::shared_ptr<KRVNMediaPlayList> handOver() override
    {
        if (finishing_) return nullptr;
        finishing_ = true;
        note("hand over");
        return playlist_;
    }
    void initRenderer(bool silent) override { note(silent ? "init silent" : "init"); }
    bool isWorkaroundEnabled(const std::string& name) const override { return workarounds_.count(name) > 0; }
    std::shared_ptr<KRVNMediaPlayList> playlist() const override { return playlist_; }
    void setPlaylist(std::shared_ptr<KRVNMediaPlayList> playlist) override
    {
        playlist_ = std::move(playlist);
        note("setPlaylist");
    }
    void haltPlayback() override { note("halt"); }
    // Only the flags reach the log; the item and the options are dropped, so a test cannot check
    // them here.
    void addPlaybackTask(std::shared_ptr<KRVNMediaItem>, int flags, std::shared_ptr<KRVNPlaybackOptions>) override
    {
        note("play " + std::to_string(flags));
    }
    void addPauseTask() override { note("pause"); }
    void addSeekTask(double seconds) override { note(fmt::format("seek {}", seconds)); }
    void stopRenderer() override { note("stop"); }
    bool stopWithLogo() override
    {
        note("stopWithLogo");
        return true;
    }
    void resetRenderer() override { note("reset"); }

private:
    // The friendly name in front tells renderers apart in a shared log: pausing a device named
    // "TV" gives "TV: pause", and one without a name gives "?: pause".
    void note(const std::string& what) { log_.add(device_->friendlyName().value_or("?") + ": " + what); }
    std::shared_ptr<KRVNRendererDevice> device_;
    EventLog& log_;
    std::set<std::string> workarounds_;
    bool finishing_ = false;
    std::shared_ptr<KRVNMediaPlayList> playlist_;
};

// A renderer task that writes down every answer it hears.
class RecordingTask : public KRVNRendererActionTask {
public:
    explicit RecordingTask(int type = 1, std::shared_ptr<KRVNControlledRenderer> renderer = nullptr)
        : type_(type), renderer_(std::move(renderer))
    {
    }
    std::optional<int> taskType() const override { return type_; }
    // Answers from the public flag, so a test can make the task invalid at any point while it is
    // in use.
    bool isValid() const override { return valid; }
    std::shared_ptr<KRVNControlledRenderer> mediaRenderer() const override { return renderer_; }
    void setActionFailureCount(int count) override { failures = count; }
    std::string description() const override { return "RecordingTask"; }
    void handleTimeout() override { log.add("timeout"); }
    void handleError(int code, const std::string& text) override { log.add(fmt::format("error {} {}", code, text)); }
    void handleActionResponseError(int code, const std::string& text) override
    {
        log.add(fmt::format("responseError {} {}", code, text));
    }
    void handleTaskInvalid() override { log.add("invalid"); }
    void onSetAVTransportURIResult() override { log.add("setURI"); }
    void onPlayResult() override { log.add("play"); }
    void onPauseResult() override { log.add("pause"); }
    void onStopResult() override { log.add("stop"); }
    void onSeekResult() override { log.add("seek"); }
    void onSetMuteResult() override { log.add("setMute"); }
    void onSetVolumeResult() override { log.add("setVolume"); }
    void onGetTransportInfoResult(const std::string& state, const std::string& status, int64_t speed) override
    {
        // The parts are joined by single spaces, so "PLAYING", "OK" and 1 give "transport PLAYING
        // OK 1". An empty part leaves two spaces in a row.
        log.add(fmt::format("transport {} {} {}", state, status, speed));
    }
    void onGetPositionInfoResult(uint32_t track, const std::string& uri, const std::string& metadata, double duration,
                                 double position) override
    {
        log.add(fmt::format("position {} {} {} {} {}", track, uri, metadata, duration, position));
    }
    void onGetMuteResult(bool mute) override { log.add(fmt::format("mute {}", mute)); }
    void onGetVolumeResult(float volume) override { log.add(fmt::format("volume {}", volume)); }

    EventLog log;
    bool valid = true;
    // Starts at -1 so that a count set to 0 can be told from one that was never set.
    int failures = -1;

private:
    int type_;
    std::shared_ptr<KRVNControlledRenderer> renderer_;
};

class TestFeatures : public tavtest::FeatureSwitches {};

// Registries of the other families that write down what they are asked; aliases and
// support come from tables of the test.
class RecordingRegistries : public KRVNDriverRegistries {
public:
    std::shared_ptr<FeatureProtocol> features() const override { return switches; }
    bool isMediaRendererSupported(const Device& device) override
    {
        const std::string name = device->friendlyName().value_or("");
        // The alias is set as a side effect, before the support answer and also for unsupported
        // devices. A name without an entry leaves the device's alias as it was.
        if (auto alias = aliases.find(name); alias != aliases.end()) device->setAlias(alias->second);
        return unsupported.count(name) == 0;
    }
    bool isWorkaroundEnabled(const Device& device, const std::string& name) override
    {
        // Looks up by alias, not friendly name, so an alias from the table counts only once
        // isMediaRendererSupported() has run for the device. Alias "tv" and name "x" look up
        // "tv:x"; without an alias the key is ":x".
        return workarounds.count(device->alias().value_or("") + ":" + name) > 0;
    }
    void logRemoteEvent(const std::string&, const std::string& type) override { log.add("remote " + type); }
    void fireTVAddFireTVDialDevice(const Device& device) override { log.add("firetv " + name(device)); }
    bool fireTVIsFireTVDialDeviceUUID(const std::string& uuid) override { return fireTVDialUuids.count(uuid) > 0; }
    void rokuAddRokuDevice(const Device& device) override { log.add("roku " + name(device)); }
    void rokuResetDeviceList() override { log.add("roku reset"); }
    void dialAddDialDevice(const Device& device) override { log.add("dial " + name(device)); }
    void chromecastReloadChromecastDevice() override { log.add("cast reload"); }

    static std::string name(const Device& device) { return device->friendlyName().value_or("?"); }

    // features() hands out this same object each time, so a switch changed here is also seen by
    // code that already holds the pointer.
    std::shared_ptr<TestFeatures> switches = std::make_shared<TestFeatures>();
    std::map<std::string, std::string> aliases;   // friendly name → alias
    std::set<std::string> unsupported;            // friendly names
    std::set<std::string> workarounds;            // "alias:name"
    std::set<std::string> fireTVDialUuids;
    EventLog log;
};

// Collects the alerts the device layer raises.
class RecordingAlerts : public KRVNAlertDelegate {
public:
    std::optional<bool> showSDKAlertForType(int) override { return false; }
    bool respondsToAlertFromSDK() const override { return true; }
    void alertFromSDK(const std::string& title, const std::optional<std::string>&, int type) override
    {
        // Logs the type before the title, as in "2 Title"; the optional text is left out.
        log.add(fmt::format("{} {}", type, title));
    }
    EventLog log;
};

} // namespace tavtest
