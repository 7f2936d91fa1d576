#pragma once

#include "KRVNCommon/KRVNSettingsKeys.h"
#include "KRVNDLNA/upnp/KRVNUPnPService.h"

#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

// The process-wide owner of the UPnP stack through which the device layer starts and
// stops it, sends the searches for televisions, has devices inspected at their
// description URLs, and keeps the remembered UPnP devices ("KnownUPnPDevices").
class KRVNUPnPServiceWrapper {
public:
    static constexpr const char* kKnownDevicesKey = KRVNSettingsKeys::kKnownUPnPDevices;

    static KRVNUPnPServiceWrapper& sharedUPnPServiceWrapper();

    // A wrapper of the caller's, around its own service and settings (tests).
    KRVNUPnPServiceWrapper(std::unique_ptr<KRVNUPnPService> service, platform::UserDefaults& defaults);
    ~KRVNUPnPServiceWrapper();
    KRVNUPnPServiceWrapper(const KRVNUPnPServiceWrapper&) = delete;
    KRVNUPnPServiceWrapper& operator=(const KRVNUPnPServiceWrapper&) = delete;

    void start();
    void stop();
    void lookForKnownDevices();
    void searchForRenderers();
    void stopLookingForRenderers();
    void inspectDeviceFromPortScannerWithUUID(const std::string& uuid, const std::string& url);
    void rememberUPnPDeviceWithUUID(const std::optional<std::string>& uuid, const std::optional<std::string>& location,
                                    const std::optional<std::string>& modelName,
                                    const std::optional<std::string>& friendlyName);

    KRVNUPnPService& service() { return *service_; }
    // The UPnP AV layer of the service.
    KRVNMediaController* mediaController() { return service_->GetMediaController(); }
    // A copy of the remembered devices (read on the wrapper's queue).
    nlohmann::json rememberedDevices();
    // Waits until the tasks queued so far on the wrapper's queue have run.
    void drainQueue();

private:
    void inspectRememberedDevices();

    std::unique_ptr<KRVNUPnPService> service_;
    platform::UserDefaults& defaults_;
    nlohmann::json rememberedDevices_;
    platform::SerialQueue queue_; // last: stopped first on destruction
};
