/*
 * Turns the XML description of a UPnP device into a tree of device records with their icons and
 * services, and answers lookups on that tree. SetDescription parses the text and has ReadDevice
 * fill the root, which recurses into embedded devices and keeps its counts on the root. Identity,
 * URLs, services and children are filled in before the root is handed out and are read here
 * without a lock. Lease, application URL, new address and last answer time may change later, so
 * each record guards its own with mutex_.
 */
#include "KRVNDLNA/upnp/PLT_DeviceData.h"

#include "KRVNDLNA/upnp/PLT_Constants.h"
#include "KRVNDLNA/upnp/UPnPText.h"
#include "KRVNDLNA/upnp/UPnPXml.h"

// The caller's root is assigned only after the whole tree was read, so on failure it keeps its
// earlier value. The lease is set on the root alone; embedded devices get none here.
NPT_Result PLT_DeviceData::SetDescription(std::shared_ptr<PLT_DeviceData>& root, uint32_t leaseSeconds,
                                          const UPnPUrl& descriptionUrl, const std::string& description,
                                          const std::string& localInterfaceAddress, uint64_t nowNanos)
{
    pugi::xml_document document;
    if (!UPnPXml::parse(description, document)) return NPT_FAILURE;
    const pugi::xml_node rootElement = document.document_element();
    if (!UPnPText::iequals(UPnPXml::localName(rootElement), "root")) return NPT_FAILURE;
    const pugi::xml_node deviceElement = UPnPXml::child(rootElement, "device");
    if (!deviceElement) return NPT_FAILURE;

    auto device = std::make_shared<PLT_DeviceData>();
    device->descriptionUrl_ = descriptionUrl;
    device->localIfaceIp_ = localInterfaceAddress;
    const std::string base = UPnPXml::childText(rootElement, "URLBase");
    // A missing, unparsable or invalid URLBase leaves urlBase_ unset, and NormalizeURL then
    // resolves against the description's own URL.
    if (!base.empty()) {
        auto parsed = UPnPUrl::parse(base);
        if (parsed && parsed->isValid()) device->urlBase_ = std::move(parsed);
    }
    if (const NPT_Result result = ReadDevice(device, deviceElement, 0, *device); result != NPT_SUCCESS) return result;
    device->SetLeaseTime(leaseSeconds, nowNanos);
    root = std::move(device);
    return NPT_SUCCESS;
}

// Fills one device and, depth first, those below it; the root is passed along because the bounds
// are counted there. Nesting deeper than kMaxNesting, or a device without type or UDN at any
// level, fails the whole description.
NPT_Result PLT_DeviceData::ReadDevice(const std::shared_ptr<PLT_DeviceData>& device, const pugi::xml_node& element,
                                      int depth, PLT_DeviceData& root)
{
    if (depth > kMaxNesting) return NPT_FAILURE;
    device->deviceType_ = UPnPXml::childText(element, "deviceType");
    std::string udn = UPnPXml::childText(element, "UDN");
    if (device->deviceType_.empty() || udn.empty()) return NPT_FAILURE;
    // Kept without the prefix, so "uuid:abc" is stored as "abc"; FindDeviceByUUID compares with
    // this bare form.
    if (udn.starts_with("uuid:")) udn.erase(0, 5);
    device->uuid_ = std::move(udn);
    device->friendlyName_ = UPnPXml::childText(element, "friendlyName");
    device->manufacturer_ = UPnPXml::childText(element, "manufacturer");
    device->manufacturerUrl_ = UPnPXml::childText(element, "manufacturerURL");
    device->modelDescription_ = UPnPXml::childText(element, "modelDescription");
    device->modelName_ = UPnPXml::childText(element, "modelName");
    device->modelNumber_ = UPnPXml::childText(element, "modelNumber");
    device->modelUrl_ = UPnPXml::childText(element, "modelURL");
    device->serialNumber_ = UPnPXml::childText(element, "serialNumber");
    device->presentationUrl_ = UPnPXml::childText(element, "presentationURL");
    device->screenResolution_ = UPnPXml::childText(element, "X_ScreenResolution", 1024);
    device->productCap_ = UPnPXml::childText(element, "ProductCap", 1024);

    for (pugi::xml_node icon = UPnPXml::firstElement(UPnPXml::child(element, "iconList")); icon;
         icon = icon.next_sibling()) {
        // next_sibling also yields text and comments between the elements, so each node's type is
        // checked here.
        if (icon.type() != pugi::node_element || UPnPXml::localName(icon) != "icon") continue;
        Icon entry;
        entry.mimeType = UPnPXml::childText(icon, "mimetype");
        // atoi gives 0 for text that does not begin with a number, so an icon without a usable
        // size is still listed.
        entry.width = std::atoi(UPnPXml::childText(icon, "width", 16).c_str());
        entry.height = std::atoi(UPnPXml::childText(icon, "height", 16).c_str());
        entry.depth = std::atoi(UPnPXml::childText(icon, "depth", 16).c_str());
        entry.url = UPnPXml::childText(icon, "url");
        device->icons_.push_back(std::move(entry));
    }
    for (pugi::xml_node service = UPnPXml::firstElement(UPnPXml::child(element, "serviceList")); service;
         service = service.next_sibling()) {
        if (service.type() != pugi::node_element || UPnPXml::localName(service) != "service") continue;
        // The bound holds for each device separately, but the surplus of the whole tree is summed
        // on the root. Surplus services are skipped without failing the description.
        if (device->services_.size() >= kMaxServicesPerDevice) {
            ++root.ignoredServices_;
            continue;
        }
        device->services_.push_back(std::make_shared<PLT_Service>(
            device, UPnPXml::childText(service, "serviceType"), UPnPXml::childText(service, "serviceId"),
            UPnPXml::childText(service, "SCPDURL"), UPnPXml::childText(service, "controlURL"),
            UPnPXml::childText(service, "eventSubURL")));
    }
    for (pugi::xml_node child = UPnPXml::firstElement(UPnPXml::child(element, "deviceList")); child;
         child = child.next_sibling()) {
        if (child.type() != pugi::node_element || UPnPXml::localName(child) != "device") continue;
        // Counted over the whole tree, not per parent: two embedded devices with three of their
        // own each make 2 + 2 * 3 = 8. One beyond the bound is skipped with everything below it
        // and adds one to ignoredDevices_.
        if (root.embeddedCount_ >= kMaxEmbeddedDevices) {
            ++root.ignoredDevices_;
            continue;
        }
        ++root.embeddedCount_;
        auto embedded = std::make_shared<PLT_DeviceData>();
        // Set before the recursion, because the next level copies the URLs and the interface
        // address from this record.
        embedded->parent_ = device;
        embedded->descriptionUrl_ = device->descriptionUrl_;
        embedded->urlBase_ = device->urlBase_;
        embedded->localIfaceIp_ = device->localIfaceIp_;
        if (const NPT_Result result = ReadDevice(embedded, child, depth + 1, root); result != NPT_SUCCESS) return result;
        device->embedded_.push_back(std::move(embedded));
    }
    return NPT_SUCCESS;
}

std::string PLT_DeviceData::GetDescriptionUrl() const
{
    return descriptionUrl_.toString();
}

const UPnPUrl& PLT_DeviceData::GetDescriptionURL() const
{
    return descriptionUrl_;
}

std::string PLT_DeviceData::GetLocalIfaceIp() const
{
    return localIfaceIp_;
}

// A lease under 10 seconds is replaced by the default one: 9 becomes the default, 10 stays 10.
// Length and start change under one lock.
void PLT_DeviceData::SetLeaseTime(uint32_t seconds, uint64_t nowNanos)
{
    std::lock_guard lock(mutex_);
    leaseSeconds_ = seconds < 10 ? PLT_Constants::GetInstance().GetDefaultDeviceLease() : seconds;
    leaseUpdatedNanos_ = nowNanos;
}

uint32_t PLT_DeviceData::GetLeaseTime() const
{
    std::lock_guard lock(mutex_);
    return leaseSeconds_;
}

uint64_t PLT_DeviceData::GetLeaseTimeLastUpdate() const
{
    std::lock_guard lock(mutex_);
    return leaseUpdatedNanos_;
}

void PLT_DeviceData::SetURLApplication(const std::string& url)
{
    std::lock_guard lock(mutex_);
    applicationUrl_ = url;
}

// A null device is accepted: nothing is stored and the result is still success.
NPT_Result PLT_DeviceData::SetApplicationUrl(const std::shared_ptr<PLT_DeviceData>& device, const std::string& url)
{
    if (device) device->SetURLApplication(url);
    return NPT_SUCCESS;
}

std::string PLT_DeviceData::GetApplicationUrl() const
{
    std::lock_guard lock(mutex_);
    return applicationUrl_;
}

// Passes the address down the tree, so that a holder of any embedded device's record can see it
// too. The lock is released before descending, so no two records are locked at once.
void PLT_DeviceData::SetMovedTo(const std::string& address)
{
    {
        std::lock_guard lock(mutex_);
        movedTo_ = address;
    }
    for (const auto& embedded : embedded_) embedded->SetMovedTo(address);
}

std::string PLT_DeviceData::GetMovedTo() const
{
    std::lock_guard lock(mutex_);
    return movedTo_;
}

// Kept on this record alone; unlike SetMovedTo it is not passed on to embedded devices.
void PLT_DeviceData::SetAnsweredAt(uint64_t nanos)
{
    std::lock_guard lock(mutex_);
    answeredNanos_ = nanos;
}

uint64_t PLT_DeviceData::GetAnsweredAt() const
{
    std::lock_guard lock(mutex_);
    return answeredNanos_;
}

// Climbs until a device has no parent to give; a root returns itself. The record must be owned by
// a shared_ptr, as shared_from_this requires.
std::shared_ptr<PLT_DeviceData> PLT_DeviceData::GetRoot()
{
    std::shared_ptr<PLT_DeviceData> current = shared_from_this();
    while (auto parent = current->GetParent()) current = parent;
    return current;
}

// Looks at this device first, then depth first through the embedded ones, so with a duplicate uuid
// the first in description order is found.
std::shared_ptr<PLT_DeviceData> PLT_DeviceData::FindDeviceByUUID(const std::string& uuid)
{
    if (uuid_ == uuid) return shared_from_this();
    for (const auto& child : embedded_) {
        if (auto found = child->FindDeviceByUUID(uuid)) return found;
    }
    return nullptr;
}

// A trailing '*' matches any ending: "AVTransport:*" becomes the prefix "AVTransport:" and finds
// "AVTransport:1" as well as "AVTransport:2", whichever is listed first. Without it the type must
// be equal. Embedded devices are not searched.
std::shared_ptr<PLT_Service> PLT_DeviceData::FindServiceByType(const std::string& type) const
{
    const bool wildcard = !type.empty() && type.back() == '*';
    const std::string_view prefix = std::string_view(type).substr(0, wildcard ? type.size() - 1 : type.size());
    for (const auto& service : services_) {
        const std::string serviceType = service->GetServiceType();
        if (wildcard ? serviceType.starts_with(prefix) : serviceType == type) return service;
    }
    return nullptr;
}

std::shared_ptr<PLT_Service> PLT_DeviceData::FindServiceById(const std::string& id) const
{
    for (const auto& service : services_) {
        if (service->GetServiceID() == id) return service;
    }
    return nullptr;
}

// Compares the resolved URL as text, so the argument must be absolute and written as toString
// writes it. Services whose URL does not resolve are passed over.
std::shared_ptr<PLT_Service> PLT_DeviceData::FindServiceBySCPDURL(const std::string& absoluteUrl) const
{
    for (const auto& service : services_) {
        const auto url = service->GetAbsoluteSCPDURL();
        if (url && url->toString() == absoluteUrl) return service;
    }
    return nullptr;
}

// One service that is not valid, anywhere in the tree, keeps the root from being ready. So does a
// device with neither services nor embedded devices.
bool PLT_DeviceData::IsReady() const
{
    if (services_.empty() && embedded_.empty()) return false;
    for (const auto& service : services_) {
        if (!service->IsValid()) return false;
    }
    for (const auto& child : embedded_) {
        if (!child->IsReady()) return false;
    }
    return true;
}

std::optional<UPnPUrl> PLT_DeviceData::NormalizeURL(const std::string& reference) const
{
    return UPnPUrl::resolve(urlBase_ ? *urlBase_ : descriptionUrl_, reference);
}
