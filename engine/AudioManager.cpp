#include "engine/AudioManager.h"

#include "KRVNCommon/KRVNLog.h"
#include "engine/AudioDataChunkReceiver.h"
#include "engine/MPEG2TSDataProvider.h"
#include "engine/MPEG2TSEncoder.h"
#include "engine/MirroringPipeline.h"
#include "engine/PlaybackTimeSource.h"
#include "platform/Clock.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

AudioManager::AudioManager(bool silentAudio, const MirroringPipeline& pipeline)
    : mode_(silentAudio ? AMMODE_SILENCE : AMMODE_CAPTURED_AAC), pipeline_(pipeline)
{
}

AudioManager::~AudioManager()
{
    stopOperation();
    audioManagerSerialQueue_.stop();
}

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
    std::weak_ptr<AudioManager> weak = weak_from_this();
    const bool shared = !weak.expired();
    return [weak = std::move(weak), shared, task = std::move(task)]() mutable {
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
        if (mode_ == AMMODE_CAPTURED_AAC) {
            std::lock_guard lock(gapMutex_);
            lastCapturedArrival_ = hostTimeNanos;
            coverageEnd_ = std::max(coverageEnd_, hostTimeNanos);
        }
        generateSilentAudioSinceCaptureTime(hostTimeNanos);
    }));
}

void AudioManager::skipAudioFromTime(uint64_t startTime, uint64_t tillTime)
{
    startSkipTime_.store(startTime, std::memory_order_release);
    endSkipTime_.store(tillTime, std::memory_order_release);
}

void AudioManager::stopOperation()
{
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
            lastCapturedArrival_ = platform::Clock::host().nowNanos();
            // Sound that resumes inside silence already filled in is dropped, not doubled.
            if (captureTime < silenceEnd_) {
                return;
            }
            coverageEnd_ = std::max(coverageEnd_, captureTime + kAACFrameDurationNanos);
        }
        deliverAudioAACData(block->data(), block->size(), captureTime, true, sampleBuffer.formatDescription);
    } else if (formatID != AudioFormatDescription::kFormatLinearPCM) {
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
    if (startSkipTime_.load(std::memory_order_acquire) <= captureTime &&
        captureTime <= endSkipTime_.load(std::memory_order_acquire)) {
        return;
    }
    const auto encoder = mpeg2tsEncoder();
    const auto muxer = pipeline_.ffmpegMuxer();
    const auto sampleProcessor = pipeline_.sampleProcessor();
    if ((!encoder && !muxer) || !sampleProcessor) {
        return;
    }
    const uint64_t startPlaybackTime = sampleProcessor->startPlaybackTime();
    const uint64_t acceleration = sampleProcessor->playbackAccelerationAccumulatedTime();
    if (startPlaybackTime == 0 || startPlaybackTime + acceleration > captureTime) {
        return;
    }

    std::vector<uint8_t> block(length + (addADTSHeader ? kADTSHeaderSize : 0));
    uint8_t* payload = block.data();
    if (addADTSHeader) {
        const auto header = adtsHeader(numberChannels_, static_cast<uint32_t>(block.size()));
        std::memcpy(payload, header.data(), header.size());
        payload += header.size();
    }
    if (length > 0) {
        std::memcpy(payload, data, length);
    }
    const uint64_t pts = captureTime - startPlaybackTime - acceleration;
    if (muxer) {
        muxer->pushAudioDataChunk(std::move(block), captureTime, pts, formatDescription);
    } else {
        encoder->frameManager().pushAudioDataChunk(std::move(block), captureTime, pts);
    }
}

// Silence

void AudioManager::generateSilentAudioSinceCaptureTime(uint64_t sinceCaptureTime)
{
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
    while (captureTime <= horizon) {
        deliverAudioAACData(frame.data(), frame.size(), captureTime, false, silentFormatDescription());
        captureTime += kAACFrameDurationNanos;
        ++run.framesDelivered;
    }
    // The next run comes when the clock reaches the start of the last frame delivered.
    run.nextCaptureTime = captureTime;
    run.nextRunDelayNanos = captureTime - kAACFrameDurationNanos - now;
    return run;
}

uint64_t AudioManager::fillCapturedAudioGap(uint64_t now)
{
    std::lock_guard lock(gapMutex_);
    if (lastCapturedArrival_ == 0 || now < lastCapturedArrival_ + kCapturedAudioGapNanos) {
        return 0;
    }
    uint64_t captureTime = coverageEnd_;
    uint64_t delivered = 0;
    const auto& frame = silentAACFrame();
    while (captureTime + kAACFrameDurationNanos <= now) {
        deliverAudioAACData(frame.data(), frame.size(), captureTime, false, silentFormatDescription());
        captureTime += kAACFrameDurationNanos;
        ++delivered;
    }
    coverageEnd_ = captureTime;
    silenceEnd_ = captureTime;
    return delivered;
}
