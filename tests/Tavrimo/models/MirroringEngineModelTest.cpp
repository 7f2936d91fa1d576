// The mirroring engine model over a fake engine and the real device manager, on virtual time.
#include "Tavrimo/models/AudioDriverLink.h"
#include "Tavrimo/models/MirroringEngineModel.h"
#include "Tavrimo/runtime/UrlOpener.h"

#include "platform/UserDefaults.h"
#include "tests/Tavrimo/models/ModelTestSupport.h"
#include "tests/support/TempDir.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

#include <thread>

using namespace std::chrono_literals;
using modeltest::FakeAudioDrivers;
using modeltest::RecordingOpener;
using modeltest::tv;
using Permission = platform::AudioCapturePermission;

namespace {

// Answers from the test; a request is answered on another thread, as the system does.
class FakePermission final : public Permission {
public:
    Status authorizationStatus() override { return status; }
    void requestAccess(std::function<void(bool)> completion) override
    {
        ++requests;
        // The join lets the completion finish before requestAccess returns, which also keeps the
        // by-reference capture of completion valid. Work the model hands to the main loop from
        // there still waits until the test runs the loop.
        std::thread([&] { completion(grant); }).join();
    }
    Status status = Authorized;
    bool grant = true;
    int requests = 0;
};

class MirroringEngineModelTest : public modeltest::DeviceLayerTest {
protected:
    // The opener is a member, so the process-wide pointer to it is set only after construction of
    // the members and cleared in the destructor body, before they are destroyed.
    MirroringEngineModelTest() { UrlOpener::setShared(&opener); }
    ~MirroringEngineModelTest() override { UrlOpener::setShared(nullptr); }

    // The two list functions read the fixture's vectors at the time of the call, so a test can
    // change displays or windows and then refresh the model. The portal flag is captured by value
    // because the parameter is gone when the model asks for it.
    std::unique_ptr<MirroringEngineModel> makeModel(bool screenCastPortal = false)
    {
        MirroringEngineModel::Environment environment = engineModelEnvironment(drivers, defaults);
        environment.audioCapturePermission = &permission;
        environment.displays = [this] { return displays; };
        environment.windows = [this] { return windows; };
        environment.usesScreenCastPortal = [screenCastPortal] { return screenCastPortal; };
        return std::make_unique<MirroringEngineModel>(std::move(environment));
    }

    // Must stay above defaults, whose file path is built from it; members are initialised in the
    // order of declaration.
    tavtest::TempDir folder;
    platform::UserDefaults defaults{folder / "defaults.json"};
    FakeAudioDrivers drivers;
    FakePermission permission;
    RecordingOpener opener;
    // A reference into opener, so it has to be declared after it.
    std::vector<std::string>& openedPages = opener.pages;
    std::vector<platform::DisplayInfo> displays;
    std::vector<platform::WindowInfo> windows;
};

TEST_F(MirroringEngineModelTest, CaptureChoiceGoesToTheEngineAndTheEnginesOwnChangesAreNotWrittenBack)
{
    // Display and window are both set before the model exists, a pair the model does not keep: it
    // settles on display 7 and writes -1 back as the window number.
    engine.displayID.set(7);
    engine.windowNumber.set(42);
    auto model = makeModel();
    // The engine's display is taken over, and with it the end of window capture.
    EXPECT_EQ(model->capturedDisplayID(), 7u);
    EXPECT_EQ(model->capturedWindowNumber(), -1);
    EXPECT_EQ(engine.windowNumber.get(), -1);
    EXPECT_TRUE(model->isCapturingDisplay());

    QSignalSpy displayChanges(model.get(), &MirroringEngineModel::capturedDisplayIDChanged);
    QSignalSpy windowChanges(model.get(), &MirroringEngineModel::capturedWindowNumberChanged);
    // Choosing a window also resets the display to 0, in the engine and in the model. Both values
    // change in this one call, yet each of the two signals may come only once.
    model->setCapturedWindowNumber(0x600001);
    EXPECT_EQ(std::make_pair(engine.displayID.get(), engine.windowNumber.get()), std::make_pair(0u, int64_t{0x600001}));
    EXPECT_EQ(std::make_pair(model->capturedDisplayID(), model->capturedWindowNumber()),
              std::make_pair(0u, int64_t{0x600001}));
    EXPECT_EQ(displayChanges.count(), 1);
    EXPECT_EQ(windowChanges.count(), 1);

    model->setCapturedDisplayID(9);
    // The display is already 9 here. Assigning -1 afterwards must leave it so, and not reset it to
    // 0 as the choice of a real window does.
    model->setCapturedWindowNumber(-1); // as the source picker assigns a display
    EXPECT_EQ(std::make_pair(engine.displayID.get(), engine.windowNumber.get()), std::make_pair(9u, int64_t{-1}));
    EXPECT_EQ(std::make_pair(model->capturedDisplayID(), model->capturedWindowNumber()), std::make_pair(9u, int64_t{-1}));

    // The captured window closes: the engine clears its window number by itself.
    model->setCapturedWindowNumber(0x600002);
    int displayWrites = 0;
    // Writes are counted because the display is already 0 at this point: writing 0 back to the
    // engine would not show in a comparison of values.
    auto writes = engine.displayID.subscribe([&](const uint32_t&) { ++displayWrites; });
    engine.windowNumber.set(-1);
    EXPECT_EQ(model->capturedWindowNumber(), -1);
    EXPECT_EQ(model->capturedDisplayID(), 0u);
    EXPECT_EQ(displayWrites, 0);
    EXPECT_EQ(engine.displayID.get(), 0u);
}

TEST_F(MirroringEngineModelTest, EngineReportsFromOtherThreadsArePublishedOnTheMainLoop)
{
    auto model = makeModel();
    std::vector<std::thread::id> signalThreads;
    // A functor connected without a context object is called directly on the emitting thread, so
    // the recorded id tells where the model emitted the signal.
    QObject::connect(model.get(), &MirroringEngineModel::mirroringStateChanged,
                     [&] { signalThreads.push_back(std::this_thread::get_id()); });
    std::thread([&] {
        engine.state.set(MirroringEngineStateStarting);
        engine.state.set(MirroringEngineStateMirroring);
        engine.duration.set(12.5);
    }).join();
    // The worker has been joined and the engine already holds Mirroring and 12.5, but the model
    // must keep its old values until the main loop runs.
    EXPECT_EQ(model->mirroringState(), MirroringEngineStateIdle);
    EXPECT_EQ(model->mirroringDuration(), 0.0);
    loop.runPending();
    EXPECT_EQ(model->mirroringState(), MirroringEngineStateMirroring);
    EXPECT_EQ(model->mirroringDuration(), 12.5);
    // Both reports are read when they reach the main loop: the latest state, once.
    EXPECT_EQ(signalThreads, (std::vector<std::thread::id>{std::this_thread::get_id()}));

    // A late report never puts back a state the engine has left: the session stops on the
    // main loop while a worker's report of Mirroring still waits.
    std::thread([&] { engine.state.set(MirroringEngineStateMirroring); }).join();
    // The worker's report is still queued when the engine goes to Idle. Running the queue must
    // read the engine's present state; a report carrying its own value would bring Mirroring back.
    engine.state.set(MirroringEngineStateIdle);
    loop.runPending();
    EXPECT_EQ(model->mirroringState(), MirroringEngineStateIdle);
}

TEST_F(MirroringEngineModelTest, SoundSwitchIsStoredAndAppliedToARunningSession)
{
    defaults.setBool("enableAudio", true);
    auto model = makeModel();
    EXPECT_TRUE(model->isAudioEnabled());
    EXPECT_TRUE(model->isAudioDriverInstalled());

    // The model reaches the running session's sound through sessionSound(), which is null in the
    // fake until a test sets this.
    engine.sound = std::make_shared<modeltest::FakeEngine::Sound>();
    engine.state.set(MirroringEngineStateMirroring);
    model->setIsAudioEnabled(false);
    EXPECT_FALSE(defaults.boolForKey("enableAudio"));
    EXPECT_EQ(engine.sound->calls, (std::vector<std::string>{"stopAudioCapture", "restartAudio"}));

    engine.sound->calls.clear();
    // The fake only records calls, so stopAudioCapture has not changed this flag. It is cleared by
    // hand to make the next switch find a session that is not capturing.
    engine.sound->capturing = false;
    model->setIsAudioEnabled(true);
    EXPECT_TRUE(defaults.boolForKey("enableAudio"));
    EXPECT_EQ(engine.sound->calls, (std::vector<std::string>{"startAudioCapture", "restartAudio"}));

    // The same value again: no setting written, the session left alone.
    engine.sound->calls.clear();
    // The stored setting is changed behind the model's back, while the model itself still holds
    // true. If setting true again wrote anything, the stored value would turn true and the next
    // check would fail.
    defaults.setBool("enableAudio", false);
    model->setIsAudioEnabled(true);
    EXPECT_FALSE(defaults.boolForKey("enableAudio"));
    EXPECT_TRUE(engine.sound->calls.empty());

    // No running session: only the setting.
    engine.state.set(MirroringEngineStateStarting);
    // The session's sound object is still there, but the engine is only Starting, so the switch
    // must not touch it.
    model->setIsAudioEnabled(false);
    EXPECT_TRUE(engine.sound->calls.empty());

    drivers.installed = false;
    model->refreshAudioDriverInstalled();
    EXPECT_FALSE(model->isAudioDriverInstalled());
}

TEST_F(MirroringEngineModelTest, StartChecksTheSoundServerAndThePermissionToRecordSound)
{
    // Two devices are needed to see whether a start went through: Kitchen is current before each
    // case, and Living Room becomes current only if mirroring starts.
    const auto fire = tv("Living Room", "FireTV");
    const auto before = tv("Kitchen", "FireTV");
    detect({fire, before});
    struct Case {
        const char* what;
        bool sound;
        bool driver;
        Permission::Status status;
        bool grant;
        bool starts;
        // Expected in both the model and the stored defaults after the start attempt.
        bool soundAfter;
        int requests;
    };
    // Take "asked and refused": the status is NotDetermined, so one request goes out, the answer
    // is false, the engine is not started, Kitchen stays current and the sound setting is turned
    // off. Without a sound server the permission is not asked for at all, and mirroring starts
    // with the setting left on. The restricted and denied rows have grant set to true, so a
    // request made by mistake would show as a start as well as in the count.
    const Case cases[] = {
        {"sound off: no checks", false, false, Permission::Denied, false, true, false, 0},
        {"authorised", true, true, Permission::Authorized, false, true, true, 0},
        {"asked and granted", true, true, Permission::NotDetermined, true, true, true, 1},
        {"asked and refused", true, true, Permission::NotDetermined, false, false, false, 1},
        {"restricted", true, true, Permission::Restricted, true, false, false, 0},
        {"denied earlier", true, true, Permission::Denied, true, false, false, 0},
        {"no sound server: silence, no page", true, false, Permission::NotDetermined, true, true, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        manager->setCurrentDevice(before);
        engine.starts = 0;
        openedPages.clear();
        // Assigning a fresh value resets the request count in place; the address handed to each
        // model stays the same.
        permission = FakePermission();
        permission.status = c.status;
        permission.grant = c.grant;
        drivers.installed = c.driver;
        defaults.setBool("enableAudio", c.sound);
        // Made anew for each case, after the driver flag and the stored setting are in place, so
        // that it begins with the values of its own row.
        auto model = makeModel();

        model->startMirroring(fire);
        // The answer to a request comes on another thread, so the start it allows may need a turn
        // of the main loop before it can be checked.
        loop.runPending();
        EXPECT_EQ(engine.starts, c.starts ? 1 : 0);
        EXPECT_EQ(manager->currentDevice(), c.starts ? fire : before);
        EXPECT_EQ(model->isAudioEnabled(), c.soundAfter);
        EXPECT_EQ(defaults.boolForKey("enableAudio"), c.soundAfter);
        EXPECT_EQ(permission.requests, c.requests);
        EXPECT_EQ(model->isAudioDriverInstalled(), c.driver);
        EXPECT_EQ(openedPages, std::vector<std::string>{}) << "nothing is downloaded or installed";
    }
}

TEST_F(MirroringEngineModelTest, DisplaysAndWindowsAreListedAndNamed)
{
    // The output name is filled in on purpose: display 6 has no product name and must be listed as
    // "Unknown display", not as "HDMI-6".
    const auto display = [](uint32_t id, const std::string& product) {
        platform::DisplayInfo info;
        info.displayID = id;
        info.outputName = "HDMI-" + std::to_string(id);
        info.productName = product;
        return info;
    };
    displays = {display(5, "DELL U2720Q"), display(6, "")};
    const auto window = [](uint32_t id, uint32_t pid, const std::string& owner, const std::string& name,
                           uint32_t width = 400, uint32_t height = 300, int32_t layer = 0) {
        platform::WindowInfo info;
        info.windowID = id;
        info.processID = pid;
        info.ownerName = owner;
        info.name = name;
        info.width = width;
        info.height = height;
        info.layer = layer;
        return info;
    };
    // Windows 1 and 2 fall one pixel short of 100 in width or height, while 3 is exactly 100 by
    // 100 and stays. Window 4 goes as a second unnamed one, but 5 and 6 both stay although their
    // titles are equal. Window 7 is on layer 1, 8 has no owner name and 9 has process 0, so these
    // go too. That leaves 3, 5, 6 and 10.
    windows = {
        window(1, 10, "Narrow", "n", 99, 200),   window(2, 10, "Low", "l", 100, 99),
        window(3, 10, "Square", "", 100, 100),   window(4, 10, "Square", ""), // its second unnamed window
        window(5, 10, "Square", "Notes"),        window(6, 10, "Square", "Notes"),
        window(7, 11, "Palette", "p", 300, 300, 1), window(8, 12, "", "ownerless"),
        window(9, 0, "Pidless", "x"),            window(10, 13, "Other", ""),
    };
    windows[4].icon = platform::WindowIcon{1, 1, {0xff0000ff}};
    auto model = makeModel();

    ASSERT_EQ(model->availableDisplays().size(), 2u);
    EXPECT_EQ(model->availableDisplays()[0], (MirroringEngineModel::DisplayRecord{5, "DELL U2720Q"}));
    EXPECT_EQ(model->availableDisplays()[1], (MirroringEngineModel::DisplayRecord{6, "Unknown display"}));
    std::vector<std::pair<int64_t, std::string>> listed;
    for (const auto& record : model->availableWindows()) {
        listed.emplace_back(record.windowNumber, record.title.toStdString());
    }
    EXPECT_EQ(listed, (std::vector<std::pair<int64_t, std::string>>{
                          {3, "Square"}, {5, "Square - Notes"}, {6, "Square - Notes"}, {10, "Other"}}));
    // The indexes differ because windows 1, 2 and 4 are left out: the fifth window given, number
    // 5, is the second one listed.
    EXPECT_EQ(model->availableWindows()[1].icon, windows[4].icon);
    EXPECT_EQ(model->availableWindowList()[1].toMap().value("hasIcon").toBool(), true);

    // Display 77 and window 0x7777 are in neither list, which shows the names used when the
    // captured source cannot be found.
    const struct {
        uint32_t display;
        int64_t window;
        const char* name;
    } sources[] = {{5, -1, "DELL U2720Q"},      {6, -1, "Unknown display"}, {77, -1, "Unknown display"},
                   {0, 5, "Square - Notes"}, {0, 0x7777, "Application Window"}};
    for (const auto& s : sources) {
        model->setCapturedDisplayID(s.display);
        model->setCapturedWindowNumber(s.window);
        EXPECT_EQ(model->capturedSourceName().toStdString(), s.name);
        EXPECT_EQ(model->isCapturingDisplay(), s.window == -1);
    }

    // No display at all.
    displays.clear();
    model->refreshDisplays();
    // The last source above was window 0x7777, and no -1 is assigned here. The expected display
    // name therefore also shows that choosing a display ends window capture by itself.
    model->setCapturedDisplayID(5);
    EXPECT_TRUE(model->availableDisplays().empty());
    EXPECT_EQ(model->capturedSourceName().toStdString(), "Unknown display");
}

// On a Wayland desktop the portal chooses the screen in its own dialog and names none before:
// one display stands for that choice, whichever display the engine was given, and no window
// can be captured.
TEST_F(MirroringEngineModelTest, OnAWaylandDesktopThePortalsChoiceIsTheOnlyDisplayAndNoWindowIsListed)
{
    // This display has a product name, and the window below has an owner, a process and a size of
    // 400 by 400. Both would be listed by the ordinary rules, so only the portal flag can account
    // for their absence.
    platform::DisplayInfo xwayland;
    xwayland.displayID = 5;
    xwayland.productName = "XWAYLAND0";
    displays = {xwayland};
    platform::WindowInfo window;
    window.windowID = 3;
    window.processID = 10;
    window.ownerName = "xterm";
    window.width = window.height = 400;
    windows = {window};
    auto model = makeModel(true);
    model->setCapturedDisplayID(5);
    model->refreshDisplays();
    model->refreshWindows();
    ASSERT_EQ(model->availableDisplays().size(), 1u);
    EXPECT_EQ(model->availableDisplays()[0],
              (MirroringEngineModel::DisplayRecord{5, MirroringEngineModel::kPortalDisplayName}));
    EXPECT_TRUE(model->availableWindows().empty());
    EXPECT_EQ(model->capturedSourceName().toStdString(), MirroringEngineModel::kPortalDisplayName);
    // The engine's display may change (the main display of XWayland): the name stays.
    model->setCapturedDisplayID(0);
    // No display given to the model has the number 0, so a lookup by number would give "Unknown
    // display" here.
    EXPECT_EQ(model->capturedSourceName().toStdString(), MirroringEngineModel::kPortalDisplayName);
}

} // namespace
