#pragma once

#include "engine/H264CompressionSession.h"
#include "engine/LetterboxScaler.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct AVBufferRef;
struct AVCodec;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// A compression session on libavcodec. With hardwareAccelerated it runs FFmpeg's VAAPI
// H.264 encoder on the first render node (/dev/dri/renderD*) that opens, and nothing
// else; without it, libavcodec's libx264 encoder. Frames are encoded on the submitting
// thread and their output is delivered there, inside encodeFrame() or completeFrames().
// A new data rate takes effect with the next frame: the encoder is drained and opened
// again, so that frame is a key frame. With the letterbox scaling mode, pictures of
// another size are fitted into the session's (LetterboxScaler).
class FFmpegH264CompressionSession final : public H264CompressionSession {
public:
    static std::unique_ptr<H264CompressionSession> create(const Configuration& configuration, OutputCallback output);
    // The H.264 encoders this libavcodec offers.
    static std::vector<std::string> availableEncoderNames();

    // Where a machine has no hardware encoder (the tests' machines), a software encoder of
    // libavcodec can stand in for it: hardware sessions are then made on that encoder
    // (pictures stay in memory, no device is opened) and answer that they run on hardware,
    // and they fail where told, the way a hardware encoder fails: they cannot open, a
    // picture's upload to the device fails, or the encoder refuses pictures. An empty name
    // gives hardware sessions back to VAAPI. Process-wide; faults apply from the next call on.
    enum class HardwareFault { None, Open, Upload, Encode };
    static void setHardwareEncoderStandIn(const std::string& codecName);
    static void setHardwareFault(HardwareFault fault);

    ~FFmpegH264CompressionSession() override;

    std::optional<bool> usingHardwareAcceleratedVideoEncoder() const override { return hardware_; }
    void setDataRate(uint64_t averageBitRate, uint64_t dataRateLimitBytesPerSecond) override;
    bool prepareToEncodeFrames() override;
    int encodeFrame(const PixelBuffer& pixelBuffer, uint64_t pts, bool forceKeyFrame, const FrameInfo& info,
                    bool& frameDropped) override;
    size_t pendingFrameCount() const override { return pending_.size(); }
    void completeFrames() override;
    void invalidate() override;

private:
    struct PendingFrame {
        uint64_t pts = 0;
        FrameInfo info;
    };

    FFmpegH264CompressionSession(const Configuration& configuration, OutputCallback output, const AVCodec* codec,
                                 bool hardware, AVBufferRef* device);

    // Whether this is a stand-in session told to fail that way now.
    bool injectedFault(HardwareFault fault) const;
    bool openCodec();
    void closeCodec();
    int receivePackets();
    void deliverPacket(const AVPacket& packet);
    // Keeps the SPS and PPS found in Annex B bytes as the stream's current ones.
    void takeParameterSets(const uint8_t* data, size_t size);

    Configuration configuration_;
    OutputCallback output_;
    const AVCodec* codec_;
    bool hardware_;       // a hardware session (on VAAPI, or on the stand-in)
    AVBufferRef* device_ = nullptr; // the VAAPI device; none for the stand-in
    LetterboxScaler letterbox_;
    AVBufferRef* framesContext_ = nullptr;
    AVCodecContext* codecContext_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVFrame* hardwareFrame_ = nullptr;
    AVPacket* packet_ = nullptr;
    uint64_t averageBitRate_ = 0;
    uint64_t limitBytesPerSecond_ = 0;
    bool dataRateChanged_ = false;
    bool invalid_ = false;
    int64_t nextFrameIndex_ = 0;
    std::map<int64_t, PendingFrame> pending_;
    std::vector<uint8_t> sps_;
    std::vector<uint8_t> pps_;
};
