// The media converter on files made by the ffmpeg command line, its outputs read back by
// ffprobe and decoded by ffmpeg. A recording codec policy stands for the current TV.
#include "Tavrimo/PlayVideoFile/MediaConverter.h"

#include "engine/MediaCodecNumber.h"
#include "tests/engine/EngineTestSupport.h"
#include "tests/support/MediaTools.h"
#include "tests/support/TempDir.h"

extern "C" {
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using tavtest::codecsOf;
using tavtest::decodeErrors;
using tavtest::makeMedia;
using tavtest::probeMedia;

// The TV's codec policy: the numbers it accepts, and every question it was asked.
struct RecordingPolicy {
    struct Call {
        int32_t codec;
        float fps;
        int32_t height;
    };
    std::set<int32_t> accepted{MediaCodecNumberH264, MediaCodecNumberMPEG4Part2, MediaCodecNumberAAC, MediaCodecNumberMP3};
    std::vector<Call> calls;

    MediaConverter::CodecPolicy policy()
    {
        return [this](int32_t codec, float fps, int32_t height) {
            calls.push_back({codec, fps, height});
            return accepted.count(codec) > 0;
        };
    }
};

// Every value the converter announces as its progress.
struct ProgressLog {
    explicit ProgressLog(MediaConverter& converter, std::function<void(double)> also = {})
    {
        subscription = converter.currentProgress().subscribe([this, also](const double& value) {
            values.push_back(value);
            if (also) also(value);
        });
    }
    std::vector<double> values;
    platform::Observable<double>::Subscription subscription;
};

// The files the tests convert, made once per test program as a test first asks for them.
tavtest::MediaFixtures::Recipes recipes()
{
    using tavtest::MediaFixtures;
    const auto video = MediaFixtures::lavfi("testsrc2=size=320x240:rate=25");
    const auto small = MediaFixtures::lavfi("testsrc2=size=160x120:rate=25");
    const auto sound = MediaFixtures::lavfi("sine=frequency=440:sample_rate=44100");
    const std::vector<std::string> h264{"-threads", "1", "-c:v", "libx264", "-preset", "superfast", "-pix_fmt", "yuv420p"};
    const std::vector<std::string> aac{"-c:a", "aac", "-ac", "2"};
    const std::vector<std::string> subtitles{"-i", "{dir}/subtitles.srt"};
    // One narrow picture of that height.
    const auto frame = [](const std::string& height) {
        return MediaFixtures::join({MediaFixtures::lavfi("testsrc2=size=64x" + height + ":rate=25"),
                                    {"-frames:v", "1", "-threads", "1", "-c:v", "libx264", "-preset", "ultrafast"}});
    };
    return {
        {"video-only.mp4", MediaFixtures::join({video, {"-t", "3"}, h264})},
        {"faststart.mp4", MediaFixtures::join({small, sound, {"-t", "6"}, h264, aac, {"-movflags", "+faststart"}})},
        {"sound-and-picture.mkv", MediaFixtures::join({small, sound, {"-t", "6"}, h264, aac})},
        {"clip.mkv", MediaFixtures::join({video, sound, subtitles, {"-t", "3", "-map", "0", "-map", "1", "-map", "2"}, h264,
                                          aac, {"-c:s", "srt"}})},
        {"flac.mkv", MediaFixtures::join({video, sound, {"-t", "2"}, h264, {"-c:a", "flac"}})},
        {"sound.m4a", MediaFixtures::join({sound, {"-t", "1", "-c:a", "aac"}})},
        {"subtitles-only.mkv", MediaFixtures::join({subtitles, {"-c:s", "srt"}})},
        {"1440.mkv", frame("1440")},
        {"1080.mkv", frame("1080")},
        {"raw.h264", MediaFixtures::join({video, {"-t", "2"}, h264})},
        {"long.mkv", MediaFixtures::join({small, {"-t", "10"}, h264})},
        {"asp-mp3.avi", MediaFixtures::join({video, sound, {"-t", "3", "-c:v", "mpeg4", "-c:a", "libmp3lame", "-ac", "2"}})},
        {"4kHz.mkv", MediaFixtures::join({small, MediaFixtures::lavfi("sine=sample_rate=4000"), {"-t", "1"}, h264,
                                          {"-c:a", "pcm_s16le"}})},
        // Recordings to damage, and the three pieces of one whose second sound starts after
        // 3 s and ends at 6 s: the first and last pieces are padded with null packets to
        // 6 MB each, more than the probe and the length estimate at the file's end read.
        {"recording.ts", MediaFixtures::join({video, sound, {"-t", "6"}, h264, aac})},
        {"recording.mkv", MediaFixtures::join({video, sound, {"-t", "6"}, h264, aac})},
        {"piece-1.ts", MediaFixtures::join({video, sound, {"-t", "3"}, h264, aac, {"-muxrate", "16M"}})},
        {"piece-2.ts", MediaFixtures::join({video, sound, MediaFixtures::lavfi("sine=frequency=880:sample_rate=44100"),
                                            {"-t", "3", "-map", "0", "-map", "1", "-map", "2"}, h264, aac,
                                            {"-output_ts_offset", "3"}})},
        {"piece-3.ts", MediaFixtures::join({video, sound, {"-t", "3"}, h264, aac, {"-muxrate", "16M", "-output_ts_offset", "6"}})},
        // And of one whose second sound the program table names from 6 s on: the probe
        // sees the stream at the end of the file but none of its data.
        {"first-6s.ts", MediaFixtures::join({video, sound, {"-t", "6"}, h264, aac})},
        {"last-3s.ts", MediaFixtures::join({video, sound, MediaFixtures::lavfi("sine=frequency=880:sample_rate=44100"),
                                            {"-t", "3", "-map", "0", "-map", "1", "-map", "2"}, h264, aac,
                                            {"-output_ts_offset", "6"}})},
    };
}

class MediaConverterTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        fixtures = std::make_unique<tavtest::MediaFixtures>(recipes());
        tavtest::writeFile(fixtures->folder() / "subtitles.srt",
                           "1\n00:00:00,000 --> 00:00:01,500\nHello\n\n2\n00:00:01,500 --> 00:00:02,500\nTV\n");
        tavtest::writeFile(fixtures->folder() / "empty.mkv", "");
    }
    static void TearDownTestSuite() { fixtures.reset(); }

    // A fixture, made on first use, or a scratch file of the test.
    static fs::path path(const std::string& name) { return (*fixtures)(name); }
    static fs::path scratch(const std::string& name) { return fixtures->folder() / name; }

    // A copy of a fixture cut to the given fraction of its bytes.
    static fs::path cut(const std::string& name, double fraction)
    {
        const fs::path copy = scratch("cut-" + name);
        fs::copy_file(path(name), copy, fs::copy_options::overwrite_existing);
        fs::resize_file(copy, static_cast<uintmax_t>(static_cast<double>(fs::file_size(copy)) * fraction));
        return copy;
    }

    // Damaged recordings, made from the fixtures byte by byte.
    static constexpr size_t kTSPacket = 188;
    // Twenty transport packets taken out of the middle: every stream there skips
    // continuity counts and loses a piece of a frame.
    static fs::path continuityError()
    {
        const std::string bytes = tavtest::readFile(path("recording.ts"));
        const size_t middle = bytes.size() / kTSPacket / 2 * kTSPacket;
        const fs::path damaged = scratch("continuity-error.ts");
        tavtest::writeFile(damaged, bytes.substr(0, middle) + bytes.substr(middle + 20 * kTSPacket));
        return damaged;
    }
    // Cut at 60 %, halfway through a transport packet.
    static fs::path cutMidPacket()
    {
        const std::string bytes = tavtest::readFile(path("recording.ts"));
        const size_t packets = bytes.size() / kTSPacket * 6 / 10;
        const fs::path damaged = scratch("cut-mid-packet.ts");
        tavtest::writeFile(damaged, bytes.substr(0, packets * kTSPacket + kTSPacket / 2));
        return damaged;
    }
    static fs::path lateSecondSound()
    {
        const fs::path joined = scratch("late-second-sound.ts");
        tavtest::writeFile(joined, tavtest::readFile(path("piece-1.ts")) + tavtest::readFile(path("piece-2.ts")) +
                                       tavtest::readFile(path("piece-3.ts")));
        return joined;
    }
    static fs::path secondSoundWithoutData()
    {
        const fs::path joined = scratch("second-sound-without-data.ts");
        tavtest::writeFile(joined, tavtest::readFile(path("first-6s.ts")) + tavtest::readFile(path("last-3s.ts")));
        return joined;
    }
    // 4 KiB in the middle of the file overwritten: a cluster's elements no longer parse.
    static fs::path damagedCluster()
    {
        std::string bytes = tavtest::readFile(path("recording.mkv"));
        bytes.replace(bytes.size() / 2, 4096, std::string(4096, '\xA5'));
        const fs::path damaged = scratch("damaged-cluster.mkv");
        tavtest::writeFile(damaged, bytes);
        return damaged;
    }

    static inline std::unique_ptr<tavtest::MediaFixtures> fixtures;
    RecordingPolicy tv;
    MediaConverter converter{tv.policy()};
    enginetest::LogReader log;
};

// --- Codec numbers ---

TEST(MediaCodecNumbers, StreamsMapToNumberFrameRateAndHeightAsTheirKindAllows)
{
    const struct {
        AVMediaType type;
        AVCodecID id;
        AVRational rate;
        int height;
        int32_t number;
        float fps;
        int32_t askedHeight;
    } rows[] = {
        {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_H264, {30000, 1001}, 720, MediaCodecNumberH264, 29.97f, 720},
        {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_VP6A, {25, 1}, 480, MediaCodecNumberVP6, 25, 480},
        {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_RV40, {0, 0}, 240, MediaCodecNumberRealVideo4, 0, 240},
        {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_AV1, {25, 1}, 1080, MediaCodecNumberOther, 25, 1080},
        // Numbers of one kind are never given to a stream of the other kind.
        {AVMEDIA_TYPE_VIDEO, AV_CODEC_ID_AAC, {25, 1}, 1080, MediaCodecNumberOther, 25, 1080},
        {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_H264, {25, 1}, 1080, MediaCodecNumberOther, 0, 0},
        {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_AMR_WB, {0, 0}, 0, MediaCodecNumberAMR, 0, 0},
        {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_COOK, {0, 0}, 0, MediaCodecNumberCook, 0, 0},
        // The whole PCM range, and not one past it.
        {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_PCM_S16LE, {0, 0}, 0, MediaCodecNumberPCM, 0, 0},
        {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_PCM_VIDC, {0, 0}, 0, MediaCodecNumberPCM, 0, 0},
        {AVMEDIA_TYPE_AUDIO, static_cast<AVCodecID>(AV_CODEC_ID_PCM_VIDC + 1), {0, 0}, 0, MediaCodecNumberOther, 0, 0},
        {AVMEDIA_TYPE_AUDIO, AV_CODEC_ID_OPUS, {0, 0}, 0, MediaCodecNumberOther, 0, 0},
        {AVMEDIA_TYPE_SUBTITLE, AV_CODEC_ID_SUBRIP, {0, 0}, 0, MediaCodecNumberOther, 0, 0},
    };
    ASSERT_EQ(static_cast<int>(AV_CODEC_ID_PCM_S16LE), 0x10000);
    ASSERT_EQ(static_cast<int>(AV_CODEC_ID_PCM_VIDC), 0x10023);
    std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> context(avformat_alloc_context(), avformat_free_context);
    for (const auto& row : rows) {
        AVStream* stream = avformat_new_stream(context.get(), nullptr);
        stream->codecpar->codec_type = row.type;
        stream->codecpar->codec_id = row.id;
        stream->codecpar->height = row.height;
        stream->r_frame_rate = row.rate;
        for (const bool accept : {true, false}) {
            std::vector<RecordingPolicy::Call> calls;
            const bool answer = isStreamSupported(stream, [&](int32_t codec, float fps, int32_t height) {
                calls.push_back({codec, fps, height});
                return accept;
            });
            EXPECT_EQ(answer, accept);
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].codec, row.number) << avcodec_get_name(row.id);
            EXPECT_NEAR(calls[0].fps, row.fps, 0.01) << avcodec_get_name(row.id);
            EXPECT_EQ(calls[0].height, row.askedHeight) << avcodec_get_name(row.id);
        }
    }
}

// --- Probe ---

TEST_F(MediaConverterTest, ProbeTellsVideoSupportHeightSoundAndDuration)
{
    const struct {
        const char* file;
        bool isVideo, isSupported, is4K, hasAudio;
        double seconds; // 0 without a supported video stream
        const char* decision;          // the decision's log line
    } rows[] = {
        {"subtitles-only.mkv", false, false, false, false, 0.0,
         "Check video file:  isVideoFile = NO, isSupported = 0, isAudioSupported = 0"},
        {"sound.m4a", false, true, false, true, 0.0,
         "Check video file:  isVideoFile = NO, isSupported = 1, isAudioSupported = 1"},
        // The only sound is refused: the file is not supported, but its video is.
        {"flac.mkv", true, false, false, true, 2.0,
         "Check video file:  isVideoFile = YES, isSupported = 0, isVideoSupported = 1, hasAudioStream = 1, isAudioSupported = 0"},
        {"clip.mkv", true, true, false, true, 3.0,
         "Check video file:  isVideoFile = YES, isSupported = 1, isVideoSupported = 1, hasAudioStream = 1, isAudioSupported = 1"},
        {"video-only.mp4", true, true, false, false, 3.0,
         "Check video file:  isVideoFile = YES, isSupported = 1, isVideoSupported = 1, hasAudioStream = 0, isAudioSupported = 0"},
        {"1440.mkv", true, true, true, false, 0.04, nullptr},
        {"1080.mkv", true, true, false, false, 0.04, nullptr},
        // The container does not know its length: 0, not FFmpeg's no-timestamp value.
        {"raw.h264", true, true, false, false, 0.0, nullptr},
        {"empty.mkv", false, false, false, false, 0.0, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.file);
        enginetest::LogReader rowLog;
        const MediaConverter::FileCheck check = converter.checkFile(path(row.file).string());
        EXPECT_EQ(check.isVideoFile, row.isVideo);
        EXPECT_EQ(check.isSupported, row.isSupported);
        EXPECT_EQ(check.is4KContent, row.is4K);
        EXPECT_EQ(check.hasAudioStream, row.hasAudio);
        if (row.seconds > 0) {
            EXPECT_NEAR(static_cast<double>(check.duration) / 1e6, row.seconds, 0.1);
        } else {
            EXPECT_EQ(check.duration, 0);
        }
        if (row.decision) {
            EXPECT_NE(rowLog.sinceStart().find(row.decision), std::string::npos) << rowLog.sinceStart();
        }
    }
    // What the TV was asked about the MKV's streams: picture with its rate and height, sound
    // without; its subtitles are not asked about.
    tv.calls.clear();
    converter.checkFile(path("clip.mkv").string());
    ASSERT_EQ(tv.calls.size(), 2u);
    EXPECT_EQ(tv.calls[0].codec, MediaCodecNumberH264);
    EXPECT_FLOAT_EQ(tv.calls[0].fps, 25);
    EXPECT_EQ(tv.calls[0].height, 240);
    EXPECT_EQ(tv.calls[1].codec, MediaCodecNumberAAC);
    EXPECT_EQ(tv.calls[1].fps, 0);
    EXPECT_EQ(tv.calls[1].height, 0);
}

// --- Remux ---

TEST_F(MediaConverterTest, RemuxCopiesAcceptedStreamsAndAddsSilenceWhereNoSoundIsCopied)
{
    const struct {
        const char* input;
        std::vector<std::string> codecs;
        bool silent;
    } rows[] = {
        {"video-only.mp4", {"h264", "aac"}, true},
        // Subtitles never reach the MP4.
        {"clip.mkv", {"h264", "aac"}, false},
        // The refused FLAC is dropped and silence takes its place.
        {"flac.mkv", {"h264", "aac"}, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input);
        const fs::path output = scratch(std::string("remuxed-") + row.input + ".mp4");
        ProgressLog progress(converter);
        ASSERT_TRUE(converter.remuxFileAtPath(path(row.input).string(), output.string()));
        EXPECT_FALSE(converter.isConvertingMedia());
        ASSERT_FALSE(progress.values.empty());
        EXPECT_EQ(progress.values.front(), 0.0);
        EXPECT_EQ(progress.values.back(), 1.0);
        EXPECT_GT(progress.values.size(), 10u) << "progress is announced while the remux runs";

        EXPECT_EQ(decodeErrors(output), "");
        const auto probe = tavtest::probeWithPackets(output);
        EXPECT_EQ(codecsOf(probe), row.codecs);
        ASSERT_EQ(probe["streams"].size(), 2u);
        const auto& audio = probe["streams"][1];
        EXPECT_EQ(audio.value("profile", ""), "LC");
        EXPECT_EQ(audio.value("sample_rate", ""), "44100");
        EXPECT_EQ(audio.value("channels", 0), 2);
        EXPECT_NEAR(std::stod(probe["format"].value("duration", "0")), row.input == std::string("flac.mkv") ? 2 : 3, 0.2);
        if (!row.silent) continue;

        EXPECT_EQ(audio.value("extradata_size", 0), 2);
        // Silent frames 1024 samples apart from 0, up to the last picture.
        const auto audioTimes = tavtest::packetTimes(probe, 1);
        const auto videoTimes = tavtest::packetTimes(probe, 0);
        ASSERT_GT(audioTimes.size(), 10u);
        ASSERT_FALSE(videoTimes.empty());
        EXPECT_EQ(audioTimes.front(), 0);
        for (size_t i = 1; i < audioTimes.size(); ++i) {
            ASSERT_EQ(audioTimes[i] - audioTimes[i - 1], 1024) << "packet " << i;
        }
        const std::string videoBase = probe["streams"][0].value("time_base", "1/1");
        const double videoUnit = 1.0 / std::stod(videoBase.substr(videoBase.find('/') + 1));
        const double lastPicture = static_cast<double>(*std::max_element(videoTimes.begin(), videoTimes.end())) * videoUnit;
        const double lastSound = static_cast<double>(audioTimes.back()) / 44100;
        EXPECT_LT(lastSound, lastPicture + 1e-6);
        EXPECT_GE(lastSound + 1024.0 / 44100, lastPicture - 1e-6);
        EXPECT_LT(tavtest::meanVolume(output), -80);
    }
}

TEST_F(MediaConverterTest, AnAbortedRemuxEndsWithAWholeShorterFile)
{
    const fs::path output = scratch("aborted.mp4");
    bool convertingMeanwhile = false;
    ProgressLog progress(converter, [&](double value) {
        convertingMeanwhile = convertingMeanwhile || converter.isConvertingMedia();
        if (value >= 0.3) converter.setAbortOperation(true);
    });
    EXPECT_FALSE(converter.remuxFileAtPath(path("long.mkv").string(), output.string()));
    EXPECT_TRUE(convertingMeanwhile);
    EXPECT_FALSE(converter.isConvertingMedia());
    EXPECT_EQ(progress.values.back(), 1.0);
    EXPECT_NE(log.sinceStart().find("Remuxing aborted"), std::string::npos);
    EXPECT_EQ(codecsOf(output), (std::vector<std::string>{"h264", "aac"}));
    EXPECT_EQ(decodeErrors(output), "");
    const double seconds = std::stod(probeMedia(output)["format"].value("duration", "0"));
    EXPECT_GT(seconds, 2);
    EXPECT_LT(seconds, 5);

    // The next conversion starts afresh.
    progress.subscription.reset();
    EXPECT_TRUE(converter.remuxFileAtPath(path("video-only.mp4").string(), scratch("after-abort.mp4").string()));
}

// Recordings as they come from a receiver or a camera: a broken continuity, a cut in the
// middle of a packet, a sound that comes and goes, a damaged cluster. Each converts as far
// as it reads, with a log line for what was mended; ffprobe reads the result and finds the
// length the input states.
TEST_F(MediaConverterTest, DamagedRecordingsConvertAsFarAsTheyRead)
{
    const struct {
        const char* name;
        fs::path (*make)();
        const char* logged; // what the remux says it mended
    } rows[] = {
        {"continuity error", continuityError, "has a corrupt packet; it is copied as it is"},
        {"cut mid-packet", cutMidPacket, nullptr},
        {"late second sound", lateSecondSound, "stream #2 appeared after the probe; it is left out"},
        {"second sound without data", secondSoundWithoutData, "stream #2 carried no data before the probe ended"},
        {"damaged cluster", damagedCluster, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const fs::path input = row.make();
        const double stated = std::stod(probeMedia(input)["format"].value("duration", "0"));
        ASSERT_GT(stated, 3);
        for (const bool transcode : {false, true}) {
            SCOPED_TRACE(transcode ? "transcode" : "remux");
            const fs::path output = scratch(std::string(transcode ? "transcoded-" : "remuxed-") + input.filename().string() + ".mp4");
            enginetest::LogReader rowLog;
            ProgressLog progress(converter);
            const bool converted = transcode ? converter.transcodeFileAtPath(input.string(), output.string())
                                             : converter.remuxFileAtPath(input.string(), output.string());
            EXPECT_TRUE(converted) << rowLog.sinceStart();
            EXPECT_FALSE(converter.isConvertingMedia());
            EXPECT_EQ(converter.currentProgress().get(), 1.0);
            if (row.logged && !transcode) {
                EXPECT_NE(rowLog.sinceStart().find(row.logged), std::string::npos) << rowLog.sinceStart();
            }
            const auto probe = probeMedia(output);
            ASSERT_TRUE(probe.is_object()) << "ffprobe cannot read the result";
            EXPECT_EQ(codecsOf(probe), (std::vector<std::string>{"h264", "aac"}));
            EXPECT_NEAR(std::stod(probe["format"].value("duration", "0")), stated, 0.5);
        }
    }
}

TEST_F(MediaConverterTest, ATruncatedInputIsCopiedAsFarAsItReads)
{
    for (const char* file : {"faststart.mp4", "sound-and-picture.mkv"}) {
        SCOPED_TRACE(file);
        const fs::path output = scratch("truncation.mp4");
        fs::remove(output);
        EXPECT_TRUE(converter.remuxFileAtPath(cut(file, 0.6).string(), output.string()));
        EXPECT_EQ(converter.currentProgress().get(), 1.0);
        EXPECT_EQ(decodeErrors(output), "");
        const double seconds = std::stod(probeMedia(output)["format"].value("duration", "0"));
        EXPECT_GT(seconds, 2.5);
        EXPECT_LT(seconds, 5.0);
    }
}

TEST_F(MediaConverterTest, WithoutAFrameRateProgressOnlyEnds)
{
    // Sound alone: no stream has an average frame rate to count packets against.
    ProgressLog progress(converter);
    EXPECT_TRUE(converter.remuxFileAtPath(path("sound.m4a").string(), scratch("sound.mp4").string())) << log.sinceStart();
    EXPECT_EQ(progress.values, (std::vector<double>{0.0, 1.0}));
    EXPECT_EQ(codecsOf(scratch("sound.mp4")), (std::vector<std::string>{"aac"}));
}

// Inputs that would make FFmpeg open other files, wait, or read what is no file are refused
// before anything is read; the file a list names is never opened.
TEST_F(MediaConverterTest, OnlyRegularMediaFilesAreOpened)
{
    const fs::path secret = scratch("secret.mp4");
    fs::copy_file(path("clip.mkv"), secret, fs::copy_options::overwrite_existing);
    fs::copy_file(path("clip.mkv"), scratch("secret.ts"), fs::copy_options::overwrite_existing);
    tavtest::writeFile(scratch("list.ffconcat"), "ffconcat version 1.0\nfile secret.mp4\n");
    tavtest::writeFile(scratch("list.m3u8"), "#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\nsecret.ts\n#EXT-X-ENDLIST\n");
    ASSERT_EQ(::mkfifo(scratch("pipe.mkv").c_str(), 0600), 0);

    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, secret.c_str(), IN_OPEN), 0);
    ASSERT_GE(::inotify_add_watch(watch, scratch("secret.ts").c_str(), IN_OPEN), 0);

    for (const char* name : {"list.ffconcat", "list.m3u8", "pipe.mkv", "."}) {
        SCOPED_TRACE(name);
        const std::string input = scratch(name).string();
        const MediaConverter::FileCheck check = converter.checkFile(input);
        EXPECT_FALSE(check.isVideoFile || check.isSupported || check.is4KContent || check.hasAudioStream);
        EXPECT_FALSE(converter.remuxFileAtPath(input, scratch("refused.mp4").string()));
        EXPECT_EQ(converter.currentProgress().get(), 0.0);
        EXPECT_FALSE(converter.isConvertingMedia());
        EXPECT_FALSE(converter.transcodeFileAtPath(input, scratch("refused.mp4").string()));
    }
    char events[4096];
    EXPECT_LT(::read(watch, events, sizeof events), 0) << "a file named in a list was opened";
    ::close(watch);

    // An output that cannot be written fails before the copy.
    EXPECT_FALSE(converter.remuxFileAtPath(path("clip.mkv").string(), scratch("missing/out.mp4").string()));
    EXPECT_EQ(converter.currentProgress().get(), 0.0);
    EXPECT_NE(log.sinceStart().find("FFmpeg ERROR: Could not open the output file " + scratch("missing/out.mp4").string()),
              std::string::npos);
}

// --- Transcode ---

TEST_F(MediaConverterTest, TranscodeMakesH264AndAACThatDecodeCleanly)
{
    const fs::path output = scratch("transcoded.mp4");
    ProgressLog progress(converter);
    ASSERT_TRUE(converter.transcodeFileAtPath(path("asp-mp3.avi").string(), output.string()));
    EXPECT_EQ(progress.values.back(), 1.0);
    EXPECT_FALSE(converter.isConvertingMedia());
    EXPECT_EQ(codecsOf(output), (std::vector<std::string>{"h264", "aac"}));
    EXPECT_EQ(decodeErrors(output), "");
    // Picture and sound keep their length: the sound's time base is the encoder's, not
    // the AVI's 1152-sample one.
    const auto probe = probeMedia(output);
    ASSERT_TRUE(probe.is_object());
    for (const auto& stream : probe["streams"]) {
        EXPECT_NEAR(std::stod(stream.value("duration", "0")), 3.0, 0.1) << stream.value("codec_name", "");
    }
    EXPECT_EQ(probe["streams"][0].value("width", 0), 320);
    EXPECT_EQ(probe["streams"][1].value("sample_rate", ""), "44100");
}

TEST_F(MediaConverterTest, AnAbortedOrFailingTranscodeReturnsNo)
{
    const struct {
        const char* input;
        bool abortMidway;
        double progressAfter;
        const char* logged;
    } rows[] = {
        {"asp-mp3.avi", true, 1.0, "Transcoding aborted"},
        // AAC has no 4 kHz: its encoder does not open, and everything opened before (input,
        // decoders, the H.264 encoder, the output) is released; the sanitizer build checks
        // for leaks.
        {"4kHz.mkv", false, 0.0, "Cannot open encoder for stream #1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.input);
        enginetest::LogReader rowLog;
        ProgressLog progress(converter, [&](double value) {
            if (row.abortMidway && value >= 0.3) converter.setAbortOperation(true);
        });
        EXPECT_FALSE(converter.transcodeFileAtPath(path(row.input).string(), scratch("transcode-failed.mp4").string()));
        EXPECT_FALSE(converter.isConvertingMedia());
        EXPECT_EQ(converter.currentProgress().get(), row.progressAfter);
        EXPECT_NE(rowLog.sinceStart().find(row.logged), std::string::npos) << rowLog.sinceStart();
    }
}

} // namespace
