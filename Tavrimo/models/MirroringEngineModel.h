#pragma once

#include "KRVNCommon/KRVNSettingsKeys.h"
#include "KRVNModel/KRVNPlayerPresentation.h"
#include "Tavrimo/models/ModelTasks.h"
#include "engine/MirroringEngineState.h"
#include "platform/AudioCapturePermission.h"
#include "platform/DisplayConfiguration.h"
#include "platform/DisplayReconfigurationObserver.h"
#include "platform/Observable.h"
#include "platform/WindowList.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class AudioDriverLink;
class DMRManager;
class EngineLink;

namespace platform {
class UserDefaults;
}

// How the panel's screens see and steer the mirroring engine: its state, the session's
// running time and the captured display or window, republished on the main loop; the
// viewer's choice of display or window, written through to the engine; the "Enable Sound
// on TV" switch with its setting "enableAudio"; whether the virtual audio device can be had
// (a sound server answers: the program makes the device itself, nothing is installed); the
// start of a session on a chosen TV after the sound checks; and the lists of displays and
// windows the viewer chooses from.
//
// Every published field changes on the main loop; engine reports from other threads are
// moved there. Values that arrive from the engine are stored without being written back.
class MirroringEngineModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(int mirroringState READ mirroringState NOTIFY mirroringStateChanged)
    Q_PROPERTY(double mirroringDuration READ mirroringDuration NOTIFY mirroringDurationChanged)
    Q_PROPERTY(bool isAudioEnabled READ isAudioEnabled WRITE setIsAudioEnabled NOTIFY isAudioEnabledChanged)
    Q_PROPERTY(bool isAudioDriverInstalled READ isAudioDriverInstalled NOTIFY isAudioDriverInstalledChanged)
    Q_PROPERTY(QVariantList availableDisplays READ availableDisplayList NOTIFY availableDisplaysChanged)
    Q_PROPERTY(QVariantList availableWindows READ availableWindowList NOTIFY availableWindowsChanged)
    Q_PROPERTY(uint capturedDisplayID READ capturedDisplayID WRITE setCapturedDisplayID NOTIFY capturedDisplayIDChanged)
    Q_PROPERTY(qint64 capturedWindowNumber READ capturedWindowNumber WRITE setCapturedWindowNumber NOTIFY
                   capturedWindowNumberChanged)

public:
    using Device = std::shared_ptr<KRVNPlayerPresentation>;

    static constexpr const char* kEnableAudioKey = KRVNSettingsKeys::kEnableAudio;

    struct DisplayRecord {
        uint32_t id = 0;
        QString name;
        bool operator==(const DisplayRecord&) const = default;
    };
    struct WindowRecord {
        int64_t windowNumber = 0; // the X window id the capture engine captures
        QString title;
        std::optional<platform::WindowIcon> icon;
        bool operator==(const WindowRecord&) const = default;
    };

    struct Environment {
        // The main loop (the process's when null).
        platform::MainLoop* mainLoop = nullptr;
        // None: nothing is observed and no session starts.
        EngineLink* engine = nullptr;
        DMRManager* deviceManager = nullptr;
        // None: no driver counts as installed.
        AudioDriverLink* audioDrivers = nullptr;
        // The system's answer when null.
        platform::AudioCapturePermission* audioCapturePermission = nullptr;
        // The standard defaults when null.
        platform::UserDefaults* userDefaults = nullptr;
        // The X display whose displays and windows are listed and whose display changes are
        // followed ("" = $DISPLAY).
        std::string displayName;
        // When given, the lists come from these instead of the X server, and display
        // changes are not followed.
        std::function<std::vector<platform::DisplayInfo>()> displays;
        std::function<std::vector<platform::WindowInfo>()> windows;
        // Whether screens are recorded through the desktop's screen-cast portal, which lets the
        // user choose the screen in its own dialog (CaptureEngine::usesScreenCastPortal, asked
        // once, when empty).
        std::function<bool()> usesScreenCastPortal;
    };

    // The one display listed on a Wayland desktop, whose portal lets the user choose.
    static constexpr const char* kPortalDisplayName = "Screen chosen in the system dialog";

    // The process's model, made on first use from the environment set before (else the
    // application's engine, device manager and audio-driver manager).
    static MirroringEngineModel& shared();
    static void setEnvironment(Environment environment);

    explicit MirroringEngineModel(Environment environment, QObject* parent = nullptr);
    ~MirroringEngineModel() override;

    // --- Published fields ---
    int mirroringState() const { return mirroringState_; }
    double mirroringDuration() const { return mirroringDuration_; }
    bool isAudioEnabled() const { return isAudioEnabled_; }
    // Stores the switch; a change goes to "enableAudio" and to a running session.
    void setIsAudioEnabled(bool value);
    bool isAudioDriverInstalled() const { return isAudioDriverInstalled_; }
    const std::vector<DisplayRecord>& availableDisplays() const { return availableDisplays_; }
    const std::vector<WindowRecord>& availableWindows() const { return availableWindows_; }
    uint32_t capturedDisplayID() const { return capturedDisplayID_; }
    // The viewer picks a display: the engine captures it, and no window.
    void setCapturedDisplayID(uint32_t displayID);
    int64_t capturedWindowNumber() const { return capturedWindowNumber_; }
    // The viewer picks a window (-1: none): the engine captures it, and no display.
    void setCapturedWindowNumber(int64_t windowNumber);
    bool isDisplayReconfigurationCallbackRegistered() const { return displayObserver_ != nullptr; }

    // --- Operations (main loop) ---
    Q_INVOKABLE void refreshAudioDriverInstalled();
    Q_INVOKABLE void refreshDisplays();
    Q_INVOKABLE void refreshWindows();
    // The name of the display or title of the window being captured.
    Q_INVOKABLE QString capturedSourceName() const;
    Q_INVOKABLE bool isCapturingDisplay() const { return capturedWindowNumber_ == -1; }
    // Starts a session on the TV, with sound when the switch is on and the sound server
    // answers (after the audio-capture permission), with generated silence when no sound
    // server answers.
    void startMirroring(const Device& on);
    Q_INVOKABLE void startMirroring(const QVariant& on);
    // Applies the sound switch to a running session.
    Q_INVOKABLE void audioSettingChanged();

    // QML's forms of the lists: maps with "id" and "name"; "windowNumber", "title" and
    // "hasIcon".
    QVariantList availableDisplayList() const;
    QVariantList availableWindowList() const;

Q_SIGNALS:
    void mirroringStateChanged();
    void mirroringDurationChanged();
    void isAudioEnabledChanged();
    void isAudioDriverInstalledChanged();
    void availableDisplaysChanged();
    void availableWindowsChanged();
    void capturedDisplayIDChanged();
    void capturedWindowNumberChanged();

private:
    enum class EngineKey { CurrentState, MirroringDuration, CapturedDisplayID, CapturedWindowNumber };

    void engineReported(EngineKey key);
    void storeMirroringState(int value);
    void storeMirroringDuration(double value);
    void storeCapturedDisplayID(uint32_t value);
    void storeCapturedWindowNumber(int64_t value);
    void storeIsAudioDriverInstalled(bool value);
    void startSession(const Device& device);
    std::vector<platform::DisplayInfo> readDisplays() const;
    std::vector<platform::WindowInfo> readWindows() const;
    bool usesScreenCastPortal();
    platform::UserDefaults& defaults() const;

    Environment environment_;
    // The standard defaults are looked up when first needed.
    std::function<platform::UserDefaults&()> defaults_;
    ModelTasks tasks_;

    int mirroringState_ = MirroringEngineStateIdle;
    double mirroringDuration_ = 0;
    bool isAudioEnabled_ = false;
    bool isAudioDriverInstalled_ = false;
    std::vector<DisplayRecord> availableDisplays_;
    std::vector<WindowRecord> availableWindows_;
    uint32_t capturedDisplayID_ = 0;
    int64_t capturedWindowNumber_ = -1;
    std::optional<bool> usesScreenCastPortal_;

    platform::Observable<MirroringEngineState>::Subscription stateSubscription_;
    platform::Observable<double>::Subscription durationSubscription_;
    platform::Observable<uint32_t>::Subscription displaySubscription_;
    platform::Observable<int64_t>::Subscription windowSubscription_;
    std::unique_ptr<platform::DisplayReconfigurationObserver> displayObserver_;
};
