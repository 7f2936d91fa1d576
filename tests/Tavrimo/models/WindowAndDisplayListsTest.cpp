// The display and window lists of the mirroring engine model on a real X server (Xvfb)
// with a real window manager (openbox) managing the windows.
#include "Tavrimo/models/MirroringEngineModel.h"

#include "platform/DisplayConfiguration.h"
#include "tests/Tavrimo/models/ModelTestSupport.h"
#include "tests/support/BesideExecutable.h"
#include "tests/support/DesktopSession.h"
#include "tests/support/X11TestClient.h"
#include "tests/support/XvfbServer.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

using namespace std::chrono_literals;

namespace {

class WindowAndDisplayListsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Both reasons are looked at before a server is started. A skip returns from SetUp and the
        // test body is not run, but TearDown still is, so it must not count on x_ or client_.
        for (const auto& reason : {tavtest::XvfbServer::unavailableReason(), tavtest::DesktopSession::unavailableReason()}) {
            if (!reason.empty()) {
                GTEST_SKIP() << reason;
            }
        }
        x_.emplace();
        ASSERT_TRUE(x_->ok()) << x_->error();
        const tavtest::DesktopSession desktop(*x_, tavtest::DesktopSession::TrayEdge::Top, false);
        ASSERT_TRUE(desktop.ok()) << desktop.error();
        client_.emplace(x_->displayName());
        ASSERT_TRUE(client_->ok());
    }
    // loop_ is destroyed with the fixture, so the process-wide pointer must not be left on it.
    void TearDown() override { platform::MainLoop::setMain(nullptr); }

    std::unique_ptr<MirroringEngineModel> makeModel()
    {
        // No display or window function is set, so the model reads both lists from the X server
        // named here.
        MirroringEngineModel::Environment environment;
        environment.mainLoop = &loop_;
        environment.engine = &engine_;
        environment.displayName = x_->displayName();
        return std::make_unique<MirroringEngineModel>(std::move(environment));
    }
    // Runs the main loop's work for a while, as the application's loop would.
    void pump(std::chrono::milliseconds time)
    {
        // Measured in real time, because the X server and the window manager are separate
        // processes that the virtual loop's clock does not move.
        const auto end = std::chrono::steady_clock::now() + time;
        while (std::chrono::steady_clock::now() < end) {
            loop_.runPending();
            std::this_thread::sleep_for(10ms);
        }
        // Picks up work that was posted during the last sleep.
        loop_.runPending();
    }
    template <typename Check>
    bool pumpUntil(Check check)
    {
        // Gives up after 500 rounds of 20 ms, about 10 seconds. The check runs once more after the
        // loop, so a check with side effects must bear being repeated.
        for (int i = 0; i < 500 && !check(); ++i) {
            pump(20ms);
        }
        return check();
    }

    platform::VirtualMainLoop loop_;
    modeltest::FakeEngine engine_;
    std::optional<tavtest::XvfbServer> x_;
    // Declared after x_, so the client's connection closes before the server goes away.
    std::optional<tavtest::X11TestClient> client_;
};

std::vector<std::string> titles(const MirroringEngineModel& model)
{
    std::vector<std::string> result;
    for (const auto& window : model.availableWindows()) {
        result.push_back(window.title.toStdString());
    }
    return result;
}

TEST_F(WindowAndDisplayListsTest, WindowsAreListedAsTheViewerChoosesThem)
{
    tavtest::X11TestClient& client = *client_;
    // Width and height come first, then one value for each pixel: 2, 2 and four colours.
    const std::vector<uint32_t> icon = {2, 2, 0xffff0000, 0xff00ff00, 0xff0000ff, 0x80ffffff};
    // The checks below use the positions: 3 and 4 are the unnamed pair, 5 is the window with the
    // icon.
    std::vector<uint32_t> managed = {
        client.createWindow({.width = 99, .height = 200, .name = "narrow", .wmClass = "Krvnsizes"}),
        client.createWindow({.width = 100, .height = 99, .name = "low", .wmClass = "Krvnsizes"}),
        client.createWindow({.width = 100, .height = 100, .name = "square", .wmClass = "Krvnsizes"}),
        client.createWindow({.wmClass = "Krvnpair"}),
        client.createWindow({.wmClass = "Krvnpair"}),
        client.createWindow({.name = "Notes", .wmClass = "Krvnedit", .icon = icon}),
    };
    // The model reads the window list when it is made, so the window manager must have taken up
    // these windows before that.
    for (const uint32_t window : managed) {
        ASSERT_TRUE(client.waitUntilManaged(window)) << std::hex << window;
    }
    // A tool palette of a Qt program.
    const pid_t tool = x_->start({"env", "QT_QPA_PLATFORM=xcb", tavtest::besideExecutable(TAV_TOOL_WINDOW_CHILD)});
    ASSERT_GT(tool, 0);
    // The unfiltered list has to show the tool window first; otherwise its absence from the
    // model's list would prove nothing.
    bool toolShown = false;
    for (int i = 0; i < 500 && !toolShown; ++i) {
        for (const auto& window : platform::WindowList::windows(x_->displayName())) {
            toolShown = toolShown || window.name == "tavtest-tool";
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(toolShown);

    auto model = makeModel();
    auto listed = titles(*model);
    // Sorted because the order of the windows on the server is not part of what is checked.
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"Krvnedit - Notes", "Krvnpair", "Krvnsizes - square"}));
    for (const auto& window : model->availableWindows()) {
        if (window.title == "Krvnedit - Notes") {
            EXPECT_EQ(window.windowNumber, managed[5]); // the id the capture engine captures
            EXPECT_EQ(window.icon, (platform::WindowIcon{2, 2, {0xffff0000, 0xff00ff00, 0xff0000ff, 0x80ffffff}}));
        }
        if (window.title == "Krvnpair") {
            EXPECT_TRUE(window.windowNumber == managed[3] || window.windowNumber == managed[4]);
        }
    }

    // Closed windows go at the next refresh.
    client.destroyWindow(managed[5]);
    // The server and the window manager handle the closing in their own time, so each round
    // refreshes the list again until two of the three windows are left.
    ASSERT_TRUE(pumpUntil([&] {
        model->refreshWindows();
        return model->availableWindows().size() == 2;
    }));
    model->setCapturedWindowNumber(managed[5]);
    EXPECT_EQ(model->capturedSourceName().toStdString(), "Application Window");
}

TEST_F(WindowAndDisplayListsTest, DisplaysAreNamedAndFollowedThroughChanges)
{
    auto model = makeModel();
    ASSERT_EQ(model->availableDisplays().size(), 1u);
    const uint32_t screen = platform::DisplayConfiguration::mainDisplayID(x_->displayName());
    EXPECT_EQ(model->availableDisplays()[0], (MirroringEngineModel::DisplayRecord{screen, "Unknown display"}));
    ASSERT_TRUE(model->isDisplayReconfigurationCallbackRegistered());
    model->setCapturedDisplayID(screen);
    EXPECT_EQ(model->capturedSourceName().toStdString(), "Unknown display");

    // The same display number now gets a product name, so the captured source is renamed without
    // being chosen again.
    ASSERT_TRUE(client_->setOutputEDID("screen", tavtest::X11TestClient::edidWithProductName("KRV Studio 27")));
    model->refreshDisplays();
    EXPECT_EQ(model->capturedSourceName().toStdString(), "KRV Studio 27");

    // A monitor is added: the list is read again once, on the main loop.
    pump(200ms);
    // The spy is set up only after the pause above, so late reports of the EDID change are not
    // counted as the new monitor's.
    QSignalSpy refreshes(model.get(), &MirroringEngineModel::availableDisplaysChanged);
    // The new monitor covers 960 by 1080 pixels from x = 960. It is tied to no output, so it has
    // no product name and is listed as "Unknown display".
    ASSERT_EQ(x_->run({"xrandr", "--setmonitor", "tavtest-half", "960/254x1080/286+960+0", "none"}), 0);
    ASSERT_TRUE(pumpUntil([&] { return refreshes.count() > 0; }));
    // Leaves time for a second refresh to show up, which the exact count would then catch.
    pump(300ms);
    EXPECT_EQ(refreshes.count(), 1);
    ASSERT_EQ(model->availableDisplays().size(), 2u);
    for (const auto& display : model->availableDisplays()) {
        EXPECT_EQ(display.name.toStdString(), display.id == screen ? "KRV Studio 27" : "Unknown display");
    }
}

} // namespace
