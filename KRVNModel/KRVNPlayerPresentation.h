#pragma once

#include "KRVNModel/KRVNMediaRendererType.h"
#include "platform/Observable.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// The presentation face of a TV: screens, the mirroring engine, the device manager and
// every driver read devices through it. Devices are shared objects (held by
// std::shared_ptr); a change made by one holder is seen by all.
//
// Texts are std::optional<std::string>: none is an absent text.
//
// Optional operations are the receiver-application operations that only some kinds of
// device answer. A device that does not answer one returns "not answered": std::nullopt
// for operations with a result, false for operations without one (which then do nothing,
// and never call a completion block). A caller thus asks and calls in one step:
//     if (auto ready = device->isNativePlayerReady()) { use(*ready); } else { fallback(); }
// Operations answering a text give std::optional<Text>: none = not answered, an answered
// absent text = a contained std::nullopt.
class KRVNPlayerPresentation {
public:
    using Text = std::optional<std::string>;
    using Completion = std::function<void(bool)>;

    virtual ~KRVNPlayerPresentation() = default;

    // One-line description of the device for the log.
    virtual std::string description() const = 0;

    // Required properties, each readable and writable.
    virtual Text friendlyName() const = 0;
    virtual void setFriendlyName(Text value) = 0;
    virtual Text modelName() const = 0;
    virtual void setModelName(Text value) = 0;
    virtual Text modelDescription() const = 0;
    virtual void setModelDescription(Text value) = 0;
    virtual Text uuid() const = 0;
    virtual void setUuid(Text value) = 0;
    virtual Text manufacturer() const = 0;
    virtual void setManufacturer(Text value) = 0;
    virtual bool canControlVolume() const = 0;
    virtual void setCanControlVolume(bool value) = 0;
    virtual bool canMute() const = 0;
    virtual void setCanMute(bool value) = 0;
    virtual Text alias() const = 0;
    virtual void setAlias(Text value) = 0;
    virtual Text host() const = 0;
    virtual void setHost(Text value) = 0;
    virtual KRVNMediaRendererType mrType() const = 0;
    virtual void setMrType(KRVNMediaRendererType value) = 0;
    virtual bool isActive() const = 0;
    virtual void setIsActive(bool value) = 0;
    virtual Text resolution() const = 0;
    virtual void setResolution(Text value) = 0;
    virtual Text productCap() const = 0;
    virtual void setProductCap(Text value) = 0;
    virtual bool supportsNativePlayer() const = 0;
    virtual void setSupportsNativePlayer(bool value) = 0;
    virtual bool isCurrentDevice() const = 0;
    virtual void setIsCurrentDevice(bool value) = 0;
    virtual bool supportsNativeHLS() const = 0;
    virtual void setSupportsNativeHLS(bool value) = 0;
    virtual Text location() const = 0;
    virtual void setLocation(Text value) = 0;
    virtual double playbackAccelerationMarginSec() const = 0;
    virtual void setPlaybackAccelerationMarginSec(double value) = 0;
    // The pairing verdict of the TV: 4 after creation; a driver sets 0 once the TV accepted
    // this computer, 3 for a wrong pin, 2 for a pairing that failed otherwise, 1 when the
    // connection closed.
    virtual int connectionPermissionState() const = 0;
    virtual void setConnectionPermissionState(int value) = 0;
    // Announces every assignment of connectionPermissionState on the assigning thread (the
    // driver's), after the value is stored.
    virtual platform::Observable<int>& connectionPermissionStateObservable() = 0;

    // Optional operations, in the order of the protocol. Defaults: not answered.
    virtual std::optional<bool> doesSupportNativePlayerForDevice() { return std::nullopt; }
    virtual std::optional<bool> isNativePlayerRequiredForDevice() { return std::nullopt; }
    virtual bool setContinueWithoutReceiverApp(bool /*value*/) { return false; }
    virtual std::optional<bool> isIOSDevice() const { return std::nullopt; }
    virtual std::optional<uint64_t> durationToSkipFrameInNanoSec(uint64_t /*startTimeNanos*/,
                                                                 uint64_t /*accumulatedSkippedFrameTime*/,
                                                                 uint32_t /*fps*/,
                                                                 uint32_t /*maxKeyFrameInterval*/)
    {
        return std::nullopt;
    }
    virtual bool setPlaybackURL(const std::string& /*url*/) { return false; }
    virtual std::optional<bool> isConnecting() { return std::nullopt; }
    virtual std::optional<bool> isConnected() { return std::nullopt; }
    virtual std::optional<bool> isNativeAppConnected() { return std::nullopt; }
    virtual bool isNativePlayerInstalled(Completion /*completion*/) { return false; }
    virtual bool requestNativePlayerInstallation() { return false; }
    virtual bool launchNativePlayerIfRequired(Completion /*completion*/) { return false; }
    virtual std::optional<bool> isNativePlayerReady() { return std::nullopt; }
    virtual std::optional<bool> isConnectionRequired() { return std::nullopt; }
    virtual std::optional<Text> getDLNAUUID() { return std::nullopt; }
    virtual bool sendAppInformationUpdate(nlohmann::json& /*information*/) { return false; }
    virtual bool startWSServer() { return false; }
    virtual std::optional<bool> doesNativePlayerHandleStreamOrientation() { return std::nullopt; }
    virtual std::optional<bool> doesNativePlayerNeedOriginalResolution() { return std::nullopt; }
    virtual bool doesNativePlayerSupportAds(Completion /*completion*/) { return false; }
    virtual std::optional<double> getDeviceOSVersion() { return std::nullopt; }
    virtual std::optional<bool> matchesUUID(const std::string& /*uuid*/) const { return std::nullopt; }
    virtual std::optional<bool> getIsNativeAppInstallOnDeviceCheckedFlag() { return std::nullopt; }
    virtual bool sendPin(const std::string& /*pin*/, Completion /*completionBlock*/) { return false; }
    virtual bool setTVConnectionState(bool /*value*/) { return false; }
    virtual bool setTVInstallationState(bool /*value*/) { return false; }
    virtual bool setTVLaunchState(bool /*value*/) { return false; }
    virtual bool setMediaPlayUrl(const std::string& /*url*/) { return false; }
    virtual std::optional<Text> getPlaybackWebServerInstanceIpAddress() { return std::nullopt; }
    virtual std::optional<Text> getPlaybackWebServerInstancePort() { return std::nullopt; }
    // The two optional properties; a device that does not keep them reads absent and
    // ignores writes.
    virtual Text iconURL() const { return std::nullopt; }
    virtual void setIconURL(Text /*value*/) {}
    virtual Text applicationURL() const { return std::nullopt; }
    virtual void setApplicationURL(Text /*value*/) {}
};
