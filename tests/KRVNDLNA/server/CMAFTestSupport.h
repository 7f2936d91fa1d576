#pragma once

// The framed CMAF stream "/spiegel" as tests see it: the receiver's side (un-scrambling and
// parsing frames, checking the fragments with ffprobe and ffmpeg) and the engine's side (a
// session of the real mirroring muxer fed with a short x264 clip and AAC silence, its reads
// answered by the mirroring engine's own code). The whole engine behind the real server is
// tested in tests/engine/MirrorStreamEndToEndTest.cpp.
#include "KRVNDLNA/server/KRVNCMAFResponse.h"
#include "KRVNModel/KorvaneTVDelegate.h"
#include "engine/AudioManager.h"
#include "engine/FFmpegMuxer.h"
#include "engine/H264EncoderX264.h"
#include "engine/MirroringEngine.h"

#include "ServerTestSupport.h"
#include "tests/engine/FakeH264EncoderContext.h"
#include "tests/engine/SyntheticNV12Source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace servertest {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

inline constexpr uint32_t kWidth = 320;
inline constexpr uint32_t kHeight = 180;
inline constexpr uint64_t kFrameNanos = 1'000'000'000ull / 30;

// ---- The receiver's side: un-scrambling and parsing frames -----------------------------------

struct Frame {
    uint32_t length = 0;
    int64_t startTime = 0;
    int64_t duration = 0;
    int64_t sequenceNumber = 0;
    int64_t flags = 0;
    Bytes fragment;
};

inline uint64_t readLE(const uint8_t* p, int bytes)
{
    uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        value = (value << 8) | p[i];
    }
    return value;
}

// Parses a body of frames scrambled with `key`; a frame cut short or a wrong magic fails
// the test and ends the parse.
inline std::vector<Frame> parseFrames(const std::string& body, uint8_t key = KRVNCMAFResponse::kDefaultScramblingByte)
{
    Bytes plain(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
        plain[i] = static_cast<uint8_t>(body[i]) ^ key;
    }
    std::vector<Frame> frames;
    size_t at = 0;
    while (at < plain.size()) {
        if (plain.size() - at < 40) {
            ADD_FAILURE() << "a frame header cut short at " << at;
            break;
        }
        const uint8_t* p = plain.data() + at;
        if (std::string(reinterpret_cast<const char*>(p), 4) != "KORV") {
            ADD_FAILURE() << "no magic at " << at;
            break;
        }
        Frame frame;
        frame.length = static_cast<uint32_t>(readLE(p + 4, 4));
        frame.startTime = static_cast<int64_t>(readLE(p + 8, 8));
        frame.duration = static_cast<int64_t>(readLE(p + 16, 8));
        frame.sequenceNumber = static_cast<int64_t>(readLE(p + 24, 8));
        frame.flags = static_cast<int64_t>(readLE(p + 32, 8));
        if (plain.size() - at - 40 < frame.length) {
            ADD_FAILURE() << "a fragment cut short at " << at;
            break;
        }
        frame.fragment.assign(p + 40, p + 40 + frame.length);
        frames.push_back(std::move(frame));
        at += 40 + frame.length;
    }
    return frames;
}

// ---- The engine's side: a session of the real muxer -----------------------------------------

// Frames of the software encoder, made once: three seconds, key frames every second.
inline const std::vector<FakeH264EncoderContext::Frame>& encodedClip()
{
    static const auto clip = [] {
        VideoSettings settings;
        settings.width = kWidth;
        settings.height = kHeight;
        settings.framesPerSecond = 30;
        settings.dataRateX264 = {.intraRefresh = false, .useCRF = false, .vbvBufferSize = 200u, .bitrateFactor = 1};
        auto context = std::make_shared<FakeH264EncoderContext>();
        context->muxer = std::make_shared<FakeH264EncoderContext::Muxer>();
        auto encoder = H264EncoderX264::initWithVideoSettings(settings, context);
        SyntheticNV12Source source(kWidth, kHeight);
        for (uint32_t i = 0; i < 90; ++i) {
            if (i % 30 == 0) {
                context->muxer->forceKeyFrameOnce = true;
            }
            encoder->encodeFrameWithPixelBuffer(source.frame(i), i * kFrameNanos, false);
        }
        return context->muxer->frames;
    }();
    return clip;
}

// The engine's CMAF road as the mirroring engine serves it (MirroringEngine::answerCMAFRead):
// requests go to the session's FFmpegMuxer, fed with the clip and with silence.
class MuxerSession : public KorvaneTVDelegate {
public:
    MuxerSession()
    {
        VideoSettings settings;
        settings.width = kWidth;
        settings.height = kHeight;
        settings.framesPerSecond = 30;
        muxer_ = FFmpegMuxer::initWithVideoSettings(settings, false, 200, 150);
    }
    ~MuxerSession() override { end(); }

    // Pushes the whole clip and its sound, and waits until the muxer has taken it all.
    void feed()
    {
        const auto& frame = AudioManager::silentAACFrame();
        uint64_t audioPts = 0;
        for (const auto& video : encodedClip()) {
            for (; audioPts <= video.pts; audioPts += AudioManager::kAACFrameDurationNanos) {
                muxer_->pushAudioDataChunk({frame.begin(), frame.end()}, audioPts, audioPts,
                                           AudioManager::silentFormatDescription());
            }
            muxer_->pushVideoFrame(video.bytes, video.captureTime, video.pts, video.extradata, video.isKeyframe);
        }
        muxer_->waitForPushedMedia();
    }
    void end()
    {
        ended_.store(true);
        if (muxer_) {
            muxer_->finilizeFile();
        }
    }

    bool readCMAFFragmentsOfMaxLength(uint64_t maxLength, CMAFFragmentBlock block) override
    {
        return readCMAFFragmentsOfMaxLength(maxLength, std::move(block), 0);
    }
    bool readCMAFFragmentsOfMaxLength(uint64_t maxLength, CMAFFragmentBlock block, uint64_t readerID) override
    {
        ++reads;
        MirroringEngine::answerCMAFRead(
            maxLength, std::move(block), readerID, [this] { return muxer_; }, [this] { return ended_.load(); }, 2s);
        return true;
    }
    std::optional<bool> isIdle() override { return ended_.load(); }

    std::atomic<int> reads{0};

private:
    std::shared_ptr<FFmpegMuxer> muxer_;
    std::atomic<bool> ended_{false};
};

// The fragments of the frames, one after the other, checked by ffprobe and ffmpeg.
inline void expectPlayable(const std::vector<Frame>& frames, const std::filesystem::path& file)
{
    {
        std::ofstream out(file, std::ios::binary);
        for (const auto& frame : frames) {
            out.write(reinterpret_cast<const char*>(frame.fragment.data()),
                      static_cast<std::streamsize>(frame.fragment.size()));
        }
    }
    const auto probe = run({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width", "-of",
                            "flat", file.string()});
    EXPECT_EQ(probe.status, 0) << probe.output;
    EXPECT_NE(probe.output.find("codec_name=\"h264\""), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("width=320"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("codec_name=\"aac\""), std::string::npos) << probe.output;
    const auto decode = run({"/bin/sh", "-c", "/usr/bin/ffmpeg -nostdin -v error -i " + file.string() +
                                                  " -f null - 2>&1"});
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.output, "");
}

} // namespace servertest
