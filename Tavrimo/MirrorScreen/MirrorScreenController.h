#pragma once

#include "KRVNModel/KRVNPlayerPresentation.h"
#include "Tavrimo/MirrorScreen/StartDecision.h"
#include "Tavrimo/models/ModelTasks.h"

#include <QObject>
#include <QString>
#include <QVariantList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class DMRManager;
class DeviceManagerModel;
class MirrorScreenSession;
class MirroringEngineModel;
class ScreenCapturePermission;

namespace platform {
class UserDefaults;
}

// The mirror screen's decisions: which layout shows (the controls, or the request for the
// permission: the desktop's screen-sharing dialog on Wayland, an X11 session where the
// display cannot be read), the source picker's label and menu, the
// choice of a display or window (switching a running session's capture at once), the
// "Enable Sound on TV" switch with its check for a sound server (none: the switch springs
// back and a text says why; no page opens), and the start/stop button, whose start hands the
// current TV to the start decision (which it owns). Main loop only.
class MirrorScreenController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool hasScreenRecordingPermission READ hasScreenRecordingPermission NOTIFY
                   hasScreenRecordingPermissionChanged)
    Q_PROPERTY(QString permissionText READ permissionText CONSTANT)
    Q_PROPERTY(bool isWaitingForMirroringStart READ isWaitingForMirroringStart NOTIFY
                   isWaitingForMirroringStartChanged)
    Q_PROPERTY(bool showsProgress READ showsProgress NOTIFY buttonChanged)
    Q_PROPERTY(QString startStopTitle READ startStopTitle NOTIFY buttonChanged)
    Q_PROPERTY(bool canStartOrStop READ canStartOrStop NOTIFY buttonChanged)
    Q_PROPERTY(bool isSoundSwitchEnabled READ isSoundSwitchEnabled NOTIFY soundSwitchChanged)
    // Under the sound switch while no sound server answers; empty otherwise.
    Q_PROPERTY(QString soundServerText READ soundServerText NOTIFY soundSwitchChanged)
    Q_PROPERTY(QString pickerSymbol READ pickerSymbol NOTIFY sourceChanged)
    Q_PROPERTY(QString capturedSourceName READ capturedSourceName NOTIFY sourceChanged)
    Q_PROPERTY(QVariantList sourceMenu READ sourceMenu NOTIFY sourceChanged)
    // What a start goes through, and the state of its alerts.
    Q_PROPERTY(StartDecision* decision READ decision CONSTANT)

public:
    using Device = std::shared_ptr<KRVNPlayerPresentation>;

    static constexpr const char* kPermissionText =
        "To mirror your screen, the app needs to read your X11 display. Please run it in an X11 "
        "session (native Wayland is not supported).";
    // On a Wayland desktop, whose screen-cast portal asks the user.
    static constexpr const char* kPortalPermissionText =
        "To mirror your screen, the app needs Screen Recording permission. Please grant it in your desktop's "
        "screen-sharing dialog.";
    // Sound reaches the TV through a device the program makes on the sound server; without
    // one there is nothing to capture, and the TV gets silence. One line: the fullest main
    // screen has room for no more.
    static constexpr const char* kNoSoundServerText = "Sound on TV needs a running PulseAudio or PipeWire.";
    static constexpr double kWindowAccelerationMargin = 3.0;

    struct Environment {
        // The main loop (the process's when null).
        platform::MainLoop* mainLoop = nullptr;
        // The engine's published fields and the viewer's choices; required.
        MirroringEngineModel* engineModel = nullptr;
        // The current TV as the screens see it (the button's enabled rule); required.
        DeviceManagerModel* deviceModel = nullptr;
        // The current TV and its alias for the actions; none: every start or stop is refused.
        DMRManager* deviceManager = nullptr;
        // None: no engine, source choices only change the model and start/stop is refused.
        MirrorScreenSession* session = nullptr;
        // The system's answer when null.
        ScreenCapturePermission* permission = nullptr;
        // The standard defaults when null.
        platform::UserDefaults* userDefaults = nullptr;
        // Where a start goes with the current TV in place of the start decision (tests).
        std::function<void(const Device&)> startDecision;
        // The start of a session on a TV that the decision chose (the engine model's when
        // empty).
        std::function<void(const Device&)> startMirroring;
        // The program's log (KRVNObjCTools::log) when empty.
        std::function<void(const std::string&)> log;
    };

    // What the view's controllers are made with from now on (the application's models,
    // device manager and engine when none is set).
    static void setEnvironment(std::optional<Environment> environment);

    // The view's controller, over the environment set before.
    explicit MirrorScreenController(QObject* parent = nullptr);
    MirrorScreenController(Environment environment, QObject* parent);
    ~MirrorScreenController() override;

    bool hasScreenRecordingPermission() const { return hasScreenRecordingPermission_; }
    // The permission request's text: the portal's dialog on a Wayland desktop, else the X11
    // session.
    QString permissionText() const;
    bool isWaitingForMirroringStart() const { return isWaitingForMirroringStart_; }
    // The progress indicator stands in for the button: waiting, starting or stopping.
    bool showsProgress() const;
    // "Stop Mirroring" while mirroring, else "Start Mirroring".
    QString startStopTitle() const;
    // The button needs a current TV.
    bool canStartOrStop() const;
    // Off while no sound server answers and the engine is not idle.
    bool isSoundSwitchEnabled() const;
    // kNoSoundServerText while no sound server answers (as last asked: when the view was
    // made, the switch turned on, or a session started), else empty.
    QString soundServerText() const;
    // "display" while a display is captured, else "macwindow".
    QString pickerSymbol() const;
    QString capturedSourceName() const;
    // The picker's menu in order: the displays ({"kind": "display", "id", "name",
    // "checked"}), a {"kind": "separator"}, the {"kind": "header", "name": "Apps:"}, the
    // windows ({"kind": "window", "id" (the window number), "name", "hasIcon", "icon" (its
    // address, WindowIconProvider), "checked"}).
    QVariantList sourceMenu() const;
    StartDecision* decision() const { return decision_; }

    // The controls came on screen: the permission is read again.
    Q_INVOKABLE void controlsAppeared();
    // "Grant Permission": opens the desktop's screen-sharing dialog where there is one, then
    // reads the permission again (switching to the controls when the screen may be read).
    Q_INVOKABLE void grantPermission();
    // The picker came on screen (or its menu opens): both lists are read again, and the
    // window icons are offered to the view's engine.
    Q_INVOKABLE void pickerAppeared();
    Q_INVOKABLE void selectDisplay(uint displayID);
    Q_INVOKABLE void selectWindow(qint64 windowNumber);
    Q_INVOKABLE void startOrStopMirroring();

Q_SIGNALS:
    void hasScreenRecordingPermissionChanged();
    void isWaitingForMirroringStartChanged();
    void buttonChanged();
    void soundSwitchChanged();
    void sourceChanged();

private:
    void setWaiting(bool waiting);
    // Between a display and a window while mirroring: the margin changes by this much, and
    // the native LG receiver restarts.
    void sourceKindChanged(MirrorScreenSession& session, const char* logLine, double marginChange);
    void displayChanged();
    void soundChanged();
    void readPermission();
    void publishWindowIcons();
    void log(const std::string& message) const;
    ScreenCapturePermission& permission() const;
    platform::UserDefaults& defaults() const;

    Environment environment_;
    // The system's permission and the standard defaults are looked up when needed (which
    // permission answers depends on the desktop at that time).
    std::function<ScreenCapturePermission&()> permission_;
    std::function<platform::UserDefaults&()> defaults_;
    ModelTasks tasks_;
    StartDecision* decision_ = nullptr;
    bool hasScreenRecordingPermission_ = false;
    bool isWaitingForMirroringStart_ = false;
};
