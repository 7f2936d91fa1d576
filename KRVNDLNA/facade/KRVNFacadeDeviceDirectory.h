#pragma once

#include "KRVNDLNA/server/KRVNHTTPDeviceDirectory.h"

#include <memory>

class KRVNMediaControllerWrapper;

// The HTTP server's view of the televisions: the controller wrapper's device list (a relay
// Fire TV counted at the address its receiver speaks from) and its current device.
class KRVNFacadeDeviceDirectory : public KRVNHTTPDeviceDirectory {
public:
    explicit KRVNFacadeDeviceDirectory(std::weak_ptr<KRVNMediaControllerWrapper> wrapper);

    std::shared_ptr<KRVNRendererDevice> rendererDeviceWithHost(const std::string& host) const override;
    std::shared_ptr<KRVNRendererDevice> currentRendererDevice() const override;

private:
    std::weak_ptr<KRVNMediaControllerWrapper> wrapper_;
};
