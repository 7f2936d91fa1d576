/*
 * Turns captured sound, linear PCM or generated silence into ADTS-framed AAC and hands each frame,
 * with its presentation time, to the muxer or the transport-stream packer. Captured samples come
 * in on the caller's thread, while a run that reschedules itself on the serial queue makes
 * silence, fills gaps or drains the PCM blocks. Both roads meet in deliverAudioAACData, which
 * drops, holds or stamps a frame. gapMutex_ guards the gap filler's times, pcmMutex_ the PCM
 * blocks and heldMutex_, taken last, the waiting frames. Once stopOperation has set its flag, new
 * frames are dropped and the next run ends the chain.
 */
#include "engine/AudioManager.h"

#include "KRVNCommon/KRVNLog.h"
#include "engine/AACEncoder.h"
#include "engine/PCMDataBuffer.h"
#include "engine/AudioDataChunkReceiver.h"
#include "engine/MPEG2TSDataProvider.h"
#include "engine/MPEG2TSEncoder.h"
#include "engine/MirroringPipeline.h"
#include "engine/PlaybackTimeSource.h"
#include "platform/Clock.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Called from the constructor's initializer list, so an unknown number throws before the manager
// exists. The range check relies on the four modes being the contiguous numbers 1 to 4: 0 and 5
// both throw.
int32_t knownMode(int32_t mode)
{
    if (mode < AudioManager::AMMODE_CAPTURED_AAC || mode > AudioManager::AMMODE_SILENCE) {
        throw std::invalid_argument("no audio manager mode " + std::to_string(mode));
    }
    return mode;
}

} // namespace

AudioManager::AudioManager(bool silentAudio, const MirroringPipeline& pipeline)
    : mode_(silentAudio ? AMMODE_SILENCE : AMMODE_CAPTURED_AAC), pipeline_(pipeline)
{
}

AudioManager::AudioManager(const MirroringPipeline& pipeline, int32_t mode) : mode_(knownMode(mode)), pipeline_(pipeline)
{
}

AudioManager::~AudioManager()
{
    // The flag goes up first, so that a run that still starts returns at once and schedules
    // nothing more. The queue is then stopped while the members its tasks use still exist.
    stopOperation();
    audioManagerSerialQueue_.stop();
}

// The frame length, which counts these 7 bytes too, is split over three bytes: its top 2 bits, the
// middle 8 and the low 3. For 2 channels and 261 bytes the four computed bytes are 0x50, 0x80,
// 0x20 (261 >> 3 = 32) and 0xBF (5 << 5 | 0x1F). The field has 13 bits, so the length must not
// exceed 8,191; more would spill into the channel bits.
std::array<uint8_t, AudioManager::kADTSHeaderSize> AudioManager::adtsHeader(uint32_t numberChannels,
                                                                          uint32_t frameLength)
{
    // MPEG-2 identifier, no CRC, AAC LC, sampling frequency index 4 (44,100 Hz), buffer
    // fullness 0x7FF, one raw data block.
    return {0xFF,
            0xF9,
            static_cast<uint8_t>(0x50 + (numberChannels >> 2)),
            static_cast<uint8_t>(((numberChannels << 6) + (frameLength >> 11)) & 0xFF),
            static_cast<uint8_t>((frameLength >> 3) & 0xFF),
            static_cast<uint8_t>(((frameLength & 0x07) << 5) | 0x1F),
            0xFC};
}

// Built once, on the first call. The frame already begins with the same seven bytes that
// adtsHeader(2, 261) gives, which is why it is delivered with addADTSHeader false; a second header
// would corrupt it.
const std::array<uint8_t, AudioManager::kSilentFrameSize>& AudioManager::silentAACFrame()
{
    static const auto frame = [] {
        std::array<uint8_t, kSilentFrameSize> bytes{};
        const uint8_t head[] = {0xFF, 0xF9, 0x50, 0x80, 0x20, 0xBF, 0xFC, 0x21, 0x00, 0x03, 0x40, 0x68, 0x1B, 0xFA};
        std::memcpy(bytes.data(), head, sizeof head);
        bytes[kSilentFrameSize - 1] = 0x38;
        return bytes;
    }();
    return frame;
}

const AudioFormatDescription& AudioManager::silentFormatDescription()
{
    static const AudioFormatDescription description{
        AudioFormatDescription::kFormatMPEG4AAC,
        44100.0,
        0,
        0,
        1024,
        0,
        2,
        0,
        {0x03, 0x80, 0x80, 0x80, 0x22, 0x00, 0x00, 0x00, 0x04, 0x80, 0x80, 0x80, 0x14,
         0x40, 0x15, 0x00, 0x18, 0x00, 0x00, 0x01, 0xF4, 0x00, 0x00, 0x01, 0xF4, 0x00,
         0x05, 0x80, 0x80, 0x80, 0x02, 0x12, 0x10, 0x06, 0x80, 0x80, 0x80, 0x01, 0x02}};
    return description;
}

template <typename Task>
platform::SerialQueue::Task AudioManager::keptAlive(Task task)
{
    // An expired weak pointer at this point means that no shared_ptr owns the manager, so the task
    // must run without a lock. Otherwise a failed lock later means that the manager is gone, and
    // the task must not touch it.
    std::weak_ptr<AudioManager> weak = weak_from_this();
    const bool shared = !weak.expired();
    return [weak = std::move(weak), shared, task = std::move(task)]() mutable {
        // Declared outside the branch so that the reference lasts until the lambda returns, after
        // task() has finished using the manager.
        std::shared_ptr<AudioManager> self;
        if (shared && !(self = weak.lock())) {
            return;
        }
        task();
    };
}

std::shared_ptr<MPEG2TSEncoder> AudioManager::mpeg2tsEncoder() const
{
    const auto provider = pipeline_.tsDataProvider();
    return provider ? provider->mpeg2tsEncoder() : nullptr;
}

void AudioManager::startAudioAtTime(uint64_t hostTimeNanos)
{
    audioManagerSerialQueue_.async(keptAlive([this, hostTimeNanos] {
        if (terminated()) {
            return;
        }
        KRVNLog(this, "Start AudioManager in mode {} at time {}", mode_, static_cast<int64_t>(hostTimeNanos));
        if (isPCMMode()) {
            // This lock and the one on gapMutex_ below end with their blocks, because the
            // generator run at the end takes the same mutexes again and std::mutex is not
            // recursive.
            std::lock_guard lock(pcmMutex_);
            // The first known origin wins: silent generation may have set it before the session's
            // start time arrived.
            if (pcmOrigin_ == 0) {
                pcmOrigin_ = hostTimeNanos;
            }
            if (mode_ == AMMODE_PCM_DIRECT || pcmRunsScheduled_) {
                return; // direct PCM runs only while its silence is generated
            }
            pcmRunsScheduled_ = true;
        }
        if (mode_ == AMMODE_CAPTURED_AAC) {
            std::lock_guard lock(gapMutex_);
            // Counting the start as an arrival lets the gap filler step in 500 ms later even if no
            // captured sound ever comes. The maximum below keeps coverage from moving back when
            // frames were handed on before this task ran.
            lastCapturedArrival_ = hostTimeNanos;
            coverageEnd_ = std::max(coverageEnd_, hostTimeNanos);
        }
        generateSilentAudioSinceCaptureTime(hostTimeNanos);
    }));
}

void AudioManager::skipAudioFromTime(uint64_t startTime, uint64_t tillTime)
{
    // One window is kept, so a new call replaces the one before it.
    startSkipTime_.store(startTime, std::memory_order_release);
    endSkipTime_.store(tillTime, std::memory_order_release);
}

void AudioManager::stopOperation()
{
    // Does not wait for a delivery under way; a scheduled run notices the flag when it comes due
    // and does not schedule another.
    terminateOperation_.store(true, std::memory_order_release);
}

// Intake

void AudioManager::deliverAudioSample(const AudioSampleBuffer& sampleBuffer)
{
    if (terminated() || mode_ == AMMODE_SILENCE || !sampleBuffer.valid || !sampleBuffer.dataReady) {
        return;
    }
    const auto block = sampleBuffer.blockBuffer; // keeps the bytes alive for this call
    if (!block) {
        KRVNLog(this, "WARNING: failed to get an audio frame's block buffer. Dropping data.");
        return;
    }
    if (block->empty()) {
        KRVNLog(this, "WARNING: failed to get the audio data. Dropping data.");
        return;
    }
    const uint64_t captureTime = sampleBuffer.presentationTimeNanos;
    const uint32_t formatID = sampleBuffer.formatDescription.formatID;
    if (formatID == AudioFormatDescription::kFormatMPEG4AAC || formatID == AudioFormatDescription::kFormatMPEG4AAC_ELD_SBR) {
        {
            std::lock_guard lock(gapMutex_);
            // The host clock is read, not the capture time, and before the check below: a frame
            // that is then dropped still proves that sound is flowing again, which stops further
            // filling.
            lastCapturedArrival_ = platform::Clock::host().nowNanos();
            // Sound that resumes inside silence already filled in is dropped, not doubled.
            if (captureTime < silenceEnd_) {
                return;
            }
            // A frame captured at 1,000,000,000 ns moves the end to 1,023,219,954. The maximum
            // keeps a late frame from pulling it back, which would make the filler repeat time
            // already covered.
            coverageEnd_ = std::max(coverageEnd_, captureTime + kAACFrameDurationNanos);
        }
        deliverAudioAACData(block->data(), block->size(), captureTime, true, sampleBuffer.formatDescription);
    } else if (formatID == AudioFormatDescription::kFormatLinearPCM && isPCMMode()) {
        const auto& format = sampleBuffer.formatDescription;
        if (format.channelsPerFrame != numberChannels_ || format.bitsPerChannel != 16 || format.sampleRate != sampleRate_) {
            KRVNLog(this, "WARNING: unsupported linear PCM of {} channels, {} bits, {} Hz. Dropping data.",
                    format.channelsPerFrame, format.bitsPerChannel, format.sampleRate);
            return;
        }
        const size_t frameBytes = numberChannels_ * PCMDataBuffer::kBytesPerSample;
        // Cuts a trailing partial frame: with 4 bytes to a stereo 16-bit frame, 4,098 bytes become
        // 4,096. A stray half frame would swap the channels of whatever followed.
        const size_t whole = block->size() / frameBytes * frameBytes;
        if (whole != block->size()) {
            KRVNLog(this, "WARNING: Cannot deliver {} bytes from the PCM buffer, delivering {}",
                    static_cast<unsigned long long>(block->size()), static_cast<unsigned long long>(whole));
        }
        // The bytes are copied into int16_t storage because a byte block need not be aligned for
        // 16-bit reads.
        std::vector<int16_t> samples(whole / PCMDataBuffer::kBytesPerSample);
        std::memcpy(samples.data(), block->data(), whole);
        deliverPCMData(samples.data(), whole / frameBytes, captureTime);
    } else if (formatID != AudioFormatDescription::kFormatLinearPCM) {
        // Linear PCM that arrives outside the PCM modes reaches neither branch and is dropped
        // without a log line.
        KRVNLog(this, "WARNING: unsupported audio data format ID {}. Dropping data.", static_cast<int32_t>(formatID));
    }
}

// Framing and hand-over

void AudioManager::deliverAudioAACData(const uint8_t* data, size_t length, uint64_t withCaptureTime,
                                       bool addADTSHeader, const AudioFormatDescription& formatDescription)
{
    const uint64_t captureTime = withCaptureTime;
    if (terminated()) {
        return;
    }
    // Generated silence passes this check too, so the window stays empty of sound whatever its
    // source.
    if (startSkipTime_.load(std::memory_order_acquire) <= captureTime &&
        captureTime <= endSkipTime_.load(std::memory_order_acquire)) {
        return;
    }
    // The receivers are looked up once, so that held frames and the new frame in this call go to
    // the same one.
    const auto encoder = mpeg2tsEncoder();
    const auto muxer = pipeline_.ffmpegMuxer();
    const auto sampleProcessor = pipeline_.sampleProcessor();
    if ((!encoder && !muxer) || !sampleProcessor) {
        return;
    }
    // The muxer takes precedence when both receivers exist. The encoder may be used unchecked in
    // the other branch because the test above has ruled out both being null. The packer's queue is
    // not given the format.
    const auto handOver = [&](std::vector<uint8_t> block, uint64_t capturedAt, uint64_t pts,
                              const AudioFormatDescription& format) {
        if (muxer) {
            muxer->pushAudioDataChunk(std::move(block), capturedAt, pts, format);
        } else {
            encoder->frameManager().pushAudioDataChunk(std::move(block), capturedAt, pts);
        }
    };

    // Callers may already hold gapMutex_ or pcmMutex_, so nothing done under this lock may take
    // either of them, or two threads could deadlock.
    std::lock_guard lock(heldMutex_);
    // Sound from an acceleration that is still in progress waits for it, also past the end of
    // its skip window: until the first picture past the window moves the time base on by the
    // dropped time, such sound would be stamped seconds ahead of the stream's clock. (The
    // encoding thread reaches that picture only after the pictures before it: behind the
    // capture by as much as the encoder runs late.)
    const uint64_t accelerationStart = sampleProcessor->currentPlaybackAccelerationStartTime();
    if (accelerationStart != 0 && captureTime >= accelerationStart) {
        // 216 frames of about 23.2 ms are some five seconds. At the limit the oldest frame makes
        // room, so memory stays bounded and the newest sound survives.
        if (heldFrames_.size() >= kMaxHeldFrames) {
            KRVNLog(this, "WARNING: the acceleration has not ended after {} frames of sound, dropping the oldest",
                    heldFrames_.size());
            heldFrames_.pop_front();
        }
        // Framing here also copies the bytes, as the caller's pointer need not outlive this call.
        // The presentation time is left open until the new time base is known.
        heldFrames_.push_back({framed(data, length, addADTSHeader), captureTime, formatDescription});
        return;
    }
    // The time base that the sample processor's last acceleration left (it is moved on before
    // the acceleration is marked as ended).
    const uint64_t startPlaybackTime = sampleProcessor->startPlaybackTime();
    const uint64_t acceleration = sampleProcessor->playbackAccelerationAccumulatedTime();
    // Besides dropping sound from before the session's start, this guards the unsigned subtraction
    // in the stamps. With a start of 10 s and 2 s accumulated, sound captured at 15 s gets 3 s,
    // while sound captured at 11 s would wrap around and is refused.
    const auto onTimeBase = [&](uint64_t capturedAt) {
        return startPlaybackTime != 0 && startPlaybackTime + acceleration <= capturedAt;
    };
    if (!heldFrames_.empty() && accelerationStart == 0) {
        const uint64_t firstPicture = sampleProcessor->lastPlaybackAccelerationEndTime();
        // Goes oldest first and before the new frame, so presentation order is kept. Frames that
        // fail the test are discarded by the clear that follows.
        for (HeldFrame& held : heldFrames_) {
            if (held.captureTime >= firstPicture && onTimeBase(held.captureTime)) {
                handOver(std::move(held.block), held.captureTime, held.captureTime - startPlaybackTime - acceleration,
                         held.formatDescription);
            }
        }
        heldFrames_.clear();
    }
    if (!onTimeBase(captureTime)) {
        return;
    }
    handOver(framed(data, length, addADTSHeader), captureTime, captureTime - startPlaybackTime - acceleration,
             formatDescription);
}

std::vector<uint8_t> AudioManager::framed(const uint8_t* data, size_t length, bool addADTSHeader) const
{
    std::vector<uint8_t> block(length + (addADTSHeader ? kADTSHeaderSize : 0));
    uint8_t* payload = block.data();
    if (addADTSHeader) {
        // The size passed is that of the whole block, header included, as the ADTS length field
        // demands.
        const auto header = adtsHeader(numberChannels_, static_cast<uint32_t>(block.size()));
        std::memcpy(payload, header.data(), header.size());
        payload += header.size();
    }
    if (length > 0) {
        std::memcpy(payload, data, length);
    }
    return block;
}

// Silence

void AudioManager::generateSilentAudioSinceCaptureTime(uint64_t sinceCaptureTime)
{
    // Each run schedules at most one successor, so one start gives one chain, and a stopped run
    // ends it.
    const SilenceRun run = runSilenceGenerator(sinceCaptureTime);
    if (run.stopped) {
        return;
    }
    const uint64_t next = run.nextCaptureTime;
    audioManagerSerialQueue_.after(std::chrono::nanoseconds(run.nextRunDelayNanos),
                                   keptAlive([this, next] { generateSilentAudioSinceCaptureTime(next); }));
}

AudioManager::SilenceRun AudioManager::runSilenceGenerator(uint64_t sinceCaptureTime)
{
    SilenceRun run;
    if (terminated()) {
        run.stopped = true;
        return run;
    }
    const uint64_t now = platform::Clock::host().nowNanos();
    if (isPCMMode()) {
        std::lock_guard lock(pcmMutex_);
        // Clearing pcmRunsScheduled_ under the lock, together with the decision to stop, lets a
        // later startPCMDirectSilentAudioGeneration begin a new chain without two ever running
        // side by side.
        if (mode_ == AMMODE_PCM_DIRECT && !pcmSilentGeneration_) {
            pcmRunsScheduled_ = false;
            run.stopped = true;
            return run;
        }
        // Direct PCM: silence up to the clock. Captured PCM: each packet once its samples
        // had their time to arrive.
        const uint64_t upTo = mode_ == AMMODE_PCM_DIRECT ? now : now - std::min(now, kPCMDeliveryTimeoutNanos);
        // Called for its effect: it guarantees that a first block exists, which the next line
        // dereferences.
        pcmBufferFor(upTo);
        const uint64_t position = pcmBuffers_.front()->captureTimeOfFrame(pcmNextFrame_);
        // Adding to the position, rather than subtracting it from upTo, stays correct when direct
        // PCM has already been delivered past the clock.
        if (upTo > position + kPCMMaxCatchUpNanos) {
            KRVNLog(this, "WARNING: the PCM sound is {} ms behind; it starts again from now", (upTo - position) / 1'000'000);
            restartPCMBlocksAt(upTo);
        } else {
            run.framesDelivered = deliverPCMPacketsUpTo(upTo);
        }
        // Passed through unchanged: the PCM modes keep their place in pcmNextFrame_ and the
        // blocks, and captured AAC keeps its own in coverageEnd_.
        run.nextCaptureTime = sinceCaptureTime;
        run.nextRunDelayNanos = kAACFrameDurationNanos;
        return run;
    }
    if (mode_ == AMMODE_CAPTURED_AAC) {
        run.framesDelivered = fillCapturedAudioGap(now);
        run.nextCaptureTime = sinceCaptureTime;
        run.nextRunDelayNanos = kAACFrameDurationNanos;
        return run;
    }
    // Silence is made one frame ahead of the clock: every frame that starts before the end of
    // the frame under way goes out at once. The packer holds each picture back until audio at
    // least as new is queued, so silence made only once a frame has elapsed would hold every
    // picture back by up to two frame lengths (46 ms) for nothing.
    uint64_t captureTime = sinceCaptureTime;
    const uint64_t horizon = now + kAACFrameDurationNanos;
    const auto& frame = silentAACFrame();
    // If sinceCaptureTime equals now, frames go out at now and one frame length later; the next
    // starts two lengths after now, and the next run is due in one length. An older start time is
    // caught up within a single run.
    while (captureTime <= horizon) {
        deliverAudioAACData(frame.data(), frame.size(), captureTime, false, silentFormatDescription());
        captureTime += kAACFrameDurationNanos;
        ++run.framesDelivered;
    }
    // The next run comes when the clock reaches the start of the last frame delivered.
    run.nextCaptureTime = captureTime;
    // Cannot wrap below zero, since the loop ends only once captureTime lies beyond now plus one
    // frame length.
    run.nextRunDelayNanos = captureTime - kAACFrameDurationNanos - now;
    return run;
}

uint64_t AudioManager::fillCapturedAudioGap(uint64_t now)
{
    // Held throughout the filling, so a captured frame that arrives meanwhile waits and then sees
    // the updated silenceEnd_.
    std::lock_guard lock(gapMutex_);
    if (lastCapturedArrival_ == 0 || now < lastCapturedArrival_ + kCapturedAudioGapNanos) {
        return 0;
    }
    uint64_t captureTime = coverageEnd_;
    uint64_t delivered = 0;
    const auto& frame = silentAACFrame();
    // Only frames that have fully elapsed are filled. If coverage and the last arrival are both at
    // 10 s, the run at 10.5 s delivers 21 frames and ends at about 10.4876 s. The arrival time is
    // left alone, so later runs go on adding a frame as each elapses.
    while (captureTime + kAACFrameDurationNanos <= now) {
        deliverAudioAACData(frame.data(), frame.size(), captureTime, false, silentFormatDescription());
        captureTime += kAACFrameDurationNanos;
        ++delivered;
    }
    coverageEnd_ = captureTime;
    silenceEnd_ = captureTime;
    return delivered;
}

// Linear PCM

void AudioManager::startPCMDirectSilentAudioGeneration()
{
    if (mode_ != AMMODE_PCM_DIRECT) {
        KRVNLog(this, "WARNING: {} requires the mode AMMODE_PCM_DIRECT, but is used in mode {},",
                "startPCMDirectSilentAudioGeneration", mode_);
        return;
    }
    if (terminated()) {
        return;
    }
    const uint64_t now = platform::Clock::host().nowNanos();
    {
        std::lock_guard lock(pcmMutex_);
        pcmSilentGeneration_ = true;
        if (pcmOrigin_ == 0) {
            pcmOrigin_ = now;
        }
        // A chain is still pending, perhaps because generation was stopped and restarted between
        // two runs; it sees the flag set again and carries on.
        if (pcmRunsScheduled_) {
            return;
        }
        pcmRunsScheduled_ = true;
    }
    audioManagerSerialQueue_.async(keptAlive([this, now] { generateSilentAudioSinceCaptureTime(now); }));
}

void AudioManager::stopPCMDirectSilentAudioGeneration()
{
    if (mode_ != AMMODE_PCM_DIRECT) {
        KRVNLog(this, "WARNING: {} requires the mode AMMODE_PCM_DIRECT, but is used in mode {},",
                "stopPCMDirectSilentAudioGeneration", mode_);
        return;
    }
    std::lock_guard lock(pcmMutex_);
    // The chain is not cancelled here; its next run finds the flag cleared and ends itself.
    pcmSilentGeneration_ = false;
}

void AudioManager::deliverPCMData(const int16_t* samples, size_t frames, uint64_t captureTime)
{
    if (terminated() || !isPCMMode() || frames == 0) {
        return;
    }
    std::lock_guard lock(pcmMutex_);
    if (mode_ == AMMODE_PCM_DIRECT) {
        // Sound that resumes after a pause longer than the catch-up bound (since the last
        // sound, or since the start) goes out at its own time, without the pause's silence
        // before it: the blocks start again at it.
        const uint64_t position = !pcmBuffers_.empty() ? pcmBuffers_.front()->captureTimeOfFrame(pcmNextFrame_)
                                  : pcmOrigin_ != 0    ? pcmOrigin_
                                                       : captureTime;
        if (captureTime > position + kPCMMaxCatchUpNanos) {
            restartPCMBlocksAt(captureTime);
        }
    }
    size_t placed = 0;
    uint64_t end = captureTime;
    while (placed < frames) {
        // Derived from the original capture time on each pass, so rounding does not add up: after
        // 441 placed frames the time is 10,000,000 ns later. The loop depends on the chosen block
        // taking at least one frame.
        const uint64_t time = captureTime + static_cast<uint64_t>(static_cast<double>(placed) * 1e9 / sampleRate_);
        PCMDataBuffer& block = pcmBufferFor(time);
        const size_t held = block.place(time, samples + placed * numberChannels_, frames - placed);
        placed += held;
        end = std::max(end, block.lastSampleCaptureTime());
        if (placed < frames) {
            KRVNLog(this, "Insufficient space in the current pcmDataBuffer. Deliver this buffer and create a new one.");
        }
    }
    // Captured PCM leaves delivery to the generator's runs. In direct mode one sample length,
    // 22,676 ns after rounding up, is added because a packet counts as due at the end of its last
    // sample, not at its start.
    if (mode_ == AMMODE_PCM_DIRECT) {
        // Every packet whose last sample is placed goes out now.
        deliverPCMPacketsUpTo(end + static_cast<uint64_t>(std::ceil(1e9 / sampleRate_)));
    }
}

PCMDataBuffer& AudioManager::pcmBufferFor(uint64_t captureTime)
{
    if (pcmBuffers_.empty()) {
        // Starting at the origin rather than at the first sample turns the stretch before that
        // sample into silence.
        pcmBuffers_.push_back(
            std::make_unique<PCMDataBuffer>(pcmOrigin_ != 0 ? pcmOrigin_ : captureTime, numberChannels_, sampleRate_));
        pcmNextFrame_ = 0;
    }
    if (captureTime < pcmBuffers_.front()->firstSampleCaptureTime()) {
        return *pcmBuffers_.front(); // late: the block drops what lies before it
    }
    // Searched from the newest block, where sound that arrives in order belongs.
    for (size_t i = pcmBuffers_.size(); i-- > 0;) {
        PCMDataBuffer& block = *pcmBuffers_[i];
        if (captureTime < block.firstSampleCaptureTime()) {
            continue;
        }
        if (block.frameAtCaptureTime(captureTime) < block.capacityFrames()) {
            return block;
        }
        if (i + 1 < pcmBuffers_.size()) {
            return *pcmBuffers_[i + 1]; // the last half sample of a block starts the next one
        }
        break;
    }
    // After the last block: the blocks that follow it, unless the time is further ahead than
    // the next one reaches; then the blocks start again there.
    const PCMDataBuffer& last = *pcmBuffers_.back();
    // Taken before the blocks may be cleared, since clearing destroys the block that last refers
    // to.
    const uint64_t next = last.captureTimeOfFrame(last.capacityFrames());
    auto following = std::make_unique<PCMDataBuffer>(next, numberChannels_, sampleRate_);
    if (following->frameAtCaptureTime(captureTime) >= following->capacityFrames()) {
        KRVNLog(this, "WARNING: the PCM sound jumped ahead by {} ms; the sound not delivered before it is dropped",
                (captureTime - next) / 1'000'000);
        pcmBuffers_.clear();
        pcmNextFrame_ = 0;
        following = std::make_unique<PCMDataBuffer>(captureTime, numberChannels_, sampleRate_);
    }
    pcmBuffers_.push_back(std::move(following));
    return *pcmBuffers_.back();
}

// pcmNextFrame_ is an index into the first block, so it must go back to 0 whenever that block is
// replaced; a stale index would skip the new block's opening packets.
void AudioManager::restartPCMBlocksAt(uint64_t time)
{
    pcmBuffers_.clear();
    pcmBuffers_.push_back(std::make_unique<PCMDataBuffer>(time, numberChannels_, sampleRate_));
    pcmNextFrame_ = 0;
}

uint64_t AudioManager::deliverPCMPacketsUpTo(uint64_t time)
{
    if (pcmBuffers_.empty()) {
        return 0;
    }
    uint64_t delivered = 0;
    // Each pass moves on by one packet of 1024 frames, whether or not sound was placed in it, so
    // the track has no holes.
    for (;;) {
        PCMDataBuffer& block = *pcmBuffers_.front();
        const size_t end = pcmNextFrame_ + kPCMFramesPerPacket; // blocks hold whole packets
        if (block.captureTimeOfFrame(end) > time) {
            break;
        }
        encodePCMPacket(block.framesFrom(pcmNextFrame_), kPCMFramesPerPacket, block.captureTimeOfFrame(pcmNextFrame_));
        ++delivered;
        pcmNextFrame_ = end;
        if (pcmNextFrame_ >= block.capacityFrames()) {
            // Read before pop_front, which destroys the block.
            const uint64_t next = block.captureTimeOfFrame(block.capacityFrames());
            pcmBuffers_.pop_front();
            pcmNextFrame_ = 0;
            // An empty block takes over where the last one ended, so the position of the next
            // packet stays known to the callers that measure the distance from it.
            if (pcmBuffers_.empty()) {
                pcmBuffers_.push_back(std::make_unique<PCMDataBuffer>(next, numberChannels_, sampleRate_));
            }
        }
    }
    return delivered;
}

void AudioManager::encodePCMPacket(const int16_t* samples, size_t frames, uint64_t captureTime)
{
    // The encoder is made at the first packet, and a failure is remembered so that it is not
    // retried and logged for every packet. Packets are then still consumed, but produce no frames.
    if (!pcmEncoder_ && !pcmEncoderFailed_) {
        pcmEncoder_ = std::make_unique<AACEncoder>(static_cast<uint32_t>(sampleRate_), numberChannels_, kPCMBitRate);
        if (!pcmEncoder_->isOpen()) {
            KRVNLog(this, "ERROR: cannot create a PCM to AAC converter");
            pcmEncoder_.reset();
            pcmEncoderFailed_ = true;
        }
    }
    if (!pcmEncoder_) {
        return;
    }
    const auto aacFrames = pcmEncoder_->encode(samples, frames, captureTime);
    // A failure is only logged; any frames returned with it are still delivered below.
    if (const int status = pcmEncoder_->lastStatus(); status != 0) {
        KRVNLog(this, "ERROR: cannot convert audio packet from PCM to AAC, status {}. Dropping audio data.", status);
    }
    // One packet in need not mean one frame out, so each frame carries its own capture time rather
    // than the packet's. The frames get their ADTS header on delivery.
    for (const auto& frame : aacFrames) {
        deliverAudioAACData(frame.data.data(), frame.data.size(), frame.captureTime, true, pcmEncoder_->formatDescription());
    }
}
