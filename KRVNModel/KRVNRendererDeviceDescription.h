#pragma once

#include <string>
#include <vector>

// A snapshot of a UPnP device's description with the media formats the TV declared. The
// UPnP side fills one when a TV answers GetProtocolInfo, sets the sink formats once and
// hands it on; after that it is only read.
class KRVNRendererDeviceDescription {
public:
    // The parts of a UPnP device's data that a description keeps, as the UPnP runtime
    // reads them from the device document (UTF-8 texts).
    struct DeviceData {
        std::string uuid;
        std::string deviceType;
        std::string modelDescription;
        std::string friendlyName;
        std::string manufacturer;
        std::string modelName;
        std::string modelNumber;
        std::string modelURL;
        std::vector<std::string> serviceTypes; // one per service, in the device's order
    };

    explicit KRVNRendererDeviceDescription(const DeviceData& deviceData);

    const std::string& uuid() const { return uuid_; }
    const std::string& deviceType() const { return deviceType_; }
    // "0" when the device's model number is empty.
    const std::string& getModelNumber() const { return modelNumber_; }
    const std::string& modelDescription() const { return modelDescription_; }
    const std::string& modelName() const { return modelName_; }
    const std::string& modelURL() const { return modelURL_; }
    const std::string& manufacturer() const { return manufacturer_; }
    const std::string& friendlyName() const { return friendlyName_; }
    const std::vector<std::string>& services() const { return services_; }
    const std::vector<std::string>& supportedFormats() const { return supportedFormats_; }
    void setSupportedFormats(std::vector<std::string> formats) { supportedFormats_ = std::move(formats); }

private:
    std::string uuid_;
    std::string deviceType_;
    std::string modelNumber_;
    std::string modelDescription_;
    std::string modelName_;
    std::string modelURL_;
    std::string manufacturer_;
    std::string friendlyName_;
    std::vector<std::string> services_;
    std::vector<std::string> supportedFormats_;
};
