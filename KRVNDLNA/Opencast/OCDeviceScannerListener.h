#pragma once

#include <memory>

class OCDevice;

// Told by the device scanner, on the main loop, of Cast devices coming and going. Both
// operations are optional: a listener overrides those it wants.
class OCDeviceScannerListener {
public:
    virtual ~OCDeviceScannerListener() = default;
    virtual void deviceDidComeOnline(const std::shared_ptr<OCDevice>& /*device*/) {}
    virtual void deviceDidGoOffline(const std::shared_ptr<OCDevice>& /*device*/) {}
};
