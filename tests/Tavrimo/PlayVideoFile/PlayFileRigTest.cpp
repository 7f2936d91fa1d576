// Local files played on a Fire TV end to end: the program's device layer, engine and device
// manager, wired as the program wires them, run in this process on a main loop turned in
// step with real time; the rig's fake Fire TV, whose receiver's renderer is gmediarender,
// is the current device. Needs root.
#include "Tavrimo/PlayVideoFile/PlayVideoFileModel.h"

#include "KRVNDLNA/facade/KorvaneTV_DevicesAndMedia.h"
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/FireTVDevice.h"
#include "engine/DMRManager.h"
#include "engine/MirroringEngine.h"
#include "platform/VirtualMainLoop.h"

#include "tests/engine/EngineTestSupport.h"
#include "tests/rig/FakeFireTV.h"
#include "tests/rig/NetnsRig.h"
#include "tests/rig/RealTimePump.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/MediaTools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

using namespace std::chrono_literals;
using namespace tavtest;

namespace {

std::string curlStatus(const NetnsRig& rig, const std::string& url)
{
    // From the television's side, as the TV would ask.
    return runChild({"/usr/bin/ip", "netns", "exec", rig.tvNamespace(), "/usr/bin/curl", "-s", "-o", "/dev/null", "-w",
                     "%{http_code}", "--max-time", "5", "-r", "0-99", url})
        .output;
}

// The last play request's URL as the renderer sent it to the TV.
std::optional<std::string> lastPlayURL(const std::string& log)
{
    static const std::regex request("SetAVTransportURI:(http://[^ ]+) metadata:");
    std::optional<std::string> found;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), request); it != std::sregex_iterator(); ++it) {
        found = (*it)[1].str();
    }
    return found;
}

} // namespace

TEST(PlayFileRig, FilesPlayOnAFireTVUnchangedOrRemuxed)
{
    if (const auto why = NetnsRig::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
    NetnsRig rig;
    ASSERT_TRUE(rig.ok()) << rig.error();
    FakeFireTV tv;
    ASSERT_EQ(tv.start(rig), "");

    const auto video = MediaFixtures::lavfi("testsrc2=size=320x240:rate=25");
    const auto sound = MediaFixtures::lavfi("sine=frequency=440:sample_rate=44100");
    const std::vector<std::string> h264AAC{"-t", "40", "-threads", "1", "-c:v", "libx264", "-preset", "ultrafast",
                                           "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2"};
    MediaFixtures files({{"film.mkv", MediaFixtures::join({video, sound, h264AAC})},
                         {"film.mp4", MediaFixtures::join({video, sound, h264AAC})}});
    const std::string mkv = files("film.mkv").string();
    const std::string mp4 = files("film.mp4").string();
    std::filesystem::copy_file(mp4, files.folder() / "other.mp4");

    // The program's wiring. Its singletons outlive the test, and so does their main loop.
    enginetest::LogReader log;
    static auto* loop = new platform::VirtualMainLoop;
    platform::MainLoop::setMain(loop);
    auto& deviceLayer = KorvaneTV_DevicesAndMedia::sharedInstance();
    MirroringEngine::setEnvironment({.deviceLayer = &deviceLayer});
    MirroringEngine& engine = MirroringEngine::sharedInstance();
    DMRManager::setEnvironment({&deviceLayer, &engine, &engine, [] { return false; }});
    DMRManager& manager = DMRManager::sharedInstance();
    const auto pump = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
        return pumpInStepWithRealTime(*loop, done, limit);
    };

    // The Fire TV once its receiver's renderer and its DIAL sighting are one device.
    DMRManager::Device fireTV;
    ASSERT_TRUE(pump(
        [&] {
            for (const auto& device : manager.supportedDevices()) {
                const auto receiver = std::dynamic_pointer_cast<FireTVDevice>(device);
                if (receiver && receiver->alias() == "FireTV" && receiver->host() == NetnsRig::kTvAddress &&
                    receiver->appUrl() == tv.dial().applicationUrl())
                    fireTV = device;
            }
            return fireTV != nullptr;
        },
        30s))
        << "the Fire TV was not found";
    manager.setCurrentDevice(fireTV);
    PlayVideoFileModel& model = PlayVideoFileModel::shared();

    // Plays the file, follows the TV for 15 s and stops it.
    const auto playFollowAndStop = [&](const std::string& path) {
        model.playFile(PlayVideoFileModel::fileURLForPath(path));
        ASSERT_TRUE(pump([&] { return deviceLayer.transportState().get() == KRVNDeviceTransportStatePlaying; }, 60s))
            << "the TV never reported playing\n" << log.sinceStart();
        EXPECT_TRUE(pump(
            [&] {
                return model.transportState().get() == KRVNDeviceTransportStatePlaying &&
                       !model.isPreparingFile().get();
            },
            2s));
        EXPECT_TRUE(model.isPlayingFile().get());
        ASSERT_TRUE(pump([&] { return deviceLayer.trackPosition().get() > 0; }, 10s)) << "no position";
        const double start = deviceLayer.trackPosition().get();
        pump([] { return false; }, 15s);
        EXPECT_GE(deviceLayer.trackPosition().get() - start, 8) << "the position hardly advanced in 15 s";
        EXPECT_EQ(deviceLayer.transportState().get(), KRVNDeviceTransportStatePlaying);

        int completions = 0;
        model.stopPlayback([&] { ++completions; });
        ASSERT_TRUE(pump([&] { return completions > 0; }, 20s)) << "the TV never reported stopped";
        EXPECT_EQ(deviceLayer.transportState().get(), KRVNDeviceTransportStateStopped);
        pump([] { return false; }, 2s);
        EXPECT_EQ(completions, 1);
        EXPECT_FALSE(model.isPlayingFile().get());
    };

    // An MKV: the receiver is launched over DIAL, the file remuxed, the copy fetched from
    // the media folder.
    ASSERT_NO_FATAL_FAILURE(playFollowAndStop(mkv));
    EXPECT_EQ(tv.dial().countRequests("POST", tv.dial().appPath()), 1u);
    EXPECT_EQ(tv.dial().appState(), FakeDialServer::AppState::Running);
    ASSERT_EQ(model.temporaryRemuxedFiles().size(), 1u);
    const std::string copy = model.temporaryRemuxedFiles().front();
    const std::string copyName = std::filesystem::path(copy).filename().string();
    const auto remuxedURL = lastPlayURL(log.sinceStart());
    ASSERT_TRUE(remuxedURL);
    EXPECT_TRUE(std::regex_match(*remuxedURL, std::regex(std::string("http://10\\.99\\.0\\.1:[0-9]+/") + copyName)))
        << *remuxedURL;
    EXPECT_NE(log.sinceStart().find("GET /" + copyName + "\nRequest from: " + NetnsRig::kTvAddress), std::string::npos)
        << "gmediarender never fetched the copy";

    // An MP4 with sound plays as it is, published alone: its neighbour is not served.
    ASSERT_NO_FATAL_FAILURE(playFollowAndStop(mp4));
    EXPECT_FALSE(std::filesystem::exists(copy)) << "the earlier copy is deleted with the next pick";
    EXPECT_TRUE(model.temporaryRemuxedFiles().empty());
    const auto publishedURL = lastPlayURL(log.sinceStart());
    ASSERT_TRUE(publishedURL);
    EXPECT_TRUE(std::regex_match(*publishedURL, std::regex("http://10\\.99\\.0\\.1:[0-9]+/published/[^/]+/film\\.mp4")))
        << *publishedURL;
    EXPECT_EQ(curlStatus(rig, *publishedURL), "206");
    EXPECT_EQ(curlStatus(rig, publishedURL->substr(0, publishedURL->rfind('/') + 1) + "other.mp4"), "404");
    EXPECT_EQ(tv.dial().countRequests("POST", tv.dial().appPath()), 1u) << "the running receiver is not launched again";

    model.applicationWillTerminate();
    deviceLayer.terminateAllServices();
    pump([] { return false; }, 1s);
}
