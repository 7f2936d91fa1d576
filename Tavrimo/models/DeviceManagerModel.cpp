/*
 * Carries changes from the device manager, the current TV and the playback facade to Qt signals.
 * Subscription callbacks filter or copy and leave the field changes to tasks_; the list and device
 * tasks read the manager afresh and signal when the value differs. The pairing path observes one
 * device at a time and ends itself at a final verdict. The Samsung path turns Transitioning
 * reports into a restartable timer that raises the prompt, and a change to Playing or Stopped
 * clears both. Row titles draw on both stored lists, because a name shared by two devices needs a
 * suffix.
 */
#include "Tavrimo/models/DeviceManagerModel.h"
#include "KRVNModel/KRVNMediaRendererType.h"
#include "KRVNModel/KRVNReceiverFamily.h"

#include "KRVNCommon/KRVNObjCTools.h"
#include "KRVNDLNA/facade/KorvaneTV_DevicesAndMedia.h"
#include "Tavrimo/models/InstalledEnvironment.h"
#include "Tavrimo/runtime/LocalizedString.h"


#include <algorithm>
#include <optional>

namespace {

DeviceManagerModel::Environment deviceManagerEnvironment()
{
    if (auto installed = InstalledEnvironment<DeviceManagerModel::Environment>::get()) {
        return *installed;
    }
    // Braced initialisers run left to right, so the device manager is made before the facade. The
    // null main loop stands for the process's own.
    return {nullptr, &DMRManager::sharedInstance(), &KorvaneTV_DevicesAndMedia::sharedInstance()};
}

bool contains(const KRVNPlayerPresentation::Text& text, const char* part)
{
    return text && text->find(part) != std::string::npos;
}

std::string withoutLineFeeds(std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    return text;
}

} // namespace

// --- Creation ---

void DeviceManagerModel::setEnvironment(Environment environment)
{
    // shared() reads the environment once, when it makes the instance, so a later call here does
    // not reach that instance; sdkInstance() reads it anew on each call.
    InstalledEnvironment<Environment>::set(std::move(environment));
}

DeviceManagerModel& DeviceManagerModel::shared()
{
    static DeviceManagerModel* instance = new DeviceManagerModel(deviceManagerEnvironment()); // never released
    return *instance;
}

KorvaneTVDeviceLayer* DeviceManagerModel::sdkInstance()
{
    const Environment environment = deviceManagerEnvironment(); // makes the device manager first
    return environment.deviceLayer;
}

DeviceManagerModel::DeviceManagerModel(Environment environment, QObject* parent)
    : QObject(parent), environment_(environment), tasks_(environment.mainLoop)
{
    qRegisterMetaType<Device>();
    DMRManager* manager = environment_.deviceManager;
    if (manager) {
        // The callback ignores the list it is given and the task reads the manager again, so
        // several quick reports settle on the manager's latest list.
        supportedSubscription_ = manager->supportedDevicesObservable().subscribe(
            [this](const DMRManager::Devices&) { tasks_.runOnMain([this] { storeSupportedDevices(); }); });
        otherSubscription_ = manager->otherSupportedAliasDevicesObservable().subscribe(
            [this](const DMRManager::Devices&) { tasks_.runOnMain([this] { storeOtherDevices(); }); });
        currentSubscription_ = manager->currentDeviceObservable().subscribe(
            [this](const DMRManager::Device&) { tasks_.runOnMain([this] { storeCurrentDevice(); }); });
    }
    if (KorvaneTVDeviceLayer* sdk = environment_.deviceLayer) {
        // Not moved to the main loop here: sdkTransportStateChanged() has to read the state and
        // the current TV at the moment of the report, and posts the rest itself.
        transportStateSubscription_ = sdk->transportState().subscribe(
            [this, sdk](const KRVNDeviceTransportState&) { sdkTransportStateChanged(*sdk); });
    }
    // The first values are read after subscribing, so a change that falls between the two steps is
    // still reported. They are set without a signal.
    if (manager) {
        supportedDevices_ = manager->supportedDevices();
        otherDevices_ = manager->otherSupportedAliasDevices();
        currentDevice_ = manager->currentDevice();
    }
}

DeviceManagerModel::~DeviceManagerModel()
{
    // The timer and the subscriptions hold a bare this, so they are ended here while the fields
    // they use still exist.
    tasks_.cancel(connectingMessageTimer_);
    stopObservingConnectionPermission();
    transportStateSubscription_.reset();
    otherSubscription_.reset();
    supportedSubscription_.reset();
    currentSubscription_.reset();
}

// --- Lists and the current device, stored on the main loop ---

void DeviceManagerModel::storeSupportedDevices()
{
    Devices devices = environment_.deviceManager->supportedDevices();
    // Devices are compared as shared pointers: a reordered list or a new object counts as a
    // change, while a new name on the same object does not and sends no signal.
    if (devices != supportedDevices_) {
        supportedDevices_ = std::move(devices);
        Q_EMIT supportedDevicesChanged();
    }
}

void DeviceManagerModel::storeOtherDevices()
{
    Devices devices = environment_.deviceManager->otherSupportedAliasDevices();
    if (devices != otherDevices_) {
        otherDevices_ = std::move(devices);
        Q_EMIT otherDevicesChanged();
    }
}

void DeviceManagerModel::storeCurrentDevice()
{
    Device device = environment_.deviceManager->currentDevice();
    if (device != currentDevice_) {
        currentDevice_ = std::move(device);
        Q_EMIT currentDeviceChanged();
    }
}

// --- Published flags ---

void DeviceManagerModel::setShowInvalidPinAlert(bool value)
{
    if (value != showInvalidPinAlert_) {
        showInvalidPinAlert_ = value;
        Q_EMIT showInvalidPinAlertChanged();
    }
}

void DeviceManagerModel::setShowSamsungTransitioningAlert(bool value)
{
    if (value != showSamsungTransitioningAlert_) {
        showSamsungTransitioningAlert_ = value;
        Q_EMIT showSamsungTransitioningAlertChanged();
    }
}

void DeviceManagerModel::setSamsungTransitioningContinueClicked(bool value)
{
    if (value != samsungTransitioningContinueClicked_) {
        samsungTransitioningContinueClicked_ = value;
        Q_EMIT samsungTransitioningContinueClickedChanged();
    }
}

// --- The pairing verdict ---

DeviceManagerModel::Device DeviceManagerModel::observedDevice() const
{
    std::lock_guard lock(observedMutex_);
    // Null when nothing is observed and also when the observed device has been released, because
    // the model holds it weakly here.
    return observedDevice_.lock();
}

void DeviceManagerModel::startObservingConnectionPermission()
{
    DMRManager* manager = environment_.deviceManager;
    const Device device = manager ? manager->currentDevice() : nullptr;
    // With no current TV an earlier observation is left as it is; with the same TV the running one
    // is kept, so repeated calls do not subscribe twice.
    if (!device || observedDevice() == device) {
        return;
    }
    stopObservingConnectionPermission();
    {
        // Set before subscribing, since connectionPermissionStateChanged() drops a report whose
        // device is not the observed one.
        std::lock_guard lock(observedMutex_);
        observedDevice_ = device;
    }
    // Held weakly, so that the callback stored with the device's own observable does not keep that
    // device alive.
    std::weak_ptr<KRVNPlayerPresentation> reporter = device;
    permissionSubscription_ = device->connectionPermissionStateObservable().subscribe([this, reporter](const int&) {
        if (auto device = reporter.lock()) {
            connectionPermissionStateChanged(device);
        }
    });
}

void DeviceManagerModel::stopObservingConnectionPermission()
{
    // Released before the mutex is taken, because a report in progress takes the same mutex
    // through observedDevice().
    permissionSubscription_.reset();
    std::lock_guard lock(observedMutex_);
    observedDevice_.reset();
}

void DeviceManagerModel::connectionPermissionStateChanged(const std::shared_ptr<KRVNPlayerPresentation>& reporter)
{
    // Drops a late report from a device that is no longer observed. A match also means there is a
    // device manager, since an observation cannot start without one; hence no null check below.
    if (observedDevice() != reporter) {
        return;
    }
    const Device current = environment_.deviceManager->currentDevice();
    if (!current) {
        return;
    }
    switch (current->connectionPermissionState()) {
    case kPermissionStateConnected:
        KRVNObjCTools::log("PermissionStateConnected on current device");
        // Posted because this code runs inside the callback of the very subscription that is to be
        // released, possibly on another thread.
        tasks_.post([this] { stopObservingConnectionPermission(); });
        break;
    case kPermissionStateInvalidPin:
        KRVNObjCTools::log("PermissionStateInvalidPinError on current device");
        tasks_.post([this] {
            setShowInvalidPinAlert(true);
            stopObservingConnectionPermission();
        });
        break;
    default:
        // Other verdicts leave the observation running, so a later 0 or 3 is still caught.
        break;
    }
}

// --- The Samsung connection prompt ---

void DeviceManagerModel::sdkTransportStateChanged(KorvaneTVDeviceLayer& sdk)
{
    DMRManager* manager = environment_.deviceManager;
    const Device device = manager ? manager->currentDevice() : nullptr;
    // Reports for TVs of other families stop here and touch neither the timer nor
    // prevTransportState_.
    if (!device || !KRVNReceiverFamily::traitsOf(device->alias()).asksToAllowConnection) {
        return;
    }
    // State and product text are copied now and travel with the task, so the main loop handles
    // reports as they were, even if the TV has changed state since.
    const KRVNDeviceTransportState state = sdk.transportState().get();
    tasks_.post([this, state, productCap = device->productCap()] { handleSamsungTransportState(state, productCap); });
}

// Runs on the main loop, once per report. Playing or Stopped ends the wait only when it differs
// from the previous report: Transitioning, Stopped, Stopped clears the prompt once. A state other
// than the three handled here leaves a running timer alone and is just remembered.
void DeviceManagerModel::handleSamsungTransportState(KRVNDeviceTransportState state,
                                                     const KRVNPlayerPresentation::Text& productCap)
{
    if (state == kTransportStatePlaying || state == kTransportStateStopped) {
        if (state != prevTransportState_) {
            invalidateConnectionMessageTimer();
        }
    } else if (state == kTransportStateTransitioning) {
        KRVNObjCTools::log("sdkInstance.transportState == StateTransitioning");
        isInTransitioningState_ = true;
        // A missing product text keeps this default of 4000 ms. A text containing "Y2015" waits
        // 7000 ms and one containing "Y2013" 24500 ms.
        platform::MainLoop::Duration delay = kPromptDelayOther;
        if (contains(productCap, "Y2015") || contains(productCap, "Y2017")) {
            delay = kPromptDelay2015And2017;
        } else if (contains(productCap, "Y2013")) {
            delay = kPromptDelay2013;
        }
        // Each Transitioning report starts the wait again: with the 4000 ms delay, reports at 0 s
        // and 3 s bring the prompt up at 7 s. Without the cancel the first timer would still fire
        // at 4 s.
        tasks_.cancel(connectingMessageTimer_);
        connectingMessageTimer_ = tasks_.postAfter(delay, [this] { connectingMessageTimerFired(); });
    }
    prevTransportState_ = state;
}

void DeviceManagerModel::connectingMessageTimerFired()
{
    // The TV may have been deselected during the wait, and then there is nothing to prompt for.
    // The timer's id stays set until invalidateConnectionMessageTimer() returns it to 0.
    if (environment_.deviceManager && environment_.deviceManager->currentDevice()) {
        setShowSamsungTransitioningAlert(true);
    }
}

void DeviceManagerModel::invalidateConnectionMessageTimer()
{
    KRVNObjCTools::log("invalidateConnectionMessageTimer called");
    tasks_.cancel(connectingMessageTimer_);
    connectingMessageTimer_ = 0;
    // From here on continueSamsungTransitioning() does nothing until the next Transitioning
    // report.
    isInTransitioningState_ = false;
    setSamsungTransitioningContinueClicked(false);
    setShowSamsungTransitioningAlert(false);
}

void DeviceManagerModel::continueSamsungTransitioning()
{
    // The TV may have reached Playing or Stopped while the prompt was open; a late click must not
    // bring it back.
    if (!isInTransitioningState_) {
        return;
    }
    setSamsungTransitioningContinueClicked(true);
    // After the closing prompt has finished closing, it comes back with its second message.
    tasks_.post([this] { setShowSamsungTransitioningAlert(true); });
}

// --- Rows ---

QString DeviceManagerModel::iconName(const Device& device) const
{
    // A null device is looked up like one without an alias. RowIcon::Kind means the family has no
    // image of its own, and the renderer type decides below.
    switch (KRVNReceiverFamily::traitsOf(device ? device->alias() : std::nullopt).rowIcon) {
    case KRVNReceiverFamily::RowIcon::ReceiverApp:
        return QStringLiteral("baseline_receiver");
    case KRVNReceiverFamily::RowIcon::Android:
        return QStringLiteral("Android");
    case KRVNReceiverFamily::RowIcon::Kind:
        break;
    }
    return device && device->mrType() == KRVNMediaRendererTypeChromecast ? QStringLiteral("Cast") : QStringLiteral("tv");
}

// Adds a suffix when another device has the same name. A Chromecast and a UPnP device both called
// "Den" become "Den (Google Cast)" and "Den (DLNA)"; two UPnP devices get the last four characters
// of their uuid, as in "Den (7f3a)".
QString DeviceManagerModel::displayName(const Device& device) const
{
    const QString fallback = LocalizedString::tr("Unknown Device", "DeviceName");
    if (!device) {
        return fallback;
    }
    const auto friendlyName = device->friendlyName();
    // Line feeds are dropped, not replaced: "Living\nRoom" becomes "LivingRoom". Listed names are
    // treated alike before they are compared.
    const std::string name = withoutLineFeeds(friendlyName.value_or(fallback.toStdString()));
    if (name.empty()) {
        return fallback;
    }
    const auto uuid = device->uuid();
    Device namesake;
    for (const Devices* list : {&supportedDevices_, &otherDevices_}) {
        for (const Device& listed : *list) {
            // The uuid keeps a device from being its own namesake. Unnamed devices compare as
            // empty and cannot match, as name is not empty here.
            if (listed && withoutLineFeeds(listed->friendlyName().value_or("")) == name && listed->uuid() != uuid) {
                namesake = listed;
                break;
            }
        }
        // The first namesake decides the suffix, and the supported list is searched before the
        // other one.
        if (namesake) {
            break;
        }
    }
    const QString shown = QString::fromStdString(name);
    if (!namesake) {
        return shown;
    }
    if (device->mrType() == KRVNMediaRendererTypeChromecast && namesake->mrType() != KRVNMediaRendererTypeChromecast) {
        return shown + QStringLiteral(" (Google Cast)");
    }
    if (device->mrType() == KRVNMediaRendererTypeUPnP && namesake->mrType() != KRVNMediaRendererTypeUPnP) {
        return shown + QStringLiteral(" (DLNA)");
    }
    return shown + QStringLiteral(" (") + QString::fromStdString(uuid.value_or("")).right(4) + QStringLiteral(")");
}

QString DeviceManagerModel::iconName(const QVariant& device) const
{
    return iconName(deviceFrom(device));
}

QString DeviceManagerModel::displayName(const QVariant& device) const
{
    return displayName(deviceFrom(device));
}

// --- QML's forms ---

DeviceManagerModel::Device DeviceManagerModel::deviceFrom(const QVariant& value)
{
    // A value that holds no device becomes null, so a row without one gets the fallback title and
    // icon.
    return value.canConvert<Device>() ? value.value<Device>() : nullptr;
}

QVariant DeviceManagerModel::valueOf(const Device& device)
{
    // Null becomes an invalid QVariant, which QML sees as undefined and can test for; deviceFrom()
    // turns it back into null.
    return device ? QVariant::fromValue(device) : QVariant();
}

QVariantList DeviceManagerModel::supportedDeviceList() const
{
    QVariantList list;
    for (const Device& device : supportedDevices_) {
        list.push_back(valueOf(device));
    }
    return list;
}

QVariantList DeviceManagerModel::otherDeviceList() const
{
    QVariantList list;
    for (const Device& device : otherDevices_) {
        list.push_back(valueOf(device));
    }
    return list;
}

QVariant DeviceManagerModel::currentDeviceValue() const
{
    return valueOf(currentDevice_);
}
