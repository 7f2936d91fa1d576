/*
 * Ties the UPnP runtime, its control point and the media controller into one object with one
 * lifetime. Start fixes the User-Agent before the runtime runs. A search becomes one control-point
 * search per target, or a single uuid search when the extension-mode provider names a preferred
 * device. Remembered devices skip the search and go straight to the control point's inspection
 * with the default lease.
 */
#include "KRVNDLNA/upnp/KRVNUPnPService.h"

#include "KRVNCommon/KRVNLog.h"
#include "KRVNDLNA/upnp/KRVNMediaController.h"
#include "KRVNDLNA/upnp/PLT_Constants.h"
#include "KRVNDLNA/upnp/PLT_CtrlPoint.h"

#include "platform/Bundle.h"

using namespace std::chrono_literals;

const char* const KRVNUPnPService::kSearchTargets[5] = {
    "urn:schemas-upnp-org:device:MediaRenderer:1", "upnp:rootdevice", "roku:ecp",
    "urn:dial-multiscreen-org:device:dial:1", "urn:dial-multiscreen-org:service:dial:1"};

namespace {

// Bundle identifiers of the maker's sibling applications and the User-Agent each sends.
struct Sibling {
    const char* bundleIdentifier;
    const char* userAgent;
};
constexpr Sibling kSiblings[] = {
    {"com.korvanetv.plenvora", "Plenvora"},
    {"com.korvanetv.trimbeck", "Trimbeck"},
    {"com.korvanetv.salvenne", "Salvenne"},
    {"com.korvanetv.dormecky", "Dormecky"},
    {"com.korvanetv.haskovin", "Haskovin for WebOS TV"},
};

} // namespace

KRVNUPnPService::KRVNUPnPService() : KRVNUPnPService(std::make_shared<PLT_CtrlPoint>()) {}

KRVNUPnPService::KRVNUPnPService(std::shared_ptr<PLT_CtrlPoint> ctrlPoint, uint16_t ssdpPort)
    : searchAddress_(PLT_CtrlPoint::MulticastSearchUrl()), upnp_(ssdpPort), ctrlPoint_(std::move(ctrlPoint)),
      mediaController_(std::make_unique<KRVNMediaController>(ctrlPoint_))
{
    upnp_.AddCtrlPoint(ctrlPoint_);
}

KRVNUPnPService::~KRVNUPnPService()
{
    // The runtime stops first, so the media controller is destroyed only after Stop has returned.
    upnp_.Stop();
    mediaController_.reset();
}

std::string KRVNUPnPService::UserAgentForBundleIdentifier(const std::string& bundleIdentifier)
{
    for (const auto& sibling : kSiblings) {
        // A substring match: "com.korvanetv.trimbeck.share" also gives "Trimbeck". An empty or
        // unlisted identifier falls through to "KorvaneTV".
        if (bundleIdentifier.find(sibling.bundleIdentifier) != std::string::npos) return sibling.userAgent;
    }
    return "KorvaneTV";
}

void KRVNUPnPService::Start()
{
    // Set before the runtime starts, because requests read the default User-Agent at the moment
    // they are built.
    PLT_CtrlPoint::SetCustomUserAgent(
        UserAgentForBundleIdentifier(platform::Bundle::infoString("CFBundleIdentifier").value_or("")));
    KRVNLog(nullptr, "Custom User Agent [{}]", PLT_CtrlPoint::GetCustomUserAgent());
    upnp_.Start();
}

void KRVNUPnPService::Stop()
{
    upnp_.Stop();
}

void KRVNUPnPService::SearchForMediaRenderers()
{
    // Without a provider the default mode applies, which leads to the general searches.
    const ExtensionMode mode = extensionMode_ ? extensionMode_() : ExtensionMode{};
    if (mode.extension && !mode.preferredDeviceUuid.empty()) {
        const std::string target = "uuid:" + mode.preferredDeviceUuid;
        if (mode.runUPNPInExtension) {
            KRVNLog(nullptr, "In Extension, Send M-Search for specific device uuid : {}", mode.preferredDeviceUuid);
            ctrlPoint_->Search(searchAddress_, target, 5, 0ms, 0ms);
        }
        // Reached with runUPNPInExtension off as well: an extension with a preferred device sends
        // either the one uuid search or nothing.
        return;
    }
    for (const char* target : kSearchTargets) ctrlPoint_->Search(searchAddress_, target, 5, 0ms, 0ms);
}

void KRVNUPnPService::StopFurtherSearches()
{
    // The stack never repeats a search by itself (every search has a period of 0), so
    // there is nothing periodic to stop.
}

void KRVNUPnPService::InspectKnownDevice(const std::string& location, const std::string& uuid)
{
    if (!ctrlPoint_ || location.empty() || uuid.empty()) return;
    const auto url = UPnPUrl::parse(location);
    if (!url) {
        KRVNLog(this, "WARNING: remembered device {} has an unreadable location {}", uuid, location);
        return;
    }
    ctrlPoint_->InspectDevice(*url, uuid, PLT_Constants::GetInstance().GetDefaultDeviceLease());
}
