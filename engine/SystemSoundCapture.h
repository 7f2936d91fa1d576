#pragma once

#include "engine/AudioCaptureSession.h"
#include "engine/AudioSampleBuffer.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

class AudioDriverManager;

// The sound side of the capture engine: starting and stopping the capture of system sound for
// a session. Starting switches the default output to the virtual device, records its monitor,
// encodes AAC (44,100 Hz, stereo, constant bit rate) and hands each frame to the handler on
// the capture queue; stopping ends the capture and switches the output back. A missing or
// unusable virtual device only logs and proceeds without an input; the session's audio
// manager then fills the track with silence.
//
// The capture engine owns one, calls startAudioCapture() on its start road when system sound
// is enabled and stopAudioCapture() whenever it stops, under its own lock.
class SystemSoundCapture {
public:
    using SampleHandler = std::function<void(const AudioSampleBuffer&)>;

    SystemSoundCapture(AudioDriverManager& audioDriverManager, SampleHandler handler);
    ~SystemSoundCapture();
    SystemSoundCapture(const SystemSoundCapture&) = delete;
    SystemSoundCapture& operator=(const SystemSoundCapture&) = delete;

    // False only when the AAC output cannot be made (the engine's error 107); a missing device
    // is not a failure.
    bool startAudioCapture();
    // Idempotent; restores the output whenever a start had begun.
    void stopAudioCapture();

    bool isAudioCaptureSerialQueueRunning() const { return running_.load(); }
    // Whether the running capture records a device (false: the session carries silence).
    bool hasAudioInput() const;
    uint64_t deliveredSampleBuffers() const;

private:
    AudioDriverManager& audioDriverManager_;
    SampleHandler handler_;
    mutable std::mutex mutex_;
    std::unique_ptr<AudioCaptureSession> audioCaptureSession_;
    std::atomic<bool> running_{false};
};
