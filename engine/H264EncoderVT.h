#pragma once

#include "engine/H264CompressionSession.h"
#include "engine/H264Encoder.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The hardware-capable H.264 encoder of a mirroring session, over a compression session
// (FFmpeg's hardware encoders on this platform). It turns each compressed frame into a
// complete Annex B access unit for the transport stream, or hands the sample to the
// fragmented-MP4 muxer, and keeps a minimum data rate flowing by appending filler data
// to small frames. Pictures of another size than the stream's are scaled into it, aspect
// kept, on black (the session's letterbox scaling mode). After eleven failed frames in a row
// it stops its session and counts as failed.
class H264EncoderVT final : public H264Encoder {
public:
    // One second of pts and the bytes delivered in it, filler included.
    struct DataRateControlPeriod {
        uint64_t startTime = 0; // pts of the period's first frame, nanoseconds; 0: none
        uint64_t deliveredBytes = 0;
    };

    // Presentation times of transport-stream frames run this far ahead inside the session.
    static constexpr uint64_t kTSPresentationDelayNanos = 400'000'000;
    static constexpr uint32_t kMaxFailedFramesInRow = 11;

    // nullptr (logged) when no session can be made. sessionFactory defaults to FFmpeg.
    static std::shared_ptr<H264EncoderVT> initWithVideoSettings(const VideoSettings& videoSettings, bool hwAccelerated,
                                                                std::shared_ptr<H264EncoderContext> context,
                                                                H264CompressionSession::Factory sessionFactory = {});

    // Whether a hardware H.264 encoder can be opened here (a 1920 × 1080 trial session).
    static bool isHWAcceleratedEncoderAvailable(H264CompressionSession::Factory sessionFactory = {});
    static void logSupportedEncoders();

    ~H264EncoderVT() override;

    bool isHWAccelerated() const override { return isHWAccelerated_.load(); }
    uint32_t streamWidth() const override { return videoSettings_.width; }
    uint32_t streamHeight() const override { return videoSettings_.height; }
    uint32_t maxKeyFrameInterval() const override { return videoSettings_.maxKeyFrameInterval; }
    bool hasFailed() const override { return failed_.load(); }

    void encodeFrameWithPixelBuffer(const PixelBuffer& pixelBuffer, uint64_t captureTime,
                                    bool isNewHLSSegment) override;
    void setDataRateSettings(const DataRateSettings& settings) override;

    // Gives the session the average and limit that the current settings ask for.
    void updateEncodingSessionDataRate();
    // Filler bytes owed by a frame of `size` bytes at `pts`, and counts the frame.
    uint64_t fillerBytesForFrameOfSize(uint64_t size, uint64_t withPTS);
    void resetDataRateControlForPTS(uint64_t pts);
    // Appends a filler-data NAL unit with `bytes` bytes of payload; answers what it wrote.
    uint64_t writeH264FillerDataBytes(uint64_t bytes, std::vector<uint8_t>& to);
    // Sends `bytes` of filler as an access unit of its own.
    void deliverH264FillerDataBytes(uint64_t bytes);
    // Completes pending frames and ends the session.
    void stop();

    DataRateSettings currentDataRateSettings() const;
    uint32_t nFailedFramesInRow() const { return nFailedFramesInRow_; }
    bool hasEncodingSession() const { return encodingSession_ != nullptr; }

private:
    H264EncoderVT(const VideoSettings& videoSettings, bool hwAccelerated, std::shared_ptr<H264EncoderContext> context);

    void compressionOutput(int status, bool frameDropped, CompressedVideoSample* sample,
                           const H264CompressionSession::FrameInfo& info);

    VideoSettings videoSettings_;
    mutable std::mutex dataRateMutex_;
    DataRateSettings currentDataRateSettings_;
    std::unique_ptr<H264CompressionSession> encodingSession_;
    DataRateControlPeriod currentPeriod_;
    uint32_t nFailedFramesInRow_ = 0;
    std::atomic<bool> isHWAccelerated_{false};
    std::atomic<bool> failed_{false};
};
