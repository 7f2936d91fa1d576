#pragma once

#include "platform/PulseAudioContext.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A sound output of the sound server (a sink).
struct AudioSinkInfo {
    uint32_t index = 0;
    std::string name;        // stable identifier, e.g. "KorvaneTV_Audio"
    std::string description; // the name people see, e.g. "KorvaneTV Audio"
    std::string monitorSourceName;
    bool mute = false;
    double volume = 0; // average over the channels; 1.0 = 100 %
};

// A sound input of the sound server (a source); a sink's monitor is one too.
struct AudioSourceInfo {
    uint32_t index = 0;
    std::string name;
    std::string description;
    std::string monitorOfSinkName; // empty unless the source is a sink's monitor
    bool mute = false;
    double volume = 0;
};

// The sound server's outputs and inputs: listing them, the default output, mute and
// volume. Connects on first use; after a failed or lost connection it tries again on a
// later call, at most once per kRetryInterval, so callers that ask often while no server
// runs cost nothing. Every call waits at most the time limit. Thread-safe.
class PulseAudioDevices {
public:
    static constexpr std::chrono::milliseconds kRetryInterval{2000};

    explicit PulseAudioDevices(std::chrono::milliseconds timeout = PulseAudioContext::kDefaultTimeout);
    ~PulseAudioDevices();
    PulseAudioDevices(const PulseAudioDevices&) = delete;
    PulseAudioDevices& operator=(const PulseAudioDevices&) = delete;

    // Whether a server answers (connecting when needed).
    bool isConnected();
    // Why the last connection attempt or request failed.
    std::string lastError() const;

    // None when the server cannot be asked.
    std::optional<std::vector<AudioSinkInfo>> sinks();
    std::optional<std::vector<AudioSourceInfo>> sources();
    std::optional<std::string> defaultSinkName();

    bool setDefaultSink(const std::string& name);
    bool setSinkMute(const std::string& name, bool mute);
    bool setSinkVolume(const std::string& name, double volume);
    bool setSourceMute(const std::string& name, bool mute);
    bool setSourceVolume(const std::string& name, double volume);

private:
    // The connection, made or remade when due; null when none is up.
    PulseAudioContext* connection();
    bool performSuccess(const std::function<pa_operation*(pa_context*, void* userdata)>& start);

    const std::chrono::milliseconds timeout_;
    mutable std::mutex mutex_;
    std::unique_ptr<PulseAudioContext> context_;
    uint64_t lastAttemptNanos_ = 0;
    bool attempted_ = false;
    std::string lastError_;
};

} // namespace platform
