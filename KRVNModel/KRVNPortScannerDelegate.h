#pragma once

#include <string>

// Receives the renderers a port scanner found (the UPnP side then inspects them).
class KRVNPortScannerDelegate {
public:
    virtual ~KRVNPortScannerDelegate() = default;
    // The device's UDN without its "uuid:" prefix and the address of its description.
    virtual void inspectDeviceFromPortScannerWithUUID(const std::string& uuid, const std::string& url) = 0;
};
