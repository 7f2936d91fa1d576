#pragma once

#include "KRVNDLNA/facade/KRVNDeviceTransportState.h"
#include "KRVNModel/FeatureProtocol.h"
#include "KRVNModel/KRVNPlayerPresentation.h"
#include "platform/Observable.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The host's delegate protocol, defined with the facade; the host hands it over at start.
class KorvaneTVDelegate;

// What the application uses of the device layer's facade: the one start of the layer, its
// playback requests, its observable playback state and its device queries. The facade
// (the KorvaneTV class methods and the KorvaneTV_DevicesAndMedia singleton) implements it;
// the engine and its device manager talk to this face only.
class KorvaneTVDeviceLayer {
public:
    using Device = std::shared_ptr<KRVNPlayerPresentation>;

    virtual ~KorvaneTVDeviceLayer() = default;

    // KorvaneTV: starts the device layer once per process (a second call only logs), keeping
    // the delegate without owning it and the features for the rest of the run.
    virtual void startWithDelegate(KorvaneTVDelegate* delegate, std::shared_ptr<FeatureProtocol> features) = 0;
    // Whether the device layer runs inside an application extension.
    virtual void setExtension(bool inExtension) = 0;

    // Observable state of the devices-and-media singleton, changed (and its observers
    // called) on the main thread; get() may be called from any thread.
    // transportState holds a KRVNDeviceTransportState, Stopped initially.
    virtual platform::Observable<KRVNDeviceTransportState>& transportState() = 0;
    virtual platform::Observable<double>& trackPosition() = 0; // seconds
    virtual platform::Observable<double>& duration() = 0;      // seconds
    virtual platform::Observable<int32_t>& qualityTier() = 0;  // 4 initially
    virtual platform::Observable<int32_t>& deviceCount() = 0;  // detected renderer devices

    // Makes the device current and starts playback of the URL on it; returns at once, the
    // outcome arrives as changes of transportState and trackPosition.
    virtual void playMedia(const std::string& url, const Device& onDevice, bool fromExtension) = 0;
    // Stops without a forced reset (nothing for "FIRETVDIAL" and "FIRETVFLING" devices).
    virtual void stopMediaOnDevice(const Device& device) = 0;
    // The mirroring session's stream has ended (the engine stopped generating it): the
    // local server's mirror stream contexts close, ending the connections that still read
    // them and giving their stores back. Main thread.
    virtual void mirrorStreamDidEnd() = 0;
    // The detected devices whose alias is in the list, one entry per TV, the alias earlier
    // in the list winning, in the order of the device list.
    virtual std::vector<Device> detectedMediaRenderersForAliases(const std::vector<std::string>& aliases) = 0;
    // The detected device with that uuid, whatever its alias, also where the list above
    // gives its TV's one entry to another device; null when none is detected.
    virtual Device detectedMediaRendererWithUUID(const std::string& uuid) = 0;
    virtual bool doesSupportCMAF(const Device& device) = 0;
    virtual bool isRokuWithLimitedAccess(const Device& device) = 0;
    virtual void installRokuPlayerOnDevice(const Device& device) = 0;
};
