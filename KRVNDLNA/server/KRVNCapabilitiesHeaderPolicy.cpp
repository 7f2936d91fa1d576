/*
 * Decides paths, content types, workarounds and content features for a request by asking the
 * shared capabilities manager about the requesting device. Each method falls back to the base
 * class when the device is null, so unknown hosts get the general rules. The class adds no state
 * of its own; the answers come from the manager and the device.
 */
#include "KRVNDLNA/server/KRVNCapabilitiesHeaderPolicy.h"

#include "KRVNModel/KRVNRendererCapabilitiesManager.h"
#include "KRVNModel/KRVNRendererDevice.h"
#include "KRVNModel/KRVNRendererWorkarounds.h"

std::string KRVNCapabilitiesHeaderPolicy::mappedPath(const std::string& path, const KRVNRendererDevice* device) const
{
    if (!device) {
        return KRVNHTTPHeaderPolicy::mappedPath(path, device);
    }
    return KRVNRendererCapabilitiesManager::defaultManager().mappedPath(path, *device);
}

std::string KRVNCapabilitiesHeaderPolicy::mappedContentType(const std::string& contentType,
                                                            const KRVNRendererDevice* device) const
{
    if (!device) {
        return KRVNHTTPHeaderPolicy::mappedContentType(contentType, device);
    }
    return KRVNRendererCapabilitiesManager::defaultManager().mappedContentType(contentType, *device);
}

bool KRVNCapabilitiesHeaderPolicy::isWorkaroundEnabled(const std::string& name, const KRVNRendererDevice* device) const
{
    if (!device) {
        return KRVNHTTPHeaderPolicy::isWorkaroundEnabled(name, device);
    }
    // Looking the family up may record the device's alias on it; the device guards its
    // own fields, so this is safe from the server's threads.
    auto& presentation = const_cast<KRVNRendererDevice&>(*device);
    const auto workarounds = KRVNRendererCapabilitiesManager::defaultManager().getWorkaroundsForDevice(presentation);
    // A device for which the manager has no workarounds counts as having this one disabled.
    return workarounds && workarounds->isWorkaroundEnabled(name);
}

std::optional<std::pair<std::string, std::string>> KRVNCapabilitiesHeaderPolicy::contentTypeAndFeatures(
    const std::string& contentType, const KRVNRendererDevice* device) const
{
    if (!device) {
        return KRVNHTTPHeaderPolicy::contentTypeAndFeatures(contentType, device);
    }
    std::optional<std::string> mappedType;
    std::optional<std::string> features;
    KRVNRendererCapabilitiesManager::defaultManager().getContentType(mappedType, features, contentType, *device);
    // Without a mapped type the result is none, even if features were filled in; the base class is
    // not asked in this case.
    if (!mappedType) {
        return std::nullopt;
    }
    // A type without fixed features gets the common ones of that type.
    return std::make_pair(*mappedType, features ? *features : dlnaExtensionsForContentType(*mappedType));
}
