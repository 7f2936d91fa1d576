/*
 * Records system sound through one capture session and passes its encoded buffers to the handler.
 * A start creates the session, switches the output device, adds the input and output and then
 * runs; a stop ends the session and restores the device. The presence of the session object marks
 * that there is something to undo, so even a failed start is followed by a full stop. The mutex
 * guards the session, while the running flag is atomic and read without it.
 */
#include "engine/SystemSoundCapture.h"

#include "KRVNCommon/KRVNLog.h"
#include "engine/AudioDriverManager.h"

SystemSoundCapture::SystemSoundCapture(AudioDriverManager& audioDriverManager, SampleHandler handler)
    : audioDriverManager_(audioDriverManager), handler_(std::move(handler))
{
}

// The sample callback captures this, so the capture must end before the handler and the mutex are
// destroyed.
SystemSoundCapture::~SystemSoundCapture() { stopAudioCapture(); }

bool SystemSoundCapture::startAudioCapture()
{
    std::lock_guard lock(mutex_);
    KRVNLog(this, "Start audio capture configuration");
    // Created before the device is switched: stopAudioCapture() returns early without a session
    // and would leave the output switched.
    audioCaptureSession_ = std::make_unique<AudioCaptureSession>();
    auto& session = *audioCaptureSession_;

    bool haveInput = false;
    if (audioDriverManager_.configureSystemAudioOutputDevice()) {
        const auto device = audioDriverManager_.currentAVCaptureDevice();
        if (device && audioDriverManager_.isCaptureDeviceConnected(*device)) {
            session.addInput(*device);
            haveInput = true;
        }
    }
    if (!haveInput) {
        KRVNLog(this, "WARNING: Audio is enabled but the device is not present or connected. Proceeding without audio!");
    }

    const bool outputAdded = session.addOutput(
        AudioCaptureSession::OutputSettings{}, [this](const AudioSampleBuffer& buffer) { handler_(buffer); },
        [this] { KRVNLog(this, "WARNING: Audio grabber dropped an audio sample buffer!"); });
    if (!outputAdded) {
        KRVNLog(this, "The AAC output cannot be made: {}", session.error());
        KRVNLog(this, "WARNING: Audio capture failed. Proceeding without audio!");
        // The session object is kept, so a later stop still restores the output; running_ is not
        // set on this path.
        session.removeAllInputs();
        return false;
    }
    if (!session.startRunning()) {
        // The device went between the check and the start: the session runs without it.
        KRVNLog(this, "The sound device cannot be recorded: {}", session.error());
        KRVNLog(this, "WARNING: Audio is enabled but the device is not present or connected. Proceeding without audio!");
        session.removeAllInputs();
        session.startRunning();
    }
    running_ = true;
    KRVNLog(this, "Audio capture configured successfully");
    return true;
}

void SystemSoundCapture::stopAudioCapture()
{
    std::lock_guard lock(mutex_);
    if (!audioCaptureSession_) {
        return;
    }
    KRVNLog(this, "Stop audio capture");
    audioCaptureSession_->stopRunning();
    audioCaptureSession_->removeAllInputs();
    audioCaptureSession_->removeAllOutputs();
    audioCaptureSession_.reset();
    running_ = false;
    audioDriverManager_.restoreSystemAudioOutputDevice();
    KRVNLog(this, "Audio capture stopped");
}

bool SystemSoundCapture::hasAudioInput() const
{
    std::lock_guard lock(mutex_);
    return audioCaptureSession_ && audioCaptureSession_->isRunning() && audioCaptureSession_->input().has_value();
}

uint64_t SystemSoundCapture::deliveredSampleBuffers() const
{
    std::lock_guard lock(mutex_);
    // The count lives in the session object, so it reads 0 again after a stop.
    return audioCaptureSession_ ? audioCaptureSession_->deliveredSampleBuffers() : 0;
}
