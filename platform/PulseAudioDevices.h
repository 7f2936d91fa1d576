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

// A module loaded in the sound server (a null sink is one).
struct AudioModuleInfo {
    uint32_t index = 0;
    std::string name;     // e.g. "module-null-sink"
    std::string argument; // as it was given at loading
};

// The sound server's outputs and inputs: listing them, the default output, mute and
// volume, and the modules that make outputs. Connects on first use; after a failed or lost connection it tries again on a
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
    // The server's name and version, e.g. "pulseaudio 16.1" or
    // "PulseAudio (on PipeWire 0.3.65) 15.0.0".
    std::optional<std::string> serverDescription();
    std::optional<std::vector<AudioModuleInfo>> modules();

    bool setDefaultSink(const std::string& name);
    bool setSinkMute(const std::string& name, bool mute);
    bool setSinkVolume(const std::string& name, double volume);
    bool setSourceMute(const std::string& name, bool mute);
    bool setSourceVolume(const std::string& name, double volume);
    // Loads a module with its argument; its index, or none (the reason in lastError()).
    std::optional<uint32_t> loadModule(const std::string& name, const std::string& argument);
    bool unloadModule(uint32_t index);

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
