// The program as a user runs it from the panel to play a video file, on an X server with a
// window manager and a system tray, beside the rig's fake Fire TV in a network namespace:
// the main screen's mode switch shows "Play Video File", "Browse Files" opens the file
// dialog above the panel and Escape closes it, a file typed into the dialog plays on the
// TV, and switching to the mirror mode and back leaves the file playing and the view
// showing its playback. The program's inspection channel finds the items by objectName
// and reads the model's state; every action is a click or a key press on the X server.
#include "KRVNDLNA/facade/KRVNDeviceTransportState.h"
#include "tests/Tavrimo/PanelInspection.h"
#include "tests/Tavrimo/ProgramLog.h"
#include "tests/rig/FakeFireTV.h"
#include "tests/rig/NetnsRig.h"
#include "tests/support/BesideExecutable.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/DesktopSession.h"
#include "tests/support/RealTimeWait.h"
#include "tests/support/MediaTools.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestEnvironment.h"
#include "tests/support/X11Probe.h"
#include "tests/support/XvfbServer.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using namespace tavtest;
using nlohmann::json;

namespace {

constexpr const char* kDialogTitle = "Open a movie file";

class PanelPlayFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const auto& reason : {NetnsRig::unavailableReason(), XvfbServer::unavailableReason(),
                                   DesktopSession::unavailableReason()}) {
            if (!reason.empty()) GTEST_SKIP() << reason;
        }
        display_.emplace(1280, 800);
        ASSERT_TRUE(display_->ok()) << display_->error();
        desktop_.emplace(*display_);
        ASSERT_TRUE(desktop_->ok()) << desktop_->error();
        probe_.emplace(display_->displayName());
        ASSERT_TRUE(probe_->ok());
        rig_.emplace();
        ASSERT_TRUE(rig_->ok()) << rig_->error();
        ASSERT_EQ(tv_.start(*rig_), "");
    }

    json inspect(const std::string& path) const { return inspectProgram(socket_, path); }
    bool shows(const std::string& name) const { return inspect(name).value("visible", false); }
    // The TV's transport state as the file-playback model shows it.
    KRVNDeviceTransportState shownTransportState() const
    {
        return KRVNDeviceTransportStateWithNumber(inspect("main/playVideoFile").value("transportState", 0));
    }
    bool click(const std::string& name) { return PanelPointer(*display_, socket_).click(name); }
    bool clickUntil(const std::string& name, const std::function<bool()>& condition)
    {
        return PanelPointer(*display_, socket_).clickUntil(name, condition);
    }

    // The program's file dialog, shown.
    std::optional<uint32_t> dialog() const
    {
        for (uint32_t window : probe_->windowsOfClass("tavrimo")) {
            if (probe_->windowName(window) == kDialogTitle && probe_->isViewable(window)) return window;
        }
        return std::nullopt;
    }

    bool key(uint32_t window, const std::string& keys)
    {
        return display_->run({"xdotool", "windowfocus", "--sync", std::to_string(window)}) == 0 &&
               display_->run({"xdotool", "key", keys}) == 0;
    }

    // "Browse Files" opens the dialog: a window of its own, above the others, the panel
    // still shown under it.
    std::optional<uint32_t> openDialog()
    {
        if (!clickUntil("browseFilesButton", [&] { return dialog().has_value(); })) return std::nullopt;
        const auto window = dialog();
        const auto states = probe_->atomNames(*window, "_NET_WM_STATE");
        EXPECT_NE(std::find(states.begin(), states.end(), "_NET_WM_STATE_ABOVE"), states.end());
        EXPECT_TRUE(inspect("videoFilePanel").value("visible", false));
        EXPECT_TRUE(shows("main"));
        return window;
    }

    // Starts the program as scripts/run does; its pid (the reaper ends it if the test does not).
    pid_t startProgram()
    {
        ChildOptions options;
        options.environment = {{"DISPLAY", display_->displayName()}, {"TAVRIMO_INSPECTION_SOCKET", socket_}};
        return spawnChild({tavtest::besideExecutable(TAV_PROGRAM)}, options);
    }

    // The panel open on the play-file view with the Fire TV chosen.
    bool showPlayFileView(pid_t program)
    {
        if (!pollUntil([&] { return shows("main"); }, 60s)) {
            ADD_FAILURE() << "the panel never showed the main screen";
            return false;
        }
        if (!waitForLine(log_, program, std::regex("Choose the TV \"" + tv_.friendlyName() + "\" \\(FireTV\\)"), 60s)) {
            ADD_FAILURE() << "the TV was never chosen";
            return false;
        }
        if (!clickUntil("modeSegment_1", [&] { return shows("playVideoFile"); })) {
            ADD_FAILURE() << "the mode switch never showed the play-file view";
            return false;
        }
        if (!pollUntil([&] { return inspect("browseFilesButton").value("enabled", false); })) {
            ADD_FAILURE() << "Browse Files never became enabled: " << inspect("browseFilesButton").dump();
            return false;
        }
        return true;
    }

    // The play-file view made anew through the mode switch: it shows "Browse Files" again
    // (a view with a chosen file shows that file in its drop zone).
    bool freshPlayFileView()
    {
        return clickUntil("modeSegment_0", [&] { return shows("mirrorScreen"); }) &&
               clickUntil("modeSegment_1", [&] { return shows("playVideoFile") && shows("browseFilesButton"); });
    }

    // Types the file's path into the dialog and confirms it with Return; the time of the key.
    std::optional<std::chrono::steady_clock::time_point> choose(const std::string& path)
    {
        const auto window = openDialog();
        if (!window) return std::nullopt;
        if (display_->run({"xdotool", "windowfocus", "--sync", std::to_string(*window)}) != 0 ||
            display_->run({"xdotool", "type", "--delay", "5", path}) != 0) {
            return std::nullopt;
        }
        // The dialog's path completion may still be opening its list when Return comes, and
        // the list takes that Return; a user presses it again, and so does the test. On a
        // loaded machine a key typed while the dialog was still settling can also go astray:
        // the third try types the path anew over the field's text. The choice counts from
        // the Return that closed the dialog.
        for (int press = 0; press < 4; ++press) {
            if (press == 2 && (display_->run({"xdotool", "windowfocus", "--sync", std::to_string(*window)}) != 0 ||
                               display_->run({"xdotool", "key", "ctrl+a"}) != 0 ||
                               display_->run({"xdotool", "type", "--delay", "20", path}) != 0)) {
                return std::nullopt;
            }
            const auto chosen = std::chrono::steady_clock::now();
            if (display_->run({"xdotool", "key", "Return"}) != 0) return std::nullopt;
            if (pollUntil([&] { return !dialog(); }, 3s)) return chosen;
        }
        ADD_FAILURE() << "the dialog stayed open after Return";
        return std::nullopt;
    }

    std::optional<XvfbServer> display_;
    std::optional<DesktopSession> desktop_;
    std::optional<X11Probe> probe_;
    std::optional<NetnsRig> rig_;
    FakeFireTV tv_;
    TempDir folder_{"panel-play"};
    const std::string socket_ = (folder_ / "inspect.sock").string();
    const std::filesystem::path log_ = testHome() / "data" / "KorvaneTV" / "korvanetv.log";
};

} // namespace

TEST_F(PanelPlayFile, TheDialogClosesWithEscapeAndAPlayingFileOutlivesAModeSwitch)
{
    // Long enough to play on through the whole test.
    MediaFixtures files({{"clip.mp4",
                          {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10", "-f", "lavfi", "-i",
                           "sine=frequency=440:sample_rate=44100", "-t", "300", "-threads", "1", "-c:v", "libx264",
                           "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-ac", "2"}}});
    const std::string clip = files("clip.mp4").string();
    const std::string clipURL = "file://" + clip;

    const auto log = testHome() / "data" / "KorvaneTV" / "korvanetv.log";
    ChildOptions options;
    options.environment = {{"DISPLAY", display_->displayName()}, {"TAVRIMO_INSPECTION_SOCKET", socket_}};
    const pid_t program = spawnChild({tavtest::besideExecutable(TAV_PROGRAM)}, options);
    ASSERT_GT(program, 0);
    ProgramReaper reaper{program};

    // The panel opens on the main screen, which makes the Fire TV current.
    ASSERT_TRUE(pollUntil([&] { return shows("main"); }, 60s)) << "the panel did not open";
    ASSERT_TRUE(waitForLine(log, program, std::regex("Choose the TV \"" + tv_.friendlyName() + "\" \\(FireTV\\)"), 60s))
        << "the Fire TV was not chosen";

    // The mode switch shows the play-file view, with nothing chosen yet.
    ASSERT_TRUE(clickUntil("modeSegment_1", [&] { return shows("playVideoFile"); })) << "no play-file view";
    EXPECT_FALSE(shows("mirrorScreen"));
    ASSERT_TRUE(pollUntil([&] { return inspect("browseFilesButton").value("enabled", false); }))
        << "Browse Files stays disabled with a TV";

    // The dialog opens and Escape closes it, choosing nothing.
    auto window = openDialog();
    ASSERT_TRUE(window) << "Browse Files opened no dialog";
    ASSERT_TRUE(key(*window, "Escape"));
    EXPECT_TRUE(pollUntil([&] { return !dialog(); }, 10s)) << "Escape left the dialog open";
    EXPECT_FALSE(inspect("videoFilePanel").value("visible", false));
    EXPECT_TRUE(shows("main"));
    EXPECT_TRUE(inspect("main/playVideoFile")["mediaFileURL"].is_null());
    EXPECT_TRUE(shows("browseFilesButton"));

    // A file typed into the dialog goes to the model and plays on the TV as it is.
    window = openDialog();
    ASSERT_TRUE(window) << "Browse Files opened no dialog the second time";
    ASSERT_EQ(display_->run({"xdotool", "windowfocus", "--sync", std::to_string(*window)}), 0);
    ASSERT_EQ(display_->run({"xdotool", "type", "--delay", "5", clip}), 0);
    ASSERT_TRUE(key(*window, "Return"));
    ASSERT_TRUE(pollUntil([&] { return !dialog(); }, 10s)) << "the chosen file left the dialog open";
    ASSERT_TRUE(waitForLine(log, program, std::regex("Playing the file directly, without remuxing"), 30s))
        << "the model never took the file";
    ASSERT_TRUE(waitForLine(log, program, std::regex("update - TransportState: PLAYING"), 60s))
        << "the TV never played the file";
    const auto playing = [&] {
        const json model = inspect("main/playVideoFile");
        return model.value("mediaFileURL", "") == clipURL && model.value("isPlayingFile", false) &&
               KRVNDeviceTransportStateWithNumber(model.value("transportState", 0)) == KRVNDeviceTransportStatePlaying &&
               !model.value("isPreparingFile", true);
    };
    ASSERT_TRUE(pollUntil(playing, 20s)) << inspect("main/playVideoFile").dump();
    EXPECT_EQ(inspect("fileName").value("text", ""), "clip.mp4");
    EXPECT_TRUE(shows("transportRow"));

    // The mirror mode and back: the file plays on, and the view shows its playback again
    // (its own name and picture start empty, as a new view's do).
    ASSERT_TRUE(clickUntil("modeSegment_0", [&] { return shows("mirrorScreen"); })) << "no mirror screen";
    EXPECT_FALSE(inspect("playVideoFile").value("found", true));
    EXPECT_TRUE(playing()) << inspect("main/playVideoFile").dump();
    ASSERT_TRUE(clickUntil("modeSegment_1", [&] { return shows("playVideoFile"); })) << "no play-file view again";
    EXPECT_TRUE(playing()) << inspect("main/playVideoFile").dump();
    EXPECT_TRUE(shows("playbackArea"));
    EXPECT_TRUE(shows("transportRow"));
    EXPECT_TRUE(pollUntil([&] {
        return std::regex_match(inspect("timeLabel").value("text", ""), std::regex("[0-9]{2}:[0-9]{2}:[0-9]{2} / 00:05:00"));
    }, 20s)) << inspect("timeLabel").dump();

    // With the file playing, the dialog opens from the empty drop zone and Escape closes
    // it without reaching the panel, where Escape would stop the file.
    window = openDialog();
    ASSERT_TRUE(window) << "Browse Files opened no dialog while the file plays";
    ASSERT_TRUE(key(*window, "Escape"));
    EXPECT_TRUE(pollUntil([&] { return !dialog(); }, 10s)) << "Escape left the dialog open";
    EXPECT_TRUE(shows("main"));
    EXPECT_TRUE(playing()) << inspect("main/playVideoFile").dump();

    EXPECT_EQ(countLines(log, program, std::regex("Stop file playback on")), 0u);
    EXPECT_EQ(countLines(log, program, std::regex("SetAVTransportURI:")), 1u) << "the file was sent again";

    ::kill(program, SIGTERM);
    EXPECT_EQ(waitForExit(program, 20s), 0);
    reaper.pid = -1;
}

// A Fire TV whose receiver already runs: a chosen file goes to the TV at once, without a
// launch request, also when the receiver takes a second to say it runs. A file the TV
// takes only as MP4 is converted into a copy on disk, in the run's own folder under the
// cache home; the copy goes when the program quits, and the copy a killed run left goes
// when the program next starts.
TEST_F(PanelPlayFile, ARunningReceiverPlaysAtOnceAndConvertedCopiesLiveOnDiskForTheirRun)
{
    namespace fs = std::filesystem;
    tv_.dial().setAppState(FakeDialServer::AppState::Running);
    const auto clip = [](const char* codecs) {
        return std::vector<std::string>{"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10", "-f", "lavfi", "-i",
                                        "sine=frequency=440:sample_rate=44100", "-t", "120", "-threads", "1", "-c:v",
                                        "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", codecs, "-ac", "2"};
    };
    MediaFixtures files({{"clip.mp4", clip("aac")}, {"film.mkv", clip("aac")}});
    const std::string mp4 = files("clip.mp4").string();
    const std::string mkv = files("film.mkv").string();
    const fs::path runs = testHome() / "cache" / "KorvaneTV" / "tv.korvane.tavrimo";

    pid_t program = startProgram();
    ASSERT_GT(program, 0);
    ProgramReaper reaper{program};
    ASSERT_TRUE(showPlayFileView(program)) << "no play-file view with the Fire TV";

    // Chosen, then SetAVTransportURI, with the receiver's answers at once and then with
    // its readiness answered a second late (the installed check is answered at once).
    const std::string readyLine = "isFireTVAppRunningThroughDial get result";
    const std::string installedLine = "isFireTVAppInstalledThroughDial getResult";
    for (const auto readinessDelay : {0ms, 1000ms}) {
        SCOPED_TRACE("readiness answered after " + std::to_string(readinessDelay.count()) + " ms");
        const size_t sent = countLines(log_, program, std::regex("SetAVTransportURI:"));
        tv_.dial().setNextAnswerDelays({0ms, readinessDelay});
        const auto chosen = choose(mp4);
        ASSERT_TRUE(chosen) << "the file could not be chosen";
        ASSERT_TRUE(pollUntil([&] { return countLines(log_, program, std::regex("SetAVTransportURI:")) > sent; }, 30s))
            << "the TV was never sent the file";
        const double wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - *chosen).count();
        // The program's own times: from the model's first line about the chosen file to the
        // request, and of the receiver's two answers.
        const auto lines = linesOf(log_, program);
        std::optional<std::string> picked, installed, ready, request;
        for (const auto& line : lines) {
            if (line.find("The native player is required, check it") != std::string::npos) {
                picked = line;
                installed = ready = request = std::nullopt;
            }
            if (!picked) continue;
            if (!installed && line.find(installedLine) != std::string::npos) installed = line;
            if (!ready && line.find(readyLine) != std::string::npos) ready = line;
            if (!request && line.find("SetAVTransportURI:") != std::string::npos) request = line;
        }
        ASSERT_TRUE(picked && installed && ready && request) << [&] {
            std::string shown;
            for (const auto& line : lines) {
                if (line.find("ative player") != std::string::npos || line.find("FireTV") != std::string::npos) shown += line + "\n";
            }
            return shown;
        }();
        const double seconds = timeOf(*request) - timeOf(*picked);
        std::printf("from the choice to SetAVTransportURI (readiness after %lld ms): %.3f s in the log, %.3f s on the "
                    "test's clock\n",
                    static_cast<long long>(readinessDelay.count()), seconds, wallSeconds);
        // Past the receiver's answer, only the model's and the renderer's fixed steps (0.9 s)
        // and the work itself: the bound holds with a second to spare on a quiet machine,
        // the stall it guards against was seven seconds.
        EXPECT_LT(seconds, readinessDelay.count() / 1000.0 + 2.0);
        EXPECT_EQ(tv_.dial().countRequests("POST"), 0u) << "the running receiver was launched";
        EXPECT_EQ(countLines(log_, program, std::regex("The native player is installed but NOT ready")), 0u);
        // The delay took effect: the readiness answer came a second after the installed one.
        EXPECT_GE(timeOf(*ready) - timeOf(*installed), readinessDelay.count() / 1000.0 - 0.1);

        ASSERT_TRUE(pollUntil(
            [&] {
                return shownTransportState() == KRVNDeviceTransportStatePlaying;
            },
            30s))
            << "the TV never played the file";
        ASSERT_TRUE(clickUntil("stopButton", [&] {
            return shownTransportState() == KRVNDeviceTransportStateStopped;
        }))
            << "the stop never stopped the TV: " << inspect("stopButton").dump() << " " << inspect("main/playVideoFile").dump();
        ASSERT_TRUE(freshPlayFileView());
    }

    // An MKV goes to a Fire TV as an MP4 copy, made on disk in this run's folder.
    const auto convertedCopy = [&](pid_t pid) -> std::optional<fs::path> {
        if (!choose(mkv)) {
            ADD_FAILURE() << "the film could not be chosen";
            return std::nullopt;
        }
        const auto line = waitForLine(log_, pid, std::regex("Remuxing the file \"[^\"]*\" to \"([^\"]*)\""), 30s);
        if (!line || !waitForLine(log_, pid, std::regex("Media file conversion took"), 30s)) {
            ADD_FAILURE() << "the film was not converted: " << inspect("main/playVideoFile").dump();
            return std::nullopt;
        }
        std::smatch target;
        std::regex_search(*line, target, std::regex("to \"([^\"]*)\""));
        return fs::path(target[1].str());
    };
    const auto copy = convertedCopy(program);
    ASSERT_TRUE(copy) << "no converted copy";
    // The TV is given the copy and plays it.
    const auto playsCopy = [&] {
        bool sent = false;
        for (const auto& entry : linesOf(log_, program)) {
            if (entry.find("SetAVTransportURI:") != std::string::npos) sent = entry.find(copy->filename().string()) != std::string::npos;
            if (sent && entry.find("TransportState: PLAYING") != std::string::npos) return true;
        }
        return false;
    };
    EXPECT_TRUE(pollUntil(playsCopy, 60s)) << "the TV never played the copy: " << inspect("main/playVideoFile").dump();
    EXPECT_TRUE(fs::is_regular_file(*copy));
    EXPECT_GT(fs::file_size(*copy), 100'000u);
    EXPECT_EQ(copy->parent_path().filename(), "MediaFiles");
    EXPECT_EQ(copy->parent_path().parent_path().parent_path(), runs) << *copy;
    EXPECT_EQ(copy->string().find((testHome() / "runtime").string()), std::string::npos) << *copy;

    // Quit: the copy and the run's folder go.
    ::kill(program, SIGTERM);
    EXPECT_EQ(waitForExit(program, 20s), 0);
    reaper.pid = -1;
    EXPECT_FALSE(fs::exists(*copy)) << "the copy outlived the quit";
    EXPECT_FALSE(fs::exists(copy->parent_path().parent_path())) << "the run's folder outlived the quit";

    // A run killed after its conversion leaves the copy behind, until the next start.
    program = startProgram();
    ASSERT_GT(program, 0);
    ProgramReaper killedReaper{program};
    ASSERT_TRUE(showPlayFileView(program)) << "no play-file view after the restart";
    const auto leftOver = convertedCopy(program);
    ASSERT_TRUE(leftOver) << "no converted copy after the restart";
    ::kill(program, SIGKILL);
    waitForExit(program, 10s);
    killedReaper.pid = -1;
    EXPECT_TRUE(fs::is_regular_file(*leftOver)) << "a killed run removed its copy";
    fs::remove(socket_); // the killed run's inspection socket, which the next one does not replace

    program = startProgram();
    ASSERT_GT(program, 0);
    ProgramReaper nextReaper{program};
    EXPECT_TRUE(pollUntil([&] { return !fs::exists(leftOver->parent_path().parent_path()); }, 30s))
        << "the next start left " << *leftOver;
    EXPECT_TRUE(waitForText(log_, program, "Removed the temporary folder of an earlier run"));
    ::kill(program, SIGTERM);
    EXPECT_EQ(waitForExit(program, 20s), 0);
    nextReaper.pid = -1;
}
