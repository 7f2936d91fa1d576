/*
 * Turns a discovery record into a DIAL device and sends status and launch requests to that
 * device's server. Creation copies the description, checks both URLs, takes the application name
 * from the current features and then picks the alias. Requests later join the stored
 * Application-URL and name into a resource address. One mutex guards the fields this class adds,
 * and it is released before a request is sent or a completion runs.
 */
#include "KRVNDLNA/receivers/firetv-roku-dial-relay/DialDevice.h"

#include "KRVNDLNA/receivers/firetv-roku-dial-relay/DialDeviceDelegate.h"
#include "KRVNDLNA/upnp/KRVNDriverRegistries.h"
#include "KRVNDLNA/upnp/UPnPUrl.h"
#include "KRVNModel/FeatureProtocol.h"
#include "KRVNModel/KRVNMediaRendererType.h"
#include "KRVNModel/KRVNReceiverFamily.h"

#include "KRVNCommon/KRVNLog.h"

// Hands back the original text, not a rebuilt form of the parsed URL; parsing serves only as the
// test.
KRVNRendererDevice::Text DialDevice::parsedURL(const Text& location)
{
    if (!location) return std::nullopt;
    const auto parsed = UPnPUrl::parse(*location);
    if (!parsed || !parsed->isValid()) return std::nullopt;
    return location;
}

std::shared_ptr<DialDevice> DialDevice::initWithDevice(const std::shared_ptr<KRVNRendererDevice>& record,
                                                       std::weak_ptr<DialDeviceDelegate> delegate)
{
    std::shared_ptr<DialDevice> device(new DialDevice());
    device->delegate_ = std::move(delegate);
    if (record) {
        device->url_ = parsedURL(record->location());
        device->takeDescriptionOf(*record);
        device->setUuid(record->uuid());
        device->appUrl_ = KRVNDialAppResource::checkedApplicationURL(record->applicationURL(), record->location());
    }
    // The name is read once, here; a later change of the features does not reach a device already
    // made.
    if (const auto features = KRVNDriverRegistries::current()->features()) device->dialAppName_ = features->FireTVDialID();
    // Must follow takeDescriptionOf, because the alias is decided from the manufacturer and model
    // name.
    device->assignAlias();
    return device;
}

void DialDevice::assignAlias()
{
    // "AFT" may stand anywhere in the model name: "Amazon" with "AFTMM" gives the Fire TV alias,
    // while "amazon" with the same model gives the plain one.
    const bool amazonStick = manufacturer() == "Amazon" && modelName().value_or("").find("AFT") != std::string::npos;
    setAlias(std::string(amazonStick ? KRVNReceiverFamily::kFireTVDial : KRVNReceiverFamily::kDial));
}

DialDevice::Text DialDevice::url() const
{
    std::lock_guard lock(dialMutex_);
    return url_;
}

DialDevice::Text DialDevice::appUrl() const
{
    std::lock_guard lock(dialMutex_);
    return appUrl_;
}

DialDevice::Text DialDevice::dialAppName() const
{
    std::lock_guard lock(dialMutex_);
    return dialAppName_;
}

bool DialDevice::isActiveDialDevice() const
{
    std::lock_guard lock(dialMutex_);
    return isActiveDialDevice_;
}

void DialDevice::setIsActiveDialDevice(bool value)
{
    std::lock_guard lock(dialMutex_);
    isActiveDialDevice_ = value;
}

std::shared_ptr<DialDeviceDelegate> DialDevice::delegate() const
{
    std::lock_guard lock(dialMutex_);
    // Null once the delegate has been destroyed, so callers must check the result.
    return delegate_.lock();
}

DialDevice::Text DialDevice::ipAddress() const
{
    const Text address = url();
    if (!address) return std::nullopt;
    const auto parsed = UPnPUrl::parse(*address);
    return parsed ? Text(parsed->host()) : std::nullopt;
}

DialDevice::Text DialDevice::applicationResourceURL() const
{
    // Reads the fields directly under one lock, so URL and name belong together; calling appUrl()
    // here would lock the non-recursive mutex twice.
    std::lock_guard lock(dialMutex_);
    if (!appUrl_ || !dialAppName_ || dialAppName_->empty()) return std::nullopt;
    return KRVNDialAppResource::resourceURL(*appUrl_, *dialAppName_);
}

void DialDevice::applicationStatus(KRVNDialAppResource::Completion completion) const
{
    sendToApplication("GET", std::move(completion));
}

void DialDevice::launchApplication(KRVNDialAppResource::Completion completion) const
{
    sendToApplication("POST", std::move(completion));
}

void DialDevice::sendToApplication(const std::string& method, KRVNDialAppResource::Completion completion) const
{
    const Text resource = applicationResourceURL();
    if (!resource) {
        KRVNLog(this, "ERROR: DIAL device {} has no application resource; {} not sent", friendlyName().value_or("(null)"),
                method);
        KRVNDialAppResource::Answer none;
        none.transportError = true;
        none.error = "no DIAL application resource";
        // Runs on the caller's thread before this method returns, so the caller must not hold a
        // lock that the completion takes.
        completion(std::move(none));
        return;
    }
    KRVNDialAppResource::send(*resource, method, std::move(completion));
}

KRVNMediaRendererType DialDevice::mrType() const
{
    return KRVNMediaRendererTypeNativeApp;
}

bool DialDevice::isActive() const
{
    return isActiveDialDevice();
}

DialDevice::Text DialDevice::iconURL() const
{
    return std::nullopt;
}

std::optional<bool> DialDevice::isIOSDevice() const
{
    return false;
}

DialDevice::Dictionary DialDevice::descriptionDict() const
{
    Dictionary dict = Dictionary::object();
    dict["url"] = url().value_or("nil");
    dict["isActiveDialDevice"] = isActiveDialDevice() ? "yes" : "no";
    // Nested under its own key, so the base class's entries cannot overwrite those set above.
    dict["super"] = KRVNRendererDevice::descriptionDict();
    return dict;
}
