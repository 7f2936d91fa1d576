#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

struct pa_stream;

namespace platform {

class PulseAudioContext;

// Records one source of the sound server (for system sound: a sink's monitor) as
// interleaved signed 16-bit PCM at a fixed rate and channel count; the server converts.
// Each piece of sound comes with the host-clock time (Clock::host()) of its first sample:
// the times run on by the sample count, so that the sound's timeline has no gaps while no
// sound is lost, and are re-anchored to the clock only when they drift from it by more than
// kMaximumDriftNanos (the source was suspended or sound was lost). Smaller irregularities of
// delivery (the server hands over several pieces at once, or pauses briefly) do not move them.
class PulseAudioRecorder {
public:
    // Runs on the sound server's thread; `frames` frames of `channels` samples each.
    using DataHandler = std::function<void(const int16_t* samples, size_t frames, uint64_t hostTimeNanos)>;
    // Runs on the sound server's thread when recorded sound was lost (an overflow or a hole).
    using LossHandler = std::function<void()>;

    // Re-anchor the sample times when they differ from the clock by more than this.
    static constexpr uint64_t kMaximumDriftNanos = 250'000'000;

    PulseAudioRecorder(std::string sourceName, uint32_t sampleRate, uint8_t channels,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
    ~PulseAudioRecorder();
    PulseAudioRecorder(const PulseAudioRecorder&) = delete;
    PulseAudioRecorder& operator=(const PulseAudioRecorder&) = delete;

    // Connects and waits (within the time limit) until the source records. False, with the
    // reason in error(), when the server or the source is missing.
    bool start(DataHandler onData, LossHandler onLoss);
    // Stops recording; no handler runs after it returns. Idempotent.
    void stop();
    bool isRunning() const;
    std::string error() const;

    const std::string& sourceName() const { return sourceName_; }

private:
    static void streamStateChanged(pa_stream* stream, void* userdata);
    static void readable(pa_stream* stream, size_t bytes, void* userdata);
    static void overflowed(pa_stream* stream, void* userdata);
    uint64_t timeOfFirstSample(size_t frames);

    const std::string sourceName_;
    const uint32_t sampleRate_;
    const uint8_t channels_;
    const std::chrono::milliseconds timeout_;
    std::unique_ptr<PulseAudioContext> context_;
    pa_stream* stream_ = nullptr;
    DataHandler onData_;
    LossHandler onLoss_;

    // Sample clock, used only on the server's thread.
    uint64_t anchorNanos_ = 0;
    uint64_t framesSinceAnchor_ = 0;
    bool anchored_ = false;

    mutable std::mutex mutex_;
    std::condition_variable stateChanged_;
    int streamState_ = 0; // pa_stream_state_t
    bool running_ = false;
    std::string error_;
};

} // namespace platform
