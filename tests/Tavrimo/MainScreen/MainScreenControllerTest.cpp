// The main screen's controller over the real device manager and models, a fake engine and
// a file-playback model as QML reads it, on virtual time.
#include "Tavrimo/MainScreen/InstallHelpController.h"
#include "Tavrimo/MainScreen/MainScreenController.h"
#include "Tavrimo/models/DeviceManagerModel.h"
#include "Tavrimo/models/MirrorScreenModel.h"
#include "Tavrimo/models/MirroringEngineModel.h"
#include "Tavrimo/runtime/AppDelegateProtocol.h"
#include "Tavrimo/runtime/ScreenBinding.h"
#include "Tavrimo/runtime/UrlOpener.h"

#include "platform/AppDelegate.h"
#include "platform/UserDefaults.h"
#include "tests/Tavrimo/MainScreen/FilePlaybackDouble.h"
#include "tests/Tavrimo/MirrorScreen/MirrorScreenTestDoubles.h"
#include "tests/Tavrimo/models/ModelTestSupport.h"
#include "tests/support/OtherSystemNames.h"
#include "tests/support/TempDir.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

using mirrorscreentest::scriptedTV;
using modeltest::tv;

namespace {

// The text with the application's name for "%app".
std::string named(std::string text)
{
    const std::string name = platform::AppDelegate::applicationName();
    // The search goes on behind the inserted name, so a name that itself held "%app" could not
    // keep the loop going forever. In "Allow %app to share" the mark is found at 6, its 4
    // characters give way to the name, and the next search starts at 6 plus the name's length.
    for (size_t at = text.find("%app"); at != std::string::npos; at = text.find("%app", at + name.size())) {
        text.replace(at, 4, name);
    }
    return text;
}

// The updater as a test drives it: `available` is plain data that raises no signal by itself, so a
// test sets it first and then emits isUpdateAvailableChanged. `checks` counts how often the screen
// asked for an update check.
class UpdateDelegate final : public AppDelegateProtocol {
public:
    bool isUpdateAvailable() const override { return available; }
    bool hasUpdater() const override { return true; }
    void checkForUpdates() override { ++checks; }
    void quit() override {}
    bool available = false;
    int checks = 0;
};

// Joins the real models to fakes and holds the screen under test. The models are built once, in
// the constructor; the controller comes later, from show(), so a test can first set the switches,
// stored defaults and TVs that the appearance is to find. Callbacks into the environment write to
// counters and `logLines`, which tests read back.
class MainScreenControllerTest : public modeltest::DeviceLayerTest {
protected:
    MainScreenControllerTest()
    {
        // Both setters hand a pointer to a member of this fixture to state shared by the whole
        // process. The destructor has to take them back, or the next test would find pointers to
        // destroyed objects.
        UrlOpener::setShared(&opener);
        AppDelegateProtocol::setCurrent(&delegate);
        auto engineEnvironment = engineModelEnvironment(drivers, defaults);
        engineEnvironment.displays = [this] {
            // Counting the reads lets a test see that an appearance loaded the lists again,
            // although the list returned is the same one each time.
            ++displayReads;
            return std::vector<platform::DisplayInfo>{{1, "HDMI-1", "Big Screen"}};
        };
        engineEnvironment.windows = [] { return std::vector<platform::WindowInfo>{}; };
        engineModel = std::make_unique<MirroringEngineModel>(std::move(engineEnvironment));
        deviceModel = std::make_unique<DeviceManagerModel>(DeviceManagerModel::Environment{&loop, manager.get(), &layer});
        mirrorModel = std::make_unique<MirrorScreenModel>(
            MirrorScreenModel::Environment{&loop, &layer, manager.get(), &engine, &center});
    }
    ~MainScreenControllerTest() override
    {
        // The controller goes first, while the models, the opener and the delegate it works with
        // still exist. After that the shared pointers are cleared, before the members they point
        // to are destroyed.
        controller.reset();
        AppDelegateProtocol::setCurrent(nullptr);
        UrlOpener::setShared(nullptr);
    }

    // The main screen comes on screen with the environment as set.
    MainScreenController& show()
    {
        MainScreenController::Environment environment;
        environment.mainLoop = &loop;
        environment.deviceModel = deviceModel.get();
        environment.engineModel = engineModel.get();
        environment.mirrorScreenModel = mirrorModel.get();
        environment.playModel = &playModel;
        // The manager is handed over as a plain pointer, so `withManager` takes effect at the next
        // show(). The manager itself stays alive either way, and current() goes on reading it even
        // when the controller has none.
        environment.deviceManager = withManager ? manager.get() : nullptr;
        // The engine is looked up through this function at each use, so a test can flip
        // `withEngine` under a live controller and the next lookup returns null.
        // `screenCastPortal` below works the same way.
        environment.engine = [this]() -> MirroringSessionControl* { return withEngine ? &sessionControl : nullptr; };
        environment.notificationCenter = &center;
        environment.userDefaults = &defaults;
        environment.reloadDevices = [this] { ++reloads; };
        environment.checkForBulletin = [this](ScreenBinding* screen) {
            // Besides counting, the hook checks that the controller passes on the very screen it
            // was given by setScreen().
            EXPECT_EQ(screen, &binding);
            ++bulletinChecks;
        };
        environment.log = [this](const std::string& line) { logLines.push_back(line); };
        environment.usesScreenCastPortal = [this] { return screenCastPortal; };
        // The new controller is built before the assignment destroys the old one, so for a moment
        // both exist. A reference returned by an earlier show() is dead from here on.
        controller = std::make_unique<MainScreenController>(std::move(environment), nullptr);
        // The screen is set before the appearance because the bulletin check may run within it and
        // expects this binding.
        controller->setScreen(&binding);
        controller->appeared();
        // Drains what the construction and the appearance queued on the virtual main loop, so the
        // caller sees a settled screen.
        loop.runPending();
        return *controller;
    }

    void detectAndPublish(std::vector<modeltest::Device> devices)
    {
        // Detection alone is not enough: the loop has to run before the models and the screen have
        // taken in the new list. The vector is the whole list, so a TV left out of it counts as
        // gone.
        detect(std::move(devices));
        loop.runPending();
    }
    void engineState(MirroringEngineState state)
    {
        engine.state.set(state);
        loop.runPending();
    }
    // Posts on another thread, as the engine and the renderer do; the main loop then runs.
    void postFromWorker(const std::string& name, nlohmann::json userInfo)
    {
        // The lambda captures `name` and `userInfo` by reference, which holds because the thread
        // is joined before this method returns. Joining before the loop runs also fixes the order:
        // the post is complete first, and what it queued for the main thread runs afterwards.
        std::thread worker([&] { center.post(platform::Notification{name, nullptr, std::move(userInfo)}); });
        worker.join();
        loop.runPending();
    }
    std::string current() const
    {
        const auto device = manager->currentDevice();
        // No current TV and a current TV without a name both read as "", so tests compare against
        // "" for "nothing chosen".
        return device ? device->friendlyName().value_or("") : "";
    }

    // Members are initialised in the order they are declared, and `defaults` takes its path from
    // `folder`, so the folder has to stand first. Destruction runs the other way round, which
    // keeps the fakes alive longer than the models and the controller declared below them.
    tavtest::TempDir folder;
    platform::UserDefaults defaults{folder / "defaults.json"};
    platform::NotificationCenter center;
    modeltest::FakeAudioDrivers drivers;
    modeltest::RecordingOpener opener;
    UpdateDelegate delegate;
    mainscreentest::FilePlaybackDouble playModel;
    ScreenBinding binding;
    std::unique_ptr<MirroringEngineModel> engineModel;
    std::unique_ptr<DeviceManagerModel> deviceModel;
    std::unique_ptr<MirrorScreenModel> mirrorModel;
    std::unique_ptr<MainScreenController> controller;
    // The switches do not act at the same moment: `withManager` is read when show() builds the
    // environment, while `withEngine` and `screenCastPortal` are read whenever the controller
    // asks.
    bool withManager = true;
    bool withEngine = true;
    bool screenCastPortal = false;
    int reloads = 0;
    int bulletinChecks = 0;
    int displayReads = 0;
    std::vector<std::string> logLines;
};

// A lone "ROKU" is neither a supported device nor an automatic choice. The first "FireTV" is
// chosen, and a supported TV found afterwards must not take its place, even though it sorts ahead
// in the menu.
TEST_F(MainScreenControllerTest, TheFirstFireTVBecomesCurrentAndOnlyItsRowIsChecked)
{
    auto& screen = show();
    detectAndPublish({tv("Roku", "ROKU")});
    EXPECT_FALSE(screen.hasSupportedDevices());
    EXPECT_EQ(current(), "");

    auto living = tv("Living Room", "FireTV");
    detectAndPublish({tv("Roku", "ROKU"), living});
    EXPECT_EQ(current(), "Living Room");
    // Listed before it, a second Fire TV changes nothing.
    detectAndPublish({tv("Roku", "ROKU"), living, tv("Bedroom", "FIRETVDIAL")});
    EXPECT_EQ(current(), "Living Room");

    std::vector<std::string> rows;
    for (const QVariant& entry : screen.deviceMenu()) {
        const QVariantMap item = entry.toMap();
        // Flattens a menu entry into one string: kind, colon, title, then "*" when checked and "@"
        // with the alias when the entry has one. A checked TV reads "device:Living Room*" and a TV
        // of the second group "other:Roku@ROKU".
        rows.push_back((item["kind"].toString() + ":" + item["title"].toString() +
                        (item["checked"].toBool() ? "*" : "") + (item.contains("alias") ? "@" + item["alias"].toString() : ""))
                           .toStdString());
    }
    // The TVs were detected as Roku, Living Room, Bedroom. The menu lists the two supported ones
    // first, ordered by name, then a separator and a header, then the rest. Just one row carries
    // the "*".
    EXPECT_EQ(rows, (std::vector<std::string>{"device:Bedroom", "device:Living Room*", "separator:", "header:Other TVs:",
                                              "other:Roku@ROKU"}));
    EXPECT_EQ(screen.currentDeviceTitle(), QStringLiteral("Living Room"));
}

TEST_F(MainScreenControllerTest, NoChoiceWithoutADeviceManagerOrWhileAHelpViewIsUp)
{
    withManager = false;
    auto& screen = show();
    detectAndPublish({tv("Living Room", "FireTV")});
    // An explicit choice has no effect either when the controller has no manager. The next check
    // reads the fixture's own manager, so a change made by any route would show.
    screen.selectDevice(layer.devices.front());
    EXPECT_EQ(current(), "");
    controller.reset();

    withManager = true;
    auto& again = show();
    // The help view is raised before the TV is detected, so the detection arrives while the main
    // content is away. Lowering the view later has to make up for the missed choice.
    again.setShowInstallNativePlayer(true);
    detectAndPublish({tv("Bedroom", "FireTV")});
    EXPECT_EQ(current(), "") << "the automatic choice belongs to the main content";
    again.setShowInstallNativePlayer(false);
    loop.runPending();
    EXPECT_EQ(current(), "Bedroom") << "the main content came back and chose";
}

TEST_F(MainScreenControllerTest, AChoiceDuringASessionWaitsForTheStopAndTheLastOneWins)
{
    auto& screen = show();
    auto living = tv("Living Room", "FireTV");
    auto bedroom = tv("Bedroom", "FireTV");
    auto kitchen = tv("Kitchen", "FireTV");
    // Detected alone first, so that Living Room is the current TV before the two others are known.
    detectAndPublish({living});
    detectAndPublish({living, bedroom, kitchen});
    ASSERT_EQ(current(), "Living Room");

    engineState(MirroringEngineStateMirroring);
    screen.selectDevice(bedroom);
    screen.selectDevice(kitchen);
    loop.runPending();
    // Both choices asked the engine to stop, yet neither changed the current TV. The later one
    // replaces the earlier as the pending choice, which is why Bedroom never becomes current
    // below.
    EXPECT_EQ(sessionControl.stops, 2);
    EXPECT_EQ(current(), "Living Room") << "not before the engine has stopped";
    engineState(MirroringEngineStateIdle);
    // Takes the stop's completion out of the fake and leaves null behind, so it can run once, at
    // the moment the test picks. The state is already idle by then, as it would be when a real
    // stop reports its end.
    auto completion = std::exchange(sessionControl.completion, nullptr);
    ASSERT_TRUE(completion);
    // Called outside the loop on purpose: the completion may only queue the change, so Living Room
    // has to remain current until runPending().
    completion();
    EXPECT_EQ(current(), "Living Room") << "the choice is queued once more";
    loop.runPending();
    EXPECT_EQ(current(), "Kitchen");

    // Idle: at once, without a stop; no engine: at once too.
    screen.selectDevice(bedroom);
    // No loop run stands between the choice and this check, so with an idle engine the change has
    // to happen within the call itself.
    EXPECT_EQ(current(), "Bedroom");
    withEngine = false;
    // The state says mirroring, but the environment now returns no session control. There is
    // nothing to stop, so the choice takes effect at once and the stop count stays at 2.
    engineState(MirroringEngineStateMirroring);
    screen.selectDevice(living);
    EXPECT_EQ(current(), "Living Room");
    EXPECT_EQ(sessionControl.stops, 2);
}

TEST_F(MainScreenControllerTest, BrandPagesByAlias)
{
    auto& screen = show();
    struct Case {
        const char* alias;
        const char* page; // nullptr: nothing opens
    };
    // The alias is matched exactly, letter case included: "ROKU" opens a page and "roku" does not.
    // Two aliases may share a page, as the first two rows show, and an unlisted or empty alias
    // opens nothing.
    const Case cases[] = {
        {"ROKU_Manual", "https://www.korvane.tv/mirror/roku/"},
        {"ROKU", "https://www.korvane.tv/mirror/roku/"},
        {"SamsungTV", "https://www.korvane.tv/mirror/samsung-tv/"},
        {"CAST", "https://www.korvane.tv/mirror/chromecast/"},
        {"ToshibaTV", "https://www.korvane.tv/mirror/toshiba-tv/"},
        {"DIAL", nullptr},
        {"", nullptr},
        {"roku", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alias);
        // Cleared for each case, since the opener collects pages and an earlier case's page would
        // otherwise be compared too.
        opener.pages.clear();
        screen.openBrandHelpPage(QString::fromLatin1(c.alias));
        EXPECT_EQ(opener.pages, c.page ? std::vector<std::string>{c.page} : std::vector<std::string>{});
        EXPECT_EQ(current(), "");
    }
}

TEST_F(MainScreenControllerTest, TheModeIsReadOnEveryAppearanceAndWrittenAtOnce)
{
    struct Case {
        const char* name;
        std::optional<int64_t> stored;
        int mode;
    };
    // Only a stored 1 selects file playback. A stored 0, an unlisted value such as 2 and a missing
    // key all give the mirror mode.
    const Case cases[] = {{"1", 1, MainScreenController::PlayVideoFile},
                          {"0", 0, MainScreenController::MirrorScreen},
                          {"2", 2, MainScreenController::MirrorScreen},
                          {"none", std::nullopt, MainScreenController::MirrorScreen}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.stored) {
            defaults.setInteger(MainScreenController::kActionModeKey, *c.stored);
        } else {
            // Removes what the case before it stored; without this the "none" case would read the
            // 2 left over from its predecessor.
            defaults.removeObjectForKey(MainScreenController::kActionModeKey);
        }
        EXPECT_EQ(show().actionMode(), c.mode);
    }
    controller->setActionMode(MainScreenController::PlayVideoFile);
    // Read back without running the loop, so the setter has to write the default within the call.
    EXPECT_EQ(defaults.integerForKey(MainScreenController::kActionModeKey), 1);

    // Leaving a help view runs the appearance again: the lists and the stored mode are read.
    controller->setShowRokuLimitedInstructions(true);
    // The stored mode changes behind the controller's back while the help view is up. Its own
    // value is still 1, so the mirror mode seen after the view closes can only have come from
    // reading the defaults again.
    defaults.setInteger(MainScreenController::kActionModeKey, 0);
    const int reads = displayReads;
    controller->setShowRokuLimitedInstructions(false);
    EXPECT_EQ(controller->actionMode(), MainScreenController::MirrorScreen);
    // Exactly one more read: closing the help runs the appearance once, not twice.
    EXPECT_EQ(displayReads, reads + 1);
    // So does the panel shown again with the main screen.
    defaults.setInteger(MainScreenController::kActionModeKey, 1);
    Q_EMIT binding.shownAgain();
    EXPECT_EQ(controller->actionMode(), MainScreenController::PlayVideoFile);
}

TEST_F(MainScreenControllerTest, TheBulletinIsCheckedOnlyWhileIdleAndNoFilePlays)
{
    struct Case {
        const char* name;
        bool engine;
        MirroringEngineState state;
        bool playing;
        int checks;
    };
    // The check needs all three conditions: an engine, the idle state and no file playing. Each of
    // the other rows breaks one of them and expects no check.
    const Case cases[] = {
        {"idle", true, MirroringEngineStateIdle, false, 1},
        {"mirroring", true, MirroringEngineStateMirroring, false, 0},
        {"stopping", true, MirroringEngineStateStopping, false, 0},
        {"file playing", true, MirroringEngineStateIdle, true, 0},
        {"no engine", false, MirroringEngineStateIdle, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        withEngine = c.engine;
        engineState(c.state);
        // This property has no change signal, so the flag has to be set before the appearance that
        // reads it.
        playModel.playing = c.playing;
        // Reset after the state change, because the controller of the case before is still alive
        // while the engine's state is set. The count then covers this case's show() alone.
        bulletinChecks = 0;
        show();
        EXPECT_EQ(bulletinChecks, c.checks);
    }
}

TEST_F(MainScreenControllerTest, TheStatusLineIsTheSessionsElseTheFilesAndTheUpdateLinkFollowsTheFlag)
{
    auto& screen = show();
    EXPECT_FALSE(screen.hasStatusLine());
    playModel.setStatus(QStringLiteral("Playing file at Living Room"));
    EXPECT_EQ(screen.statusLine(), QStringLiteral("Playing file at Living Room"));

    detectAndPublish({tv("Living Room", "FireTV")});
    // 65 seconds are 1 minute and 5 seconds, shown below as 00:01:05.
    engine.duration.set(65);
    engineState(MirroringEngineStateMirroring);
    // The file's status text is still set and the mode is now file playback, yet the session's
    // line has to win: the order depends on whether a session runs, not on the mode.
    screen.setActionMode(MainScreenController::PlayVideoFile);
    EXPECT_EQ(screen.statusLine(), QStringLiteral("Mirroring : Living Room (00:01:05)"));

    EXPECT_FALSE(screen.isUpdateAvailable());
    // The flag is changed before the signal, so a listener that asks the delegate again on the
    // signal gets the new value.
    delegate.available = true;
    Q_EMIT delegate.isUpdateAvailableChanged(true);
    EXPECT_TRUE(screen.isUpdateAvailable());
    screen.showUpdate();
    EXPECT_EQ(delegate.checks, 1);
    delegate.available = false;
    Q_EMIT delegate.isUpdateAvailableChanged(false);
    EXPECT_FALSE(screen.isUpdateAvailable());
}

TEST_F(MainScreenControllerTest, TheFileModelsPromptsOpenTheHelpsAndAreLowered)
{
    auto& screen = show();
    // The property is bound to a member with a NOTIFY signal, so writing it through setProperty()
    // emits the signal when the value changes. Assigning the member directly would emit nothing
    // and the controller would not hear of it.
    playModel.setProperty("showInstallNativePlayer", true);
    EXPECT_EQ(screen.content(), MainScreenController::InstallHelp);
    // The controller lowers the model's flag once it has opened the help. Left raised, the next
    // prompt would change no value and so send no signal.
    EXPECT_FALSE(playModel.property("showInstallNativePlayer").toBool());
    // While the help is up the main content hears nothing.
    playModel.setProperty("showRokuLimitedInstructions", true);
    EXPECT_EQ(screen.content(), MainScreenController::InstallHelp);
    EXPECT_TRUE(playModel.property("showRokuLimitedInstructions").toBool());

    screen.setShowInstallNativePlayer(false);
    // The flag raised during the help is still true, and writing true again would emit nothing. It
    // has to go down first so that the next line is a change the controller can hear.
    playModel.setProperty("showRokuLimitedInstructions", false);
    playModel.setProperty("showRokuLimitedInstructions", true);
    EXPECT_EQ(screen.content(), MainScreenController::RokuWalkthrough);
    EXPECT_FALSE(playModel.property("showRokuLimitedInstructions").toBool());
    // Both raised: the walkthrough shows first.
    screen.setShowInstallNativePlayer(true);
    EXPECT_EQ(screen.content(), MainScreenController::RokuWalkthrough);
}

// The engine's error codes, posted on a worker thread.
TEST_F(MainScreenControllerTest, EngineErrorsBecomeTheirAlerts)
{
    const std::string warning = "WARNING: MirroringEngine error without any code";
    const std::string line106 = "MirroringEngine ERROR with code 106. Show the Screen Recording permission request.";
    struct Case {
        const char* name;
        nlohmann::json userInfo;
        bool withTV;
        int alert; // 0: none
        const char* title;
        const char* messageStart;
        std::vector<std::string> log;
    };
    // Codes 101 and 102 share an alert, 103, 104 and 106 have their own, and 105 and 107 raise
    // none and log nothing. A numeric code may be a decimal, so 102.0 counts as 102, while a
    // string, another key or no user info at all gives just the warning line.
    const std::vector<Case> cases = {
        {"101", {{"ErrorCode", 101}}, true, 1, "Failed playback at Living Room.", "Please try again.", {}},
        {"102", {{"ErrorCode", 102}}, true, 1, "Failed playback at Living Room.", "Please try again.", {}},
        {"103", {{"ErrorCode", 103}}, true, 2, "Failed playback at Living Room.",
         "It looks like the TV cannot reach the application.", {}},
        {"104 without TV", {{"ErrorCode", 104}}, false, 3, "Failed playback at <no device>.",
         "The connection between your computer and your TV failed.", {}},
        {"106", {{"ErrorCode", 106}}, true, 4, "Allow %app to share your screen to TV",
         "%app could not read the screen. Run it in an X11 session", {line106}},
        {"105", {{"ErrorCode", 105}}, true, 0, "", "", {}},
        {"107", {{"ErrorCode", 107}}, true, 0, "", "", {}},
        {"a decimal code", {{"ErrorCode", 102.0}}, true, 1, "Failed playback at Living Room.", "Please try again.", {}},
        {"no user info", nlohmann::json(), true, 0, "", "", {warning}},
        {"no code", {{"Other", 1}}, true, 0, "", "", {warning}},
        {"a string code", {{"ErrorCode", "102"}}, true, 0, "", "", {warning}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With a Fire TV found, the screen makes it current.
        detectAndPublish(c.withTV ? std::vector<modeltest::Device>{tv("Living Room", "FireTV")}
                                  : std::vector<modeltest::Device>{});
        // Drops the TV left by the case before, so that the appearance chooses afresh from the
        // list just published. With an empty list nothing is chosen and the title reads "<no
        // device>".
        manager->setCurrentDevice(nullptr);
        auto& screen = show();
        // Cleared after the appearance, so the comparison below covers just the lines the error
        // caused.
        logLines.clear();
        postFromWorker(MainScreenController::kEngineErrorNotification, c.userInfo);
        EXPECT_EQ(screen.mirroringErrorAlertId(), c.alert);
        EXPECT_EQ(screen.errorAlertTitle().toStdString(), named(c.title));
        // Compares the opening of the message. The length is taken after "%app" has been replaced,
        // because the name may be longer or shorter than the mark's 4 characters.
        EXPECT_EQ(screen.errorAlertMessage().left(int(named(c.messageStart).size())).toStdString(),
                  named(c.messageStart));
        EXPECT_EQ(logLines, c.log);
    }
}

// The start decision's receiver never started on the TV: the screen shows the alert of a
// playback that failed (the engine's 101 and 102), naming the TV; OK closes it.
TEST_F(MainScreenControllerTest, AReceiverThatDidNotStartShowsTheStartFailureAlert)
{
    // The receiver is installed but not ready, and starting it fails. That leads the decision past
    // the installation help and into the launch that ends in the alert.
    auto fire = scriptedTV("Living Room", "FireTV");
    fire->receiverExists = true;
    fire->installed = true;
    fire->ready = false;
    fire->launched = false;
    detectAndPublish({fire});
    auto& screen = show();
    StartDecision::Environment environment;
    environment.mainLoop = &loop;
    environment.deviceManager = manager.get();
    environment.deviceModel = deviceModel.get();
    environment.startMirroring = [](const StartDecision::Device&) { ADD_FAILURE() << "a session started"; };
    // The decision's own log is dropped, so the line expected in `logLines` below has to come
    // through the screen.
    environment.log = [](const std::string&) {};
    StartDecision decision(std::move(environment), nullptr);
    screen.setStartDecision(&decision);
    logLines.clear();

    decision.startDecision(fire);
    // The TV's answers arrive outside the main loop and queue work on it, and that work may ask
    // further questions. So each round waits for the answers and then runs the loop, until a round
    // finds nothing left to run.
    do {
        StartDecision::waitForDeviceQuestions();
    } while (loop.runPending() > 0);
    EXPECT_EQ(fire->launches, 1);
    EXPECT_EQ(screen.mirroringErrorAlertId(), MirroringErrorAlert::PlaybackFailed);
    EXPECT_EQ(screen.errorAlertTitle().toStdString(), "Failed playback at Living Room.");
    EXPECT_TRUE(screen.errorAlertMessage().startsWith(QStringLiteral("Please try again.")));
    EXPECT_EQ(screen.errorAlertButtons(), QStringList{QStringLiteral("OK")});
    EXPECT_EQ(logLines, std::vector<std::string>{"The receiver application on Living Room did not start. Show the "
                                                 "start failure alert."});
    screen.errorAlertButtonPressed(0);
    EXPECT_EQ(screen.mirroringErrorAlertId(), 0);
    EXPECT_TRUE(opener.pages.empty());
    // `decision` is local and ends with this test, before the fixture destroys the controller, so
    // the screen has to let go of it here.
    screen.setStartDecision(nullptr);
}

TEST_F(MainScreenControllerTest, TheLinuxTextsOfTheNetworkAndScreenAlerts)
{
    auto& screen = show();
    postFromWorker(MainScreenController::kEngineErrorNotification, {{"ErrorCode", 103}});
    const std::string network = screen.errorAlertMessage().toStdString();
    EXPECT_NE(network.find(named("Please also check your firewall (for example ufw or firewalld): allow %app incoming "
                                 "connections from your local network on TCP ports 8080 to 8090. Quit the application "
                                 "and launch it again.\n\nSometimes it helps")),
              std::string::npos)
        << network;
    EXPECT_EQ(network.find("System Preferences"), std::string::npos);
    EXPECT_EQ(screen.errorAlertButtons(), QStringList{QStringLiteral("OK")});

    // A second error replaces the alert; its buttons: OK, and the tutorial page.
    postFromWorker(MainScreenController::kEngineErrorNotification, {{"ErrorCode", 106}});
    EXPECT_EQ(screen.errorAlertMessage().toStdString(),
              named("%app could not read the screen. Run it in an X11 session (native Wayland is not supported), then "
                    "quit the app and run it again."));
    EXPECT_EQ(screen.errorAlertButtons(), (QStringList{QStringLiteral("OK"), QStringLiteral("Watch Tutorial")}));
    // Buttons are addressed by their place in the list: 0 is "OK" and 1 is "Watch Tutorial".
    // Either closes the alert, and the second also opens the page.
    screen.errorAlertButtonPressed(1);
    EXPECT_EQ(screen.mirroringErrorAlertId(), 0);
    EXPECT_EQ(opener.pages, std::vector<std::string>{MirroringErrorAlert::kScreenRecordingTutorialPage});

    // On a Wayland desktop the screen is the screen-cast portal's to share.
    screenCastPortal = true;
    postFromWorker(MainScreenController::kEngineErrorNotification, {{"ErrorCode", 106}});
    EXPECT_EQ(screen.errorAlertMessage().toStdString(),
              named("Your desktop did not let %app share the screen, or stopped sharing it. Start mirroring again and "
                    "choose the screen to share in your desktop's screen-sharing dialog (the mirror screen's \"Grant "
                    "Permission\" opens it)."));
    EXPECT_EQ(screen.errorAlertTitle().toStdString(), named("Allow %app to share your screen to TV"));
}

// Every alert the engine's codes can raise, the mode switch and the update link: each text
// speaks of the computer, none of another system, and installs nothing on it.
TEST_F(MainScreenControllerTest, NoAlertModeTitleOrUpdateLinkNamesAnotherSystemOrAnInstallation)
{
    EXPECT_EQ(MainScreenController::actionModeTitles(),
              (QStringList{QStringLiteral("Mirror Screen"), QStringLiteral("Play Video File")}));
    QStringList fixed = MainScreenController::actionModeTitles();
    fixed << MainScreenController::updateLinkText();
    for (const QString& text : fixed) {
        EXPECT_EQ(tavtest::unfitScreenTextIn(text.toStdString()), std::nullopt) << text.toStdString();
    }
    auto& screen = show();
    int shown = 0;
    // The range reaches beyond the known codes on both sides, so a code that gained an alert would
    // have its texts checked too. The count after the loop keeps the test from passing merely
    // because everything was skipped.
    for (int code = 100; code <= 110; ++code) {
        postFromWorker(MainScreenController::kEngineErrorNotification, {{"ErrorCode", code}});
        if (screen.mirroringErrorAlertId() == 0) {
            continue;
        }
        ++shown;
        QStringList texts = screen.errorAlertButtons();
        texts << screen.errorAlertTitle() << screen.errorAlertMessage();
        for (const QString& text : texts) {
            EXPECT_EQ(tavtest::unfitScreenTextIn(text.toStdString()), std::nullopt) << code << ": " << text.toStdString();
        }
        // Closes the alert before the next code. Otherwise 105, which raises none, would still see
        // the alert of 104 and be counted.
        screen.errorAlertButtonPressed(0);
    }
    EXPECT_EQ(shown, 5) << "101 to 104 and 106";
    postFromWorker(MainScreenController::kEngineErrorNotification, {{"ErrorCode", 101}});
    EXPECT_TRUE(screen.errorAlertMessage().startsWith(
        QStringLiteral("Please try again. If mirroring still does not work, please restart your computer, TV, and the "
                       "network router.")));
    postFromWorker(MainScreenController::kEngineErrorNotification, {{"ErrorCode", 104}});
    const std::string connection = screen.errorAlertMessage().toStdString();
    for (const char* phrase : {"The connection between your computer and your TV failed.",
                               "make sure that your computer, TV, and router are all located in the same room.",
                               "  2. Restart your computer, router and TV."}) {
        EXPECT_NE(connection.find(phrase), std::string::npos) << phrase;
    }
    // The check itself catches what it is for.
    EXPECT_EQ(tavtest::otherSystemNameIn("Mirror Mac Screen"), std::optional<std::string>("Mac"));
    EXPECT_EQ(tavtest::otherSystemNameIn("Open System Preferences"), std::optional<std::string>("System Preferences"));
    EXPECT_EQ(tavtest::otherSystemNameIn("restart your Mac, TV"), std::optional<std::string>("Mac"));
    // Phones and tablets may be named, since such a question does not speak of the user's
    // computer. The plain word "app" is let through as well.
    EXPECT_EQ(tavtest::otherSystemNameIn("Do you have an iPhone or iPad?"), std::nullopt);
    EXPECT_EQ(tavtest::otherSystemNameIn("Choose which display or app to mirror"), std::nullopt);
    // The check returns the word as it was written, so "install" and "Install" are different
    // results. Installing something on the TV or through the browser passes, as the last two lines
    // show.
    EXPECT_EQ(tavtest::unfitScreenTextIn("Update available — click to install"), std::optional<std::string>("install"));
    EXPECT_EQ(tavtest::unfitScreenTextIn("Install Update"), std::optional<std::string>("Install"));
    EXPECT_EQ(tavtest::unfitScreenTextIn("Please install the audio driver"), std::optional<std::string>("install"));
    EXPECT_EQ(tavtest::unfitScreenTextIn("Please install our player app \"KorvaneTV\" on your TV."), std::nullopt);
    EXPECT_EQ(tavtest::unfitScreenTextIn("Install in Browser"), std::nullopt);
}

TEST_F(MainScreenControllerTest, NotificationsPostedWhileAHelpViewIsUpAreNeverShown)
{
    auto& screen = show();
    screen.setShowInstallNativePlayer(true);
    // Posted and delivered while the main content is away. Closing the help must not bring them up
    // late, and the refusal must not have reloaded the devices either.
    postFromWorker(MainScreenController::kEngineErrorNotification, {{"ErrorCode", 102}});
    postFromWorker(MainScreenController::kUnauthorizedNotification, {{"ErrorCode", 401}});
    screen.setShowInstallNativePlayer(false);
    loop.runPending();
    EXPECT_EQ(screen.mirroringErrorAlertId(), 0);
    EXPECT_FALSE(screen.showConnectionDeniedAlert());
    EXPECT_EQ(reloads, 0);

    // Nor once the view has gone.
    screen.disappeared();
    postFromWorker(MainScreenController::kEngineErrorNotification, {{"ErrorCode", 102}});
    EXPECT_EQ(screen.mirroringErrorAlertId(), 0);
}

TEST_F(MainScreenControllerTest, ARefusalIsShownOncePerSamsungSelection)
{
    auto& screen = show();
    // The "Y2013" mark in the last argument decides which settings path the refusal's message
    // names further down.
    auto samsung = tv("Samsung", "SamsungTV", KRVNMediaRendererTypeUPnP, std::nullopt, "Y2013_TV");
    screen.selectDevice(samsung);
    EXPECT_EQ(logLines, std::vector<std::string>{"Choose the TV \"Samsung\" (SamsungTV)"});
    logLines.clear();
    // Raised by hand so that the refusal can be seen to take it down: the request to allow the
    // connection and its denial must not show together.
    screen.setIsShowingAllowConnectionAlert(true);

    postFromWorker(MainScreenController::kUnauthorizedNotification, {{"ErrorCode", 705}});
    EXPECT_FALSE(screen.showConnectionDeniedAlert()) << "705 is ignored";
    EXPECT_TRUE(logLines.empty());

    const nlohmann::json refusal = {{"ErrorCode", 401}, {"DeviceFriendlyName", "Samsung"}};
    // The same refusal is posted twice. The first shows the alert and reloads the devices; the
    // second adds just the "already shown" line, so the reload count stays at 1.
    postFromWorker(MainScreenController::kUnauthorizedNotification, refusal);
    postFromWorker(MainScreenController::kUnauthorizedNotification, refusal);
    EXPECT_TRUE(screen.showConnectionDeniedAlert());
    EXPECT_FALSE(screen.isShowingAllowConnectionAlert());
    EXPECT_EQ(reloads, 1);
    EXPECT_EQ(logLines, (std::vector<std::string>{"Denied/ Closed connection on the device [Samsung]",
                                                  "Denied notification already shown. Ignore!"}));
    EXPECT_TRUE(screen.connectionDeniedMessage().contains(
        QStringLiteral("go to 'Settings > Network > AllShare Settings > Content Sharing', select")));
    screen.continueConnectionDenied();
    EXPECT_FALSE(screen.showConnectionDeniedAlert());

    // Choosing a Samsung TV again re-arms the alert; a user info without a name still shows it.
    screen.selectDevice(samsung);
    logLines.clear();
    postFromWorker(MainScreenController::kUnauthorizedNotification, {{"ErrorCode", 401}});
    EXPECT_TRUE(screen.showConnectionDeniedAlert());
    EXPECT_EQ(logLines, std::vector<std::string>{"Denied/ Closed connection on the device []"});
    EXPECT_EQ(reloads, 2);
}

TEST(MainScreenSettingsPath, ChosenByTheSamsungTVsYearMark)
{
    struct Case {
        std::optional<std::string> productCap;
        const char* path;
    };
    // The year mark is looked for within the text, so "Y2013,TIZEN" counts as 2013. With two marks
    // the earlier year decides: "Y2014 Y2016" gives the 2014 path. A text without a listed year,
    // even an empty one, gets the general path, while no text at all gives an empty path.
    const Case cases[] = {
        {"Y2012", "Network > AllShare Settings > Content Sharing"},
        {"Y2013,TIZEN", "Network > AllShare Settings > Content Sharing"},
        {"Y2014", "Network > Multimedia Device Settings"},
        {"Y2015", "Network > Multimedia Device Manager"},
        {"Y2016", "Network > Expert Settings > Mobile Device Manager > Mobile Device List"},
        {"Y2014 Y2016", "Network > Multimedia Device Settings"},
        {"Y2018", "General > External Device Manager > Device Connection Manager > Device List"},
        {"", "General > External Device Manager > Device Connection Manager > Device List"},
        {std::nullopt, ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MainScreenController::settingsPath(c.productCap).toStdString(), c.path) << c.productCap.value_or("nil");
    }
}

// --- The installation help and the Roku walkthrough ---

TEST_F(MainScreenControllerTest, TheInstallationHelpsTextsAndRequestByTV)
{
    const std::string fireTitle = "Install the KorvaneTV Receiver App on your FireTV device";
    const std::string appTitle = "Please install our player app \"KorvaneTV\" on your TV.";
    struct Case {
        const char* alias;
        std::optional<std::string> productCap;
        std::string title;
        const char* messageStart;
        bool browser;
        int requests;
    };
    // The last number tells how many installation requests the TV should receive. A "SamsungTV"
    // marked Y2018 gets none, since its message sends the user to the TV's store; with Y2017, or
    // without a mark, the page is requested. "SamsungTVNative" is asked even with Y2018.
    const Case cases[] = {
        {"FireTV", std::nullopt, fireTitle, "1. On your Fire TV device, search for \"korvanetv\".", false, 1},
        {"FIRETVDIAL", std::nullopt, fireTitle, "1. On your Fire TV device", false, 1},
        {"ROKU", std::nullopt, "Please add the channel \"Caldrenne\" on your Roku device.",
         "The installation page should be shown now on the TV.", true, 1},
        {"SamsungTV", "Y2018_UHD", appTitle, "1. On your Samsung TV's Apps Store", false, 0},
        {"SamsungTV", "Y2017", appTitle, "The installation page should be shown now on the TV.\nPlease complete", false, 1},
        {"SamsungTV", std::nullopt, appTitle, "The installation page", false, 1},
        {"SamsungTVNative", "Y2018", appTitle, "The installation page", false, 1},
    };
    auto& screen = show();
    InstallHelpController help;
    help.setMainScreen(&screen);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.alias) + " " + c.productCap.value_or("nil"));
        // A new TV for each case, so its request count starts at zero.
        auto device = scriptedTV("Living Room", c.alias, c.productCap);
        manager->setCurrentDevice(device);
        // The loop runs before the help appears, so the screen already knows the new TV when the
        // help picks its texts and sends its request.
        loop.runPending();
        help.appeared();
        EXPECT_EQ(help.title().toStdString(), c.title);
        EXPECT_EQ(help.message().left(int(std::string(c.messageStart).size())).toStdString(), c.messageStart);
        EXPECT_EQ(help.showsInstallInBrowser(), c.browser);
        EXPECT_EQ(device->installationRequests, c.requests);
    }
    EXPECT_EQ(help.message().count(QStringLiteral("\n")), 1) << "line breaks";

    // "Install in Browser" opens the channel store's page; no TV: the generic texts.
    help.installInBrowser();
    EXPECT_EQ(opener.pages, std::vector<std::string>{InstallHelpController::kRokuChannelStorePage});
    manager->setCurrentDevice(nullptr);
    loop.runPending();
    EXPECT_EQ(help.title().toStdString(), appTitle);
}

TEST_F(MainScreenControllerTest, SkipMirrorsWithoutTheReceiverWhereTheTVDoesNotNeedIt)
{
    auto& screen = show();
    InstallHelpController help;
    help.setMainScreen(&screen);
    auto roku = scriptedTV("Roku", "ROKU");
    manager->setCurrentDevice(roku);
    EXPECT_FALSE(help.showsSkip()) << "a Roku needs its channel";
    auto fireTV = scriptedTV("Living Room", "FireTV");
    manager->setCurrentDevice(fireTV);
    struct Case {
        std::optional<bool> required, connection;
        bool skip;
    };
    // The two values tell whether the TV requires the receiver and the connection. An unknown
    // answer counts as "not required", so Skip is offered, and one "true" is enough to hide it.
    for (const Case& c : {Case{std::nullopt, std::nullopt, true}, Case{false, false, true}, Case{true, false, false},
                          Case{false, true, false}}) {
        fireTV->receiverRequired = c.required;
        fireTV->connectionRequired = c.connection;
        EXPECT_EQ(help.showsSkip(), c.skip) << c.required.value_or(-1) << " " << c.connection.value_or(-1);
    }

    // The loop left the connection marked as required, which hides Skip. Both answers go back to
    // unknown before it is used.
    fireTV->receiverRequired = fireTV->connectionRequired = std::nullopt;
    screen.setShowInstallNativePlayer(true);
    // Set to true first so that the change made by Skip is visible. Skip turns the TV's native
    // player support off, closes the help and starts one session, with the TV still the current
    // one.
    fireTV->setSupportsNativePlayer(true);
    help.skip();
    loop.runPending();
    EXPECT_FALSE(fireTV->supportsNativePlayer());
    EXPECT_EQ(screen.content(), MainScreenController::MainContent);
    EXPECT_EQ(engine.starts, 1);
    EXPECT_EQ(manager->currentDevice(), fireTV);

    // Without a device manager Skip is not offered.
    withManager = false;
    // The manager is handed over when the controller is built, so a new screen is needed for the
    // switch to take effect.
    help.setMainScreen(&show());
    EXPECT_FALSE(help.showsSkip());
}

TEST_F(MainScreenControllerTest, TheWalkthroughsPagesAndItsEnd)
{
    auto& screen = show();
    auto roku = scriptedTV("Roku", "ROKU");
    manager->setCurrentDevice(roku);
    // Leaves the walkthrough on its last page before it opens, so the check for page 0 proves that
    // opening it resets the page.
    screen.setRokuCurrentPage(2);
    screen.setShowRokuLimitedInstructions(true);
    EXPECT_EQ(screen.rokuCurrentPage(), 0) << "it starts on its first page";
    EXPECT_EQ(screen.rokuStep(), QStringLiteral("STEP 1/3"));
    screen.previousRokuPage();
    EXPECT_EQ(screen.rokuCurrentPage(), 0);
    screen.nextRokuPage();
    screen.nextRokuPage();
    // Pages count from 0 while the step text and the image names count from 1: after two steps
    // forward the index is 2 and the text reads "STEP 3/3". Going back from page 0 above stayed at
    // 0.
    EXPECT_EQ(screen.rokuStep(), QStringLiteral("STEP 3/3"));
    EXPECT_EQ(screen.rokuTitle(), QStringLiteral("Enable Access"));
    EXPECT_EQ(screen.rokuImage(), QStringLiteral("rokuInstructionImage3"));
    EXPECT_TRUE(screen.rokuIsLastPage());

    // Cancel on the last page; opened again, the first page.
    screen.cancelRokuAccessInstructions();
    EXPECT_EQ(screen.content(), MainScreenController::MainContent);
    screen.setShowRokuLimitedInstructions(true);
    EXPECT_EQ(screen.rokuStep(), QStringLiteral("STEP 1/3"));

    // Done with the channel still missing, answered on a worker thread: the installation help.
    screen.nextRokuPage();
    screen.nextRokuPage();
    // The third step forward finds the last page already showing, so it ends the walkthrough: the
    // main content returns at once and the TV is asked whether the channel is installed.
    screen.nextRokuPage();
    EXPECT_EQ(screen.content(), MainScreenController::MainContent);
    EXPECT_EQ(roku->installedChecks, 1);
    roku->deliverInstalled(false, true);
    EXPECT_EQ(screen.content(), MainScreenController::MainContent) << "not before the main loop";
    loop.runPending();
    EXPECT_EQ(screen.content(), MainScreenController::InstallHelp);
    EXPECT_EQ(screen.rokuCurrentPage(), 0);

    // Installed: the main content stays. Both flags: the walkthrough first, then the help.
    screen.setShowInstallNativePlayer(false);
    screen.setShowRokuLimitedInstructions(true);
    screen.finishRokuAccessInstructions();
    roku->deliverInstalled(true, true);
    loop.runPending();
    EXPECT_EQ(screen.content(), MainScreenController::MainContent);
    screen.setShowInstallNativePlayer(true);
    screen.setShowRokuLimitedInstructions(true);
    EXPECT_EQ(screen.content(), MainScreenController::RokuWalkthrough);
    screen.cancelRokuAccessInstructions();
    EXPECT_EQ(screen.content(), MainScreenController::InstallHelp);

    // An answer that comes after the screen has gone changes nothing.
    screen.setShowInstallNativePlayer(false);
    screen.finishRokuAccessInstructions();
    // The question to the TV is still open when the controller goes. The late answer and whatever
    // it queues must then find nothing to act on, as touching the destroyed controller would be
    // undefined behaviour.
    controller.reset();
    roku->deliverInstalled(false, true);
    loop.runPending();
}

TEST(MainScreenWalkthrough, TheFirstOccurrenceOfEachBoldTextIsBoldAndTextIsEscaped)
{
    struct Case {
        const char* text;
        QStringList bold;
        const char* styled;
    };
    // The bold text is searched for in the plain instruction and the escaping is applied around
    // the tags, so "Settings > System." still matches although it comes out as "Settings &gt;
    // System.". An empty bold text or one that does not occur leaves the instruction without tags.
    const Case cases[] = {
        {"Press Home on your Roku remote.", {"Home"}, "Press <b>Home</b> on your Roku remote."},
        {"Home, then Home again", {"Home"}, "<b>Home</b>, then Home again"},
        {"Set Network Access to Enabled.", {"Enabled."}, "Set Network Access to <b>Enabled.</b>"},
        {"A translation without it", {"Home"}, "A translation without it"},
        {"Press Home", {""}, "Press Home"},
        {"Press <i>Home</i> & go", {"Home"}, "Press &lt;i&gt;<b>Home</b>&lt;/i&gt; &amp; go"},
        {"Then, Go to Settings > System.", {"Settings > System."}, "Then, Go to <b>Settings &gt; System.</b>"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MainScreenController::styledInstruction(QString::fromUtf8(c.text), c.bold).toStdString(), c.styled)
            << c.text;
    }
    // Only the first page's first instruction has "Home" in bold.
    const auto& pages = MainScreenController::rokuAccessPages();
    // An ASSERT, since the next line reads the first page and must not run on an empty list. Three
    // pages also match the "STEP 1/3" text.
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_STREQ(pages[0].firstBold, "Home");
}

} // namespace
