#pragma once

#include "engine/H264Encoder.h"
#include "engine/LetterboxScaler.h"

#include <x264.h>

#include <memory>

// The software H.264 encoder of a mirroring session, on libx264: "ultrafast" with
// "zerolatency" (no B-frames, no lookahead: every picture comes out at once), Main
// profile, an access unit delimiter in every access unit and SPS/PPS on every key frame.
// Key frames come only when asked for. Encodes NV12 pictures synchronously on the
// caller's queue and delivers on it. A picture of another size than the stream's (the
// display's own shape, captured for a hardware encoder that has since failed) is scaled
// into it with its aspect ratio kept, on black.
class H264EncoderX264 final : public H264Encoder {
public:
    // nullptr when libx264 refuses the settings.
    static std::shared_ptr<H264EncoderX264> initWithVideoSettings(const VideoSettings& videoSettings,
                                                                  std::shared_ptr<H264EncoderContext> context);
    ~H264EncoderX264() override;

    // Closes any open encoder, fills parameters() from the settings and opens it again;
    // false (logged) when libx264 refuses.
    bool initializeEncoder();
    void unInitializeEncoder();

    bool isX264Encoder() const override { return true; }
    uint32_t streamWidth() const override { return videoSettings_.width; }
    uint32_t streamHeight() const override { return videoSettings_.height; }
    uint32_t maxKeyFrameInterval() const override { return videoSettings_.maxKeyFrameInterval; }

    void encodeFrameWithPixelBuffer(const PixelBuffer& pixelBuffer, uint64_t captureTime,
                                    bool isNewHLSSegment) override;

    // The parameters the encoder was last opened with.
    const x264_param_t& parameters() const { return parameters_; }

private:
    H264EncoderX264(const VideoSettings& videoSettings, std::shared_ptr<H264EncoderContext> context);

    // An input picture referring to the two planes of an NV12 buffer.
    static x264_picture_t x264PictureFromPixelBuffer(const PixelBuffer& pixelBuffer);
    // The SPS and PPS of the open encoder, each behind its start code.
    std::vector<uint8_t> parameterSets();

    VideoSettings videoSettings_;
    x264_param_t parameters_{};
    x264_t* encoder_ = nullptr;
    bool reportedClosedEncoder_ = false;
    LetterboxScaler letterbox_;
};
