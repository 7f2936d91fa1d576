#pragma once

#include "KRVNModel/KRVNCodec.h"
#include "KRVNModel/KRVNMediaRendererType.h"
#include "KRVNModel/KRVNPlayerDevice.h"
#include "KRVNModel/KRVNPlayerPresentation.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// The record of one television or streaming device. Drivers create their devices as this
// class or a subclass; the UPnP side creates a plain one for every DLNA media renderer.
// The identity getters, mrType, isActive, iconURL, the capability flags that families
// answer themselves and descriptionDict are virtual so that subclasses answer them.
//
// Every field may be read from any thread while a driver or the device list writes it:
// each access takes the device's own small lock and texts are handed out as copies.
class KRVNRendererDevice : public KRVNPlayerPresentation, public KRVNPlayerDevice {
public:
    using Text = KRVNPlayerPresentation::Text;
    using Texts = KRVNPlayerDevice::Texts;
    // The dictionary form, its keys in insertion order.
    using Dictionary = nlohmann::ordered_json;

    KRVNRendererDevice();
    KRVNRendererDevice(Text friendlyName, Text modelName, Text modelNumber, Text location, Text uuid,
                       Text iconURL);
    ~KRVNRendererDevice() override;
    KRVNRendererDevice(const KRVNRendererDevice&) = delete;
    KRVNRendererDevice& operator=(const KRVNRendererDevice&) = delete;

    // Reads the keys of a dictionary written by descriptionDict; the base class reads none.
    virtual void initWithProperties(const Dictionary& properties);
    // Takes the description of a discovery record: location (and with it the host),
    // friendly name, model name, number, description and URL, manufacturer and its URL.
    void takeDescriptionOf(const KRVNRendererDevice& record);

    // The current device of the device list that the controller wrapper keeps, or null.
    static std::shared_ptr<KRVNRendererDevice> currentDevice();
    // Installed by the controller wrapper: answers its current device. Empty removes it.
    using CurrentDeviceSource = std::function<std::shared_ptr<KRVNRendererDevice>()>;
    static void setCurrentDeviceSource(CurrentDeviceSource source);

    // KRVNPlayerPresentation
    std::string description() const override;
    Text friendlyName() const override;
    void setFriendlyName(Text value) override;
    Text modelName() const override;
    void setModelName(Text value) override;
    Text modelDescription() const override;
    void setModelDescription(Text value) override;
    Text uuid() const override;
    void setUuid(Text value) override;
    Text manufacturer() const override;
    void setManufacturer(Text value) override;
    bool canControlVolume() const override;
    void setCanControlVolume(bool value) override;
    bool canMute() const override;
    void setCanMute(bool value) override;
    Text alias() const override;
    void setAlias(Text value) override;
    Text host() const override;
    void setHost(Text value) override;
    KRVNMediaRendererType mrType() const override;
    void setMrType(KRVNMediaRendererType value) override;
    bool isActive() const override;
    void setIsActive(bool value) override;
    Text resolution() const override;
    void setResolution(Text value) override;
    Text productCap() const override;
    void setProductCap(Text value) override;
    bool supportsNativePlayer() const override;
    void setSupportsNativePlayer(bool value) override;
    bool isCurrentDevice() const override;
    void setIsCurrentDevice(bool value) override;
    bool supportsNativeHLS() const override;
    void setSupportsNativeHLS(bool value) override;
    Text location() const override;
    void setLocation(Text value) override;
    double playbackAccelerationMarginSec() const override;
    void setPlaybackAccelerationMarginSec(double value) override;
    int connectionPermissionState() const override;
    void setConnectionPermissionState(int value) override;
    platform::Observable<int>& connectionPermissionStateObservable() override { return connectionPermissionState_; }

    // The optional operations that every device answers.
    std::optional<bool> isIOSDevice() const override;
    std::optional<bool> matchesUUID(const std::string& uuid) const override;
    Text iconURL() const override;
    void setIconURL(Text value) override;
    Text applicationURL() const override;
    void setApplicationURL(Text value) override;

    // KRVNPlayerDevice
    Text name() const final; // the stored friendly name, whatever a subclass answers
    std::vector<const KRVNCodec*> supportedCodecs() const override;
    Texts supportedContainers() const override;
    Texts supportedProtocols() const override;
    int deviceType() const override;
    nlohmann::json protocolInfo() const override;

    void setSupportedCodecs(std::vector<const KRVNCodec*> value);
    void setSupportedContainers(Texts value);
    void setSupportedProtocols(Texts value);
    void setProtocolInfo(nlohmann::json value);

    // Further properties of the record.
    Text modelNumber() const;
    void setModelNumber(Text value);
    Text manufacturerURL() const;
    void setManufacturerURL(Text value);
    Text modelURL() const;
    void setModelURL(Text value);
    // First word of the friendly name.
    Text shortName() const;
    uint64_t priority() const;
    void setPriority(uint64_t value);
    bool needsProxy() const;
    void setNeedsProxy(bool value);
    bool useRenderingControlService() const;
    void setUseRenderingControlService(bool value);
    bool hasReceivedServicesData() const;
    void setHasReceivedServicesData(bool value);
    int maxDLNAURLLength() const;
    void setMaxDLNAURLLength(int value);

    // The dictionary form of the device: 21 entries, absent texts as "nil", flags as
    // "yes"/"no". Subclasses wrap it in a dictionary of their own.
    virtual Dictionary descriptionDict() const;

    // "nil" for an absent value, else the value.
    static std::string nullToString(const Text& value);
    // Absent for an absent value or "nil", else the value.
    static Text nilOrString(const Text& value);

protected:
    // The fields behind setMrType and setIsActive, which the base getters do not read.
    KRVNMediaRendererType storedMrType() const;
    bool storedIsActive() const;

private:
    mutable std::mutex mutex_;
    Text iconURL_;
    Text location_;
    Text friendlyName_;
    Text modelName_;
    Text modelNumber_;
    Text alias_;
    Text uuid_;
    Text manufacturer_;
    Text manufacturerURL_;
    Text modelURL_;
    Text modelDescription_;
    Text productCap_;
    Text applicationURL_;
    Text shortName_;
    Text host_;
    uint64_t priority_ = 0;
    bool needsProxy_ = false;
    std::vector<const KRVNCodec*> supportedCodecs_;
    Texts supportedContainers_;
    Texts supportedProtocols_;
    bool useRenderingControlService_ = false;
    bool canMute_ = false;
    bool canControlVolume_ = false;
    bool hasReceivedServicesData_ = false;
    nlohmann::json protocolInfo_;
    Text resolution_ = std::string();
    bool supportsNativeHLS_ = false;
    bool isCurrentDevice_ = false;
    bool isActive_ = false;
    KRVNMediaRendererType mrType_ = KRVNMediaRendererTypeLocal;
    int maxDLNAURLLength_ = 5000;
    platform::Observable<int> connectionPermissionState_{4}; // thread-safe by itself
    double playbackAccelerationMarginSec_ = 0;
};
