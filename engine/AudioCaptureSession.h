#pragma once

#include "engine/AudioSampleBuffer.h"
#include "platform/SerialQueue.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

class AACEncoder;
namespace platform {
class PulseAudioRecorder;
}

// A capture session for sound: one input (a source of the sound server, for system sound the
// virtual device's monitor) and one output that encodes what the input records to AAC and
// hands each frame, as an AudioSampleBuffer stamped with the host-clock time of its first
// sample, to the output's handler on the queue "KorvaneTVAudioCaptureSerialQueue".
// A session without an input runs and delivers nothing.
class AudioCaptureSession {
public:
    using SampleHandler = std::function<void(const AudioSampleBuffer&)>;
    // Recorded sound was lost before it reached the encoder.
    using DropHandler = std::function<void()>;

    struct OutputSettings {
        uint32_t sampleRate = 44'100;
        uint32_t channels = 2;
        uint32_t bitRate = 128'000; // constant
    };

    AudioCaptureSession();
    ~AudioCaptureSession();
    AudioCaptureSession(const AudioCaptureSession&) = delete;
    AudioCaptureSession& operator=(const AudioCaptureSession&) = delete;

    // The input: the name of a source of the sound server. Recorded from startRunning() on.
    void addInput(const std::string& sourceName);
    std::optional<std::string> input() const;
    void removeAllInputs();

    // The AAC output. False when the encoder cannot be made with these settings.
    bool addOutput(const OutputSettings& settings, SampleHandler onSample, DropHandler onDrop);
    bool hasOutput() const;
    void removeAllOutputs();

    // Starts recording the input (when there is one). False, with the reason in error(), when
    // the input cannot be recorded; the session then runs without it.
    bool startRunning();
    // Stops recording; no handler runs after it returns. Idempotent.
    void stopRunning();
    bool isRunning() const { return running_.load(std::memory_order_acquire); }
    std::string error() const;

    // Sample buffers handed out so far.
    uint64_t deliveredSampleBuffers() const { return delivered_.load(); }

private:
    void encodeAndDeliver(std::vector<int16_t> samples, uint64_t captureTime, uint64_t generation);

    mutable std::mutex mutex_;
    std::optional<std::string> input_;
    std::optional<OutputSettings> settings_;
    std::shared_ptr<AACEncoder> encoder_; // used on the queue only while running
    SampleHandler onSample_;
    DropHandler onDrop_;
    std::unique_ptr<platform::PulseAudioRecorder> recorder_;
    std::string error_;
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> generation_{0}; // a stop makes work queued before it stale
    std::atomic<uint64_t> delivered_{0};
    platform::SerialQueue audioCaptureSerialQueue_{"KorvaneTVAudioCaptureSerialQueue"};
};
