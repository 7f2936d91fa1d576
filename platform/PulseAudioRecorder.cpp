/*
 * Records a PulseAudio source and hands each piece of sound to a handler with the time of its
 * first sample. start() connects, creates the stream and waits for it to become ready, while the
 * library's thread reports state changes, data and overflows through the static callbacks. Stream
 * calls run under the connection's lock, while mutex_ guards the state and error text shared with
 * callers. Where both are needed the connection's lock comes first, so mutex_ must not be held
 * when withLock() is called. stop() undoes everything and also cleans up after a failed start.
 */
#include "platform/PulseAudioRecorder.h"

#include "platform/Clock.h"
#include "platform/PulseAudioContext.h"

#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>

namespace platform {

PulseAudioRecorder::PulseAudioRecorder(std::string sourceName, uint32_t sampleRate, uint8_t channels,
                                       std::chrono::milliseconds timeout)
    : sourceName_(std::move(sourceName)), sampleRate_(sampleRate), channels_(channels), timeout_(timeout)
{
}

PulseAudioRecorder::~PulseAudioRecorder() { stop(); }

bool PulseAudioRecorder::start(DataHandler onData, LossHandler onLoss)
{
    stop();
    auto context = std::make_unique<PulseAudioContext>("KorvaneTV capture", timeout_);
    if (!context->isConnected()) {
        std::lock_guard lock(mutex_);
        error_ = context->error();
        return false;
    }
    // No stream exists yet, so no callback can run, and the handlers and the sample clock can be
    // set without a lock.
    onData_ = std::move(onData);
    onLoss_ = std::move(onLoss);
    anchored_ = false;
    framesSinceAnchor_ = 0;
    {
        std::lock_guard lock(mutex_);
        streamState_ = PA_STREAM_UNCONNECTED;
        error_.clear();
    }

    bool connected = false;
    context->withLock([&](pa_context* c) {
        const pa_sample_spec spec{PA_SAMPLE_S16LE, sampleRate_, channels_};
        stream_ = pa_stream_new(c, "KorvaneTV system sound", &spec, nullptr);
        if (!stream_) {
            std::lock_guard lock(mutex_);
            error_ = pa_strerror(pa_context_errno(c));
            return;
        }
        // The callbacks are set before connecting, so that no state change or first piece of sound
        // is missed.
        pa_stream_set_state_callback(stream_, &PulseAudioRecorder::streamStateChanged, this);
        pa_stream_set_read_callback(stream_, &PulseAudioRecorder::readable, this);
        pa_stream_set_overflow_callback(stream_, &PulseAudioRecorder::overflowed, this);
        // About 20 ms per piece: short enough for the stream, long enough to be cheap.
        pa_buffer_attr attributes;
        // The value -1 leaves a field to the server's default; for recording, fragsize is the one
        // that sets the size of the pieces.
        attributes.maxlength = attributes.tlength = attributes.prebuf = attributes.minreq = static_cast<uint32_t>(-1);
        // At 48000 Hz with two channels, 20 ms are 960 frames of 4 bytes, thus 3840 bytes.
        attributes.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(20'000, &spec));
        // The first flag lets the server adjust the source's latency to the wanted piece size. The
        // second keeps the stream on its source, so it cannot be moved to another input while
        // recording.
        const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
        if (pa_stream_connect_record(stream_, sourceName_.c_str(), &attributes, flags) < 0) {
            std::lock_guard lock(mutex_);
            error_ = pa_strerror(pa_context_errno(c));
            return;
        }
        connected = true;
    });
    // Stored even when the stream could not connect, because stop() needs the context to release a
    // stream that was already created.
    context_ = std::move(context);
    if (connected) {
        std::unique_lock lock(mutex_);
        // Waits outside the connection's lock, so the library's thread can deliver the state. A
        // state reached before the wait began counts too, as the predicate is checked first.
        const bool settled = stateChanged_.wait_for(lock, timeout_, [this] {
            return streamState_ == PA_STREAM_READY || streamState_ == PA_STREAM_FAILED ||
                   streamState_ == PA_STREAM_TERMINATED;
        });
        running_ = settled && streamState_ == PA_STREAM_READY;
        // A text set by streamStateChanged() is more exact and is kept.
        if (!running_ && error_.empty()) {
            error_ = settled ? "the sound server refused to record \"" + sourceName_ + "\""
                             : "the sound server did not start recording within the time limit";
        }
        if (running_) {
            return true;
        }
    }
    // Releases the stream and the connection but leaves error_ for the caller to read.
    stop();
    return false;
}

void PulseAudioRecorder::stop()
{
    if (context_) {
        // The callbacks are removed under the lock before the stream is released, and the stream
        // goes before its context. Only then are the handlers cleared, when nothing can call them
        // any more.
        context_->withLock([this](pa_context*) {
            if (stream_) {
                pa_stream_set_state_callback(stream_, nullptr, nullptr);
                pa_stream_set_read_callback(stream_, nullptr, nullptr);
                pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
                pa_stream_disconnect(stream_);
                pa_stream_unref(stream_);
                stream_ = nullptr;
            }
        });
        context_.reset();
    }
    onData_ = nullptr;
    onLoss_ = nullptr;
    std::lock_guard lock(mutex_);
    running_ = false;
}

bool PulseAudioRecorder::isRunning() const
{
    std::lock_guard lock(mutex_);
    // The stream state follows the server, so a stream that fails later reads as not running even
    // before stop() is called.
    return running_ && streamState_ == PA_STREAM_READY;
}

std::string PulseAudioRecorder::error() const
{
    std::lock_guard lock(mutex_);
    return error_;
}

void PulseAudioRecorder::streamStateChanged(pa_stream* stream, void* userdata)
{
    auto* self = static_cast<PulseAudioRecorder*>(userdata);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    std::lock_guard lock(self->mutex_);
    self->streamState_ = state;
    if (state == PA_STREAM_FAILED) {
        self->error_ = pa_strerror(pa_context_errno(pa_stream_get_context(stream)));
    }
    self->stateChanged_.notify_all();
}

// Call it once per piece and in order, as it advances the sample clock. At 48000 Hz, 4800 frames
// after the anchor give a counted time of anchor + 100 ms. If the clock suggests anchor + 130 ms,
// the 30 ms are ignored and the counted time is returned; at anchor + 400 ms the drift of 300 ms
// exceeds the limit and the clock's time becomes the new anchor.
uint64_t PulseAudioRecorder::timeOfFirstSample(size_t frames)
{
    // A piece arrives as soon as the server has it: its first sample is its length old. (The
    // latency the server reports for a sink's monitor is the sink's playback delay, which
    // lies ahead of the moment the sound was played to it, so it is not used here.)
    const uint64_t now = Clock::host().nowNanos();
    const uint64_t duration = frames * 1'000'000'000ull / sampleRate_;
    const uint64_t measured = now > duration ? now - duration : 0;
    const uint64_t counted = anchorNanos_ + framesSinceAnchor_ * 1'000'000'000ull / sampleRate_;
    // The times are unsigned, so the smaller is taken from the larger.
    const uint64_t drift = measured > counted ? measured - counted : counted - measured;
    if (!anchored_ || drift > kMaximumDriftNanos) {
        anchored_ = true;
        anchorNanos_ = measured;
        framesSinceAnchor_ = 0;
    }
    const uint64_t time = anchorNanos_ + framesSinceAnchor_ * 1'000'000'000ull / sampleRate_;
    framesSinceAnchor_ += frames;
    return time;
}

void PulseAudioRecorder::readable(pa_stream* stream, size_t, void* userdata)
{
    auto* self = static_cast<PulseAudioRecorder*>(userdata);
    const size_t frameBytes = sizeof(int16_t) * self->channels_;
    for (;;) {
        const void* data = nullptr;
        size_t bytes = 0;
        // Zero bytes mean that the buffer is empty and there is nothing to drop. The loop takes
        // all waiting pieces, as one callback may stand for several.
        if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) {
            return;
        }
        if (!data) {
            // A hole: sound was lost. The next piece re-anchors its time.
            if (self->onLoss_) {
                self->onLoss_();
            }
        } else if (self->onData_) {
            const size_t frames = bytes / frameBytes;
            if (frames > 0) {
                // The samples belong to the library until the drop below, so a handler that keeps
                // them must copy them.
                self->onData_(static_cast<const int16_t*>(data), frames, self->timeOfFirstSample(frames));
            }
        }
        // A hole must be dropped like data, or the next peek would return it again.
        pa_stream_drop(stream);
    }
}

void PulseAudioRecorder::overflowed(pa_stream*, void* userdata)
{
    auto* self = static_cast<PulseAudioRecorder*>(userdata);
    if (self->onLoss_) {
        self->onLoss_();
    }
}

} // namespace platform
