#pragma once

#include "KRVNDLNA/facade/KRVNDeviceTransportState.h"
#include "Tavrimo/models/ModelTasks.h"
#include "Tavrimo/runtime/PanelNotifications.h"
#include "platform/Observable.h"

#include <QObject>
#include <QString>
#include <QVariant>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

class DMRManager;
class EngineLink;
class KorvaneTVDeviceLayer;

namespace platform {
class NotificationCenter;
}

// The mirror screen's model: follows the playback state of the current TV, closes the
// panel as soon as the TV plays the mirror stream, and writes the one-line status of the
// session (state, TV and running time) that the main screen shows.
class MirrorScreenModel : public QObject {
    Q_OBJECT
    // The state's number for QML (KRVNDeviceTransportStateNumber).
    Q_PROPERTY(int transportState READ transportStateNumber NOTIFY transportStateUpdated)
    Q_PROPERTY(bool mirroringStarted READ mirroringStarted NOTIFY mirroringStartedChanged)

public:
    static constexpr const char* kCloseWidgetNotification = PanelNotifications::kCloseWidget;
    // After a TV of the delayed-stop set reports Stopped, its state is looked at again this
    // much later (it may be playing again by then).
    static constexpr std::chrono::milliseconds kStoppedLookDelay{4000};

    // The TVs whose Stopped report is looked at again later. Not the engine's set of TVs
    // whose end of stream generation is delayed: this one has the Cast aliases and lacks
    // "ROKU_Manual" and "FireTVOON".
    static bool isInDelayedStopSet(const std::string& alias);

    struct Environment {
        // The main loop (the process's when null).
        platform::MainLoop* mainLoop = nullptr;
        // The facade's playback state; none: nothing is followed.
        KorvaneTVDeviceLayer* deviceLayer = nullptr;
        DMRManager* deviceManager = nullptr;
        // None: every session counts as under way, no status line is written.
        EngineLink* engine = nullptr;
        // Where the panel's close request goes; the default centre when null.
        platform::NotificationCenter* notificationCenter = nullptr;
    };

    // The process's model, made on first use from the environment set before (else the
    // application's facade, device manager and engine).
    static MirrorScreenModel& shared();
    static void setEnvironment(Environment environment);

    explicit MirrorScreenModel(Environment environment, QObject* parent = nullptr);
    ~MirrorScreenModel() override;

    KRVNDeviceTransportState transportState() const { return transportState_; }
    int transportStateNumber() const { return KRVNDeviceTransportStateNumber(transportState_); }
    bool mirroringStarted() const { return mirroringStarted_; }
    bool areNotificationsEnabled() const { return transportStateSubscription_.active(); }

    void startObservingTransportState();
    void stopObservingTransportState();
    // The reaction to a transport state seen on the main loop.
    void transportStateChanged(KorvaneTVDeviceLayer& sdk);

    // "<state> : <TV> (hh:mm:ss)"; none while no session is under way or no TV is current.
    std::optional<QString> statusText() const;
    // QML's form: the line, or an undefined value.
    Q_INVOKABLE QVariant statusLine() const;

Q_SIGNALS:
    // The published transportState changed (transportStateChanged is the reaction above).
    void transportStateUpdated();
    void mirroringStartedChanged();

private:
    void setTransportState(KRVNDeviceTransportState value);
    void setMirroringStarted(bool value);
    void lookAtTransportState(KorvaneTVDeviceLayer& sdk, const std::string& alias);

    Environment environment_;
    ModelTasks tasks_;
    KRVNDeviceTransportState transportState_ = KRVNDeviceTransportStateUndefined;
    bool mirroringStarted_ = false;
    platform::Observable<KRVNDeviceTransportState>::Subscription transportStateSubscription_;
};
