/*
 * Builds, copies, compares and serialises the record of a discovered service. copy(), equality and
 * hash() each list their fields by hand, and toJSONObject() and initWithJSONObject() mirror each
 * other over a smaller set, so a new field has to be added in each place where it should count.
 * Equality and hash() cover the same fields, which lets a record serve as a key in a hashed
 * container.
 */
#include "KRVNDLNA/receivers/samsung-lg/ServiceDescription.h"

#include <chrono>

ServiceDescription ServiceDescription::initWithAddress(std::string address, std::string uuid)
{
    ServiceDescription description;
    description.address = std::move(address);
    description.UUID = std::move(uuid);
    description.lastDetection = now();
    return description;
}

ServiceDescription ServiceDescription::descriptionWithAddress(std::string address, std::string uuid)
{
    return initWithAddress(std::move(address), std::move(uuid));
}

double ServiceDescription::now()
{
    using namespace std::chrono;
    // Wall-clock time, so a stamp can be compared with other epoch times but shifts when the
    // system clock is set.
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

ServiceDescription ServiceDescription::copy() const
{
    // Address, UUID and the new time come from here, the rest field by field. The device slot
    // stays empty, so the copy of a record that holds a device is not equal to its source; plain
    // C++ copying keeps both the device and the old time.
    ServiceDescription copied = initWithAddress(address, UUID);
    copied.serviceId = serviceId;
    copied.port = port;
    copied.type = type;
    copied.version = version;
    copied.friendlyName = friendlyName;
    copied.manufacturer = manufacturer;
    copied.modelName = modelName;
    copied.modelDescription = modelDescription;
    copied.modelNumber = modelNumber;
    copied.commandURL = commandURL;
    copied.locationResponseHeaders = locationResponseHeaders;
    copied.locationXML = locationXML;
    copied.serviceList = serviceList;
    return copied;
}

bool ServiceDescription::isEqualToServiceDescription(const ServiceDescription& other) const
{
    if (this == &other) return true;
    return address == other.address && serviceId == other.serviceId && UUID == other.UUID && type == other.type &&
           version == other.version && friendlyName == other.friendlyName && manufacturer == other.manufacturer &&
           modelName == other.modelName && modelDescription == other.modelDescription &&
           modelNumber == other.modelNumber && locationXML == other.locationXML && port == other.port &&
           commandURL == other.commandURL && serviceList == other.serviceList &&
           locationResponseHeaders == other.locationResponseHeaders && device == other.device;
}

// Mixes the fields by XOR, so their position does not count: swapping manufacturer and modelName
// gives the same hash, and equality has to tell the two records apart.
size_t ServiceDescription::hash() const
{
    const std::hash<std::string> text;
    size_t value = 0;
    for (const std::string* field : {&address, &serviceId, &UUID, &type, &version, &friendlyName, &manufacturer,
                                     &modelName, &modelDescription, &modelNumber, &commandURL, &locationXML}) {
        if (!field->empty()) value ^= text(*field);
    }
    if (!serviceList.is_null()) value ^= std::hash<nlohmann::json>()(serviceList);
    // The shift keeps a header whose name and value are the same text from cancelling itself out
    // to 0.
    for (const auto& [name, headerValue] : locationResponseHeaders) value ^= text(name) ^ (text(headerValue) << 1);
    // Hashes the pointer, not the object behind it, in step with equality, which compares device
    // by identity.
    value ^= std::hash<const void*>()(device.get());
    return value ^ static_cast<size_t>(port);
}

nlohmann::json ServiceDescription::toJSONObject() const
{
    nlohmann::json object = nlohmann::json::object();
    // Leaves empty text out instead of writing "", which loses nothing: the reader turns a missing
    // key back into an empty string.
    const auto put = [&object](const char* key, const std::string& value) {
        if (!value.empty()) object[key] = value;
    };
    put("serviceId", serviceId);
    put("address", address);
    if (port != 0) object["port"] = port;
    put("UUID", UUID);
    put("type", type);
    put("version", version);
    put("friendlyName", friendlyName);
    put("manufacturer", manufacturer);
    put("modelName", modelName);
    put("modelDescription", modelDescription);
    put("modelNumber", modelNumber);
    put("commandURL", commandURL);
    return object;
}

ServiceDescription ServiceDescription::initWithJSONObject(const nlohmann::json& object)
{
    ServiceDescription description;
    if (!object.is_object()) return description;
    // A missing key and a value that is not a string both read as empty, so malformed input does
    // not throw here.
    const auto text = [&object](const char* key) {
        const auto found = object.find(key);
        return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    description.serviceId = text("serviceId");
    description.address = text("address");
    if (const auto port = object.find("port"); port != object.end() && port->is_number()) {
        const double value = port->get<double>();
        // Fractions are cut off and negative numbers become 0: 3001.7 gives 3001 and -5 gives 0,
        // the value that toJSONObject() leaves out.
        description.port = value > 0 ? static_cast<uint64_t>(value) : 0;
    }
    description.UUID = text("UUID");
    description.type = text("type");
    description.version = text("version");
    description.friendlyName = text("friendlyName");
    description.manufacturer = text("manufacturer");
    description.modelName = text("modelName");
    description.modelDescription = text("modelDescription");
    description.modelNumber = text("modelNumber");
    description.commandURL = text("commandURL");
    return description;
}
