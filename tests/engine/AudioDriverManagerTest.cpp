// The virtual audio device and the system's sound output, against a real PulseAudio daemon
// that each test starts with the null sinks it needs: finding the device by its exact name,
// making it where it is missing and removing it after, switching the default output for a
// session and back, volume and mute, the repair at launch, the capture device and the driver
// versions, the driver list a download brings, and a system without any sound server.

#include "engine/AudioDriverManager.h"
#include "platform/HttpClient.h"
#include "platform/UserDefaults.h"

#include "tests/engine/EngineTestSupport.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <regex>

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
    // The devices the program made that are loaded now.
    static size_t ourDevices(const PulseAudioServer& server) { return server.countModules("tavrimo.device=virtual"); }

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
    // A device someone else made is used, never made again nor removed.
    EXPECT_EQ(server.sinkDescription("KorvaneTV_Audio"), "KorvaneTV Audio");
    EXPECT_EQ(ourDevices(server), 0u);
    EXPECT_EQ(log.sinceStart().find("made it"), std::string::npos);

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

TEST_F(AudioDriverManagerTest, WithoutTheDeviceTheSessionMakesItAndRemovesItAfter)
{
    PulseAudioServer server({kSpeakers});
    ASSERT_TRUE(server.running()) << server.error();
    const auto manager = makeManager();
    defaults->setBool("enableAudio", true);
    // Not there, but the program can make it: it counts as installed, so no driver page.
    EXPECT_FALSE(manager->isAudioDriverInstalled());
    EXPECT_TRUE(manager->canMakeAudioDevice());
    EXPECT_TRUE(manager->isValidAudioDriverInstalled());
    EXPECT_TRUE(manager->isSystemAudioEnabled());
    EXPECT_TRUE(manager->isInstalledAudioDriverVersion(0, 0));
    EXPECT_EQ(ourDevices(server), 0u) << "asking made nothing";

    enginetest::LogReader log;
    ASSERT_TRUE(manager->configureSystemAudioOutputDevice());
    EXPECT_EQ(server.sinkDescription("KorvaneTV_Audio"), "KorvaneTV Audio");
    EXPECT_EQ(ourDevices(server), 1u);
    EXPECT_EQ(server.defaultSink(), "KorvaneTV_Audio");
    EXPECT_EQ(savedOnDisk(), "Speakers");
    EXPECT_EQ(manager->currentAVCaptureDevice(), "KorvaneTV_Audio.monitor");
    EXPECT_TRUE(manager->isCaptureDeviceConnected("KorvaneTV_Audio.monitor"));
    EXPECT_EQ(server.sinkVolumePercent("KorvaneTV_Audio"), 100);
    EXPECT_EQ(server.sourceVolumePercent("KorvaneTV_Audio.monitor"), 100);
    EXPECT_TRUE(std::regex_search(log.sinceStart(),
                                  std::regex("The sound output device \"KorvaneTV Audio\" was missing: made it on the sound "
                                             "server \\(pulseaudio [0-9.]+\\) as the null sink \"KorvaneTV_Audio\"")))
        << log.sinceStart();

    // Back to the speakers, and the device gone with everything that played to it moved there.
    manager->restoreSystemAudioOutputDevice();
    EXPECT_EQ(server.defaultSink(), "Speakers");
    EXPECT_EQ(ourDevices(server), 0u);
    EXPECT_FALSE(server.sinkDescription("KorvaneTV_Audio"));
    EXPECT_EQ(savedOnDisk(), 0);
    EXPECT_NE(log.sinceStart().find("Removed the sound output device \"KorvaneTV Audio\""), std::string::npos);

    // The next session makes it again.
    ASSERT_TRUE(manager->configureSystemAudioOutputDevice());
    EXPECT_EQ(ourDevices(server), 1u);
    manager->restoreSystemAudioOutputDevice();
    EXPECT_EQ(ourDevices(server), 0u);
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
    // Neither is taken for it: the session makes the real one.
    ASSERT_TRUE(manager->configureSystemAudioOutputDevice());
    EXPECT_EQ(server.defaultSink(), "KorvaneTV_Audio");
    manager->restoreSystemAudioOutputDevice();
    EXPECT_EQ(server.defaultSink(), "Speakers");
    EXPECT_EQ(ourDevices(server), 0u);
}

TEST_F(AudioDriverManagerTest, AnOutputHoldingTheDevicesNameLeavesNoDevice)
{
    // Another output took the sink name, under another description: no device can be made.
    PulseAudioServer server({kSpeakers, {"KorvaneTV_Audio", "Another program"}});
    ASSERT_TRUE(server.running()) << server.error();
    const auto manager = makeManager();
    defaults->setBool("enableAudio", true);
    EXPECT_FALSE(manager->isAudioDriverInstalled());
    EXPECT_FALSE(manager->canMakeAudioDevice());
    EXPECT_FALSE(manager->isValidAudioDriverInstalled());
    EXPECT_FALSE(manager->isSystemAudioEnabled());
    EXPECT_FALSE(manager->isInstalledAudioDriverVersion(0, 0));

    enginetest::LogReader log;
    EXPECT_FALSE(manager->configureSystemAudioOutputDevice());
    EXPECT_NE(log.sinceStart().find("ERROR: cannot make the sound output device \"KorvaneTV Audio\": another output "
                                    "is named \"KorvaneTV_Audio\""),
              std::string::npos);
    EXPECT_NE(log.sinceStart().find("ERROR: Sound output device \"KorvaneTV Audio\" is not found!"), std::string::npos);
    EXPECT_EQ(server.defaultSink(), "Speakers");
    // The capture engine restores after a failed configuration too: nothing changes.
    manager->restoreSystemAudioOutputDevice();
    EXPECT_EQ(server.defaultSink(), "Speakers");
    EXPECT_EQ(server.sinkDescription("KorvaneTV_Audio"), "Another program");
    EXPECT_EQ(savedOnDisk(), 0);
}

// The device has no speakers: its volume only scales what the TV gets, so a session leaves
// the sink and its monitor at unity gain, unmuted, whatever they were.
TEST_F(AudioDriverManagerTest, TheVirtualDeviceIsUnmutedAtUnityGain)
{
    struct Case {
        int sinkPercent;
        int monitorPercent;
        bool sinkMuted;
        bool monitorMuted;
    };
    const Case cases[] = {
        {70, 100, false, false}, // loud enough for the other platform's minimum: still raised
        {20, 100, true, false},  // muted at 20 %
        {100, 30, false, true},  // the monitor turned down and muted
        {150, 100, false, false}, // above unity: would clip the TV's sound
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.sinkPercent) + "/" + std::to_string(c.monitorPercent));
        PulseAudioServer server({kSpeakers, kVirtual});
        ASSERT_TRUE(server.running()) << server.error();
        server.pactl({"set-sink-volume", "KorvaneTV_Audio", std::to_string(c.sinkPercent) + "%"});
        server.pactl({"set-source-volume", "KorvaneTV_Audio.monitor", std::to_string(c.monitorPercent) + "%"});
        server.pactl({"set-sink-mute", "KorvaneTV_Audio", c.sinkMuted ? "1" : "0"});
        server.pactl({"set-source-mute", "KorvaneTV_Audio.monitor", c.monitorMuted ? "1" : "0"});
        const auto manager = makeManager();
        ASSERT_TRUE(manager->configureSystemAudioOutputDevice());
        EXPECT_EQ(server.sinkVolumePercent("KorvaneTV_Audio"), 100);
        EXPECT_EQ(server.sourceVolumePercent("KorvaneTV_Audio.monitor"), 100);
        EXPECT_EQ(server.sinkMuted("KorvaneTV_Audio"), false);
        EXPECT_EQ(server.pactl({"get-source-mute", "KorvaneTV_Audio.monitor"}).output, "Mute: no\n");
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

// A run that ended without removing its device (a crash) leaves it on the server: the next
// launch removes it, and only it.
TEST_F(AudioDriverManagerTest, TheLaunchRemovesADeviceAnEarlierRunLeftAndNoOther)
{
    PulseAudioServer server({kSpeakers});
    ASSERT_TRUE(server.running()) << server.error();
    {
        const auto crashed = makeManager();
        ASSERT_TRUE(crashed->configureSystemAudioOutputDevice());
    } // never restored
    // Someone's own null sink, and a second null sink of the same make without our mark.
    ASSERT_TRUE(server.addNullSink({"Recorder", "Screen recorder"}));
    ASSERT_EQ(ourDevices(server), 1u);
    EXPECT_EQ(server.defaultSink(), "KorvaneTV_Audio");

    enginetest::LogReader log;
    const auto manager = makeManager();
    manager->changeAudioDriverToPreviousStart();
    EXPECT_EQ(server.defaultSink(), "Speakers");
    EXPECT_EQ(ourDevices(server), 0u);
    EXPECT_FALSE(server.sinkDescription("KorvaneTV_Audio"));
    EXPECT_EQ(server.sinkDescription("Recorder"), "Screen recorder");
    EXPECT_NE(log.sinceStart().find("that an earlier run left behind"), std::string::npos) << log.sinceStart();
    EXPECT_EQ(savedOnDisk(), 0);

    // A launch with nothing left: nothing to say.
    enginetest::LogReader quiet;
    manager->changeAudioDriverToPreviousStart();
    EXPECT_EQ(quiet.sinceStart().find("Removed"), std::string::npos);
}

TEST_F(AudioDriverManagerTest, DriverVersionsAndValidityFollowTheCaptureDevices)
{
    PulseAudioServer server({kSpeakers, kVirtual});
    ASSERT_TRUE(server.running()) << server.error();
    const auto manager = makeManager();
    defaults->setBool("enableAudio", true);
    // The latest is the program's own device (here someone made it); the other platform's
    // drivers are not here until a capture device of theirs shows.
    EXPECT_TRUE(manager->isInstalledAudioDriverVersion(0, 0));
    EXPECT_TRUE(manager->isInstalledAudioDriverVersion(-1, 0));
    // A capture device named as driver 2.0's publishes it.
    ASSERT_EQ(server.pactl({"load-module", "module-null-source", "source_name=KorvaneTVDevice_UID"}).status, 0);
    struct Case {
        int32_t major;
        int32_t minor;
        bool installed;
    };
    for (const Case& c : {Case{2, 0, true}, Case{-1, 7, true}, Case{0, 0, true}, Case{1, 0, false},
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

    // The device still to be made counts only where the list accepts its capture device.
    for (const auto& line : server.modules()) {
        if (line.find("sink_name=KorvaneTV_Audio") != std::string::npos) {
            ASSERT_EQ(server.pactl({"unload-module", line.substr(0, line.find('\t'))}).status, 0);
        }
    }
    EXPECT_FALSE(manager->isAudioDriverInstalled());
    manager->setDriversList(Json::array({{{"audiodriverID", 4}, {"uniqueID", "SomethingElse"}}}));
    EXPECT_FALSE(manager->isValidAudioDriverInstalled());
    manager->setDriversList(Json::array({{{"audiodriverID", 1}, {"uniqueID", "KorvaneTV_Audio.monitor"}}}));
    EXPECT_TRUE(manager->isValidAudioDriverInstalled());
    manager->setDriversList(
        Json::array({{{"audiodriverID", 1}, {"uniqueID", "KorvaneTV_Audio.monitor"}, {"maxOSversion", "2.6"}}}));
    EXPECT_FALSE(manager->isValidAudioDriverInstalled());
}

// The maker's list serves both platforms. Only its entries for this platform's device count
// here; the other platform's entries, with that platform's version bounds, neither make the
// device invalid nor change the driver page. Each row is a downloaded list in the cache.
TEST_F(AudioDriverManagerTest, ADownloadedListChangesOnlyThisPlatformsEntries)
{
    PulseAudioServer server({kSpeakers});
    ASSERT_TRUE(server.running()) << server.error();
    const Json macDrivers = Json::array({
        {{"audiodriverID", 23}, {"minOSversion", "13.0"}, {"uniqueID", "tv.korvane.audiodriver_v2_3"},
         {"supportURL", "https://www.korvane.tv/mac-driver-2.3/"}},
        {{"audiodriverID", 22}, {"maxOSversion", "12.7.6"}, {"uniqueID", "tv.korvane.audiodriver_v2_2"},
         {"supportURL", "https://www.korvane.tv/mac-driver-2.2/"}},
        {{"audiodriverID", 10}, {"minOSversion", "10.15"}, {"maxOSversion", "12.7"}, {"uniqueID", "KorvaneTVDevice_UID"},
         {"supportURL", "https://www.korvane.tv/mac-driver-2.0/"}},
    });
    const auto with = [&](Json entries, const Json& extra) {
        for (const auto& entry : extra) {
            entries.push_back(entry);
        }
        return entries;
    };
    const std::string bundledPage = "https://www.korvane.tv/download-audio-driver/";
    struct Row {
        const char* what;
        Json downloaded;
        bool valid;
        std::string page;
    };
    const Row rows[] = {
        {"the other platform's drivers only", macDrivers, true, bundledPage},
        {"an empty list", Json::array(), true, bundledPage},
        {"not an entry", Json::array({"KorvaneTV_Audio.monitor", 7}), true, bundledPage},
        {"a newer entry for this device",
         with(macDrivers, Json::array({{{"audiodriverID", 2}, {"minOSversion", "5.10"},
                                        {"uniqueID", "KorvaneTV_Audio.monitor"},
                                        {"supportURL", "https://www.korvane.tv/linux-sound/"}}})),
         true, "https://www.korvane.tv/linux-sound/"},
        {"this device withdrawn for this system",
         with(macDrivers, Json::array({{{"audiodriverID", 2}, {"minOSversion", "99.0"},
                                        {"uniqueID", "KorvaneTV_Audio.monitor"}}})),
         false, bundledPage},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        tavtest::writeFile(support / "audiodrivers_KRVN.json", Json{{"audiodrivers", row.downloaded}}.dump());
        const auto manager = makeManager(); // loads the cache
        EXPECT_EQ(manager->isValidAudioDriverInstalled(), row.valid);
        EXPECT_EQ(manager->supportPageURLBestAudioDriver(), row.page);
        // The other platform's entries are not in force.
        const auto inForce = manager->driversList();
        ASSERT_TRUE(inForce);
        for (const auto& entry : *inForce) {
            EXPECT_EQ(entry.value("uniqueID", ""), "KorvaneTV_Audio.monitor") << entry.dump();
        }
    }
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
    // Nothing can be made: the driver page stays the answer.
    EXPECT_FALSE(manager->isValidAudioDriverInstalled());
    EXPECT_FALSE(manager->makeAudioDevice());
    EXPECT_FALSE(manager->isInstalledAudioDriverVersion(0, 0));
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
