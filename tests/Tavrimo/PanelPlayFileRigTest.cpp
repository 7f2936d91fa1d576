// The program as a user runs it from the panel to play a video file, on an X server with a
// window manager and a system tray, beside the rig's fake Fire TV in a network namespace:
// the main screen's mode switch shows "Play Video File", "Browse Files" opens the file
// dialog above the panel and Escape closes it, a file typed into the dialog plays on the
// TV, and switching to the mirror mode and back leaves the file playing and the view
// showing its playback. The program's inspection channel finds the items by objectName
// and reads the model's state; every action is a click or a key press on the X server.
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
#include <optional>
#include <regex>
#include <string>
#include <thread>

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

    // A click in the middle of the item, once it shows; false when it never does.
    bool click(const std::string& name)
    {
        json item;
        if (!pollUntil([&] { return (item = inspect(name)).value("visible", false); }, 20s)) return false;
        const int x = item["screenX"].get<int>() + item["screenWidth"].get<int>() / 2;
        const int y = item["screenY"].get<int>() + item["screenHeight"].get<int>() / 2;
        return display_->run({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}) == 0;
    }

    // Clicks the item until the condition holds: a click may come before the panel draws
    // the item, on a loaded machine.
    bool clickUntil(const std::string& name, const std::function<bool()>& condition)
    {
        for (int attempt = 1; attempt <= 5; ++attempt) {
            if (!click(name)) return false;
            if (pollUntil(condition, std::chrono::seconds(2 * attempt))) return true;
        }
        return false;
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

    std::optional<XvfbServer> display_;
    std::optional<DesktopSession> desktop_;
    std::optional<X11Probe> probe_;
    std::optional<NetnsRig> rig_;
    FakeFireTV tv_;
    TempDir folder_{"panel-play"};
    const std::string socket_ = (folder_ / "inspect.sock").string();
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
               model.value("transportState", 0) == 1 && !model.value("isPreparingFile", true);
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
