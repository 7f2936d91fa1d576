/*
 * Connects the panel's QML to the mirroring engine, with the main loop as the meeting point. An
 * engine report is moved to that loop, read afresh and only stored, while a choice made in the
 * panel is stored and also written to the engine or the settings. A request to start passes the
 * sound checks before the TV is made current and the engine starts. The lists of displays and
 * windows are snapshots that stay as they are until the next refresh, and the name of the captured
 * source is looked up in them.
 */
#include "Tavrimo/models/MirroringEngineModel.h"

#include "Tavrimo/models/AudioDriverManagerLink.h"
#include "Tavrimo/models/DeviceManagerModel.h"
#include "Tavrimo/models/MirroringEngineLink.h"
#include "Tavrimo/models/InstalledEnvironment.h"
#include "Tavrimo/runtime/LocalizedString.h"
#include "engine/AudioDriverManager.h"
#include "engine/CaptureEngine.h"
#include "engine/DMRManager.h"
#include "engine/MirroringEngine.h"
#include "platform/GivenOrOwn.h"
#include "platform/UserDefaults.h"

#include <QVariantMap>

#include <set>

namespace {

// An installed environment is returned as a copy and keeps the application's singletons from being
// touched here. Otherwise the two links are function statics, because the environment holds plain
// pointers to them that must stay valid after the return.
MirroringEngineModel::Environment mirroringEngineEnvironment()
{
    if (auto installed = InstalledEnvironment<MirroringEngineModel::Environment>::get()) {
        return *installed;
    }
    static MirroringEngineLink engine(MirroringEngine::sharedInstance());
    static AudioDriverManagerLink audioDrivers(AudioDriverManager::sharedInstance());
    MirroringEngineModel::Environment environment;
    environment.engine = &engine;
    environment.deviceManager = &DMRManager::sharedInstance();
    environment.audioDrivers = &audioDrivers;
    return environment;
}

} // namespace

// --- Creation ---

void MirroringEngineModel::setEnvironment(Environment environment)
{
    // shared() reads this once, when it makes the model; a later call does not change a model that
    // already exists.
    InstalledEnvironment<Environment>::set(std::move(environment));
}

MirroringEngineModel& MirroringEngineModel::shared()
{
    static MirroringEngineModel* instance = new MirroringEngineModel(mirroringEngineEnvironment()); // never released
    return *instance;
}

MirroringEngineModel::MirroringEngineModel(Environment environment, QObject* parent)
    : QObject(parent),
      environment_(std::move(environment)),
      defaults_(platform::givenOrOwn(environment_.userDefaults, &platform::UserDefaults::standardUserDefaults)),
      tasks_(environment_.mainLoop)
{
    // Every other empty member: the system's own. Lists given in place of the X server's
    // stand for an X11 desktop, and display changes are followed only on the X server's.
    const bool followsDisplayChanges = !environment_.displays;
    // Both flags must be taken before the empty members are filled in below, since afterwards
    // neither list function is empty.
    const bool listsGiven = environment_.displays || environment_.windows;
    if (!environment_.displays) {
        environment_.displays = [name = environment_.displayName] {
            return platform::DisplayConfiguration::displays(name);
        };
    }
    if (!environment_.windows) {
        environment_.windows = [name = environment_.displayName] { return platform::WindowList::windows(name); };
    }
    if (!environment_.usesScreenCastPortal) {
        environment_.usesScreenCastPortal = [listsGiven] {
            return !listsGiven && CaptureEngine::usesScreenCastPortal();
        };
    }
    if (!environment_.audioCapturePermission) {
        environment_.audioCapturePermission = &platform::AudioCapturePermission::system();
    }

    // The main display until the engine's choice is known.
    for (const auto& display : readDisplays()) {
        // The first display is taken provisionally and a primary one replaces it. With displays 5
        // and 7, where 7 is primary, the field becomes 5, then 7, and the loop ends; with no
        // primary display, 5 stays.
        if (display.primary || capturedDisplayID_ == 0) {
            capturedDisplayID_ = display.displayID;
        }
        if (display.primary) {
            break;
        }
    }

    // Without an engine construction ends here: the saved sound switch is not loaded, the lists
    // stay empty until a refresh is called, and display changes are not followed.
    EngineLink* engine = environment_.engine;
    if (!engine) {
        return;
    }
    stateSubscription_ = engine->currentState().subscribe(
        [this](const MirroringEngineState&) { engineReported(EngineKey::CurrentState); });
    durationSubscription_ = engine->mirroringDuration().subscribe(
        [this](const double&) { engineReported(EngineKey::MirroringDuration); });
    displaySubscription_ = engine->capturedDisplayID().subscribe(
        [this](const uint32_t&) { engineReported(EngineKey::CapturedDisplayID); });
    windowSubscription_ = engine->capturedWindowNumber().subscribe(
        [this](const int64_t&) { engineReported(EngineKey::CapturedWindowNumber); });

    storeMirroringState(engine->currentState().get());
    setCapturedDisplayID(engine->capturedDisplayID().get());
    setCapturedWindowNumber(engine->capturedWindowNumber().get());
    // The field starts as false, so a saved false returns at once, while a saved true takes the
    // setter's whole path and is also applied to a session already running.
    setIsAudioEnabled(defaults().boolForKey(kEnableAudioKey));
    storeIsAudioDriverInstalled(environment_.audioDrivers && environment_.audioDrivers->isValidAudioDriverInstalled());
    // Comes after the captured display is stored, because the portal's single entry carries that
    // ID.
    refreshDisplays();
    refreshWindows();

    if (followsDisplayChanges) {
        // The platform calls back on its own thread once per change; the list is read
        // again on the main loop.
        displayObserver_ = platform::DisplayReconfigurationObserver::create(
            [this] { tasks_.post([this] { refreshDisplays(); }); }, environment_.displayName);
    }
}

MirroringEngineModel::~MirroringEngineModel()
{
    // The callbacks hold a bare this, so their sources are released before any field is destroyed.
    // Tasks that were already posted are dropped by tasks_, whose destructor clears the flag they
    // test.
    displayObserver_.reset();
    stateSubscription_.reset();
    durationSubscription_.reset();
    displaySubscription_.reset();
    windowSubscription_.reset();
}

platform::UserDefaults& MirroringEngineModel::defaults() const
{
    return defaults_();
}

// --- The engine's reports ---

void MirroringEngineModel::engineReported(EngineKey key)
{
    // The values are read on the main loop when they are stored, so that a report that
    // waited for the main loop never puts back a value the engine has since replaced.
    tasks_.runOnMain([this, key] {
        // Not null here: reports come only from the subscriptions, which the constructor makes
        // after it has found an engine. If two reports wait together, both read the newest value,
        // and the second finds it already stored and signals nothing.
        EngineLink& engine = *environment_.engine;
        switch (key) {
        case EngineKey::CurrentState:
            storeMirroringState(engine.currentState().get());
            break;
        case EngineKey::MirroringDuration:
            storeMirroringDuration(engine.mirroringDuration().get());
            break;
        case EngineKey::CapturedDisplayID:
            storeCapturedDisplayID(engine.capturedDisplayID().get());
            break;
        case EngineKey::CapturedWindowNumber:
            storeCapturedWindowNumber(engine.capturedWindowNumber().get());
            break;
        }
    });
}

// Like the other store methods, it assigns before it signals, so a listener reads the new value,
// and it stays silent when nothing changed.
void MirroringEngineModel::storeMirroringState(int value)
{
    if (value != mirroringState_) {
        mirroringState_ = value;
        Q_EMIT mirroringStateChanged();
    }
}

void MirroringEngineModel::storeMirroringDuration(double value)
{
    if (value != mirroringDuration_) {
        mirroringDuration_ = value;
        Q_EMIT mirroringDurationChanged();
    }
}

// Does not write to the engine. When setCapturedDisplayID(7) has stored 7 and the engine then
// reports 7, the comparison ends the round trip.
void MirroringEngineModel::storeCapturedDisplayID(uint32_t value)
{
    if (value != capturedDisplayID_) {
        capturedDisplayID_ = value;
        Q_EMIT capturedDisplayIDChanged();
    }
}

void MirroringEngineModel::storeCapturedWindowNumber(int64_t value)
{
    if (value != capturedWindowNumber_) {
        capturedWindowNumber_ = value;
        Q_EMIT capturedWindowNumberChanged();
    }
}

void MirroringEngineModel::storeIsAudioDriverInstalled(bool value)
{
    if (value != isAudioDriverInstalled_) {
        isAudioDriverInstalled_ = value;
        Q_EMIT isAudioDriverInstalledChanged();
    }
}

// --- The viewer's choices, written through ---

void MirroringEngineModel::setIsAudioEnabled(bool value)
{
    // Without this check, setting the same value again would restart the sound of a running
    // session.
    if (value == isAudioEnabled_) {
        return;
    }
    // Must precede audioSettingChanged, which reads the field to decide whether capture starts
    // again.
    isAudioEnabled_ = value;
    defaults().setBool(kEnableAudioKey, value);
    audioSettingChanged();
    // Last: a listener may set the switch back, and its value must be the one stored.
    Q_EMIT isAudioEnabledChanged();
}

void MirroringEngineModel::setCapturedDisplayID(uint32_t displayID)
{
    // Only the display field is stored directly; this model's window number is left to the
    // engine's report of the -1 set below.
    storeCapturedDisplayID(displayID);
    if (EngineLink* engine = environment_.engine) {
        engine->capturedDisplayID().set(displayID);
        engine->capturedWindowNumber().set(-1); // a display choice ends window capture
    }
}

void MirroringEngineModel::setCapturedWindowNumber(int64_t windowNumber)
{
    storeCapturedWindowNumber(windowNumber);
    if (EngineLink* engine = environment_.engine) {
        engine->capturedWindowNumber().set(windowNumber);
        // -1 means no window and must leave the display alone. Choosing window 42 sets the
        // engine's display to 0, while passing -1 keeps, say, display 7.
        if (windowNumber != -1) {
            engine->capturedDisplayID().set(0); // a window choice ends display capture
        }
    }
}

// --- Sound ---

void MirroringEngineModel::refreshAudioDriverInstalled()
{
    storeIsAudioDriverInstalled(environment_.audioDrivers && environment_.audioDrivers->isValidAudioDriverInstalled());
}

// A running capture is stopped whichever way the switch now stands, then started again only if it
// is on. The processor's audio is restarted in both cases, and last, when capture has already been
// switched over.
void MirroringEngineModel::audioSettingChanged()
{
    EngineLink* engine = environment_.engine;
    if (!engine) {
        return;
    }
    const auto sound = engine->sessionSound();
    // With no session there is nothing to apply; the choice stays in isAudioEnabled_, which
    // startMirroring reads.
    if (!sound || !engine->isMirroring()) {
        return;
    }
    if (sound->isCapturing()) {
        sound->stopAudioCapture();
    }
    if (isAudioEnabled_) {
        sound->startAudioCapture();
    }
    sound->restartAudio();
}

// --- Starting a session ---

void MirroringEngineModel::startMirroring(const Device& on)
{
    // Checked once for all the paths below, including the one that continues after the permission
    // answer: startSession uses both pointers without testing them.
    if (!environment_.deviceManager || !environment_.engine) {
        return;
    }
    // With the switch off, neither the driver nor the permission matters, so the user is not asked
    // for access.
    if (!isAudioEnabled_) {
        startSession(on);
        return;
    }
    // Read again at each start with sound, since the sound server may have come or gone since the
    // last look.
    refreshAudioDriverInstalled();
    if (!isAudioDriverInstalled_) {
        // No sound server: nothing to capture and nothing to install; the session carries
        // generated silence, and the mirror screen says why.
        startSession(on);
        return;
    }
    platform::AudioCapturePermission& permission = *environment_.audioCapturePermission;
    switch (permission.authorizationStatus()) {
    case platform::AudioCapturePermission::Authorized:
        startSession(on);
        break;
    case platform::AudioCapturePermission::NotDetermined:
        // This call returns before the user has answered. The device is captured as a shared
        // pointer, which keeps it alive until then, and the answer is posted so that the session
        // starts, or the switch changes, on the main loop. A refusal starts no session.
        permission.requestAccess([this, on](bool granted) {
            tasks_.post([this, on, granted] {
                if (granted) {
                    startSession(on);
                } else {
                    setIsAudioEnabled(false);
                }
            });
        });
        break;
    case platform::AudioCapturePermission::Restricted:
    case platform::AudioCapturePermission::Denied:
        // No session starts this time either. The switch goes off after this call has returned and
        // is saved, so the next start takes the path without sound.
        tasks_.post([this] { setIsAudioEnabled(false); });
        break;
    }
}

void MirroringEngineModel::startMirroring(const QVariant& on)
{
    startMirroring(DeviceManagerModel::deviceFrom(on));
}

void MirroringEngineModel::startSession(const Device& device)
{
    // The TV is made current before the engine is told to start, as startMirroring does not pass
    // it the device.
    environment_.deviceManager->setCurrentDevice(device);
    environment_.engine->startMirroring();
}

// --- Displays and windows ---

std::vector<platform::DisplayInfo> MirroringEngineModel::readDisplays() const
{
    return environment_.displays();
}

std::vector<platform::WindowInfo> MirroringEngineModel::readWindows() const
{
    return environment_.windows();
}

// The answer is kept after the first question, so the model does not switch between portal and X
// server lists during its life. capturedSourceName reads the kept value directly, because it is
// const and cannot ask.
bool MirroringEngineModel::usesScreenCastPortal()
{
    if (!usesScreenCastPortal_) {
        usesScreenCastPortal_ = environment_.usesScreenCastPortal();
    }
    return *usesScreenCastPortal_;
}

void MirroringEngineModel::refreshDisplays()
{
    std::vector<DisplayRecord> displays;
    if (usesScreenCastPortal()) {
        // The portal names no screen before the user chooses one in its dialog: one entry
        // stands for that choice, whatever display the engine was given.
        displays.push_back({capturedDisplayID_, LocalizedString::tr(kPortalDisplayName, "DisplayName")});
        availableDisplays_ = std::move(displays);
        Q_EMIT availableDisplaysChanged();
        return;
    }
    for (const platform::DisplayInfo& display : readDisplays()) {
        displays.push_back({display.displayID, display.productName.empty() ? LocalizedString::tr("Unknown display", "DisplayName")
                                                                           : QString::fromStdString(display.productName)});
    }
    // The list is built aside and replaced whole; the signal goes out even if the new list equals
    // the old one.
    availableDisplays_ = std::move(displays);
    Q_EMIT availableDisplaysChanged();
}

void MirroringEngineModel::refreshWindows()
{
    std::vector<WindowRecord> windows;
    if (usesScreenCastPortal()) {
        // The portal shares screens only; the windows of a Wayland desktop cannot be read.
        availableWindows_.clear();
        Q_EMIT availableWindowsChanged();
        return;
    }
    // Holds the process IDs that already have an untitled window in the list.
    std::set<uint32_t> unnamedOwners;
    for (platform::WindowInfo& window : readWindows()) {
        // Only layer 0 windows of at least 100 by 100 with a known owner are offered: 100 by 100
        // passes, 300 by 99 does not.
        if (window.layer != 0 || window.width < 100 || window.height < 100 || window.ownerName.empty() ||
            window.processID == 0) {
            continue;
        }
        QString title = QString::fromStdString(window.ownerName);
        if (!window.name.empty()) {
            // A window "Music" of "Files" is listed as "Files - Music". An untitled one is listed
            // as "Files", and insert reports false for the next untitled window of the same
            // process, which is skipped. Titled windows do not enter the set, so they do not use
            // up that one place.
            title += QStringLiteral(" - ") + QString::fromStdString(window.name);
        } else if (!unnamedOwners.insert(window.processID).second) {
            continue; // an application shows at most one unnamed window: its front-most
        }
        windows.push_back({window.windowID, std::move(title), std::move(window.icon)});
    }
    availableWindows_ = std::move(windows);
    Q_EMIT availableWindowsChanged();
}

QString MirroringEngineModel::capturedSourceName() const
{
    // Until the portal question has been asked, the value counts as false and the name is looked
    // up in the display list.
    if (capturedWindowNumber_ == -1 && usesScreenCastPortal_.value_or(false)) {
        return LocalizedString::tr(kPortalDisplayName, "DisplayName");
    }
    if (capturedWindowNumber_ == -1) {
        for (const DisplayRecord& display : availableDisplays_) {
            if (display.id == capturedDisplayID_) {
                return display.name;
            }
        }
        return LocalizedString::tr("Unknown display", "DisplayName");
    }
    // Searches the last snapshot only, so a window opened since the last refreshWindows gets the
    // general name below.
    for (const WindowRecord& window : availableWindows_) {
        if (window.windowNumber == capturedWindowNumber_) {
            return window.title;
        }
    }
    return LocalizedString::tr("Application Window", "DisplayName");
}

QVariantList MirroringEngineModel::availableDisplayList() const
{
    QVariantList list;
    for (const DisplayRecord& display : availableDisplays_) {
        list.push_back(QVariantMap{{QStringLiteral("id"), display.id}, {QStringLiteral("name"), display.name}});
    }
    return list;
}

QVariantList MirroringEngineModel::availableWindowList() const
{
    QVariantList list;
    for (const WindowRecord& window : availableWindows_) {
        // The explicit qint64 matches the type of the capturedWindowNumber property, so QML can
        // hand a picked entry's number back. Of the icon only its presence is told.
        list.push_back(QVariantMap{{QStringLiteral("windowNumber"), QVariant::fromValue<qint64>(window.windowNumber)},
                                   {QStringLiteral("title"), window.title},
                                   {QStringLiteral("hasIcon"), window.icon.has_value()}});
    }
    return list;
}
