#pragma once

#include "KRVNDLNA/upnp/PLT_UPnP.h"
#include "KRVNDLNA/upnp/UPnPUrl.h"

#include <functional>
#include <memory>
#include <string>

class KRVNMediaController;
class PLT_CtrlPoint;

// The device layer's UPnP stack: the runtime and the control point attached to it, with
// the searches for televisions and the inspection of remembered devices.
class KRVNUPnPService {
public:
    // What the facade says about running inside an extension (read at every search).
    struct ExtensionMode {
        bool extension = false;
        std::string preferredDeviceUuid;
        bool runUPNPInExtension = false;
    };
    using ExtensionModeProvider = std::function<ExtensionMode()>;

    // The five search targets, in the order they are sent.
    static const char* const kSearchTargets[5];

    KRVNUPnPService();
    // A service around a control point of the caller's (tests); the runtime listens on
    // the given SSDP port.
    KRVNUPnPService(std::shared_ptr<PLT_CtrlPoint> ctrlPoint, uint16_t ssdpPort = 1900);
    ~KRVNUPnPService();
    KRVNUPnPService(const KRVNUPnPService&) = delete;
    KRVNUPnPService& operator=(const KRVNUPnPService&) = delete;

    // Sets the stack's User-Agent from the application's bundle identifier, then starts the runtime.
    void Start();
    void Stop();
    void SearchForMediaRenderers();
    void StopFurtherSearches();
    void InspectKnownDevice(const std::string& location, const std::string& uuid);

    std::shared_ptr<PLT_CtrlPoint> GetCtrlPoint() const { return ctrlPoint_; }
    // The UPnP AV layer built on the control point.
    KRVNMediaController* GetMediaController() const { return mediaController_.get(); }
    PLT_UPnP& GetUPnP() { return upnp_; }
    void SetExtensionModeProvider(ExtensionModeProvider provider) { extensionMode_ = std::move(provider); }

    // The User-Agent value for a host application's bundle identifier.
    static std::string UserAgentForBundleIdentifier(const std::string& bundleIdentifier);

private:
    UPnPUrl searchAddress_;
    PLT_UPnP upnp_;
    std::shared_ptr<PLT_CtrlPoint> ctrlPoint_;
    std::unique_ptr<KRVNMediaController> mediaController_;
    ExtensionModeProvider extensionMode_;
};
