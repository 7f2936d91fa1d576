// The sound-server layer against a real PulseAudio daemon started by each test: outputs and
// inputs, the default output, volume and mute, recording a sink's monitor, and bounded waits
// when no server (or a silent one) answers.

#include "platform/Clock.h"
#include "platform/PulseAudioDevices.h"
#include "platform/PulseAudioRecorder.h"

#include "tests/support/PulseAudioServer.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

using platform::PulseAudioDevices;
using platform::PulseAudioRecorder;
using tavtest::PulseAudioServer;
using namespace std::chrono_literals;

namespace {

using tavtest::kSpeakers;

// What a recorder delivered.
struct Recording {
    // Guards samples and pieces, which the handler fills while the test waits for them.
    std::mutex mutex;
    std::condition_variable grew;
    std::vector<int16_t> samples; // interleaved stereo
    // One delivery: the time the recorder gave for it, its length in frames, and the host clock's
    // reading taken inside the handler.
    struct Piece {
        uint64_t time;
        size_t frames;
        uint64_t arrival;
    };
    std::vector<Piece> pieces;
    int losses = 0;

    // The handler keeps a pointer to this object, so the recording must outlive the recorder's use
    // of it. The tests declare it before the recorder, which is therefore destroyed first.
    PulseAudioRecorder::DataHandler dataHandler()
    {
        return [this](const int16_t* data, size_t frames, uint64_t time) {
            std::lock_guard lock(mutex);
            // A frame is one left and one right sample, so 100 frames append 200 values.
            samples.insert(samples.end(), data, data + frames * 2);
            pieces.push_back({time, frames, platform::Clock::host().nowNanos()});
            grew.notify_all();
        };
    }
    bool waitForFrames(size_t frames, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex);
        // The wait releases the mutex, which lets the handler append. It returns at once if enough
        // frames are already there, and false if the limit passes first.
        return grew.wait_for(lock, limit, [&] { return samples.size() / 2 >= frames; });
    }
    // RMS in dB relative to full scale over frames [from, to).
    double rmsDecibels(size_t from, size_t to)
    {
        std::lock_guard lock(mutex);
        double sum = 0;
        size_t count = 0;
        // Frame numbers become sample indexes by doubling, and a range that reaches past the
        // recorded data is cut at its end.
        for (size_t i = from * 2; i < std::min(to * 2, samples.size()); ++i) {
            sum += static_cast<double>(samples[i]) * samples[i];
            ++count;
        }
        // The logarithm of zero is minus infinity, so an empty range or pure silence gives a fixed
        // value far below the limits the tests compare with.
        if (count == 0 || sum == 0) {
            return -200.0;
        }
        // Samples that all have the size 3277 give a ratio of about 0.1, which is −20 dB.
        return 20.0 * std::log10(std::sqrt(sum / static_cast<double>(count)) / 32768.0);
    }
};

} // namespace

TEST(PulseAudioDevices, ListsSwitchesAndAdjustsOutputs)
{
    PulseAudioServer server({kSpeakers, PulseAudioServer::virtualDevice()});
    ASSERT_TRUE(server.running()) << server.error();
    PulseAudioDevices devices;
    ASSERT_TRUE(devices.isConnected()) << devices.lastError();

    const auto sinks = devices.sinks();
    ASSERT_TRUE(sinks);
    ASSERT_EQ(sinks->size(), 2u);
    // Relies on the sinks being listed in the order in which they were given to the server above.
    const auto& virtualSink = (*sinks)[1];
    EXPECT_EQ(virtualSink.name, "KorvaneTV_Audio");
    EXPECT_EQ(virtualSink.description, "KorvaneTV Audio");
    EXPECT_EQ(virtualSink.monitorSourceName, "KorvaneTV_Audio.monitor");
    EXPECT_NEAR(virtualSink.volume, 1.0, 0.01);

    const auto sources = devices.sources();
    ASSERT_TRUE(sources);
    const auto monitor = std::find_if(sources->begin(), sources->end(),
                                      [](const auto& s) { return s.name == "KorvaneTV_Audio.monitor"; });
    ASSERT_NE(monitor, sources->end());
    EXPECT_EQ(monitor->monitorOfSinkName, "KorvaneTV_Audio");

    EXPECT_EQ(devices.defaultSinkName(), "Speakers");
    EXPECT_TRUE(devices.setDefaultSink("KorvaneTV_Audio"));
    // The server is asked separately from the layer under test, so a call that merely returned
    // true would not pass.
    EXPECT_EQ(server.defaultSink(), "KorvaneTV_Audio");
    EXPECT_EQ(devices.defaultSinkName(), "KorvaneTV_Audio");
    EXPECT_FALSE(devices.setDefaultSink("NoSuchSink"));
    // A refused name must leave the earlier default in place.
    EXPECT_EQ(server.defaultSink(), "KorvaneTV_Audio");

    // The layer takes volumes as fractions where 1.0 is full volume, and the server's side reports
    // percent: 0.2 must read back as 20.
    EXPECT_TRUE(devices.setSinkVolume("KorvaneTV_Audio", 0.2));
    EXPECT_EQ(server.sinkVolumePercent("KorvaneTV_Audio"), 20);
    EXPECT_TRUE(devices.setSourceVolume("KorvaneTV_Audio.monitor", 0.5));
    EXPECT_EQ(server.sourceVolumePercent("KorvaneTV_Audio.monitor"), 50);
    EXPECT_TRUE(devices.setSinkMute("KorvaneTV_Audio", true));
    EXPECT_EQ(server.sinkMuted("KorvaneTV_Audio"), true);
    EXPECT_TRUE(devices.setSinkMute("KorvaneTV_Audio", false));
    EXPECT_EQ(server.sinkMuted("KorvaneTV_Audio"), false);
    EXPECT_FALSE(devices.setSinkVolume("NoSuchSink", 0.5));
}

TEST(PulseAudioRecorder, RecordsWhatIsPlayedToTheSinkWithTimesOnTheHostClock)
{
    PulseAudioServer server;
    ASSERT_TRUE(server.running()) << server.error();

    // Nothing playing: the monitor delivers digital silence, continuously.
    Recording quiet;
    PulseAudioRecorder silentRecorder("KorvaneTV_Audio.monitor", 44'100, 2);
    ASSERT_TRUE(silentRecorder.start(quiet.dataHandler(), [&] { ++quiet.losses; })) << silentRecorder.error();
    // Half a second of sound at 44,100 frames a second; the limit is generous because the
    // recording has to get going first.
    ASSERT_TRUE(quiet.waitForFrames(22'050, 5s));
    silentRecorder.stop();
    // A signal of one 16-bit step measures 20·log10(1/32768), about −90.3 dB, and passes; a level
    // of two steps, about −84 dB, would fail.
    EXPECT_LT(quiet.rmsDecibels(0, 22'050), -90.0);

    const auto tone = server.playTone(1000, 4);
    ASSERT_TRUE(tone);
    Recording loud;
    PulseAudioRecorder recorder("KorvaneTV_Audio.monitor", 44'100, 2);
    ASSERT_TRUE(recorder.start(loud.dataHandler(), [&] { ++loud.losses; })) << recorder.error();
    EXPECT_TRUE(recorder.isRunning());
    ASSERT_TRUE(loud.waitForFrames(44'100, 8s));
    recorder.stop();
    EXPECT_FALSE(recorder.isRunning());
    // This can exceed the 44,100 frames waited for, since data arrives in whole pieces, so the
    // last half second is counted back from the actual end.
    const size_t frames = loud.samples.size() / 2;
    // paplay may need a moment to start: judge the last half second. A 0.5 full-scale sine
    // has an RMS of about −9 dB.
    EXPECT_GT(loud.rmsDecibels(frames - 22'050, frames), -15.0);

    // Times: each piece is stamped as old as its length when it arrived, and follows the one
    // before by its length, re-anchored only for real drift.
    std::lock_guard lock(loud.mutex);
    ASSERT_GT(loud.pieces.size(), 5u);
    size_t anchors = 0;
    for (size_t i = 0; i < loud.pieces.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& piece = loud.pieces[i];
        // The arrival time less the piece's duration is when its first frame was due: 441 frames
        // last 441 · 10⁹ / 44,100 = 10,000,000 ns, or 10 ms.
        const uint64_t measured = piece.arrival - piece.frames * 1'000'000'000ull / 44'100;
        // The times are unsigned, so the smaller is taken from the larger; a negative difference
        // would wrap to a huge number.
        const uint64_t offset = measured > piece.time ? measured - piece.time : piece.time - measured;
        // The 20 ms on top of the permitted drift allow for the handler reading the clock later
        // than the recorder did.
        EXPECT_LT(offset, PulseAudioRecorder::kMaximumDriftNanos + 20'000'000);
        if (i > 0) {
            const auto& before = loud.pieces[i - 1];
            const uint64_t expected = before.time + before.frames * 1'000'000'000ull / 44'100;
            // Rounding in the division costs less than 1 ns a piece, so a step of more than 1 ms
            // means that the recorder set its time anew.
            if ((expected > piece.time ? expected - piece.time : piece.time - expected) > 1'000'000) {
                ++anchors;
            }
        }
    }
    EXPECT_LE(anchors, 3u);
}

TEST(PulseAudioRecorder, AMissingSourceIsRefused)
{
    PulseAudioServer server;
    ASSERT_TRUE(server.running()) << server.error();
    PulseAudioRecorder recorder("NoSuchSource", 44'100, 2);
    EXPECT_FALSE(recorder.start([](const int16_t*, size_t, uint64_t) {}, [] {}));
    EXPECT_FALSE(recorder.error().empty());
    EXPECT_FALSE(recorder.isRunning());
}

TEST(PulseAudioDevices, WithoutAServerEveryCallAnswersNoPromptly)
{
    PulseAudioServer::Absent absent;
    // Taken before the object is built, so that time spent in the constructor counts towards the
    // shared limit of two seconds.
    const auto started = std::chrono::steady_clock::now();
    PulseAudioDevices devices;
    EXPECT_FALSE(devices.isConnected());
    EXPECT_FALSE(devices.lastError().empty());
    EXPECT_FALSE(devices.sinks());
    EXPECT_FALSE(devices.defaultSinkName());
    EXPECT_FALSE(devices.setDefaultSink("KorvaneTV_Audio"));
    PulseAudioRecorder recorder("KorvaneTV_Audio.monitor", 44'100, 2);
    EXPECT_FALSE(recorder.start([](const int16_t*, size_t, uint64_t) {}, [] {}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(PulseAudioDevices, AServerThatNeverAnswersCostsOneTimeLimit)
{
    // A socket that takes connections and never speaks.
    tavtest::TempDir dir;
    const auto path = (dir / "silent").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // Nothing ever calls accept: the kernel completes connections into the backlog by itself, so a
    // client connects and then waits for a reply that never comes.
    ASSERT_EQ(::listen(listener, 8), 0);
    ::setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);

    PulseAudioDevices devices(300ms);
    // The clock starts after construction, and at least 250 ms must still pass, so the waiting has
    // to happen in the calls below and not in the constructor.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(devices.isConnected());
    EXPECT_FALSE(devices.sinks()); // within the retry interval: no second attempt
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_GE(elapsed, 250ms);
    EXPECT_LT(elapsed, 1500ms);
    EXPECT_NE(devices.lastError().find("300 ms"), std::string::npos) << devices.lastError();
    ::unsetenv("PULSE_SERVER");
    ::close(listener);
}

namespace {

// Loads a null sink as a module with its argument, finds it listed with that argument and as
// an output with its monitor, and unloads it; a module the server lacks is refused.
void loadListAndUnloadAModule(PulseAudioServer::Kind kind)
{
    PulseAudioServer server({kSpeakers}, kind);
    ASSERT_TRUE(server.running()) << server.error();
    PulseAudioDevices devices;
    ASSERT_TRUE(devices.isConnected()) << devices.lastError();
    const auto description = devices.serverDescription();
    ASSERT_TRUE(description);
    EXPECT_NE(description->find(kind == PulseAudioServer::Kind::PulseAudio ? "pulseaudio" : "on PipeWire"),
              std::string::npos)
        << *description;

    // The quotes are nested: single ones hold the property list together, double ones the value
    // that contains a space. The server must list the text back exactly as given.
    const std::string argument =
        "sink_name=Made sink_properties='device.description=\"Made here\" test.mark=yes' rate=44100 channels=2";
    const auto index = devices.loadModule("module-null-sink", argument);
    ASSERT_TRUE(index) << devices.lastError();
    const auto modules = devices.modules();
    ASSERT_TRUE(modules);
    // Matched by the index that loading returned, because a name would not tell two null sinks
    // apart.
    const auto module = std::find_if(modules->begin(), modules->end(), [&](const auto& m) { return m.index == *index; });
    ASSERT_NE(module, modules->end());
    EXPECT_EQ(module->name, "module-null-sink");
    EXPECT_EQ(module->argument, argument);

    // PipeWire lists a new output a moment after the module is loaded.
    const auto made = [&]() -> std::optional<platform::AudioSinkInfo> {
        // A failed listing counts as an empty one, so the polling below goes on instead of reading
        // an empty optional.
        for (const auto& sink : devices.sinks().value_or(std::vector<platform::AudioSinkInfo>{})) {
            if (sink.name == "Made") {
                return sink;
            }
        }
        return std::nullopt;
    };
    // Up to 100 pauses of 20 ms, about two seconds; the loop ends early once the sink appears.
    for (int i = 0; i < 100 && !made(); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    // Asked again because the loop also ends when its tries run out; the assertion then reports
    // the missing sink.
    const auto sink = made();
    ASSERT_TRUE(sink);
    EXPECT_EQ(sink->description, "Made here");
    EXPECT_EQ(sink->monitorSourceName, "Made.monitor");

    EXPECT_TRUE(devices.unloadModule(*index));
    // Removal is polled in the same way, as the output may stay listed for a moment after the
    // module is gone.
    for (int i = 0; i < 100 && made(); ++i) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(made());
    // Adding and removing another output must not move the default away from the speakers.
    EXPECT_EQ(server.defaultSink(), "Speakers");

    EXPECT_FALSE(devices.loadModule("module-no-such-thing", ""));
    EXPECT_FALSE(devices.lastError().empty());
}

} // namespace

TEST(PulseAudioDevices, LoadsListsAndUnloadsModules)
{
    // A failed ASSERT in the helper leaves only the helper, not this test, so a step added after
    // the call would still run.
    loadListAndUnloadAModule(PulseAudioServer::Kind::PulseAudio);
}

TEST(PulseAudioDevices, LoadsListsAndUnloadsModulesOnPipeWire)
{
    // Skips with the stated reason on a machine where this kind of server cannot be used, instead
    // of failing there.
    if (const auto reason = PulseAudioServer::unavailableReason(PulseAudioServer::Kind::PipeWire); !reason.empty()) {
        GTEST_SKIP() << reason;
    }
    loadListAndUnloadAModule(PulseAudioServer::Kind::PipeWire);
}
