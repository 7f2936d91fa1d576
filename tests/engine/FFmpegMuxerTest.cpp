// The fragmented-MP4 muxer: sessions read back by ffprobe, ffmpeg and GStreamer's qtdemux,
// the records' times, counts and flags checked against what those tools see, and the
// muxer's rules (both streams first, then a key frame; the delay; the key-frame watchdog).
#include "engine/AudioManager.h"
#include "engine/FFmpegMuxer.h"
#include "engine/FragmentedMP4Splitter.h"
#include "engine/H264EncoderX264.h"
#include "platform/Clock.h"
#include "platform/FileWriter.h"
#include "platform/VirtualClock.h"

#include <fmt/format.h>

#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/FakeH264EncoderContext.h"
#include "tests/engine/SyntheticNV12Source.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/LogReader.h"
#include "tests/support/TempDir.h"
#include "tests/engine/EngineTestTimes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Record = CMAFFragmentRecord;

constexpr uint64_t kStart = 7'000'000'000ull;
using tavtest::kFrameNanos;
constexpr uint32_t kWidth = 320;
constexpr uint32_t kHeight = 180;

ChildResult shell(const std::string& command) { return runChild({"/bin/sh", "-c", command + " 2>&1"}); }

VideoSettings smallSettings()
{
    VideoSettings settings;
    settings.width = kWidth;
    settings.height = kHeight;
    settings.framesPerSecond = 30;
    settings.dataRateX264 = {.intraRefresh = false, .useCRF = false, .vbvBufferSize = 200u, .bitrateFactor = 1};
    return settings;
}

uint32_t be32(const uint8_t* p) { return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3]; }

// The types of the top-level boxes of an MP4 byte run; "!" marks a box that overruns.
std::vector<std::string> topLevelBoxes(const std::vector<uint8_t>& bytes)
{
    std::vector<std::string> types;
    for (size_t offset = 0; offset + 8 <= bytes.size();) {
        const uint32_t size = be32(bytes.data() + offset);
        types.emplace_back(reinterpret_cast<const char*>(bytes.data() + offset + 4), 4);
        if (size < 8 || size > bytes.size() - offset) {
            types.emplace_back("!");
            break;
        }
        offset += size;
    }
    return types;
}

void writeFile(const std::filesystem::path& path, const std::vector<Record>& records)
{
    std::ofstream out(path, std::ios::binary);
    for (const auto& record : records) {
        out.write(reinterpret_cast<const char*>(record.data->data()), static_cast<std::streamsize>(record.data->size()));
    }
}

// Reads records as a TV connection does, on its own thread, until the stream ends.
class RecordReader {
public:
    explicit RecordReader(FFmpegMuxer& muxer, uint64_t readerID = 0)
        : thread_([this, &muxer, readerID] {
              for (;;) {
                  auto promise = std::make_shared<std::promise<std::optional<Record>>>();
                  auto future = promise->get_future();
                  muxer.returnFragmentsWithBlock([promise](std::optional<Record> r) { promise->set_value(std::move(r)); },
                                                 readerID);
                  auto record = future.get();
                  if (!record) {
                      return;
                  }
                  std::lock_guard lock(mutex_);
                  records_.push_back(std::move(*record));
              }
          })
    {
    }
    ~RecordReader()
    {
        if (thread_.joinable()) {
            thread_.join();
        }
    }
    // Waits for the end of the stream.
    std::vector<Record> records()
    {
        thread_.join();
        return records_;
    }
    size_t count()
    {
        std::lock_guard lock(mutex_);
        return records_.size();
    }

private:
    std::mutex mutex_;
    std::vector<Record> records_;
    std::thread thread_;
};

// Frames of the software encoder, made once: key frames at 0, 30, 60 and 90 of 120.
struct EncodedClip {
    std::vector<FakeH264EncoderContext::Frame> frames;
    std::set<size_t> keys;

    static const EncodedClip& shared()
    {
        static const EncodedClip clip = [] {
            EncodedClip c;
            auto context = std::make_shared<FakeH264EncoderContext>();
            context->startTime = kStart;
            context->muxer = std::make_shared<FakeH264EncoderContext::Muxer>();
            auto encoder = H264EncoderX264::initWithVideoSettings(smallSettings(), context);
            SyntheticNV12Source source(kWidth, kHeight);
            for (uint32_t i = 0; i < 120; ++i) {
                if (i % 30 == 0) {
                    context->muxer->forceKeyFrameOnce = true;
                }
                encoder->encodeFrameWithPixelBuffer(source.frame(i), kStart + i * kFrameNanos, false);
            }
            c.frames = context->muxer->frames;
            for (size_t i = 0; i < c.frames.size(); ++i) {
                if (c.frames[i].isKeyframe) {
                    c.keys.insert(i);
                }
            }
            return c;
        }();
        return clip;
    }
};

// Frames `from` to `to` of the clip's grid from a software encoder of their own for a stream
// of the size given: the first is a key frame.
std::vector<FakeH264EncoderContext::Frame> encodeFrames(uint32_t width, uint32_t height, uint32_t from, uint32_t to)
{
    auto context = std::make_shared<FakeH264EncoderContext>();
    context->startTime = kStart;
    context->muxer = std::make_shared<FakeH264EncoderContext::Muxer>();
    VideoSettings settings = smallSettings();
    settings.width = width;
    settings.height = height;
    auto encoder = H264EncoderX264::initWithVideoSettings(settings, context);
    SyntheticNV12Source source(width, height);
    for (uint32_t i = from; i < to; ++i) {
        encoder->encodeFrameWithPixelBuffer(source.frame(i), kStart + i * kFrameNanos, false);
    }
    return context->muxer->frames;
}

// The hardware encoder's form of a software-encoded frame: 4-byte lengths, no parameter
// sets or delimiters in the data, the sets beside it.
CompressedVideoSample asCompressedSample(const FakeH264EncoderContext::Frame& frame)
{
    CompressedVideoSample sample;
    sample.pts = frame.pts;
    sample.isKeyFrame = frame.isKeyframe;
    std::vector<std::pair<size_t, size_t>> units;
    const auto& b = frame.bytes;
    size_t start = std::string::npos;
    for (size_t i = 0; i + 3 <= b.size(); ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            if (start != std::string::npos) {
                size_t end = i;
                while (end > start && b[end - 1] == 0) {
                    --end;
                }
                units.emplace_back(start, end);
            }
            start = i + 3;
            i += 2;
        }
    }
    units.emplace_back(start, b.size());
    for (const auto& [from, to] : units) {
        const uint8_t type = b[from] & 0x1F;
        std::vector<uint8_t> nal(b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to));
        if (type == 7) {
            sample.sps = nal;
        } else if (type == 8) {
            sample.pps = nal;
        } else if (type != 9) {
            const auto size = static_cast<uint32_t>(nal.size());
            sample.data.insert(sample.data.end(), {static_cast<uint8_t>(size >> 24), static_cast<uint8_t>(size >> 16),
                                                   static_cast<uint8_t>(size >> 8), static_cast<uint8_t>(size)});
            sample.data.insert(sample.data.end(), nal.begin(), nal.end());
        }
    }
    return sample;
}

// Pushes the silent AAC frames whose pts lies before `untilPts`.
void pushSilenceUntil(FFmpegMuxer& muxer, uint64_t& audioPts, uint64_t untilPts)
{
    const auto& frame = AudioManager::silentAACFrame();
    for (; audioPts < untilPts; audioPts += AudioManager::kAACFrameDurationNanos) {
        muxer.pushAudioDataChunk({frame.begin(), frame.end()}, kStart + audioPts, audioPts,
                                 AudioManager::silentFormatDescription());
    }
}

// Pushes every frame of the software encoder's clip, with silence beside it.
void pushClipWithSilence(FFmpegMuxer& muxer, const EncodedClip& clip)
{
    uint64_t audioPts = 0;
    for (const auto& f : clip.frames) {
        pushSilenceUntil(muxer, audioPts, f.pts + kFrameNanos);
        muxer.pushVideoFrame(f.bytes, f.captureTime, f.pts, f.extradata, f.isKeyframe);
    }
}

// Key-frame times (seconds) and the number of video packets, as ffprobe reads the file.
struct ProbedVideo {
    std::vector<double> keyTimes;
    std::vector<double> times;
};
ProbedVideo probeVideoPackets(const std::filesystem::path& file)
{
    ProbedVideo probed;
    std::istringstream lines(
        shell("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,flags -of csv=p=0 " + file.string())
            .output);
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        if (comma == std::string::npos) {
            continue;
        }
        const double time = std::stod(line.substr(0, comma));
        probed.times.push_back(time);
        if (line.find('K', comma) != std::string::npos) {
            probed.keyTimes.push_back(time);
        }
    }
    return probed;
}

// ---- A whole session -------------------------------------------------------------------------

struct SessionCase {
    const char* name;
    const char* alias;
    bool wholeDisplay;
    uint32_t seconds;
};

class CMAFSession : public testing::TestWithParam<SessionCase> {};

TEST_P(CMAFSession, X264AndSilenceMakeFragmentsThatFFmpegAndGStreamerRead)
{
    const SessionCase c = GetParam();
    const auto durations = FFmpegMuxer::fragmentDurationsForDeviceAlias(c.alias, c.wholeDisplay);

    platform::VirtualClock clock(kStart);
    platform::Clock::setHost(&clock);

    // The session as the sample processor sets it up for the software encoder: a delayed
    // stream; sound from the audio manager's silence generator.
    auto muxer = FFmpegMuxer::initWithVideoSettings(smallSettings(), true, durations.maximumMiliSec,
                                                    durations.minimumMiliSec);
    ASSERT_TRUE(muxer);
    auto context = std::make_shared<FakeH264EncoderContext>();
    context->startTime = kStart;
    context->cmafSink = muxer;
    auto encoder = H264Encoder::createEncoderWithVideoToolbox(false, false, smallSettings(), context);
    ASSERT_TRUE(encoder);
    enginetest::FakePipeline pipeline;
    pipeline.muxer = muxer;
    pipeline.processor->start = kStart;
    AudioManager audio(true, pipeline);
    RecordReader reader(*muxer);

    SyntheticNV12Source source(kWidth, kHeight);
    uint64_t nextAudio = kStart;
    const uint32_t frames = c.seconds * 30;
    for (uint32_t i = 0; i < frames; ++i) {
        const uint64_t captured = kStart + i * kFrameNanos;
        clock.setNanos(captured);
        if (i > 0 && i % 57 == 0) {
            // A key frame about every 2 s, at a different place within the fragments each time.
            muxer->setForceKeyFrameOnce(true);
        }
        encoder->encodeFrameWithPixelBuffer(source.frame(i), captured, false);
        nextAudio = audio.runSilenceGenerator(nextAudio).nextCaptureTime;
        if (i % 10 == 0) {
            muxer->waitForPushedMedia(); // keep the pushes from running far ahead of the muxer
        }
    }
    audio.stopOperation();
    muxer->finilizeFile();
    platform::Clock::setHost(nullptr);
    const auto records = reader.records();

    // The initialisation segment first, then moof + mdat records numbered from 1.
    ASSERT_GT(records.size(), 3u);
    EXPECT_EQ(records[0].flags, Record::kFlagInitialisationSegment);
    EXPECT_EQ(records[0].sequenceNumber, 0);
    EXPECT_EQ(topLevelBoxes(*records[0].data), (std::vector<std::string>{"ftyp", "moov"}));
    const double maximum = durations.maximumMiliSec * 1000.0;
    const double frame = 1e6 / 30;
    double total = 0;
    for (size_t i = 1; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& r = records[i];
        EXPECT_EQ(topLevelBoxes(*r.data), (std::vector<std::string>{"moof", "mdat"}));
        EXPECT_EQ(r.sequenceNumber, static_cast<int64_t>(i));
        EXPECT_EQ(r.flags & ~Record::kFlagKeyFrame, 0);
        EXPECT_GT(r.duration, r.startCTS);
        if (i > 1) {
            EXPECT_EQ(r.startCTS, records[i - 1].duration) << "fragments follow each other without a gap";
        }
        const double length = static_cast<double>(r.duration - r.startCTS);
        EXPECT_LE(length, maximum + 2 * frame);
        if (durations.minimumMiliSec > 0 && i + 1 < records.size() && !records[i + 1].startsWithKeyFrame) {
            // Shorter only where a key frame begins the next.
            EXPECT_GE(length, durations.minimumMiliSec * 1000.0 - 2 * frame);
        }
        total += length;
    }
    const double mean = total / static_cast<double>(records.size() - 1);
    EXPECT_GE(mean, 0.6 * maximum);
    // All went out but the start (the header waits half a second for the delayed sound, then
    // for a key frame, later the more the muxer lags behind the pushes), the last half second
    // (still held back) and the unfinished last fragment.
    const double written = c.seconds * 1e6 - 1'500'000 - maximum - 2 * frame;
    EXPECT_GE(static_cast<double>(records.back().duration), written);

    // What the tools read of the concatenation.
    tavtest::TempDir dir;
    const auto file = dir / "all.mp4";
    writeFile(file, records);
    const auto decode = shell("ffmpeg -nostdin -v error -i " + file.string() + " -f null -");
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.output, "");
    const auto probe = shell("ffprobe -v error -show_entries stream=codec_name,width,height,sample_rate,channels -of flat " +
                             file.string());
    EXPECT_NE(probe.output.find("codec_name=\"h264\""), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("width=320"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("codec_name=\"aac\""), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("sample_rate=\"44100\""), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("channels=2"), std::string::npos) << probe.output;
    const auto gst = shell("gst-launch-1.0 -q filesrc location=" + file.string() +
                           " ! qtdemux name=d d.video_0 ! queue ! h264parse ! avdec_h264 ! fakesink"
                           " d.audio_0 ! queue ! aacparse ! avdec_aac ! fakesink");
    EXPECT_EQ(gst.status, 0) << gst.output;

    // Flag 1 marks exactly the fragments that carry a key frame, and each of them begins with it.
    const ProbedVideo video = probeVideoPackets(file);
    ASSERT_FALSE(video.keyTimes.empty());
    EXPECT_GE(video.keyTimes.size(), c.seconds / 2 - 1);
    EXPECT_GE(static_cast<double>(video.times.size()), written / frame - 1);
    size_t flagged = 0;
    for (size_t i = 1; i < records.size(); ++i) {
        const auto& r = records[i];
        const bool holdsKey = std::any_of(video.keyTimes.begin(), video.keyTimes.end(), [&](double t) {
            const auto micros = std::llround(t * 1e6);
            return micros >= r.startCTS && micros < r.duration;
        });
        EXPECT_EQ(r.holdsKeyFrame(), holdsKey) << "record " << i << " [" << r.startCTS << ", " << r.duration << ")";
        const bool beginsWithKey = std::any_of(video.keyTimes.begin(), video.keyTimes.end(),
                                               [&](double t) { return std::llabs(std::llround(t * 1e6) - r.startCTS) <= 1; });
        EXPECT_EQ(r.startsWithKeyFrame, beginsWithKey) << "record " << i;
        // A key frame begins its fragment, so that a reader can start there.
        EXPECT_EQ(beginsWithKey, holdsKey) << "record " << i << " holds a key frame further in";
        flagged += r.holdsKeyFrame() ? 1 : 0;
    }
    EXPECT_EQ(flagged, video.keyTimes.size());
    EXPECT_EQ(records[1].flags, Record::kFlagKeyFrame) << "the stream starts with a key frame";
}

INSTANTIATE_TEST_SUITE_P(Families, CMAFSession,
                         testing::Values(SessionCase{"Default60s", "FireTV", true, 60},
                                         SessionCase{"Samsung", "SamsungTVNative", true, 12},
                                         SessionCase{"LGWindow", "LGTVNative", false, 12}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The muxer's rules ------------------------------------------------------------------------

TEST(FFmpegMuxer, WritesNothingBeforeBothStreamsAreKnownThenStartsAtAKeyFrame)
{
    const auto& clip = EncodedClip::shared();
    ASSERT_EQ(clip.keys, (std::set<size_t>{0, 30, 60, 90}));
    // No duration bounds: fragments are cut at key frames only.
    auto muxer = FFmpegMuxer::initWithVideoSettings(smallSettings(), false, 0, 0);
    ASSERT_TRUE(muxer);
    RecordReader reader(*muxer);
    // Video alone, key frame included: the sound's configuration is unknown.
    for (size_t i = 0; i < 10; ++i) {
        const auto& f = clip.frames[i];
        muxer->pushVideoFrame(f.bytes, f.captureTime, f.pts, f.extradata, f.isKeyframe);
    }
    muxer->waitForPushedMedia();
    EXPECT_FALSE(muxer->isHeaderWritten());
    // The first sound writes the header and asks the encoder for a key frame; until one
    // comes, frames and sound are dropped.
    uint64_t audioPts = clip.frames[10].pts;
    pushSilenceUntil(*muxer, audioPts, clip.frames[10].pts + 1);
    muxer->waitForPushedMedia();
    EXPECT_TRUE(muxer->isHeaderWritten());
    EXPECT_TRUE(muxer->takeForceKeyFrameOnce());
    EXPECT_FALSE(muxer->takeForceKeyFrameOnce());
    for (size_t i = 10; i < clip.frames.size(); ++i) {
        const auto& f = clip.frames[i];
        pushSilenceUntil(*muxer, audioPts, f.pts + kFrameNanos);
        muxer->pushVideoFrame(f.bytes, f.captureTime, f.pts, f.extradata, f.isKeyframe);
    }
    muxer->finilizeFile();
    const auto records = reader.records();
    ASSERT_GE(records.size(), 3u);
    EXPECT_TRUE(records[0].isInitialisationSegment());

    tavtest::TempDir dir;
    writeFile(dir / "clip.mp4", records);
    const ProbedVideo video = probeVideoPackets(dir / "clip.mp4");
    ASSERT_FALSE(video.times.empty());
    // The written video begins with frame 30, the first key frame after the header, and
    // ends with the last frame: the end writes out the fragment in progress.
    EXPECT_EQ(video.keyTimes.front(), video.times.front());
    EXPECT_EQ(video.times.size(), 90u);
    EXPECT_NEAR(static_cast<double>(records[1].duration - records[1].startCTS), 1e6, 2) << "30 frames of 1/30 s";
}

TEST(FFmpegMuxer, TheOutputCopyIsSavedWholeAndOnlyWhenKept)
{
    const auto& clip = EncodedClip::shared();
    tavtest::TempDir dir;
    tavtest::LogReader log;
    struct Case {
        bool keep;
        bool media;
        std::filesystem::path path;
        int answer;
    };
    const std::vector<Case> cases = {
        {false, true, dir / "not-kept.mp4", 0},       // nothing fills the copy unless asked
        {true, false, dir / "nothing.mp4", 0},        // kept, but nothing was written
        {true, true, dir / "missing" / "x.mp4", 0},   // no such folder
        {true, true, dir / "kept.mp4", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto muxer = FFmpegMuxer::initWithVideoSettings(smallSettings(), false, 0, 0);
        ASSERT_TRUE(muxer);
        muxer->setKeepsOutputCopy(c.keep);
        RecordReader reader(*muxer);
        if (c.media) {
            pushClipWithSilence(*muxer, clip);
        }
        muxer->finilizeFile();
        const auto records = reader.records();
        EXPECT_EQ(muxer->saveMuxOutBufferToFile(c.path.string()), c.answer);
        EXPECT_EQ(std::filesystem::exists(c.path), c.answer == 1);
        if (c.answer != 1) {
            continue;
        }
        // The file holds every byte the muxer wrote: the published records, in order, first.
        std::string published;
        for (const auto& record : records) {
            published.append(record.data->begin(), record.data->end());
        }
        const std::string saved = tavtest::readFile(c.path);
        ASSERT_GE(saved.size(), published.size());
        EXPECT_EQ(saved.substr(0, published.size()), published);
        EXPECT_EQ(probeVideoPackets(c.path).times.size(), 120u) << "every frame, the last fragment written out";
        // Saved again over the file: replaced whole.
        tavtest::writeFile(c.path, std::string(saved.size() * 2, 'x'));
        EXPECT_EQ(muxer->saveMuxOutBufferToFile(c.path.string()), 1);
        EXPECT_EQ(tavtest::readFile(c.path), saved);
    }
    EXPECT_EQ(log.count("ERROR: Cannot write the muxer's output to " + (dir / "missing" / "x.mp4").string() +
                        ": No such file or directory"),
              1u);
}

// Saving the copy does not hold the muxer up: while the file is being written, the muxer
// goes on writing (and copying) its output, and the file holds the copy as it was when the
// save took it.
TEST(FFmpegMuxer, SavingTheOutputCopyDoesNotHoldUpTheMuxer)
{
    const auto& clip = EncodedClip::shared();
    auto muxer = FFmpegMuxer::initWithVideoSettings(smallSettings(), false, 0, 0);
    ASSERT_TRUE(muxer);
    muxer->setKeepsOutputCopy(true);
    RecordReader reader(*muxer);
    // Frames 0 to 44 (key frames at 0 and 30), then 45 to 119 (key frames at 60 and 90),
    // each with the silence beside it.
    uint64_t audioPts = 0;
    const auto pushFrames = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            const auto& f = clip.frames[i];
            pushSilenceUntil(*muxer, audioPts, f.pts + kFrameNanos);
            muxer->pushVideoFrame(f.bytes, f.captureTime, f.pts, f.extradata, f.isKeyframe);
        }
    };
    pushFrames(0, 45);
    muxer->waitForPushedMedia();

    tavtest::TempDir dir;
    const auto path = dir / "copy.mp4";
    std::promise<size_t> writing;
    std::promise<void> release;
    auto released = release.get_future().share();
    auto save = std::async(std::launch::async, [&] {
        return muxer->saveMuxOutBufferToFile(path.string(), [&](const std::string& file, const void* data, size_t size) {
            writing.set_value(size);
            released.wait_for(60s); // bounded: a failing test does not hang here
            return platform::FileWriter::writeFileAtomically(file, data, size);
        });
    });
    const size_t taken = writing.get_future().get();
    EXPECT_GT(taken, 0u);
    // The muxer writes the next fragments while the save is under way.
    pushFrames(45, clip.frames.size());
    auto muxed = std::async(std::launch::async, [&] { muxer->waitForPushedMedia(); });
    EXPECT_EQ(muxed.wait_for(10s), std::future_status::ready) << "a write of the muxer waited for the save";
    release.set_value();
    EXPECT_EQ(save.get(), 1);
    muxed.wait();
    muxer->finilizeFile();
    reader.records();

    // The file is the copy as it was taken; the copy grew on behind it.
    const std::string saved = tavtest::readFile(path);
    EXPECT_EQ(saved.size(), taken);
    const auto whole = dir / "whole.mp4";
    ASSERT_EQ(muxer->saveMuxOutBufferToFile(whole.string()), 1);
    const std::string all = tavtest::readFile(whole);
    EXPECT_GT(all.size(), saved.size());
    EXPECT_EQ(all.substr(0, saved.size()), saved);
}

TEST(FFmpegMuxer, HardwareFramesWithLengthPrefixesMakeTheSameDecodableStream)
{
    const auto& clip = EncodedClip::shared();
    auto muxer = FFmpegMuxer::initWithVideoSettings(smallSettings(), false, 0, 0);
    ASSERT_TRUE(muxer);
    RecordReader reader(*muxer);
    uint64_t audioPts = 0;
    for (const auto& f : clip.frames) {
        pushSilenceUntil(*muxer, audioPts, f.pts + kFrameNanos);
        muxer->pushVideoFrame(asCompressedSample(f));
    }
    muxer->finilizeFile();
    const auto records = reader.records();
    tavtest::TempDir dir;
    writeFile(dir / "hw.mp4", records);
    const auto decode = shell("ffmpeg -nostdin -v error -i " + (dir / "hw.mp4").string() + " -f null -");
    EXPECT_EQ(decode.status, 0);
    EXPECT_EQ(decode.output, "");
    const ProbedVideo video = probeVideoPackets(dir / "hw.mp4");
    // The header waits for the first sound at pts 0: frame 0 starts the stream; the end
    // writes out the last fragment, from frame 90.
    EXPECT_EQ(video.times.size(), 120u);
    EXPECT_EQ(video.keyTimes.size(), 4u);
}

// A session makes a new encoder (a receiver's quality tier, a failed hardware encoder). Its
// pictures with the parameter sets of the header go on in the same run of fragments; pictures
// with others (here another size) end the run whole and begin a new header, and the stream's
// times and fragment numbers go on across the change. Every picture pushed from the first key
// frame on reaches the reader, each held-back one included, and each run decodes whole at the
// size its header announces.
TEST(FFmpegMuxer, AnotherEncodersPicturesGoOnInTheRunOrBeginANewHeader)
{
    struct Case {
        const char* name;
        uint32_t width;
        uint32_t height;
        bool delayed;
        size_t runs;
    };
    const auto& clip = EncodedClip::shared();
    for (const Case c : {Case{"the same pictures", kWidth, kHeight, false, 1}, Case{"another size", 256, 144, false, 2},
                         Case{"another size, delayed", 256, 144, true, 2}}) {
        SCOPED_TRACE(c.name);
        const auto second = encodeFrames(c.width, c.height, 45, 120);
        ASSERT_EQ(second.size(), 75u);
        ASSERT_TRUE(second.front().isKeyframe);
        platform::VirtualClock clock(kStart);
        platform::Clock::setHost(&clock);
        auto muxer = FFmpegMuxer::initWithVideoSettings(smallSettings(), c.delayed, 200, 150);
        ASSERT_TRUE(muxer);
        RecordReader reader(*muxer);
        uint64_t audioPts = 0;
        if (c.delayed) {
            // The sound's configuration is known before the first picture goes in (pictures
            // go in before sound that is due at the same moment, and until the header is
            // written, pictures are dropped).
            clock.setNanos(kStart + FFmpegMuxer::kStreamMuxingDelayNSec);
            pushSilenceUntil(*muxer, audioPts, 1);
            muxer->waitForPushedMedia();
        }
        const auto push = [&](const FakeH264EncoderContext::Frame& f) {
            // The clock stands 0.3 s past each capture: a delayed muxer holds back the media of the
            // last 0.2 s, also at the change and at the end.
            clock.setNanos(std::max(clock.nowNanos(), f.captureTime + 300'000'000));
            pushSilenceUntil(*muxer, audioPts, f.pts + kFrameNanos);
            muxer->pushVideoFrame(f.bytes, f.captureTime, f.pts, f.extradata, f.isKeyframe);
        };
        for (size_t i = 0; i < 45; ++i) {
            push(clip.frames[i]);
        }
        for (const auto& f : second) {
            push(f);
        }
        muxer->finilizeFile();
        platform::Clock::setHost(nullptr);
        const auto records = reader.records();

        std::vector<std::vector<Record>> runs;
        int64_t sequence = 0;
        for (const auto& record : records) {
            if (record.isInitialisationSegment()) {
                runs.emplace_back();
            } else {
                EXPECT_EQ(record.sequenceNumber, ++sequence) << "fragment numbers go on across a new header";
            }
            ASSERT_FALSE(runs.empty());
            runs.back().push_back(record);
        }
        ASSERT_EQ(runs.size(), c.runs);
        tavtest::TempDir dir;
        std::vector<double> times;
        for (size_t r = 0; r < runs.size(); ++r) {
            SCOPED_TRACE(r);
            const auto file = dir / ("run" + std::to_string(r) + ".mp4");
            writeFile(file, runs[r]);
            const auto decoded = shell("ffmpeg -nostdin -v error -i " + file.string() + " -f null -");
            EXPECT_EQ(decoded.status, 0);
            EXPECT_EQ(decoded.output, "");
            const auto counted = shell("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                       "stream=width,height,nb_read_frames -of csv=p=0 " + file.string());
            const bool last = r + 1 == runs.size();
            const ProbedVideo video = probeVideoPackets(file);
            EXPECT_EQ(counted.output, fmt::format("{},{},{}\n", last ? c.width : kWidth, last ? c.height : kHeight,
                                                  video.times.size()))
                << "size announced, pictures decoded";
            ASSERT_FALSE(video.keyTimes.empty());
            EXPECT_EQ(video.keyTimes.front(), video.times.front()) << "a run starts with a key frame";
            times.insert(times.end(), video.times.begin(), video.times.end());
        }
        // Every picture, one frame interval after the one before, across the change too.
        ASSERT_EQ(times.size(), 120u);
        for (size_t i = 1; i < times.size(); ++i) {
            EXPECT_NEAR(times[i] - times[i - 1], 1.0 / 30, 2e-6) << "picture " << i;
        }
    }
}

TEST(FFmpegMuxer, HardwareRoadAsksForAKeyFrameWhenNoneCameFor1Point5Seconds)
{
    const auto& clip = EncodedClip::shared();
    platform::VirtualClock clock(kStart);
    platform::Clock::setHost(&clock);
    auto muxer = FFmpegMuxer::initWithVideoSettings(smallSettings(), false, 200, 150);
    ASSERT_TRUE(muxer);
    muxer->setKeyFrameWatchdog(200ms, 1'500'000'000);
    uint64_t audioPts = 0;
    pushSilenceUntil(*muxer, audioPts, 1);
    muxer->pushVideoFrame(asCompressedSample(clip.frames[0]));
    muxer->waitForPushedMedia();
    ASSERT_TRUE(muxer->isHeaderWritten());
    ASSERT_TRUE(muxer->takeForceKeyFrameOnce()); // the header's request

    // Key frames 1 s apart: the watchdog never fires.
    auto pushKey = [&](uint64_t at) {
        clock.setNanos(kStart + at);
        auto sample = asCompressedSample(clip.frames[30]);
        sample.pts = at;
        pushSilenceUntil(*muxer, audioPts, at);
        muxer->pushVideoFrame(std::move(sample));
        muxer->waitForPushedMedia();
    };
    pushKey(1'000'000'000);
    pushKey(2'000'000'000);
    clock.setNanos(kStart + 2'600'000'000);
    std::this_thread::sleep_for(500ms);
    muxer->waitForPushedMedia();
    EXPECT_FALSE(muxer->forceKeyFrameOnce());

    // 1.6 s after a key frame with none since, it asks for one.
    pushKey(4'000'000'000);
    clock.setNanos(kStart + 5'600'000'000);
    for (int i = 0; i < 200 && !muxer->forceKeyFrameOnce(); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(muxer->forceKeyFrameOnce());
    muxer->finilizeFile();
    platform::Clock::setHost(nullptr);
}

TEST(FFmpegMuxer, DelayedMediaIsMuxedByTheFirstPushHalfASecondAfterItsCapture)
{
    const auto& clip = EncodedClip::shared();
    platform::VirtualClock clock(kStart);
    platform::Clock::setHost(&clock);
    auto muxer = FFmpegMuxer::initWithVideoSettings(smallSettings(), true, 200, 150);
    ASSERT_TRUE(muxer);
    const auto& silence = AudioManager::silentAACFrame();
    auto pushAudio = [&](uint64_t capture) {
        muxer->pushAudioDataChunk({silence.begin(), silence.end()}, capture, capture - kStart,
                                  AudioManager::silentFormatDescription());
        muxer->waitForPushedMedia();
    };
    const auto& f = clip.frames[0];
    muxer->pushVideoFrame(f.bytes, kStart, 0, f.extradata, true);
    pushAudio(kStart);
    EXPECT_EQ(muxer->pendingFrameCount(), 2u);
    clock.setNanos(kStart + 499'999'999);
    pushAudio(kStart + 23'219'954);
    EXPECT_EQ(muxer->pendingFrameCount(), 3u);
    EXPECT_FALSE(muxer->isHeaderWritten());
    clock.setNanos(kStart + 500'000'000);
    pushAudio(kStart + 2 * 23'219'954);
    // The frame and the first chunk captured at the start went in: both streams known.
    EXPECT_EQ(muxer->pendingFrameCount(), 2u);
    EXPECT_TRUE(muxer->isHeaderWritten());
    muxer->finilizeFile();
    platform::Clock::setHost(nullptr);
}

TEST(FFmpegMuxer, AFragmentLargerThanTheOutputBufferStaysOneRecord)
{
    const auto& clip = EncodedClip::shared();
    auto muxer = FFmpegMuxer::initWithVideoSettings(smallSettings(), false, 200, 150);
    ASSERT_TRUE(muxer);
    RecordReader reader(*muxer);
    uint64_t audioPts = 0;
    for (size_t i = 0; i < 31; ++i) {
        auto f = clip.frames[i];
        if (i == 1) {
            // A filler NAL unit of 1.5 MB makes the first fragment larger than the 1 MiB buffer.
            f.bytes.insert(f.bytes.end(), {0, 0, 0, 1, 0x0C});
            f.bytes.insert(f.bytes.end(), 1'500'000, 0xFF);
            f.bytes.push_back(0x80);
        }
        pushSilenceUntil(*muxer, audioPts, f.pts + kFrameNanos);
        muxer->pushVideoFrame(f.bytes, f.captureTime, f.pts, f.extradata, f.isKeyframe);
    }
    muxer->finilizeFile();
    const auto records = reader.records();
    ASSERT_GE(records.size(), 2u);
    EXPECT_GT(records[1].data->size(), 1'500'000u);
    EXPECT_EQ(topLevelBoxes(*records[1].data), (std::vector<std::string>{"moof", "mdat"}));
    tavtest::TempDir dir;
    writeFile(dir / "big.mp4", records);
    EXPECT_EQ(shell("ffmpeg -nostdin -v error -i " + (dir / "big.mp4").string() + " -f null -").status, 0);
}

TEST(FFmpegMuxer, AHeaderTheLibraryRefusesIsReportedLoudlyAndEndsTheReads)
{
    const auto& clip = EncodedClip::shared();
    enginetest::LogReader log;
    VideoSettings settings = smallSettings();
    settings.width = 0; // libavformat refuses a video stream without dimensions
    auto muxer = FFmpegMuxer::initWithVideoSettings(settings, false, 200, 150);
    ASSERT_TRUE(muxer);
    auto promise = std::make_shared<std::promise<std::optional<Record>>>();
    auto result = promise->get_future();
    muxer->returnFragmentsWithBlock([promise](std::optional<Record> r) { promise->set_value(std::move(r)); });
    const auto& f = clip.frames[0];
    uint64_t audioPts = 0;
    pushSilenceUntil(*muxer, audioPts, 1);
    muxer->pushVideoFrame(f.bytes, f.captureTime, f.pts, f.extradata, f.isKeyframe);
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(result.get().has_value());
    EXPECT_TRUE(muxer->didHeaderFail());
    const std::string text = log.sinceStart();
    EXPECT_NE(text.find("ERROR: The MP4 header could not be written"), std::string::npos) << text;
    // The library's own line reaches the program's log, marked as an error.
    EXPECT_NE(text.find("[FFmpegLog:"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR: [mp4 @"), std::string::npos) << text;
}

TEST(FFmpegMuxer, TheDataRequestWaitsForTheSessionsMuxerWithinItsBounds)
{
    auto muxer = FFmpegMuxer::initWithVideoSettings(smallSettings(), false, 200, 150);
    ASSERT_TRUE(muxer);
    std::atomic<bool> available{false};
    std::thread appears([&] {
        std::this_thread::sleep_for(30ms);
        available = true;
    });
    auto parked = std::make_shared<std::promise<std::optional<Record>>>();
    auto got = parked->get_future();
    const auto result = FFmpegMuxer::readCMAFFragmentsOfMaxLength(
        52'428'800, [parked](std::optional<Record> r) { parked->set_value(std::move(r)); },
        [&] { return available ? muxer : nullptr; }, [] { return false; });
    appears.join();
    EXPECT_EQ(result, CMAFFragmentQueue::ReadResult::Waiting) << "parked on the muxer until a record comes";

    int calls = 0;
    EXPECT_EQ(FFmpegMuxer::readCMAFFragmentsOfMaxLength(
                  1000, [&](std::optional<Record> r) { calls += r ? 100 : 1; }, [] { return nullptr; },
                  [] { return true; }),
              CMAFFragmentQueue::ReadResult::Finished);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(FFmpegMuxer::readCMAFFragmentsOfMaxLength(
                  1000, [&](std::optional<Record> r) { calls += r ? 100 : 1; }, [] { return nullptr; },
                  [] { return false; }, 0, 40ms),
              CMAFFragmentQueue::ReadResult::Finished);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
    EXPECT_EQ(calls, 2);
    muxer->finilizeFile(); // lets the parked read go
    ASSERT_EQ(got.wait_for(5s), std::future_status::ready);
    EXPECT_FALSE(got.get().has_value());
}

// ---- Pieces --------------------------------------------------------------------------------

TEST(FFmpegMuxer, FragmentDurationsFollowTheTVFamily)
{
    struct Case {
        const char* alias;
        bool wholeDisplay;
        int32_t maximum;
        int32_t minimum;
    };
    for (const Case c : {Case{"LGTVNative", true, 1000, 0}, Case{"LGTVNative", false, 2000, 0},
                         Case{"OONCMAFLG", true, 1000, 0}, Case{"SamsungTVNative", false, 2000, 0},
                         Case{"SamsungTVNative_Manual", true, 2000, 0}, Case{"OONSamsung", true, 2000, 0},
                         Case{"CAST", true, 200, 150}, Case{"FireTV", false, 200, 150}}) {
        const auto d = FFmpegMuxer::fragmentDurationsForDeviceAlias(c.alias, c.wholeDisplay);
        EXPECT_EQ(d.maximumMiliSec, c.maximum) << c.alias << c.wholeDisplay;
        EXPECT_EQ(d.minimumMiliSec, c.minimum) << c.alias << c.wholeDisplay;
    }
}

TEST(FFmpegMuxer, AudioConfigurationComesFromTheDescriptorOrTheADTSHeader)
{
    using Bytes = std::vector<uint8_t>;
    const Bytes cookie = AudioManager::silentFormatDescription().magicCookie;
    EXPECT_EQ(FFmpegMuxer::audioSpecificConfigFromMagicCookie(cookie), (Bytes{0x12, 0x10}));
    // One-byte size fields, and an ES_Descriptor with a URL announced by its flags.
    const Bytes compact = {0x03, 0x19, 0x00, 0x01, 0x40, 0x03, 'a', 'b', 'c', 0x04, 0x11, 0x40, 0x15, 0, 0, 0,
                           0,    0,    0,    0,    0,    0,    0,   0,   0x05, 0x02, 0x11, 0x90};
    EXPECT_EQ(FFmpegMuxer::audioSpecificConfigFromMagicCookie(compact), (Bytes{0x11, 0x90}));
    Bytes truncated = cookie;
    truncated.resize(32); // one byte of the two-byte configuration
    EXPECT_TRUE(FFmpegMuxer::audioSpecificConfigFromMagicCookie(truncated).empty());
    Bytes wrongTag = cookie;
    wrongTag[8] = 0x07;
    EXPECT_TRUE(FFmpegMuxer::audioSpecificConfigFromMagicCookie(wrongTag).empty());
    EXPECT_TRUE(FFmpegMuxer::audioSpecificConfigFromMagicCookie({}).empty());

    const auto& frame = AudioManager::silentAACFrame();
    EXPECT_EQ(FFmpegMuxer::audioSpecificConfigFromADTSHeader(frame.data(), frame.size()), (Bytes{0x12, 0x10}));
    EXPECT_TRUE(FFmpegMuxer::audioSpecificConfigFromADTSHeader(frame.data() + 1, frame.size() - 1).empty());
}

TEST(FragmentedMP4Splitter, PiecesOfAnySizeGiveTheSameRecordsAndBrokenStreamsStopCleanly)
{
    const auto& clip = EncodedClip::shared();
    auto muxer = FFmpegMuxer::initWithVideoSettings(smallSettings(), false, 200, 150);
    ASSERT_TRUE(muxer);
    RecordReader reader(*muxer);
    pushClipWithSilence(*muxer, clip);
    muxer->finilizeFile();
    const auto records = reader.records();
    ASSERT_GE(records.size(), 5u);
    std::vector<uint8_t> stream;
    for (const auto& r : records) {
        stream.insert(stream.end(), r.data->begin(), r.data->end());
    }

    for (const size_t piece : {size_t{1}, size_t{7}, size_t{4096}, stream.size()}) {
        SCOPED_TRACE(piece);
        FragmentedMP4Splitter splitter;
        std::vector<Record> again;
        for (size_t offset = 0; offset < stream.size(); offset += piece) {
            auto got = splitter.append(stream.data() + offset, std::min(piece, stream.size() - offset));
            again.insert(again.end(), got.begin(), got.end());
        }
        EXPECT_FALSE(splitter.failed()) << splitter.failure();
        EXPECT_EQ(splitter.bufferedBytes(), 0u);
        EXPECT_EQ(splitter.videoTimescale(), 1'000'000u);
        ASSERT_EQ(again.size(), records.size());
        for (size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(*again[i].data, *records[i].data);
            EXPECT_EQ(again[i].startCTS, records[i].startCTS);
            EXPECT_EQ(again[i].duration, records[i].duration);
            EXPECT_EQ(again[i].sequenceNumber, records[i].sequenceNumber);
            EXPECT_EQ(again[i].flags, records[i].flags);
        }
    }

    const auto& init = *records[0].data;
    const auto& fragment = *records[1].data;
    struct Broken {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    std::vector<uint8_t> tinyBox = {0, 0, 0, 4, 'f', 'r', 'e', 'e'};
    std::vector<uint8_t> shortMoof = init;
    shortMoof.insert(shortMoof.end(), fragment.begin(), fragment.end());
    // The moof box cut to 12 bytes: its mfhd overruns it.
    shortMoof[init.size()] = shortMoof[init.size() + 1] = shortMoof[init.size() + 2] = 0;
    shortMoof[init.size() + 3] = 12;
    std::vector<uint8_t> mdatFirst = {0, 0, 0, 8, 'm', 'd', 'a', 't'};
    std::vector<uint8_t> twoMoofs = init;
    const uint32_t moofSize = be32(fragment.data());
    twoMoofs.insert(twoMoofs.end(), fragment.begin(), fragment.begin() + moofSize);
    twoMoofs.insert(twoMoofs.end(), fragment.begin(), fragment.begin() + moofSize);
    for (const auto& b : {Broken{"box smaller than its header", tinyBox}, Broken{"media before moov", mdatFirst},
                          Broken{"moof overrun", shortMoof}, Broken{"moof without mdat", twoMoofs}}) {
        FragmentedMP4Splitter splitter;
        const auto got = splitter.append(b.bytes.data(), b.bytes.size());
        EXPECT_TRUE(splitter.failed()) << b.what;
        EXPECT_EQ(splitter.bufferedBytes(), 0u) << b.what;
        EXPECT_TRUE(splitter.append(fragment.data(), fragment.size()).empty()) << b.what;
        for (const auto& r : got) {
            EXPECT_TRUE(r.isInitialisationSegment()) << b.what;
        }
    }
}

} // namespace
