/*
 * Follows the playback state of the TV and decides when the mirror screen counts the session as
 * started. A report is posted to the main loop, stored, and then looked at by a second task, which
 * is delayed for TV families whose Stopped may be passing. A look that finds Playing while the
 * engine is not idle sets mirroringStarted_ and posts the notification that closes the widget. The
 * status line is separate: it is built from the engine and the current TV whenever it is asked
 * for.
 */
#include "Tavrimo/models/MirrorScreenModel.h"
#include "KRVNModel/KRVNReceiverFamily.h"

#include "KRVNDLNA/facade/KorvaneTVDeviceLayer.h"
#include "Tavrimo/models/DeviceManagerModel.h"
#include "Tavrimo/models/EngineLink.h"
#include "Tavrimo/models/MirroringEngineLink.h"
#include "Tavrimo/models/InstalledEnvironment.h"
#include "Tavrimo/runtime/LocalizedString.h"
#include "engine/DMRManager.h"
#include "engine/MirroringEngine.h"
#include "platform/NotificationCenter.h"

#include <algorithm>
#include <cmath>

namespace {

MirrorScreenModel::Environment mirrorScreenEnvironment()
{
    if (auto installed = InstalledEnvironment<MirrorScreenModel::Environment>::get()) {
        return *installed;
    }
    // Static because the returned environment carries a bare pointer to it, which the model keeps.
    static MirroringEngineLink engine(MirroringEngine::sharedInstance());
    MirrorScreenModel::Environment environment;
    environment.deviceLayer = DeviceManagerModel::sdkInstance();
    environment.deviceManager = &DMRManager::sharedInstance();
    environment.engine = &engine;
    return environment;
}

constexpr KRVNDeviceTransportState kTransportStatePlaying = KRVNDeviceTransportStatePlaying;
constexpr KRVNDeviceTransportState kTransportStateStopped = KRVNDeviceTransportStateStopped;

} // namespace

bool MirrorScreenModel::isInDelayedStopSet(const std::string& alias)
{
    return KRVNReceiverFamily::traitsOf(alias).screenWaitsForStop;
}

void MirrorScreenModel::setEnvironment(Environment environment)
{
    InstalledEnvironment<Environment>::set(std::move(environment));
}

MirrorScreenModel& MirrorScreenModel::shared()
{
    static MirrorScreenModel* instance = new MirrorScreenModel(mirrorScreenEnvironment()); // never released
    return *instance;
}

MirrorScreenModel::MirrorScreenModel(Environment environment, QObject* parent)
    : QObject(parent), environment_(environment), tasks_(environment.mainLoop)
{
    // The default center fills in here, so lookAtTransportState() can post without a null check.
    if (!environment_.notificationCenter) {
        environment_.notificationCenter = &platform::NotificationCenter::defaultCenter();
    }
    startObservingTransportState();
}

MirrorScreenModel::~MirrorScreenModel()
{
    // The subscription's callback holds a bare this and must not outlive the model.
    stopObservingTransportState();
}

void MirrorScreenModel::startObservingTransportState()
{
    KorvaneTVDeviceLayer* sdk = environment_.deviceLayer;
    if (areNotificationsEnabled() || !sdk) {
        return;
    }
    transportStateSubscription_ = sdk->transportState().subscribe([this, sdk](const KRVNDeviceTransportState&) {
        // The state is read when the task runs, not when the report came: after a quick Playing
        // and Stopped, both tasks may see Stopped, and setTransportState() then signals once at
        // most.
        tasks_.post([this, sdk] {
            setTransportState(sdk->transportState().get());
            transportStateChanged(*sdk);
        });
    });
}

void MirrorScreenModel::stopObservingTransportState()
{
    transportStateSubscription_.reset();
}

// The alias is taken once and handed to the look, so the delayed look judges by the TV that was
// current at this point. The tasks keep a reference to sdk, which must outlive them.
void MirrorScreenModel::transportStateChanged(KorvaneTVDeviceLayer& sdk)
{
    const std::string alias =
        environment_.deviceManager ? environment_.deviceManager->currentDeviceAlias().value_or("") : std::string();
    if (isInDelayedStopSet(alias) && sdk.transportState().get() == kTransportStateStopped) {
        // For these families Stopped clears the flag at once; if the TV is Playing again after the
        // delay, the look sets it back.
        setMirroringStarted(false);
        tasks_.postAfter(kStoppedLookDelay, [this, &sdk, alias] { lookAtTransportState(sdk, alias); });
    } else {
        tasks_.post([this, &sdk, alias] { lookAtTransportState(sdk, alias); });
    }
}

void MirrorScreenModel::lookAtTransportState(KorvaneTVDeviceLayer& sdk, const std::string& alias)
{
    // A Playing state left over while the engine is idle does not count as a start. Without an
    // engine this check is skipped.
    if (environment_.engine && environment_.engine->currentState().get() == MirroringEngineStateIdle) {
        return;
    }
    if (sdk.transportState().get() != kTransportStatePlaying) {
        return;
    }
    // An LG receiver app gets through once per start, while the flag is still false. For other TVs
    // each look that finds Playing posts the notification again.
    if (KRVNReceiverFamily::traitsOf(alias).receiverApp == KRVNReceiverFamily::ReceiverApp::LG && mirroringStarted_) {
        return;
    }
    setMirroringStarted(true);
    environment_.notificationCenter->post(platform::Notification{kCloseWidgetNotification, nullptr});
}

std::optional<QString> MirrorScreenModel::statusText() const
{
    EngineLink* engine = environment_.engine;
    DMRManager* manager = environment_.deviceManager;
    if (!engine || !manager) {
        return std::nullopt;
    }
    const MirroringEngineState state = engine->currentState().get();
    const auto device = manager->currentDevice();
    // No text while idle or without a TV, even if the engine still holds a duration.
    if (state == MirroringEngineStateIdle || !device) {
        return std::nullopt;
    }
    const QString name = QString::fromStdString(device->friendlyName().value_or(""));
    const QString namePart = name.isEmpty() ? QString() : QStringLiteral(": ") + name;
    QString word;
    if (state == MirroringEngineStateStopping) {
        word = LocalizedString::tr("Stopping", "AppState");
    } else if (state == MirroringEngineStateStarting) {
        word = LocalizedString::tr("Starting", "AppState");
    } else {
        // Any state other than idle, stopping and starting reads as mirroring.
        word = LocalizedString::tr("Mirroring", "AppState");
    }
    const double duration = engine->mirroringDuration().get();
    // NaN, infinite and negative durations count as 0, and the cap at 1e15 keeps the cast within
    // int64_t. A duration of 3725.9 gives 3725 seconds and shows as (01:02:05); the hours wrap at
    // 100, so 360000 seconds shows as (00:00:00).
    const int64_t seconds = std::isfinite(duration) && duration > 0 ? static_cast<int64_t>(std::min(duration, 1e15)) : 0;
    // Put together piece by piece: a TV's name is never read as a format.
    return word + QLatin1Char(' ') + namePart +
           QString::asprintf(" (%02d:%02d:%02d)", static_cast<int>(seconds / 3600 % 100),
                             static_cast<int>(seconds / 60 % 60), static_cast<int>(seconds % 60));
}

QVariant MirrorScreenModel::statusLine() const
{
    const auto text = statusText();
    // An invalid QVariant reaches QML as undefined, which sets "no status" apart from an empty
    // text.
    return text ? QVariant(*text) : QVariant();
}

void MirrorScreenModel::setTransportState(KRVNDeviceTransportState value)
{
    if (value != transportState_) {
        // Stored before the signal, so a slot that reads the property gets the new state.
        transportState_ = value;
        Q_EMIT transportStateUpdated();
    }
}

void MirrorScreenModel::setMirroringStarted(bool value)
{
    if (value != mirroringStarted_) {
        mirroringStarted_ = value;
        Q_EMIT mirroringStartedChanged();
    }
}
