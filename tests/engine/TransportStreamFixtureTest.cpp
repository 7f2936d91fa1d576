// The packed transport stream judged by real readers: FFmpeg's ffprobe and ffmpeg read a
// stream packed from an H.264 and an AAC elementary stream that ffmpeg itself encoded.

#include "engine/AudioManager.h"
#include "engine/MPEG2TSDataProvider.h"
#include "engine/MPEG2TSEncoder.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/ChildProcess.h"

#include "platform/Clock.h"
#include "platform/VirtualClock.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

using namespace enginetest;

namespace {

// Nanoseconds on the virtual clock. It is not zero, so an absolute capture time and the time since
// the session start, both handed to pushVideoFrame, are different numbers.
constexpr uint64_t kFixtureStart = 5'000'000'000ull;
// Integer division gives 33,333,333 ns, so 90 frames end just 30 ns short of three seconds.
constexpr uint64_t kVideoFrame = 1'000'000'000ull / 30;

// Error output is merged into the normal output, so a test can search the tools' messages or
// require that there are none.
ChildResult shell(const std::string& command)
{
    return runChild({"/bin/sh", "-c", command + " 2>&1"});
}

std::vector<uint8_t> readBytes(const std::filesystem::path& path)
{
    const std::string text = tavtest::readFile(path);
    return {text.begin(), text.end()};
}

struct AccessUnit {
    std::vector<uint8_t> bytes;
    bool key = false;
};

// Splits an Annex B byte stream into access units: a new one begins at a parameter set,
// SEI or delimiter after picture data, or at a slice whose first_mb_in_slice is 0.
std::vector<AccessUnit> splitAccessUnits(const std::vector<uint8_t>& stream)
{
    std::vector<size_t> starts; // offsets of start codes
    // Stopping three bytes early guarantees that a header byte follows each start code found.
    for (size_t i = 0; i + 3 < stream.size(); ++i) {
        if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
            // A four-byte start code is recorded from its leading zero, so that zero opens the new
            // unit instead of trailing the previous one.
            starts.push_back(i > 0 && stream[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    std::vector<AccessUnit> units;
    bool sawPicture = false;
    size_t unitStart = 0;
    for (size_t n = 0; n < starts.size(); ++n) {
        // A 1 in the third byte means the short code 00 00 01, with the header at offset 3;
        // otherwise the code is 00 00 00 01 and the header is at offset 4.
        const size_t header = stream[starts[n] + 2] == 1 ? starts[n] + 3 : starts[n] + 4;
        // The low five bits are the NAL unit type: 0x65 gives 5, a slice of an IDR picture; type 1
        // is a slice of any other picture.
        const int type = stream[header] & 0x1F;
        const bool slice = type == 1 || type == 5;
        // first_mb_in_slice is Exp-Golomb coded, where 0 is the single bit 1, so a set top bit
        // right after the header means the slice starts a picture.
        const bool firstSlice = slice && (stream[header + 1] & 0x80);
        // Requiring a picture first keeps leading parameter sets with their slice: types 7, 8, 6,
        // 5, then a first slice of type 1, give two units, cut before the 1. Further slices of the
        // same picture do not cut.
        if (sawPicture && (firstSlice || type == 6 || type == 7 || type == 8 || type == 9)) {
            units.push_back({{stream.begin() + static_cast<std::ptrdiff_t>(unitStart),
                              stream.begin() + static_cast<std::ptrdiff_t>(starts[n])}, false});
            unitStart = starts[n];
            sawPicture = false;
        }
        if (slice) {
            sawPicture = true;
        }
    }
    // Nothing follows the last unit to close it, so it is added here. An empty stream therefore
    // yields one empty unit.
    units.push_back({{stream.begin() + static_cast<std::ptrdiff_t>(unitStart), stream.end()}, false});
    for (auto& unit : units) {
        for (size_t i = 0; i + 3 < unit.bytes.size(); ++i) {
            // H.264 escapes this byte pattern inside payloads, so a match is a real start code and
            // the next byte a NAL header.
            if (unit.bytes[i] == 0 && unit.bytes[i + 1] == 0 && unit.bytes[i + 2] == 1 && (unit.bytes[i + 3] & 0x1F) == 5) {
                unit.key = true;
            }
        }
    }
    return units;
}

// The raw AAC frames of an ADTS stream, headers removed.
std::vector<std::vector<uint8_t>> splitADTS(const std::vector<uint8_t>& stream)
{
    std::vector<std::vector<uint8_t>> frames;
    size_t offset = 0;
    while (offset + 7 <= stream.size()) {
        const uint8_t* h = stream.data() + offset;
        EXPECT_EQ(h[0], 0xFF);
        // The 13-bit length spans three bytes and counts the header too: low bits 0 in h[3], 0x2E
        // in h[4] and 0x60 in h[5] give 368 + 3 = 371 bytes.
        const size_t length = ((h[3] & 0x03u) << 11) | (static_cast<size_t>(h[4]) << 3) | (h[5] >> 5);
        // A set low bit means no checksum; otherwise two CRC bytes lengthen the header to 9.
        const size_t header = (h[1] & 0x01) ? 7 : 9;
        // A length below the header size would give a backwards range, and zero would never
        // advance the loop. A frame cut off at the end is dropped.
        if (length < header || offset + length > stream.size()) {
            break;
        }
        frames.emplace_back(h + header, h + length);
        offset += length;
    }
    return frames;
}

class TransportStreamFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The zerolatency tune turns B-frames off, so units come in display order and pack can
        // stamp unit i with the time of frame i. It may also cut a picture into several slices.
        const auto video = shell("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=640x360:rate=30 -t 3 -c:v libx264 "
                                 "-preset ultrafast -tune zerolatency -bsf:v h264_mp4toannexb -f h264 " +
                                 (dir / "x.h264").string());
        ASSERT_EQ(video.status, 0) << video.output;
        units = splitAccessUnits(readBytes(dir / "x.h264"));
        // Three seconds at 30 fps. A wrong split would shift the timestamps of all later units.
        ASSERT_EQ(units.size(), 90u);
        ASSERT_TRUE(units[0].key);

        clock.setNanos(kFixtureStart);
        // The virtual clock is installed before the provider is created, so the whole pipeline
        // lives on fixture time.
        platform::Clock::setHost(&clock);
        pipeline.provider = std::make_shared<MPEG2TSDataProvider>(true);
        pipeline.processor->start = kFixtureStart;
        pipeline.provider->mpeg2tsEncoder()->setStartPlaybackTime(kFixtureStart);
    }
    void TearDown() override
    {
        pipeline.provider->stopOperation();
        // The clock is a member of this fixture and dies with it, so the host clock must not keep
        // pointing to it.
        platform::Clock::setHost(nullptr);
    }

    // Runs the session: video frames and audio events in capture order, the clock following
    // capture, the packer pumped after each and its output collected as a reader would.
    std::filesystem::path pack(const std::function<void(AudioManager&, uint64_t now)>& audioUntil, bool silent)
    {
        AudioManager audio(silent, pipeline);
        const auto encoder = pipeline.provider->mpeg2tsEncoder();
        std::vector<uint8_t> stream;
        const auto collect = [&] {
            encoder->generatePackets();
            while (auto buffer = encoder->deliverAvailableMPEG2TSData()) {
                stream.insert(stream.end(), buffer->data.begin(), buffer->data.end());
            }
        };
        for (size_t i = 0; i < units.size(); ++i) {
            const uint64_t captured = kFixtureStart + i * kVideoFrame;
            // The last nanosecond of this frame's interval: sound captured while the picture was
            // showing is due by then and is delivered before the picture is pushed.
            clock.setNanos(captured + kVideoFrame - 1);
            audioUntil(audio, captured + kVideoFrame - 1);
            encoder->frameManager().pushVideoFrame(units[i].bytes, captured, captured - kFixtureStart, units[i].key);
            collect();
        }
        collect();
        const auto path = dir / "out.ts";
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(stream.data()),
                                                     static_cast<std::streamsize>(stream.size()));
        return path;
    }

    tavtest::TempDir dir;
    platform::VirtualClock clock;
    FakePipeline pipeline;
    std::vector<AccessUnit> units;
};

} // namespace

TEST_F(TransportStreamFixture, FFmpegReadsThePackedSessionCleanly)
{
    const auto sound = shell("ffmpeg -nostdin -v error -f lavfi -i sine=frequency=440:sample_rate=44100 -t 3 -c:a aac "
                             "-ar 44100 -ac 2 -f adts " + (dir / "x.aac").string());
    ASSERT_EQ(sound.status, 0) << sound.output;
    const auto frames = splitADTS(readBytes(dir / "x.aac"));
    // AAC packs 1024 samples per frame, so three seconds at 44.1 kHz make about 129 frames.
    ASSERT_GT(frames.size(), 120u);

    // Kept outside the callback, so each call resumes after the last frame delivered and none is
    // sent twice.
    size_t next = 0;
    const auto out = pack(
        [&](AudioManager& audio, uint64_t now) {
            // Captured frames arrive as raw AAC; the audio manager frames them again.
            for (; next < frames.size() && kFixtureStart + next * AudioManager::kAACFrameDurationNanos <= now; ++next) {
                AudioSampleBuffer buffer;
                buffer.presentationTimeNanos = kFixtureStart + next * AudioManager::kAACFrameDurationNanos;
                buffer.formatDescription.formatID = AudioFormatDescription::kFormatMPEG4AAC;
                buffer.blockBuffer = std::make_shared<const std::vector<uint8_t>>(frames[next]);
                audio.deliverAudioSample(buffer);
            }
        },
        false);

    const auto probe = shell("ffprobe -v error -show_programs -show_streams " + out.string());
    ASSERT_EQ(probe.status, 0) << probe.output;
    for (const char* expected : {"program_id=1", "pmt_pid=4096", "TAG:service_name=Service01",
                                 "TAG:service_provider=KorvaneTV", "codec_name=h264", "id=0x100", "codec_name=aac",
                                 "id=0x101", "profile=LC", "sample_rate=44100", "channels=2"}) {
        EXPECT_NE(probe.output.find(expected), std::string::npos) << expected << "\n" << probe.output;
    }
    const auto decode = shell("ffmpeg -nostdin -v error -i " + out.string() + " -f null -");
    EXPECT_EQ(decode.status, 0);
    // ffmpeg can exit with 0 despite decoding errors, so the empty error log is the stricter
    // check.
    EXPECT_EQ(decode.output, "");
    const auto count = shell("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames "
                             "-of csv=p=0 " + out.string());
    // A starts-with test: the newline rules out 900, and any further lines ffprobe prints are
    // tolerated.
    EXPECT_EQ(count.output.rfind("90\n", 0), 0u) << count.output; // every frame decodes
}

TEST_F(TransportStreamFixture, TheGeneratedSilentTrackIsDigitalSilence)
{
    uint64_t since = kFixtureStart;
    // Each run starts at the nextCaptureTime the previous one returned, so the silent frames join
    // without gap or overlap; the callback's time argument is not needed.
    const auto out = pack([&](AudioManager& audio, uint64_t) { since = audio.runSilenceGenerator(since).nextCaptureTime; },
                          true);
    const auto probe = shell("ffprobe -v error -select_streams a -show_streams " + out.string());
    EXPECT_NE(probe.output.find("profile=LC"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("sample_rate=44100"), std::string::npos);
    EXPECT_NE(probe.output.find("channels=2"), std::string::npos);

    // volumedetect reports at info level, so the log level is not lowered to errors here.
    const auto measured = shell("ffmpeg -nostdin -i " + out.string() + " -vn -af volumedetect -f null -");
    ASSERT_EQ(measured.status, 0) << measured.output;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(measured.output, match, std::regex(R"(max_volume: (-?[0-9.]+) dB)"))) << measured.output;
    // One step of a 16-bit sample is about −90.3 dB and two steps −84.3 dB, so anything above a
    // single step fails.
    EXPECT_LT(std::stod(match[1]), -90.0);
    std::smatch samples;
    ASSERT_TRUE(std::regex_search(measured.output, samples, std::regex(R"(n_samples: ([0-9]+))")));
    // n_samples counts both channels: 2 × 44,100 × 2.9 = 255,780 of the 264,600 in three full
    // seconds, which leaves 0.1 s of slack at the end.
    EXPECT_GE(std::stoul(samples[1]), 2u * 44'100u * 29 / 10); // nearly three seconds of stereo
}
