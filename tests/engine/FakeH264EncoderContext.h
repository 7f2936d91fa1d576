/*
 * Stands in for the session around an H.264 encoder in tests: it answers the encoder's questions
 * from plain fields, and its sinks store what the encoder delivers. Output takes one of two roads,
 * transport stream or fragmented MP4, and on each a sink set by the test goes before the
 * collecting one. Deliveries and reads may happen on different threads, so each collecting sink
 * guards its lists with its own mutex.
 */
#pragma once

#include "engine/H264EncoderContext.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// A session as the encoders see it, with sinks that keep what they are given.
class FakeH264EncoderContext : public H264EncoderContext {
public:
    // Both sinks fill this by position, so the order of the members matters. What a road does not
    // supply is passed as false or as an empty vector.
    struct Frame {
        std::vector<uint8_t> bytes;
        uint64_t captureTime = 0;
        uint64_t pts = 0;
        bool isNewHLSSegment = false;
        std::vector<uint8_t> extradata;
        bool isKeyframe = false;
    };

    // Collects transport-stream access units (where the frame queues and packer go).
    class FrameQueueSink : public TSVideoFrameSink {
    public:
        void pushVideoFrame(std::vector<uint8_t> accessUnit, uint64_t captureTime, uint64_t pts,
                            bool isNewHLSSegment) override
        {
            std::lock_guard lock(mutex);
            frames.push_back(Frame{std::move(accessUnit), captureTime, pts, isNewHLSSegment, {}, false});
        }
        // Hold this to read frames while an encoder may still be delivering.
        std::mutex mutex;
        std::vector<Frame> frames;
    };

    class Muxer : public CMAFVideoFrameSink {
    public:
        void pushVideoFrame(CompressedVideoSample sample) override
        {
            // Whole samples and single access units go to separate lists, so a test can tell which
            // overload was called.
            std::lock_guard lock(mutex);
            samples.push_back(std::move(sample));
        }
        void pushVideoFrame(std::vector<uint8_t> accessUnit, uint64_t captureTime, uint64_t pts,
                            std::vector<uint8_t> extradata, bool isKeyframe) override
        {
            std::lock_guard lock(mutex);
            frames.push_back(Frame{std::move(accessUnit), captureTime, pts, false, std::move(extradata), isKeyframe});
        }
        // Reads and clears the flag in one atomic step, so one request gives one key frame even if
        // two threads ask.
        bool takeForceKeyFrameOnce() override { return forceKeyFrameOnce.exchange(false); }

        std::atomic<bool> forceKeyFrameOnce{false};
        std::mutex mutex;
        std::vector<CompressedVideoSample> samples;
        std::vector<Frame> frames;
    };

    bool hasSampleProcessor() const override { return sampleProcessor; }
    uint64_t startPlaybackTime() const override { return startTime; }
    uint64_t playbackAccelerationAccumulatedTime() const override { return accelerated; }
    std::string currentDeviceAlias() const override { return alias; }
    bool isCurrentDeviceCMAF() const override { return cmaf; }
    bool isTransportStatePlaying() const override { return playing; }
    std::shared_ptr<TSVideoFrameSink> tsVideoFrameSink() override
    {
        if (tsSink) {
            return tsSink;
        }
        return queues;
    }
    // Returns null when neither sink is set, which is the default.
    std::shared_ptr<CMAFVideoFrameSink> ffmpegMuxer() override
    {
        if (cmafSink) {
            return cmafSink;
        }
        return muxer;
    }

    std::atomic<bool> sampleProcessor{true};
    std::atomic<uint64_t> startTime{0};
    std::atomic<uint64_t> accelerated{0};
    // Not atomic, unlike its neighbours: set it before other threads use the context.
    std::string alias = "FireTV";
    std::atomic<bool> cmaf{false};
    std::atomic<bool> playing{true};
    std::shared_ptr<FrameQueueSink> queues = std::make_shared<FrameQueueSink>();
    // A real road into the transport stream, used instead of the collecting queues when set.
    std::shared_ptr<TSVideoFrameSink> tsSink;
    std::shared_ptr<Muxer> muxer; // none unless a test makes one
    // A real muxer, used instead of the collecting one when set.
    std::shared_ptr<CMAFVideoFrameSink> cmafSink;
};
