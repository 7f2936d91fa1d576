// Mirroring with sound on a Linux desktop, as a user does it from the panel: the computer's
// sound server (a private PulseAudio daemon, or PipeWire's PulseAudio service) has only the
// speakers, nothing of ours. "Enable Sound on TV" is switched on and mirroring started to the
// rig's fake Fire TV, whose renderer (gmediarender) writes the sound it plays to a file. The
// session makes the virtual device and switches the default output to it; a 1 kHz tone played
// to the default output reaches the TV; Stop gives the speakers back and removes the device;
// after the quit nothing of ours is left on the sound server. And with no sound server at all,
// a session still starts, with silence, and the panel says why.
#include "tests/Tavrimo/PanelDesktop.h"
#include "tests/Tavrimo/PanelInspection.h"
#include "tests/Tavrimo/ProgramLog.h"
#include "tests/rig/FakeFireTV.h"
#include "tests/rig/NetnsRig.h"
#include "tests/support/BesideExecutable.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DesktopSession.h"
#include "tests/support/PulseAudioServer.h"
#include "tests/support/RealTimeWait.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/X11Probe.h"
#include "tests/support/XvfbServer.h"

#include "platform/Bundle.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <numbers>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace tavtest;
using nlohmann::json;

namespace {

constexpr double kSoundRate = 44'100.0;
// The panel's card on the main screen.
constexpr int kSoundPanelWidth = 348;
constexpr int kSoundPanelHeight = 452;

// The TV's sound: signed 16-bit stereo at 44,100 Hz, as the left channel in full-scale units.
std::vector<double> readTvSound(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::vector<double> left;
    int16_t frame[2];
    while (in.read(reinterpret_cast<char*>(frame), sizeof frame)) left.push_back(frame[0] / 32768.0);
    return left;
}

double rmsDecibels(const std::vector<double>& samples, size_t from, size_t count)
{
    double sum = 0;
    for (size_t i = from; i < from + count; ++i) sum += samples[i] * samples[i];
    return sum == 0 ? -200.0 : 10.0 * std::log10(sum / static_cast<double>(count));
}

// The strength of one frequency in a stretch of sound (Goertzel), in dB of full scale.
double bandDecibels(const std::vector<double>& samples, size_t from, size_t count, double frequency)
{
    const double coefficient = 2.0 * std::cos(2.0 * std::numbers::pi * frequency / kSoundRate);
    double previous = 0;
    double beforePrevious = 0;
    for (size_t i = from; i < from + count; ++i) {
        const double current = samples[i] + coefficient * previous - beforePrevious;
        beforePrevious = previous;
        previous = current;
    }
    const double power = previous * previous + beforePrevious * beforePrevious - coefficient * previous * beforePrevious;
    const double amplitude = 2.0 * std::sqrt(std::max(power, 0.0)) / static_cast<double>(count);
    return amplitude == 0 ? -200.0 : 20.0 * std::log10(amplitude);
}

// Whether the panel's card on the main screen shows.
bool panelShown(X11Probe& probe)
{
    for (uint32_t window : probe.windowsOfClass("tavrimo")) {
        const auto rect = probe.geometry(window);
        if (rect && rect->width == kSoundPanelWidth && rect->height == kSoundPanelHeight && probe.isViewable(window))
            return true;
    }
    return false;
}

// A click on the tray icon, and the panel shows.
bool showPanelFromTray(XvfbServer& display, X11Probe& probe)
{
    const auto icon = probe.trayIconOf("tavrimo");
    const auto where = icon ? probe.geometry(*icon) : std::nullopt;
    if (!where) {
        ADD_FAILURE() << "no icon in the tray";
        return false;
    }
    return display.run({"xdotool", "mousemove", std::to_string(where->x + where->width / 2),
                        std::to_string(where->y + where->height / 2), "click", "1"}) == 0 &&
           pollUntil([&] { return panelShown(probe); }, 10s);
}

class PanelSound : public ::testing::TestWithParam<PulseAudioServer::Kind> {
protected:
    void SetUp() override
    {
        for (const auto& reason : {PanelDesktop::unavailableReason(), PulseAudioServer::unavailableReason(GetParam())}) {
            if (!reason.empty()) GTEST_SKIP() << reason;
        }
        // The program's settings start as a new user's ("enableAudio" off).
        std::error_code error;
        std::filesystem::remove_all(platform::Paths::configHome() / "KorvaneTV", error);
    }

    json inspect(const std::string& path) const { return inspectProgram(socket_, path); }
    bool click(XvfbServer& display, const std::string& name) const { return PanelPointer(display, socket_).click(name); }
    bool clickUntil(XvfbServer& display, const std::string& name, const std::function<bool()>& condition) const
    {
        return PanelPointer(display, socket_).clickUntil(name, condition);
    }

    TempDir folder_{"panel-sound"};
    const std::string socket_ = (folder_ / "inspect.sock").string();
};

} // namespace

TEST_P(PanelSound, TheSwitchMakesTheDeviceAndTheToneReachesTheTV)
{
    const PulseAudioServer::Kind kind = GetParam();
    PulseAudioServer sound({kSpeakers}, kind);
    ASSERT_TRUE(sound.running()) << sound.error();
    const auto ourDevices = [&] { return sound.countModules("tavrimo.device=virtual"); };

    PanelDesktop desk;
    ASSERT_EQ(desk.start(true), "");
    XvfbServer& display = desk.display();
    X11Probe& probe = desk.probe();
    const std::string tvSound = desk.soundFile();
    const std::string name = desk.tv().friendlyName();

    // The program reaches the sound server through $PULSE_SERVER, as it would the user's; the
    // web pages it would open in the browser are written down instead.
    const RecordingBrowser browser(folder_.path());
    const auto log = testHome() / "data" / "KorvaneTV" / "korvanetv.log";
    ChildOptions options;
    options.environment = {{"DISPLAY", display.displayName()},
                           {"TAVRIMO_INSPECTION_SOCKET", socket_},
                           {"PATH", browser.path}};
    const pid_t program = spawnChild({besideExecutable(TAV_PROGRAM)}, options);
    ASSERT_GT(program, 0);
    ProgramReaper reaper{program};

    ASSERT_TRUE(pollUntil([&] { return inspect("mirrorScreen").value("visible", false); }, 60s))
        << "the panel did not open";
    ASSERT_TRUE(waitForLine(log, program, std::regex("Choose the TV \"" + name + "\" \\(FireTV\\)"), 60s))
        << "the Fire TV was not chosen";

    // The switch stays on: the program can make the device, so no driver page opens.
    ASSERT_FALSE(inspect("soundSwitch").value("checked", true));
    ASSERT_TRUE(clickUntil(display, "soundSwitch", [&] { return inspect("soundSwitch").value("checked", false); }))
        << "the sound switch did not turn on";
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(inspect("soundSwitch").value("checked", false)) << "the sound switch sprang back";
    EXPECT_FALSE(std::filesystem::exists(browser.opened)) << readFile(browser.opened);
    EXPECT_EQ(ourDevices(), 0u) << "made before a session needs it";
    EXPECT_EQ(sound.defaultSink(), "Speakers");

    // Start: the session makes the device and makes it the default output.
    ASSERT_TRUE(click(display, "startStopButton"));
    ASSERT_TRUE(waitForLine(log, program, std::regex("User starts mirroring a display to " + name), 20s))
        << "the button did not start mirroring";
    ASSERT_TRUE(waitForLine(log, program, std::regex("Transport state has changed to KRVNDeviceTransportStatePlaying"), 60s))
        << "the TV never reported playing";
    EXPECT_TRUE(waitForLine(log, program,
                            std::regex("enableAudio = YES, generateSilentAudio = NO \\}\\. The latest audio driver "
                                       "\"KorvaneTV Audio\" \\(ID \"KorvaneTV_Audio\\.monitor\"\\) is installed\\."),
                            1s));
    EXPECT_TRUE(waitForLine(log, program, std::regex("The sound output device \"KorvaneTV Audio\" was missing: made it"), 1s));
    EXPECT_TRUE(pollUntil([&] { return sound.defaultSink() == "KorvaneTV_Audio"; }, 10s)) << sound.defaultSink();
    EXPECT_EQ(ourDevices(), 1u);
    EXPECT_EQ(sound.sinkDescription("KorvaneTV_Audio"), "KorvaneTV Audio");

    // A tone played to the default output, as any program plays its sound.
    {
        const auto tone = sound.playTone(1000, 6);
        ASSERT_TRUE(tone);
        std::this_thread::sleep_for(4s);
    }
    EXPECT_EQ(countLines(log, program, std::regex("The session reported error code")), 0u);

    // Stop, from the panel the tray icon brings back (the panel closed when the TV played):
    // the speakers are the default again and the device is gone.
    ASSERT_TRUE(pollUntil([&] { return !panelShown(probe); }, 10s)) << "the panel stayed open";
    ASSERT_TRUE(showPanelFromTray(display, probe)) << "the tray icon did not bring the panel back";
    ASSERT_TRUE(click(display, "startStopButton"));
    ASSERT_TRUE(waitForLine(log, program, std::regex("User stops mirroring at " + name), 20s)) << "no stop";
    ASSERT_TRUE(waitForLine(log, program, std::regex("The engine's state has changed from Stopping to Idle"), 20s))
        << "the engine never went idle";
    EXPECT_TRUE(pollUntil([&] { return sound.defaultSink() == "Speakers"; }, 10s)) << sound.defaultSink();
    EXPECT_TRUE(pollUntil([&] { return ourDevices() == 0; }, 10s)) << "the device outlived the session";

    // Quit: nothing of ours stays on the sound server.
    ::kill(program, SIGTERM);
    EXPECT_EQ(waitForExit(program, 20s), 0);
    reaper.pid = -1;
    EXPECT_EQ(ourDevices(), 0u);
    EXPECT_EQ(sound.defaultSink(), "Speakers");

    // The TV played the tone: its sound peaks at 1 kHz, loud, where the silence that a session
    // without sound carries is digital zero.
    const auto samples = readTvSound(tvSound);
    const size_t second = static_cast<size_t>(kSoundRate);
    ASSERT_GT(samples.size(), 3 * second) << "the TV played too little sound";
    size_t loudest = 0;
    double loudestLevel = -200.0;
    for (size_t from = 0; from + second <= samples.size(); from += second / 4) {
        const double level = rmsDecibels(samples, from, second);
        if (level > loudestLevel) {
            loudestLevel = level;
            loudest = from;
        }
    }
    // A 0.5 full-scale sine: −9 dB.
    EXPECT_GT(loudestLevel, -15.0) << "at " << loudest / kSoundRate << " s of " << samples.size() / kSoundRate << " s";
    double peakFrequency = 0;
    double peakLevel = -200.0;
    for (double frequency = 100; frequency <= 8000; frequency += 10) {
        const double level = bandDecibels(samples, loudest, second, frequency);
        if (level > peakLevel) {
            peakLevel = level;
            peakFrequency = frequency;
        }
    }
    EXPECT_EQ(peakFrequency, 1000.0) << peakLevel << " dB";
    EXPECT_GT(peakLevel - bandDecibels(samples, loudest, second, 3000), 40.0) << peakLevel << " dB";
}

INSTANTIATE_TEST_SUITE_P(SoundServers, PanelSound,
                         ::testing::Values(PulseAudioServer::Kind::PulseAudio, PulseAudioServer::Kind::PipeWire),
                         [](const ::testing::TestParamInfo<PulseAudioServer::Kind>& info) {
                             return std::string(PulseAudioServer::nameOf(info.param));
                         });

// No sound server answers (the one the program is pointed at is not there). "Enable Sound on
// TV", left on by an earlier session, does not hold the start back: the session starts, its
// sound generated silence, and the mirror screen says why under the switch. The switch, tried
// again, springs back. No page opens at any point: there is nothing to download or install.
TEST(PanelNoSoundServer, TheSessionStartsWithSilenceAndTheScreenSaysWhy)
{
    if (const auto reason = PanelDesktop::unavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
    std::error_code error;
    std::filesystem::remove_all(platform::Paths::configHome() / "KorvaneTV", error);
    {
        // An earlier session left the sound on, in the program's settings.
        const auto identifier = platform::Bundle::infoString("CFBundleIdentifier");
        ASSERT_TRUE(identifier);
        platform::UserDefaults earlier(platform::Paths::configHome() / "KorvaneTV" / (*identifier + ".json"));
        earlier.setBool("enableAudio", true);
        ASSERT_TRUE(earlier.synchronize());
    }

    PanelDesktop desk;
    ASSERT_EQ(desk.start(true), "");
    XvfbServer& display = desk.display();
    X11Probe& probe = desk.probe();
    const std::string name = desk.tv().friendlyName();

    TempDir folder("panel-no-sound");
    const std::string socket = (folder / "inspect.sock").string();
    const RecordingBrowser browser(folder.path());
    const auto log = testHome() / "data" / "KorvaneTV" / "korvanetv.log";
    ChildOptions options;
    options.environment = {{"DISPLAY", display.displayName()},
                           {"TAVRIMO_INSPECTION_SOCKET", socket},
                           {"PULSE_SERVER", "unix:" + (folder / "no-sound-server").string()},
                           {"PATH", browser.path}};
    const pid_t program = spawnChild({besideExecutable(TAV_PROGRAM)}, options);
    ASSERT_GT(program, 0);
    ProgramReaper reaper{program};
    PanelPointer panel(display, socket);

    ASSERT_TRUE(pollUntil([&] { return panel.shows("mirrorScreen"); }, 60s)) << "the panel did not open";
    ASSERT_TRUE(waitForLine(log, program, std::regex("Choose the TV \"" + name + "\" \\(FireTV\\)"), 60s))
        << "the Fire TV was not chosen";
    EXPECT_TRUE(panel.inspect("soundSwitch").value("checked", false)) << "as the earlier session left it";
    ASSERT_TRUE(pollUntil([&] { return panel.shows("soundServerText"); }, 20s)) << "no word on the sound";
    EXPECT_NE(panel.inspect("soundServerText").value("text", "").find("PulseAudio or PipeWire"), std::string::npos);

    // Start: the session runs, with generated silence for its sound.
    ASSERT_TRUE(panel.click("startStopButton"));
    ASSERT_TRUE(waitForLine(log, program, std::regex("User starts mirroring a display to " + name), 20s))
        << "the button did not start mirroring";
    ASSERT_TRUE(waitForLine(log, program, std::regex("Transport state has changed to KRVNDeviceTransportStatePlaying"), 60s))
        << "the TV never reported playing";
    EXPECT_TRUE(waitForLine(log, program, std::regex("enableAudio = YES, generateSilentAudio = YES \\}"), 1s));
    std::this_thread::sleep_for(5s); // the TV plays a while
    EXPECT_EQ(countLines(log, program, std::regex("The session reported error code")), 0u);

    // Stopped from the panel the tray icon brings back, the switch is tried again: it
    // springs back, and the text stays.
    ASSERT_TRUE(pollUntil([&] { return !panelShown(probe); }, 10s)) << "the panel stayed open";
    ASSERT_TRUE(showPanelFromTray(display, probe)) << "the tray icon did not bring the panel back";
    ASSERT_TRUE(panel.click("startStopButton"));
    ASSERT_TRUE(waitForLine(log, program, std::regex("The engine's state has changed from Stopping to Idle"), 20s))
        << "the engine never went idle";
    ASSERT_TRUE(panel.clickUntil("soundSwitch", [&] { return !panel.inspect("soundSwitch").value("checked", true); }))
        << "the switch did not turn off";
    ASSERT_TRUE(panel.click("soundSwitch"));
    ASSERT_TRUE(waitForLine(log, program, std::regex("No sound server answers: sound on TV stays off"), 10s))
        << "the switch was not tried";
    EXPECT_TRUE(pollUntil([&] { return !panel.inspect("soundSwitch").value("checked", true); }, 5s))
        << "the switch stayed on";
    EXPECT_TRUE(panel.shows("soundServerText"));

    ::kill(program, SIGTERM);
    EXPECT_EQ(waitForExit(program, 20s), 0);
    reaper.pid = -1;
    EXPECT_FALSE(std::filesystem::exists(browser.opened)) << readFile(browser.opened);
    // The TV's sound was silence: digital zero.
    const auto samples = readTvSound(desk.soundFile());
    ASSERT_GT(samples.size(), static_cast<size_t>(kSoundRate / 4)) << "the TV played too little sound";
    EXPECT_LT(rmsDecibels(samples, 0, samples.size()), -90.0);
}
