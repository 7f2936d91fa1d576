// System sound in a session, end to end on a real PulseAudio daemon: the session's start
// makes the virtual device where it is missing, switches the output to it and records its
// monitor, the AAC frames go through the audio manager into the transport stream beside x264
// video, and FFmpeg judges the result. Also: a device found muted and turned down carries the
// sound at full level, a session killed mid-way is repaired at the next launch, and a system
// without a sound server mirrors with generated silence.

#include "engine/AudioDriverManager.h"
#include "engine/AudioManager.h"
#include "engine/CaptureEngine.h"
#include "engine/H264Encoder.h"
#include "engine/MPEG2TSDataProvider.h"
#include "engine/MPEG2TSEncoder.h"
#include "engine/SystemSoundCapture.h"
#include "engine/TSFrameQueueSink.h"
#include "engine/VideoSettings.h"
#include "platform/Clock.h"
#include "platform/HttpClient.h"
#include "platform/UserDefaults.h"

#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/FakeH264EncoderContext.h"
#include "tests/engine/SyntheticNV12Source.h"
#include "tests/support/BesideExecutable.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TempDir.h"
#include "tests/engine/EngineTestTimes.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using tavtest::PulseAudioServer;

namespace {

using tavtest::kSpeakers;
using tavtest::kVirtual;
using tavtest::kFrameNanos;

ChildResult shell(const std::string& command) { return runChild({"/bin/sh", "-c", command + " 2>&1"}); }

std::optional<double> number(const std::string& text, const std::string& pattern)
{
    std::smatch match;
    if (std::regex_search(text, match, std::regex(pattern))) {
        return std::stod(match[1]);
    }
    return std::nullopt;
}

class SystemSoundSession : public ::testing::Test {
protected:
    std::unique_ptr<AudioDriverManager> makeManager(platform::UserDefaults& settings)
    {
        AudioDriverManager::Environment environment;
        environment.userDefaults = &settings;
        environment.supportDirectory = support.path().string();
        environment.audioDriversListURL = "https://127.0.0.1:9/audiodrivers.json"; // nothing answers
        environment.httpClient = &client;
        environment.soundServerTimeout = 1000ms;
        auto manager = std::make_unique<AudioDriverManager>(environment);
        manager->waitForPendingDownloads(20s);
        return manager;
    }

    // One session's stream: the audio manager in the mode the driver manager decides, sound
    // capture started as the capture engine starts it (only with system sound enabled), and
    // real-time x264 video at 30 fps; `whileRunning` runs once capture has started. Answers
    // the transport stream's file.
    std::filesystem::path runSession(AudioDriverManager& manager, double seconds,
                                     const std::function<void()>& whileRunning = {})
    {
        enginetest::FakePipeline pipeline;
        auto provider = std::make_shared<MPEG2TSDataProvider>(true);
        pipeline.provider = provider;
        const bool silent = manager.isGeneratingSilentAudioStream();
        AudioManager audio(silent, pipeline);
        SystemSoundCapture capture(manager, [&](const AudioSampleBuffer& buffer) { audio.deliverAudioSample(buffer); });
        if (!silent) {
            EXPECT_TRUE(capture.startAudioCapture());
            defaultSinkDuringSession = server ? server->defaultSink() : "";
        }
        if (whileRunning) {
            whileRunning();
        }

        auto context = std::make_shared<FakeH264EncoderContext>();
        context->tsSink = std::make_shared<TSFrameQueueSink>(provider);
        VideoSettings settings;
        settings.width = 320;
        settings.height = 180;
        settings.framesPerSecond = 30;
        settings.dataRateX264 = {.intraRefresh = false, .useCRF = false, .vbvBufferSize = 200u, .bitrateFactor = 1};
        auto encoder = H264Encoder::createEncoderWithVideoToolbox(false, false, settings, context);
        EXPECT_TRUE(encoder);
        SyntheticNV12Source source(320, 180);

        const auto packer = provider->mpeg2tsEncoder();
        std::vector<uint8_t> stream;
        const auto collect = [&] {
            while (auto buffer = packer->deliverAvailableMPEG2TSData()) {
                stream.insert(stream.end(), buffer->data.begin(), buffer->data.end());
            }
        };
        const uint64_t start = platform::Clock::host().nowNanos();
        context->startTime = start;
        pipeline.processor->start = start;
        packer->setStartPlaybackTime(start);
        audio.startAudioAtTime(start);
        const auto frames = static_cast<uint32_t>(seconds * 30);
        for (uint32_t i = 0; i < frames && encoder; ++i) {
            const uint64_t due = start + i * kFrameNanos;
            const uint64_t now = platform::Clock::host().nowNanos();
            if (due > now) {
                std::this_thread::sleep_for(std::chrono::nanoseconds(due - now));
            }
            encoder->encodeFrameWithPixelBuffer(source.frame(i), due, false);
            collect();
        }
        // Let the sound catch up with the last picture, then take what is packed.
        std::this_thread::sleep_for(300ms);
        packer->generatePackets();
        collect();

        deliveredCaptured = capture.deliveredSampleBuffers();
        capture.stopAudioCapture();
        audio.stopOperation();
        provider->stopOperation();

        const auto path = files / "session.ts";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(stream.data()), static_cast<std::streamsize>(stream.size()));
        return path;
    }

    // The packets' presentation times in seconds of one stream ("a" or "v"), as ffprobe reads them.
    static std::vector<double> packetTimes(const std::filesystem::path& ts, const std::string& stream)
    {
        const auto probe = shell("ffprobe -v error -select_streams " + stream +
                                 " -show_entries packet=pts_time -of csv=p=0 " + ts.string());
        std::vector<double> times;
        std::istringstream lines(probe.output);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty()) {
                times.push_back(std::stod(line));
            }
        }
        return times;
    }

    // Audio from the first picture to the last, without gaps.
    static void expectContinuousAudio(const std::filesystem::path& ts)
    {
        const auto times = packetTimes(ts, "a");
        const auto video = packetTimes(ts, "v");
        ASSERT_GT(times.size(), 10u);
        ASSERT_GT(video.size(), 10u);
        double largestGap = 0;
        for (size_t i = 1; i < times.size(); ++i) {
            largestGap = std::max(largestGap, times[i] - times[i - 1]);
        }
        EXPECT_LT(largestGap, 0.1) << "a gap in the audio track";
        EXPECT_LT(std::abs(times.front() - video.front()), 0.1);
        EXPECT_GT(times.back(), video.back() - 0.3);
    }

    // The loudest sample of the stream's sound, in dB of full scale.
    static std::optional<double> peakDecibels(const std::filesystem::path& ts)
    {
        const auto level = shell("ffmpeg -nostdin -i " + ts.string() + " -vn -af volumedetect -f null -");
        return number(level.output, R"(max_volume: (-?[0-9.]+) dB)");
    }
    static size_t ourDevices(const PulseAudioServer& server) { return server.countModules("tavrimo.device=virtual"); }

    tavtest::TempDir support{"tavsupport"};
    tavtest::TempDir files{"tavfiles"};
    platform::UserDefaults defaults{files / "defaults.json"};
    platform::HttpClient client;
    std::unique_ptr<PulseAudioServer> server;
    std::string defaultSinkDuringSession;
    uint64_t deliveredCaptured = 0;
};

} // namespace

TEST_F(SystemSoundSession, AToneOnTheDefaultOutputShowsInTheStreamAndTheOutputIsRestored)
{
    // Only the computer's speakers: the session makes the virtual device.
    server = std::make_unique<PulseAudioServer>(std::vector<PulseAudioServer::Sink>{kSpeakers});
    ASSERT_TRUE(server->running()) << server->error();
    defaults.setBool("enableAudio", true);
    const auto manager = makeManager(defaults);
    ASSERT_TRUE(manager->isSystemAudioEnabled());

    std::unique_ptr<PulseAudioServer::Player> tone;
    const auto ts = runSession(*manager, 3.0, [&] { tone = server->playTone(1000, 6); });
    tone.reset();
    EXPECT_EQ(defaultSinkDuringSession, "KorvaneTV_Audio");
    EXPECT_EQ(server->defaultSink(), "Speakers");
    EXPECT_EQ(ourDevices(*server), 0u) << "the device outlived the session";
    EXPECT_EQ(platform::UserDefaults(files / "defaults.json").objectForKey("originalAudioDevice"), 0);
    EXPECT_GT(deliveredCaptured, 50u); // captured frames (43 a second) reached the audio manager

    const auto probe = shell("ffprobe -v error -select_streams a -show_streams " + ts.string());
    EXPECT_NE(probe.output.find("codec_name=aac"), std::string::npos) << probe.output;
    EXPECT_NE(probe.output.find("sample_rate=44100"), std::string::npos);
    EXPECT_NE(probe.output.find("channels=2"), std::string::npos);
    const auto decode = shell("ffmpeg -nostdin -v error -i " + ts.string() + " -f null -");
    EXPECT_EQ(decode.output, "");

    const auto stats = shell("ffmpeg -nostdin -i " + ts.string() + " -vn -af astats=measure_overall=RMS_level:"
                                                                    "measure_perchannel=none -f null -");
    const auto rms = number(stats.output, R"(RMS level dB: (-?[0-9.]+|-inf))");
    ASSERT_TRUE(rms) << stats.output;
    EXPECT_GT(*rms, -30.0) << stats.output;
    // The tone's pitch survives: a 1 kHz band-pass keeps nearly all of it.
    const auto band = shell("ffmpeg -nostdin -i " + ts.string() +
                            " -vn -af bandpass=f=1000:width_type=q:w=5,astats=measure_overall=RMS_level:"
                            "measure_perchannel=none -f null -");
    const auto bandRms = number(band.output, R"(RMS level dB: (-?[0-9.]+))");
    ASSERT_TRUE(bandRms) << band.output;
    EXPECT_GT(*bandRms, *rms - 3.0);
}

// The capture engine's own start and stop: with system sound enabled it switches the output
// to the virtual device, hands the captured sound to the session's sample processor, and
// switches the output back when it stops.
TEST_F(SystemSoundSession, CaptureEngineSwitchesTheOutputAndDeliversSoundToTheSampleProcessor)
{
    class Processor final : public CaptureEngineDelegate {
    public:
        VideoSettings videoSettings() const override { return {}; }
        bool isUsingX264Encoder() const override { return false; }
        void updateCurrentVideoFrame(std::shared_ptr<PixelBuffer>, uint32_t) override {}
        void deliverAudioSample(const AudioSampleBuffer& buffer) override
        {
            if (buffer.blockBuffer && !buffer.blockBuffer->empty()) {
                ++samples;
            }
        }
        std::atomic<uint64_t> samples{0};
    };
    class Session final : public CaptureEngineSession {
    public:
        uint32_t capturedDisplayID() const override { return 0; }
        // A window session starts no display stream: this test needs no X server.
        int64_t capturedWindowNumber() const override { return 4242; }
        void setCapturedWindowNumber(int64_t) override {}
        std::shared_ptr<CaptureEngineDelegate> sampleProcessor() const override { return processor; }
        void stopMirroringWithCompletionBlock(std::function<void()>) override {}
        std::shared_ptr<Processor> processor = std::make_shared<Processor>();
    };

    server = std::make_unique<PulseAudioServer>(std::vector<PulseAudioServer::Sink>{kSpeakers});
    ASSERT_TRUE(server->running()) << server->error();
    defaults.setBool("enableAudio", true);
    const auto manager = makeManager(defaults);
    Session session;
    {
        enginetest::LogReader log;
        CaptureEngine capture(session, manager.get());
        ASSERT_EQ(capture.startCapture(), CaptureEngine::StartResult::Started);
        EXPECT_TRUE(capture.isCapturing());
        EXPECT_EQ(server->defaultSink(), "KorvaneTV_Audio");
        // The start line says what the sound of the session will be, and why.
        EXPECT_NE(log.sinceStart().find(
                      "CaptureEngine starts capturing with the following settings: { displayID = 0, windowNumber = "
                      "4242, enableAudio = YES, generateSilentAudio = NO }. The latest audio driver \"KorvaneTV Audio\" "
                      "(ID \"KorvaneTV_Audio.monitor\") is installed. All audio driver versions: 2.3 is NOT installed, "
                      "2.2 is NOT installed, 2.1 is NOT installed, 2.0 is NOT installed, 1.0 is NOT installed."),
                  std::string::npos)
            << log.sinceStart();
        const auto tone = server->playTone(440, 4);
        for (int i = 0; i < 100 && session.processor->samples.load() < 20; ++i) {
            std::this_thread::sleep_for(50ms);
        }
        EXPECT_GE(session.processor->samples.load(), 20u);
        capture.stopCapture();
        EXPECT_EQ(server->defaultSink(), "Speakers");
        const uint64_t atStop = session.processor->samples.load();
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(session.processor->samples.load(), atStop) << "no sound after the stop";
    }
    EXPECT_EQ(ourDevices(*server), 0u);
    // Sound switched off: nothing is made or switched, the start still succeeds.
    defaults.setBool("enableAudio", false);
    enginetest::LogReader log;
    CaptureEngine silent(session, manager.get());
    EXPECT_EQ(silent.startCapture(), CaptureEngine::StartResult::Started);
    EXPECT_EQ(server->defaultSink(), "Speakers");
    EXPECT_EQ(ourDevices(*server), 0u);
    EXPECT_NE(log.sinceStart().find("enableAudio = NO, generateSilentAudio = YES }"), std::string::npos)
        << log.sinceStart();
    silent.stopCapture();
}

// The device has no speakers: its volume would only scale the TV's sound. A device found
// muted at 20 % (someone's own, here) is unmuted and set to unity gain for the session, so
// the tone arrives as loud as through the device the program makes at 100 %.
TEST_F(SystemSoundSession, ADeviceFoundMutedAtTwentyPercentCarriesTheToneAtFullLevel)
{
    server = std::make_unique<PulseAudioServer>(std::vector<PulseAudioServer::Sink>{kSpeakers});
    ASSERT_TRUE(server->running()) << server->error();
    defaults.setBool("enableAudio", true);
    const auto manager = makeManager(defaults);

    std::unique_ptr<PulseAudioServer::Player> tone;
    const auto atUnity = peakDecibels(runSession(*manager, 3.0, [&] {
        EXPECT_EQ(server->sinkVolumePercent("KorvaneTV_Audio"), 100);
        tone = server->playTone(1000, 6);
    }));
    tone.reset();

    ASSERT_TRUE(server->addNullSink(kVirtual));
    server->pactl({"set-sink-volume", "KorvaneTV_Audio", "20%"});
    server->pactl({"set-sink-mute", "KorvaneTV_Audio", "1"});
    const auto found = peakDecibels(runSession(*manager, 3.0, [&] { tone = server->playTone(1000, 6); }));
    tone.reset();
    ASSERT_TRUE(atUnity);
    ASSERT_TRUE(found);
    // A 0.5 full-scale sine peaks at −6 dB; at 20 % it would be −42 dB, muted nothing at all.
    EXPECT_GT(*atUnity, -10.0);
    EXPECT_NEAR(*found, *atUnity, 1.0);
    EXPECT_EQ(server->sinkMuted("KorvaneTV_Audio"), false);
    EXPECT_EQ(server->sinkVolumePercent("KorvaneTV_Audio"), 100);
}

TEST_F(SystemSoundSession, WithNothingPlayingTheAudioTrackStaysContinuous)
{
    server = std::make_unique<PulseAudioServer>(std::vector<PulseAudioServer::Sink>{kSpeakers, kVirtual});
    ASSERT_TRUE(server->running()) << server->error();
    defaults.setBool("enableAudio", true);
    const auto manager = makeManager(defaults);
    const auto ts = runSession(*manager, 2.0);
    // The monitor of an idle null sink starts delivering a second or two after recording starts
    // (the gap is filled with silence); from then on its frames are in the stream.
    EXPECT_GT(deliveredCaptured, 10u);
    expectContinuousAudio(ts);
    const auto level = shell("ffmpeg -nostdin -i " + ts.string() + " -vn -af volumedetect -f null -");
    const auto peak = number(level.output, R"(max_volume: (-?[0-9.]+) dB)");
    ASSERT_TRUE(peak) << level.output;
    EXPECT_LT(*peak, -60.0);
}

TEST_F(SystemSoundSession, AfterAKilledSessionTheNextLaunchRestoresTheOutputAndRemovesTheDevice)
{
    server = std::make_unique<PulseAudioServer>(std::vector<PulseAudioServer::Sink>{kSpeakers});
    ASSERT_TRUE(server->running()) << server->error();
    const auto settingsFile = (files / "crash.json").string();

    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    ChildOptions options;
    options.output = ChildStream::descriptor(fds[1]);
    const pid_t child =
        spawnChild({tavtest::besideExecutable(TAV_SOUND_SESSION_CHILD), settingsFile, support.path().string()}, options);
    ::close(fds[1]);
    if (child <= 0) {
        ::close(fds[0]);
        FAIL() << "the sound session child could not run";
    }
    std::string line;
    pollfd wait{fds[0], POLLIN, 0};
    char c = 0;
    while (::poll(&wait, 1, 10'000) == 1 && ::read(fds[0], &c, 1) == 1 && c != '\n') {
        line.push_back(c);
    }
    ::close(fds[0]);
    EXPECT_EQ(line, "configured");
    EXPECT_EQ(server->defaultSink(), "KorvaneTV_Audio");
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(server->defaultSink(), "KorvaneTV_Audio"); // nobody restored it
    EXPECT_EQ(ourDevices(*server), 1u);                  // nor removed it

    // The next launch.
    platform::UserDefaults relaunched(settingsFile);
    EXPECT_EQ(relaunched.objectForKey("originalAudioDevice"), "Speakers");
    const auto manager = makeManager(relaunched);
    manager->changeAudioDriverToPreviousStart();
    EXPECT_EQ(server->defaultSink(), "Speakers");
    EXPECT_EQ(ourDevices(*server), 0u);
    EXPECT_EQ(platform::UserDefaults(settingsFile).objectForKey("originalAudioDevice"), 0);
}

TEST_F(SystemSoundSession, WithoutASoundServerTheSessionMirrorsGeneratedSilence)
{
    PulseAudioServer::Absent absent;
    defaults.setBool("enableAudio", true);
    enginetest::LogReader log;
    const auto started = std::chrono::steady_clock::now();
    const auto manager = makeManager(defaults);
    EXPECT_TRUE(manager->isGeneratingSilentAudioStream());
    // Even a capture start asked for regardless ends promptly, without a device.
    {
        SystemSoundCapture capture(*manager, [](const AudioSampleBuffer&) {});
        EXPECT_TRUE(capture.startAudioCapture());
        EXPECT_FALSE(capture.hasAudioInput());
        capture.stopAudioCapture();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    const auto text = log.sinceStart();
    EXPECT_NE(text.find("WARNING: the PulseAudio sound server does not answer"), std::string::npos) << text;
    EXPECT_NE(text.find("WARNING: Audio is enabled but the device is not present or connected. Proceeding without audio!"),
              std::string::npos);

    const auto ts = runSession(*manager, 1.5);
    expectContinuousAudio(ts);
    const auto level = shell("ffmpeg -nostdin -i " + ts.string() + " -vn -af volumedetect -f null -");
    const auto peak = number(level.output, R"(max_volume: (-?[0-9.]+) dB)");
    ASSERT_TRUE(peak) << level.output;
    EXPECT_LT(*peak, -90.0);
}
