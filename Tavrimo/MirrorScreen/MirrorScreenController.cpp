/*
 * Turns the engine model's signals and the viewer's clicks into the mirror screen's state and
 * actions. The button, sound and source properties are computed from the models on each read, and
 * the constructor wires the models' signals to the notify signals that make QML read them again. A
 * change of source goes to both the model and the session, and may adjust or restart a running
 * stream. A start goes through the start decision, with a waiting flag that covers the time until
 * the engine's state changes or the decision reports its end.
 */
#include "Tavrimo/MirrorScreen/MirrorScreenController.h"
#include "KRVNCommon/KRVNSettingsKeys.h"
#include "KRVNModel/KRVNReceiverFamily.h"

#include "KRVNCommon/KRVNObjCTools.h"
#include "Tavrimo/MirrorScreen/MirrorScreenSession.h"
#include "Tavrimo/MirrorScreen/MirroringEngineSession.h"
#include "Tavrimo/MirrorScreen/ScreenCapturePermission.h"
#include "Tavrimo/MirrorScreen/StartDecision.h"
#include "Tavrimo/MirrorScreen/WindowIconProvider.h"
#include "Tavrimo/models/DeviceManagerModel.h"
#include "Tavrimo/models/MirroringEngineModel.h"
#include "Tavrimo/runtime/LocalizedString.h"
#include "engine/DMRManager.h"
#include "engine/MirroringEngine.h"
#include "platform/GivenOrOwn.h"
#include "platform/UserDefaults.h"

#include <QPointer>
#include <QQmlEngine>
#include <QVariantMap>

#include <map>

namespace {

constexpr const char* kFillTvScreenKey = KRVNSettingsKeys::kFillTvScreen;
constexpr const char* kVideoStreamHeightKey = KRVNSettingsKeys::kVideoStreamHeight;

// Holds what setEnvironment() stored last. Being a local static, it is created on first use and
// does not depend on the order in which static objects are set up.
std::optional<MirrorScreenController::Environment>& configuredEnvironment()
{
    static std::optional<MirrorScreenController::Environment> environment;
    return environment;
}

// The application's models, device manager and engine.
MirrorScreenController::Environment applicationEnvironment()
{
    // One session wrapper serves the whole process. It has to be static because the returned
    // environment carries only a pointer to it, which must stay valid after this function returns.
    static MirroringEngineSession session(MirroringEngine::sharedInstance());
    MirrorScreenController::Environment environment;
    environment.engineModel = &MirroringEngineModel::shared();
    environment.deviceModel = &DeviceManagerModel::shared();
    environment.deviceManager = &DMRManager::sharedInstance();
    environment.session = &session;
    return environment;
}

} // namespace

void MirrorScreenController::setEnvironment(std::optional<Environment> environment)
{
    configuredEnvironment() = std::move(environment);
}

// The controller gets its own copy of the environment, so a later setEnvironment() affects only
// the controllers made after it.
MirrorScreenController::MirrorScreenController(QObject* parent)
    : MirrorScreenController(configuredEnvironment() ? *configuredEnvironment() : applicationEnvironment(), parent)
{
}

// The initializers below read environment_, not the parameter, which has been moved from by then.
// This relies on environment_ being declared before permission_, defaults_ and tasks_ in the
// class.
MirrorScreenController::MirrorScreenController(Environment environment, QObject* parent)
    : QObject(parent),
      environment_(std::move(environment)),
      permission_(platform::givenOrOwn(environment_.permission, &ScreenCapturePermission::system)),
      defaults_(platform::givenOrOwn(environment_.userDefaults, &platform::UserDefaults::standardUserDefaults)),
      tasks_(environment_.mainLoop)
{
    MirroringEngineModel* engine = environment_.engineModel;
    // Every other empty member: the application's own.
    if (!environment_.startMirroring) {
        environment_.startMirroring = [engine](const Device& device) { engine->startMirroring(device); };
    }
    if (!environment_.log) {
        environment_.log = [](const std::string& message) { KRVNObjCTools::log(message); };
    }
    // decision_ is still null here. The lambda captures this and reads the member when it is
    // called, so it finds the object created further down.
    if (!environment_.startDecision) {
        environment_.startDecision = [this](const Device& device) { decision_->startDecision(device); };
    }
    // The decision gets copies of startMirroring and log, so the defaults above must be filled in
    // first; otherwise it would receive empty functions.
    StartDecision::Environment decision;
    decision.mainLoop = environment_.mainLoop;
    decision.deviceManager = environment_.deviceManager;
    decision.deviceModel = environment_.deviceModel;
    decision.startMirroring = environment_.startMirroring;
    decision.log = environment_.log;
    decision_ = new StartDecision(std::move(decision), this);
    connect(decision_, &StartDecision::waitingForMirroringStartEnded, this, [this] { setWaiting(false); });
    // The waiting flag bridges the gap between the click and the engine's first state change. From
    // then on the state itself drives showsProgress(), so the indicator stays on through the
    // starting state although the flag is cleared here.
    connect(engine, &MirroringEngineModel::mirroringStateChanged, this, [this] {
        setWaiting(false);
        // A refusal in the portal's dialog at a session's start forgets the consent.
        if (permission().isPortalConsent() &&
            environment_.engineModel->mirroringState() == MirroringEngineStateIdle) {
            readPermission();
        }
        Q_EMIT buttonChanged();
        Q_EMIT soundSwitchChanged();
    });
    connect(engine, &MirroringEngineModel::isAudioDriverInstalledChanged, this,
            &MirrorScreenController::soundSwitchChanged);
    // selectDisplay() changes the display between stopping and starting the capture. Posting
    // displayChanged() lets it run once the capture is started and the window number is reset,
    // instead of in the middle of that sequence.
    connect(engine, &MirroringEngineModel::capturedDisplayIDChanged, this, [this] {
        Q_EMIT sourceChanged();
        // After the action that made the change, as the view's change handlers run.
        tasks_.post([this] { displayChanged(); });
    });
    connect(engine, &MirroringEngineModel::capturedWindowNumberChanged, this, &MirrorScreenController::sourceChanged);
    connect(engine, &MirroringEngineModel::availableDisplaysChanged, this, &MirrorScreenController::sourceChanged);
    connect(engine, &MirroringEngineModel::availableWindowsChanged, this, [this] {
        // The icons go out before the signal, because the view answers the signal by reading the
        // menu, whose icon addresses should already have their images.
        publishWindowIcons();
        Q_EMIT sourceChanged();
    });
    connect(engine, &MirroringEngineModel::isAudioEnabledChanged, this, &MirrorScreenController::soundChanged);
    connect(environment_.deviceModel, &DeviceManagerModel::currentDeviceChanged, this,
            &MirrorScreenController::buttonChanged);
    // Set directly and without a signal: nothing can be connected to this object while it is being
    // constructed.
    hasScreenRecordingPermission_ = permission().preflight();
    publishWindowIcons();
    // A sound server may have started (or stopped) since the model last asked.
    tasks_.post([engine] { engine->refreshAudioDriverInstalled(); });
}

MirrorScreenController::~MirrorScreenController() = default;

bool MirrorScreenController::showsProgress() const
{
    const int state = environment_.engineModel->mirroringState();
    return isWaitingForMirroringStart_ || state == MirroringEngineStateStarting ||
           state == MirroringEngineStateStopping;
}

QString MirrorScreenController::startStopTitle() const
{
    return environment_.engineModel->mirroringState() == MirroringEngineStateMirroring
               ? QStringLiteral("Stop Mirroring")
               : QStringLiteral("Start Mirroring");
}

bool MirrorScreenController::canStartOrStop() const { return environment_.deviceModel->currentDevice() != nullptr; }

// Without a sound server the switch stays usable while idle, because turning it on is what makes
// soundChanged() ask for a server again. During a session it is disabled instead.
bool MirrorScreenController::isSoundSwitchEnabled() const
{
    const MirroringEngineModel& engine = *environment_.engineModel;
    return engine.isAudioDriverInstalled() || engine.mirroringState() == MirroringEngineStateIdle;
}

QString MirrorScreenController::soundServerText() const
{
    return environment_.engineModel->isAudioDriverInstalled() ? QString() : LocalizedString::tr(kNoSoundServerText);
}

QString MirrorScreenController::pickerSymbol() const
{
    return environment_.engineModel->isCapturingDisplay() ? QStringLiteral("display") : QStringLiteral("macwindow");
}

QString MirrorScreenController::capturedSourceName() const { return environment_.engineModel->capturedSourceName(); }

QVariantList MirrorScreenController::sourceMenu() const
{
    const MirroringEngineModel& engine = *environment_.engineModel;
    // A row is checked only if the kind of source matches as well as its number. selectWindow()
    // leaves the captured display's id as it was, so after going from display 2 to window 57 the
    // id 2 is still stored, and comparing ids alone would check both rows.
    const bool capturingDisplay = engine.isCapturingDisplay();
    QVariantList menu;
    for (const auto& display : engine.availableDisplays()) {
        menu.append(QVariantMap{{QStringLiteral("kind"), QStringLiteral("display")},
                                {QStringLiteral("id"), QVariant::fromValue<qint64>(display.id)},
                                {QStringLiteral("name"), display.name},
                                {QStringLiteral("checked"), capturingDisplay && engine.capturedDisplayID() == display.id}});
    }
    // The separator and the header are added even when there are no windows, and they carry no id
    // or checked entry, so the view has to look at "kind" first.
    menu.append(QVariantMap{{QStringLiteral("kind"), QStringLiteral("separator")}});
    menu.append(QVariantMap{{QStringLiteral("kind"), QStringLiteral("header")}, {QStringLiteral("name"), QStringLiteral("Apps:")}});
    for (const auto& window : engine.availableWindows()) {
        menu.append(QVariantMap{
            {QStringLiteral("kind"), QStringLiteral("window")},
            {QStringLiteral("id"), QVariant::fromValue<qint64>(window.windowNumber)},
            {QStringLiteral("name"), window.title},
            {QStringLiteral("hasIcon"), window.icon.has_value()},
            {QStringLiteral("icon"), window.icon ? WindowIconProvider::url(window.windowNumber) : QString()},
            {QStringLiteral("checked"), !capturingDisplay && engine.capturedWindowNumber() == window.windowNumber}});
    }
    return menu;
}

void MirrorScreenController::controlsAppeared() { readPermission(); }

void MirrorScreenController::grantPermission()
{
    // The portal answers on a thread of its own, when the user has chosen.
    QPointer<MirrorScreenController> self(this);
    // The loop is fetched now, so that the callback can reach it without touching the controller,
    // which may be gone by the time the user answers.
    platform::MainLoop* loop = &tasks_.loop();
    permission().requestAccess([self, loop] {
        // An answer that comes on the main thread is handled at once. From another thread it is
        // posted, and self is tested only inside the posted task, since the controller could be
        // destroyed on the main thread between a test made here and its use.
        if (loop->isMainThread()) {
            if (self) {
                self->readPermission();
            }
            return;
        }
        loop->post([self] {
            if (self) {
                self->readPermission();
            }
        });
    });
}

QString MirrorScreenController::permissionText() const
{
    return LocalizedString::tr(permission().isPortalConsent() ? kPortalPermissionText : kPermissionText);
}

void MirrorScreenController::pickerAppeared()
{
    // qmlEngine() gives null for a controller that was not created by QML; the lists are then
    // still refreshed, but no icon provider is installed.
    if (QQmlEngine* engine = qmlEngine(this)) {
        WindowIconProvider::installIn(*engine);
    }
    environment_.engineModel->refreshDisplays();
    environment_.engineModel->refreshWindows();
}

void MirrorScreenController::selectDisplay(uint displayID)
{
    MirrorScreenSession* session = environment_.session;
    if (!session) {
        return;
    }
    MirroringEngineModel& engine = *environment_.engineModel;
    // Read before the model is changed, since it alone tells afterwards whether the kind of source
    // changed. The value -1 means that no window was captured, so going from one display to
    // another leaves the margin alone.
    const int64_t previousWindow = engine.capturedWindowNumber();
    session->stopScreenCapture();
    engine.setCapturedDisplayID(displayID);
    engine.setCapturedWindowNumber(-1);
    session->startScreenCapture();
    if (previousWindow != -1) {
        sourceKindChanged(*session, "Mirroring source changed from an app window to a display; decrease acceleration margin",
                          -kWindowAccelerationMargin);
    }
}

void MirrorScreenController::selectWindow(qint64 windowNumber)
{
    MirrorScreenSession* session = environment_.session;
    if (!session) {
        return;
    }
    MirroringEngineModel& engine = *environment_.engineModel;
    const int64_t previousWindow = engine.capturedWindowNumber();
    session->stopScreenCapture();
    engine.setCapturedWindowNumber(windowNumber);
    // With a running session, going from a display to window 57 adds 3.0 to the margin, moving on
    // to window 60 adds nothing, and returning to a display takes the 3.0 off again.
    if (previousWindow == -1) {
        sourceKindChanged(*session, "Mirroring source changed from a display to an app window; increase acceleration margin",
                          kWindowAccelerationMargin);
    }
}

void MirrorScreenController::sourceKindChanged(MirrorScreenSession& session, const char* logLine, double marginChange)
{
    // Window frames arrive later than the display's: a running session buffers more for them.
    if (!session.hasSampleProcessor() || !session.isMirroring()) {
        return;
    }
    log(logLine);
    session.increaseAccelerationMarginBy(marginChange);
    // The other receiver families keep their stream and get only the new margin. Without a device
    // manager the family is unknown, so there is no restart either.
    if (environment_.deviceManager && KRVNReceiverFamily::traitsOf(environment_.deviceManager->currentDeviceAlias())
                                               .receiverApp == KRVNReceiverFamily::ReceiverApp::LG) {
        session.restartMirroringOrStartIfIdle(false);
    }
}

void MirrorScreenController::startOrStopMirroring()
{
    MirrorScreenSession* session = environment_.session;
    DMRManager* manager = environment_.deviceManager;
    const Device device = manager ? manager->currentDevice() : nullptr;
    // canStartOrStop() asks the device model, while the action takes its TV from the device
    // manager. An enabled button therefore does not prove that there is a device here.
    if (!session || !device) {
        log("ERROR: startOrStopMirroring called without a device");
        return;
    }
    const std::string name = device->friendlyName().value_or("");
    // Only the idle state leads to a start. In any other state, starting included, the call asks
    // the session to stop.
    if (session->currentState() == MirroringEngineStateIdle) {
        // Set before the decision is called: if the decision ended at once, its signal would clear
        // the flag first, and setting it afterwards would leave the progress indicator on.
        setWaiting(true);
        MirroringEngineModel& engine = *environment_.engineModel;
        engine.refreshDisplays();
        engine.refreshWindows();
        // Each start from idle turns the fill option off, so a choice made for an earlier session
        // does not carry over. The value is written only if it was on.
        if (defaults().boolForKey(kFillTvScreenKey)) {
            defaults().setBool(kFillTvScreenKey, false);
        }
        log(std::string("User starts mirroring ") +
            (engine.isCapturingDisplay() ? "a display" : "an application window") + " to " + name);
        environment_.startDecision(device);
        return;
    }
    log("User stops mirroring at " + name);
    session->stopMirroring();
}

// Windows without an icon are left out, which matches sourceMenu(): it gives them an empty address
// and hasIcon false.
void MirrorScreenController::publishWindowIcons()
{
    std::map<int64_t, platform::WindowIcon> icons;
    for (const auto& window : environment_.engineModel->availableWindows()) {
        if (window.icon) {
            icons.emplace(window.windowNumber, *window.icon);
        }
    }
    WindowIconProvider::publish(icons);
}

void MirrorScreenController::setWaiting(bool waiting)
{
    // The state handler and the end of the decision may both clear the flag for one start; the
    // second call stops here and sends no further signals.
    if (isWaitingForMirroringStart_ == waiting) {
        return;
    }
    isWaitingForMirroringStart_ = waiting;
    Q_EMIT isWaitingForMirroringStartChanged();
    // showsProgress() depends on the flag but notifies through buttonChanged, so both signals are
    // needed.
    Q_EMIT buttonChanged();
}

void MirrorScreenController::displayChanged()
{
    MirrorScreenSession* session = environment_.session;
    if (!session || session->currentState() == MirroringEngineStateIdle) {
        return;
    }
    session->defineTargetStreamResolution();
    if (!session->hasSampleProcessor()) {
        return;
    }
    const std::optional<uint32_t> sessionHeight = session->sessionVideoHeight();
    const int64_t storedHeight = defaults().integerForKey(kVideoStreamHeightKey);
    // Restarts only when the stored height is below the session's: a session at 1080 with 720
    // stored restarts, while 1080 or 2160 stored leaves it running. A session that reports no
    // height is left alone as well.
    if (sessionHeight && storedHeight < static_cast<int64_t>(*sessionHeight)) {
        log("Mirrored display has changed to a smaller one " + std::to_string(session->capturedDisplayID()) +
            ", restart stream with a lower resolution");
        session->restartMirroringOrStartIfIdle(false);
    }
}

void MirrorScreenController::soundChanged()
{
    MirroringEngineModel& engine = *environment_.engineModel;
    // Switching the sound off needs no check. This return also ends the recursion, because
    // setIsAudioEnabled(false) below changes the setting again and brings control back here.
    if (!engine.isAudioEnabled()) {
        return;
    }
    // Asks afresh instead of relying on the last answer, so a server started since then is found
    // when the switch is turned on.
    engine.refreshAudioDriverInstalled();
    if (!engine.isAudioDriverInstalled()) {
        // The switch springs back; the text under it says why.
        log("No sound server answers: sound on TV stays off");
        engine.setIsAudioEnabled(false);
    }
}

void MirrorScreenController::readPermission()
{
    const bool allowed = permission().preflight();
    // The signal goes out only on a real change, so repeated reads, such as each time the controls
    // appear, do not make the view switch its layout.
    if (allowed != hasScreenRecordingPermission_) {
        hasScreenRecordingPermission_ = allowed;
        Q_EMIT hasScreenRecordingPermissionChanged();
    }
}

void MirrorScreenController::log(const std::string& message) const
{
    environment_.log(message);
}

ScreenCapturePermission& MirrorScreenController::permission() const
{
    // The lookup runs on each call, so callers should not keep the reference for later: another
    // permission object may answer next time.
    return permission_();
}

platform::UserDefaults& MirrorScreenController::defaults() const
{
    return defaults_();
}
