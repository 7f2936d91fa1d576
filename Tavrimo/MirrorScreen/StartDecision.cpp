/*
 * Carries a chosen TV from the start request to the engine's start, or to an alert or a help flag
 * when something stands in the way. startDecision picks the branch; most device-manager
 * completions hop to a shared serial worker, which questions the device, and the outcome returns
 * to the main loop through Core::post. Some branches run startDecision again once the device's
 * state has changed, so it must bear repeated runs for one TV. Worker code may only pass the
 * decision's raw pointer on into posted tasks, because the decision can be gone by then.
 */
#include "Tavrimo/MirrorScreen/StartDecision.h"
#include "KRVNModel/KRVNReceiverFamily.h"

#include "KRVNCommon/KRVNObjCTools.h"
#include "Tavrimo/models/DeviceManagerModel.h"
#include "engine/DMRManager.h"
#include "platform/SerialQueue.h"

#include <stdexcept>

namespace {

// Pairing verdicts that refuse this computer: the pairing failed, the pin was wrong.
constexpr int kPairingFailed = 2;
// Both values must agree with what connectionPermissionState() returns, as it hands back a plain
// int that the compiler cannot check against them.
constexpr int kPairingWrongPin = 3;

// An unknown answer is neither: for an empty optional isFalse and isTrue both return false. A
// branch that tests isFalse is therefore taken only after the device has really said no.
bool isFalse(const std::optional<bool>& answer) { return answer.has_value() && !*answer; }
bool isTrue(const std::optional<bool>& answer) { return answer.value_or(false); }

// The Samsung receivers of the 2015 and 2016 model years are launched by this computer.
bool isLaunchedSamsungReceiver(const StartDecision::Device& device)
{
    if (!KRVNReceiverFamily::traitsOf(device->alias()).launchedOn2015And2016Models) {
        return false;
    }
    // A missing capability string becomes empty and matches neither year. A string that contains
    // "Y2016" passes, while one whose only year is "Y2017" does not.
    const std::string productCap = device->productCap().value_or("");
    return productCap.find("Y2015") != std::string::npos || productCap.find("Y2016") != std::string::npos;
}

// The worker of the device questions, for the life of the process (a follow-up may wait for
// a device's network answer; it never holds up the main loop or the process's end).
platform::SerialQueue& deviceQuestions()
{
    static auto* queue = new platform::SerialQueue("mirror-screen.device-questions");
    return *queue;
}

} // namespace

void StartDecision::askDevice(std::function<void()> followUp) { deviceQuestions().async(std::move(followUp)); }

void StartDecision::waitForDeviceQuestions()
{
    // The queue is serial, so this empty task runs after everything queued before it. Tasks that
    // those follow-ups posted to the main loop may still be pending when it returns.
    deviceQuestions().sync([] {});
}

void StartDecision::Core::write(const std::string& message) const { log(message); }

void StartDecision::Core::post(std::function<void()> task, platform::MainLoop::Duration delay)
{
    // Decisions are made and destroyed on the main loop, where the flag is read.
    auto guarded = [alive = alive, task = std::move(task)] {
        // The task reaches the decision through a raw pointer, so it must not run once the flag is
        // false. The flag is shared by value and stays readable even when the core is gone.
        if (alive->load()) {
            task();
        }
    };
    if (delay.count() > 0) {
        loop->postAfter(delay, std::move(guarded));
    } else {
        loop->post(std::move(guarded));
    }
}

StartDecision::StartDecision(Environment environment, QObject* parent)
    : QObject(parent), environment_(std::move(environment)), core_(std::make_shared<Core>())
{
    // The defaults are filled in before the check below and before the core takes its copies, so
    // that both see the final values.
    if (!environment_.mainLoop) {
        environment_.mainLoop = platform::MainLoop::main();
    }
    if (!environment_.log) {
        environment_.log = [](const std::string& message) { KRVNObjCTools::log(message); };
    }
    core_->loop = environment_.mainLoop;
    if (!core_->loop || !environment_.deviceModel || !environment_.startMirroring) {
        throw std::logic_error("The start decision needs a main loop, the device model and the engine's start");
    }
    core_->manager = environment_.deviceManager;
    core_->log = environment_.log;

    DeviceManagerModel* model = environment_.deviceModel;
    connect(model, &DeviceManagerModel::showInvalidPinAlertChanged, this, [this, model] {
        // Lowering the tap flag makes a later closing of the pin alert count as a cancel again,
        // until Connect is tapped once more.
        if (model->showInvalidPinAlert()) {
            Q_EMIT waitingForMirroringStartEnded();
            setDidTapPinConnect(false);
        }
    });
    connect(model, &DeviceManagerModel::showSamsungTransitioningAlertChanged, this,
            &StartDecision::showSamsungTransitioningAlertChanged);
    // The message is computed from this flag and not stored, so the flag's change has to be passed
    // on for QML to read the text again.
    connect(model, &DeviceManagerModel::samsungTransitioningContinueClickedChanged, this,
            &StartDecision::samsungTransitioningMessageChanged);
}

StartDecision::~StartDecision()
{
    // A task that holds the core keeps it; it finds the decision gone.
    core_->alive->store(false);
}

// Signals only a real change. A flag left at true swallows the next request: it has to go back to
// false before setting it to true is noticed again.
void StartDecision::setShowInstallNativePlayer(bool value)
{
    if (showInstallNativePlayer_ != value) {
        showInstallNativePlayer_ = value;
        Q_EMIT showInstallNativePlayerChanged();
    }
}

void StartDecision::setShowRokuLimitedInstructions(bool value)
{
    if (showRokuLimitedInstructions_ != value) {
        showRokuLimitedInstructions_ = value;
        Q_EMIT showRokuLimitedInstructionsChanged();
    }
}

void StartDecision::setIsShowingAllowConnectionAlert(bool value)
{
    if (isShowingAllowConnectionAlert_ != value) {
        isShowingAllowConnectionAlert_ = value;
        Q_EMIT isShowingAllowConnectionAlertChanged();
    }
}

void StartDecision::setShowingPinAlert(bool value)
{
    if (showingPinAlert_ == value) {
        return;
    }
    showingPinAlert_ = value;
    Q_EMIT showingPinAlertChanged();
    // connectPin raises the tap flag before it closes the alert, so a sent pin passes this test
    // and the pairing goes on. With the flag down, closing counts as a cancel.
    if (!value && !didTapPinConnect_) {
        resetPairingState();
    }
}

void StartDecision::setPinInput(const QString& value)
{
    if (pinInput_ != value) {
        pinInput_ = value;
        Q_EMIT pinInputChanged();
    }
}

void StartDecision::setDidTapPinConnect(bool value)
{
    if (didTapPinConnect_ != value) {
        didTapPinConnect_ = value;
        Q_EMIT didTapPinConnectChanged();
    }
}

bool StartDecision::showSamsungTransitioningAlert() const
{
    return environment_.deviceModel->showSamsungTransitioningAlert();
}

void StartDecision::setShowSamsungTransitioningAlert(bool value)
{
    environment_.deviceModel->setShowSamsungTransitioningAlert(value);
}

QString StartDecision::samsungTransitioningMessage() const
{
    return QString::fromUtf8(environment_.deviceModel->samsungTransitioningContinueClicked() ? kStillNotAllowedMessage
                                                                                              : kAllowConnectionMessage);
}

void StartDecision::startMirroring(const Device& device) { environment_.startMirroring(device); }

void StartDecision::receiverDidNotStart(const Device& device)
{
    Q_EMIT waitingForMirroringStartEnded();
    Q_EMIT receiverLaunchFailed(QString::fromStdString(device->friendlyName().value_or("")));
}

// The first case that fits wins, and the order matters because reruns rely on it. A connected 2016
// Samsung TV whose receiver reports false passes the first case and is launched by the second;
// when the receiver reports true, the rerun passes both and reaches the player checks.
void StartDecision::startDecision(const Device& device)
{
    DMRManager* manager = environment_.deviceManager;
    if (!manager || !device) {
        return;
    }
    const auto alias = device->alias();
    if (KRVNReceiverFamily::traitsOf(alias).showsAllowConnectionAlert && isFalse(device->isConnected())) {
        core_->write("SamsungTV device.productCap is " + device->productCap().value_or(""));
        // The state is read again when the delay is over: a TV that accepts after 800 ms of the
        // 2000 ms gets no alert.
        core_->post(
            [this, device] {
                if (isFalse(device->isConnected())) {
                    setIsShowingAllowConnectionAlert(true);
                }
            },
            kAllowConnectionCheckDelay);
        // The completion only queues its follow-up. Capturing the core by shared pointer keeps the
        // log and the manager pointer within reach even if the decision is destroyed in the
        // meantime.
        manager->isNativePlayerInstalledOnDevice(device, [core = core_, this, device](bool installed) {
            askDevice([core, this, device, installed] { samsungInstalledCheckFollowUp(core, this, installed, device); });
        });
        return;
    }
    // Only a definite no leads to a launch; a receiver whose connection state is unknown goes on
    // to the checks below.
    if (isLaunchedSamsungReceiver(device) && isFalse(device->isNativeAppConnected())) {
        launchSamsungNativePlayer(device);
        return;
    }
    // Without a receiver application for this device there is nothing to install or launch, so the
    // engine starts directly.
    if (!manager->doesNativePlayerExistForDevice(device)) {
        startMirroring(device);
        return;
    }
    manager->isNativePlayerInstalledOnDevice(device, [core = core_, this, device](bool installed) {
        askDevice([core, this, device, installed] { installedCheckFollowUp(core, this, installed, device); });
    });
    // The pin is asked for while the installed check runs.
    const Device current = manager->currentDevice();
    // This looks at the manager's current device, the same one that sendPairingPin later sends the
    // pin to.
    if (current && isTrue(current->isConnecting())) {
        environment_.deviceModel->startObservingConnectionPermission();
        // The old input and the tap flag are cleared before the alert opens, so that no earlier
        // pin shows and closing it counts as a cancel.
        setPinInput(QString());
        setDidTapPinConnect(false);
        setShowingPinAlert(true);
    }
}

void StartDecision::samsungInstalledCheckFollowUp(const std::shared_ptr<Core>& core, StartDecision* decision,
                                                  bool installed, const Device& device)
{
    core->write(std::string("SamsungTV Native player is [") + (installed ? "Installed" : "Not installed") + "]");
    if (!isTrue(device->isConnected())) {
        return; // the allow-connection check takes over
    }
    core->write("SamsungTV Native player is alias [" + device->alias().value_or("") + "] productCap [" +
                device->productCap().value_or("") + "]");
    const bool launch = isLaunchedSamsungReceiver(device);
    if (launch) {
        core->write("SamsungTV Native player launchNativePlayerIfRequiredOnDevice called");
    }
    DMRManager* manager = core->manager;
    core->post([decision, manager, device, launch] {
        // Set before the rerun, because startDecision's pairing step reads the manager's current
        // device.
        manager->setCurrentDevice(device);
        if (launch) {
            decision->launchSamsungNativePlayer(device);
        } else {
            // The TV has just reported itself connected, so unless it drops out again the rerun
            // gets past the allow-connection case.
            decision->startDecision(device);
        }
    });
}

void StartDecision::launchSamsungNativePlayer(const Device& device)
{
    if (DMRManager* manager = environment_.deviceManager) {
        // The launch result is ignored: what counts is whether the receiver connects, and the
        // follow-up asks the device for that.
        manager->launchNativePlayerIfRequiredOnDevice(device, [core = core_, this, device](bool) {
            askDevice([core, this, device] { waitForSamsungNativeApp(core, this, device); });
        });
    }
}

// The static version takes all it needs as arguments, so that it can run on the worker when the
// decision no longer exists.
void StartDecision::waitForSamsungNativeApp(const Device& device) { waitForSamsungNativeApp(core_, this, device); }

// Looks at most twice, now and 1500 ms later. A receiver that connects after 1 s is found by the
// second look; one that needs 2 s brings up the alert.
void StartDecision::waitForSamsungNativeApp(const std::shared_ptr<Core>& core, StartDecision* decision,
                                            const Device& device)
{
    DMRManager* manager = core->manager;
    if (isTrue(device->isNativeAppConnected())) {
        core->post([decision, manager, device] {
            manager->setCurrentDevice(device);
            decision->setIsShowingAllowConnectionAlert(false);
            decision->startDecision(device);
        });
        return;
    }
    // No further retry: the alert's Continue runs the decision again.
    core->post(
        [decision, manager, device] {
            manager->setCurrentDevice(device);
            if (isTrue(device->isNativeAppConnected())) {
                decision->setIsShowingAllowConnectionAlert(false);
                decision->startDecision(device);
            } else {
                decision->setIsShowingAllowConnectionAlert(true);
            }
        },
        kSamsungReceiverConnectDelay);
}

void StartDecision::installedCheckFollowUp(const std::shared_ptr<Core>& core, StartDecision* decision,
                                           bool installed, const Device& device)
{
    DMRManager* manager = core->manager;
    // A missing receiver is not launched but goes on with installed false, which lets
    // finishStartDecision choose the help to show.
    if (installed && !manager->isNativePlayerReadyOnDevice(device)) {
        core->write("Native player is installed but not ready, launch it");
        // This completion needs no hop to the worker, since it only logs and posts and puts no
        // question to the device.
        manager->launchNativePlayerIfRequiredOnDevice(device, [core, decision, device](bool launched) {
            if (!launched) {
                core->write("ERROR: Native player is still not ready after launching it");
                core->post([decision, device] { decision->receiverDidNotStart(device); });
                return;
            }
            core->write("Native player has launched, start mirroring");
            core->post([decision, device] { decision->startMirroring(device); });
        });
        return;
    }
    core->post([decision, installed, device] { decision->finishStartDecision(installed, device); });
}

void StartDecision::finishStartDecision(bool installed, const Device& device)
{
    DMRManager* manager = environment_.deviceManager;
    if (!manager || !device) {
        return;
    }
    setIsShowingAllowConnectionAlert(false);
    manager->setCurrentDevice(device);
    // An installed receiver starts whatever the pairing state says; the verdict is looked at only
    // when the receiver is missing.
    if (installed) {
        startMirroring(device);
        return;
    }
    const int permission = device->connectionPermissionState();
    // A refused pairing ends the wait without any help: state 3, for example, emits the signal and
    // leaves both help flags as they are.
    if (permission == kPairingFailed || permission == kPairingWrongPin) {
        Q_EMIT waitingForMirroringStartEnded();
        return;
    }
    // The family is tested first, so the manager is asked about limited access only for a receiver
    // that may have it.
    if (KRVNReceiverFamily::traitsOf(device->alias()).mayHaveLimitedAccess &&
        manager->isRokuWithLimitedAccess(device)) {
        setShowRokuLimitedInstructions(true);
    } else {
        setShowInstallNativePlayer(true);
    }
}

// The tap flag goes up first, so that closing the alert afterwards does not end the pairing. With
// an empty pin or no manager the reset lowers it again.
void StartDecision::sendPairingPin()
{
    setDidTapPinConnect(true);
    // The pin and its length are copied before the input is cleared, which would otherwise leave
    // nothing to send.
    const std::string pin = pinInput_.toStdString();
    const auto length = pinInput_.size();
    setPinInput(QString());
    DMRManager* manager = environment_.deviceManager;
    if (pin.empty() || !manager) {
        resetPairingState();
        return;
    }
    // The pin is a secret between the viewer and the TV: the log only learns its length.
    core_->write("SendPinToDevice pairingPin: " + std::to_string(length) + " characters");
    // The completion merely logs, so it captures the core and not the decision. A wrong pin is
    // handled through the device model's invalid-pin alert, connected in the constructor.
    manager->sendPinToDevice(manager->currentDevice(), pin, [core = core_](bool sent) {
        core->write(std::string("SendPinToDevice status: ") + (sent ? "true" : "false"));
    });
}

// Can run twice for one cancel, because closing the alert calls it as well. The setters then stay
// silent, but the end of the wait is signalled again, so listeners must accept repeats.
void StartDecision::resetPairingState()
{
    setPinInput(QString());
    setDidTapPinConnect(false);
    Q_EMIT waitingForMirroringStartEnded();
    environment_.deviceModel->stopObservingConnectionPermission();
}

void StartDecision::continueAllowConnection()
{
    // Closed before the rerun, so that raising the alert again later is a change and gets
    // signalled.
    setIsShowingAllowConnectionAlert(false);
    if (DMRManager* manager = environment_.deviceManager) {
        if (const Device current = manager->currentDevice()) {
            startDecision(current);
        }
    }
}

void StartDecision::continueSamsungTransitioning()
{
    // Cleared before the model continues; in the reverse order, a prompt raised during that call
    // would be wiped out.
    environment_.deviceModel->setShowSamsungTransitioningAlert(false);
    environment_.deviceModel->continueSamsungTransitioning();
}

void StartDecision::connectPin()
{
    // Sending has to come before closing: with the tap flag still down, closing would clear the
    // typed pin and end the pairing.
    sendPairingPin();
    setShowingPinAlert(false);
}

void StartDecision::cancelPin()
{
    resetPairingState();
    setShowingPinAlert(false);
}
