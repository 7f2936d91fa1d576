// The file-playback model on the virtual main loop, with the real device manager and media
// converter, files made by the ffmpeg command line, a fake current TV and a facade that
// records every request and reports what the test says.
#include "Tavrimo/PlayVideoFile/PlayVideoFileModel.h"

#include "KRVNModel/KRVNRendererDevice.h"
#include "Tavrimo/PlayVideoFile/MediaConverter.h"
#include "engine/DMRManager.h"
#include "engine/MirroringSessionControl.h"
#include "platform/VirtualMainLoop.h"

#include "tests/engine/EngineTestSupport.h"
#include "tests/engine/SessionTestDoubles.h"
#include "tests/support/MediaTools.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

namespace fs = std::filesystem;
using Device = std::shared_ptr<KRVNPlayerPresentation>;
using Model = PlayVideoFileModel;

// The facade as file playback and the device manager see it: file requests are recorded
// with the virtual time they came at; the playback state is what the test sets.
class RecordingFacade final : public enginetest::FakeDeviceLayer, public FilePlaybackFacade {
public:
    using Device = std::shared_ptr<KRVNPlayerPresentation>;

    // The loop is held by reference for its clock, so it has to outlive the facade. The fixture
    // ensures that by declaring loop before facade.
    explicit RecordingFacade(platform::VirtualMainLoop& loop) : FakeDeviceLayer(loop), loop_(loop) {}

    // These three forward to the fake device layer, so whoever reads the state through the
    // playback interface and whoever reads it through the device layer get the same observables,
    // and a test sets each value in one place.
    platform::Observable<KRVNDeviceTransportState>& transportState() override { return FakeDeviceLayer::transportState(); }
    platform::Observable<double>& trackPosition() override { return FakeDeviceLayer::trackPosition(); }
    platform::Observable<double>& duration() override { return FakeDeviceLayer::duration(); }
    // Matches by pointer, not by alias or uuid: a test has to store the very TV object that it
    // made current.
    bool isRokuWithLimitedAccess(const Device& device) override { return device == limitedRoku; }

    // One record serves four kinds of request. Fields that a kind has no use for stay empty or
    // zero, so a pause or a stop carries nothing but its time.
    struct Request {
        std::string url;
        std::string location;
        double number = 0; // duration of a play, position of a seek
        uint64_t at = 0;   // virtual nanoseconds
    };
    // Recording a play does not change the transport state. A test that needs the TV to be playing
    // has to report that state itself afterwards.
    void playMediaFromLocation(const std::string& url, const Device&, const std::string& fromLocation,
                               double withDuration) override
    {
        plays.push_back({url, fromLocation, withDuration, now()});
    }
    // Unlike plays, pauses and seeks, a stop is also passed to the fake layer, which the device
    // manager shares. The tests still report Stopped themselves when the model is to see the TV
    // stop.
    void stopMediaOnDevice(const Device& device) override
    {
        FakeDeviceLayer::stopMediaOnDevice(device);
        fileStops.push_back({{}, {}, 0, now()});
    }
    // A resume lands here too: the seek test finds one entry in this list after the model resumes
    // a paused TV.
    void pauseMediaOnDevice(const Device&) override { pauses.push_back({{}, {}, 0, now()}); }
    void seekMedia(const std::string& media, const Device&, double atPosition) override
    {
        seeks.push_back({media, {}, atPosition, now()});
    }

    std::vector<Request> plays, fileStops, pauses, seeks;
    Device limitedRoku;

private:
    // Virtual time moves when a test advances the loop, so differences between two stamps can be
    // compared exactly, with no tolerance.
    uint64_t now() const { return loop_.clock().nowNanos(); }

    platform::VirtualMainLoop& loop_;
};

// A mirroring engine that is idle at all times and finishes a stop before the call returns, so
// mirroring never delays or blocks file playback in these tests.
class IdleEngine final : public MirroringSessionControl {
public:
    MirroringEngineState currentState() const override { return MirroringEngineStateIdle; }
    void stopMirroringWithCompletionBlock(std::function<void()> completion) override
    {
        if (completion) completion();
    }
};

// A TV whose receiver-application answers the test sets; completions come from another
// thread, as the device layer's do.
class TestTV final : public KRVNRendererDevice {
public:
    KRVNMediaRendererType mrType() const override { return storedMrType(); }
    // The answers are plain fields read at the moment of the question, so a test may fill them in
    // after the TV has become the current device. An unset field means that the TV has no answer.
    std::optional<bool> doesSupportNativePlayerForDevice() override { return nativeExists; }
    std::optional<bool> isNativePlayerRequiredForDevice() override { return nativeRequired; }
    std::optional<bool> isNativePlayerReady() override { return ready; }
    bool isNativePlayerInstalled(Completion completion) override { return answer(installed, completion); }
    bool launchNativePlayerIfRequired(Completion completion) override
    {
        // Counted before the answer is looked up, so a launch request with no answer set would
        // still show in the count.
        ++launches;
        return answer(launched, completion);
    }

    std::optional<bool> nativeExists, nativeRequired, ready, installed, launched;
    int launches = 0;

private:
    // Returns false without calling the completion when no answer is set. Otherwise the completion
    // runs on a new thread that is joined before the return, so it has finished by then and the
    // captured references stay valid. The completion must not wait for the calling thread, which
    // is blocked in the join.
    static bool answer(const std::optional<bool>& value, const Completion& completion)
    {
        if (!value) return false;
        std::thread([&] { completion(*value); }).join();
        return true;
    }
};

// Maps each file name to the ffmpeg arguments that make it. The set varies one trait at a time
// where it can: container, codec, a missing sound track, or length.
tavtest::MediaFixtures::Recipes recipes()
{
    using tavtest::MediaFixtures;
    // Both generated sources run without end by themselves, so every recipe needs its own -t to
    // bound the file. At 25 frames a second, a two-second clip has 50 frames.
    const auto video = MediaFixtures::lavfi("testsrc2=size=160x120:rate=25");
    const auto sound = MediaFixtures::lavfi("sine=frequency=440:sample_rate=44100");
    const std::vector<std::string> h264{"-threads", "1", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"};
    const std::vector<std::string> aac{"-c:a", "aac", "-ac", "2"};
    // Most containers follow from the file extension; the .divx recipe names AVI outright with -f.
    // silent.mp4 leaves out the sound source altogether instead of carrying a quiet track, since a
    // missing stream is what its tests need.
    return {
        {"clip.mp4", MediaFixtures::join({video, sound, {"-t", "2"}, h264, aac})},
        {"clip.mkv", MediaFixtures::join({video, sound, {"-t", "2"}, h264, aac})},
        {"clip.divx", MediaFixtures::join({video, sound, {"-t", "2", "-c:v", "mpeg4", "-c:a", "libmp3lame", "-ac", "2", "-f", "avi"}})},
        {"silent.mp4", MediaFixtures::join({video, {"-t", "2"}, h264})},
        {"flac.mkv", MediaFixtures::join({video, sound, {"-t", "2"}, h264, {"-c:a", "flac"}})},
        {"short.mkv", MediaFixtures::join({video, sound, {"-t", "2.9"}, h264, aac})},
        {"long.mkv", MediaFixtures::join({video, sound, {"-t", "8"}, h264, aac})},
    };
}

// Holds the real manager and converter around the fakes. Models keep plain pointers to these
// members, so both the declaration order and the destructor's order matter when something is added
// here.
class PlayVideoFileModelTest : public ::testing::Test {
protected:
    // The media files are made for the whole suite and shared by its tests. A test that needs to
    // alter a file works on a copy in its own temporary folder.
    static void SetUpTestSuite() { fixtures = std::make_unique<tavtest::MediaFixtures>(recipes()); }
    static void TearDownTestSuite() { fixtures.reset(); }

    PlayVideoFileModelTest()
    {
        // The virtual loop becomes the main loop before the manager or any model exists, so that
        // work they post to the main loop lands on the one the test drives.
        platform::MainLoop::setMain(&loop);
        fs::create_directories(root);
        manager = std::make_unique<DMRManager>(DMRManager::Environment{&facade, &engine, nullptr, [] { return false; }});
    }
    ~PlayVideoFileModelTest() override
    {
        // The models go first because they point to the manager, the converter and the facade.
        // Tasks they had already posted then run while the manager still exists, and the main loop
        // is unset last, before the loop member is destroyed.
        models.clear();
        loop.runPending();
        manager.reset();
        platform::MainLoop::setMain(nullptr);
    }

    // Models are kept until the test ends, each in its own allocation, so a returned reference
    // stays valid when the vector grows. A table test with one model per row therefore has the
    // earlier models alive beside the new one, on the same facade and manager.
    Model& makeModel(std::function<std::optional<std::string>()> rootDirectory = {})
    {
        Model::Environment environment;
        environment.manager = manager.get();
        environment.facade = &facade;
        environment.converter = &converter;
        environment.center = &center;
        // An empty function selects the test's media folder. That differs from a function that
        // returns nullopt, which tells the model that there is no folder at all.
        environment.httpServerRootDirectory =
            rootDirectory ? rootDirectory : [this]() -> std::optional<std::string> { return root.string(); };
        models.push_back(std::make_unique<Model>(environment));
        return *models.back();
    }

    // Makes a TV and selects it as the current device. The alias drives the playback rules under
    // test, while the friendly name appears in the status line. Two TVs made with the same alias
    // also share a uuid.
    std::shared_ptr<TestTV> makeTV(const std::string& alias, const std::string& name = "Den")
    {
        auto tv = std::make_shared<TestTV>();
        tv->setAlias(alias);
        tv->setFriendlyName(name);
        tv->setHost(std::string("10.0.0.9"));
        tv->setUuid("uuid-" + alias);
        manager->setCurrentDevice(tv);
        return tv;
    }

    static std::string file(const std::string& name) { return (*fixtures)(name).string(); }
    static std::string url(const std::string& name) { return Model::fileURLForPath(file(name)); }

    // Runs the main loop's due tasks while the worker works, until the condition holds.
    bool settle(const std::function<bool()>& condition, std::chrono::seconds limit = 20s)
    {
        // The limit is in real time because the conversion runs on a real worker thread. Virtual
        // time stands still here, so a task delayed by even a millisecond stays waiting until the
        // test advances the loop.
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > until) return false;
            loop.runPending();
            std::this_thread::sleep_for(1ms);
        }
        // The condition can turn true while tasks are still queued, so one more pass lets the
        // model's follow-up work finish before the test checks it.
        loop.runPending();
        return true;
    }

    // Picks the file and waits until it is sent to the TV.
    void playToTV(Model& model, const std::string& fileURL)
    {
        // Counting from the present size lets the helper be used in a test that has already sent
        // files.
        const size_t before = facade.plays.size();
        model.playFile(fileURL);
        // An error ends the wait as well, so a refused file fails at once with the log instead of
        // using up the time limit. A failed ASSERT leaves just this helper, which is why callers
        // wrap it in ASSERT_NO_FATAL_FAILURE.
        ASSERT_TRUE(settle([&] { return model.dlnaFileURL().get().has_value() || model.errorMessage().get().has_value(); }))
            << "the preparation never ended";
        ASSERT_FALSE(model.errorMessage().get()) << log.sinceStart();
        // The play request follows the prepared URL after a short virtual delay, which settle does
        // not let pass.
        loop.advance(100ms);
        ASSERT_EQ(facade.plays.size(), before + 1);
    }

    // The remuxed copies in the media folder.
    std::vector<std::string> copies() const
    {
        // Lists whatever lies in the folder, finished or partial, in no particular order. The
        // tests therefore compare against at most one entry.
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(root)) found.push_back(entry.path().string());
        return found;
    }

    // The TV reports a new transport state (on the main loop, as the facade does).
    void report(KRVNDeviceTransportState state)
    {
        // Setting the observable is not enough: the model reacts in a task on the main loop, so
        // the loop has to run before the effect can be checked.
        facade.transportState().set(state);
        loop.runPending();
    }

    static inline std::unique_ptr<tavtest::MediaFixtures> fixtures;
    enginetest::LogReader log;
    platform::VirtualMainLoop loop;
    RecordingFacade facade{loop};
    IdleEngine engine;
    std::unique_ptr<DMRManager> manager;
    // The converter is built before the constructor body creates the manager. The lambda looks the
    // manager up when it is called, so it must not be called before then.
    MediaConverter converter{[this](int32_t codec, float fps, int32_t height) {
        return manager->doesCurrentDeviceSupportCodec(codec, fps, height);
    }};
    platform::NotificationCenter center;
    tavtest::TempDir home{"playvideofile"};
    // A subfolder keeps the served copies apart from the source files that some tests place in
    // home, such as CLIP.Mp4 and cut.mkv. Otherwise copies() would count those too.
    const fs::path root = home / "MediaFiles";
    std::vector<std::unique_ptr<Model>> models;
};

// Digits alone may stand between "media" and the extension, and the leading slash ties the match
// to the whole file name.
const std::regex kCopyName("/media[0-9]+\\.mp4$");

// --- Preparation and decision ---

TEST_F(PlayVideoFileModelTest, TheTVsAliasAndTheFilesContainerDecideBetweenDirectPlayAndRemux)
{
    // A mixed-case extension has to be recognised like a lower-case one, so this copy is expected
    // to play directly.
    const fs::path upperCase = home / "CLIP.Mp4";
    fs::copy_file(file("clip.mp4"), upperCase);
    const std::vector<std::string> h264AAC{"h264", "aac"};
    // The same file changes sides with the alias: clip.mkv goes straight to SamsungTV but is
    // remuxed for FireTV, and clip.divx plays directly on LGTVNative but not on SamsungTV.
    const struct {
        const char* alias;
        std::string path;
        bool direct;
        std::vector<std::string> copied; // the remuxed copy's streams
    } rows[] = {
        {"FireTV", file("clip.mp4"), true, {}},
        {"SamsungTV", upperCase.string(), true, {}},
        {"SonyTV", file("clip.mp4"), true, {}},
        {"SamsungTV", file("clip.mkv"), true, {}},
        {"SamsungTVNative_Manual", file("clip.mkv"), true, {}},
        {"LGDLNATV", file("clip.mkv"), true, {}},
        {"FireTV", file("clip.mkv"), false, h264AAC},
        {"LGTVNative", file("clip.divx"), true, {}},
        {"SamsungTV", file("clip.divx"), false, {"mpeg4", "mp3"}},
        // Without sound a file is always remuxed, to get the silent track.
        {"SamsungTV", file("silent.mp4"), false, h264AAC},
        {"FireTV", file("silent.mp4"), false, h264AAC},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.alias) + " " + row.path);
        // Cleared for each row so that front() below is this row's request.
        facade.plays.clear();
        makeTV(row.alias);
        // A fresh model for each row has no prepared file to send again, so every row goes through
        // the full decision.
        Model& model = makeModel();
        ASSERT_NO_FATAL_FAILURE(playToTV(model, Model::fileURLForPath(row.path)));
        const auto& play = facade.plays.front();
        EXPECT_TRUE(model.isPlayingFile().get());
        EXPECT_EQ(play.number, 2.0);
        EXPECT_EQ(model.mediaFileDuration().get(), 2.0);
        if (row.direct) {
            EXPECT_EQ(play.url, Model::fileURLForPath(row.path));
            // The location is the folder that holds the file being sent: the source's own folder
            // for direct play, the media folder for a copy.
            EXPECT_EQ(play.location, fs::path(row.path).parent_path().string());
            EXPECT_TRUE(model.temporaryRemuxedFiles().empty());
            continue;
        }
        ASSERT_EQ(model.temporaryRemuxedFiles().size(), 1u);
        const std::string copy = model.temporaryRemuxedFiles().front();
        EXPECT_TRUE(std::regex_search(copy, kCopyName)) << copy;
        EXPECT_EQ(play.url, Model::fileURLForPath(copy));
        EXPECT_EQ(play.location, root.string());
        // Stream order counts, with video first. For divx the codecs stay mpeg4 and mp3, so the
        // remux changes the container and not the streams, while the silent clip gains an aac
        // stream.
        EXPECT_EQ(tavtest::codecsOf(fs::path(copy)), row.copied);
        model.deleteTemporaryFiles();
    }
    EXPECT_NE(log.sinceStart().find("has no audio. Force remuxing to inject silent audio, and play: "), std::string::npos);
}

TEST_F(PlayVideoFileModelTest, DurationIsInWholeSecondsAndAnUnsupportedFileIsRefused)
{
    makeTV("FireTV");
    Model& model = makeModel();
    // The recipe asks for 2.9 seconds. The model is expected to cut that to 2 rather than round it
    // to 3, and to send the same whole number to the TV.
    ASSERT_NO_FATAL_FAILURE(playToTV(model, url("short.mkv")));
    EXPECT_EQ(model.mediaFileDuration().get(), 2.0) << "2.9 s";
    EXPECT_EQ(facade.plays.back().number, 2.0);
    // Matching stops after the leading digits because container timing can shift the exact length
    // slightly.
    EXPECT_NE(log.sinceStart().find("This video file duration: 2.0 ffmpeg->duration: 29"), std::string::npos);

    // FLAC is for LG TVs only: the file is refused, and nothing goes to the TV.
    model.playFile(url("flac.mkv"));
    // A refusal has to end the preparation completely: no chosen file, no progress state and no
    // status text remain beside the error. The single recorded play belongs to the file before it.
    ASSERT_TRUE(settle([&] { return model.errorMessage().get().has_value(); }));
    EXPECT_EQ(model.errorMessage().get(), Model::kFileNotSupported);
    EXPECT_FALSE(model.mediaFileURL().get());
    EXPECT_FALSE(model.isPreparingFile().get());
    EXPECT_FALSE(model.statusMessage().get());
    EXPECT_EQ(model.mediaFileDuration().get(), 2.0);
    EXPECT_EQ(facade.plays.size(), 1u);
    EXPECT_NE(log.sinceStart().find("Refuse the unsupported video file: " + url("flac.mkv")), std::string::npos);
}

TEST_F(PlayVideoFileModelTest, APreparedFileIsSentAgainWithoutAProbe)
{
    makeTV("FireTV");
    Model& model = makeModel();
    ASSERT_NO_FATAL_FAILURE(playToTV(model, url("clip.mkv")));
    // The first send used a remuxed copy, and both later sends must reuse its URL instead of
    // making another.
    const std::string copyURL = facade.plays.back().url;
    report(KRVNDeviceTransportStatePlaying);
    EXPECT_FALSE(model.isPreparingFile().get());

    // The TV stops by itself at the end: the file still counts as the one in play.
    report(KRVNDeviceTransportStateStopped);
    EXPECT_TRUE(model.isPlayingFile().get());
    EXPECT_FALSE(model.isSeekingEnabled().get());
    EXPECT_EQ(model.playbackStatusText(), "Starting file at Den (00:00:00)");
    // The play button sends it again, and so does picking it again.
    model.togglePlayPause();
    loop.advance(100ms);
    model.playFile(url("clip.mkv"));
    loop.runPending();
    loop.advance(100ms);
    ASSERT_EQ(facade.plays.size(), 3u);
    EXPECT_EQ(facade.plays[1].url, copyURL);
    EXPECT_EQ(facade.plays[2].url, copyURL);
    // Both resends wait equally long before their request, so the gap between them is exactly the
    // 100 ms advanced between the two actions.
    EXPECT_EQ(facade.plays[2].at - facade.plays[1].at, 100'000'000u);
    const std::string since = log.sinceStart();
    // Each probe writes one duration line to the log, so counting those lines counts the probes.
    // Three sends must leave one.
    size_t probes = 0;
    for (size_t at = since.find("This video file duration"); at != std::string::npos; at = since.find("This video file duration", at + 1))
        ++probes;
    EXPECT_EQ(probes, 1u);
    EXPECT_TRUE(fs::exists(*Model::pathOfFileURL(copyURL)));
}

TEST_F(PlayVideoFileModelTest, OnAChromecastTheNextFileStartsFourSecondsAfterTheTVStopped)
{
    makeTV("CASTGoogle");
    Model& model = makeModel();
    ASSERT_NO_FATAL_FAILURE(playToTV(model, url("clip.mp4")));
    report(KRVNDeviceTransportStatePlaying);

    // Picking a file while another plays first asks the TV to stop, within the call itself. The
    // new file does not replace the old one in mediaFileURL until the wait is over.
    model.playFile(url("clip.mkv"));
    ASSERT_EQ(facade.fileStops.size(), 1u);
    EXPECT_FALSE(model.isPlayingFile().get());
    loop.advance(10s);
    EXPECT_EQ(model.mediaFileURL().get(), url("clip.mp4")) << "nothing starts before the TV stopped";
    report(KRVNDeviceTransportStateStopped);
    // The four seconds count from the Stopped report and not from the pick, after which ten
    // seconds have already passed. At 3.9 s nothing has changed, and the last 100 ms start the
    // preparation.
    loop.advance(3900ms);
    EXPECT_EQ(model.mediaFileURL().get(), url("clip.mp4"));
    loop.advance(100ms);
    EXPECT_EQ(model.mediaFileURL().get(), url("clip.mkv"));
    EXPECT_TRUE(model.isPreparingFile().get());
    ASSERT_TRUE(settle([&] { return model.dlnaFileURL().get().has_value(); }));
}

TEST_F(PlayVideoFileModelTest, TheReceiverApplicationIsCheckedAndLaunchedBeforeTheProbe)
{
    constexpr KRVNMediaRendererType upnp = KRVNMediaRendererTypeUPnP, roku = KRVNMediaRendererTypeRoku;
    // Unset answers mark questions that the row does not expect to matter. A missing receiver, for
    // instance, needs no answer about being ready or launched. A failed launch ends the attempt
    // without either prompt.
    const struct {
        const char* name;
        const char* alias;
        KRVNMediaRendererType mrType;
        std::optional<bool> required, installed, ready, launched;
        bool limitedRoku;
        bool prepares, installPrompt, rokuInstructions;
        int launches;
    } rows[] = {
        {"not required", "FireTV", upnp, false, std::nullopt, std::nullopt, std::nullopt, false, true, false, false, 0},
        {"installed and ready", "FireTV", upnp, true, true, true, std::nullopt, false, true, false, false, 0},
        {"launched", "FireTV", upnp, true, true, false, true, false, true, false, false, 1},
        {"launch failed", "FireTV", upnp, true, true, false, false, false, false, false, false, 1},
        {"missing", "FireTV", upnp, true, false, std::nullopt, std::nullopt, false, false, true, false, 0},
        {"missing on a Roku", "ROKU", roku, true, false, std::nullopt, std::nullopt, false, false, true, false, 0},
        {"missing on a limited Roku", "ROKU", roku, true, false, std::nullopt, std::nullopt, true, false, false, true, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto tv = makeTV(row.alias);
        tv->setMrType(row.mrType);
        tv->nativeExists = true;
        tv->nativeRequired = row.required;
        tv->installed = row.installed;
        tv->ready = row.ready;
        tv->launched = row.launched;
        // Set for the limited row and cleared for the others, so the same Roku alias leads to the
        // install prompt in one row and to the instructions in the next.
        facade.limitedRoku = row.limitedRoku ? tv : nullptr;
        Model& model = makeModel();
        model.playFile(url("clip.mp4"));
        // One pass is enough, because the TV's answers come from threads already joined and
        // whatever they posted is in the queue.
        loop.runPending();
        EXPECT_EQ(model.isPreparingFile().get(), row.prepares);
        EXPECT_EQ(model.mediaFileURL().get().has_value(), row.prepares) << "no probe without the receiver";
        EXPECT_EQ(model.showInstallNativePlayer().get(), row.installPrompt);
        EXPECT_EQ(model.showRokuLimitedInstructions().get(), row.rokuInstructions);
        EXPECT_EQ(tv->launches, row.launches);
        // Waiting for the end keeps this row's work on the shared converter from running into the
        // next row.
        if (row.prepares) {
            ASSERT_TRUE(settle([&] { return model.dlnaFileURL().get().has_value(); }));
        }
    }
}

// --- Preparations that end early ---

// One preparation at a time: a new pick, or a stop, ends a running remux, and its partial
// copy does not stay in the served folder.
TEST_F(PlayVideoFileModelTest, ARemuxEndedByANewPickOrAStopLeavesNoCopy)
{
    for (const bool byStop : {false, true}) {
        SCOPED_TRACE(byStop ? "stop" : "new pick");
        facade.plays.clear();
        makeTV("FireTV");
        Model& model = makeModel();
        // With no file in play, stopPlayback completes at once and sends nothing to the TV, so the
        // stop case needs a file that was played first. clip.mp4 plays directly and leaves no copy
        // to confuse the count below.
        if (byStop) {
            // A file played and ended by itself: the stop button is live.
            ASSERT_NO_FATAL_FAILURE(playToTV(model, url("clip.mp4")));
            report(KRVNDeviceTransportStatePlaying);
            report(KRVNDeviceTransportStateStopped);
        }
        // The remux of the long file waits half-way until the test has acted.
        std::mutex mutex;
        std::condition_variable changed;
        // Both flags are guarded by the mutex. The worker sets held and waits for released; the
        // test does the reverse.
        bool held = false, released = false;
        // The subscriber blocks the remux inside its progress callback. It refers to the locals
        // above, so it has to be removed before they go out of scope.
        auto hold = converter.currentProgress().subscribe([&](const double& value) {
            std::unique_lock lock(mutex);
            // The first value strictly between 0 and 1 is the one that holds, when the copy has
            // been started but not finished. Later values pass through, so the next remux is not
            // held up.
            if (held || value <= 0 || value >= 1) return;
            held = true;
            changed.notify_all();
            // Waiting releases the mutex, which lets the settle condition below read held. The
            // time limit frees the worker if an assertion ends the test before the release.
            changed.wait_for(lock, 20s, [&] { return released; });
        });
        model.playFile(url("long.mkv"));
        ASSERT_TRUE(settle([&] {
            std::lock_guard lock(mutex);
            return held;
        }));
        // The partial copy is already in the served folder, so its later absence shows that it was
        // removed and not that it was never written.
        ASSERT_EQ(copies().size(), 1u);
        const std::string partial = copies().front();
        EXPECT_TRUE(model.remuxProgress().get().has_value()) << "the screen shows the remux";
        EXPECT_TRUE(model.isPreparingFile().get());
        EXPECT_EQ(model.statusMessage().get(), Model::kPreparingMediaFile);

        if (byStop) {
            bool stopped = false;
            // The TV has already reported Stopped, so the completion needs no further report, just
            // a pass of the main loop.
            model.stopPlayback([&] { stopped = true; });
            EXPECT_EQ(facade.fileStops.size(), 1u);
            loop.runPending();
            EXPECT_TRUE(stopped);
        } else {
            model.playFile(url("clip.mkv"));
        }
        {
            std::lock_guard lock(mutex);
            // The release comes after the stop or the new pick, so the remux is sure to be still
            // running when it is told to end.
            released = true;
            changed.notify_all();
        }
        if (byStop) {
            // The TV's stop ends the preparation at once; the remux's end follows.
            EXPECT_FALSE(model.isPreparingFile().get());
            // The progress value disappears when the worker has really finished, which makes it
            // the signal that the folder can be checked.
            ASSERT_TRUE(settle([&] { return !model.remuxProgress().get().has_value(); }));
            EXPECT_FALSE(model.isPreparingFile().get());
            EXPECT_FALSE(model.dlnaFileURL().get());
            EXPECT_TRUE(copies().empty());
            EXPECT_EQ(facade.plays.size(), 1u);
        } else {
            ASSERT_TRUE(settle([&] { return model.dlnaFileURL().get().has_value(); }));
            loop.advance(100ms);
            ASSERT_EQ(facade.plays.size(), 1u);
            EXPECT_EQ(facade.plays[0].url, *model.dlnaFileURL().get());
            // The one file left is the copy that was sent, so the first remux left nothing behind
            // and the second was made once.
            EXPECT_EQ(copies(), std::vector<std::string>{*Model::pathOfFileURL(facade.plays[0].url)});
            EXPECT_EQ(model.mediaFileURL().get(), url("clip.mkv"));
        }
        EXPECT_FALSE(fs::exists(partial));
        EXPECT_FALSE(model.errorMessage().get());
        EXPECT_NE(log.sinceStart().find("Remuxing aborted"), std::string::npos);
        hold.reset();
        // Removes the new pick's copy, because the next round expects exactly one file in the
        // folder while its remux is held.
        model.deleteTemporaryFiles();
    }
}

TEST_F(PlayVideoFileModelTest, NoPreparationStaysStuck)
{
    using Root = std::function<std::optional<std::string>()>;
    // The parent folder does not exist either, so the output file cannot be opened there.
    const std::string missing = (home / "missing" / "MediaFiles").string();
    const struct {
        const char* name;
        std::string fileURL;
        Root root; // empty: the test's media folder
        bool deviceLeaves;
        bool error;
    } rows[] = {
        // The remux cannot write its copy, and fails.
        {"media folder that cannot be written", url("clip.mkv"), [missing] { return std::optional<std::string>(missing); },
         false, true},
        {"no media folder", url("clip.mkv"), [] { return std::optional<std::string>(); }, false, true},
        // The TV goes before the play request: the preparation ends without a word.
        {"no current device", url("clip.mp4"), Root(), true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        facade.plays.clear();
        makeTV("FireTV");
        Model& model = makeModel(row.root);
        model.playFile(row.fileURL);
        // Failing rows leave when the preparation ends. The row whose device leaves stops at the
        // prepared URL, with the play request still waiting because virtual time has not moved.
        ASSERT_TRUE(settle([&] { return !model.isPreparingFile().get() || model.dlnaFileURL().get(); }));
        // The device goes in the gap between the prepared URL and the delayed request. Advancing
        // the clock then reaches a request that has no TV to go to.
        if (row.deviceLeaves) manager->setCurrentDevice(nullptr);
        loop.advance(100ms);
        EXPECT_FALSE(model.isPreparingFile().get());
        EXPECT_FALSE(model.statusMessage().get());
        // An empty Text means no error at all: a failed conversion is reported to the user, a TV
        // that has gone is not.
        EXPECT_EQ(model.errorMessage().get(), row.error ? Model::Text(Model::kFileNotSupported) : Model::Text());
        EXPECT_TRUE(facade.plays.empty());
        EXPECT_TRUE(copies().empty());
    }
}

// A recording cut short plays as far as it was recorded.
TEST_F(PlayVideoFileModelTest, ACutRecordingIsConvertedAndPlayed)
{
    // The file is cut in the test's own folder, since the original is shared by the whole suite.
    const fs::path cut = home / "cut.mkv";
    fs::copy_file(file("long.mkv"), cut);
    // Keeps the first 60 percent of the bytes, so the end of the file is missing. Multiplying
    // before dividing avoids rounding the size down too early.
    fs::resize_file(cut, fs::file_size(cut) * 6 / 10);
    makeTV("FireTV");
    Model& model = makeModel();
    playToTV(model, Model::fileURLForPath(cut.string()));
    ASSERT_EQ(copies().size(), 1u);
    EXPECT_EQ(facade.plays.back().url, Model::fileURLForPath(copies().front()));
}

// --- Transport ---

TEST_F(PlayVideoFileModelTest, TransportStatesFollowTheTVsRules)
{
    // Enabled and available are separate answers: PhilipsTV has seeking enabled while playing, yet
    // not available. The remote control hint belongs to TCLTV while playing and is gone when it is
    // paused.
    const struct {
        const char* alias;
        KRVNDeviceTransportState state;
        bool seekingEnabled, seekingAvailable;
        Model::Text information;
    } rows[] = {
        {"TCLTV", KRVNDeviceTransportStatePlaying, false, false, Model::kUseRemoteControl},
        {"ToshibaTV", KRVNDeviceTransportStatePlaying, false, false, std::nullopt},
        {"PhilipsTV", KRVNDeviceTransportStatePlaying, true, false, std::nullopt},
        {"SonyTV", KRVNDeviceTransportStatePlaying, true, true, std::nullopt},
        {"TCLTV", KRVNDeviceTransportStatePaused, false, false, std::nullopt},
        {"ToshibaTV", KRVNDeviceTransportStatePaused, false, false, std::nullopt},
        {"SonyTV", KRVNDeviceTransportStatePaused, true, true, std::nullopt},
        {"SonyTV", KRVNDeviceTransportStateBuffering, false, false, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.alias) + " state " + KRVNDeviceTransportStateName(row.state));
        makeTV(row.alias);
        Model& model = makeModel();
        // Set by hand so that the row shows which states clear it. Playing does; Paused and
        // Buffering leave it set until the final Stopped.
        model.isPreparingFile().set(true);
        report(row.state);
        EXPECT_EQ(model.transportState().get(), row.state);
        EXPECT_EQ(model.isSeekingEnabled().get(), row.seekingEnabled);
        EXPECT_EQ(model.isSeekingAvailable(), row.seekingAvailable);
        EXPECT_EQ(model.informationMessage().get(), row.information);
        EXPECT_EQ(model.isPreparingFile().get(), row.state != KRVNDeviceTransportStatePlaying);
        // Stopped ends it all.
        report(KRVNDeviceTransportStateStopped);
        // Ending on Stopped also hands the next row's model a shared facade that is not still
        // playing or paused.
        EXPECT_FALSE(model.isSeekingEnabled().get());
        EXPECT_FALSE(model.isPreparingFile().get());
    }
}

TEST_F(PlayVideoFileModelTest, SliderReleasesWithinASecondMakeOneSeek)
{
    makeTV("SonyTV");
    Model& model = makeModel();
    ASSERT_NO_FATAL_FAILURE(playToTV(model, url("clip.mp4")));
    report(KRVNDeviceTransportStatePlaying);
    // A duration of 600 turns the slider fractions into round positions: 0.25 is 150, 0.5 is 300
    // and 0.1 is 60.
    facade.duration().set(600);
    facade.trackPosition().set(10);
    loop.runPending();
    EXPECT_EQ(model.sdkDuration().get(), 600);
    EXPECT_EQ(model.trackPosition().get(), 10);

    const uint64_t start = loop.clock().nowNanos();
    // This release never reaches the TV. The second one, 500 ms later, replaces its target and
    // restarts the one-second wait, so the single seek goes to 300 at 500 + 1000 = 1500 ms from
    // the start.
    model.seekToFraction(0.25);
    loop.advance(500ms);
    facade.trackPosition().set(20);
    model.seekToFraction(0.5);
    loop.advance(999ms);
    EXPECT_TRUE(facade.seeks.empty());
    EXPECT_EQ(model.trackPosition().get(), 10) << "the TV's position is ignored while a seek waits";
    loop.advance(1ms);
    ASSERT_EQ(facade.seeks.size(), 1u);
    EXPECT_EQ(facade.seeks[0].number, 300);
    EXPECT_EQ(facade.seeks[0].url, facade.plays[0].url);
    EXPECT_EQ(facade.seeks[0].at - start, 1'500'000'000u);
    // With the seek sent, the model follows the TV's position again.
    facade.trackPosition().set(300);
    loop.runPending();
    EXPECT_EQ(model.trackPosition().get(), 300);

    // Paused: resumed at once, sought half a second later.
    report(KRVNDeviceTransportStatePaused);
    // From a pause the order is a one-second wait, the resume, then another half second before the
    // seek to 60. At one second, therefore, the resume is recorded and the seek is not.
    model.seekToFraction(0.1);
    loop.advance(1s);
    ASSERT_EQ(facade.pauses.size(), 1u);
    EXPECT_EQ(facade.seeks.size(), 1u);
    loop.advance(500ms);
    ASSERT_EQ(facade.seeks.size(), 2u);
    EXPECT_EQ(facade.seeks[1].number, 60);
    EXPECT_EQ(facade.seeks[1].at - facade.pauses[0].at, 500'000'000u);
}

TEST_F(PlayVideoFileModelTest, StatusLineShowsStateDeviceAndPosition)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Fractions are cut off: 3725.9 is one hour, two minutes and 5.9 seconds, shown as 01:02:05.
    // The value 360000 is 100 hours, which two digits cannot hold, and shows zeros. 1e19 is finite
    // but beyond a signed 64-bit integer, and gets dashes like NaN and infinity. An empty name
    // drops the "at" part and leaves two spaces, exactly as with no device.
    const struct {
        std::optional<std::string> name; // none: no current device
        KRVNDeviceTransportState state;
        double position;
        std::optional<std::string> text;
    } rows[] = {
        {"Kitchen", KRVNDeviceTransportStatePlaying, 3725.9, "Playing file at Kitchen (01:02:05)"},
        {"Kitchen", KRVNDeviceTransportStatePlaying, 360000, "Playing file at Kitchen (00:00:00)"},
        {"", KRVNDeviceTransportStatePlaying, 5, "Playing file  (00:00:05)"},
        {std::nullopt, KRVNDeviceTransportStatePlaying, 5, "Playing file  (00:00:05)"},
        {"Kitchen", KRVNDeviceTransportStatePaused, 59.99, "Paused file at Kitchen (00:00:59)"},
        {"Kitchen", KRVNDeviceTransportStateTransitioning, 61, "Starting file at Kitchen (00:01:01)"},
        {"Kitchen", KRVNDeviceTransportStatePlaying, nan, "Playing file at Kitchen (--:--:--)"},
        {"Kitchen", KRVNDeviceTransportStatePlaying, std::numeric_limits<double>::infinity(), "Playing file at Kitchen (--:--:--)"},
        {"Kitchen", KRVNDeviceTransportStatePlaying, 1e19, "Playing file at Kitchen (--:--:--)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text.value_or("none"));
        if (row.name) {
            makeTV("SonyTV", *row.name);
        } else {
            manager->setCurrentDevice(nullptr);
        }
        Model& model = makeModel();
        EXPECT_EQ(model.playbackStatusText(), std::nullopt) << "no file in play";
        // Set directly, because the text depends on this flag and not on a real file having been
        // prepared.
        model.isPlayingFile().set(true);
        facade.transportState().set(row.state);
        facade.trackPosition().set(row.position);
        // The loop has not run since the facade's values were set, so the text has to be built
        // from the current values and not from ones delivered by a later task.
        EXPECT_EQ(model.playbackStatusText(), row.text);
    }
}

TEST_F(PlayVideoFileModelTest, StopRunsItsCompletionOnceTheTVHasStopped)
{
    makeTV("SonyTV");
    Model& model = makeModel();
    // The completion is expected before the call returns, with no pass of the loop in between.
    int early = 0;
    model.stopPlayback([&] { ++early; });
    EXPECT_EQ(early, 1) << "nothing plays: at once";
    EXPECT_TRUE(facade.fileStops.empty());

    ASSERT_NO_FATAL_FAILURE(playToTV(model, url("clip.mp4")));
    report(KRVNDeviceTransportStatePlaying);
    // The first stop clears isPlayingFile at once, though the TV has not answered. The second call
    // therefore finds nothing playing and completes immediately, while the first still waits for
    // the TV.
    int first = 0, second = 0;
    model.stopPlayback([&] { ++first; });
    EXPECT_EQ(facade.fileStops.size(), 1u);
    EXPECT_FALSE(model.isPlayingFile().get());
    model.stopPlayback([&] { ++second; });
    EXPECT_EQ(facade.fileStops.size(), 1u) << "no file plays any more";
    EXPECT_EQ(second, 1);
    // Time alone must not run the completion; the Stopped report does.
    loop.advance(5s);
    EXPECT_EQ(first, 0);
    report(KRVNDeviceTransportStateStopped);
    // A repeated report finds the completion already used up, so the count stays at one.
    report(KRVNDeviceTransportStateStopped);
    EXPECT_EQ(first, 1);
}

// --- The notification and the copies ---

TEST_F(PlayVideoFileModelTest, OnlyAFileURLInTheNotificationStartsAFile)
{
    makeTV("SonyTV");
    Model& model = makeModel();
    // The rejected cases are a missing key, a value that is not a string, a URL that is not a file
    // URL, and a file URL under another key. None may start a file, and none may throw.
    for (const nlohmann::json& info : {nlohmann::json::object(), nlohmann::json{{"FileURL", 42}},
                                       nlohmann::json{{"FileURL", "http://10.0.0.9/clip.mp4"}}, nlohmann::json{{"URL", url("clip.mp4")}}}) {
        center.post(Model::kPlayFileNotification, info);
        loop.runPending();
        EXPECT_FALSE(model.mediaFileURL().get()) << info.dump();
    }
    center.post(Model::kPlayFileNotification, {{"FileURL", url("clip.mp4")}});
    loop.runPending();
    EXPECT_EQ(model.mediaFileURL().get(), url("clip.mp4"));
    // Lets the started preparation finish before the fixture is taken down.
    ASSERT_TRUE(settle([&] { return model.dlnaFileURL().get().has_value(); }));
}

TEST_F(PlayVideoFileModelTest, ListedCopiesAreDeletedAndOnesAlreadyGoneArePassedOver)
{
    for (const bool removedByUser : {false, true}) {
        SCOPED_TRACE(removedByUser ? "already removed" : "at quit");
        makeTV("FireTV");
        Model& model = makeModel();
        ASSERT_NO_FATAL_FAILURE(playToTV(model, url("clip.mkv")));
        ASSERT_EQ(model.temporaryRemuxedFiles().size(), 1u);
        const std::string copy = model.temporaryRemuxedFiles().front();
        // A reader made for each round sees just the lines written from here on, so the deletion
        // logged in the first round cannot affect the second.
        enginetest::LogReader rowLog;
        if (removedByUser) {
            fs::remove(copy);
            // A copy that has already gone is dropped from the list without a log line about it,
            // neither a success nor a failure.
            model.deleteTemporaryFiles();
            EXPECT_EQ(rowLog.sinceStart().find("temporary file"), std::string::npos);
        } else {
            // Quitting has to remove the copies by itself, with no separate call to
            // deleteTemporaryFiles.
            model.applicationWillTerminate();
            EXPECT_NE(rowLog.sinceStart().find("Deleted the temporary file \"" + copy + "\""), std::string::npos);
        }
        EXPECT_FALSE(fs::exists(copy));
        EXPECT_TRUE(model.temporaryRemuxedFiles().empty());
    }
}

} // namespace
