/*
 * Carries recorded PCM from the recorder's callback over a serial queue into an AAC encoder and on
 * to the output's handler. mutex_ guards the configuration and is released before encoding and
 * before a handler runs. Each stop advances generation_, and queued work carries the generation it
 * was made under, so work from an ended run drops itself. The recorder takes its settings at the
 * start, while the encoder and handlers are looked up again for each block.
 */
#include "engine/AudioCaptureSession.h"

#include "engine/AACEncoder.h"
#include "platform/PulseAudioRecorder.h"

AudioCaptureSession::AudioCaptureSession() = default;

// The recorder's callbacks and the queued tasks capture this, so recording ends and the queue is
// drained before the members go away.
AudioCaptureSession::~AudioCaptureSession()
{
    stopRunning();
    audioCaptureSerialQueue_.stop();
}

void AudioCaptureSession::addInput(const std::string& sourceName)
{
    std::lock_guard lock(mutex_);
    input_ = sourceName;
}

std::optional<std::string> AudioCaptureSession::input() const
{
    std::lock_guard lock(mutex_);
    return input_;
}

void AudioCaptureSession::removeAllInputs()
{
    std::lock_guard lock(mutex_);
    input_.reset();
}

bool AudioCaptureSession::addOutput(const OutputSettings& settings, SampleHandler onSample, DropHandler onDrop)
{
    auto encoder = std::make_shared<AACEncoder>(settings.sampleRate, settings.channels, settings.bitRate);
    std::lock_guard lock(mutex_);
    // On failure the previous output stays in place, as nothing has been assigned yet.
    if (!encoder->isOpen()) {
        error_ = encoder->error();
        return false;
    }
    settings_ = settings;
    encoder_ = std::move(encoder);
    onSample_ = std::move(onSample);
    onDrop_ = std::move(onDrop);
    return true;
}

bool AudioCaptureSession::hasOutput() const
{
    std::lock_guard lock(mutex_);
    return encoder_ != nullptr;
}

void AudioCaptureSession::removeAllOutputs()
{
    std::lock_guard lock(mutex_);
    settings_.reset();
    encoder_.reset();
    onSample_ = nullptr;
    onDrop_ = nullptr;
}

std::string AudioCaptureSession::error() const
{
    std::lock_guard lock(mutex_);
    return error_;
}

bool AudioCaptureSession::startRunning()
{
    // Ends an earlier run and advances generation_. It has to come before the lock, because
    // stopRunning() takes mutex_ itself.
    stopRunning();
    std::lock_guard lock(mutex_);
    const uint64_t generation = generation_.load();
    running_.store(true, std::memory_order_release);
    // Without an input or an output the session counts as running but records nothing; one added
    // later takes effect at the next startRunning().
    if (!input_ || !settings_) {
        return true;
    }
    const uint32_t channels = settings_->channels;
    auto recorder = std::make_unique<platform::PulseAudioRecorder>(*input_, settings_->sampleRate,
                                                                   static_cast<uint8_t>(channels));
    const bool started = recorder->start(
        [this, channels, generation](const int16_t* samples, size_t frames, uint64_t time) {
            // Off the sound server's thread at once: encoding runs on the capture queue.
            std::vector<int16_t> copy(samples, samples + frames * channels);
            // The task owns its copy of the samples, so it does not depend on the recorder's
            // buffer after the callback returns.
            audioCaptureSerialQueue_.async([this, copy = std::move(copy), time, generation]() mutable {
                encodeAndDeliver(std::move(copy), time, generation);
            });
        },
        [this, generation] {
            audioCaptureSerialQueue_.async([this, generation] {
                DropHandler onDrop;
                {
                    std::lock_guard lock(mutex_);
                    onDrop = onDrop_;
                }
                if (onDrop && generation == generation_.load() && isRunning()) {
                    onDrop();
                }
            });
        });
    if (!started) {
        error_ = recorder->error();
        return false;
    }
    recorder_ = std::move(recorder);
    return true;
}

void AudioCaptureSession::stopRunning()
{
    std::unique_ptr<platform::PulseAudioRecorder> recorder;
    {
        std::lock_guard lock(mutex_);
        // Moved out under the lock but stopped after it, so stop() runs without mutex_ held. A
        // second call finds null here and skips it.
        recorder = std::move(recorder_);
        running_.store(false, std::memory_order_release);
        generation_.fetch_add(1);
    }
    if (recorder) {
        recorder->stop();
    }
    // Work queued before the stop sees the new generation and does nothing; wait for the
    // task that may be running now.
    audioCaptureSerialQueue_.sync([] {});
}

void AudioCaptureSession::encodeAndDeliver(std::vector<int16_t> samples, uint64_t captureTime, uint64_t generation)
{
    std::shared_ptr<AACEncoder> encoder;
    SampleHandler onSample;
    {
        std::lock_guard lock(mutex_);
        // stopRunning() changes both values under this same mutex, so a block that gets past this
        // check was admitted before the stop, whose sync then waits for it.
        if (generation != generation_.load() || !running_.load()) {
            return;
        }
        // The shared pointer keeps the encoder alive if removeAllOutputs() resets the member
        // during encoding.
        encoder = encoder_;
        onSample = onSample_;
    }
    if (!encoder || !onSample) {
        return;
    }
    const size_t channels = encoder->formatDescription().channelsPerFrame;
    // The vector counts single values, so 2048 of them in stereo are 1024 frames.
    for (auto& frame : encoder->encode(samples.data(), samples.size() / channels, captureTime)) {
        AudioSampleBuffer buffer;
        buffer.presentationTimeNanos = frame.captureTime;
        buffer.formatDescription = encoder->formatDescription();
        buffer.blockBuffer = std::make_shared<const std::vector<uint8_t>>(std::move(frame.data));
        delivered_.fetch_add(1);
        onSample(buffer);
    }
}
