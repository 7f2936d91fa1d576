// The virtual audio device and the system's sound output, against a real PulseAudio daemon
// that each test starts with the null sinks it needs: finding the device by its exact name,
// switching the default output for a session and back, volume and mute, the repair at launch,
// the capture device and the driver versions, and a system without any sound server.

#include "engine/AudioDriverManager.h"
#include "platform/HttpClient.h"
#include "platform/UserDefaults.h"

#include "tests/engine/EngineTestSupport.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;
using tavtest::PulseAudioServer;
using Json = nlohmann::json;

namespace {

using tavtest::kSpeakers;
using tavtest::kVirtual;

class AudioDriverManagerTest : public ::testing::Test {
protected:
    std::unique_ptr<AudioDriverManager> makeManager()
    {
        AudioDriverManager::Environment environment;
        environment.userDefaults = defaults.get();
        environment.supportDirectory = support.path().string();
        environment.audioDriversListURL = "https://127.0.0.1:9/audiodrivers.json"; // nothing answers
        environment.httpClient = &client;
        environment.soundServerTimeout = 1000ms;
        auto manager = std::make_unique<AudioDriverManager>(environment);
        manager->waitForPendingDownloads(20s);
        return manager;
    }
    // The saved output as a fresh reader of the settings file sees it (what survives a crash).
    Json savedOnDisk() const { return platform::UserDefaults(files / "defaults.json").objectForKey("originalAudioDevice"); }

    tavtest::TempDir support{"tavsupport"};
    tavtest::TempDir files{"tavfiles"};
    std::unique_ptr<platform::UserDefaults> defaults = std::make_unique<platform::UserDefaults>(files / "defaults.json");
    platform::HttpClient client;
};

} // namespace

TEST_F(AudioDriverManagerTest, ASessionSwitchesTheOutputToTheVirtualDeviceAndBack)
{
    PulseAudioServer server({kSpeakers, kVirtual});
    ASSERT_TRUE(server.running()) << server.error();
    const auto manager = makeManager();
    defaults->setBool("enableAudio", true);
    EXPECT_TRUE(manager->isAudioDriverInstalled());
    EXPECT_TRUE(manager->isValidAudioDriverInstalled()); // the bundled list names its monitor
    EXPECT_TRUE(manager->isSystemAudioEnabled());
    EXPECT_FALSE(manager->isGeneratingSilentAudioStream());
    EXPECT_EQ(manager->currentAVCaptureDevice(), "KorvaneTV_Audio.monitor");
    EXPECT_TRUE(manager->isAudioDeviceKorvaneDriver("KorvaneTV_Audio"));
    EXPECT_FALSE(manager->isAudioDeviceKorvaneDriver("Speakers"));

    enginetest::LogReader log;
    ASSERT_TRUE(manager->configureSystemAudioOutputDevice());
    EXPECT_EQ(server.defaultSink(), "KorvaneTV_Audio");
    EXPECT_EQ(manager->originalAudioDevice(), "Speakers");
    EXPECT_EQ(savedOnDisk(), "Speakers"); // on disk before the session runs
    EXPECT_NE(log.sinceStart().find("Set the system sound output device to \"KorvaneTV Audio\""), std::string::npos);

    manager->restoreSystemAudioOutputDevice();
    EXPECT_EQ(server.defaultSink(), "Speakers");
    EXPECT_EQ(savedOnDisk(), 0);
    EXPECT_NE(log.sinceStart().find("Restore the original system sound output device"), std::string::npos);

    // Sound switched off: silence whatever is installed.
    defaults->setBool("enableAudio", false);
    EXPECT_FALSE(manager->isSystemAudioEnabled());
    EXPECT_TRUE(manager->isGeneratingSilentAudioStream());
}

TEST_F(AudioDriverManagerTest, AlreadySelectedVirtualDeviceIsLeftSelected)
{
    PulseAudioServer server({kVirtual, kSpeakers});
    ASSERT_TRUE(server.running()) << server.error();
    const auto manager = makeManager();
    enginetest::LogReader log;
    ASSERT_TRUE(manager->configureSystemAudioOutputDevice());
    EXPECT_EQ(manager->originalAudioDevice(), "");
    EXPECT_NE(log.sinceStart().find("The device \"KorvaneTV Audio\" is already selected as the system sound output"),
              std::string::npos);
    manager->restoreSystemAudioOutputDevice();
    EXPECT_EQ(server.defaultSink(), "KorvaneTV_Audio");
    EXPECT_NE(log.sinceStart().find(
                  "Don't restore the system sound output, because \"KorvaneTV Audio\" was originally selected"),
              std::string::npos);

    // An output saved by an earlier session and not yet restored stays the one to restore.
    defaults->setString("originalAudioDevice", "Speakers");
    ASSERT_TRUE(manager->configureSystemAudioOutputDevice());
    EXPECT_EQ(manager->originalAudioDevice(), "Speakers");
    manager->restoreSystemAudioOutputDevice();
    EXPECT_EQ(server.defaultSink(), "Speakers");
}

TEST_F(AudioDriverManagerTest, OnlyTheExactNameIsTheVirtualDevice)
{
    PulseAudioServer server({kSpeakers, {"Almost", "KorvaneTV Audio2"}, {"Lower", "korvanetv audio"}});
    ASSERT_TRUE(server.running()) << server.error();
    const auto manager = makeManager();
    defaults->setBool("enableAudio", true);
    EXPECT_FALSE(manager->isAudioDriverInstalled());
    EXPECT_FALSE(manager->isAudioDeviceKorvaneDriver("Almost"));
    EXPECT_FALSE(manager->isAudioDeviceKorvaneDriver("Lower"));
    EXPECT_FALSE(manager->isSystemAudioEnabled());

    enginetest::LogReader log;
    EXPECT_FALSE(manager->configureSystemAudioOutputDevice());
    EXPECT_NE(log.sinceStart().find("ERROR: Sound output device \"KorvaneTV Audio\" is not found!"), std::string::npos);
    EXPECT_EQ(server.defaultSink(), "Speakers");
    // The capture engine restores after a failed configuration too: nothing changes.
    manager->restoreSystemAudioOutputDevice();
    EXPECT_EQ(server.defaultSink(), "Speakers");
    EXPECT_EQ(savedOnDisk(), 0);
}

TEST_F(AudioDriverManagerTest, TheVirtualDeviceIsUnmutedAndRaisedToHalfVolume)
{
    struct Case {
        int sinkPercent;
        bool muted;
        int expectedSink;
        int expectedMonitor;
    };
    const Case cases[] = {
        {70, false, 70, 100}, // loud enough: left alone
        {20, false, 50, 50},  // raised on both sides
        {50, true, 50, 100},  // exactly the minimum: left; unmuted
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sinkPercent);
        PulseAudioServer server({kSpeakers, kVirtual});
        ASSERT_TRUE(server.running()) << server.error();
        server.pactl({"set-sink-volume", "KorvaneTV_Audio", std::to_string(c.sinkPercent) + "%"});
        server.pactl({"set-sink-mute", "KorvaneTV_Audio", c.muted ? "1" : "0"});
        const auto manager = makeManager();
        ASSERT_TRUE(manager->configureSystemAudioOutputDevice());
        EXPECT_EQ(server.sinkVolumePercent("KorvaneTV_Audio"), c.expectedSink);
        EXPECT_EQ(server.sourceVolumePercent("KorvaneTV_Audio.monitor"), c.expectedMonitor);
        EXPECT_EQ(server.sinkMuted("KorvaneTV_Audio"), false);
        manager->restoreSystemAudioOutputDevice();
    }
}

TEST_F(AudioDriverManagerTest, TheLaunchRestoresAnOutputLeftSwitchedAndClearsTheKey)
{
    PulseAudioServer server({kVirtual, kSpeakers});
    ASSERT_TRUE(server.running()) << server.error();
    const auto manager = makeManager();

    // After a clean quit: nothing changes, nothing is logged.
    {
        enginetest::LogReader log;
        manager->changeAudioDriverToPreviousStart();
        EXPECT_EQ(server.defaultSink(), "KorvaneTV_Audio");
        EXPECT_EQ(log.sinceStart().find("Restore"), std::string::npos);
    }
    // After a session that never restored.
    defaults->setString("originalAudioDevice", "Speakers");
    EXPECT_EQ(manager->getPreviousAudioDriverID(), "Speakers");
    manager->changeAudioDriverToPreviousStart();
    EXPECT_EQ(server.defaultSink(), "Speakers");
    EXPECT_EQ(manager->getPreviousAudioDriverID(), "");
    EXPECT_EQ(savedOnDisk(), 0);

    // A saved output that is gone: logged, the key cleared all the same.
    defaults->setString("originalAudioDevice", "Unplugged");
    enginetest::LogReader log;
    manager->changeAudioDriverToPreviousStart();
    EXPECT_NE(log.sinceStart().find("ERROR: cannot restore the original system sound output device!"), std::string::npos);
    EXPECT_EQ(server.defaultSink(), "Speakers");
    EXPECT_EQ(savedOnDisk(), 0);
}

TEST_F(AudioDriverManagerTest, DriverVersionsAndValidityFollowTheCaptureDevices)
{
    PulseAudioServer server({kSpeakers, kVirtual});
    ASSERT_TRUE(server.running()) << server.error();
    const auto manager = makeManager();
    defaults->setBool("enableAudio", true);
    EXPECT_FALSE(manager->isInstalledAudioDriverVersion(-1, 0));
    // A capture device named as driver 2.0's publishes it.
    ASSERT_EQ(server.pactl({"load-module", "module-null-source", "source_name=KorvaneTVDevice_UID"}).status, 0);
    struct Case {
        int32_t major;
        int32_t minor;
        bool installed;
    };
    for (const Case& c : {Case{2, 0, true}, Case{-1, 7, true}, Case{0, 0, false}, Case{1, 0, false},
                          Case{2, 1, false}, Case{2, 3, false}, Case{2, 4, false}, Case{3, 0, false}}) {
        SCOPED_TRACE(std::to_string(c.major) + "." + std::to_string(c.minor));
        EXPECT_EQ(manager->isInstalledAudioDriverVersion(c.major, c.minor), c.installed);
    }
    // The first capture device, in the server's order, whose name is a known ID.
    EXPECT_EQ(manager->currentAVCaptureDevice(), "KorvaneTV_Audio.monitor");

    // The virtual device present but no listed driver's capture device known: not valid.
    manager->setDriversList(Json::array({{{"audiodriverID", 4}, {"uniqueID", "SomethingElse"}}}));
    EXPECT_TRUE(manager->isAudioDriverInstalled());
    EXPECT_FALSE(manager->isValidAudioDriverInstalled());
    EXPECT_TRUE(manager->isGeneratingSilentAudioStream());
    // Listed and known, but not for this system's version.
    manager->setDriversList(
        Json::array({{{"audiodriverID", 4}, {"uniqueID", "KorvaneTVDevice_UID"}, {"minOSversion", "999.0"}}}));
    EXPECT_FALSE(manager->isValidAudioDriverInstalled());
    manager->setDriversList(Json::array({{{"audiodriverID", 4}, {"uniqueID", "KorvaneTVDevice_UID"}}}));
    EXPECT_TRUE(manager->isValidAudioDriverInstalled());
    EXPECT_TRUE(manager->isSystemAudioEnabled());
}

TEST_F(AudioDriverManagerTest, WithoutASoundServerEverythingAnswersNoAndSaysWhy)
{
    PulseAudioServer::Absent absent;
    enginetest::LogReader log;
    const auto started = std::chrono::steady_clock::now();
    const auto manager = makeManager();
    defaults->setBool("enableAudio", true);
    EXPECT_FALSE(manager->isSystemAudioEnabled());
    EXPECT_TRUE(manager->isGeneratingSilentAudioStream());
    EXPECT_FALSE(manager->currentAVCaptureDevice());
    EXPECT_FALSE(manager->configureSystemAudioOutputDevice());
    manager->restoreSystemAudioOutputDevice();
    defaults->setString("originalAudioDevice", "Speakers");
    manager->changeAudioDriverToPreviousStart();
    EXPECT_EQ(savedOnDisk(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    const auto text = log.sinceStart();
    const std::string warning = "WARNING: the PulseAudio sound server does not answer";
    ASSERT_NE(text.find(warning), std::string::npos) << text;
    EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos) << "warned once";
}
