#pragma once

#include "KRVNDLNA/facade/KorvaneTVDeviceLayer.h"
#include "KRVNModel/KRVNPlayerPresentation.h"
#include "Tavrimo/models/ModelTasks.h"
#include "engine/DMRManager.h"
#include "platform/Observable.h"

#include <QObject>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <memory>
#include <mutex>
#include <vector>

// A device as the screens hold it in a QVariant: the shared device object itself.
Q_DECLARE_METATYPE(std::shared_ptr<KRVNPlayerPresentation>)

// How the panel's screens see the device layer: the device manager's two lists and its
// current TV, republished on the main loop; the pairing verdict of the current TV (the
// invalid-pin alert); the "Allow Connection with TV" prompt for a Samsung TV that waits in
// Transitioning for the viewer to accept this computer on the TV; and the title and image
// of a device's row.
//
// It holds the device manager's device objects and never changes the manager's lists or
// current device. Every published field changes on the main loop, which is where the
// screens read them; reports from the device layer may arrive on any thread.
class DeviceManagerModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QVariantList supportedDevices READ supportedDeviceList NOTIFY supportedDevicesChanged)
    Q_PROPERTY(QVariantList otherDevices READ otherDeviceList NOTIFY otherDevicesChanged)
    Q_PROPERTY(QVariant currentDevice READ currentDeviceValue NOTIFY currentDeviceChanged)
    Q_PROPERTY(bool showInvalidPinAlert READ showInvalidPinAlert WRITE setShowInvalidPinAlert NOTIFY
                   showInvalidPinAlertChanged)
    Q_PROPERTY(bool showSamsungTransitioningAlert READ showSamsungTransitioningAlert WRITE
                   setShowSamsungTransitioningAlert NOTIFY showSamsungTransitioningAlertChanged)
    Q_PROPERTY(bool samsungTransitioningContinueClicked READ samsungTransitioningContinueClicked NOTIFY
                   samsungTransitioningContinueClickedChanged)

public:
    using Device = std::shared_ptr<KRVNPlayerPresentation>;
    using Devices = std::vector<Device>;

    // Transport states handled here.
    static constexpr KRVNDeviceTransportState kTransportStatePlaying = KRVNDeviceTransportStatePlaying;
    static constexpr KRVNDeviceTransportState kTransportStateStopped = KRVNDeviceTransportStateStopped;
    static constexpr KRVNDeviceTransportState kTransportStateTransitioning = KRVNDeviceTransportStateTransitioning;
    // Pairing verdicts handled here.
    static constexpr int kPermissionStateConnected = 0;
    static constexpr int kPermissionStateInvalidPin = 3;
    // How long a Samsung TV may stay in Transitioning before the prompt comes up.
    static constexpr platform::MainLoop::Duration kPromptDelay2015And2017 = std::chrono::milliseconds(7000);
    static constexpr platform::MainLoop::Duration kPromptDelay2013 = std::chrono::milliseconds(24500);
    static constexpr platform::MainLoop::Duration kPromptDelayOther = std::chrono::milliseconds(4000);

    struct Environment {
        // The main loop (the process's when null).
        platform::MainLoop* mainLoop = nullptr;
        DMRManager* deviceManager = nullptr;
        // The facade's playback state; none: the Samsung prompt never comes up.
        KorvaneTVDeviceLayer* deviceLayer = nullptr;
    };

    // The process's model, made on first use from the environment set before (else the
    // application's device manager and facade).
    static DeviceManagerModel& shared();
    static void setEnvironment(Environment environment);
    // The facade whose "transportState" the screens follow, once the device manager (and
    // through it the device layer) exists; none when the application has no facade.
    static KorvaneTVDeviceLayer* sdkInstance();

    explicit DeviceManagerModel(Environment environment, QObject* parent = nullptr);
    ~DeviceManagerModel() override;

    // --- Published fields ---
    Devices supportedDevices() const { return supportedDevices_; }
    Devices otherDevices() const { return otherDevices_; }
    Device currentDevice() const { return currentDevice_; }
    bool showInvalidPinAlert() const { return showInvalidPinAlert_; }
    void setShowInvalidPinAlert(bool value);
    bool showSamsungTransitioningAlert() const { return showSamsungTransitioningAlert_; }
    void setShowSamsungTransitioningAlert(bool value);
    bool samsungTransitioningContinueClicked() const { return samsungTransitioningContinueClicked_; }

    // --- State behind the prompts ---
    Device observedDevice() const;
    bool isInTransitioningState() const { return isInTransitioningState_; }
    KRVNDeviceTransportState prevTransportState() const { return prevTransportState_; }
    bool hasConnectingMessageTimer() const { return connectingMessageTimer_ != 0; }

    // --- Operations (main loop) ---
    // Follows the current TV's pairing verdict until it is 0 or 3; the mirror screen calls it
    // before it asks the viewer for the TV's pin.
    Q_INVOKABLE void startObservingConnectionPermission();
    Q_INVOKABLE void stopObservingConnectionPermission();
    // The Samsung prompt's reaction to one transport-state report (on the reporting thread).
    void sdkTransportStateChanged(KorvaneTVDeviceLayer& sdk);
    void invalidateConnectionMessageTimer();
    // The prompt's Continue button.
    Q_INVOKABLE void continueSamsungTransitioning();
    // The image and title of a device's row.
    QString iconName(const Device& device) const;
    Q_INVOKABLE QString iconName(const QVariant& device) const;
    QString displayName(const Device& device) const;
    Q_INVOKABLE QString displayName(const QVariant& device) const;

    // QML's forms of the published fields.
    QVariantList supportedDeviceList() const;
    QVariantList otherDeviceList() const;
    QVariant currentDeviceValue() const;
    static Device deviceFrom(const QVariant& value);
    static QVariant valueOf(const Device& device);

Q_SIGNALS:
    void supportedDevicesChanged();
    void otherDevicesChanged();
    void currentDeviceChanged();
    void showInvalidPinAlertChanged();
    void showSamsungTransitioningAlertChanged();
    void samsungTransitioningContinueClickedChanged();

private:
    void connectionPermissionStateChanged(const std::shared_ptr<KRVNPlayerPresentation>& reporter);
    void handleSamsungTransportState(KRVNDeviceTransportState state, const KRVNPlayerPresentation::Text& productCap);
    void connectingMessageTimerFired();
    void storeSupportedDevices();
    void storeOtherDevices();
    void storeCurrentDevice();
    void setSamsungTransitioningContinueClicked(bool value);

    Environment environment_;
    ModelTasks tasks_;

    Devices supportedDevices_;
    Devices otherDevices_;
    Device currentDevice_;
    bool showInvalidPinAlert_ = false;
    bool showSamsungTransitioningAlert_ = false;
    bool samsungTransitioningContinueClicked_ = false;
    bool isInTransitioningState_ = false;
    KRVNDeviceTransportState prevTransportState_ = KRVNDeviceTransportStateUndefined;
    ModelTasks::TimerId connectingMessageTimer_ = 0;

    // The observed device, read by the verdict on the driver's thread.
    mutable std::mutex observedMutex_;
    std::weak_ptr<KRVNPlayerPresentation> observedDevice_;
    platform::Observable<int>::Subscription permissionSubscription_;

    platform::Observable<DMRManager::Devices>::Subscription supportedSubscription_;
    platform::Observable<DMRManager::Devices>::Subscription otherSubscription_;
    platform::Observable<DMRManager::Device>::Subscription currentSubscription_;
    platform::Observable<KRVNDeviceTransportState>::Subscription transportStateSubscription_;
};
