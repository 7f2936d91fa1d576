#pragma once

#include "KRVNDLNA/upnp/PLT_Service.h"
#include "KRVNDLNA/upnp/UPnPResult.h"
#include "KRVNDLNA/upnp/UPnPUrl.h"

#include <pugixml.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// One UPnP device as its description document describes it: a root device or one of its
// embedded devices, with its services. Besides the standard fields it carries the DIAL
// application URL of the description's answer and the texts of the device elements
// "X_ScreenResolution" and "ProductCap".
class PLT_DeviceData : public std::enable_shared_from_this<PLT_DeviceData> {
public:
    struct Icon {
        std::string mimeType;
        int width = 0;
        int height = 0;
        int depth = 0;
        std::string url;
    };
    // Embedded devices nested deeper than this make the description unreadable.
    static constexpr int kMaxNesting = 16;
    // Services of one device, and embedded devices of one root (at any depth), taken from a
    // description; those listed beyond are ignored (and counted on the root).
    static constexpr size_t kMaxServicesPerDevice = 32;
    static constexpr size_t kMaxEmbeddedDevices = 32;

    PLT_DeviceData() = default;

    // Reads a description document into a new root (with its embedded devices and
    // services): lease, renewal time, description URL and the local interface address are
    // set on the root. NPT_FAILURE when the text is not a device description (device type
    // and UDN are required on every device).
    static NPT_Result SetDescription(std::shared_ptr<PLT_DeviceData>& root, uint32_t leaseSeconds,
                                     const UPnPUrl& descriptionUrl, const std::string& description,
                                     const std::string& localInterfaceAddress, uint64_t nowNanos);

    const std::string& GetUUID() const { return uuid_; }
    const std::string& GetType() const { return deviceType_; }
    const std::string& GetFriendlyName() const { return friendlyName_; }
    const std::string& GetManufacturer() const { return manufacturer_; }
    const std::string& GetManufacturerURL() const { return manufacturerUrl_; }
    const std::string& GetModelDescription() const { return modelDescription_; }
    const std::string& GetModelName() const { return modelName_; }
    const std::string& GetModelNumber() const { return modelNumber_; }
    const std::string& GetModelURL() const { return modelUrl_; }
    const std::string& GetSerialNumber() const { return serialNumber_; }
    const std::string& GetPresentationURL() const { return presentationUrl_; }
    const std::vector<Icon>& GetIcons() const { return icons_; }
    const std::string& GetScreenResolution() const { return screenResolution_; }
    const std::string& GetProductCap() const { return productCap_; }

    // The description URL (of the root, also for embedded devices).
    std::string GetDescriptionUrl() const;
    const UPnPUrl& GetDescriptionURL() const;
    // The address of our interface over which the description was fetched.
    std::string GetLocalIfaceIp() const;

    // Lease: a lease under 10 s counts as the default device lease (1800 s).
    void SetLeaseTime(uint32_t seconds, uint64_t nowNanos);
    uint32_t GetLeaseTime() const;
    uint64_t GetLeaseTimeLastUpdate() const;

    void SetURLApplication(const std::string& url);
    static NPT_Result SetApplicationUrl(const std::shared_ptr<PLT_DeviceData>& device, const std::string& url);
    std::string GetApplicationUrl() const;

    // The address that claimed this device's identity when the device no longer answered at
    // its own (set on the record, and its embedded devices, as it is removed for that; empty
    // when it left otherwise): the device is likely there now.
    void SetMovedTo(const std::string& address);
    std::string GetMovedTo() const;
    // When the device (of its root's record) last answered an action, on the control point's
    // clock; 0 when it never did.
    void SetAnsweredAt(uint64_t nanos);
    uint64_t GetAnsweredAt() const;

    const std::vector<std::shared_ptr<PLT_DeviceData>>& GetEmbeddedDevices() const { return embedded_; }
    std::shared_ptr<PLT_DeviceData> GetParent() const { return parent_.lock(); }
    std::shared_ptr<PLT_DeviceData> GetRoot();
    const std::vector<std::shared_ptr<PLT_Service>>& GetServices() const { return services_; }

    // This device or an embedded device at any depth with that uuid.
    std::shared_ptr<PLT_DeviceData> FindDeviceByUUID(const std::string& uuid);
    // The first service of that type; a type ending in "*" matches every type that begins
    // with the text before it ("urn:schemas-upnp-org:service:AVTransport:*").
    std::shared_ptr<PLT_Service> FindServiceByType(const std::string& type) const;
    std::shared_ptr<PLT_Service> FindServiceById(const std::string& id) const;
    // The service whose service-description URL, made absolute, is that URL.
    std::shared_ptr<PLT_Service> FindServiceBySCPDURL(const std::string& absoluteUrl) const;

    // All services described, all embedded devices ready, and at least one of either.
    bool IsReady() const;

    // Of the root's description: the service elements and the device elements (each with what
    // it holds) skipped beyond the bounds.
    size_t GetIgnoredServiceCount() const { return ignoredServices_; }
    size_t GetIgnoredDeviceCount() const { return ignoredDevices_; }

    // A URL of the description made absolute (against URLBase, else the description URL).
    std::optional<UPnPUrl> NormalizeURL(const std::string& reference) const;

private:
    static NPT_Result ReadDevice(const std::shared_ptr<PLT_DeviceData>& device, const pugi::xml_node& element, int depth,
                                 PLT_DeviceData& root);

    std::string uuid_;
    std::string deviceType_;
    std::string friendlyName_;
    std::string manufacturer_;
    std::string manufacturerUrl_;
    std::string modelDescription_;
    std::string modelName_;
    std::string modelNumber_;
    std::string modelUrl_;
    std::string serialNumber_;
    std::string presentationUrl_;
    std::vector<Icon> icons_;
    std::string screenResolution_;
    std::string productCap_;

    UPnPUrl descriptionUrl_;
    std::optional<UPnPUrl> urlBase_;
    std::string localIfaceIp_;

    mutable std::mutex mutex_;
    uint32_t leaseSeconds_ = 1800;
    uint64_t leaseUpdatedNanos_ = 0;
    std::string applicationUrl_;
    std::string movedTo_;
    uint64_t answeredNanos_ = 0;

    std::weak_ptr<PLT_DeviceData> parent_;
    std::vector<std::shared_ptr<PLT_DeviceData>> embedded_;
    std::vector<std::shared_ptr<PLT_Service>> services_;
    size_t embeddedCount_ = 0; // on the root: embedded devices read so far, at any depth
    size_t ignoredServices_ = 0;
    size_t ignoredDevices_ = 0;
};
