#pragma once

#include "KRVNModel/KRVNPlayerPresentation.h"
#include "platform/MainLoop.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

class DMRManager;
class DeviceManagerModel;

// What happens between "Start Mirroring" and the engine's start: a Samsung TV may first have
// to accept this computer with its remote (the "Allow Connection with TV" alert), a Samsung
// receiver of the 2015 and 2016 model years is launched and connected, a TV whose receiver
// application is missing asks the main screen for its installation help (or, for a Roku
// player with limited network access, for the network walkthrough), a receiver that is
// installed but not running is launched, and a TV that is still pairing asks for the pin it
// shows. It also holds the state of the three alerts the mirror screen carries for it. A
// receiver that the TV refuses to launch, or that is not ready 20 s after its launch, ends
// the wait: the screen gets its start button back and the main screen shows its start
// failure alert.
//
// Main loop only, except the device layer's completions: they arrive on any thread and hand
// their follow-up to the decision's own worker, where it only logs, asks the device and
// makes device-manager requests (a device may answer a question by waiting for its network
// thread, the very thread that may have delivered the completion); every change of state
// waits for the main loop and is dropped when the decision is gone by then.
class StartDecision : public QObject {
    Q_OBJECT
    // The main screen's flags: the receiver installation help, the Roku network walkthrough
    // and the "Allow Connection with TV" alert.
    Q_PROPERTY(bool showInstallNativePlayer READ showInstallNativePlayer WRITE setShowInstallNativePlayer NOTIFY
                   showInstallNativePlayerChanged)
    Q_PROPERTY(bool showRokuLimitedInstructions READ showRokuLimitedInstructions WRITE setShowRokuLimitedInstructions
                   NOTIFY showRokuLimitedInstructionsChanged)
    Q_PROPERTY(bool isShowingAllowConnectionAlert READ isShowingAllowConnectionAlert WRITE
                   setIsShowingAllowConnectionAlert NOTIFY isShowingAllowConnectionAlertChanged)
    // The pairing-pin alert.
    Q_PROPERTY(bool showingPinAlert READ showingPinAlert WRITE setShowingPinAlert NOTIFY showingPinAlertChanged)
    Q_PROPERTY(QString pinInput READ pinInput WRITE setPinInput NOTIFY pinInputChanged)
    Q_PROPERTY(bool didTapPinConnect READ didTapPinConnect NOTIFY didTapPinConnectChanged)
    Q_PROPERTY(bool canConnectPin READ canConnectPin NOTIFY pinInputChanged)
    // The Samsung prompt that the device model raises, and its message.
    Q_PROPERTY(bool showSamsungTransitioningAlert READ showSamsungTransitioningAlert WRITE
                   setShowSamsungTransitioningAlert NOTIFY showSamsungTransitioningAlertChanged)
    Q_PROPERTY(QString samsungTransitioningMessage READ samsungTransitioningMessage NOTIFY
                   samsungTransitioningMessageChanged)

public:
    using Device = std::shared_ptr<KRVNPlayerPresentation>;

    static constexpr const char* kAllowConnectionMessage =
        "Please use the Samsung TV Remote Control to allow the connection from this app.";
    static constexpr const char* kStillNotAllowedMessage =
        "Please use the Samsung TV Remote Control to allow the connection from this app.\n\nConnection to your TV "
        "is still not allowed. Please allow to continue.";
    // How long an unconnected Samsung TV has to accept before the alert asks the viewer to.
    static constexpr platform::MainLoop::Duration kAllowConnectionCheckDelay = std::chrono::milliseconds(2000);
    // How long a launched Samsung receiver has to connect before the alert comes up.
    static constexpr platform::MainLoop::Duration kSamsungReceiverConnectDelay = std::chrono::milliseconds(1500);

    struct Environment {
        // The main loop (the process's when null).
        platform::MainLoop* mainLoop = nullptr;
        // None: no decision is taken and a pin is never sent.
        DMRManager* deviceManager = nullptr;
        // The pairing verdict and the Samsung prompt; required.
        DeviceManagerModel* deviceModel = nullptr;
        // The engine model's start of a session on the TV; required.
        std::function<void(const Device&)> startMirroring;
        // The program's log (KRVNObjCTools::log) when empty; called on any thread.
        std::function<void(const std::string&)> log;
    };

    StartDecision(Environment environment, QObject* parent);
    ~StartDecision() override;

    bool showInstallNativePlayer() const { return showInstallNativePlayer_; }
    void setShowInstallNativePlayer(bool value);
    bool showRokuLimitedInstructions() const { return showRokuLimitedInstructions_; }
    void setShowRokuLimitedInstructions(bool value);
    bool isShowingAllowConnectionAlert() const { return isShowingAllowConnectionAlert_; }
    void setIsShowingAllowConnectionAlert(bool value);
    bool showingPinAlert() const { return showingPinAlert_; }
    // Closing the pin alert without "Connect" (Escape, "Cancel") ends the pairing.
    void setShowingPinAlert(bool value);
    QString pinInput() const { return pinInput_; }
    void setPinInput(const QString& value);
    bool didTapPinConnect() const { return didTapPinConnect_; }
    bool canConnectPin() const { return !pinInput_.isEmpty(); }
    bool showSamsungTransitioningAlert() const;
    void setShowSamsungTransitioningAlert(bool value);
    QString samsungTransitioningMessage() const;

    // --- The decision (main loop) ---
    void startDecision(const Device& device);
    void launchSamsungNativePlayer(const Device& device);
    // After a Samsung receiver launch; on the decisions' worker.
    void waitForSamsungNativeApp(const Device& device);
    void finishStartDecision(bool installed, const Device& device);
    Q_INVOKABLE void sendPairingPin();
    Q_INVOKABLE void resetPairingState();

    // --- The alerts' buttons ---
    // "Allow Connection with TV": Continue runs the decision again on the current TV.
    Q_INVOKABLE void continueAllowConnection();
    // The device model's Samsung prompt: Continue.
    Q_INVOKABLE void continueSamsungTransitioning();
    // "Enter pairing pin": Connect sends the pin, Cancel ends the pairing; both close it.
    Q_INVOKABLE void connectPin();
    Q_INVOKABLE void cancelPin();

    // Waits until the follow-ups handed to the decisions' worker so far have run (tests).
    static void waitForDeviceQuestions();

Q_SIGNALS:
    // The screen stops waiting for the engine: a refused pairing, a cancelled pin or an
    // invalid one, a receiver that did not start.
    void waitingForMirroringStartEnded();
    // The TV's receiver application did not start (its launch was refused, or it was not
    // ready in time): no session starts. With the TV's name (empty when it has none).
    void receiverLaunchFailed(const QString& deviceName);
    void showInstallNativePlayerChanged();
    void showRokuLimitedInstructionsChanged();
    void isShowingAllowConnectionAlertChanged();
    void showingPinAlertChanged();
    void pinInputChanged();
    void didTapPinConnectChanged();
    void showSamsungTransitioningAlertChanged();
    void samsungTransitioningMessageChanged();

private:
    // What the device layer's completions use on their own thread; it outlives the decision,
    // and a task it hands to the main loop runs only while the decision lives.
    struct Core {
        platform::MainLoop* loop = nullptr;
        DMRManager* manager = nullptr;
        std::function<void(const std::string&)> log;
        std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);

        void write(const std::string& message) const;
        void post(std::function<void()> task, platform::MainLoop::Duration delay = {});
    };

    // Runs a completion's follow-up on the worker shared by every decision.
    static void askDevice(std::function<void()> followUp);
    static void samsungInstalledCheckFollowUp(const std::shared_ptr<Core>& core, StartDecision* decision,
                                              bool installed, const Device& device);
    static void installedCheckFollowUp(const std::shared_ptr<Core>& core, StartDecision* decision, bool installed,
                                       const Device& device);
    static void waitForSamsungNativeApp(const std::shared_ptr<Core>& core, StartDecision* decision,
                                        const Device& device);
    void setDidTapPinConnect(bool value);
    void startMirroring(const Device& device);
    // The receiver did not start: the wait ends and the failure is told.
    void receiverDidNotStart(const Device& device);

    Environment environment_;
    std::shared_ptr<Core> core_;
    bool showInstallNativePlayer_ = false;
    bool showRokuLimitedInstructions_ = false;
    bool isShowingAllowConnectionAlert_ = false;
    bool showingPinAlert_ = false;
    QString pinInput_;
    bool didTapPinConnect_ = false;
};
