#pragma once

#include "KRVNCommon/KRVNSettingsKeys.h"
#include "Tavrimo/runtime/AppDelegateProtocol.h"
#include "Tavrimo/shell/Updater.h"
#include "Tavrimo/shell/UpdaterDelegate.h"
#include "platform/AppDelegate.h"

#include <QPointer>

#include <chrono>
#include <functional>
#include <memory>

class AppController;
class QSystemTrayIcon;
namespace platform {
class UserDefaults;
}

// The application's delegate: registers the user defaults, launches (engine singletons,
// run count, the updater with automatic checks, tray icon, the panel one second after the
// program started (its view made meanwhile), the sound output an earlier session left
// switched), answers a reopening by showing the panel, and quits: a running session
// is stopped first and the application terminates when it has stopped, or after
// kQuitWatchdog at the latest. Termination ends stream generation whatever the engine's
// state, then stops the device layer's services (the UPnP service writes the remembered
// TVs that the next start looks for first), then lets the play-file model end its
// preparation and delete its converted copies. The class functions (names, versions,
// folders) are the platform's. Main thread only; its timers run on the platform's main loop.
class AppDelegate final : public AppDelegateProtocol, public platform::AppDelegate {
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds kPanelDelay{1000};
    static constexpr std::chrono::milliseconds kQuitWatchdog{3000};
    static constexpr const char* kAppRunsCountKey = KRVNSettingsKeys::kAppRunsCount;
    // The tray icon's image, a resource of the shell.
    static constexpr const char* kMenubarIcon = ":/Tavrimo/shell/MenubarIcon.svg";

    // What the delegate works with; empty members mean the application's own.
    struct Environment {
        AppController* controller = nullptr;           // AppController::shared()
        platform::UserDefaults* userDefaults = nullptr; // the standard defaults
        // Launch: the engine and the audio-device manager exist from the start.
        std::function<void()> makeEngineSingletons;
        // Launch: the output an earlier session saved is the default output again.
        std::function<void()> restorePreviousAudioOutput;
        // Termination, in this order: stream generation ends at once; the device layer's
        // services stop (KorvaneTVPrivate::terminateAllServices); the play-file model's
        // applicationWillTerminate runs.
        std::function<void()> stopStreamGeneration;
        std::function<void()> stopDeviceLayer;
        std::function<void()> playFileWillTerminate;
        // Ends the application's event loop (the loop's stop() when empty).
        std::function<void()> terminate;
        // Whether launching puts an icon in the system tray (a QApplication is needed).
        bool makeStatusItem = true;
        // How long ago the program was started (platform::processUptime() when empty): the
        // panel's second counts from then.
        std::function<std::chrono::nanoseconds()> timeSinceLaunch;
        // The updater's and its delegate's (the delegate's controller is this one's).
        Updater::Environment updater;
        UpdaterDelegate::Environment updaterDelegate;
    };

    // The nine registered defaults ("appRunsCount" 0, "videoStreamHeight" 1080, …), once
    // per process for the standard defaults.
    static void registerDefaults(platform::UserDefaults& defaults);

    AppDelegate();
    explicit AppDelegate(Environment environment);
    ~AppDelegate() override;
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    void applicationDidFinishLaunching();
    // Runs once, when the application's event loop ends (Qt's aboutToQuit).
    void applicationWillTerminate();
    // Another start of the program asked for the panel.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);

    void quit() override;
    bool isUpdateAvailable() const override { return isUpdateAvailable_; }
    void setUpdateAvailable(bool available);
    // The updater exists from launch on.
    bool hasUpdater() const override { return updater_ != nullptr; }
    // The user's check for updates: its outcome shows in the update window.
    void checkForUpdates() override;
    Updater* updater() const { return updater_.get(); }
    UpdaterDelegate* updaterDelegate() const { return updaterDelegate_.get(); }

    // The tray icon, once launched with one.
    QSystemTrayIcon* statusItem() const { return statusItem_.get(); }
    bool isQuitPending() const { return quitPending_; }

private:
    void makeStatusItem();
    void makeUpdater();
    // What is left of kPanelDelay since the program was started (0 once it has passed).
    std::chrono::nanoseconds panelDelay() const;
    void terminate();
    platform::UserDefaults& defaults() const;

    Environment environment_;
    AppController* controller_ = nullptr;
    std::unique_ptr<QSystemTrayIcon> statusItem_;
    // The delegate outlives the updater that calls it.
    std::unique_ptr<UpdaterDelegate> updaterDelegate_;
    std::unique_ptr<Updater> updater_;
    bool isUpdateAvailable_ = false;
    bool quitPending_ = false;
    bool terminated_ = false;
    bool willTerminateRan_ = false;
};
