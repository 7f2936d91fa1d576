#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

// The record of one discovered network service: here the second-screen service of an LG
// webOS television. Discovery fills it, the LG registry and the LG device read it.
//
// A plain value with no locking (its owner guards it). Text fields are empty while absent;
// `serviceList` is null while absent. `lastDetection` (seconds since 1970) takes no part in
// equality or hashing. `device` is a free slot that discovery leaves empty; two records
// share it only when they hold the same object.
class ServiceDescription {
public:
    std::string address;   // IPv4 address of the host that answered
    std::string serviceId; // "webOS TV" for the LG second screen
    uint64_t port = 0;     // 3001 for the LG second screen
    std::string UUID;      // unique device name taken from the USN
    std::string type;      // the search target or notification type answered
    std::string version;
    std::string friendlyName;
    std::string manufacturer;
    std::string modelName;
    std::string modelDescription;
    std::string modelNumber;
    std::string commandURL;  // where the device description was loaded from
    std::string locationXML; // the whole device description
    nlohmann::json serviceList; // array of the description's service entries
    std::map<std::string, std::string> locationResponseHeaders;
    double lastDetection = 0;
    std::shared_ptr<void> device;

    ServiceDescription() = default;
    // Address and UUID set, port 0, `lastDetection` now.
    static ServiceDescription initWithAddress(std::string address, std::string uuid);
    static ServiceDescription descriptionWithAddress(std::string address, std::string uuid);
    // The flat dictionary of toJSONObject() read back; other fields stay empty, `lastDetection` 0.
    static ServiceDescription initWithJSONObject(const nlohmann::json& object);

    // Everything compared by equality except `device`, with a fresh `lastDetection`.
    ServiceDescription copy() const;

    bool isEqualToServiceDescription(const ServiceDescription& other) const;
    bool operator==(const ServiceDescription& other) const { return isEqualToServiceDescription(other); }
    size_t hash() const;

    // The identity as a flat dictionary: each present text field, "port" when not 0 and
    // "commandURL". The description document, service list, headers, time and device are left out.
    nlohmann::json toJSONObject() const;

    // Seconds since 1 January 1970, now.
    static double now();
};

template <>
struct std::hash<ServiceDescription> {
    size_t operator()(const ServiceDescription& description) const { return description.hash(); }
};
